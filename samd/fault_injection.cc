/*
 * Puts a counting layer between samd and its calls to the system and to SQLite. Wrappers ask
 * CountFault whether this call is the one to fail, and otherwise pass it on to the function they
 * replaced. A failure takes the form its caller expects: an SQLite result, -1 with errno set, or a
 * raised signal for the table and database steps. Database writes are reached through a shim VFS,
 * whose file objects carry the inner VFS's file behind them.
 */
#include "samd/fault_injection.h"

#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <cstring>

#include "platform/platform.h"
#include "samd/ops.h"

namespace samd {

namespace {

using kestro::CountFault;
using kestro::CurrentFaultPlan;
using kestro::FaultKind;

// A copy by value, so that replacing the entries of Ops() leaves it alone. It must be taken from
// unwrapped operations, or the wrappers would call themselves.
SamdOps g_inner;
ssize_t (*g_innerPread)(int fd, void* buf, size_t n, off_t offset) = nullptr;

// The plan's kind decides how this number is read: an SQLite result, an errno value or a signal
// number.
int Code() { return CurrentFaultPlan().code; }

// True when a read or accept on `fd` would find something at once.
bool Waiting(int fd) {
  // The zero time-out makes this a glance, never a wait. A hang-up or an error counts as well,
  // since a read then returns at once.
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

int FaultOpenDatabase(const char* path, sqlite3** handle, int flags) {
  if (!CountFault(FaultKind::kDatabaseOpen)) return g_inner.openDatabase(path, handle, flags);
  *handle = nullptr;
  return Code();
}

// An injected failure does not step the statement, so sqlite3_errmsg on its connection knows
// nothing of it; the returned code is the only trace.
int FaultStepLookup(sqlite3_stmt* stmt) {
  return CountFault(FaultKind::kQuery) ? Code() : g_inner.stepLookup(stmt);
}

// The server's sockets do not block: with nothing waiting, the call would
// fail with EAGAIN, and so it does here, without reaching the system.
int FaultAccept(int fd, sockaddr* addr, socklen_t* len, int flags) {
  if (!Waiting(fd)) {
    errno = EAGAIN;
    return -1;
  }
  // The connection stays queued after an injected failure, so a later accept can still take it.
  if (CountFault(FaultKind::kAccept)) {
    errno = Code();
    return -1;
  }
  return g_inner.accept(fd, addr, len, flags);
}

ssize_t FaultRecv(int fd, void* buf, size_t n, int flags) {
  if (!Waiting(fd)) {
    errno = EAGAIN;
    return -1;
  }
  // The end of the stream counts as waiting too: an exchange of one frame and its end makes two
  // counted reads.
  if (CountFault(FaultKind::kRecv)) {
    errno = Code();
    return -1;
  }
  return g_inner.recv(fd, buf, n, flags);
}

ssize_t FaultSend(int fd, const void* buf, size_t n, int flags) {
  if (CountFault(FaultKind::kSend)) {
    errno = Code();
    return -1;
  }
  return g_inner.send(fd, buf, n, flags);
}

int FaultOpenTable(const char* path) {
  if (CountFault(FaultKind::kTableOpen)) {
    errno = Code();
    return -1;
  }
  return g_inner.openTable(path);
}

ssize_t FaultPread(int fd, void* buf, size_t n, off_t offset) {
  if (CountFault(FaultKind::kTableRead)) {
    errno = Code();
    return -1;
  }
  return g_innerPread(fd, buf, n, offset);
}

// With the plan table-step:3:9 the third call raises SIGKILL and does not return.
void FaultTableStep() {
  // A signal that does not kill is no fault at all.
  if (CountFault(FaultKind::kTableStep) && ::raise(Code()) != 0) return;
}

// --- A VFS over the default one that kills at the n-th write -----------------

// A file of the shim: the inner VFS's file follows it in the same block.
struct ShimFile {
  // Must stay the first member, since SQLite's sqlite3_file pointer is cast to ShimFile and back.
  sqlite3_file base;
  bool counted;  // a database, its journal or its log
};

sqlite3_vfs* g_innerVfs = nullptr;
sqlite3_vfs g_shimVfs;
sqlite3_io_methods g_shimMethods;

sqlite3_file* Inner(sqlite3_file* file) {
  return reinterpret_cast<sqlite3_file*>(reinterpret_cast<ShimFile*>(file) + 1);
}

// The process is killed before the step the plan names.
void DatabaseStep(bool counted) {
  // A signal that does not kill is no fault at all.
  if (counted && CountFault(FaultKind::kDatabaseWrite) && ::raise(Code()) != 0) return;
}

int ShimClose(sqlite3_file* f) { return Inner(f)->pMethods->xClose(Inner(f)); }
int ShimRead(sqlite3_file* f, void* p, int n, sqlite3_int64 at) {
  return Inner(f)->pMethods->xRead(Inner(f), p, n, at);
}
// The step comes before the write: under database-write:3:9 two counted steps are carried out and
// the third is not.
int ShimWrite(sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
  DatabaseStep(reinterpret_cast<ShimFile*>(f)->counted);
  return Inner(f)->pMethods->xWrite(Inner(f), p, n, at);
}
int ShimTruncate(sqlite3_file* f, sqlite3_int64 size) {
  DatabaseStep(reinterpret_cast<ShimFile*>(f)->counted);
  return Inner(f)->pMethods->xTruncate(Inner(f), size);
}
int ShimSync(sqlite3_file* f, int flags) {
  DatabaseStep(reinterpret_cast<ShimFile*>(f)->counted);
  return Inner(f)->pMethods->xSync(Inner(f), flags);
}
int ShimFileSize(sqlite3_file* f, sqlite3_int64* size) {
  return Inner(f)->pMethods->xFileSize(Inner(f), size);
}
int ShimLock(sqlite3_file* f, int level) { return Inner(f)->pMethods->xLock(Inner(f), level); }
int ShimUnlock(sqlite3_file* f, int level) { return Inner(f)->pMethods->xUnlock(Inner(f), level); }
int ShimCheckReservedLock(sqlite3_file* f, int* out) {
  return Inner(f)->pMethods->xCheckReservedLock(Inner(f), out);
}
int ShimFileControl(sqlite3_file* f, int op, void* arg) {
  return Inner(f)->pMethods->xFileControl(Inner(f), op, arg);
}
int ShimSectorSize(sqlite3_file* f) { return Inner(f)->pMethods->xSectorSize(Inner(f)); }
int ShimDeviceCharacteristics(sqlite3_file* f) {
  return Inner(f)->pMethods->xDeviceCharacteristics(Inner(f));
}
int ShimShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** p) {
  return Inner(f)->pMethods->xShmMap(Inner(f), region, size, extend, p);
}
int ShimShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return Inner(f)->pMethods->xShmLock(Inner(f), offset, n, flags);
}
void ShimShmBarrier(sqlite3_file* f) { Inner(f)->pMethods->xShmBarrier(Inner(f)); }
int ShimShmUnmap(sqlite3_file* f, int deleteFlag) {
  return Inner(f)->pMethods->xShmUnmap(Inner(f), deleteFlag);
}
int ShimFetch(sqlite3_file* f, sqlite3_int64 at, int n, void** p) {
  return Inner(f)->pMethods->xFetch(Inner(f), at, n, p);
}
int ShimUnfetch(sqlite3_file* f, sqlite3_int64 at, void* p) {
  return Inner(f)->pMethods->xUnfetch(Inner(f), at, p);
}

int ShimOpen(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
  auto* shim = reinterpret_cast<ShimFile*>(file);
  // SQLite calls xClose on any file whose pMethods is set, even after a failed open, so it stays
  // null until the inner file has methods.
  shim->base.pMethods = nullptr;
  // Temporary files and statement journals are left out of the count.
  shim->counted = (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL)) != 0;
  const int rc = g_innerVfs->xOpen(g_innerVfs, name, Inner(file), flags, outFlags);
  if (Inner(file)->pMethods == nullptr) return rc;
  // The inner file's version tells which of the methods it has.
  g_shimMethods.iVersion = Inner(file)->pMethods->iVersion;
  shim->base.pMethods = &g_shimMethods;
  return rc;
}

