// Kestro on the real LinBPQ (built from testing/linbpq/ into the build
// tree), in a private network namespace where the test runs as root (LinBPQ
// binds 0.0.0.0): users log in over its telnet port and set their White
// Pages data through its BBS, WP.cfg is exported with kestro-wp, and users
// ask through the node's APPLICATION, served by kestro-session, and through
// the BBS's PG command, run by kestro-pg.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "adapter/adapter.h"
#include "kestro/state.h"
#include "testing/hosts.h"
#include "testing/process.h"
#include "testing/sockets.h"
#include "testing/testing.h"

namespace {

using kestro::testing::YyMmDd;

using kestro::testing::ReadFile;
using kestro::testing::Spawn;
using kestro::testing::SpawnOptions;
using kestro::testing::TelnetUser;
using kestro::testing::TempDir;
using kestro::testing::WriteFile;

bool UnderCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0';
}

// A network namespace of this process's own, with its loopback up: what
// LinBPQ binds on 0.0.0.0 is then reachable from here only.
bool PrivateNetwork(std::string* why) {
  if (::geteuid() != 0) {
    *why = "not root";
    return false;
  }
  if (::unshare(CLONE_NEWNET) != 0) {
    *why = std::string("unshare: ") + std::strerror(errno);
    return false;
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strcpy(request.ifr_name, "lo");
  const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                  (request.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
  if (fd >= 0) ::close(fd);
  if (!up) *why = std::string("lo: ") + std::strerror(errno);
  return up;
}

// What a systemd socket with Accept=yes does for LinBPQ's CMDPORT: one
// kestro-session per connection, the socket as its standard input and
// output.
struct SessionServer {
  bool Start(int port, const std::vector<std::string>& env) {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 8) != 0)
      return false;
    thread = std::thread([this, env] {
      while (!stop) {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        SpawnOptions options;
        options.inputFd = conn;
        options.outputFd = conn;
        options.errorFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        const pid_t pid = Spawn({KESTRO_SESSION_BINARY}, env, options);
        ::close(options.errorFd);
        ::close(conn);
        if (pid > 0) sessions.push_back(pid);
      }
    });
    return true;
  }
  void Stop() {
    stop = true;
    if (thread.joinable()) thread.join();
    if (listener >= 0) ::close(listener);
    listener = -1;
    for (const pid_t pid : sessions) (void)kestro::testing::WaitFor(pid, 5);
    sessions.clear();
  }
  int listener = -1;
  std::atomic<bool> stop{false};
  std::thread thread;
  std::vector<pid_t> sessions;
};

// A user of the node, logged in over its telnet port.
// The BBS's prompt on the test node.
constexpr char kNodeBbsPrompt[] = "de N0NODE>\r\n";

struct NodeUser : TelnetUser {
  NodeUser(int port, const std::string& user, const std::string& password) : TelnetUser(port) {
    Until("user:");
    Send(user + "\r");
    Until("password:");
    Send(password + "\r");
    Until("Telnet Server\r\n\r\n");
  }
  // Goes into the BBS from the node; a new BBS user is asked the name first.
  void EnterBbs() {
    Send("BBS\r");
    std::size_t which = 0;
    UntilAny({"Please enter your Name\r\n>\r\n", kNodeBbsPrompt}, &which);
    if (which == 0) {
      Send("Uma\r");
      Until(kNodeBbsPrompt);
    }
  }
};

