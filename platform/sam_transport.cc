// The SAM resident API over a local stream socket, DIR/samapi-XX.sock.
//
// Request frame, integers little-endian:
//   AX (2), n (2), n request bytes, m (2), m reply-buffer bytes.
// Answer frame: AX (2), then the m bytes of the buffer as the API leaves it.
//
// A run keeps one connection and sends its exchanges on it one after
// another. An exchange that fails in any way leaves AX and the buffer as
// they were and closes the connection, so that a late answer is never
// taken for the next one's; the next exchange connects afresh. A kept
// connection that the peer has closed (older APIs answer one frame per
// connection) is noticed when the request cannot be delivered: the send
// fails, or the peer dropped the frame unread. Only then is the request
// sent again, once, on a new connection; a request the peer may have read
// is never resent. All the exchanges of a run together get 2 seconds from
// the start of the first: one that has no complete answer by then times
// out, and after a time-out the later exchanges of the run fail at once.
// A socket that is missing, or that no one listens on, when the run
// connects means SAM is absent for the whole run: the later exchanges to
// it fail at once, without connecting again.
// DIR is checked once per run and used only when OwnerTrusted trusts it.
#include <sys/un.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "platform/sam_table.h"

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
// The socket found missing in this run; empty when none was.
std::string g_missingSocket;
std::int64_t g_budgetEnd = -1;  // -1 until the run's first exchange
// The connection kept for the run, and the socket it goes to; -1 when none
// is open.
int g_connection = -1;
std::string g_connectionPath;
// The directory check of this run: 0 not made, 1 trusted, -1 refused.
int g_directoryTrust = 0;

// kUndelivered: the peer had closed the connection before it took the
// request, so the request can go out again on a new connection. kMissing:
// no socket under the name, or no one listening on it.
enum class Step { kDone, kFailed, kTimedOut, kUndelivered, kMissing };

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
  if (errno == ENOENT || errno == ECONNREFUSED) return Step::kMissing;
  return Step::kFailed;
}

// A send to a peer that has closed fails with EPIPE; one that closed
// with our bytes unread resets the connection.
bool PeerGone(int err) { return err == EPIPE || err == ECONNRESET; }

Step SendAll(int fd, const std::string& frame, std::int64_t deadline) {
  std::size_t sent = 0;
  while (sent < frame.size()) {
    const ssize_t n = Platform().send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && PeerGone(errno)) return Step::kUndelivered;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Step::kFailed;
    const Step waited = WaitFor(fd, POLLOUT, deadline);
    if (waited != Step::kDone) return waited;
  }
  return Step::kDone;
}

// Reads exactly answer->size() bytes; an early end of the stream fails.
// A reset before any answer byte means the peer closed with the request
// unread.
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
    if (errno == ECONNRESET && got == 0) return Step::kUndelivered;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Step::kFailed;
    if (retries-- > 0) continue;
    const Step waited = WaitFor(fd, POLLIN, deadline);
    if (waited != Step::kDone) return waited;
  }
  return Step::kDone;
}

// Opens a new connection into g_connection.
Step OpenConnection(const std::string& path, std::int64_t deadline) {
  const int fd = Platform().socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return Step::kFailed;
  const Step step = Connect(fd, path, deadline);
  if (step != Step::kDone) {
    Platform().close(fd);
    return step;
  }
  g_connection = fd;
  g_connectionPath = path;
  return Step::kDone;
}

void DropConnection() {
  if (g_connection >= 0) Platform().close(g_connection);
  g_connection = -1;
}

Step Exchange(const std::string& path, const std::string& frame, std::string* answer,
              std::int64_t deadline) {
  if (g_connection >= 0 && g_connectionPath != path) DropConnection();
  const bool kept = g_connection >= 0;
  if (!kept) {
    const Step opened = OpenConnection(path, deadline);
    if (opened != Step::kDone) return opened;
  }
  Step step = SendAll(g_connection, frame, deadline);
  if (step == Step::kDone) step = ReceiveAll(g_connection, answer, deadline);
  if (step == Step::kUndelivered && kept) {
    // The kept connection had been closed by the peer: once more, afresh.
    DropConnection();
    step = OpenConnection(path, deadline);
    if (step == Step::kDone) step = SendAll(g_connection, frame, deadline);
    if (step == Step::kDone) step = ReceiveAll(g_connection, answer, deadline);
  }
  return step;
}

bool DirectoryTrustedThisRun() {
  if (g_directoryTrust == 0) g_directoryTrust = DirectoryTrusted(SamApiDirectory()) ? 1 : -1;
  return g_directoryTrust > 0;
}

}  // namespace

std::string SamApiDirectory() {
  std::string dir = EnvironmentText("SAMAPI_DIR");
  if (dir.empty()) dir = "/run/samapi";
  return dir;
}

std::string SamSocketPath(std::uint8_t multiplexId) {
  static const char kHex[] = "0123456789ABCDEF";
  return SamApiDirectory() + "/samapi-" + kHex[multiplexId >> 4] + kHex[multiplexId & 15] + ".sock";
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
  if (!DirectoryTrustedThisRun()) return;
  const std::string path = SamSocketPath(static_cast<std::uint8_t>(*ax >> 8));
  if (path == g_missingSocket) return;

  std::string frame;
  frame.reserve(6 + request.size() + buffer->size());
  PutWord(frame, *ax);
  PutWord(frame, request.size());
  frame += request;
  PutWord(frame, buffer->size());
  frame += *buffer;

  std::string answer(2 + buffer->size(), '\0');
  const Step step = Exchange(path, frame, &answer, deadline);
  if (step == Step::kTimedOut) g_timedOut = true;
  if (step == Step::kMissing) g_missingSocket = path;
  if (step != Step::kDone) {
    DropConnection();
    return;
  }
  *ax = static_cast<std::uint16_t>(static_cast<unsigned char>(answer[0]) |
                                   (static_cast<unsigned char>(answer[1]) << 8));
  buffer->assign(answer, 2, std::string::npos);
}

void CloseSamConnection() { DropConnection(); }

void ResetSamTransport() {
  ResetSamTable();
  DropConnection();
  g_timedOut = false;
  g_missingSocket.clear();
  g_budgetEnd = -1;
  g_directoryTrust = 0;
}

}  // namespace kestro
