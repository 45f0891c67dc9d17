// samd's seam: the operations through which `samd serve` reaches its
// database, its answer table, its socket and its log (the table's reads go
// through kestro::Platform().pread), and the steps of a writer between its
// commit and its answer table. Tests replace them to inject failures: a
// database that cannot be opened or read, an accept, read or write that
// fails, a writer killed on its way to the answer table.
//
// Only these calls go through a seam. `serve` runs for months and must
// outlive each failure, so every failure it can meet is injected and
// tested. The other commands (import, update, edit, add, fetch, status,
// lookup) make their system calls directly: each is one run that reports a
// failure and exits non-zero, leaving the database as it was (a writer
// works in a transaction or on a temporary file renamed into place under
// the writer lock), and their tests meet real failures on real files
// (missing, unreadable, damaged, a writer killed midway) rather than
// injected ones.
#ifndef KESTRO_SAMD_OPS_H_
#define KESTRO_SAMD_OPS_H_

#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>

namespace samd {

struct SamdOps {
  // sqlite3_open_v2 with the default VFS: an SQLite result code.
  int (*openDatabase)(const char* path, sqlite3** handle, int flags);
  // One step of a lookup (sqlite3_step): SQLITE_ROW, SQLITE_DONE or a
  // failure code.
  int (*stepLookup)(sqlite3_stmt* stmt);
  // Opens the answer table read-only: a descriptor, or -1 and errno.
  int (*openTable)(const char* path);
  // The socket calls in POSIX form: -1 and errno on failure.
  int (*accept)(int fd, sockaddr* addr, socklen_t* len, int flags);
  ssize_t (*recv)(int fd, void* buf, size_t n, int flags);
  ssize_t (*send)(int fd, const void* buf, size_t n, int flags);
  // The user id of a connected peer (SO_PEERCRED); false when unknown.
  bool (*peerUser)(int fd, uid_t* uid);
  // Writes one whole log line (standard error); failures are ignored.
  void (*writeLog)(const char* bytes, size_t n);
  // A step on a writer's way from its commit to its answer table's stamp
  // (committed; table begun, built, synced, renamed into place). It does
  // nothing; fault tests kill the process there.
  void (*tableStep)();
};

// The operations in force. Tests may assign to it while no server runs;
// RestoreRealOps() puts the real ones back.
SamdOps& Ops();
const SamdOps& RealOps();
void RestoreRealOps();

}  // namespace samd

#endif  // KESTRO_SAMD_OPS_H_
