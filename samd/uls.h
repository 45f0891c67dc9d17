// Reading the FCC ULS amateur licence files: pipe-delimited records, one a
// line, CR LF or LF, the first field naming the record type.
#ifndef KESTRO_SAMD_ULS_H_
#define KESTRO_SAMD_ULS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "samd/licence_record.h"

// libzip's own name for its archive.
// NOLINTNEXTLINE(readability-identifier-naming)
typedef struct zip zip_t;

namespace samd {

// What a ULS download is, as its "counts" member tells.
enum class UlsKind { kUnknown, kWeekly, kDaily };

// The "counts" member of every FCC zip: a line "File Creation Date: Wed
// Sep  2 08:00:10 EDT 2026", then a count and a path a line. The folder in
// the paths tells the kind ("licweekzipdata", "licdayzipdata").
struct UlsCounts {
  UlsKind kind = UlsKind::kUnknown;
  Date created = 0;  // the creation date, in the FCC's own time zone
};
// False when the text holds no creation date.
bool ParseCounts(const std::string& text, UlsCounts* counts);

// A ULS download: the FCC's zip itself, or a folder it was unpacked into.
struct UlsSource {
  std::string path;
  zip_t* zip = nullptr;  // the open archive, for a zip
  bool haveCounts = false;
  UlsCounts counts;
};
// Opens a zip or a folder and reads its counts member, where it has one.
bool OpenUlsSource(const std::string& path, UlsSource* source, std::string* error);
void CloseUlsSource(UlsSource* source);
// True when the source holds a member (a file, for a folder) of this name,
// matched without regard to the case of a-z.
bool HasUlsMember(const UlsSource& source, const std::string& name);
// Reads every member of a zip through, which checks each one's CRC.
bool VerifyUlsSource(const UlsSource& source, std::string* error);

// The longest record samd reads, its continuation lines included. A longer
// one is skipped and counted; the record after it is read as usual.
inline constexpr std::size_t kMaxUlsRecordBytes = 65536;

struct ZipInflater;

// One open ULS file. A record begins only at a line that starts with the
// file's own type, a "|", digits and a "|" ("EN|4410|"); every other line
// continues the record before it, joined by a blank: real files carry line
// breaks inside fields, and a broken line may well begin "CO|80202|" (a
// state and a ZIP code). Malformed records are counted and passed over;
// only a file that does not begin with a record of its type is an error.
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
  std::uint64_t overlong = 0;   // records over kMaxUlsRecordBytes, skipped
  // The identifiers of those, from their first line ("EN|4410|...").
  std::vector<std::int64_t> overlongIds;
  std::uint64_t emptyLines = 0;
  std::uint64_t rejoined = 0;  // records that ran over several lines

  // The current record's fields, views into `record`; fields[0] is the type.
  std::vector<std::string_view> fields;

  // Reading state: a file, or a member of a zip, which a thread of its own
  // inflates a few chunks ahead of the reader.
  int fd = -1;
  std::shared_ptr<ZipInflater> inflater;
  std::vector<char> chunk;
  std::size_t chunkPos = 0;
  std::size_t chunkEnd = 0;
  bool atEnd = false;
  std::uint64_t lineNumber = 0;
  std::string line;
  bool lineOverlong = false;
  std::string record;
  std::string pending;
  bool havePending = false;
  bool pendingOverlong = false;
  std::uint64_t pendingLine = 0;
  bool pendingContinued = false;
};

// Opens one file by its path; `label` names it in messages.
bool OpenUlsPath(const std::string& path, const std::string& label, const std::string& type,
                 std::size_t minFields, UlsFile* file, std::string* error);
// Opens the member `name` (matched without regard to case) of a source.
bool OpenUlsFile(const UlsSource& source, const std::string& name, const std::string& type,
                 std::size_t minFields, UlsFile* file, std::string* error);
// Moves to the next record of at least minFields fields; sets *got false at
// the end of the file. Malformed records are counted and passed over.
bool NextUlsRecord(UlsFile* file, bool* got, std::string* error);
void CloseUlsFile(UlsFile* file);

// A field's text: control bytes (CR among them) read as blanks, bytes above
// 7Fh folded to ASCII (FoldToAscii), and blanks at either end removed.
std::string FieldText(std::string_view field);

// The fields of a fixed shape, checked on every row: a row that fails them
// has been shifted by a "|" inside an earlier field, which the FCC does not
// escape.
enum class FieldShape {
  kState,   // two letters A-Z, or empty
  kZip,     // 5 or 9 digits (or 5, "-" and 4), or empty
  kLetter,  // one letter A-Z
  kDate,    // MM/DD/YYYY in digits, or empty
};
struct ShapeCheck {
  std::size_t field;
  FieldShape shape;
};
// What a file's rows must look like. Checks of fields beyond a row's end
// are passed over.
struct RowLayout {
  std::vector<ShapeCheck> checks;
  // The free-text fields that may hold a stray "|", in order.
  std::vector<std::size_t> freeText;
  // EN: where several repairs give the right shapes, the one whose entity
  // name (field 7) holds its first (8) and last (10) names wins.
  bool namesInEntity = false;
};

bool HasShape(std::string_view field, FieldShape shape);

enum class RowState { kGood, kRepaired, kShifted };
// Checks a row. One that fails is repaired in place when exactly one of its
// free-text fields, joined with the next across its "|", makes every check
// pass (or, for EN, passes and agrees with the names); otherwise it is
// kShifted and should be skipped.
RowState CheckRow(const RowLayout& layout, std::vector<std::string_view>* fields);

// "LABEL line N: message".
std::string AtLine(const UlsFile& file, std::uint64_t line, const std::string& message);

}  // namespace samd

#endif  // KESTRO_SAMD_ULS_H_
