#include "platform/local_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "platform/platform.h"

namespace kestro {
namespace {

// The answer mostly comes within some tens of microseconds. Asking for it
// again this many times before sleeping in poll spares the caller the
// wake-up of a sleeping process, which costs more than the asking (measured
// by bench/kestro_bench.sh: about a tenth off a whole lookup run).
constexpr int kReceiveRetries = 64;

// Waits until the socket is ready for `events` or the deadline passes.
SocketStep WaitFor(int fd, short events, std::int64_t deadline) {
  for (;;) {
    const std::int64_t left = deadline - Platform().monotonicMs();
    if (left <= 0) return SocketStep::kTimedOut;
    pollfd pfd{fd, events, 0};
    const int ready = Platform().poll(&pfd, 1, static_cast<int>(left));
    if (ready > 0) return SocketStep::kDone;
    if (ready < 0 && errno != EINTR) return SocketStep::kFailed;
  }
}

SocketStep Connect(int fd, const std::string& path, std::int64_t deadline) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return SocketStep::kFailed;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const auto* raw = reinterpret_cast<const sockaddr*>(&address);
  if (Platform().connect(fd, raw, sizeof address) == 0) return SocketStep::kDone;
  if (errno == EINPROGRESS || errno == EINTR) return WaitFor(fd, POLLOUT, deadline);
  if (errno == ENOENT || errno == ECONNREFUSED) return SocketStep::kMissing;
  return SocketStep::kFailed;
}

// A send to a peer that has closed fails with EPIPE; one that closed
// with our bytes unread resets the connection.
bool PeerGone(int err) { return err == EPIPE || err == ECONNRESET; }

}  // namespace

SocketStep ConnectLocalSocket(const std::string& path, std::int64_t deadline, int* fd) {
  const int opened = Platform().socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (opened < 0) return SocketStep::kFailed;
  const SocketStep step = Connect(opened, path, deadline);
  if (step != SocketStep::kDone) {
    Platform().close(opened);
    return step;
  }
  *fd = opened;
  return SocketStep::kDone;
}

SocketStep SendAll(int fd, const std::string& bytes, std::int64_t deadline) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = Platform().send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && PeerGone(errno)) return SocketStep::kUndelivered;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return SocketStep::kFailed;
    const SocketStep waited = WaitFor(fd, POLLOUT, deadline);
    if (waited != SocketStep::kDone) return waited;
  }
  return SocketStep::kDone;
}

SocketStep ReceiveAll(int fd, std::string* bytes, std::int64_t deadline) {
  std::size_t got = 0;
  int retries = kReceiveRetries;
  while (got < bytes->size()) {
    const ssize_t n = Platform().recv(fd, bytes->data() + got, bytes->size() - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) return SocketStep::kFailed;
    if (errno == EINTR) continue;
    if (errno == ECONNRESET && got == 0) return SocketStep::kUndelivered;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return SocketStep::kFailed;
    if (retries-- > 0) continue;
    const SocketStep waited = WaitFor(fd, POLLIN, deadline);
    if (waited != SocketStep::kDone) return waited;
  }
  return SocketStep::kDone;
}

}  // namespace kestro
