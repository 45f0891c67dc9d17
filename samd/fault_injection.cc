#include "samd/fault_injection.h"

#include <poll.h>
#include <signal.h>

#include <cerrno>

#include "platform/platform.h"
#include "samd/ops.h"

namespace samd {

namespace {

using kestro::CountFault;
using kestro::CurrentFaultPlan;
using kestro::FaultKind;

SamdOps g_inner;
ssize_t (*g_innerPread)(int fd, void* buf, size_t n, off_t offset) = nullptr;

int Code() { return CurrentFaultPlan().code; }

// True when a read or accept on `fd` would find something at once.
bool Waiting(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

int FaultOpenDatabase(const char* path, sqlite3** handle, int flags) {
  if (!CountFault(FaultKind::kDatabaseOpen)) return g_inner.openDatabase(path, handle, flags);
  *handle = nullptr;
  return Code();
}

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

void FaultTableStep() {
  // A signal that does not kill is no fault at all.
  if (CountFault(FaultKind::kTableStep) && ::raise(Code()) != 0) return;
}

}  // namespace

void InstallSamdFaults(const kestro::FaultPlan& plan) {
  kestro::SetFaultPlan(plan);
  g_inner = Ops();
  SamdOps& ops = Ops();
  ops.openDatabase = FaultOpenDatabase;
  ops.stepLookup = FaultStepLookup;
  ops.openTable = FaultOpenTable;
  g_innerPread = kestro::Platform().pread;
  kestro::Platform().pread = FaultPread;
  ops.accept = FaultAccept;
  ops.recv = FaultRecv;
  ops.send = FaultSend;
  ops.tableStep = FaultTableStep;
}

}  // namespace samd