class RealLinBpq : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::access(KESTRO_LINBPQ_BINARY, X_OK) != 0) return;
    std::string why;
    if (!PrivateNetwork(&why))
      (void)std::fprintf(stderr, "linbpq: no private network namespace (%s): on loopback\n",
                         why.c_str());
    root = new TempDir;
    const std::string r = root->path;
    // LinBPQ cuts its base directory at the first ".".
    if (r.find('.') != std::string::npos) {
      ADD_FAILURE() << r << " has a \".\", which LinBPQ cannot take as its directory";
      return;
    }
    const std::string node = r + "/node";
    kestro::testing::MakeDirectory(node);
    kestro::testing::MakeDirectory(r + "/kestro");
    kestro::testing::MakeDirectory(r + "/kestro/wp");
    kestro::testing::MakeDirectory(r + "/kestro/help");
    WriteFile(r + "/kestro/KESTRO.CFG", "help/\r\nwp/\r\nN\r\nHave a good day\r\n");
    WriteFile(r + "/kestro/help/kestro.rep", "Send a call sign.\r\n");
    const std::string settings = "workdir = " + r +
                                 "/kestro\nkestro = " + kestro::testing::KestroBinary() +
                                 "\nsamapi_dir = " + r + "/no-sam\nhost = linbpq\n";
    WriteFile(r + "/kestro-pg.conf", settings);
    // What kestro-pg reads with no environment.
    WriteFile(KESTRO_PG_STANDIN_CONF, settings);
    kestro::testing::MakeDirectory(node + "/PG");
    WriteFile(node + "/PG/PGList.txt", "WP,kestro-pg,Kestro White Pages\n");
    if (::symlink(KESTRO_PG_STANDIN_BINARY, (node + "/PG/kestro-pg").c_str()) != 0)
      ADD_FAILURE() << "symlink";
    telnetPort = kestro::testing::FreeTcpPort();
    const int cmdPort = kestro::testing::FreeTcpPort();
    WriteFile(node + "/bpq32.cfg",
              "SIMPLE\nNODECALL=N0NODE\nNODEALIAS=TNODE\nLOCATOR=NONE\n"
              "NODEMAPSERVER=127.0.0.1\nCHATMAPSERVER=127.0.0.1\nLINMAIL\n"
              "IDINTERVAL=0\nBTINTERVAL=0\n\n"
              "PORT\n PORTNUM=1\n ID=Telnet Server\n DRIVER=TELNET\n CONFIG\n"
              " DisconnectOnClose=1\n TCPPORT=" +
                  std::to_string(telnetPort) + "\n MAXSESSIONS=10\n CMDPORT " +
                  std::to_string(cmdPort) +
                  "\n USER=sysop,sysoppw,N0NODE,,SYSOP\n USER=q1abc,pass1,Q1ABC,,\n"
                  " USER=q2bbc,pass2,Q2BBC,,\n USER=q1usr,pass3,Q1USR,,\n"
                  " USER=q3new,pass4,Q3NEW,,\nENDPORT\n\n"
                  "APPLICATION 1,BBS,,N0NODE-1,TBBS,255\nAPPLICATION 2,WP,C 1 HOST 0 S\n");
    sessionEnv = {"KESTRO_PG_CONF=" + r + "/kestro-pg.conf", "SAMAPI_DIR=" + r + "/no-sam",
                  "TZ=UTC"};
    if (!server.Start(cmdPort, sessionEnv)) {
      ADD_FAILURE() << "cannot listen on " << cmdPort;
      return;
    }
    SpawnOptions daemon;
    daemon.dir = node;
    daemon.log = r + "/linbpq.log";
    pid = Spawn({KESTRO_LINBPQ_BINARY}, {"PATH=/usr/bin:/bin", "TZ=UTC"}, daemon);
    if (!kestro::testing::WaitForListener(telnetPort, 20, pid)) {
      ADD_FAILURE() << "LinBPQ does not listen on " << telnetPort << ":\n"
                    << ReadFile(r + "/linbpq.log");
      return;
    }
    // Users who set their White Pages data through the BBS, at the same
    // time (the node answers each line after about half a second).
    std::thread second(Register, "q2bbc", "pass2", "Bert", "Q1BBS.#QX.QQ.NOAM", "Testford",
                       "99902");
    Register("q1abc", "pass1", "Ann", "Q1BBS", "Sampleville QX", "99901");
    second.join();
    exported = kestro::testing::RunCaptured(
        {KESTRO_WP_BINARY, "export", "--linbpq", node + "/WP.cfg", "--out", r + "/kestro/wp"}, {},
        "/", 10000);
    ready = exported.status == 0;
    // What kestro-wp.service runs, with its rounds an hour apart: a change
    // reaches the White Pages on the events of WP.cfg's directory.
    SpawnOptions watcher;
    watcher.log = r + "/watch.log";
    watch = Spawn({KESTRO_WP_BINARY, "watch", "--linbpq", node + "/WP.cfg", "--out",
                   r + "/kestro/wp", "--every", "3600"},
                  {}, watcher);
  }

  static void TearDownTestSuite() {
    ::unlink(KESTRO_PG_STANDIN_CONF);
    if (watch > 0) {
      ::kill(watch, SIGTERM);
      EXPECT_EQ(kestro::testing::WaitFor(watch, 10), 0) << ReadFile(root->path + "/watch.log");
      watch = -1;
    }
    // LinBPQ takes 5 to 8 s over a SIGTERM; nothing of it is kept.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      (void)kestro::testing::WaitFor(pid, 10);
      pid = -1;
    }
    server.Stop();
    delete root;
    root = nullptr;
  }

  // A new BBS user: the name at the first entry, then the White Pages
  // commands; LinBPQ writes WP.cfg at each.
  static void Register(const std::string& user, const std::string& password,
                       const std::string& name, const std::string& home, const std::string& qth,
                       const std::string& zip) {
    NodeUser u(telnetPort, user, password);
    u.Send("BBS\r");
    u.Until("Please enter your Name\r\n>\r\n");
    u.Send(name + "\r");
    u.Until(kBbsPrompt);
    for (const std::string& command : {"HOMEBBS " + home, "QTH " + qth, "ZIP " + zip}) {
      u.Send(command + "\r");
      u.Until(kBbsPrompt);
    }
    // B leaves the BBS, and the node then ends the telnet session: a user
    // who only dropped the connection leaves a stream that the node may
    // end under the next user.
    u.Send("B\r");
    EXPECT_TRUE(u.UntilClosed()) << user << ": " << u.pending;
  }

  void SetUp() override {
    if (::access(KESTRO_LINBPQ_BINARY, X_OK) != 0) {
      if (UnderCi()) FAIL() << KESTRO_LINBPQ_BINARY << " was not built under CI";
      GTEST_SKIP() << KESTRO_LINBPQ_BINARY
                   << " was not built (see linbpq.build): real-LinBPQ tests skipped";
    }
    ASSERT_NE(root, nullptr);
    ASSERT_TRUE(ready) << "export: " << exported.out << exported.err;
  }

  // The reply kestro itself writes for this request, run by hand in the
  // data directory.
  static std::string KestroReply(const std::string& request) {
    kestro::testing::RunOptions options;
    options.env = {{"SAMAPI_DIR", root->path + "/no-sam"}};
    kestro::testing::Run(root->path + "/kestro", {"@BYHAND", "<Q1USR>", "*" + request}, options);
    const std::string reply = ReadFile(root->path + "/kestro/BYHAND.OUT");
    ::unlink((root->path + "/kestro/BYHAND.OUT").c_str());
    return reply;
  }

  static constexpr const char* kBbsPrompt = kNodeBbsPrompt;
  static TempDir* root;
  static int telnetPort;
  static pid_t pid;
  static pid_t watch;
  static SessionServer server;
  static std::vector<std::string> sessionEnv;
  static kestro::testing::Captured exported;
  static bool ready;
};

