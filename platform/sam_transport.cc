// The SAM resident API over a local stream socket, DIR/samapi-XX.sock.
//
// One exchange is one connection. Request frame, integers little-endian:
//   AX (2), n (2), n request bytes, m (2), m reply-buffer bytes.
// Answer frame: AX (2), then the m bytes of the buffer as the API leaves it.
// An exchange that fails in any way leaves AX and the buffer as they were.
// All the exchanges of a run together get 2 seconds from the start of the
// first: one that has no complete answer by then times out, and after a
// time-out the later exchanges of the run fail at once. DIR is used only
// when OwnerTrusted trusts it.
#include <sys/un.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/platform.h"

namespace kestro {
namespace {

// The time all the exchanges of one run may take together.
constexpr std::int64_t kRunBudgetMs = 2000;
// The answer mostly comes within some tens of microseconds. Asking for it
// again this many times before sleeping in poll spares the run the wake-up
// of a sleeping process, which costs more than the asking (measured by
// bench/kestro_bench.sh: about a tenth off a whole lookup run).
constexpr int kReceiveRetries = 64;
constexpr std::size_t kMaxFrameField = 0xFFFF;

bool g_timedOut = false;
std::int64_t g_budgetEnd = -1;  // -1 until the run's first exchange

enum class Step { kDone, kFailed, kTimedOut };

std::string SamSocketDirectory() {
  std::string dir = EnvironmentText("SAMAPI_DIR");
  if (dir.empty()) dir = "/run/samapi";
  return dir;
}

bool DirectoryTrusted(const std::string& dir) {
  struct stat st {};
  return Platform().stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         OwnerTrusted(st, SamTrustedOwners());
}

void PutWord(std::string& frame, std::size_t value) {
  frame += static_cast<char>(value & 0xFF);
  frame += static_cast<char>((value >> 8) & 0xFF);
}

// Waits until the socket is ready for `events` or the deadline passes.
Step WaitFor(int fd, short events, std::int64_t deadline) {
  for (;;) {
    const std::int64_t left = deadline - Platform().monotonicMs();
    if (left <= 0) return Step::kTimedOut;
    pollfd pfd{fd, events, 0};
    const int ready = Platform().poll(&pfd, 1, static_cast<int>(left));
    if (ready > 0) return Step::kDone;
    if (ready < 0 && errno != EINTR) return Step::kFailed;
  }
}

Step Connect(int fd, const std::string& path, std::int64_t deadline) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return Step::kFailed;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const auto* raw = reinterpret_cast<const sockaddr*>(&address);
  if (Platform().connect(fd, raw, sizeof address) == 0) return Step::kDone;
  if (errno == EINPROGRESS || errno == EINTR) return WaitFor(fd, POLLOUT, deadline);
  return Step::kFailed;
}

Step SendAll(int fd, const std::string& frame, std::int64_t deadline) {
  std::size_t sent = 0;
  while (sent < frame.size()) {
    const ssize_t n = Platform().send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Step::kFailed;
    const Step waited = WaitFor(fd, POLLOUT, deadline);
    if (waited != Step::kDone) return waited;
  }
  return Step::kDone;
}

// Reads exactly answer->size() bytes; an early end of the stream fails.
Step ReceiveAll(int fd, std::string* answer, std::int64_t deadline) {
  std::size_t got = 0;
  int retries = kReceiveRetries;
  while (got < answer->size()) {
    const ssize_t n = Platform().recv(fd, answer->data() + got, answer->size() - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return Step::kFailed;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Step::kFailed;
    if (retries-- > 0) continue;
    const Step waited = WaitFor(fd, POLLIN, deadline);
    if (waited != Step::kDone) return waited;
  }
  return Step::kDone;
}

Step Exchange(int fd, const std::string& path, const std::string& frame, std::string* answer,
              std::int64_t deadline) {
  Step step = Connect(fd, path, deadline);
  if (step == Step::kDone) step = SendAll(fd, frame, deadline);
  if (step == Step::kDone) step = ReceiveAll(fd, answer, deadline);
  return step;
}

}  // namespace

std::string SamSocketPath(std::uint8_t multiplexId) {
  static const char kHex[] = "0123456789ABCDEF";
  return SamSocketDirectory() + "/samapi-" + kHex[multiplexId >> 4] + kHex[multiplexId & 15] +
         ".sock";
}

void SamSocketInterrupt(std::uint16_t* ax, const std::string& request, std::string* buffer) {
  if (g_timedOut) return;
  const std::int64_t now = Platform().monotonicMs();
  if (g_budgetEnd < 0) g_budgetEnd = now + kRunBudgetMs;
  if (now >= g_budgetEnd) {
    g_timedOut = true;
    return;
  }
  const std::int64_t deadline = g_budgetEnd;
  if (request.size() > kMaxFrameField || buffer->size() > kMaxFrameField) return;
  if (!DirectoryTrusted(SamSocketDirectory())) return;
  const std::string path = SamSocketPath(static_cast<std::uint8_t>(*ax >> 8));

  std::string frame;
  frame.reserve(6 + request.size() + buffer->size());
  PutWord(frame, *ax);
  PutWord(frame, request.size());
  frame += request;
  PutWord(frame, buffer->size());
  frame += *buffer;

  const int fd = Platform().socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  std::string answer(2 + buffer->size(), '\0');
  const Step step = Exchange(fd, path, frame, &answer, deadline);
  Platform().close(fd);
  if (step == Step::kTimedOut) g_timedOut = true;
  if (step != Step::kDone) return;
  *ax = static_cast<std::uint16_t>(static_cast<unsigned char>(answer[0]) |
                                   (static_cast<unsigned char>(answer[1]) << 8));
  buffer->assign(answer, 2, std::string::npos);
}

void ResetSamTransport() {
  g_timedOut = false;
  g_budgetEnd = -1;
}

}  // namespace kestro
