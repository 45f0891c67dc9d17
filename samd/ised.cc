/*
 * Turns a semicolon-separated certificate list, read as plain text or out of a zip, into compact
 * rows sorted by call, with counts of what was passed over. ReadIsedList chooses the source by the
 * first four bytes of the file; both ways, and ParseIsedList, push their bytes through an
 * IsedListReader, so they parse alike. The reader digests the bytes, joins lines that were cut and
 * hands them to Line, which adds a row, counts why it did not, or drops the header. Rows stay in
 * file order, repeats included, until Finish sorts them, and the search in Holds is right only
 * after that.
 */
#include "samd/ised.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/text.h"
#include "samd/ascii.h"
#include "samd/uls.h"

namespace samd {

namespace {

// The fields of a row, by place.
enum Field : std::size_t {
  // Line indexes its split fields with these places, so they must follow the columns of the list,
  // and their number must equal kIsedFields: kClubPostalCode is 17, the last of 18.
  kCall = 0,
  kFirstName,
  kSurname,
  kAddress,
  kCity,
  kProvince,
  kPostalCode,
  kQualA,
  kQualB,
  kQualC,
  kQualD,
  kQualE,
  kClubName,
  kClubName2,
  kClubAddress,
  kClubCity,
  kClubProvince,
  kClubPostalCode,
};

// The UTC day as one number: tm_year counts from 1900 and tm_mon from 0, so 25 December 2026 is
// (126 + 1900) * 10000 + (11 + 1) * 100 + 25 = 20261225. A time of 0 or before gives 0, the date
// of a list that has none.
Date DateOf(std::time_t t) {
  std::tm tm{};
  if (t <= 0 || gmtime_r(&t, &tm) == nullptr) return 0;
  return (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
}

constexpr std::uint64_t kDigestStart = 14695981039346656037ull;

// FNV-1a, carried on from `h` over `bytes`.
std::uint64_t Digest(std::uint64_t h, std::string_view bytes) {
  for (char c : bytes) {
    // Without the cast, a byte of 80h or more would be sign-extended where char is signed, and
    // would flip the high bits of `h` too.
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

std::string Upper(std::string_view field) {
  std::string text = FieldText(field);
  kestro::UpperCase(&text);
  return text;
}

// "A B" of two texts, either of which may be empty.
std::string Joined(std::string a, const std::string& b) {
  if (!a.empty() && !b.empty()) a.push_back(' ');
  return a + b;
}

// Upper case with the blanks inside taken out: "t2p 1j9" becomes "T2P1J9".
std::string PostalCode(std::string_view field) {
  std::string code;
  for (char c : Upper(field))
    if (c != ' ') code.push_back(c);
  return code;
}

// A row's texts in the order they are kept.
constexpr std::size_t kRowTexts = 8;

// Writes seven bits a byte, lowest first, the top bit set on all but the last byte. 300 becomes AC
// 02; a length under 128 takes one byte.
void PutLength(std::size_t n, std::string* bytes) {
  for (; n >= 0x80; n >>= 7) bytes->push_back(static_cast<char>((n & 0x7F) | 0x80));
  bytes->push_back(static_cast<char>(n));
}

// The reverse of PutLength: AC 02 gives 44 | 2 << 7 = 300. `*p` must stand at a length PutLength
// wrote, since only a byte with a clear top bit ends the loop.
std::size_t TakeLength(const char** p) {
  std::size_t n = 0;
  for (int shift = 0;; shift += 7) {
    const auto b = static_cast<unsigned char>(*(*p)++);
    n |= static_cast<std::size_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return n;
  }
}

// Leaves `*p` just past the text, so calls in a row walk through a row's texts. The view points
// into the packed bytes and lasts only while they are unchanged.
std::string_view TakeText(const char** p) {
  const std::size_t n = TakeLength(p);
  const std::string_view text(*p, n);
  *p += n;
  return text;
}

// Feeds the bytes of `fd`, to its end, in pieces.
bool ReadPieces(const std::string& path, int fd, IsedListReader* reader, std::string* error) {
  std::string piece(1 << 20, '\0');
  std::uint64_t done = 0;
  for (;;) {
    const ssize_t n = ::read(fd, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = "cannot read " + path + ": " + std::strerror(errno);
      return false;
    }
    if (n == 0) return true;
    done += static_cast<std::uint64_t>(n);
    // The file may have grown since its size was checked, so the bytes really read are held to the
    // limit too, before the piece is parsed.
    if (done > kMaxIsedListBytes) {
      *error = path + " is too large to be ISED's list";
      return false;
    }
    reader->Add(std::string_view(piece.data(), static_cast<std::size_t>(n)));
  }
}

// `ok` carries the outcome from step to step, so that every path after a successful open reaches
// the closing calls at the end. On failure the list may hold some rows already; ReadIsedList
// empties it.
bool ReadZipMember(const std::string& path, IsedList* list, std::string* error) {
  int code = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (zip == nullptr) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    *error = path + " is not a whole zip file (" + zip_error_strerror(&e) + ")";
    zip_error_fini(&e);
    return false;
  }
  // Finds the member in any letter case and within any folder of the zip; a negative index means
  // there is none.
  const zip_int64_t index = zip_name_locate(zip, kIsedMember, ZIP_FL_NOCASE | ZIP_FL_NODIR);
  zip_stat_t st;
  zip_stat_init(&st);
  bool ok = index >= 0;
  if (!ok) *error = path + " holds no " + kIsedMember + " (is it ISED's amateur_delim.zip?)";
  ok = ok && zip_stat_index(zip, static_cast<zip_uint64_t>(index), 0, &st) == 0 &&
       (st.valid & ZIP_STAT_SIZE) != 0;
  if (ok && st.size > kMaxIsedListBytes) {
    *error = path + ": " + kIsedMember + " is too large to be the list";
    ok = false;
  }
  zip_file_t* member = ok ? zip_fopen_index(zip, static_cast<zip_uint64_t>(index), 0) : nullptr;
  if (ok && member == nullptr) {
    *error = "cannot read " + path + ": " + zip_strerror(zip);
    ok = false;
  }
  if (ok) {
    // The member is read to its end, which must come at the size it says.
    IsedListReader reader((st.valid & ZIP_STAT_MTIME) != 0 ? DateOf(st.mtime) : 0,
                          static_cast<std::size_t>(st.size), list);
    std::string piece(1 << 20, '\0');
    zip_uint64_t done = 0;
    zip_int64_t n = 0;
    // Reading goes on until zip_fread gives 0, or until more bytes came than the zip states. With
    // 10 stated, 10 bytes and then 0 is a whole member; a piece that brings the total to 12 is not
    // parsed and ends the loop.
    while (done <= st.size && (n = zip_fread(member, piece.data(), piece.size())) > 0) {
      done += static_cast<zip_uint64_t>(n);
      if (done <= st.size) reader.Add(std::string_view(piece.data(), static_cast<std::size_t>(n)));
    }
    // `n` is tested as well because an error can still come after exactly the stated number of
    // bytes.
    if (done != st.size || n < 0) {
      *error = "cannot read " + path + ": " + kIsedMember + ": " +
               (n < 0 ? zip_file_strerror(member) : "it is not the size it says");
      ok = false;
    }
    if (ok) reader.Finish();
  }
  if (member != nullptr) zip_fclose(member);
  zip_discard(zip);
  return ok;
}

}  // namespace

// Unpacks a copy of row `i`, which must be below size(). The order of the texts here must match
// the order in Add.
IsedRow IsedRows::operator[](std::size_t i) const {
  const char* p = bytes_.data() + at_[i];
  IsedRow row;
  std::string* texts[kRowTexts] = {&row.call,   &row.licenceClass, &row.lastName, &row.firstName,
                                   &row.street, &row.city,         &row.state,    &row.zip};
  for (std::string* text : texts) *text = TakeText(&p);
  row.club = *p != 0;
  return row;
}

// The call is the first text of a row, so sorting and searching need not unpack the rest. The view
// is good until the next Add.
std::string_view IsedRows::Call(std::size_t i) const {
  const char* p = bytes_.data() + at_[i];
  return TakeText(&p);
}

// Rows before `low` sort below `call`, and rows from `high` on do not. Among VA3QAA, VE3ODD and
// VE6QAF, a search for VE3ODD tries row 1, then row 0, and ends with `low` at 1.
bool IsedRows::Holds(std::string_view call) const {
  std::size_t low = 0, high = at_.size();
  while (low < high) {
    const std::size_t mid = low + (high - low) / 2;
    if (Call(mid) < call) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  // `low` equals the size when the list is empty or each call in it sorts below `call`.
  return low < at_.size() && Call(low) == call;
}

void IsedRows::Add(const IsedRow& row) {
  // The start is noted before the row's own bytes go in.
  at_.push_back(bytes_.size());
  for (const std::string* text : {&row.call, &row.licenceClass, &row.lastName, &row.firstName,
                                  &row.street, &row.city, &row.state, &row.zip}) {
    PutLength(text->size(), &bytes_);
    bytes_ += *text;
  }
  bytes_.push_back(row.club ? '\1' : '\0');
}

void IsedRows::Reserve(std::size_t bytes) {
  // A row kept takes no more bytes than its line, whose 17 ";" and line
  // end make room for the lengths, but where an accent folds into two
  // letters; and a line is 18 bytes at least.
  bytes_.reserve(bytes);
  // A kept line has 17 separators, a line end and at least one byte of call, hence 19: 1900 bytes
  // make room for 100 rows.
  at_.reserve(bytes / (kIsedFields + 1));
}

// Only the starts in `at_` are moved and dropped; the packed bytes stay where they are, those of
// repeated rows included.
void IsedRows::SortByCall(OddRows* repeated) {
  // Rows were added in file order: the one that begins first is the first
  // of its call.
  std::sort(at_.begin(), at_.end(), [&](std::size_t a, std::size_t b) {
    const char* pa = bytes_.data() + a;
    const char* pb = bytes_.data() + b;
    const int order = TakeText(&pa).compare(TakeText(&pb));
    return order != 0 ? order < 0 : a < b;
  });
  // The first `kept` places hold distinct calls. Equal calls are neighbours after the sort, so
  // comparing with the last one kept is enough, and `kept` never passes `i`, so no unread start is
  // overwritten. A, A, B reports the second A and moves B to place 1.
  std::size_t kept = 0;
  for (std::size_t i = 0; i < at_.size(); ++i) {
    if (kept > 0 && Call(kept - 1) == Call(i)) {
      repeated->Add(Call(i));
      continue;
    }
    at_[kept++] = at_[i];
  }
  at_.resize(kept);
}

// The list is emptied before room is reserved, or the room would be lost. `size` only guides that
// reservation, and the list must outlive the reader.
IsedListReader::IsedListReader(Date date, std::size_t size, IsedList* list) : list_(list) {
  *list_ = IsedList();
  list_->rows.Reserve(size);
  list_->date = date;
  list_->digest = kDigestStart;
}

void IsedListReader::Add(std::string_view bytes) {
  // Taken before lines are split, so the header, line ends and bad rows count in the digest, and
  // the way the bytes are cut does not.
  list_->digest = Digest(list_->digest, bytes);
  while (!bytes.empty()) {
    const std::size_t nl = bytes.find('\n');
    // The piece ends within a line, whose start waits for the next piece: "AB" and then "C\nD"
    // parse "ABC" and leave "D" waiting.
    if (nl == std::string_view::npos) {
      partial_.append(bytes);
      return;
    }
    if (partial_.empty()) {
      Line(bytes.substr(0, nl));
    } else {
      partial_.append(bytes.substr(0, nl));
      Line(partial_);
      partial_.clear();
    }
    bytes.remove_prefix(nl + 1);
  }
}

void IsedListReader::Finish() {
  // The last line may lack its line end. After a text that ends in one, nothing waits here, so no
  // extra empty line is counted.
  if (!partial_.empty()) Line(partial_);
  partial_ = std::string();
  list_->rows.SortByCall(&list_->repeated);
}

void IsedListReader::Line(std::string_view line) {
  ++lineNumber_;
  IsedList* list = list_;
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.find_first_not_of(" \t") == std::string_view::npos) {
    ++list->emptyLines;
    return;
  }
  std::array<std::string_view, kIsedFields> f;
  std::size_t n = 0;
  std::string_view rest = line;
  // `n` goes on counting past 18 while only the first 18 fields are stored, which tells too many
  // from too few. A ";" at the end still opens an empty field, so 17 separators give 18 fields.
  for (;;) {
    const std::size_t semi = rest.find(';');
    if (n < kIsedFields) f[n] = rest.substr(0, semi);
    ++n;
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  const std::string_view callField = line.substr(0, line.find(';'));
  // The header is known by its text, so a list that starts straight with a certificate loses no
  // row.
  if (lineNumber_ == 1 && kestro::UpperCased(FieldText(callField)) == "CALLSIGN") return;
  if (n < kIsedFields) {
    list->fewFields.Add(callField);
    return;
  }
  if (n > kIsedFields) {
    list->manyFields.Add(callField);
    return;
  }
  IsedRow row;
  row.call = Upper(f[kCall]);
  if (row.call.empty()) {
    ++list->blankCall;
    return;
  }
  if (!IsCallSign(row.call)) {
    list->badCall.Add(row.call);
    return;
  }
  // This row is kept, so it is only noted; rows refused above are not counted here.
  if (!IsUtf8OrLatin1(line)) list->oddBytes.Add(row.call);
  // The tests run from the highest class down, and the first field with text decides: A and E
  // together give kIsedHonours. Text in B or C alone leaves the class empty.
  if (!FieldText(f[kQualD]).empty()) {
    row.licenceClass.assign(1, kIsedAdvanced);
  } else if (!FieldText(f[kQualE]).empty()) {
    row.licenceClass.assign(1, kIsedHonours);
  } else if (!FieldText(f[kQualA]).empty()) {
    row.licenceClass.assign(1, kIsedBasic);
  }
  // The first part of the club's name alone decides whether this is a club. A club row takes
  // nothing from the personal fields, so its firstName stays empty.
  const std::string clubName = Upper(f[kClubName]);
  row.club = !clubName.empty();
  if (row.club) {
    row.lastName = Joined(clubName, Upper(f[kClubName2]));
    row.street = Upper(f[kClubAddress]);
    row.city = Upper(f[kClubCity]);
    row.state = Upper(f[kClubProvince]);
    row.zip = PostalCode(f[kClubPostalCode]);
  } else {
    row.firstName = Upper(f[kFirstName]);
    row.lastName = Upper(f[kSurname]);
    row.street = Upper(f[kAddress]);
    row.city = Upper(f[kCity]);
    row.state = Upper(f[kProvince]);
    row.zip = PostalCode(f[kPostalCode]);
  }
  list->rows.Add(row);
}

bool ReadIsedList(const std::string& path, IsedList* list, std::string* error) {
  *list = IsedList();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
  // Asks about the file already open rather than the path again.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    *error = path + " is not an ordinary file";
    return false;
  }
  if (static_cast<std::uint64_t>(st.st_size) > kMaxIsedListBytes) {
    ::close(fd);
    *error = path + " is too large to be ISED's list";
    return false;
  }
  char magic[4] = {};
  ssize_t got;
  do {
    // pread leaves the file offset at 0, so ReadPieces still gets the first four bytes.
    got = ::pread(fd, magic, sizeof magic, 0);
  } while (got < 0 && errno == EINTR);
  bool ok = false;
  // The signature that starts a zip's first member; a file shorter than four bytes is read as
  // text.
  if (got == 4 && std::memcmp(magic, "PK\x03\x04", 4) == 0) {
    ::close(fd);
    ok = ReadZipMember(path, list, error);
  } else if (got < 0) {
    *error = "cannot read " + path + ": " + std::strerror(errno);
    ::close(fd);
  } else {
    IsedListReader reader(DateOf(st.st_mtime), static_cast<std::size_t>(st.st_size), list);
    ok = ReadPieces(path, fd, &reader, error);
    ::close(fd);
    if (ok) reader.Finish();
  }
  // A failure midway leaves rows already added, and a caller must not take a part for the whole
  // list.
  if (!ok) *list = IsedList();
  return ok;
}

void ParseIsedList(std::string_view text, Date date, IsedList* list) {
  IsedListReader reader(date, text.size(), list);
  reader.Add(text);
  reader.Finish();
}

void IsedListReport(const IsedList& list,
                    std::vector<std::pair<std::string, std::uint64_t>>* skipped,
                    std::vector<std::pair<std::string, std::uint64_t>>* notes) {
  auto skip = [&](const std::string& what, std::uint64_t n) {
    if (n > 0) skipped->emplace_back(what, n);
  };
  const std::string label = std::string(kIsedMember) + ": ";
  const std::string fields = std::to_string(kIsedFields);
  skip(list.fewFields.Named(label + "rows of fewer than " + fields + " fields"),
       list.fewFields.count);
  skip(list.manyFields.Named(label + "rows of more than " + fields + " fields"),
       list.manyFields.count);
  skip(label + "rows without a call sign", list.blankCall);
  skip(list.badCall.Named(label + "unusable call signs"), list.badCall.count);
  skip(list.repeated.Named(label + "calls given again"), list.repeated.count);
  skip(label + "empty lines", list.emptyLines);
  // These rows were read, not skipped, so they go to the notes, though one may also be counted as
  // a repeat.
  if (list.oddBytes.count > 0)
    notes->emplace_back(
        list.oddBytes.Named(label + "rows with bytes neither UTF-8 nor Latin-1, read as \"?\""),
        list.oddBytes.count);
}

}  // namespace samd
