// Searches end to end on every adapter path, each program run as its
// host runs it, against a real samd serve: kestro-pg in FBB's form and in
// LinBPQ's (sh -c, an empty environment), kestro-session, the FBB mail
// server, and kestro-callbook.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/process.h"
#include "testing/testing.h"

namespace kestro::adapter {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

int Lines(const std::string& text, char end) {
  int n = 0;
  for (char c : text) n += c == end ? 1 : 0;
  return n;
}

class AdapterSearch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root = new TempDir;
    const std::string r = root->path;
    db = r + "/sam.db";
    run = r + "/run";
    testing::MakeDirectory(r + "/kestro", 0755);
    testing::MakeDataDir(r + "/kestro");
    testing::Captured c = testing::ImportFccFixture(SAMD_BINARY, db, r);
    ASSERT_EQ(c.status, 0) << c.out;
    // 60 calls in one town, one with a "$" in its name.
    const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    for (int i = 0; i < 60; ++i) {
      const std::string call = std::string("Q8A") + kLetters[i / 26] + kLetters[i % 26];
      c = testing::RunCaptured(
          {SAMD_BINARY, "add", "--db", db, call, i == 0 ? "last=DOLLAR$" : "last=CAPPER",
           "first=Al", "city=Captown", "state=QX"},
          {}, r, 60000, true);
      ASSERT_EQ(c.status, 0) << c.out;
    }
    serve = testing::ServeSamd(SAMD_BINARY, db, run, r + "/serve.log");
    ASSERT_NE(serve, -1) << ReadFile(r + "/serve.log");
    for (const char* host : {"fbb", "linbpq"})
      WriteFile(r + "/" + host + ".conf",
                "workdir = " + r + "/kestro\nkestro = " + testing::KestroBinary() +
                    "\nhost = " + host + "\nimport = " + r + "/import.txt\n");
  }
  static void TearDownTestSuite() {
    if (serve > 0) {
      ::kill(serve, SIGTERM);
      (void)testing::WaitFor(serve, 10);
    }
    delete root;
    root = nullptr;
  }
  static std::vector<std::string> Env(const std::string& host, const std::string& samDir = "") {
    return {"KESTRO_PG_CONF=" + root->path + "/" + host + ".conf",
            "SAMAPI_DIR=" + (samDir.empty() ? run : samDir)};
  }
  // kestro-pg as FBB runs it: CALL-SSID LEVEL FLAGS RECORD WORDS...
  static std::string FbbPg(const std::vector<std::string>& words, const std::string& samDir = "") {
    std::vector<std::string> argv = {KESTRO_PG_BINARY, "Q1USR-0", "0", "0", "0"};
    argv.insert(argv.end(), words.begin(), words.end());
    const testing::Captured c = testing::RunCaptured(argv, Env("fbb", samDir), root->path, 10000);
    EXPECT_EQ(c.status, 0);
    return c.out;
  }
  // As LinBPQ runs it: sh -c "PROGRAM CALL LEVEL 0 0 TEXT" with an empty
  // environment, standard output and error in one pipe, at level 1 (a line
  // of the dialogue after its prompt). The settings and socket directory a
  // sysop's build has by default come on the line.
  static std::string LinBpqPg(const std::string& text) {
    const std::string line = "KESTRO_PG_CONF=" + root->path + "/linbpq.conf SAMAPI_DIR=" + run +
                             " " + KESTRO_PG_BINARY + " Q1USR 1 0 0 " + text;
    const testing::Captured c = testing::RunCaptured({"/bin/sh", "-c", line}, {}, "/", 5000, true);
    EXPECT_EQ(c.status, 1);
    return c.out;
  }

  static TempDir* root;
  static std::string db, run;
  static pid_t serve;
};

TempDir* AdapterSearch::root = nullptr;
std::string AdapterSearch::db;
std::string AdapterSearch::run;
pid_t AdapterSearch::serve = -1;

// "$" doubled, which FBB shows as one "$" again.
const std::string kDollar = "Q8AAA            AL DOLLAR$$            CAPTOWN QX (added here)\n";

