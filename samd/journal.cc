#include "samd/journal.h"

#include <pwd.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "samd/filename.h"
#include "samd/writer_lock.h"

namespace samd {

namespace {

// What one read of the schema met: SQLite checks for a hot journal, and
// rolls it back where it can, before every read.
struct ReadOutcome {
  int code = SQLITE_OK;   // extended
  bool readOnly = false;  // the file could be opened for reading only
  std::string message;
};

ReadOutcome ReadSchema(const std::string& path, int flags, int busyMs) {
  ReadOutcome out;
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_extended_result_codes(handle, 1);
    sqlite3_busy_timeout(handle, busyMs);
    out.readOnly = sqlite3_db_readonly(handle, "main") == 1;
    rc = sqlite3_exec(handle, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) rc = sqlite3_extended_errcode(handle);
  }
  out.code = rc;
  if (rc != SQLITE_OK)
    out.message = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
  sqlite3_close(handle);
  return out;
}

// Whether a read failed for want of a rollback, rather than for what the
// file holds: a file that is damaged or no database is its reader's
// business.
bool JournalLeft(int code) {
  const int primary = code & 0xFF;
  return code == SQLITE_READONLY_ROLLBACK || primary == SQLITE_IOERR ||
         primary == SQLITE_CANTOPEN || primary == SQLITE_BUSY || primary == SQLITE_READONLY ||
         primary == SQLITE_FULL || primary == SQLITE_NOMEM || primary == SQLITE_PERM;
}

// "user samd", from the owner of the file.
std::string OwnerOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return "its owner";
  passwd entry{};
  passwd* found = nullptr;
  char buffer[1024];
  if (::getpwuid_r(st.st_uid, &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr)
    return "user " + std::to_string(st.st_uid);
  return std::string("user ") + found->pw_name;
}

std::string CannotRollBack(const std::string& databasePath, const std::string& why) {
  return "a samd writer was stopped midway, and what it left in " + databasePath +
         "-journal must be rolled back before the database is read: " + why +
         "; `samd status --db " + databasePath + "` run as " + OwnerOf(databasePath) +
         " rolls it back";
}

std::string WhyNot(const std::string& databasePath, const ReadOutcome& out) {
  if (out.readOnly) return "this user cannot write " + databasePath;
  const std::string dir = DatabaseDirectory(databasePath);
  if (::access(dir.c_str(), W_OK) != 0) return "this user cannot write in " + dir;
  if ((out.code & 0xFF) == SQLITE_BUSY) return "another program holds the database locked";
  return out.message;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

bool RollBackHotJournal(const std::string& databasePath, std::string* error) {
  if (!Exists(databasePath) || !Exists(databasePath + "-journal")) return true;
  const ReadOutcome out = ReadSchema(databasePath, SQLITE_OPEN_READWRITE, 5000);
  if (!JournalLeft(out.code)) return true;
  *error = CannotRollBack(databasePath, WhyNot(databasePath, out));
  return false;
}

bool RollBackForReader(const std::string& databasePath, int waitMs, std::string* error) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    WriterLock lock;
    bool busy = false;
    std::string why;
    if (TryWriterLock(databasePath, "rollback", &lock, &busy, &why)) {
      const bool ok = RollBackHotJournal(databasePath, error);
      ReleaseWriterLock(&lock);
      return ok;
    }
    if (!busy) {
      *error = CannotRollBack(databasePath, why);
      return false;
    }
    // The holder rolls it back as it starts.
    const ReadOutcome out = ReadSchema(databasePath, SQLITE_OPEN_READONLY, 0);
    if (out.code != SQLITE_READONLY_ROLLBACK && (out.code & 0xFF) != SQLITE_BUSY) return true;
    if (std::chrono::steady_clock::now() >= deadline) {
      *error = CannotRollBack(databasePath,
                              "a samd writer holds " + WriterLockPath(databasePath) + " meanwhile");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

bool PlaceDatabase(const std::string& newPath, const std::string& databasePath,
                   std::string* error) {
  const std::string wal = databasePath + "-wal";
  if (Exists(wal)) {
    // The log's frames go into the old file first, so that a reader that
    // opens it before the rename finds it whole. A reader holds nothing
    // back here: every frame is older than its snapshot.
    sqlite3* handle = nullptr;
    if (sqlite3_open_v2(databasePath.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) ==
        SQLITE_OK) {
      sqlite3_exec(handle, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
      sqlite3_wal_checkpoint_v2(handle, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
    sqlite3_close(handle);
  }
  // What is left is of the database about to be replaced; SQLite would
  // replay it onto the new one.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    const std::string path = databasePath + suffix;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      *error = "cannot remove " + path +
               ", which would be replayed onto the new database: " + std::strerror(errno);
      return false;
    }
  }
  if (::rename(newPath.c_str(), databasePath.c_str()) != 0) {
    *error = "cannot rename " + newPath + " to " + databasePath + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace samd
