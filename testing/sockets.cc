/*
 * Socket helpers for tests, with poll in front of the reads so that a silent peer cannot hang a
 * test. The free functions that return a socket leave closing it to the caller, while LogSink and
 * TelnetUser own theirs and close them on destruction. TelnetUser gathers what it receives in
 * pending, and UntilAny cuts text off its front up to a mark, so bytes past the mark wait for the
 * next call. Plain socket functions report failure as -1, false or a short string; LogSink's
 * constructor, LogLine and TelnetUser raise gtest failures.
 */
#include "testing/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>

#include "testing/testing.h"

namespace kestro::testing {
namespace {

// Port and address go in network byte order. Port 0 is allowed: FreeTcpPort passes it to let the
// kernel choose.
sockaddr_in Loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A connected socket to 127.0.0.1:port, or -1.
int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in addr = Loopback(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
    return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

}  // namespace

int ConnectTo(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying at most one byte less than the field leaves the last byte of the zeroed addr alone, so
  // sun_path stays terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Binding creates the socket file, and connections are refused until the caller listens. It fails
// when the path already exists, since nothing is unlinked here.
int BindTo(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // send may take just part of the bytes, so the loop goes on from done. MSG_NOSIGNAL turns a
    // closed peer into an error return instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string ReadAnswer(int fd, std::size_t size, int timeoutMs, bool* closed) {
  std::string out;
  *closed = false;
  // One deadline covers the whole read; a peer that trickles bytes cannot stretch the time-out.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (out.size() < size) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return out;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buf[4096];
    // Asks for no more than is still missing, so later bytes stay in the socket for the next read:
    // with size 600 and 590 held, at most 10 are taken.
    const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, size - out.size()), 0);
    // A read error such as a reset counts as closed too.
    if (n <= 0) {
      *closed = true;
      return out;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// The size is one no answer reaches, so closing or the deadline ends the read.
std::string ReadUntilClosed(int fd, int timeoutMs, bool* closed) {
  return ReadAnswer(fd, std::numeric_limits<std::size_t>::max(), timeoutMs, closed);
}

// A socket file left at the path would make bind fail, so it is removed first.
LogSink::LogSink(std::string where) : path(std::move(where)) {
  ::unlink(path.c_str());
  fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  EXPECT_LT(path.size(), sizeof address.sun_path);
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0)
      << path << ": " << std::strerror(errno);
}

LogSink::~LogSink() {
  if (fd >= 0) ::close(fd);
  ::unlink(path.c_str());
}

std::vector<std::string> LogSink::Messages(int ms) {
  std::vector<std::string> messages;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Waits up to ms for the first message; after that a zero time-out drains what is already
    // queued. Each recv takes one datagram, thus one message.
    if (::poll(&p, 1, messages.empty() ? ms : 0) <= 0) break;
    char buf[2048];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    messages.emplace_back(buf, static_cast<std::size_t>(n));
  }
  return messages;
}

std::string LogLine(const std::string& message) {
  // "<27>Dec 25 16:04:07 kestro-pg[123]: text"
  EXPECT_EQ(message.substr(0, 4), "<27>") << message;
  if (message.size() < 20) return message;
  // Skips the 4 characters of "<27>" and the 16 of "Dec 25 16:04:07 ", leaving "kestro-pg[123]:
  // text".
  std::string rest = message.substr(4 + 16);
  const std::size_t open = rest.find('[');
  const std::size_t close = rest.find("]: ");
  if (open == std::string::npos || close == std::string::npos || close < open) return message;
  // Starting after the bracket keeps the colon: "kestro-pg" plus ": text".
  return rest.substr(0, open) + rest.substr(close + 1);
}

// Port 0 makes bind pick a free port, which getsockname reads back. The socket is closed before
// returning, so the port is not reserved; the result is -1 when either call fails.
int FreeTcpPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = Loopback(0);
  socklen_t len = sizeof addr;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

bool WaitForListener(int port, double seconds, pid_t server) {
  const double end = MonotonicSeconds() + seconds;
  while (MonotonicSeconds() < end) {
    const int fd = ConnectLoopback(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    // Signal 0 tests whether the process exists. An ended child that nobody has waited for still
    // exists as a zombie, so waitpid must look as well; when it finds the child ended it also
    // reaps it, and the caller can no longer collect the status.
    if (server > 0 && ::kill(server, 0) != 0) return false;
    int status = 0;
    if (server > 0 && ::waitpid(server, &status, WNOHANG) == server) return false;
    ::usleep(50000);
  }
  return false;
}

TelnetUser::TelnetUser(int port) {
  const double end = MonotonicSeconds() + 20;
  while (fd < 0 && MonotonicSeconds() < end) {
    fd = ConnectLoopback(port);
    if (fd < 0) ::usleep(100000);
  }
  if (fd < 0) ADD_FAILURE() << "cannot connect to port " << port;
}

TelnetUser::~TelnetUser() {
  if (fd >= 0) ::close(fd);
}

void TelnetUser::Send(const std::string& bytes) const {
  if (fd >= 0) (void)::write(fd, bytes.data(), bytes.size());
}

std::string TelnetUser::UntilAny(const std::vector<std::string>& marks, std::size_t* which,
                                 double seconds) {
  const double end = MonotonicSeconds() + seconds;
  for (;;) {
    std::size_t first = std::string::npos;
    for (std::size_t i = 0; i < marks.size(); ++i) {
      const std::size_t at = pending.find(marks[i]);
      // The mark that begins earliest in pending wins, whatever its place in the list; on a tie
      // the strict comparison keeps the lower index.
      if (at != std::string::npos && (first == std::string::npos || at < first)) {
        first = at;
        *which = i;
      }
    }
    if (first != std::string::npos) {
      // With pending "ab>cd" and the mark ">", first is 2 and cut is 3: "ab>" is returned and "cd"
      // stays.
      const std::size_t cut = first + marks[*which].size();
      std::string got = pending.substr(0, cut);
      pending.erase(0, cut);
      return got;
    }
    // Tested after the search, so a mark already in pending is found even when no time is left.
    if (fd < 0 || MonotonicSeconds() >= end) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
  }
  ADD_FAILURE() << "no \"" << (marks.empty() ? "" : marks[0])
                << "\" from the BBS; got: " << pending;
  *which = marks.size();
  // Hands over the unmatched text and empties pending, so a later wait does not see it again.
  std::string got;
  got.swap(pending);
  return got;
}

bool TelnetUser::UntilClosed(double seconds) {
  const double end = MonotonicSeconds() + seconds;
  while (fd >= 0 && MonotonicSeconds() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return true;
    pending.append(buf, static_cast<std::size_t>(n));
  }
  return false;
}

std::string TelnetUser::Until(const std::string& mark, double seconds) {
  std::size_t which = 0;
  return UntilAny({mark}, &which, seconds);
}

}  // namespace kestro::testing
