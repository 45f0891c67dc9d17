/*
 * Counts platform operations by kind and makes the planned one fail. InstallFaults keeps the
 * operations in force in g_inner and puts the wrappers below in their place; each wrapper asks
 * Fails, which counts through CountFault, and then either returns -1 or passes the call on. The
 * counters are atomic, but the plan and g_inner are plain variables, so both must be set before
 * other threads start counting.
 */
#include "platform/fault_injection.h"

#include <poll.h>

#include <atomic>
#include <cerrno>

#include "common/text.h"
#include "platform/platform.h"

namespace kestro {
namespace {

// Indexed by the FaultKind value, so the order must follow the enum; the assertion below checks
// only the number of names.
const char* const kNames[] = {
    "open",   "read", "write", "close",      "socket",     "database-open", "query",
    "accept", "recv", "send",  "table-open", "table-read", "table-step",    "database-write"};
static_assert(sizeof kNames / sizeof kNames[0] == static_cast<int>(FaultKind::kCount));

FaultPlan g_plan;
std::atomic<int> g_counts[static_cast<int>(FaultKind::kCount)];

PlatformOps g_inner;
// The first recv after a send waits this long, uncounted, for the answer
// to be there. Otherwise how often a recv finds nothing yet, and so the
// operations of a run, would change with the load of the machine.
constexpr int kAnswerWaitMs = 1000;
bool g_awaitAnswer = false;

// Counts one operation; true when it is the one to fail (errno is set).
bool Fails(FaultKind kind) {
  if (!CountFault(kind)) return false;
  errno = g_plan.code;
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
    // The real close may change errno, so the planned code is put back for the caller.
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
    // Cleared first, so that further reads of the same answer do not wait. The poll goes through
    // g_inner, which keeps it out of the socket count.
    g_awaitAnswer = false;
    pollfd ready{fd, POLLIN, 0};
    while (g_inner.poll(&ready, 1, kAnswerWaitMs) < 0 && errno == EINTR) {
    }
  }
  return g_inner.recv(fd, buf, n, flags);
}
int FaultPoll(struct pollfd* fds, nfds_t n, int timeoutMs) {
  return Fails(FaultKind::kSocket) ? -1 : g_inner.poll(fds, n, timeoutMs);
}

// A positive number of at most 9 digits; 0 for anything else.
int PlanNumber(const std::string& text) {
  // Nine digits reach at most 999999999, which fits an int.
  if (text.empty() || text.size() > 9) return 0;
  for (const char c : text)
    if (c < '0' || c > '9') return 0;
  return static_cast<int>(ReadNumber(text));
}

}  // namespace

const char* FaultKindName(FaultKind kind) {
  return kind == FaultKind::kCount ? "none" : kNames[static_cast<int>(kind)];
}

bool ParseFaultPlan(const std::string& text, std::span<const FaultKind> kinds, FaultPlan* plan) {
  const std::size_t first = text.find(':');
  // Without a first colon the search is skipped, since npos + 1 would wrap to 0 and start again at
  // the front.
  const std::size_t second = first == std::string::npos ? first : text.find(':', first + 1);
  if (second == std::string::npos) return false;
  const std::string name = text.substr(0, first);
  // For "read:7:5" the colons are at 4 and 6, giving "7" and "5". A third colon would land in the
  // code and be refused as a non-digit.
  const int nth = PlanNumber(text.substr(first + 1, second - first - 1));
  const int code = PlanNumber(text.substr(second + 1));
  if (nth <= 0 || code <= 0) return false;
  // A known name outside `kinds` is refused too, and *plan is written only on success.
  for (const FaultKind kind : kinds) {
    if (name != FaultKindName(kind)) continue;
    plan->kind = kind;
    plan->nth = nth;
    plan->code = code;
    return true;
  }
  return false;
}

void SetFaultPlan(const FaultPlan& plan) {
  g_plan = plan;
  for (std::atomic<int>& count : g_counts) count = 0;
}

const FaultPlan& CurrentFaultPlan() { return g_plan; }

bool CountFault(FaultKind kind) {
  // fetch_add returns the old count, so the third call gets 2 + 1 = 3 and matches nth 3. Each
  // thread draws its own number, so only one call can match.
  const int n = g_counts[static_cast<int>(kind)].fetch_add(1) + 1;
  return kind == g_plan.kind && n == g_plan.nth;
}

int FaultCount(FaultKind kind) {
  return kind == FaultKind::kCount ? 0 : g_counts[static_cast<int>(kind)].load();
}

void InstallFaults(const FaultPlan& plan) {
  SetFaultPlan(plan);
  // The copy must be taken before the replacements below, and only once: a second copy would hold
  // the wrappers, which would then call themselves.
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
