// Reading the FCC ULS amateur licence files: pipe-delimited records, one a
// line, CR LF or LF, the first field naming the record type.
#ifndef KESTRO_SAMD_ULS_H_
#define KESTRO_SAMD_ULS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace samd {

// The longest record samd accepts, stray line breaks included.
inline constexpr std::size_t kMaxUlsRecordBytes = 65536;
// A record may run over at most this many extra lines.
inline constexpr int kMaxContinuationLines = 3;

// One open ULS file. A line that does not begin a record ("XX|") continues
// the record before it, joined by a blank: real files carry stray line
// breaks inside fields. Records of another type, or a file that does not
// begin with a record, are errors naming the file and line.
struct UlsFile {
  std::string path;
  std::string label;  // the file's name in messages, e.g. "EN.dat"
  std::string type;   // the record type, e.g. "EN"
  std::size_t minFields = 0;

  std::uint64_t size = 0;        // bytes in the file
  std::uint64_t consumed = 0;    // bytes read so far
  std::uint64_t recordLine = 0;  // line on which the current record began

  // Counts of what was read.
  std::uint64_t records = 0;    // records with enough fields
  std::uint64_t malformed = 0;  // records with fewer fields, skipped
  std::uint64_t emptyLines = 0;
  std::uint64_t rejoined = 0;  // records that ran over several lines

  // The current record's fields, views into `record`; fields[0] is the type.
  std::vector<std::string_view> fields;

  // Reading state.
  int fd = -1;
  std::vector<char> chunk;
  std::size_t chunkPos = 0;
  std::size_t chunkEnd = 0;
  bool atEnd = false;
  std::uint64_t lineNumber = 0;
  std::string line;
  std::string record;
  std::string pending;
  bool havePending = false;
  std::uint64_t pendingLine = 0;
  int pendingContinuations = 0;
};

bool OpenUlsFile(const std::string& path, const std::string& label, const std::string& type,
                 std::size_t minFields, UlsFile* file, std::string* error);
// Moves to the next record of at least minFields fields; sets *got false at
// the end of the file. Malformed records are counted and passed over.
bool NextUlsRecord(UlsFile* file, bool* got, std::string* error);
void CloseUlsFile(UlsFile* file);

// A field's text: control bytes (CR among them) read as blanks, and blanks
// at either end are removed.
std::string FieldText(std::string_view field);

// "LABEL line N: message".
std::string AtLine(const UlsFile& file, std::uint64_t line, const std::string& message);

}  // namespace samd

#endif  // KESTRO_SAMD_ULS_H_
