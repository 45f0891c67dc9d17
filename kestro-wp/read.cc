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
constexpr std::size_t kTimesAt = 24;
constexpr std::size_t kHomeSize = 41;
constexpr std::size_t kZipSize = 9;
constexpr std::size_t kQthSize = 31;
constexpr std::size_t kRecord64 = 202;
constexpr std::size_t kRecord32 = 194;

// A string field: up to its first NUL.
std::string Field(const std::string& bytes, std::size_t at, std::size_t size) {
  const std::size_t end = bytes.find('\0', at);
  return bytes.substr(at, std::min(size, (end == std::string::npos ? bytes.size() : end) - at));
}

// True when every record read with 8-byte times has zero high halves, as
// times before 2106 do.
bool PlausibleWith64BitTimes(const std::string& bytes) {
  for (std::size_t at = 0; at + kRecord64 <= bytes.size(); at += kRecord64) {
    if (LittleEndian(bytes.data() + at + kTimesAt + 4, 4) != 0 ||
        LittleEndian(bytes.data() + at + kTimesAt + 12, 4) != 0)
      return false;
  }
  return true;
}

}  // namespace

bool ReadFbbWp(const std::string& bytes, std::vector<HostRecord>* records, Skipped* skipped,
               std::string* error) {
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
  const std::size_t homeAt = kTimesAt + 2 * timeSize;
  const std::size_t zipAt = homeAt + 2 * kHomeSize;
  const std::size_t qthAt = zipAt + 2 * kZipSize;
  for (std::size_t at = 0; at + size <= bytes.size(); at += size) {
    const std::string record = bytes.substr(at, size);
    HostRecord r;
    r.call = Field(record, 0, kCallSize);
    if (r.call.empty()) {
      ++skipped->deleted;
      continue;
    }
    r.name = Field(record, kNameAt, kNameSize);
    r.modified = static_cast<std::int64_t>(LittleEndian(record.data() + kTimesAt, timeSize));
    r.seen = static_cast<std::int64_t>(LittleEndian(record.data() + kTimesAt + timeSize, timeSize));
    r.homeBbs = Field(record, homeAt, kHomeSize);
    r.zip = Field(record, zipAt, kZipSize);
    r.qth = Field(record, qthAt, kQthSize);
    records->push_back(std::move(r));
  }
  return true;
}

bool ReadLinBpqWp(const std::string& path, std::vector<HostRecord>* records, Skipped* skipped,
                  std::string* error) {
  config_t config;
  config_init(&config);
  if (config_read_file(&config, path.c_str()) != CONFIG_TRUE) {
    const char* text = config_error_text(&config);
    *error = config_error_type(&config) == CONFIG_ERR_FILE_IO
                 ? std::string("cannot read: ") + std::strerror(errno)
                 : "line " + std::to_string(config_error_line(&config)) + ": " +
                       (text != nullptr ? text : "syntax error");
    config_destroy(&config);
    return false;
  }
  const config_setting_t* root = config_root_setting(&config);
  const int count = config_setting_length(root);
  for (int i = 0; i < count; ++i) {
    config_setting_t* group = config_setting_get_elem(root, static_cast<unsigned>(i));
    if (config_setting_is_group(group) != CONFIG_TRUE) continue;
    auto text = [group](const char* name) {
      const char* value = nullptr;
      return config_setting_lookup_string(group, name, &value) == CONFIG_TRUE ? std::string(value)
                                                                              : std::string();
    };
    HostRecord r;
    r.call = text("c");
    if (r.call.empty()) {
      // R0 is LinBPQ's empty control record.
      if (config_setting_length(group) != 0) ++skipped->deleted;
      continue;
    }
    r.name = text("n");
    r.homeBbs = text("h");
    r.zip = text("z");
    r.qth = text("q");
    long long modified = 0;
    if (config_setting_lookup_int64(group, "m", &modified) != CONFIG_TRUE) {
      int small = 0;
      if (config_setting_lookup_int(group, "m", &small) == CONFIG_TRUE) modified = small;
    }
    r.modified = modified;
    r.seen = modified;
    records->push_back(std::move(r));
  }
  config_destroy(&config);
  return true;
}

}  // namespace kestro::wpexport
