#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "adapter/adapter.h"
#include "common/state.h"
#include "common/text.h"
#include "kestro-wp/wp_export.h"
#include "platform/platform.h"
#include "whitepages/whitepages.h"

namespace kestro::wpexport {
namespace {

// A value for one field: control bytes dropped, "~" made "-", blanks
// trimmed, and inner blanks made "_" where the field ends at a blank.
std::string Clean(const std::string& value, bool blanksAllowed) {
  std::string out;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) continue;
    out += c == '~' ? '-' : c;
  }
  TrimBlanks(out);
  if (!blanksAllowed) std::replace(out.begin(), out.end(), ' ', '_');
  return out;
}

std::string YyMmDd(std::int64_t unixTime) {
  const auto t = static_cast<time_t>(std::clamp<std::int64_t>(unixTime, 0, 253402300799));
  tm parts{};
  if (gmtime_r(&t, &parts) == nullptr) return "000000";
  char text[40];
  (void)std::snprintf(text, sizeof text, "%02d%02d%02d", parts.tm_year % 100, parts.tm_mon + 1,
                      parts.tm_mday);
  return text;
}

// The call as kestro looks it up: upper case, letters, digits and "/".
bool CleanCall(const std::string& raw, std::string* call) {
  std::string out = Clean(raw, false);
  if (!adapter::UpperCaseCall(&out)) return false;
  *call = out;
  return true;
}

bool IsWpName(const std::string& name) {
  if (name.size() != 5 || name[0] < '0' || name[0] > '9' || name[2] != '.') return false;
  return (name[3] == 'W' || name[3] == 'w') && (name[4] == 'P' || name[4] == 'p');
}

}  // namespace

std::string RecordLine(const HostRecord& record, int killDays) {
  std::string line = "C~" + record.call + " Q~" + Clean(record.homeBbs, false) + " O~" +
                     YyMmDd(record.modified) + " E~" +
                     YyMmDd(record.seen + static_cast<std::int64_t>(killDays) * 86400);
  const std::string name = Clean(record.name, false);
  const std::string zip = Clean(record.zip, false);
  const std::string qth = Clean(record.qth, true);
  if (!name.empty()) line += " N~" + name;
  if (!zip.empty()) line += " Z~" + zip;
  if (!qth.empty()) line += " L~" + qth;
  return line + "\r\n";
}

ExportPlan PlanExport(std::vector<HostRecord> records, const ExportOptions& options,
                      Skipped* skipped) {
  // The newest record of each call, with a checked call and home BBS.
  std::map<std::string, HostRecord> byCall;
  for (HostRecord& r : records) {
    std::string call;
    if (!CleanCall(r.call, &call)) {
      ++skipped->notACall;
      continue;
    }
    if (Clean(r.homeBbs, false).empty()) {
      ++skipped->noHomeBbs;
      continue;
    }
    r.call = call;
    const auto found = byCall.find(call);
    if (found == byCall.end()) {
      byCall.emplace(call, std::move(r));
      continue;
    }
    ++skipped->repeated;
    if (r.modified > found->second.modified) found->second = std::move(r);
  }

  Settings naming;
  naming.WpFileMode = options.single ? "S" : "N";
  std::map<std::string, std::vector<const HostRecord*>> groups;
  for (const auto& [call, r] : byCall) {
    std::string name;
    if (!WpFileName(naming, call, &name)) {
      ++skipped->notACall;
      continue;
    }
    groups[name].push_back(&r);
  }

  ExportPlan plan;
  for (auto& [name, members] : groups) {
    // Newest first; a file keeps what fits, the rest is dropped.
    std::stable_sort(members.begin(), members.end(), [](const HostRecord* a, const HostRecord* b) {
      return a->modified > b->modified;
    });
    std::size_t size = 0;
    std::vector<const HostRecord*> kept;
    std::vector<std::string> dropped;
    for (const HostRecord* r : members) {
      const std::size_t length = RecordLine(*r, options.killDays).size();
      if (size + length <= MaxWpFileSize) {
        size += length;
        kept.push_back(r);
      } else {
        dropped.push_back(r->call);
      }
    }
    std::reverse(dropped.begin(), dropped.end());
    plan.dropped.insert(plan.dropped.end(), dropped.begin(), dropped.end());
    // In call order, so that a call that begins another comes first and
    // kestro finds it under its own name.
    std::sort(kept.begin(), kept.end(),
              [](const HostRecord* a, const HostRecord* b) { return a->call < b->call; });
    WpFile file{name, std::string()};
    for (const HostRecord* r : kept) file.bytes += RecordLine(*r, options.killDays);
    plan.records += static_cast<int>(kept.size());
    plan.files.push_back(std::move(file));
  }
  return plan;
}

bool WriteExport(const std::string& dir, const ExportPlan& plan, std::string* error) {
  std::set<std::string> written;
  for (const WpFile& file : plan.files) {
    const std::string target = dir + "/" + file.name;
    std::string temp = dir + "/." + file.name + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
      *error = dir + ": cannot create a file: " + std::strerror(errno);
      return false;
    }
    int failure = WriteBytes(fd, file.bytes);
    if (failure == 0 && ::fchmod(fd, 0644) != 0) failure = errno;
    if (failure == 0 && ::fsync(fd) != 0) failure = errno;
    if (::close(fd) != 0 && failure == 0) failure = errno;
    if (failure == 0 && ::rename(temp.c_str(), target.c_str()) != 0) failure = errno;
    if (failure != 0) {
      ::unlink(temp.c_str());
      *error = target + ": " + std::strerror(failure);
      return false;
    }
    written.insert(file.name);
  }
  // What an earlier export wrote and this one does not (in any case, since
  // kestro matches names without regard to case).
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) {
    *error = dir + ": " + std::strerror(errno);
    return false;
  }
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (IsWpName(name) && written.count(name) == 0) stale.push_back(name);
  }
  ::closedir(listing);
  for (const std::string& name : stale) {
    if (::unlink((dir + "/" + name).c_str()) != 0 && errno != ENOENT) {
      *error = dir + "/" + name + ": cannot remove: " + std::strerror(errno);
      return false;
    }
  }
  const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    (void)::fsync(dirFd);
    ::close(dirFd);
  }
  return true;
}

}  // namespace kestro::wpexport
