/*
 * Turns the BBS's own White Pages into the .WP files that kestro reads. RunExport reads the host
 * file between two stamps, parses it, locks the output directory, and passes the records through
 * PlanExport to WriteExport. The plan is made wholly in memory, so the guards in WriteExport can
 * compare it with the present files before one of them is replaced. WriteExport must run under the
 * lock, as it deletes other exports' temporary files as leftovers. Files are replaced one by one:
 * a reader sees each one whole, but may meet old and new files side by side.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "adapter/adapter.h"
#include "common/text.h"
#include "kestro-wp/wp_export.h"
#include "kestro/state.h"
#include "kestro/whitepages/whitepages.h"
#include "platform/platform.h"

namespace kestro::wpexport {
namespace {

// A value for one field: control bytes dropped, "~" made "-", blanks
// trimmed, and inner blanks made "_" where the field ends at a blank.
std::string Clean(const std::string& value, bool blanksAllowed) {
  std::string out;
  for (const char c : value) {
    // Where char is signed, a byte from 80h up would be negative and be dropped as a control byte.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) continue;
    out += c == '~' ? '-' : c;
  }
  // Trimming comes after the control bytes are gone, which may bare a blank at the end, and before
  // the replacement, which would turn outer blanks into "_". With blanks not allowed, " Ann Lee "
  // gives "Ann_Lee".
  TrimBlanks(&out);
  if (!blanksAllowed) std::replace(out.begin(), out.end(), ' ', '_');
  return out;
}

std::string YyMmDd(std::int64_t unixTime) {
  // A time before 1970 is raised to 0 and gives "700101". The date is in UTC.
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

// Far above any BBS's White Pages (over a million wp.sys records).
constexpr std::size_t kMaxHostFileBytes = std::size_t{256} << 20;

bool IsWpName(const std::string& name) {
  if (name.size() != 5 || name[0] < '0' || name[0] > '9' || name[2] != '.') return false;
  return (name[3] == 'W' || name[3] == 'w') && (name[4] == 'P' || name[4] == 'p');
}

}  // namespace

// Writes one line of a White Pages file. The call goes in as it stands, so it must have passed
// CleanCall. With a modified time of 0, no sighting and 90 kill days, the dates are O~700101 and
// E~700401. L~ comes last because it is the field that may hold blanks.
std::string RecordLine(const HostRecord& record, int killDays) {
  std::string line = "C~" + record.call + " Q~" + Clean(record.homeBbs, false);
  if (record.modified) line += " O~" + YyMmDd(*record.modified);
  // Both times are at most kLatestTime, and the kill days at most 100 years.
  const std::optional<std::int64_t> seen = record.seen ? record.seen : record.modified;
  // Widened before the multiplication: 36500 days are 3153600000 seconds, more than a 32-bit int
  // holds.
  if (seen) line += " E~" + YyMmDd(*seen + static_cast<std::int64_t>(killDays) * 86400);
  const std::string name = Clean(record.name, false);
  const std::string zip = Clean(record.zip, false);
  const std::string qth = Clean(record.qth, true);
  if (!name.empty()) line += " N~" + name;
  if (!zip.empty()) line += " Z~" + zip;
  if (!qth.empty()) line += " L~" + qth;
  return line + "\r\n";
}

// Keeps one record for each call, groups them by file name, and fills each file up to
// kMaxWpFileSize. It adds to the counts in skipped and does not reset them, so they go on from the
// reader's. The groups point into byCall, which must stay unchanged once they are built.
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
    // A record without a time is older than one with a time. On a tie the record that came first
    // stays.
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
      return a->modified > b->modified;  // none is the oldest
    });
    std::size_t size = 0;
    std::vector<const HostRecord*> kept;
    std::vector<std::string> dropped;
    // A line that does not fit is passed over, but the loop goes on, so a shorter and older one
    // may still get in. If 67 bytes are left, a line of 100 is dropped and a later one of 60 is
    // kept.
    for (const HostRecord* r : members) {
      const std::size_t length = RecordLine(*r, options.killDays).size();
      if (size + length <= kMaxWpFileSize) {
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

DirectoryLock::~DirectoryLock() {
  if (fd >= 0) ::close(fd);
}

// Returns 0 with the lock held, or an errno value; EWOULDBLOCK means that the time ran out. The
// lock is on the directory itself, so no lock file is needed. It is tried before the clock is
// looked at, so a wait of 0 still makes one attempt. Closing the descriptor releases it.
int LockDirectory(const std::string& dir, int waitMs, DirectoryLock* lock) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const std::int64_t end = Platform().monotonicMs() + waitMs;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) break;
    const int err = errno;
    if (err != EWOULDBLOCK && err != EINTR) {
      ::close(fd);
      return err;
    }
    if (Platform().monotonicMs() >= end) {
      ::close(fd);
      return EWOULDBLOCK;
    }
    ::usleep(20000);
  }
  if (lock->fd >= 0) ::close(lock->fd);
  lock->fd = fd;
  return 0;
}

namespace {

// A temporary name of WriteExport: "." + a White Pages name + "." and six
// characters of mkostemp.
bool IsTemporaryName(const std::string& name) {
  // The length is 1 + 5 + 1 + 6 = 13. It must follow the template in WriteFileAtomically, or
  // leftovers would stay for good.
  return name.size() == 13 && name[0] == '.' && IsWpName(name.substr(1, 5)) && name[6] == '.';
}

// Records in a White Pages file: its lines that begin with the call tag.
int CountRecords(const std::string& bytes) {
  int count = 0;
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.compare(at, 2, "C~") == 0) ++count;
    const std::size_t end = bytes.find('\n', at);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return count;
}

// Writes a temporary file and renames it over the target, so a reader finds the old or the new
// content and no mixture. The temporary file lies in the same directory because rename cannot
// cross file systems. The fsync comes before the rename, so that after a power cut the name does
// not lead to unwritten data. failure keeps the first error and skips the later steps, except the
// close.
bool WriteFileAtomically(const std::string& dir, const WpFile& file, std::string* error) {
  const std::string target = dir + "/" + file.name;
  std::string temp = dir + "/." + file.name + ".XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = dir + ": cannot create a file: " + std::strerror(errno);
    return false;
  }
  int failure = WriteBytes(fd, file.bytes);
  // mkostemp creates the file for its owner alone; other users could not read it without this.
  if (failure == 0 && ::fchmod(fd, 0644) != 0) failure = errno;
  if (failure == 0 && ::fsync(fd) != 0) failure = errno;
  if (::close(fd) != 0 && failure == 0) failure = errno;
  if (failure == 0 && ::rename(temp.c_str(), target.c_str()) != 0) failure = errno;
  if (failure != 0) {
    ::unlink(temp.c_str());
    *error = target + ": " + std::strerror(failure);
    return false;
  }
  return true;
}

}  // namespace

bool WriteExport(const std::string& dir, const ExportPlan& plan, bool force, WriteReport* report,
                 std::string* error) {
  *report = WriteReport();
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) {
    *error = dir + ": " + std::strerror(errno);
    return false;
  }
  std::vector<std::string> names;
  std::vector<std::string> leftovers;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (IsWpName(name)) names.push_back(name);
    // Under the lock no other export has a temporary file here.
    if (IsTemporaryName(name)) leftovers.push_back(name);
  }
  ::closedir(listing);
  for (const std::string& name : leftovers) {
    if (::unlink((dir + "/" + name).c_str()) == 0) ++report->leftovers;
  }

  // The files as they are: what the guard counts, and what need not be
  // written again.
  std::map<std::string, std::string> existing;
  // A file that cannot be read stops the export, since the guard below would count too few
  // records.
  for (const std::string& name : names) {
    std::string bytes;
    bool tooLarge = false;
    const int err = ReadOrdinaryFile(dir + "/" + name, std::size_t{1} << 20, &bytes, &tooLarge);
    if (err != 0) {
      *error = dir + "/" + name + ": cannot read: " + std::strerror(err);
      return false;
    }
    report->before += CountRecords(bytes);
    existing.emplace(name, std::move(bytes));
  }
  const std::string found = std::to_string(report->before);
  // force does not lift this guard: an empty plan does not wipe out existing records.
  if (plan.records == 0 && report->before > 0) {
    *error = "the host's White Pages hold no record; the " + found + " in " + dir +
             " are kept (an empty or damaged host file?)";
    return false;
  }
  // Doubling avoids the rounding of a halved count. With 100 records before, 50 pass and 49 are
  // refused unless forced.
  if (plan.records * 2 < report->before && !force) {
    *error = "the export would hold " + std::to_string(plan.records) +
             " records, under half of the " + found + " in " + dir +
             " (a partial host file? --force exports it all the same)";
    return false;
  }

  std::set<std::string> planned;
  for (const WpFile& file : plan.files) {
    planned.insert(file.name);
    const auto same = existing.find(file.name);
    if (same != existing.end() && same->second == file.bytes) continue;
    // A failure leaves the files already replaced in place; the next export finds them equal and
    // skips them.
    if (!WriteFileAtomically(dir, file, error)) return false;
    ++report->written;
  }
  // What an earlier export wrote and this one does not (in any case, since
  // kestro matches names without regard to case).
  for (const std::string& name : names) {
    if (planned.count(name) != 0) continue;
    if (::unlink((dir + "/" + name).c_str()) != 0 && errno != ENOENT) {
      *error = dir + "/" + name + ": cannot remove: " + std::strerror(errno);
      return false;
    }
    ++report->removed;
  }
  // The fsync of the directory makes the renames and removals last through a power cut. Its
  // failure is ignored, as the files themselves are already written.
  if (report->written + report->removed + report->leftovers > 0) {
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
      (void)::fsync(dirFd);
      ::close(dirFd);
    }
  }
  return true;
}

bool StampFile(const std::string& path, FileStamp* stamp, std::string* error, bool* missing) {
  struct stat st {};
  *missing = false;
  if (::stat(path.c_str(), &st) != 0) {
    *missing = errno == ENOENT;
    *error = "cannot read: " + std::string(std::strerror(errno));
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    *error = "not an ordinary file";
    return false;
  }
  // A file replaced by a rename shows in the inode. The change time also shows a rewrite after
  // which the modified time was set back.
  stamp->device = st.st_dev;
  stamp->inode = st.st_ino;
  stamp->size = st.st_size;
  stamp->modifiedNs = std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
  stamp->changedNs = std::int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
  return true;
}

std::string NoHomeBbsNote(const ExportRequest& request, const Skipped& skipped) {
  const int n = skipped.noHomeBbs;
  return std::to_string(n) + (n == 1 ? " user" : " users") + " without a home BBS " +
         (n == 1 ? "appears" : "appear") + " once " + (n == 1 ? "it sets" : "they set") + " one (" +
         (request.fbb.empty() ? "LinBPQ's command HOMEBBS" : "FBB's command NH") + ")";
}

bool RunExport(const ExportRequest& request, ExportResult* result, std::string* error) {
  const std::string& source = request.fbb.empty() ? request.linbpq : request.fbb;
  std::vector<HostRecord> records;
  if (!StampFile(source, &result->stamp, error, &result->missing)) {
    *error = source + (result->missing ? std::string(": not there yet") : ": " + *error);
    return false;
  }
  std::string bytes;
  bool tooLarge = false;
  const int err = ReadOrdinaryFile(source, kMaxHostFileBytes, &bytes, &tooLarge);
  if (err != 0) {
    *error = source + (err == EINVAL || err == EISDIR
                           ? std::string(": not an ordinary file")
                           : ": cannot read: " + std::string(std::strerror(err)));
    return false;
  }
  if (tooLarge) {
    *error = source + ": too large";
    return false;
  }
  FileStamp after;
  bool gone = false;
  // The BBS may write while the file is being read, and the bytes could then be half old and half
  // new. Any difference between the stamps refuses them before they are parsed.
  if (!StampFile(source, &after, error, &gone) || !(after == result->stamp)) {
    *error = source + ": changed while it was read; try again";
    return false;
  }
  const bool read = request.fbb.empty() ? ReadLinBpqWp(bytes, &records, &result->skipped, error)
                                        : ReadFbbWp(bytes, &records, &result->skipped, error);
  if (!read) {
    *error = source + ": " + *error;
    return false;
  }
  // Taken after the host file is read and parsed, so others do not wait for that, and held until
  // the return, which covers WriteExport.
  DirectoryLock lock;
  const int locked = LockDirectory(request.out, request.lockWaitMs, &lock);
  if (locked == EWOULDBLOCK) {
    // Lets the caller tell a lock held elsewhere from other failures without reading the error
    // text.
    result->busy = true;
    *error = request.out + ": another export holds its lock";
    return false;
  }
  if (locked == ENOENT || locked == ENOTDIR) {
    *error = request.out + ": not a directory";
    return false;
  }
  if (locked != 0) {
    *error = request.out + ": " + std::strerror(locked);
    return false;
  }
  result->plan = PlanExport(std::move(records), request.options, &result->skipped);
  return WriteExport(request.out, result->plan, request.force, &result->write, error);
}

}  // namespace kestro::wpexport
