// kestro-wp: Kestro's White Pages files from the host BBS's own data, FBB's
// binary wp.sys or LinBPQ's libconfig WP.cfg.
//
// Error style: a function that can fail returns false and sets `*error` to
// one line for the sysop, without the program's name.
#ifndef KESTRO_KESTRO_WP_WP_EXPORT_H_
#define KESTRO_KESTRO_WP_WP_EXPORT_H_

#include <signal.h>
#include <sys/types.h>

#include <csignal>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestro::wpexport {

// The latest time a record may carry: the end of 2099, since O~ and E~
// give the year in two digits.
inline constexpr std::int64_t kLatestTime = 4102444799;

// A host's time as a record keeps it: none unless 0 < time <= kLatestTime.
std::optional<std::int64_t> PlausibleTime(std::int64_t time);

// One user's White Pages data as the host keeps it ("first" fields).
struct HostRecord {
  std::string call;
  std::string name;
  std::string homeBbs;
  std::string zip;
  std::string qth;
  std::optional<std::int64_t> modified;  // Unix time; none when missing or implausible
  std::optional<std::int64_t> seen;      // last seen, Unix time; likewise
};

// Why records were left out, and the records kept without a time.
struct Skipped {
  int deleted = 0;    // an empty call
  int noHomeBbs = 0;  // the host keeps no home BBS for it
  int notACall = 0;   // a call kestro cannot look up
  int repeated = 0;   // a second record of one call; the newest is kept
  int badTime = 0;    // kept, without a time that was not plausible
};

// FBB's wp.sys: 202-byte records (64-bit times) or 194-byte ones (32-bit),
// told apart by the file size. Records with an empty call are skipped.
bool ReadFbbWp(const std::string& bytes, std::vector<HostRecord>* records, Skipped* skipped,
               std::string* error);

// LinBPQ's WP.cfg, the file's bytes, read with libconfig: one group per
// record with c, n, h, z, q, m (last modified) and ls (last seen). The
// control record R0 is passed over. A file with a NUL byte or a directive
// (a line beginning "@") is refused: the reader opens no other file.
bool ReadLinBpqWp(const std::string& bytes, std::vector<HostRecord>* records, Skipped* skipped,
                  std::string* error);

struct ExportOptions {
  bool single = false;  // one file per last character (KESTRO.CFG's "S")
  int killDays = 90;    // E~ is the last-seen time plus these days
};

// One White Pages line: C~, Q~, O~ (YYMMDD), E~, N~, Z~ and L~, CR LF.
// O~ is the last change; E~ the last sighting plus `killDays` (the last
// change where no sighting is known); either is left out without its time.
// Blanks inside N~, Q~ and Z~ become "_", "~" becomes "-" and control
// bytes are dropped, so no value can end its field or fake a tag.
std::string RecordLine(const HostRecord& record, int killDays);

struct WpFile {
  std::string name;  // "1C.WP"
  std::string bytes;
};

struct ExportPlan {
  std::vector<WpFile> files;         // in name order, records in call order
  std::vector<std::string> dropped;  // calls left out of full files, oldest first
  int records = 0;                   // records written
};

// Sorts the records into files, checks the calls and drops the oldest
// records of a file that would pass kestro's 32,767-byte limit.
ExportPlan PlanExport(std::vector<HostRecord> records, const ExportOptions& options,
                      Skipped* skipped);

// An exclusive lock on an output directory (flock on the directory
// itself), held until destruction: one export at a time writes there.
struct DirectoryLock {
  DirectoryLock() = default;
  DirectoryLock(const DirectoryLock&) = delete;
  DirectoryLock& operator=(const DirectoryLock&) = delete;
  ~DirectoryLock();
  int fd = -1;
};

// Takes the lock, waiting up to `waitMs`. 0, EWOULDBLOCK when another
// export held it all that time, or the errno of opening `dir`.
int LockDirectory(const std::string& dir, int waitMs, DirectoryLock* lock);

// What a write changed.
struct WriteReport {
  int before = 0;     // records in the White Pages files found
  int written = 0;    // files written (the others were already so)
  int removed = 0;    // files of an earlier export that this one has not
  int leftovers = 0;  // temporary files of an interrupted export, removed
};

// Writes the plan into `dir`, under its lock (the caller holds it): each
// file whose bytes differ under a temporary name, then renamed into place.
// Files of White Pages naming (digit, one byte, ".WP", in any case) that
// the plan does not hold are removed, and so are temporary files that an
// interrupted export left. Refused, changing nothing: a plan without
// records where the files hold some, and, unless `force`, a plan that
// holds fewer than half the records found.
bool WriteExport(const std::string& dir, const ExportPlan& plan, bool force, WriteReport* report,
                 std::string* error);

// What identifies one state of a host file.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modifiedNs = 0;
  std::int64_t changedNs = 0;
  bool operator==(const FileStamp&) const = default;
};
// The stamp of the file at `path`, following links; false and `*error`
// when it cannot be taken or is not an ordinary file, with `*missing` set
// when nothing is at `path`.
bool StampFile(const std::string& path, FileStamp* stamp, std::string* error, bool* missing);

// One export, as the command line and the watch run it.
struct ExportRequest {
  std::string fbb;     // FBB's wp.sys, or
  std::string linbpq;  // LinBPQ's WP.cfg
  std::string out;
  ExportOptions options;
  bool force = false;
  int lockWaitMs = 0;
};
struct ExportResult {
  FileStamp stamp;  // of the host file as read
  ExportPlan plan;
  Skipped skipped;
  WriteReport write;
  bool busy = false;     // another export held the lock
  bool missing = false;  // the host file is not there (yet): nothing to export
};
// Reads the host file, refusing one that changed while it was read, then
// plans and writes the export under the directory's lock. A host file
// that does not exist fails with `missing` set; the BBS has not written
// it yet (FBB writes wp.sys at the first login).
bool RunExport(const ExportRequest& request, ExportResult* result, std::string* error);

// For an export that left users out for want of a home BBS: they appear
// once they set one, with the host's own command.
std::string NoHomeBbsNote(const ExportRequest& request, const Skipped& skipped);

// Follows the host file and exports each settled change until `*stop` is
// set: on the events of the file's directory (inotify) where they can be
// had, and at least every `everySeconds` in any case. It waits with the
// signal mask `waitMask` (nullptr: the mask in force), so that a caller
// that blocks its stop signals elsewhere never misses one. Messages for
// the sysop go to standard error.
int WatchHostFile(const ExportRequest& request, int everySeconds,
                  const volatile std::sig_atomic_t* stop, const sigset_t* waitMask);

// The command line:
//   export --fbb FILE | --linbpq FILE --out DIR [--single] [--kill-days N] [--force]
//   watch  --fbb FILE | --linbpq FILE --out DIR [--single] [--kill-days N] [--every S]
// Exit status 0 done, 1 failed, 2 usage error.
int WpMain(int argc, char** argv);

}  // namespace kestro::wpexport

#endif  // KESTRO_KESTRO_WP_WP_EXPORT_H_
