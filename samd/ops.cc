/*
 * Routes system and SQLite calls through one table of function pointers, g_ops, which callers
 * reach and may change through Ops(). It starts as a copy of the constant kRealOps, whose entries
 * are the functions here, and RestoreRealOps copies that back.
 */
#include "samd/ops.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/platform.h"

namespace samd {

namespace {

int RealOpenDatabase(const char* path, sqlite3** handle, int flags) {
  return sqlite3_open_v2(path, handle, flags, nullptr);
}

int RealStepLookup(sqlite3_stmt* stmt) { return sqlite3_step(stmt); }

int RealOpenTable(const char* path) { return ::open(path, O_RDONLY | O_CLOEXEC); }

int RealAccept(int fd, sockaddr* addr, socklen_t* len, int flags) {
  return ::accept4(fd, addr, len, flags);
}

ssize_t RealRecv(int fd, void* buf, size_t n, int flags) { return ::recv(fd, buf, n, flags); }

ssize_t RealSend(int fd, const void* buf, size_t n, int flags) { return ::send(fd, buf, n, flags); }

bool RealPeerUser(int fd, uid_t* uid) {
  ucred cred{};
  socklen_t length = sizeof cred;
  // A reply of another length than ucred counts as failure, and uid is then left unset.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred)
    return false;
  *uid = cred.uid;
  return true;
}

void RealWriteLog(const char* bytes, size_t n) {
  if (::write(STDERR_FILENO, bytes, n) < 0) {
    // Nowhere left to report to.
  }
}

void RealTableStep() {}

// Filled by position, so the order must follow the members of SamdOps.
constexpr SamdOps kRealOps = {RealOpenDatabase, RealStepLookup, RealOpenTable,
                              RealAccept,       RealRecv,       RealSend,
                              RealPeerUser,     RealWriteLog,   RealTableStep};

SamdOps g_ops = kRealOps;

}  // namespace

SamdOps& Ops() { return g_ops; }
const SamdOps& RealOps() { return kRealOps; }
void RestoreRealOps() {
  g_ops = kRealOps;
  // This pointer lives in Kestro's platform table, so resetting g_ops does not cover it.
  kestro::Platform().pread = kestro::LinuxPlatform().pread;
}

}  // namespace samd