TempDir* RealLinBpq::root = nullptr;
int RealLinBpq::telnetPort = -1;
pid_t RealLinBpq::pid = -1;
pid_t RealLinBpq::watch = -1;
SessionServer RealLinBpq::server;
std::vector<std::string> RealLinBpq::sessionEnv;
kestro::testing::Captured RealLinBpq::exported;
bool RealLinBpq::ready = false;

TEST_F(RealLinBpq, ExportOfLinBpqsOwnWpCfg) {
  // R0, LinBPQ's control record, is no deleted user.
  EXPECT_EQ(exported.out, "kestro-wp: 2 records in 1 files in " + root->path +
                              "/kestro/wp\nkestro-wp: skipped 0 deleted, 0 without a home BBS, 0 "
                              "not a call sign, 0 repeated\n");
  const std::string cfg = ReadFile(root->path + "/node/WP.cfg");
  EXPECT_EQ(cfg.substr(0, 14), "R0 : \n{\n  c = ");
  // Changed and last seen today; LinBPQ keeps the home BBS as typed.
  const time_t now = ::time(nullptr);
  const std::string file = ReadFile(root->path + "/kestro/wp/1C.WP");
  std::string today = YyMmDd(now);
  if (file.find(" O~" + today + " ") == std::string::npos) today = YyMmDd(now - 86400);
  const time_t day = now - (today == YyMmDd(now) ? 0 : 86400);
  const std::string expiry = YyMmDd(day + time_t{90} * 86400);
  EXPECT_EQ(file, "C~Q1ABC Q~Q1BBS O~" + today + " E~" + expiry +
                      " N~Ann Z~99901 L~Sampleville QX\r\n"
                      "C~Q2BBC Q~Q1BBS.#QX.QQ.NOAM O~" +
                      today + " E~" + expiry + " N~Bert Z~99902 L~Testford\r\n");
}

