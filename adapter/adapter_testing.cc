/*
 * Gives the adapter tests the world around an adapter: a small data directory, child processes
 * with chosen descriptors and environment, a datagram socket to receive system log messages,
 * LinBPQ's way of running a PG program, and a Telnet user. Children start through Spawn or, for PG
 * runs, a fork, and are reaped by polling waitpid until a deadline, so a pid from Spawn has to be
 * waited for once by its caller. When set-up fails, the helpers record a gtest failure and return
 * a plain value such as -1 or an empty result, so a test goes on unless it checks.
 */
#include "adapter/adapter_testing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "testing/testing.h"

namespace kestro::testing {
namespace {

// Seconds on the steady clock, so setting the system time does not stretch or shorten a deadline.
// The value has meaning only as a difference.
double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Port and address go in network byte order. Port 0 asks the kernel to choose, which FreeTcpPort
// relies on.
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
  // The waiting loops call this again and again, so a failed attempt must not leave its socket
  // open.
  if (fd >= 0) ::close(fd);
  return -1;
}

}  // namespace

void MakeDataDir(const std::string& dir) {
  // The two directories are relative, so they fit only when kestro runs with `dir` as its working
  // directory.
  WriteFile(dir + "/KESTRO.CFG", "help/\r\nwp/\r\nN\r\nSysop note\r\n");
  MakeDirectory(dir + "/help");
  WriteFile(dir + "/help/kestro.rep", "Help text\r\n");
  MakeDirectory(dir + "/wp");
  WriteFile(dir + "/wp/1C.WP", ReadFile(SourceDir() + "/examples/wp/1C.WP"));
}

