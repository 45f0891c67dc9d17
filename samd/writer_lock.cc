/*
 * Opens, locks and labels the lock file that writers of one database share. The flock alone
 * decides who may write; the text inside is just a note for those who find it taken. TryWriterLock
 * shows the order of calls: open, lock, check that the name still leads to this file, then write
 * the note. ReleaseWriterLock empties the note and closes the file, which stays on disk for the
 * next writer.
 */
#include "samd/writer_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "samd/filename.h"

namespace samd {

bool OpenWriterLock(const std::string& path, WriterLock* lock, std::string* error) {
  lock->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  // Set before the read-only attempt, so a descriptor from that second open leaves it false and
  // the note is never written through it.
  lock->writable = lock->fd >= 0;
  // Another user's lock file still locks; only its holder note is lost.
  if (lock->fd < 0 && errno == EACCES)
    lock->fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (lock->fd < 0) *error = "cannot open the lock file " + path + ": " + std::strerror(errno);
  return lock->fd >= 0;
}

bool WriterLockStillNamed(const WriterLock& lock, const std::string& path) {
  struct stat held {
  }, named{};
  return ::fstat(lock.fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Takes the leading a-z letters of the note and stops at the blank before the process number:
// "import 4410" gives "an import". An empty or unreadable file gives the general name.
std::string WriterLockHolder(const WriterLock& lock) {
  char bytes[64];
  ssize_t n;
  do {
    n = ::pread(lock.fd, bytes, sizeof bytes, 0);
  } while (n < 0 && errno == EINTR);
  std::string name;
  for (ssize_t i = 0; i < n && bytes[i] >= 'a' && bytes[i] <= 'z'; ++i) name.push_back(bytes[i]);
  if (name.empty()) return "another samd writer";
  const bool vowel = std::strchr("aeiou", name[0]) != nullptr;
  return (vowel ? "an " : "a ") + name;
}

// Call it only with the lock held. Emptying the file first keeps the tail of a longer old note
// from showing behind a shorter new one.
void NoteWriterLockHolder(const WriterLock& lock, const std::string& holder) {
  if (!lock.writable) return;
  const std::string note = holder + " " + std::to_string(::getpid()) + "\n";
  if (::ftruncate(lock.fd, 0) == 0) {
    if (::pwrite(lock.fd, note.data(), note.size(), 0) < 0) {
      // The note only names the holder for those who wait.
    }
  }
}

void CloseWriterLock(WriterLock* lock) {
  if (lock->fd >= 0) ::close(lock->fd);
  *lock = WriterLock();
}

// The note is cleared while the lock is still held; after the close it could wipe the note of the
// next holder.
void ReleaseWriterLock(WriterLock* lock) {
  if (lock->fd >= 0 && lock->writable && ::ftruncate(lock->fd, 0) != 0) {
    // A stale note names a holder only to those who then get the lock.
  }
  CloseWriterLock(lock);
}

bool TryWriterLock(const std::string& databasePath, const std::string& holder, WriterLock* lock,
                   bool* busy, std::string* error) {
  *busy = false;
  const std::string path = WriterLockPath(databasePath);
  for (;;) {
    if (!OpenWriterLock(path, lock, error)) return false;
    int rc;
    do {
      rc = ::flock(lock->fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      *busy = errno == EWOULDBLOCK;
      if (!*busy) *error = "cannot lock " + path + ": " + std::strerror(errno);
      CloseWriterLock(lock);
      return false;
    }
    if (WriterLockStillNamed(*lock, path)) break;
    CloseWriterLock(lock);
  }
  NoteWriterLockHolder(*lock, holder);
  return true;
}

}  // namespace samd
