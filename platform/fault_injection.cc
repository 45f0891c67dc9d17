#include "platform/fault_injection.h"

#include <poll.h>

#include <cerrno>

#include "common/text.h"
#include "platform/platform.h"

namespace kestro {
namespace {

PlatformOps g_inner;
FaultPlan g_plan;
int g_counts[static_cast<int>(FaultKind::kCount)];
// The first recv after a send waits this long, uncounted, for the answer
// to be there. Otherwise how often a recv finds nothing yet, and so the
// operations of a run, would change with the load of the machine.
constexpr int kAnswerWaitMs = 1000;
bool g_awaitAnswer = false;

// Counts one operation; true when it is the one to fail (errno is set).
bool Fails(FaultKind kind) {
  const int n = ++g_counts[static_cast<int>(kind)];
  if (kind != g_plan.kind || n != g_plan.nth) return false;
  errno = g_plan.err;
  return true;
}

int FaultOpen(const char* path, int flags, mode_t mode) {
  return Fails(FaultKind::kOpen) ? -1 : g_inner.open(path, flags, mode);
}
ssize_t FaultRead(int fd, void* buf, size_t n) {
  return Fails(FaultKind::kRead) ? -1 : g_inner.read(fd, buf, n);
}
ssize_t FaultPread(int fd, void* buf, size_t n, off_t offset) {
  return Fails(FaultKind::kRead) ? -1 : g_inner.pread(fd, buf, n, offset);
}
ssize_t FaultWrite(int fd, const void* buf, size_t n) {
  return Fails(FaultKind::kWrite) ? -1 : g_inner.write(fd, buf, n);
}
int FaultClose(int fd) {
  if (Fails(FaultKind::kClose)) {
    // The descriptor is released all the same, as close() does on Linux.
    const int err = errno;
    g_inner.close(fd);
    errno = err;
    return -1;
  }
  return g_inner.close(fd);
}
int FaultSocket(int domain, int type, int protocol) {
  return Fails(FaultKind::kSocket) ? -1 : g_inner.socket(domain, type, protocol);
}
int FaultConnect(int fd, const struct sockaddr* addr, socklen_t len) {
  return Fails(FaultKind::kSocket) ? -1 : g_inner.connect(fd, addr, len);
}
ssize_t FaultSend(int fd, const void* buf, size_t n, int flags) {
  if (Fails(FaultKind::kSocket)) return -1;
  const ssize_t sent = g_inner.send(fd, buf, n, flags);
  if (sent > 0) g_awaitAnswer = true;
  return sent;
}
ssize_t FaultRecv(int fd, void* buf, size_t n, int flags) {
  if (Fails(FaultKind::kSocket)) return -1;
  if (g_awaitAnswer) {
    g_awaitAnswer = false;
    pollfd ready{fd, POLLIN, 0};
    while (g_inner.poll(&ready, 1, kAnswerWaitMs) < 0 && errno == EINTR) {
    }
  }
  return g_inner.recv(fd, buf, n, flags);
}
int FaultPoll(struct pollfd* fds, nfds_t n, int timeout_ms) {
  return Fails(FaultKind::kSocket) ? -1 : g_inner.poll(fds, n, timeout_ms);
}

const char* const kNames[] = {"open", "read", "write", "close", "socket"};

}  // namespace

void InstallFaults(const FaultPlan& plan) {
  g_inner = Platform();
  g_plan = plan;
  for (int& count : g_counts) count = 0;
  PlatformOps& ops = Platform();
  ops.open = FaultOpen;
  ops.read = FaultRead;
  ops.pread = FaultPread;
  ops.write = FaultWrite;
  ops.close = FaultClose;
  ops.socket = FaultSocket;
  ops.connect = FaultConnect;
  ops.send = FaultSend;
  ops.recv = FaultRecv;
  ops.poll = FaultPoll;
}

int FaultCount(FaultKind kind) {
  return kind == FaultKind::kCount ? 0 : g_counts[static_cast<int>(kind)];
}

const char* FaultKindName(FaultKind kind) {
  return kind == FaultKind::kCount ? "none" : kNames[static_cast<int>(kind)];
}

bool ParseFaultPlan(const std::string& text, FaultPlan* plan) {
  const std::size_t first = text.find(':');
  const std::size_t second = first == std::string::npos ? first : text.find(':', first + 1);
  if (second == std::string::npos) return false;
  const std::string name = text.substr(0, first);
  for (int k = 0; k < static_cast<int>(FaultKind::kCount); ++k) {
    if (name != kNames[k]) continue;
    plan->kind = static_cast<FaultKind>(k);
    plan->nth = static_cast<int>(ReadNumber(text.substr(first + 1, second - first - 1)));
    plan->err = static_cast<int>(ReadNumber(text.substr(second + 1)));
    return plan->nth > 0 && plan->err > 0;
  }
  return false;
}

}  // namespace kestro