// The file actions run in the child in the order they are added, and that order matters:
// descriptors 0 to 2 are set first, then the rest are closed, then the directory changes. A
// relative log path is therefore resolved in the caller's directory, not in `options.dir`. The
// caller keeps its own descriptors and must close them itself. There is no PATH search, so argv[0]
// must be a path.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const SpawnOptions& options) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.inputFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, options.inputFd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  // With neither a descriptor nor a log, the child writes to the test's own standard output.
  if (options.outputFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, options.outputFd, 1);
  } else if (!options.log.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, options.log.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
  }
  // Without a descriptor of its own, standard error copies descriptor 1. This must follow the
  // set-up of 1, or it would copy the test's output instead.
  posix_spawn_file_actions_adddup2(&actions, options.errorFd >= 0 ? options.errorFd : 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawn_file_actions_addchdir_np(&actions, options.dir.c_str());
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns an error number, not -1. The pid is put back to -1 so that WaitFor returns
  // at once for a child that never started.
  if (::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data()) != 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int WaitFor(pid_t pid, double seconds) {
  // A pid of -1 would make kill signal every process it may reach and waitpid take any child, so
  // it must not get past here.
  if (pid <= 0) return -1;
  const double end = Now() + seconds;
  int status = 0;
  // Exit status 0 to 255 comes back as it is; death by a signal and a time-out both give -1. With
  // no time left at the start the loop is skipped, and the child is killed even if it has already
  // ended.
  while (Now() < end) {
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ::usleep(5000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

Captured RunCaptured(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::string& dir, int killMs, bool mergeErr) {
  Captured result;
  int outPipe[2];
  int errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return result;
  }
  SpawnOptions options;
  options.dir = dir;
  options.outputFd = outPipe[1];
  // When merged, both streams share one pipe and so keep their order. The error pipe then has no
  // writer once the parent closes its end, reads as ended at once, and `result.err` stays empty.
  options.errorFd = mergeErr ? outPipe[1] : errPipe[1];
  const double start = Now();
  const pid_t pid = Spawn(argv, env, options);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // Both pipes are read together, because a child that fills one while the parent waits on the
  // other would block. The parent has closed its write ends by now; otherwise the end of output
  // would never show.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = pid > 0 ? 2 : 0;
  while (open > 0) {
    // The time left is worked out anew each round, so steady output cannot extend the limit. A
    // grandchild that holds a pipe open keeps the loop going until `killMs`, even when the child
    // has ended.
    const int left = static_cast<int>(killMs - (Now() - start) * 1000);
    if (left <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(fds, 2, left) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll skips a negative descriptor, so a finished pipe no longer wakes the loop.
        fds[i].fd = -1;
        --open;
      } else {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  for (const pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  // A child may close its output and run on, so it gets only what remains: with `killMs` 3000 and
  // 1.2 s used, 1.8 s. The floor of 1 ms lets WaitFor look at least once before it kills.
  const double left = killMs / 1000.0 - (Now() - start);
  result.status = WaitFor(pid, left > 0 ? left : 0.001);
  result.seconds = Now() - start;
  return result;
}

// A socket file left at the path would make bind fail, so it is removed first. The path has to be
// shorter than sun_path, which leaves room for the closing NUL in the zeroed address.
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
    // The wait applies to the first message only; after that the loop takes what is already
    // queued. One recv gives one datagram, cut at 2048 bytes.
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
  // Skips "<27>" (4 bytes) and "Dec 25 16:04:07 " (16), then takes out the pid: "kestro-pg[123]:
  // text" becomes "kestro-pg: text", which a test can compare. A message of another shape comes
  // back whole. 27 is facility daemon (3 * 8) plus priority err (3).
  std::string rest = message.substr(4 + 16);
  const std::size_t open = rest.find('[');
  const std::size_t close = rest.find("]: ");
  if (open == std::string::npos || close == std::string::npos || close < open) return message;
  return rest.substr(0, open) + rest.substr(close + 1);
}

LinBpqPgRun RunLinBpqPg(const std::string& program, const std::string& call, int level,
                        const std::string& text, const std::string& dir) {
  std::string input;
  for (const char c : text.substr(0, text.find(';'))) {
    if (c != '\r') input += c;
  }
  if (input.size() > 80) input.resize(80);
  // The shell splits the typed text into words, which reach the program after call, level and two
  // zeros.
  const std::string command = program + " " + call + " " + std::to_string(level) + " 0 0 " + input;
  LinBpqPgRun run;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return run;
  }
  const double start = Now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipeFds[1], 1);
    ::dup2(pipeFds[1], 2);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    if (::chdir(dir.c_str()) != 0) ::_exit(1);
    ::setpgid(0, 0);
    // The shell gets a null environment, as the program must manage without one under LinBPQ.
    const char* args[] = {"sh", "-c", command.c_str(), nullptr};
    ::execve("/bin/sh", const_cast<char* const*>(args), nullptr);
    ::_exit(1);
  }
  ::close(pipeFds[1]);
  int status = 0;
  bool ended = false;
  // Nothing is read while the program runs, so one that writes more than the pipe holds blocks and
  // runs into the five seconds.
  while (Now() - start < 5.0) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      break;
    }
    ::usleep(2000);
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    run.looping = true;
  }
  run.seconds = Now() - start;
  // Read after the end, as fgets() into 128 bytes: a NUL ends a chunk. A
  // child the kill missed may hold the pipe: take only what is there.
  (void)::fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
  std::string bytes;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
    if (n <= 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipeFds[0]);
  // Whatever a killed program had written is dropped; the user sees this line instead.
  if (run.looping) {
    run.out = "PG Program Looping\r\n";
    return run;
  }
  std::string shown;
  for (std::size_t at = 0; at < bytes.size();) {
    // fgets: up to 127 bytes or through a LF.
    std::size_t end = at;
    while (end < bytes.size() && end - at < 127 && bytes[end] != '\n') ++end;
    if (end < bytes.size() && bytes[end] == '\n' && end - at < 127) ++end;
    const std::string chunk = bytes.substr(at, end - at);
    // Text between a NUL and the end of its chunk is lost, but the next chunk counts again:
    // "ab\0cd\nef" shows as "abef".
    shown += chunk.substr(0, chunk.find('\0'));
    at = end;
  }
  for (const char c : shown) {
    run.out += c;
    // A line feed is added after each CR and existing ones stay, so a program that sends CR LF
    // shows up with a doubled line feed.
    if (c == '\r') run.out += '\n';
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::vector<LinBpqPgRun> LinBpqPgSession(const std::string& program, const std::string& call,
                                         const std::vector<std::string>& lines) {
  std::vector<LinBpqPgRun> runs;
  int level = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string text = lines[i];
    if (i == 0) {
      // "PG NAME WORDS": the words, then the cut of the first line.
      std::size_t at = text.find(' ');
      // In "PG WP Q1ABC" the second blank is at 5, so the words start at 6.
      at = at == std::string::npos ? text.size() : text.find(' ', at + 1);
      text = at == std::string::npos ? std::string() : text.substr(at + 1);
      // Text of five bytes or more loses its last five: "Q1ABC please" becomes "Q1ABC p" and
      // "Q1ABC" becomes empty, while "help" stays whole.
      if (text.size() >= 5) text.resize(text.size() + 1 - 6);
    }
    runs.push_back(RunLinBpqPg(program, call, level, text));
    // Exit status 1 keeps the dialogue open. Any other ends it, so there may be fewer runs than
    // lines.
    if (runs.back().status != 1) break;
    ++level;
  }
  return runs;
}

// The date is in UTC, whatever the local zone; 5 March 2024 gives "240305".
std::string YyMmDd(time_t t) {
  tm parts{};
  gmtime_r(&t, &parts);
  char text[40];
  (void)std::snprintf(text, sizeof text, "%02d%02d%02d", parts.tm_year % 100, parts.tm_mon + 1,
                      parts.tm_mday);
  return text;
}

// Binding to port 0 makes the kernel pick a port, which getsockname reads back. The socket is
// closed before returning, so nothing holds the port for the caller.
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
  const double end = Now() + seconds;
  while (Now() < end) {
    const int fd = ConnectLoopback(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    if (server > 0 && ::kill(server, 0) != 0) return false;
    int status = 0;
    // A child that has ended but is not yet reaped still answers kill with signal 0, so waitpid is
    // needed too. It reaps the child, whose exit status is then gone for a later WaitFor.
    if (server > 0 && ::waitpid(server, &status, WNOHANG) == server) return false;
    ::usleep(50000);
  }
  return false;
}

TelnetUser::TelnetUser(int port) {
  const double end = Now() + 20;
  // Retries for up to 20 s while the server starts. If that fails, `fd` stays -1: Send then does
  // nothing and UntilClosed returns false.
  while (fd < 0 && Now() < end) {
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

// The mark that appears earliest wins, not the one listed first. With "ab> cd$ " pending and marks
// "$" and "> ", `*which` is 1, "ab> " is returned and "cd$ " waits for the next call.
std::string TelnetUser::UntilAny(const std::vector<std::string>& marks, std::size_t* which,
                                 double seconds) {
  const double end = Now() + seconds;
  for (;;) {
    std::size_t first = std::string::npos;
    for (std::size_t i = 0; i < marks.size(); ++i) {
      const std::size_t at = pending.find(marks[i]);
      if (at != std::string::npos && (first == std::string::npos || at < first)) {
        first = at;
        *which = i;
      }
    }
    if (first != std::string::npos) {
      const std::size_t cut = first + marks[*which].size();
      std::string got = pending.substr(0, cut);
      pending.erase(0, cut);
      return got;
    }
    // Checked after the search, so bytes already received can still match when the time is up. The
    // search covers all pending bytes, so a mark split over two reads is found.
    if (fd < 0 || Now() >= end) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
  }
  // On failure `*which` is the number of marks, an index past the last, and the pending text is
  // handed over and cleared.
  ADD_FAILURE() << "no \"" << (marks.empty() ? "" : marks[0])
                << "\" from the BBS; got: " << pending;
  *which = marks.size();
  std::string got;
  got.swap(pending);
  return got;
}

bool TelnetUser::UntilClosed(double seconds) {
  const double end = Now() + seconds;
  while (fd >= 0 && Now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return true;
    // Bytes that arrive before the close are kept, so a test can still look at them in `pending`.
    pending.append(buf, static_cast<std::size_t>(n));
  }
  return false;
}

std::string TelnetUser::Until(const std::string& mark, double seconds) {
  std::size_t which = 0;
  return UntilAny({mark}, &which, seconds);
}

}  // namespace kestro::testing
