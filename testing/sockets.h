// Test support: the client ends of sockets (a Unix socket exchange, a
// telnet user of a BBS on 127.0.0.1) and a system log of a test's own.
#ifndef KESTRO_TESTING_SOCKETS_H_
#define KESTRO_TESTING_SOCKETS_H_

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace kestro::testing {

// A stream socket connected to the Unix socket `path`, or -1.
int ConnectTo(const std::string& path);

// A stream socket bound at `path`, not yet listening, or -1.
int BindTo(const std::string& path);

// Sends all of `bytes` (without SIGPIPE); false when the peer is gone.
bool SendAll(int fd, const std::string& bytes);

// Reads until `size` bytes have come, the peer closes or `timeoutMs`
// passes; sets *closed when the peer closed first.
std::string ReadAnswer(int fd, std::size_t size, int timeoutMs, bool* closed);

// Reads until the peer closes or `timeoutMs` passes; sets *closed when the
// peer closed.
std::string ReadUntilClosed(int fd, int timeoutMs, bool* closed);

// A system log of our own: a datagram socket bound at `path`, as
// /dev/log is, for programs built to log there.
struct LogSink {
  explicit LogSink(std::string path);
  ~LogSink();
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;
  // The messages received so far, waiting up to `ms` for the first.
  std::vector<std::string> Messages(int ms = 2000);
  std::string path;
  int fd = -1;
};

// The text of a syslog message after its "<PRI>" and time stamp:
// "IDENT[PID]: TEXT" becomes "IDENT: TEXT"; the priority is checked to be
// facility daemon, priority err.
std::string LogLine(const std::string& message);

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeTcpPort();

// True once something accepts on 127.0.0.1:`port`, within `seconds`; false
// at once when the process `server` has ended.
bool WaitForListener(int port, double seconds, pid_t server);

// One telnet user of a BBS on 127.0.0.1 (FBB, LinBPQ): the bytes sent as
// given, the bytes received kept until a mark is waited for.
struct TelnetUser {
  explicit TelnetUser(int port);  // connects, trying for 20 s
  ~TelnetUser();
  TelnetUser(const TelnetUser&) = delete;
  TelnetUser& operator=(const TelnetUser&) = delete;
  void Send(const std::string& bytes) const;
  // Everything up to and including the first of `marks` to come (its index
  // in `*which`), or, with a test failure, all that came within `seconds`
  // (`*which` is then marks.size()).
  std::string UntilAny(const std::vector<std::string>& marks, std::size_t* which,
                       double seconds = 15);
  std::string Until(const std::string& mark, double seconds = 15);
  // True when the BBS closes the connection within `seconds`; what came
  // before is kept in `pending`.
  bool UntilClosed(double seconds = 15);
  int fd = -1;
  std::string pending;
};

}  // namespace kestro::testing

#endif  // KESTRO_TESTING_SOCKETS_H_
