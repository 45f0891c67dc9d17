/*
 * Parses two host formats, already in memory as bytes, into the same list of HostRecord. The
 * binary reader settles the record size first and derives its offsets from it; the text reader
 * screens the bytes, has libconfig parse them and walks the top-level groups. Both count an empty
 * call as deleted, and both count at most one bad time a record. Strings are handed on as found,
 * since cleaning and call checks belong to planning.
 */
#include <libconfig.h>

#include <cstring>
#include <string>

#include "common/text.h"
#include "kestro-wp/wp_export.h"

namespace kestro::wpexport {
namespace {

// Offsets within one wp.sys record. The two layouts differ only in the
// size of the two time fields.
constexpr std::size_t kCallSize = 7;
constexpr std::size_t kNameAt = 7;
constexpr std::size_t kNameSize = 13;
// The name ends at 7 + 13 = 20; the four bytes between it and the times are not read.
constexpr std::size_t kTimesAt = 24;
constexpr std::size_t kHomeSize = 41;
constexpr std::size_t kZipSize = 9;
constexpr std::size_t kQthSize = 31;
constexpr std::size_t kRecord64 = 202;
constexpr std::size_t kRecord32 = 194;

// A string field: up to its first NUL.
std::string Field(const std::string& bytes, std::size_t at, std::size_t size) {
  // The search may run on into later fields; the minimum cuts it back, so a field filled to its
  // last byte without a NUL is taken whole.
  const std::size_t end = bytes.find('\0', at);
  return bytes.substr(at, std::min(size, (end == std::string::npos ? bytes.size() : end) - at));
}

// True when every record read with 8-byte times has zero high halves, as
// times before 2106 do.
bool PlausibleWith64BitTimes(const std::string& bytes) {
  for (std::size_t at = 0; at + kRecord64 <= bytes.size(); at += kRecord64) {
    // In little-endian order the high half follows the low one, so the two lie 4 and 12 bytes
    // after the start of the times.
    if (LittleEndian(bytes.data() + at + kTimesAt + 4, 4) != 0 ||
        LittleEndian(bytes.data() + at + kTimesAt + 12, 4) != 0)
      return false;
  }
  return true;
}

// A time field as read: 8 or 4 bytes, unsigned. 0 is a time never set;
// any other implausible one is counted, once a record.
std::optional<std::int64_t> TimeField(const char* at, std::size_t size, Skipped* skipped,
                                      bool* counted) {
  // Compared while unsigned, so that a huge value is refused before the cast could make it
  // negative. A 4-byte field of all one bits, 4294967295, is above kLatestTime and counts as bad.
  const std::uint64_t raw = LittleEndian(at, size);
  const auto time = raw <= static_cast<std::uint64_t>(kLatestTime)
                        ? PlausibleTime(static_cast<std::int64_t>(raw))
                        : std::nullopt;
  if (!time && raw != 0 && !*counted) {
    ++skipped->badTime;
    *counted = true;
  }
  return time;
}

}  // namespace

std::optional<std::int64_t> PlausibleTime(std::int64_t time) {
  if (time <= 0 || time > kLatestTime) return std::nullopt;
  return time;
}

bool ReadFbbWp(const std::string& bytes, std::vector<HostRecord>* records, Skipped* skipped,
               std::string* error) {
  // 19,594 bytes are 97 records of 202 or 101 of 194. An empty file fits both sizes and yields no
  // records and no error; WriteExport then decides whether existing files stay.
  const bool fits64 = bytes.size() % kRecord64 == 0;
  const bool fits32 = bytes.size() % kRecord32 == 0;
  if (!fits64 && !fits32) {
    *error = "size " + std::to_string(bytes.size()) + " is not a multiple of 202 or 194 bytes";
    return false;
  }
  // A size that is a multiple of both (19,594 bytes and its multiples) is
  // told apart by the time fields.
  const bool wide = fits64 && (!fits32 || PlausibleWith64BitTimes(bytes));
  const std::size_t size = wide ? kRecord64 : kRecord32;
  const std::size_t timeSize = wide ? 8 : 4;
  // Home BBS, ZIP and QTH each take up two fields of equal size, of which the first is read. Wide
  // records give 24 + 16 = 40, then 122 and 140, and 140 + 2 * 31 = 202; narrow ones give 32, 114
  // and 132, ending at 194.
  const std::size_t homeAt = kTimesAt + 2 * timeSize;
  const std::size_t zipAt = homeAt + 2 * kHomeSize;
  const std::size_t qthAt = zipAt + 2 * kZipSize;
  for (std::size_t at = 0; at + size <= bytes.size(); at += size) {
    const std::string record = bytes.substr(at, size);
    HostRecord r;
    r.call = Field(record, 0, kCallSize);
    // Tested before the times, so a deleted record does not add to badTime as well.
    if (r.call.empty()) {
      ++skipped->deleted;
      continue;
    }
    r.name = Field(record, kNameAt, kNameSize);
    // Shared by both TimeField calls, so a record with two bad times is counted once.
    bool counted = false;
    r.modified = TimeField(record.data() + kTimesAt, timeSize, skipped, &counted);
    r.seen = TimeField(record.data() + kTimesAt + timeSize, timeSize, skipped, &counted);
    r.homeBbs = Field(record, homeAt, kHomeSize);
    r.zip = Field(record, zipAt, kZipSize);
    r.qth = Field(record, qthAt, kQthSize);
    records->push_back(std::move(r));
  }
  return true;
}

bool ReadLinBpqWp(const std::string& bytes, std::vector<HostRecord>* records, Skipped* skipped,
                  std::string* error) {
  // libconfig would stop at a NUL, and would open the file an @include
  // names.
  if (bytes.find('\0') != std::string::npos) {
    *error = "holds a NUL byte";
    return false;
  }
  int line = 1;
  bool atLineStart = true;
  // Blanks, tabs and carriage returns before "@" do not hide a directive, while an "@" after other
  // text on its line, as in a quoted value, passes.
  for (const char c : bytes) {
    if (c == '\n') {
      ++line;
      atLineStart = true;
    } else if (atLineStart && c == '@') {
      *error = "line " + std::to_string(line) + ": a directive, which is not read";
      return false;
    } else if (c != ' ' && c != '\t' && c != '\r') {
      atLineStart = false;
    }
  }
  config_t config;
  // From here on each way out needs config_destroy, a failed parse included.
  config_init(&config);
  if (config_read_string(&config, bytes.c_str()) != CONFIG_TRUE) {
    const char* text = config_error_text(&config);
    *error = "line " + std::to_string(config_error_line(&config)) + ": " +
             (text != nullptr ? text : "syntax error");
    config_destroy(&config);
    return false;
  }
  const config_setting_t* root = config_root_setting(&config);
  const int count = config_setting_length(root);
  for (int i = 0; i < count; ++i) {
    config_setting_t* group = config_setting_get_elem(root, static_cast<unsigned>(i));
    if (config_setting_is_group(group) != CONFIG_TRUE) continue;
    // R0 is LinBPQ's control record, not a user.
    const char* key = config_setting_name(group);
    if (key != nullptr && std::strcmp(key, "R0") == 0) continue;
    // A member that is missing or not a string gives an empty string, so a group without a string
    // c counts as deleted. The text is copied, because libconfig owns it only until
    // config_destroy.
    auto text = [group](const char* name) {
      const char* value = nullptr;
      return config_setting_lookup_string(group, name, &value) == CONFIG_TRUE ? std::string(value)
                                                                              : std::string();
    };
    bool counted = false;
    auto time = [group, skipped, &counted](const char* name) -> std::optional<std::int64_t> {
      long long value = 0;
      // A value the 64-bit lookup does not give is tried as an int. When both fail the time is
      // simply missing and is not counted as bad.
      if (config_setting_lookup_int64(group, name, &value) != CONFIG_TRUE) {
        int small = 0;
        if (config_setting_lookup_int(group, name, &small) != CONFIG_TRUE) return std::nullopt;
        value = small;
      }
      const auto plausible = PlausibleTime(value);
      if (!plausible && value != 0 && !counted) {
        ++skipped->badTime;
        counted = true;
      }
      return plausible;
    };
    HostRecord r;
    r.call = text("c");
    if (r.call.empty()) {
      ++skipped->deleted;
      continue;
    }
    r.name = text("n");
    r.homeBbs = text("h");
    r.zip = text("z");
    r.qth = text("q");
    r.modified = time("m");
    r.seen = time("ls");
    records->push_back(std::move(r));
  }
  config_destroy(&config);
  return true;
}

}  // namespace kestro::wpexport