// Only a name arrives here, so every removal counts. Where SQLite commits by removing the rollback
// journal, a kill at this point leaves a journal to roll back.
int ShimDelete(sqlite3_vfs*, const char* name, int syncDir) {
  DatabaseStep(true);
  return g_innerVfs->xDelete(g_innerVfs, name, syncDir);
}

void InstallDatabaseSteps() {
  // One registration serves the whole process. A second pass would find the shim as the default
  // and make it its own inner VFS.
  if (g_innerVfs != nullptr) return;
  g_innerVfs = sqlite3_vfs_find(nullptr);
  if (g_innerVfs == nullptr) return;
  g_shimMethods = sqlite3_io_methods{3,
                                     ShimClose,
                                     ShimRead,
                                     ShimWrite,
                                     ShimTruncate,
                                     ShimSync,
                                     ShimFileSize,
                                     ShimLock,
                                     ShimUnlock,
                                     ShimCheckReservedLock,
                                     ShimFileControl,
                                     ShimSectorSize,
                                     ShimDeviceCharacteristics,
                                     ShimShmMap,
                                     ShimShmLock,
                                     ShimShmBarrier,
                                     ShimShmUnmap,
                                     ShimFetch,
                                     ShimUnfetch};
  // Everything but the open and the removal goes to the inner VFS as it is.
  g_shimVfs = *g_innerVfs;
  g_shimVfs.zName = "samd-faults";
  g_shimVfs.pNext = nullptr;
  // SQLite allocates this many bytes per file. With 8-byte pointers ShimFile takes 16, so the
  // inner file starts at byte 16.
  g_shimVfs.szOsFile = static_cast<int>(sizeof(ShimFile)) + g_innerVfs->szOsFile;
  g_shimVfs.xOpen = ShimOpen;
  g_shimVfs.xDelete = ShimDelete;
  // The 1 makes the shim the default, for connections opened from now on that name no VFS.
  sqlite3_vfs_register(&g_shimVfs, 1);
}

}  // namespace

void InstallSamdFaults(const kestro::FaultPlan& plan) {
  kestro::SetFaultPlan(plan);
  g_inner = Ops();
  SamdOps& ops = Ops();
  ops.openDatabase = FaultOpenDatabase;
  ops.stepLookup = FaultStepLookup;
  ops.openTable = FaultOpenTable;
  // The pread belongs to the platform's table, not to SamdOps, so it is saved apart, and before
  // the next line replaces it.
  g_innerPread = kestro::Platform().pread;
  kestro::Platform().pread = FaultPread;
  ops.accept = FaultAccept;
  ops.recv = FaultRecv;
  ops.send = FaultSend;
  ops.tableStep = FaultTableStep;
  InstallDatabaseSteps();
}

}  // namespace samd
