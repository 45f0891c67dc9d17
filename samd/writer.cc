/*
 * Runs one write to a database under an exclusive flock, which holds off the other processes that
 * take the same lock. RunWriter has Lock open the lock file, win it and note the holder, then
 * clears leftovers, rolls back a hot journal and, where asked, repairs the answer table. Only then
 * does it call the write function, and after a success it brings the table up to date before
 * letting the lock go. Each step builds on the state the one before it left, so their order must
 * stay.
 */
#include "samd/writer.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "samd/filename.h"
#include "samd/journal.h"
#include "samd/log.h"
#include "samd/ops.h"
#include "samd/table.h"
#include "samd/writer_lock.h"

namespace samd {

namespace {

// Continues after a short write or a signal, and gives up silently on other failures: a lost
// notice must not stop the wait for the lock.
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

// On success the file is locked and still carries its name; on failure it is closed again. The
// outer loop starts over with a fresh open, the inner one retries the lock on the same open file.
bool Lock(const WriterOptions& options, WriterLock* file, std::string* error) {
  const std::string path = WriterLockPath(options.databasePath);
  for (;;) {
    if (!OpenWriterLock(path, file, error)) return false;
    bool told = false;
    for (;;) {
      if (::flock(file->fd, LOCK_EX | LOCK_NB) == 0) break;
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) {
        *error = "cannot lock " + path + ": " + std::strerror(errno);
        CloseWriterLock(file);
        return false;
      }
      // The holder is read before the file is closed, since the note is in that file.
      if (!options.wait) {
        if (options.busy != nullptr) *options.busy = true;
        *error = "busy: " + WriterLockHolder(*file) + " is running";
        CloseWriterLock(file);
        return false;
      }
      if (!told && options.noticeFd >= 0)
        WriteAll(options.noticeFd, "samd: waiting: " + WriterLockHolder(*file) + " of " +
                                       options.databasePath + " is running\n");
      told = true;
      if (::flock(file->fd, LOCK_EX) == 0) break;
      if (errno != EINTR) {
        *error = "cannot lock " + path + ": " + std::strerror(errno);
        CloseWriterLock(file);
        return false;
      }
      // The flag is looked at only when a signal breaks the blocking flock with EINTR; otherwise
      // the loop tries again.
      if (Cancelled(options)) {
        *error = "interrupted";
        CloseWriterLock(file);
        return false;
      }
    }
    if (WriterLockStillNamed(*file, path)) break;
    CloseWriterLock(file);
  }
  NoteWriterLockHolder(*file, options.writer);
  return true;
}

}  // namespace

bool RunWriter(const WriterOptions& options, const std::function<bool(std::string* error)>& write,
               std::string* error) {
  WriterLock file;
  if (options.busy != nullptr) *options.busy = false;
  if (!Lock(options, &file, error)) return false;
  RemoveLeftovers(options.databasePath);
  // What a killed writer left in the database itself is rolled back
  // before anything reads it.
  if (!RollBackHotJournal(options.databasePath, error)) {
    ReleaseWriterLock(&file);
    return false;
  }
  if (options.answerTable) {
    bool rebuilt = false;
    std::string why;
    const std::string table = AnswerTablePath(options.databasePath);
    // A failed repair is only logged, and the write still runs.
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
    options.changedCalls->clear();
    // The stamp has to be taken after the repair and before the write, so that it belongs to the
    // table the changed calls are applied to.
    ReadAnswerTableStamp(options.databasePath, &stamp);
  }
  bool ok = write(error);
  if (ok && options.answerTable) Ops().tableStep();
  // A failure here returns false although the data is already committed, so false does not prove
  // that the database is unchanged.
  if (ok && options.answerTable &&
      !(changesSome ? UpdateAnswerTable(options.databasePath, stamp, *options.changedCalls, error)
                    : AnswerTableIsCurrent(options.databasePath) ||
                          WriteAnswerTable(options.databasePath, error))) {
    *error = "the change is committed, but the answer table was not rewritten: " + *error;
    ok = false;
  }
  ReleaseWriterLock(&file);
  return ok;
}

}  // namespace samd
