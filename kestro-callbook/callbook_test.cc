#include "kestro-callbook/callbook.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "search/query.h"
#include "testing/process.h"
#include "testing/testing.h"

namespace kestro::adapter {
namespace {

using testing::TempDir;
using testing::WriteFile;

TEST(CallbookOutput, CrLfAndNoFf) {
  EXPECT_EQ(CallbookOutput("a\nb\r\nc\rd"), "a\r\nb\r\nc\r\nd");
  EXPECT_EQ(CallbookOutput("x\xff\xfb\x01y\n"), "x\xfb\x01y\r\n");
  EXPECT_EQ(CallbookOutput(""), "");
}

// JNOS2's callbook client: one TCP connection to port 1235, the request
// and CR LF, then everything until the server closes. Here the server is
// started per connection on the accepted socket, as inetd or systemd
// with Accept=yes does.
struct Jnos {
  explicit Jnos(const std::vector<std::string>& args = {}, const std::string& samDir = "") {
    testing::MakeDataDir(dir.path);
    WriteFile(dir.File("k.conf"),
              "workdir = " + dir.path + "\nkestro = " + testing::KestroBinary() + "\n");
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 4) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      ADD_FAILURE() << "cannot listen";
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      ADD_FAILURE() << "cannot connect";
    const int served = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    std::vector<std::string> argv = {KESTRO_CALLBOOK_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::SpawnOptions options;
    options.inputFd = served;
    options.outputFd = served;
    options.errorFd = 2;
    pid = testing::Spawn(argv,
                         {"KESTRO_PG_CONF=" + dir.File("k.conf"),
                          "SAMAPI_DIR=" + (samDir.empty() ? dir.File("no-sam") : samDir)},
                         options);
    ::close(served);
  }
  ~Jnos() {
    ::close(client);
    ::close(listener);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // Sends the request and shows everything until the server closes; the
  // console has no time-out, the test gives up after `seconds`.
  std::string Ask(const std::string& bytes, double seconds = 8) {
    if (!bytes.empty() && ::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
                              static_cast<ssize_t>(bytes.size()))
      ADD_FAILURE() << "cannot send";
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      if (std::chrono::steady_clock::now() >= end) {
        closed = false;
        return got;
      }
      pollfd p{client, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(client, buf, sizeof buf);
      if (n <= 0) {
        closed = true;
        return got;
      }
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  TempDir dir;
  int listener = -1;
  int client = -1;
  pid_t pid = -1;
  bool closed = false;
};

// No samd runs here: a call's answer says so first.
const std::string kNoLicence = "Licence data not available now, tell the sysop\r\n";
const std::string kFound =
    kNoLicence +
    "Wpage data\r\n==========\r\nCall     = Q1ABC\r\nName     = Ann\r\n"
    "Home BBS = Q1BBS.#QX.QQ.NOAM\r\nZipcode  = 99901\r\nLocation = Sampleville QX\r\n"
    "Updated  = 940312\r\nExpires  = 950312\r\n\r\nSysop note\r\n";

TEST(KestroCallbook, AnswersOneRequestAndCloses) {
  const struct {
    const char* request;
    std::string answer;
  } cases[] = {
      // The console sends the call upper-cased, the mailbox lower-cased.
      {"Q1ABC\r\n", kFound},
      {"q1abc\r\n", kFound},
      {"q1abc\n", kFound},
      // Searches without samd.
      {"S SMITH\r\n", "Search not available\r\n"},
      {"q1ab?\r\n", "Search not available\r\n"},
      {"S\r\n", CallbookOutput(kSearchHelp)},
  };
  for (const auto& c : cases) {
    Jnos jnos;
    EXPECT_EQ(jnos.Ask(c.request), c.answer) << c.request;
    EXPECT_TRUE(jnos.closed) << c.request;
  }
}

// JNOS sends no user call: the answers that name the user name no call,
// and leave no empty slot.
TEST(KestroCallbook, AnswersNameTheAskerWithoutACall) {
  Jnos unknown;
  EXPECT_EQ(unknown.Ask("Q9ZZZ\r\n"),
            kNoLicence + "Sorry, FRIEND, no Wpage data on file for Q9ZZZ\r\n\r\nSysop note\r\n");
  EXPECT_TRUE(unknown.closed);
  Jnos info;
  const std::string answer = info.Ask("I\r\n");
  EXPECT_NE(answer.find("\r\nenjoyment and use, FRIEND\r\n"), std::string::npos) << answer;
}

TEST(KestroCallbook, SilentOrEndlessClientIsCutOff) {
  {
    Jnos jnos({"--timeout", "1"});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(jnos.Ask("", 5), "");
    EXPECT_TRUE(jnos.closed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  }
  {
    Jnos jnos({"--timeout", "1"});
    EXPECT_EQ(jnos.Ask(std::string(100000, 'Q'), 5), "");
    EXPECT_TRUE(jnos.closed);
  }
}

TEST(KestroCallbook, HostileRequests) {
  for (const std::string& request :
       {std::string(300, 'Q') + "\r\n", std::string("Q1\0ABC\r\n", 8),
        std::string("\xff\xfd\x18\r\n"), std::string("Q1ABC;id\r\n"), std::string("$(id)\r\n")}) {
    Jnos jnos;
    const std::string answer = jnos.Ask(request);
    EXPECT_TRUE(jnos.closed);
    EXPECT_FALSE(answer.empty());
    EXPECT_EQ(answer.find('\xff'), std::string::npos);
  }
}

// A JNOS2 user's searches answered by a real samd serve, from the FCC
// sample files.
TEST(KestroCallbook, SearchesThroughSamd) {
  TempDir sam;
  const std::string db = sam.File("sam.db");
  const std::string run = sam.File("run");
  testing::Captured imported = testing::RunCaptured(
      {SAMD_BINARY, "import", "--db", db, "--uls", testing::SourceDir() + "/samd/testdata/fcc"}, {},
      sam.path, 60000, true);
  ASSERT_EQ(imported.status, 0) << imported.out;
  testing::SpawnOptions options;
  options.log = sam.File("serve.log");
  const pid_t serve =
      testing::Spawn({SAMD_BINARY, "serve", "--db", db}, {"SAMAPI_DIR=" + run}, options);
  ASSERT_GT(serve, 0);
  bool up = false;
  for (int i = 0; i < 500 && !up; ++i) {
    up = ::access((run + "/samapi-99.sock").c_str(), F_OK) == 0;
    if (!up) ::usleep(10000);
  }
  ASSERT_TRUE(up);
  const struct {
    const char* request;
    const char* answer;
  } cases[] = {
      {"s jackson,linda\r\n", "AE4JLZ Extra     LINDA D JACKSON       FAIRVIEW FL\r\n"},
      {"S ,,Riverside,CA\r\n", "K0QB   Extra     LISA R JONES          RIVERSIDE CA\r\n"},
      {"k0q?\r\n", "K0QB   Extra     LISA R JONES          RIVERSIDE CA\r\n"},
      {"S ' OR ''='\r\n", "No call matches\r\n"},
      {"S %,,%\r\n", "No call matches\r\n"},
  };
  for (const auto& c : cases) {
    Jnos jnos({}, run);
    EXPECT_EQ(jnos.Ask(c.request), c.answer) << c.request;
    EXPECT_TRUE(jnos.closed);
  }
  ::kill(serve, SIGTERM);
  EXPECT_EQ(testing::WaitFor(serve, 10), 0);
  // Stopped: not available, at once.
  Jnos jnos({}, run);
  EXPECT_EQ(jnos.Ask("S JACKSON\r\n"), "Search not available\r\n");
}

}  // namespace
}  // namespace kestro::adapter
