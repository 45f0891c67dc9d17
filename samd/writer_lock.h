// The writer lock of a database DB: an flock on DB.lock. Every samd writer
// holds it while it writes (samd/writer.h), and so does a reader while it
// rolls back what a killed writer left (samd/journal.h).
#ifndef KESTRO_SAMD_WRITER_LOCK_H_
#define KESTRO_SAMD_WRITER_LOCK_H_

#include <string>

namespace samd {

// DB.lock, opened; once locked, the same file as under its name.
struct WriterLock {
  int fd = -1;
  bool writable = false;  // false: another user's file, opened to lock only
};

// Opens (creating it where missing) the lock file at `path`.
bool OpenWriterLock(const std::string& path, WriterLock* lock, std::string* error);
// True when the name still leads to the file open: a lock file removed or
// replaced meanwhile locks nobody else out.
bool WriterLockStillNamed(const WriterLock& lock, const std::string& path);
// "an import", "a fetch": the holder named in the lock file.
std::string WriterLockHolder(const WriterLock& lock);
// Names `holder` ("import", "edit"...) and this process in the file.
void NoteWriterLockHolder(const WriterLock& lock, const std::string& holder);
// Closes the file: for one that is not locked, or to let the lock go.
void CloseWriterLock(WriterLock* lock);
// Clears the note and lets the lock go.
void ReleaseWriterLock(WriterLock* lock);

// Takes the lock of `databasePath` without waiting. False with `*busy` set
// while another holds it, else with `*error` set.
bool TryWriterLock(const std::string& databasePath, const std::string& holder, WriterLock* lock,
                   bool* busy, std::string* error);

}  // namespace samd

#endif  // KESTRO_SAMD_WRITER_LOCK_H_