// Both paths ask without samd (SAMAPI_DIR names no directory), so a call's
// answer says so first.
const std::string kNoLicence = "Licence data not available now, tell the sysop\r\n";

TEST_F(RealLinBpq, ApplicationRepliesReachTheUserByteForByte) {
  const std::string found = kNoLicence + KestroReply("Q1ABC");
  const std::string head =
      "Wpage data\r\n==========\r\nCall     = Q1ABC\r\nName     = Ann\r\nHome BBS = Q1BBS\r\n";
  ASSERT_EQ(found.substr(kNoLicence.size(), head.size()), head);
  struct Case {
    std::string typed;
    std::string shown;
  };
  const Case cases[] = {
      {"Q1ABC", found},
      {"q2bbc", kNoLicence + KestroReply("Q2BBC")},
      // As the help says, with an SSID, with more words.
      {"WP Q1ABC", found},
      {"q1abc-5", found},
      {"Q1ABC please", found},
      {"Q9ZZZ",
       kNoLicence + "Sorry, Q1USR, no Wpage data on file for Q9ZZZ\r\n\r\nHave a good day\r\n"},
      {"?", "Send a call sign.\r\n" + kestro::kVersionLine + "\r\n"},
      {"I", KestroReply("I")},
  };
  NodeUser user(telnetPort, "q1usr", "pass3");
  user.Send("WP\r");
  user.Until("*** Connected to WP");
  user.Until("\r\n");
  const std::string greeting = user.Until("\r\n");
  EXPECT_NE(greeting.find("Kestro White Pages"), std::string::npos) << greeting;
  for (const Case& c : cases) {
    user.Send(c.typed + "\r");
    // Each answer ends with a line of its own: the sysop's note or the
    // version line.
    const std::string end = c.shown.substr(c.shown.rfind("\r\n", c.shown.size() - 3) + 2);
    EXPECT_EQ(user.Until(end), c.shown) << c.typed;
  }
  // B ends the session; LinBPQ then puts the user back at the node.
  user.Send("B\r");
  user.Until("Returned to Node TNODE:N0NODE");
}

