#include "samd/fault_injection.h"

#include <poll.h>
#include <signal.h>

#include <atomic>
#include <cerrno>

#include "common/text.h"
#include "platform/platform.h"
#include "samd/ops.h"

namespace samd {

namespace {

SamdOps g_inner;
ssize_t (*g_innerPread)(int fd, void* buf, size_t n, off_t offset) = nullptr;
FaultPlan g_plan;
std::atomic<int> g_counts[static_cast<int>(FaultKind::kCount)];

// Counts one operation; true when it is the one to fail.
bool Fails(FaultKind kind) {
  const int n = g_counts[static_cast<int>(kind)].fetch_add(1) + 1;
  return kind == g_plan.kind && n == g_plan.nth;
}

// True when a read or accept on `fd` would find something at once.
bool Waiting(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

int FaultOpenDatabase(const char* path, sqlite3** handle, int flags) {
  if (!Fails(FaultKind::kOpen)) return g_inner.openDatabase(path, handle, flags);
  *handle = nullptr;
  return g_plan.code;
}

int FaultStepLookup(sqlite3_stmt* stmt) {
  return Fails(FaultKind::kQuery) ? g_plan.code : g_inner.stepLookup(stmt);
}

// The server's sockets do not block: with nothing waiting, the call would
// fail with EAGAIN, and so it does here, without reaching the system.
int FaultAccept(int fd, sockaddr* addr, socklen_t* len, int flags) {
  if (!Waiting(fd)) {
    errno = EAGAIN;
    return -1;
  }
  if (Fails(FaultKind::kAccept)) {
    errno = g_plan.code;
    return -1;
  }
  return g_inner.accept(fd, addr, len, flags);
}

ssize_t FaultRecv(int fd, void* buf, size_t n, int flags) {
  if (!Waiting(fd)) {
    errno = EAGAIN;
    return -1;
  }
  if (Fails(FaultKind::kRecv)) {
    errno = g_plan.code;
    return -1;
  }
  return g_inner.recv(fd, buf, n, flags);
}

ssize_t FaultSend(int fd, const void* buf, size_t n, int flags) {
  if (Fails(FaultKind::kSend)) {
    errno = g_plan.code;
    return -1;
  }
  return g_inner.send(fd, buf, n, flags);
}

int FaultOpenTable(const char* path) {
  if (Fails(FaultKind::kTableOpen)) {
    errno = g_plan.code;
    return -1;
  }
  return g_inner.openTable(path);
}

ssize_t FaultPread(int fd, void* buf, size_t n, off_t offset) {
  if (Fails(FaultKind::kTableRead)) {
    errno = g_plan.code;
    return -1;
  }
  return g_innerPread(fd, buf, n, offset);
}

void FaultTableStep() {
  // A signal that does not kill is no fault at all.
  if (Fails(FaultKind::kTableStep) && ::raise(g_plan.code) != 0) return;
}

const char* const kNames[] = {"open", "query",      "accept",     "recv",
                              "send", "table-open", "table-read", "table-step"};

}  // namespace

void InstallFaults(const FaultPlan& plan) {
  g_inner = Ops();
  g_plan = plan;
  for (std::atomic<int>& count : g_counts) count = 0;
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

int FaultCount(FaultKind kind) {
  return kind == FaultKind::kCount ? 0 : g_counts[static_cast<int>(kind)].load();
}

const char* FaultKindName(FaultKind kind) {
  return kind == FaultKind::kCount ? "none" : kNames[static_cast<int>(kind)];
}

bool ParseFaultPlan(const std::string& text, FaultPlan* plan) {
  const std::size_t first = text.find(':');
  const std::size_t second = first == std::string::npos ? first : text.find(':', first + 1);
  if (second == std::string::npos) return false;
  const std::string name = text.substr(0, first);
  const std::string nth = text.substr(first + 1, second - first - 1);
  const std::string code = text.substr(second + 1);
  for (const std::string& number : {nth, code}) {
    if (number.empty() || number.size() > 9) return false;
    for (char c : number)
      if (c < '0' || c > '9') return false;
  }
  for (int k = 0; k < static_cast<int>(FaultKind::kCount); ++k) {
    if (name != kNames[k]) continue;
    plan->kind = static_cast<FaultKind>(k);
    plan->nth = static_cast<int>(kestro::ReadNumber(nth));
    plan->code = static_cast<int>(kestro::ReadNumber(code));
    return plan->nth > 0 && plan->code > 0;
  }
  return false;
}

}  // namespace samd
