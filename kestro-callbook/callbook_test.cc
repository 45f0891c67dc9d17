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

#include "platform/platform.h"
#include "search/query.h"
#include "testing/process.h"
#include "testing/testing.h"

namespace kestro::adapter {
namespace {

using testing::TempDir;
using testing::WriteFile;

TEST(CallbookOutput, CrLfAndNoFf) {
  EXPECT_EQ(CallbookOutput("a\nb\r\nc\rd"), "a\r\nb\r\nc\r\nd");
  // Only the 0xFF byte itself goes; the 0xFB and 0x01 after it are kept, so this is not a removal
  // of whole telnet commands.
  EXPECT_EQ(CallbookOutput("x\xff\xfb\x01y\n"), "x\xfb\x01y\r\n");
  EXPECT_EQ(CallbookOutput(""), "");
}

// The request line read from a socket pair whose other end wrote `bytes`
// and, where `end`, shut its side down.
struct ReadOutcome {
  bool got = false;
  std::string text;
  bool tooLong = false;
};
ReadOutcome ReadFromPair(const std::string& bytes, bool end) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    ADD_FAILURE() << "no socket pair";
    return {};
  }
  if (::write(pair[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
    ADD_FAILURE() << "short write";
  if (end) ::shutdown(pair[1], SHUT_WR);
  CallbookLine line;
  // Generous: a line that is there is read at once, an open end waits.
  const bool got = ReadCallbookLine(pair[0], Platform().monotonicMs() + (end ? 5000 : 200), &line);
  ::close(pair[0]);
  ::close(pair[1]);
  return {got, line.text, line.tooLong};
}

TEST(ReadCallbookLine, TruncatedAtEveryLength) {
  const std::string request = "q1abc\r\n";
  // What each cut gives when the client then ends its side, and when it
  // stays open.
  const struct {
    std::size_t cut;
    ReadOutcome ended, open;
  } cases[] = {
      {0, {false, "", false}, {false, "", false}},
      {1, {true, "q", false}, {false, "q", false}},
      {2, {true, "q1", false}, {false, "q1", false}},
      {3, {true, "q1a", false}, {false, "q1a", false}},
      {4, {true, "q1ab", false}, {false, "q1ab", false}},
      {5, {true, "q1abc", false}, {false, "q1abc", false}},
      {6, {true, "q1abc", false}, {true, "q1abc", false}},
      {7, {true, "q1abc", false}, {true, "q1abc", false}},
  };
  ASSERT_EQ(std::size(cases), request.size() + 1);
  for (const auto& c : cases) {
    for (const bool end : {true, false}) {
      const ReadOutcome want = end ? c.ended : c.open;
      const ReadOutcome got = ReadFromPair(request.substr(0, c.cut), end);
      EXPECT_EQ(got.got, want.got) << c.cut << (end ? " ended" : " open");
      if (!want.got) continue;
      EXPECT_EQ(got.text, want.text) << c.cut;
      EXPECT_EQ(got.tooLong, want.tooLong) << c.cut;
    }
  }
}

TEST(ReadCallbookLine, KeepsTheBoundAndDropsTheRest) {
  const std::string bound(kMaxCallbookLine, 'Q');
  const struct {
    std::string bytes;
    bool end;
    ReadOutcome want;
  } cases[] = {
      {bound + "\r\n", false, {true, bound, false}},
      {bound, true, {true, bound, false}},
      {bound + "X\r\n", false, {true, bound, true}},
      {bound + "X", true, {true, bound, true}},
      // Only the first line counts, whatever follows it in the same block.
      {"Q1ABC\nQ2ABC\r\n", false, {true, "Q1ABC", false}},
      {"\r\nQ1ABC\r\n", false, {true, "", false}},
      {std::string(100000, 'Q') + "\rQ1ABC\r", false, {true, bound, true}},
  };
  for (const auto& c : cases) {
    const ReadOutcome got = ReadFromPair(c.bytes, c.end);
    EXPECT_EQ(got.got, c.want.got) << c.bytes.size();
    EXPECT_EQ(got.text, c.want.text) << c.bytes.size();
    EXPECT_EQ(got.tooLong, c.want.tooLong) << c.bytes.size();
  }
}

// A line whose bytes come in several blocks, cut anywhere.
TEST(TakeCallbookBlock, LinesOverBlocks) {
  const std::string q200(200, 'Q');
  const struct {
    std::vector<std::string> blocks;
    bool whole;  // after the last block
    std::string text;
    bool tooLong;
  } cases[] = {
      {{"Q1", "ABC", "\r\n"}, true, "Q1ABC", false},
      {{"Q1", "ABC\rQ2ABC\r\n"}, true, "Q1ABC", false},
      {{"Q1", "", "ABC"}, false, "Q1ABC", false},
      {{q200, q200.substr(0, 56) + "\n"}, true, q200 + q200.substr(0, 56), false},
      {{q200, q200.substr(0, 57) + "\n"}, true, q200 + q200.substr(0, 56), true},
      {{q200, q200, "\r"}, true, q200 + q200.substr(0, 56), true},
      {{q200, q200, "X"}, false, q200 + q200.substr(0, 56), true},
  };
  for (const auto& c : cases) {
    CallbookLine line;
    bool whole = false;
    for (std::size_t i = 0; i < c.blocks.size(); ++i) {
      whole = TakeCallbookBlock(c.blocks[i], &line);
      // Only the last block of each case ends the line.
      if (i + 1 < c.blocks.size()) {
        EXPECT_FALSE(whole) << c.text.size() << " block " << i;
      }
    }
    EXPECT_EQ(whole, c.whole) << c.text.size();
    EXPECT_EQ(line.text, c.text);
    EXPECT_EQ(line.tooLong, c.tooLong) << c.text.size();
  }
}

int g_reads = 0;
ssize_t CountedRead(int fd, void* buf, size_t n) {
  ++g_reads;
  return LinuxPlatform().read(fd, buf, n);
}

class CountedReads : public ::testing::Test {
 protected:
  void SetUp() override {
    g_reads = 0;
    Platform().read = CountedRead;
  }
  void TearDown() override { RestoreLinuxPlatform(); }
};

// A line that is there whole is read in blocks, not a byte at a time.
TEST_F(CountedReads, ReadsInBlocks) {
  const struct {
    std::string bytes;
    bool end;
    int most;  // read calls
  } cases[] = {
      {"Q1ABC\r\n", false, 1},
      {"Q1ABC", true, 2},
      {std::string(300, 'Q') + "\r\n", false, 1},
      // At least 4 KiB a read.
      {std::string(std::size_t{64} * 1024, 'Q') + "\r\n", false, 17},
  };
  for (const auto& c : cases) {
    g_reads = 0;
    const ReadOutcome got = ReadFromPair(c.bytes, c.end);
    EXPECT_TRUE(got.got) << c.bytes.size();
    EXPECT_GE(g_reads, 1) << c.bytes.size();
    EXPECT_LE(g_reads, c.most) << c.bytes.size();
  }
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
  // With `shut`, the client shuts its side down after the request.
  std::string Ask(const std::string& bytes, double seconds = 8, bool shut = false) {
    if (!bytes.empty() && ::send(client, bytes.data(), bytes.size(), MSG_NOSIGNAL) !=
                              static_cast<ssize_t>(bytes.size()))
      ADD_FAILURE() << "cannot send";
    if (shut) ::shutdown(client, SHUT_WR);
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
  // A fresh Jnos for each case, because a server process answers one line and exits.
  for (const auto& c : cases) {
    Jnos jnos;
    EXPECT_EQ(jnos.Ask(c.request), c.answer) << c.request;
    EXPECT_TRUE(jnos.closed) << c.request;
  }
}

// A client that ends its side after the request, with or without a line
// end, is answered all the same.
TEST(KestroCallbook, AnswersALastLineEndedByTheConnectionsEnd) {
  for (const char* request : {"Q1ABC", "q1abc", "Q1ABC\r\n"}) {
    Jnos jnos;
    EXPECT_EQ(jnos.Ask(request, 8, true), kFound) << request;
    EXPECT_TRUE(jnos.closed) << request;
  }
  // Nothing asked: nothing answered.
  Jnos jnos;
  EXPECT_EQ(jnos.Ask("", 8, true), "");
  EXPECT_TRUE(jnos.closed);
}

// A line of a megabyte is no request: it gets the hint that a line of
// 257 bytes gets, and is not held until the time-out.
TEST(KestroCallbook, AnswersAMegabyteLine) {
  std::string hint;
  {
    Jnos jnos;
    hint = jnos.Ask(std::string(kMaxCallbookLine + 1, 'Q') + "\r\n");
    EXPECT_TRUE(jnos.closed);
    EXPECT_NE(hint.find("WP ? for help\r\n"), std::string::npos) << hint;
  }
  const std::string megabyte(std::size_t{1} << 20, 'Q');
  for (const bool end : {false, true}) {
    Jnos jnos;
    EXPECT_EQ(jnos.Ask(end ? megabyte : megabyte + "\r\n", 8, end), hint) << end;
    EXPECT_TRUE(jnos.closed) << end;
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
    // Nothing is sent, so the server's own limit of 1 second must end the connection. The 4
    // seconds allowed below leave room for process start and still fall short of the 5 that Ask
    // would wait.
    EXPECT_EQ(jnos.Ask("", 5), "");
    EXPECT_TRUE(jnos.closed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
  }
  {
    Jnos jnos({"--timeout", "1"});
    // No line end ever comes: the server keeps 256 of the 100000 bytes, reads on, and stops at its
    // deadline without an answer.
    EXPECT_EQ(jnos.Ask(std::string(100000, 'Q'), 5), "");
    EXPECT_TRUE(jnos.closed);
  }
}

// These requests only have to get some answer, without a 0xFF byte, and a closed connection; the
// wording is not checked.
TEST(KestroCallbook, HostileRequests) {
  // The 300 letters exceed the 256-byte line limit. The explicit length 8 keeps the NUL and what
  // follows it; built from the literal alone, the string would end after "Q1".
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
  // The server starts in the background, so its socket file is polled for, up to 500 times 10 ms,
  // about 5 seconds. Asking earlier could get "Search not available".
  for (int i = 0; i < 500 && !up; ++i) {
    up = ::access((run + "/samapi-99.sock").c_str(), F_OK) == 0;
    if (!up) ::usleep(10000);
  }
  ASSERT_TRUE(up);
  // The last two cases hold a quote and percent signs: taken as part of an SQL statement or as
  // LIKE wildcards they could match many rows, so "No call matches" shows they were treated as
  // plain text.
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
  // Waiting for the exit before the next request makes sure samd is really gone, and checks that
  // SIGTERM ends it with status 0.
  EXPECT_EQ(testing::WaitFor(serve, 10), 0);
  // Stopped: not available, at once.
  Jnos jnos({}, run);
  // Same socket directory as before, so the only difference from the cases above is that nothing
  // serves it any more.
  EXPECT_EQ(jnos.Ask("S JACKSON\r\n"), "Search not available\r\n");
}

}  // namespace
}  // namespace kestro::adapter
