#include "platform/fault_injection.h"

#include <poll.h>

#include <atomic>
#include <cerrno>

#include "common/text.h"
#include "platform/platform.h"

namespace kestro {
namespace {

const char* const kPlatformNames[] = {"open", "read", "write", "close", "socket"};
static_assert(sizeof kPlatformNames / sizeof kPlatformNames[0] ==
              static_cast<int>(PlatformFault::kCount));
static_assert(static_cast<int>(PlatformFault::kCount) <= kMaxFaultKinds);

// The plan in force: the kind as a number, -1 for none.
int g_kind = -1;
int g_nth = 0;
int g_code = 0;
std::atomic<int> g_counts[kMaxFaultKinds];

PlatformOps g_inner;
// The first recv after a send waits this long, uncounted, for the answer
// to be there. Otherwise how often a recv finds nothing yet, and so the
// operations of a run, would change with the load of the machine.
constexpr int kAnswerWaitMs = 1000;
bool g_awaitAnswer = false;

// Counts one operation; true when it is the one to fail (errno is set).
bool Fails(PlatformFault kind) {
  if (!CountFault(kind)) return false;
  errno = g_code;
  return true;
}

int FaultOpen(const char* path, int flags, mode_t mode) {
  return Fails(PlatformFault::kOpen) ? -1 : g_inner.open(path, flags, mode);
}
ssize_t FaultRead(int fd, void* buf, size_t n) {
  return Fails(PlatformFault::kRead) ? -1 : g_inner.read(fd, buf, n);
}
ssize_t FaultPread(int fd, void* buf, size_t n, off_t offset) {
  return Fails(PlatformFault::kRead) ? -1 : g_inner.pread(fd, buf, n, offset);
}
ssize_t FaultWrite(int fd, const void* buf, size_t n) {
  return Fails(PlatformFault::kWrite) ? -1 : g_inner.write(fd, buf, n);
}
int FaultClose(int fd) {
  if (Fails(PlatformFault::kClose)) {
    // The descriptor is released all the same, as close() does on Linux.
    const int err = errno;
    g_inner.close(fd);
    errno = err;
    return -1;
  }
  return g_inner.close(fd);
}
int FaultSocket(int domain, int type, int protocol) {
  return Fails(PlatformFault::kSocket) ? -1 : g_inner.socket(domain, type, protocol);
}
int FaultConnect(int fd, const struct sockaddr* addr, socklen_t len) {
  return Fails(PlatformFault::kSocket) ? -1 : g_inner.connect(fd, addr, len);
}
ssize_t FaultSend(int fd, const void* buf, size_t n, int flags) {
  if (Fails(PlatformFault::kSocket)) return -1;
  const ssize_t sent = g_inner.send(fd, buf, n, flags);
  if (sent > 0) g_awaitAnswer = true;
  return sent;
}
ssize_t FaultRecv(int fd, void* buf, size_t n, int flags) {
  if (Fails(PlatformFault::kSocket)) return -1;
  if (g_awaitAnswer) {
    g_awaitAnswer = false;
    pollfd ready{fd, POLLIN, 0};
    while (g_inner.poll(&ready, 1, kAnswerWaitMs) < 0 && errno == EINTR) {
    }
  }
  return g_inner.recv(fd, buf, n, flags);
}
int FaultPoll(struct pollfd* fds, nfds_t n, int timeoutMs) {
  return Fails(PlatformFault::kSocket) ? -1 : g_inner.poll(fds, n, timeoutMs);
}

// A positive number of at most 9 digits; 0 for anything else.
int PlanNumber(const std::string& text) {
  if (text.empty() || text.size() > 9) return 0;
  for (const char c : text)
    if (c < '0' || c > '9') return 0;
  return static_cast<int>(ReadNumber(text));
}

}  // namespace

const char* FaultKindName(PlatformFault kind) {
  return kind == PlatformFault::kCount ? "none" : kPlatformNames[static_cast<int>(kind)];
}

namespace faults {

bool SplitPlan(const std::string& text, std::string* kind, int* nth, int* code) {
  const std::size_t first = text.find(':');
  const std::size_t second = first == std::string::npos ? first : text.find(':', first + 1);
  if (second == std::string::npos) return false;
  *nth = PlanNumber(text.substr(first + 1, second - first - 1));
  *code = PlanNumber(text.substr(second + 1));
  *kind = text.substr(0, first);
  return *nth > 0 && *code > 0;
}

void SetPlan(int kind, int nth, int code) {
  g_kind = kind;
  g_nth = nth;
  g_code = code;
  for (std::atomic<int>& count : g_counts) count = 0;
}

bool Count(int kind) {
  const int n = g_counts[kind].fetch_add(1) + 1;
  return kind == g_kind && n == g_nth;
}

int CountOf(int kind) { return g_counts[kind].load(); }

}  // namespace faults

int FaultCode() { return g_code; }

void InstallFaults(const FaultPlan<PlatformFault>& plan) {
  SetFaultPlan(plan);
  g_inner = Platform();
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

}  // namespace kestro