// LinBPQ cuts the first line of a PG session: kestro-pg answers it with
// its prompt, then each line is one request until B.
TEST_F(RealLinBpq, PgDialogueRepliesReachTheUserByteForByte) {
  const std::string found = kNoLicence + KestroReply("Q1ABC");
  struct Case {
    std::string typed;
    std::string shown;
  };
  const Case cases[] = {
      {"Q1ABC", found},
      {"WP q1abc-7", found},
      {"Q1ABC/P please", found},
      {"Q9ZZZ",
       kNoLicence + "Sorry, Q1USR, no Wpage data on file for Q9ZZZ\r\n\r\nHave a good day\r\n"},
      {"?", "Send a call sign.\r\n" + kestro::kVersionLine + "\r\n"},
  };
  NodeUser user(telnetPort, "q1usr", "pass3");
  user.EnterBbs();
  user.Send("PG WP Q1ABC\r");
  EXPECT_EQ(user.Until("\r\n"), std::string(kestro::adapter::kDialogueLine) + "\r\n");
  for (const Case& c : cases) {
    user.Send(c.typed + "\r");
    const std::string end = c.shown.substr(c.shown.rfind("\r\n", c.shown.size() - 3) + 2);
    EXPECT_EQ(user.Until(end), c.shown) << c.typed;
  }
  user.Send("B\r");
  EXPECT_EQ(user.Until(kBbsPrompt), kBbsPrompt);
  user.Send("B\r");
  EXPECT_TRUE(user.UntilClosed());
}

// A PG line with words after the name loses them (LinBPQ cuts the first
// line): the prompt then asks for the call again.
TEST_F(RealLinBpq, PgFirstLineWithWordsAsksForTheCallAgain) {
  const std::string prompt = std::string(kestro::adapter::kDialogueLine) + "\r\n";
  const std::string retype = std::string(kestro::adapter::kRetypeLine) + "\r\n";
  struct Case {
    std::string typed;
    std::string shown;
  };
  const Case cases[] = {
      {"PG WP Q1ABC please", prompt + retype},
      {"PG WP N0CALL", prompt + retype},
      {"PG WP", prompt},
  };
  const std::string found = kNoLicence + KestroReply("Q1ABC");
  NodeUser user(telnetPort, "q1usr", "pass3");
  user.EnterBbs();
  for (const Case& c : cases) {
    user.Send(c.typed + "\r");
    EXPECT_EQ(user.Until(c.shown.substr(c.shown.rfind("\r\n", c.shown.size() - 3) + 2)), c.shown)
        << c.typed;
    user.Send("Q1ABC\r");
    EXPECT_EQ(user.Until(found.substr(found.rfind("\r\n", found.size() - 3) + 2)), found);
    user.Send("B\r");
    EXPECT_EQ(user.Until(kBbsPrompt), kBbsPrompt) << c.typed;
  }
  user.Send("B\r");
  EXPECT_TRUE(user.UntilClosed());
}

// A new user's White Pages reach Kestro's on the events of WP.cfg's
// directory, within moments of LinBPQ's write.
TEST_F(RealLinBpq, ANewUsersWhitePagesArriveOnLinBpqsWrite) {
  ASSERT_GT(watch, 0);
  // Looked for while the user is still at the BBS.
  std::thread user([] { Register("q3new", "pass4", "Nina", "Q1BBS", "Newtown", "99904"); });
  const double start = kestro::testing::MonotonicSeconds();
  // Q3NEW's file under KESTRO.CFG's naming N.
  const std::string file = root->path + "/kestro/wp/2W.WP";
  double seen = -1;
  double wrote = 0;  // WP.cfg's last change then, on the same clock
  while (seen < 0 && kestro::testing::MonotonicSeconds() < start + 60) {
    if (kestro::testing::PathExists(file) &&
        ReadFile(file).find(" N~Nina Z~99904 L~Newtown\r\n") != std::string::npos) {
      timespec now{};
      ::clock_gettime(CLOCK_REALTIME, &now);
      struct stat st {};
      ::stat((root->path + "/node/WP.cfg").c_str(), &st);
      seen = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
      wrote =
          static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    }
    ::usleep(10000);
  }
  user.join();
  ASSERT_GE(seen, 0) << "not within 60 s; watch: " << ReadFile(root->path + "/watch.log");
  EXPECT_NE(KestroReply("Q3NEW").find("Name     = Nina\r\n"), std::string::npos);
  std::printf("kestro-wp watch: LinBPQ's new user was in the White Pages %.3f s after its write\n",
              seen - wrote);
}

}  // namespace
