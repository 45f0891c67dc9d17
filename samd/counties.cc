/*
 * Turns the text of a CSV file into pairs of ZIP code and county name, with counts of the lines
 * left out. The whole file is read into memory, then walked line by line: the first line that is
 * not blank must be the header, and later ones are split, checked and added in file order. A bad
 * data line is counted and skipped, while a file that can't be read, is too large or lacks the
 * header ends the read with an error. Entries are appended and counters raised, so the caller
 * passes a fresh list.
 */
#include "samd/counties.h"

#include <cstring>
#include <set>

#include "common/text.h"
#include "platform/platform.h"
#include "samd/uls.h"

namespace samd {

namespace {

constexpr std::size_t kMaxCountyFileBytes = 64u << 20;

// Splits one CSV line. A field in quotes may hold commas, and "" inside
// quotes is one ".
std::vector<std::string> SplitCsv(const std::string& line) {
  // Starts with one empty field, so an empty line still gives one field and a trailing comma gives
  // an empty last one.
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        fields.back().push_back('"');
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        fields.back().push_back(c);
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.emplace_back();
    } else {
      fields.back().push_back(c);
    }
  }
  for (std::string& f : fields) f = FieldText(f);
  return fields;
}

bool IsFiveDigits(const std::string& text) {
  if (text.size() != 5) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

bool ReadCountyFile(const std::string& path, CountyList* list, std::string* error) {
  std::string content;
  bool tooLarge = false;
  const int err = kestro::ReadWholeFile(path, kMaxCountyFileBytes, &content, &tooLarge);
  if (err != 0) {
    *error = "cannot read " + path + ": " + std::strerror(err);
    return false;
  }
  if (tooLarge) {
    *error = path + " is larger than a county list can be";
    return false;
  }
  // A byte-order mark that spreadsheet programs write goes.
  if (content.compare(0, 3, "\xEF\xBB\xBF") == 0) content.erase(0, 3);
  std::set<std::string> seen;
  std::size_t pos = 0;
  std::uint64_t lineNumber = 0;
  bool haveHeader = false;
  while (pos < content.size()) {
    std::size_t end = content.find('\n', pos);
    if (end == std::string::npos) end = content.size();
    std::string line = content.substr(pos, end - pos);
    pos = end + 1;
    ++lineNumber;
    while (!line.empty() && line.back() == '\r') line.pop_back();
    if (FieldText(line).empty()) {
      ++list->emptyLines;
      continue;
    }
    std::vector<std::string> fields = SplitCsv(line);
    if (!haveHeader) {
      for (std::string& f : fields) kestro::LowerCase(&f);
      if (fields.size() < 2 || fields[0] != "zip" || fields[1] != "county") {
        *error = path + " line " + std::to_string(lineNumber) + ": expected the header zip,county";
        return false;
      }
      haveHeader = true;
      continue;
    }
    if (fields.size() < 2 || !IsFiveDigits(fields[0])) {
      ++list->badZip;
      continue;
    }
    if (fields[1].empty()) {
      ++list->noName;
      continue;
    }
    // Checked after the name, so a line without a name does not claim its ZIP code: 12345 with no
    // name and then 12345,Kent keeps the second line and counts no duplicate.
    if (!seen.insert(fields[0]).second) {
      ++list->duplicate;
      continue;
    }
    list->counties.emplace_back(fields[0], fields[1]);
  }
  if (!haveHeader) {
    *error = path + " is empty: expected the header zip,county";
    return false;
  }
  return true;
}

}  // namespace samd
