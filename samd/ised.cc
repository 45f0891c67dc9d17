/*
 * Turns a list of Canadian amateur certificates, plain or zipped, into rows sorted by call.
 * ReadIsedList loads the file into memory, has ReadZipMember unpack it when it starts as a zip
 * does, and passes the bytes and their date to ParseIsedList. That splits lines into fields,
 * tallies in the IsedList the rows it passes over, and drops repeated calls after a sort.
 * IsedListReport turns the tallies into summary lines.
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
  // The order is that of the file's columns, as the values index the split fields: kClubPostalCode
  // comes to 17, the last of kIsedFields.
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

// The UTC day as one number: tm_year 126, tm_mon 11 and tm_mday 25 give 20261225. 0 stands for no
// usable time.
Date DateOf(std::time_t t) {
  std::tm tm{};
  if (t <= 0 || gmtime_r(&t, &tm) == nullptr) return 0;
  return (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
}

std::uint64_t Digest(std::string_view bytes) {
  std::uint64_t h = 14695981039346656037ull;
  for (char c : bytes) {
    // Without the cast, bytes from 80h up would sign-extend where char is signed, and the digest
    // would differ between platforms.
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

// Blanks inside the code go too: "t2p 1j9" becomes "T2P1J9".
std::string PostalCode(std::string_view field) {
  std::string code;
  for (char c : Upper(field))
    if (c != ' ') code.push_back(c);
  return code;
}

// Loops because read may return less than asked. On an error or an early end, `text` is cut to the
// bytes that came and the result is false.
bool ReadWhole(int fd, std::size_t size, std::string* text) {
  text->resize(size);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, text->data() + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  text->resize(done);
  return done == size;
}

bool ReadZipMember(const std::string& path, std::string* text, Date* date, std::string* error) {
  int code = 0;
  // ZIP_CHECKCONS makes libzip check the archive's consistency on opening, so a damaged one fails
  // here.
  zip_t* zip = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (zip == nullptr) {
    zip_error_t e;
    zip_error_init_with_code(&e, code);
    *error = path + " is not a whole zip file (" + zip_error_strerror(&e) + ")";
    zip_error_fini(&e);
    return false;
  }
  // The flags ignore case and folders, so a member "x/AMATEUR_DELIM.TXT" is found as well.
  const zip_int64_t index = zip_name_locate(zip, kIsedMember, ZIP_FL_NOCASE | ZIP_FL_NODIR);
  zip_stat_t st;
  zip_stat_init(&st);
  bool ok = index >= 0;
  if (!ok) *error = path + " holds no " + kIsedMember + " (is it ISED's amateur_delim.zip?)";
  ok = ok && zip_stat_index(zip, static_cast<zip_uint64_t>(index), 0, &st) == 0 &&
       (st.valid & ZIP_STAT_SIZE) != 0;
  // This is the unpacked size, which the limit on the zip file itself does not bound; it must be
  // checked before the resize below.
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
    text->resize(static_cast<std::size_t>(st.size));
    const zip_int64_t n = zip_fread(member, text->data(), text->size());
    // One byte more must find the end, or the member is larger than it says.
    char extra = 0;
    if (n != static_cast<zip_int64_t>(text->size()) || zip_fread(member, &extra, 1) != 0) {
      *error = "cannot read " + path + ": " + kIsedMember + ": " + zip_file_strerror(member);
      ok = false;
    }
    *date = (st.valid & ZIP_STAT_MTIME) != 0 ? DateOf(st.mtime) : 0;
  }
  // Every path after a successful zip_open ends here, so the handles are released once, after the
  // messages have copied libzip's error texts.
  if (member != nullptr) zip_fclose(member);
  zip_discard(zip);
  return ok;
}

}  // namespace

// The list is cleared first and filled only by the final parse, so a failed read leaves it empty.
bool ReadIsedList(const std::string& path, IsedList* list, std::string* error) {
  *list = IsedList();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  struct stat st;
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
  std::string text;
  // read does not set errno at the end of a file, so clearing it keeps an older error out of the
  // message below.
  errno = 0;
  const bool read = ReadWhole(fd, static_cast<std::size_t>(st.st_size), &text);
  ::close(fd);
  if (!read) {
    *error = "cannot read " + path + ": " + (errno ? std::strerror(errno) : "it shrank");
    return false;
  }
  Date date = DateOf(st.st_mtime);
  // A zip is known by its first bytes, not by the file's name. Its date then replaces the file's
  // own; a text shorter than four bytes just compares unequal.
  if (text.compare(0, 4, "PK\x03\x04") == 0) {
    text.clear();
    if (!ReadZipMember(path, &text, &date, error)) return false;
  }
  ParseIsedList(text, date, list);
  return true;
}

void ParseIsedList(std::string_view text, Date date, IsedList* list) {
  *list = IsedList();
  list->date = date;
  // Must come before the loop, which eats `text` from the front until nothing is left.
  list->digest = Digest(text);
  // std::sort does not keep the order of equal elements, so each row carries its line number to
  // settle which of a repeated call came first.
  struct Numbered {
    IsedRow row;
    std::size_t line;
  };
  std::vector<Numbered> rows;
  rows.reserve(text.size() / 64);
  // Views into `text`, reused for each line. They are read only when a line had exactly
  // kIsedFields fields, so none is left over from an earlier line.
  std::array<std::string_view, kIsedFields> f;
  std::size_t lineNumber = 0;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    ++lineNumber;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) {
      ++list->emptyLines;
      continue;
    }
    std::size_t n = 0;
    std::string_view rest = line;
    for (;;) {
      const std::size_t semi = rest.find(';');
      // Fields past the last are counted but not stored, so `n` is the true number: "a;b;" gives
      // 3, the last one empty.
      if (n < kIsedFields) f[n] = rest.substr(0, semi);
      ++n;
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
    const std::string_view callField = line.substr(0, line.find(';'));
    // Tested before the field count, so a header with more or fewer columns is not tallied as a
    // bad row.
    if (lineNumber == 1 && kestro::UpperCased(FieldText(callField)) == "CALLSIGN") continue;
    // A wrong number of fields means that a value may sit in the wrong place, so the row is
    // dropped whole instead of being read in part.
    if (n < kIsedFields) {
      list->fewFields.Add(callField);
      continue;
    }
    if (n > kIsedFields) {
      list->manyFields.Add(callField);
      continue;
    }
    Numbered r;
    r.line = lineNumber;
    IsedRow& row = r.row;
    row.call = Upper(f[kCall]);
    if (row.call.empty()) {
      ++list->blankCall;
      continue;
    }
    if (!IsCallSign(row.call)) {
      list->badCall.Add(row.call);
      continue;
    }
    // Only a note: the row is still kept.
    if (!IsUtf8OrLatin1(line)) list->oddBytes.Add(row.call);
    // The highest qualification is tried first, so a row with both A and D filled gets
    // kIsedAdvanced. B and C are not consulted; alone they leave the class empty.
    if (!FieldText(f[kQualD]).empty()) {
      row.licenceClass.assign(1, kIsedAdvanced);
    } else if (!FieldText(f[kQualE]).empty()) {
      row.licenceClass.assign(1, kIsedHonours);
    } else if (!FieldText(f[kQualA]).empty()) {
      row.licenceClass.assign(1, kIsedBasic);
    }
    const std::string clubName = Upper(f[kClubName]);
    // The first part of the club name alone decides; for a club the personal name and address
    // fields are ignored.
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
    rows.push_back(std::move(r));
  }
  // One row a call: the first in the file.
  std::sort(rows.begin(), rows.end(), [](const Numbered& a, const Numbered& b) {
    const int c = a.row.call.compare(b.row.call);
    return c != 0 ? c < 0 : a.line < b.line;
  });
  list->rows.reserve(rows.size());
  for (Numbered& r : rows) {
    if (!list->rows.empty() && list->rows.back().call == r.row.call) {
      list->repeated.Add(r.row.call);
      continue;
    }
    list->rows.push_back(std::move(r.row));
  }
}

void IsedListReport(const IsedList& list,
                    std::vector<std::pair<std::string, std::uint64_t>>* skipped,
                    std::vector<std::pair<std::string, std::uint64_t>>* notes) {
  // Rows left out of the list go to `skipped`; odd bytes, whose rows are kept, go to `notes`
  // instead.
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
  if (list.oddBytes.count > 0)
    notes->emplace_back(
        list.oddBytes.Named(label + "rows with bytes neither UTF-8 nor Latin-1, read as \"?\""),
        list.oddBytes.count);
}

}  // namespace samd
