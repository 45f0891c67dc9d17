// samd's error convention. A function that can fail returns false and sets
// `*error` to one line for the sysop, without the program's name; callers
// may put words before it but never read it. Where a caller acts on what
// failed, the function also gives the failure's kind as a value (an
// ErrorKind out-parameter, or WriterOptions::busy for the writer lock), and
// the caller tests that kind, never the text.
#ifndef KESTRO_SAMD_ERROR_H_
#define KESTRO_SAMD_ERROR_H_

namespace samd {

enum class ErrorKind {
  kOther,
  // The file is not a samd database (no SQLite file, or not ours).
  kNotSamdDatabase,
  // A samd database made by an older samd, without the licences' identifiers.
  kOlderDatabase,
  // An SQLite file that cannot be read: damaged ("malformed").
  kDamagedDatabase,
};

}  // namespace samd

#endif  // KESTRO_SAMD_ERROR_H_
