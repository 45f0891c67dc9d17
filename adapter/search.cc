#include "adapter/search.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/platform.h"
#include "sam/sam.h"
#include "samapi/frame.h"
#include "samapi/location.h"
#include "search/query.h"

namespace kestro::adapter {
namespace {

// Waits for `events` until the deadline; false when it passed or poll
// failed.
bool WaitFor(int fd, short events, std::int64_t deadline) {
  for (;;) {
    const std::int64_t left = deadline - Platform().monotonicMs();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

bool Connect(int fd, const std::string& path, std::int64_t deadline, std::string* error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    *error = "the socket path " + path + " is too long";
    return false;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  if (errno != EINPROGRESS && errno != EINTR) {
    *error = "cannot connect to " + path + ": " + std::strerror(errno);
    return false;
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (!WaitFor(fd, POLLOUT, deadline) || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 ||
      err != 0) {
    *error = "cannot connect to " + path;
    return false;
  }
  return true;
}

bool Exchange(int fd, const std::string& frame, std::int64_t deadline, std::string* text,
              std::string* error) {
  std::size_t sent = 0;
  while (sent < frame.size()) {
    const ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFor(fd, POLLOUT, deadline)) {
        *error = "samd took too long";
        return false;
      }
    } else {
      *error = std::string("cannot send to samd: ") + std::strerror(errno);
      return false;
    }
  }
  std::string received;
  char buf[4096];
  for (;;) {
    std::uint16_t ax = 0;
    std::size_t used = 0;
    if (samapi::ParseSearchAnswerFrame(received.data(), received.size(), &ax, text, &used) ==
        samapi::FrameState::kComplete)
      return true;
    if (!WaitFor(fd, POLLIN, deadline)) {
      *error = "samd took too long";
      return false;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      received.append(buf, static_cast<std::size_t>(n));
    } else if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
      continue;
    } else {
      *error = "samd closed the connection unanswered";
      return false;
    }
  }
}

// samd's answer text; false with `*error` when there is none.
bool AskSamd(const std::string& line, std::size_t limit, int timeoutMs, std::string* text,
             std::string* error) {
  const std::int64_t deadline = Platform().monotonicMs() + timeoutMs;
  const std::string dir = samapi::ApiDirectory();
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = "no samd directory " + dir;
    return false;
  }
  if (!OwnerTrusted(st, SamTrustedOwners())) {
    *error = dir + " is not trusted (its owner is neither root, samd nor this user)";
    return false;
  }
  const std::uint8_t id = SamMultiplexIdFromText(EnvironmentText("SAMAPI"));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("cannot create a socket: ") + std::strerror(errno);
    return false;
  }
  const std::string frame = samapi::EncodeSearchRequestFrame(
      id, static_cast<std::uint8_t>(std::min<std::size_t>(limit, 255)), line);
  const bool ok = Connect(fd, samapi::SocketPath(id), deadline, error) &&
                  Exchange(fd, frame, deadline, text, error);
  ::close(fd);
  return ok;
}

}  // namespace

std::string SearchReply(const std::string& line, std::size_t limit, std::string* error,
                        int timeoutMs) {
  error->clear();
  const SearchQuery query = ParseSearchRequest(line);
  if (query.kind != SearchKind::kFields && query.kind != SearchKind::kPattern) return kSearchHelp;
  std::string text;
  if (!AskSamd(line, limit, timeoutMs, &text, error))
    return std::string(kSearchNotAvailableLine) + "\n";
  return text;
}

}  // namespace kestro::adapter
