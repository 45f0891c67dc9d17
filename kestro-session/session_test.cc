#include "kestro-session/session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "kestro/state.h"
#include "testing/process.h"
#include "testing/sockets.h"
#include "testing/testing.h"

namespace kestro::adapter {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

TEST(LineCutter, LineEndsAndLongLines) {
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
  };
  // CR LF is one line end but LF CR is two, so "a\n\r" gives an extra empty line. Bytes without a
  // line end give no line. The 300 x are cut to 256, marked with "!", and the "ok" after them is
  // untouched.
  const Case cases[] = {
      {"Q1USR\r\nQ1ABC\r", {"Q1USR", "Q1ABC"}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\rb\r", {"a", "", "b"}},
      {"a\r\n\r\nb\n", {"a", "", "b"}},
      {"a\n\r", {"a", ""}},
      {"no end", {}},
      {std::string(300, 'x') + "\rok\r", {std::string(256, 'x') + "!", "ok"}},
  };
  for (const Case& c : cases) {
    LineCutter cutter;
    std::vector<std::string> lines;
    for (const char b : c.bytes) {
      if (cutter.Feed(b)) {
        lines.push_back(cutter.line + (cutter.tooLong ? "!" : ""));
        // The cutter leaves this to its caller. Without it the next line would be appended to this
        // one.
        cutter.line.clear();
        cutter.tooLong = false;
      }
    }
    EXPECT_EQ(lines, c.lines);
  }
}

// LinBPQ's side of an APPLICATION connection, as inetd or systemd with
// Accept=yes hands it over: one socket on standard input and output.
struct Node {
  // Without `settings`, the session starts with no settings file.
  explicit Node(const std::vector<std::string>& args = {}, bool settings = true,
                const std::string& help = "") {
    testing::MakeDataDir(dir.path);
    if (!help.empty()) WriteFile(dir.File("session.txt"), help);
    if (settings)
      WriteFile(dir.File("k.conf"),
                "workdir = " + dir.path + "\nkestro = " + testing::KestroBinary() +
                    "\nhost = linbpq\n" +
                    (help.empty() ? "" : "help_session = " + dir.File("session.txt") + "\n"));
    int fds[2];
    // With close-on-exec the child does not inherit the test's own end, so closing that end really
    // is the end of input for the session.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) ADD_FAILURE();
    socket = fds[0];
    std::vector<std::string> argv = {KESTRO_SESSION_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::SpawnOptions options;
    options.inputFd = fds[1];
    // Input and output are the same socket, so the non-blocking mode RunSession sets for writing
    // also applies to its reads.
    options.outputFd = fds[1];
    options.errorFd = 2;
    pid = testing::Spawn(
        argv, {"KESTRO_PG_CONF=" + dir.File("k.conf"), "SAMAPI_DIR=" + dir.File("no-sam")},
        options);
    ::close(fds[1]);
  }
  // Kills a session that a failed test left running, and reaps it. This happens before dir is
  // destroyed, so no process still works in the directory.
  ~Node() {
    if (socket >= 0) ::close(socket);
    // Ended sets pid to -1 once the process is reaped. The check matters: kill with -1 would
    // signal every process the user may signal.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // A session that has ended fails the send rather than the test process.
  void Send(const std::string& bytes) const {
    // A failure here leaves only this helper, and the calling test goes on.
    ASSERT_EQ(::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Reads until `expected` bytes have come, the peer closes, or 5 s.
  std::string Read(std::size_t expected) const {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got.size() < expected && std::chrono::steady_clock::now() < end) {
      pollfd p{socket, POLLIN, 0};
      // Short waits let the loop look at its 5 s deadline even when nothing arrives.
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(socket, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  // Reads until the bytes end in `suffix`, the peer closes, or 5 s.
  std::string ReadUntil(const std::string& suffix) const {
    std::string got;
    while (got.size() < suffix.size() ||
           got.compare(got.size() - suffix.size(), suffix.size(), suffix) != 0) {
      // Asks for one byte but may get up to 4096, as Read returns all that one read delivered. The
      // 5 s start again with each piece.
      const std::string more = Read(1);
      if (more.empty()) break;
      got += more;
    }
    return got;
  }
  // True when the session ended by itself within `ms`, with `status`.
  bool Ended(int ms, int* status) {
    // Looks every 10 ms without blocking, so a session that hangs fails the test instead of
    // stalling it.
    for (int waited = 0; waited < ms; waited += 10) {
      if (::waitpid(pid, status, WNOHANG) == pid) {
        pid = -1;
        return true;
      }
      ::usleep(10000);
    }
    return false;
  }
  TempDir dir;
  int socket = -1;
  pid_t pid = -1;
};

const std::string kGreeting =
    "Kestro White Pages: a call sign, ? for help, I for information, B to end\r";
const std::string kHint = "*** What ?\rWP ? for help\r";
// No samd runs here: each call's answer says so first.
const std::string kNoLicence = "Licence data not available now, tell the sysop\r";

TEST(KestroSession, AnswersEachLineAtOnce) {
  Node node;
  node.Send("Q1USR\r\n");
  EXPECT_EQ(node.Read(kGreeting.size()), kGreeting);
  const std::string found =
      kNoLicence +
      "Wpage data\r==========\rCall     = Q1ABC\rName     = Ann\rHome BBS = Q1BBS.#QX.QQ.NOAM\r"
      "Zipcode  = 99901\rLocation = Sampleville QX\rUpdated  = 940312\rExpires  = 950312\r\r"
      "Sysop note\r";
  node.Send("q1abc\r");
  EXPECT_EQ(node.Read(found.size()), found);
  const std::string sorry =
      kNoLicence + "Sorry, Q1USR, no Wpage data on file for Q9ZZZ\r\rSysop note\r";
  node.Send("Q9ZZZ\n");
  EXPECT_EQ(node.Read(sorry.size()), sorry);
  node.Send("?\r\n");
  const std::string help = "Help text\r" + kVersionLine + "\r";
  EXPECT_EQ(node.ReadUntil(help), help);
  node.Send("bye\r");
  int status = -1;
  ASSERT_TRUE(node.Ended(5000, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(node.Read(1), "");
  EXPECT_EQ(testing::ListDirectory(node.dir.path),
            (std::vector<std::string>{"KESTRO.CFG", "help", "k.conf", "wp"}));
}

TEST(KestroSession, CallsAsUsersTypeThemAndThePathsHelp) {
  Node node({}, true, "One call a line.\nB to end.\n");
  node.Send("Q1USR-5\r");
  EXPECT_EQ(node.Read(kGreeting.size()), kGreeting);
  const std::string found =
      kNoLicence +
      "Wpage data\r==========\rCall     = Q1ABC\rName     = Ann\rHome BBS = Q1BBS.#QX.QQ.NOAM\r"
      "Zipcode  = 99901\rLocation = Sampleville QX\rUpdated  = 940312\rExpires  = 950312\r\r"
      "Sysop note\r";
  for (const char* line : {"Q1ABC-7\r", "WP q1abc\r", "Q1ABC/P please\r"}) {
    node.Send(line);
    EXPECT_EQ(node.Read(found.size()), found) << line;
  }
  node.Send("please\r");
  EXPECT_EQ(node.Read(kHint.size()), kHint);
  node.Send("?\r");
  const std::string help = "One call a line.\rB to end.\r";
  EXPECT_EQ(node.Read(help.size()), help);
  // A last line without its line end is answered too.
  node.Send("Q1ABC");
  ::shutdown(node.socket, SHUT_WR);
  EXPECT_EQ(node.Read(found.size()), found);
  int status = -1;
  ASSERT_TRUE(node.Ended(5000, &status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(KestroSession, APeerThatReadsNothingIsDropped) {
  // Replies of 30 KB, to a peer that asks and never reads.
  std::string help;
  while (help.size() < 30000) help += "A line of help text for a peer that does not read.\n";
  Node node({"--idle", "2"}, true, help);
  node.Send("Q1USR\r\n");
  EXPECT_EQ(node.Read(kGreeting.size()), kGreeting);
  // 200 requests ask for about 6 MB of replies, far more than the socket is expected to buffer, so
  // the session's write must stall. The sends never wait, so the test cannot stall with it.
  for (int i = 0; i < 200; ++i) {
    (void)::send(node.socket, "?\r", 2, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  const auto start = std::chrono::steady_clock::now();
  int status = -1;
  ASSERT_TRUE(node.Ended(8000, &status)) << "a peer that reads nothing holds the session";
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The limit is 2 s without progress, so 5 s leaves room for the replies that still fit. Dropping
  // the peer is a normal end, with status 0.
  EXPECT_LT(seconds, 5.0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(KestroSession, LongLinesAndBinaryBytesGetTheHint) {
  Node node;
  node.Send("Q1USR\r\n");
  EXPECT_EQ(node.Read(kGreeting.size()), kGreeting);
  // The 5000 letters must give one hint for the whole line, not one for each 256 bytes. The second
  // string needs its length of 7, because the NUL would otherwise end it after Q1.
  const std::string hostile[] = {
      std::string(5000, 'Q') + "\r",
      std::string("Q1\0ABC\r", 7),
      "\xff\xfb\x01\x1b[2J\r",
      "Q1ABC\x08\x08\r",
      "\r",
  };
  for (const std::string& line : hostile) {
    node.Send(line);
    EXPECT_EQ(node.Read(kHint.size()), kHint);
  }
  // "@", "<" and "*" stay inside the request.
  node.Send("@X <Q9> *Q1ABC\r");
  // These characters must not lead to a lookup of the Q1ABC within the line, nor to a new file in
  // the directory.
  EXPECT_EQ(node.Read(kHint.size()), kHint);
  ::shutdown(node.socket, SHUT_WR);
  int status = -1;
  EXPECT_TRUE(node.Ended(5000, &status));
  EXPECT_EQ(testing::ListDirectory(node.dir.path),
            (std::vector<std::string>{"KESTRO.CFG", "help", "k.conf", "wp"}));
}

TEST(KestroSession, IdleSessionEnds) {
  Node node({"--idle", "1"});
  node.Send("Q1USR\r\n");
  EXPECT_EQ(node.Read(kGreeting.size()), kGreeting);
  const auto start = std::chrono::steady_clock::now();
  int status = -1;
  ASSERT_TRUE(node.Ended(10000, &status));
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The session counts from the arrival of the call line, slightly before `start` is taken, so a
  // little under 1 s is allowed.
  EXPECT_GE(seconds, 0.9);
  // Asks for more bytes than the message has, so Read returns at the close and would also show
  // anything printed after it.
  EXPECT_EQ(node.Read(100), "Idle time-out, session ended\r");
}

TEST(KestroSession, MissingSettings) {
  Node node({}, false);
  // The session answers and ends without reading, so the call line may find
  // it gone already.
  (void)::send(node.socket, "Q1USR\r\n", 7, MSG_NOSIGNAL);
  EXPECT_EQ(node.Read(100), "WP service not configured, tell the sysop\r");
  int status = -1;
  ASSERT_TRUE(node.Ended(5000, &status));
  // Unlike a time-out or a goodbye, missing settings give status 1.
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

TEST(KestroSession, AFifoForSettingsIsRefusedAtOnce) {
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.File("k.conf").c_str(), 0600), 0);
  const testing::Captured run = testing::RunCaptured(
      {KESTRO_SESSION_BINARY}, {"KESTRO_PG_CONF=" + dir.File("k.conf")}, dir.path, 3000);
  // The settings are loaded before any input is read, so the refusal does not depend on what
  // standard input holds.
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "WP service not configured, tell the sysop\r");
  EXPECT_EQ(run.err, "");
  EXPECT_LT(run.seconds, 2.0);
}

void Replace(std::string* text, const std::string& from, const std::string& to) {
  const std::size_t at = text->find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text->replace(at, from.size(), to);
}

// The by-hand listener of docs/hosts.md, run as written there but for the
// port, the built program and its user (the test's own): one session for
// each connection, as the socket unit gives.
TEST(KestroSession, TheByHandListenerOfTheDocs) {
  const char* socat = "/usr/bin/socat";
  if (::access(socat, X_OK) != 0) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && *ci != '\0') FAIL() << socat << " is not installed under CI";
    GTEST_SKIP() << socat << " is not installed (tools/deps.sh installs it)";
  }
  const std::string docs = ReadFile(testing::SourceDir() + "/docs/hosts.md");
  const std::string user = "\n    runuser -u kestro -- ";
  const std::size_t at = docs.find(user + "sh -c '");
  ASSERT_NE(at, std::string::npos) << "docs/hosts.md has no by-hand line";
  const std::size_t from = at + user.size();
  std::string command = docs.substr(from, docs.find('\n', from) - from);
  ASSERT_EQ(command.substr(command.size() - 2), " &");
  command.resize(command.size() - 2);
  const int port = testing::FreeTcpPort();
  Replace(&command, "TCP-LISTEN:8011,", "TCP-LISTEN:" + std::to_string(port) + ",");
  Replace(&command, "/usr/bin/kestro-session", KESTRO_SESSION_BINARY);

  TempDir dir;
  testing::MakeDataDir(dir.path);
  WriteFile(dir.File("k.conf"), "workdir = " + dir.path + "\nkestro = " + testing::KestroBinary() +
                                    "\nhost = linbpq\n");
  testing::SpawnOptions options;
  options.errorFd = 2;
  // exec: socat keeps the listener's pid, which the test stops.
  const pid_t listener = testing::Spawn({"/bin/sh", "-c", "exec " + command},
                                        {"KESTRO_PG_CONF=" + dir.File("k.conf"),
                                         "SAMAPI_DIR=" + dir.File("no-sam"), "PATH=/usr/bin:/bin"},
                                        options);
  ASSERT_TRUE(testing::WaitForListener(port, 10, listener)) << command;
  const std::string found =
      kNoLicence +
      "Wpage data\r==========\rCall     = Q1ABC\rName     = Ann\rHome BBS = Q1BBS.#QX.QQ.NOAM\r"
      "Zipcode  = 99901\rLocation = Sampleville QX\rUpdated  = 940312\rExpires  = 950312\r\r"
      "Sysop note\r";
  for (const char* call : {"Q1USR", "Q2USR"}) {
    testing::TelnetUser node(port);
    node.Send(std::string(call) + "\r");
    EXPECT_EQ(node.Until(kGreeting, 5), kGreeting) << call;
    node.Send("q1abc\r");
    EXPECT_EQ(node.Until("Sysop note\r", 5), found) << call;
    node.Send("B\r");
    EXPECT_TRUE(node.UntilClosed(5)) << call;
  }
  ::kill(listener, SIGTERM);
  (void)testing::WaitFor(listener, 10);
}

}  // namespace
}  // namespace kestro::adapter