TEST_F(AdapterSearch, FbbPg) {
  const std::string many = FbbPg({"S", "CAPPER"});
  EXPECT_EQ(Lines(many, '\n'), 21) << many;
  EXPECT_EQ(many.substr(0, 17), "Q8AAB            ");
  EXPECT_EQ(many.substr(many.size() - 27), "39 more: narrow the search\n");
  EXPECT_EQ(FbbPg({"s", "dollar"}), kDollar);
  EXPECT_EQ(FbbPg({"Q8AA?"}).substr(0, kDollar.size()), kDollar);
  EXPECT_EQ(FbbPg({"S", ",,,,99045"}), "A5KV   Technician DAVID Z JACKSON      SPRINGFIELD FL\n");
  EXPECT_EQ(FbbPg({"S", "NOBODY"}), "No call matches\n");
  EXPECT_EQ(FbbPg({"S"}).substr(0, 25), "Search by name and place:");
  // Hostile text stays text: SQL, LIKE marks, long fields.
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"S", "'", "OR", "1=1", "--"},
        {"S", "%,,%"},
        {"S", "__"},
        {"S", "CAP%"},
        {"S", "\"x\");", "DROP", "TABLE", "licence;"}}) {
    EXPECT_EQ(FbbPg(words), "No call matches\n") << words[1];
  }
  EXPECT_EQ(FbbPg({"S", std::string(70, 'C')}).substr(0, 25), "Search by name and place:");
  // Without samd: at once, and a lookup still answers, saying that it
  // has no licence data.
  const std::string sorry = "Sorry, Q1USR, no Wpage data on file for Q9ZZZ\r\n\r\nSysop note\r\n";
  EXPECT_EQ(FbbPg({"Q9ZZZ"}), sorry);
  EXPECT_EQ(FbbPg({"S", "CAPPER"}, root->path + "/none"), "Search not available\n");
  EXPECT_EQ(FbbPg({"Q9ZZZ"}, root->path + "/none"),
            "Licence data not available now, tell the sysop\r\n" + sorry);
}

TEST_F(AdapterSearch, LinBpqPg) {
  const std::string many = LinBpqPg("S CAPPER");
  EXPECT_EQ(Lines(many, '\r'), 21) << many;
  EXPECT_EQ(many.find('\n'), std::string::npos);
  EXPECT_EQ(LinBpqPg("S ,,captown,qx").substr(0, 5), "Q8AAA");
  EXPECT_EQ(LinBpqPg("k0q?"), "K0QB   Extra     LISA R JONES          RIVERSIDE CA\r");
  EXPECT_EQ(LinBpqPg("S ,,RIVERSIDE,CA"), "K0QB   Extra     LISA R JONES          RIVERSIDE CA\r");
}

TEST_F(AdapterSearch, Session) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  testing::SpawnOptions options;
  options.inputFd = fds[1];
  options.outputFd = fds[1];
  options.errorFd = 2;
  const pid_t pid = testing::Spawn({KESTRO_SESSION_BINARY}, Env("linbpq"), options);
  ::close(fds[1]);
  const std::string bytes = "Q1USR\rS JACKSON,LINDA\rS CAPPER\rq8a*\rB\r";
  ASSERT_EQ(::send(fds[0], bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
  std::string got;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  EXPECT_EQ(testing::WaitFor(pid, 10), 0);
  EXPECT_NE(got.find("\rAE4JLZ Extra     LINDA D JACKSON       FAIRVIEW FL\r"), std::string::npos)
      << got;
  EXPECT_NE(got.find("\r39 more: narrow the search\r"), std::string::npos) << got;
  EXPECT_NE(got.find("\r40 more: narrow the search\r"), std::string::npos) << got;
}

TEST_F(AdapterSearch, FbbMailServer) {
  const std::string r = root->path;
  std::string body = "SEARCH CAPPER\r\nsearch ,,captown,qx\r\nS ,,RIVERSIDE,CA\r\n";
  for (int i = 0; i < 30; ++i) body += "K0QB\r\n";
  WriteFile(r + "/l_serv01.in", "SP KESTRO < Q1USR\nWho\n" + body + "\n/EX\n");
  ::unlink((r + "/import.txt").c_str());
  const testing::Captured c = testing::RunCaptured({KESTRO_FBB_SERVER_BINARY, r + "/l_serv01.in"},
                                                   Env("fbb"), r, 20000, true);
  ASSERT_EQ(c.status, 0) << c.out;
  const std::string message = ReadFile(r + "/import.txt");
  // 50 matches a search, then the rest; every search one of the 20 lines.
  EXPECT_NE(message.find("\n9 more: narrow the search\n"), std::string::npos) << message;
  EXPECT_NE(message.find("\n10 more: narrow the search\n"), std::string::npos) << message;
  EXPECT_NE(message.find("\nK0QB   Extra     LISA R JONES          RIVERSIDE CA\n"),
            std::string::npos);
  std::size_t lookups = 0;
  for (std::size_t at = 0; (at = message.find("Call     = K0QB", at)) != std::string::npos; ++at)
    ++lookups;
  EXPECT_EQ(lookups, 17u);
  EXPECT_EQ(message.substr(message.size() - 4), "/EX\n");
}

}  // namespace
}  // namespace kestro::adapter
