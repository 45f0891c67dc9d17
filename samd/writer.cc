/*
 * Lets one writer at a time work on a database, using an flock on a lock file, and runs the
 * caller's write function while the lock is held. RunWriter takes the lock, clears leftovers,
 * repairs the answer table if asked, calls `write`, brings the table into step and then closes the
 * descriptor, which lets the lock go. The text in the lock file is only a note: the holder puts
 * its name and pid there and others read the name for their messages, while the flock alone
 * decides who may go on.
 */
#include "samd/writer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "samd/filename.h"
#include "samd/log.h"
#include "samd/ops.h"
#include "samd/table.h"

namespace samd {

namespace {

// Goes on after short writes and EINTR, and gives up silently on any other failure: a lost notice
// must not stop the writer that is waiting.
void WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

bool Cancelled(const WriterOptions& options) {
  return options.cancel != nullptr && *options.cancel != 0;
}

// "an import", "a fetch": the holder named in the lock file.
std::string Holder(int fd) {
  char bytes[64];
  ssize_t n;
  do {
    n = ::pread(fd, bytes, sizeof bytes, 0);
  } while (n < 0 && errno == EINTR);
  std::string name;
  // Stops at the first byte outside a to z, so "import 4211" gives "import" and then "an import".
  // A failed read leaves n at -1 and the name empty.
  for (ssize_t i = 0; i < n && bytes[i] >= 'a' && bytes[i] <= 'z'; ++i) name.push_back(bytes[i]);
  // The note is written only after the lock is taken, so a reader can come in between and find the
  // file empty.
  if (name.empty()) return "another samd writer";
  const bool vowel = std::strchr("aeiou", name[0]) != nullptr;
  return (vowel ? "an " : "a ") + name;
}

// The lock file, opened; the same file as under its name once locked.
struct LockFile {
  int fd = -1;
  bool writable = false;

  bool Open(const std::string& path, std::string* error) {
    // An flock lasts as long as any descriptor of the same opening; O_CLOEXEC keeps a program
    // started meanwhile from inheriting one and holding the lock on.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    writable = fd >= 0;
    // Another user's lock file still locks; only its holder note is lost.
    if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) *error = "cannot open the lock file " + path + ": " + std::strerror(errno);
    return fd >= 0;
  }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  // True when the name still leads to this file: a lock file removed or
  // replaced meanwhile locks nobody else out.
  bool StillNamed(const std::string& path) const {
    struct stat held {
    }, named{};
    // While fd is open its inode number cannot pass to a new file, so equal device and inode
    // numbers mean the same file.
    return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
  }
};

bool Lock(const WriterOptions& options, LockFile* file, std::string* error) {
  const std::string path = WriterLockPath(options.databasePath);
  for (;;) {
    if (!file->Open(path, error)) return false;
    bool told = false;
    for (;;) {
      // Tried without blocking first, so that a held lock can be reported, as busy or as a notice,
      // before any wait begins.
      if (::flock(file->fd, LOCK_EX | LOCK_NB) == 0) break;
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) {
        *error = "cannot lock " + path + ": " + std::strerror(errno);
        file->Close();
        return false;
      }
      if (!options.wait) {
        if (options.busy != nullptr) *options.busy = true;
        *error = "busy: " + Holder(file->fd) + " is running";
        file->Close();
        return false;
      }
      if (!told && options.noticeFd >= 0)
        WriteAll(options.noticeFd, "samd: waiting: " + Holder(file->fd) + " of " +
                                       options.databasePath + " is running\n");
      told = true;
      if (::flock(file->fd, LOCK_EX) == 0) break;
      if (errno != EINTR) {
        *error = "cannot lock " + path + ": " + std::strerror(errno);
        file->Close();
        return false;
      }
      // Looked at only after a signal has broken off the flock, so the caller's handler must be
      // installed without SA_RESTART. If not cancelled, the loop tries the lock again.
      if (Cancelled(options)) {
        *error = "interrupted";
        file->Close();
        return false;
      }
    }
    if (file->StillNamed(path)) break;
    file->Close();
  }
  if (file->writable) {
    const std::string note = options.writer + " " + std::to_string(::getpid()) + "\n";
    // Emptied first, since a shorter note written over a longer one would leave the old tail
    // behind.
    if (::ftruncate(file->fd, 0) == 0) {
      if (::pwrite(file->fd, note.data(), note.size(), 0) < 0) {
        // The note only names the holder for those who wait.
      }
    }
  }
  return true;
}

}  // namespace

bool RunWriter(const WriterOptions& options, const std::function<bool(std::string* error)>& write,
               std::string* error) {
  LockFile file;
  if (options.busy != nullptr) *options.busy = false;
  if (!Lock(options, &file, error)) return false;
  RemoveLeftovers(options.databasePath);
  if (options.answerTable) {
    bool rebuilt = false;
    std::string why;
    const std::string table = AnswerTablePath(options.databasePath);
    if (!RepairAnswerTable(options.databasePath, &rebuilt, &why)) {
      Log(kLogError, "the answer table " + table + " is not that of " + options.databasePath +
                         ", and cannot be made anew: " + why);
    } else if (rebuilt) {
      Log(kLogWarning, "the answer table " + table + " was not that of " + options.databasePath +
                           " (a writer was stopped before it); made it anew");
    }
  }
  // The answer table follows every change, made while the lock is held.
  std::string stamp;
  const bool changesSome = options.answerTable && options.changedCalls != nullptr;
  if (changesSome) {
    // Calls left in the list by an earlier run would otherwise count as changed by this one.
    options.changedCalls->clear();
    // Read before `write` runs, so it is the stamp of the table as it stood before the change.
    ReadAnswerTableStamp(options.databasePath, &stamp);
  }
  bool ok = write(error);
  if (ok && options.answerTable) Ops().tableStep();
  // With a list of changed calls the table is updated from the old one; without it, it is written
  // whole, unless it is already current. A failure here makes the run false although the change
  // stays committed, hence the wording of the error.
  if (ok && options.answerTable &&
      !(changesSome ? UpdateAnswerTable(options.databasePath, stamp, *options.changedCalls, error)
                    : AnswerTableIsCurrent(options.databasePath) ||
                          WriteAnswerTable(options.databasePath, error))) {
    *error = "the change is committed, but the answer table was not rewritten: " + *error;
    ok = false;
  }
  // Must come before Close(): once the lock is let go, the next holder may have put its own note
  // there, and this would wipe it.
  if (file.writable && ::ftruncate(file.fd, 0) != 0) {
    // A stale note names a holder only to those who then get the lock.
  }
  file.Close();
  return ok;
}

}  // namespace samd
