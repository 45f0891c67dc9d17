#include "kestro-fbb-server/fbb_server.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adapter/adapter_testing.h"
#include "testing/testing.h"

namespace kestro::adapter {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// A request file in FBB's form: LF after the first two lines, CR LF in the
// body, an empty line and /EX.
std::string RequestFile(const std::string& sender, const std::string& title,
                        const std::vector<std::string>& body) {
  std::string text = "SP KESTRO < " + sender + "\n" + title + "\n";
  for (const std::string& line : body) text += line + "\r\n";
  return text + "\r\n/EX\n";
}

TEST(CallOfLine, Table) {
  struct Case {
    const char* line;
    const char* call;
  };
  const Case cases[] = {
      {"Q1ABC", "Q1ABC"},
      {"q1abc", "Q1ABC"},
      {"Q1ABC ?", "Q1ABC"},
      {"  Q1ABC?  ", "Q1ABC"},
      {"Q1ABC\r", "Q1ABC"},
      {"Q1AB/P", "Q1AB/P"},
      {"?", ""},
      {"", ""},
      {"HELLO", ""},
      {"73 de Q1ABC", ""},
      {"Q1ABC Q2BBC", ""},
      {"@Q1ABC", ""},
      {"Q1<AB>", ""},
      {"*Q1ABC", ""},
      {"Q1ABC ? ?", ""},
      {"Q1ABCDEFGHIJ", ""},
      {"Q1\tABC", ""},
      {"/EX", ""},
      {"73", ""},
      {"ABC", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CallOfLine(c.line), c.call) << c.line;
}

TEST(ParseMailRequest, FbbRequestFile) {
  MailRequest request;
  std::string error;
  ASSERT_TRUE(ParseMailRequest(
      RequestFile("Q1USR", "who is", {"Q1ABC", "q2bbc ?", "thanks", "", "73"}), &request, &error))
      << error;
  EXPECT_EQ(request.server, "KESTRO");
  EXPECT_EQ(request.sender, "Q1USR");
  EXPECT_EQ(request.title, "who is");
  EXPECT_EQ(request.calls, (std::vector<std::string>{"Q1ABC", "Q2BBC"}));
}

TEST(ParseMailRequest, StopsAtExAndCapsCalls) {
  std::vector<std::string> body = {"Q1ABC", "/EX", "Q2BBC"};
  MailRequest request;
  std::string error;
  ASSERT_TRUE(ParseMailRequest(RequestFile("Q1USR", "t", body), &request, &error));
  EXPECT_EQ(request.calls, (std::vector<std::string>{"Q1ABC"}));
  body.clear();
  for (int i = 0; i < 30; ++i) body.push_back("Q" + std::to_string(i) + "AB");
  ASSERT_TRUE(ParseMailRequest(RequestFile("Q1USR", "t", body), &request, &error));
  EXPECT_EQ(request.calls.size(), kMaxMailCalls);
}

TEST(ParseMailRequest, RefusesWhatNamesNoSender) {
  const std::string cases[] = {
      "",
      "SP KESTRO\nt\n",
      "SP KESTRO < \nt\n",
      "SP KESTRO < Q1<X>\nt\n",
      "SB KESTRO < Q1USR\nt\n",
      "SP < Q1USR\nt\n",
  };
  for (const std::string& text : cases) {
    MailRequest request;
    std::string error;
    EXPECT_FALSE(ParseMailRequest(text, &request, &error)) << text;
    EXPECT_FALSE(error.empty());
  }
  MailRequest request;
  std::string error;
  ASSERT_TRUE(ParseMailRequest("SP KESTRO < Q1USR-3 @Q1BBS\nt\nQ1ABC\r\n", &request, &error));
  EXPECT_EQ(request.sender, "Q1USR");
}

TEST(ImportMessage, TextCannotEndTheMessage) {
  MailRequest request;
  request.server = "KESTRO";
  request.sender = "Q1USR";
  request.title = "who is";
  EXPECT_EQ(ImportMessage(request, "Call = Q1ABC\r\n/EX\r\n/ex more\r\nLoc = x\x1ay\r\n\r\nend"),
            "SP Q1USR < KESTRO\nRe: who is\nCall = Q1ABC\n /EX\n /ex more\nLoc = xy\n\nend\n/EX\n");
  request.title = "";
  EXPECT_EQ(ImportMessage(request, ""), "SP Q1USR < KESTRO\nKestro White Pages\n/EX\n");
  request.title = std::string(70, 'x');
  EXPECT_EQ(ImportMessage(request, "a\r\n"),
            "SP Q1USR < KESTRO\nRe: " + std::string(56, 'x') + "\na\n/EX\n");
}

TEST(AppendToImport, ConcurrentMessagesStayWhole) {
  TempDir dir;
  const std::string import = dir.File("mail.in");
  constexpr int kWriters = 8;
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::string message = "SP Q" + std::to_string(w) + "USR < KESTRO\nt\n";
      for (int i = 0; i < 2000; ++i) message += std::to_string(w) + " line of text\n";
      message += "/EX\n";
      std::string error;
      for (int k = 0; k < 5; ++k) {
        if (!AppendToImport(import, message, &error)) ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const std::string bytes = ReadFile(import);
  // Every message is one run of its writer's lines.
  std::size_t at = 0;
  int messages = 0;
  while (at < bytes.size()) {
    ASSERT_EQ(bytes.compare(at, 4, "SP Q"), 0) << at;
    const char writer = bytes[at + 4];
    const std::size_t end = bytes.find("/EX\n", at);
    ASSERT_NE(end, std::string::npos);
    const std::string body = bytes.substr(at, end - at);
    EXPECT_EQ(body.find(std::string("\n") + static_cast<char>(writer == '0' ? '1' : '0') + " "),
              std::string::npos);
    at = end + 4;
    ++messages;
  }
  EXPECT_EQ(messages, kWriters * 5);
}

struct Server {
  Server() {
    testing::MakeDataDir(dir.path);
    WriteFile(dir.File("wp/1C.WP"), "C~Q1ABC Q~Q1BBS O~261223 E~270323 N~Ann Z~99901 L~/EX\r\n");
    testing::MakeDirectory(dir.File("sdir"));
    WriteFile(dir.File("k.conf"), "workdir = " + dir.path +
                                      "\nkestro = " + testing::KestroBinary() +
                                      "\nimport = " + dir.File("mail.in") + "\n");
  }
  testing::RunResult Run(const std::string& request) {
    WriteFile(dir.File("sdir/req.txt"), request);
    testing::RunOptions options;
    options.binary = KESTRO_FBB_SERVER_BINARY;
    options.env = {{"KESTRO_PG_CONF", dir.File("k.conf")}};
    return testing::Run(dir.File("sdir"), {"req.txt"}, options);
  }
  TempDir dir;
};

TEST(KestroFbbServer, AnswersEachCallInOneMessage) {
  Server server;
  const testing::RunResult run =
      server.Run(RequestFile("Q1USR", "WP please", {"Q1ABC ?", "Q9ZZZ", "cheers"}));
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(ReadFile(server.dir.File("mail.in")),
            "SP Q1USR < KESTRO\nRe: WP please\n"
            "Wpage data\n==========\nCall     = Q1ABC\nName     = Ann\nHome BBS = Q1BBS\n"
            "Zipcode  = 99901\nLocation = /EX\nUpdated  = 261223\nExpires  = 270323\n\n"
            "Sysop note\n\n"
            "Sorry, Q1USR, no Wpage data on file for Q9ZZZ\n\nSysop note\n/EX\n");
  EXPECT_FALSE(testing::PathExists(server.dir.File("sdir/req.txt")));
  EXPECT_EQ(testing::ListDirectory(server.dir.path),
            (std::vector<std::string>{"KESTRO.CFG", "help", "k.conf", "mail.in", "sdir", "wp"}));
}

TEST(KestroFbbServer, NoCallGetsTheHint) {
  Server server;
  EXPECT_EQ(server.Run(RequestFile("Q1USR", "hello", {"hello there"})).exitStatus, 0);
  EXPECT_EQ(ReadFile(server.dir.File("mail.in")),
            "SP Q1USR < KESTRO\nRe: hello\n*** What ?\nWP ? for help\n\n"
            "Put one call sign on each line of the message.\n/EX\n");
}

TEST(KestroFbbServer, FailuresWarnTheSysop) {
  Server server;
  const testing::RunResult bad = server.Run("garbage\n");
  EXPECT_EQ(bad.exitStatus, 1);
  EXPECT_FALSE(testing::PathExists(server.dir.File("sdir/req.txt")));
  EXPECT_FALSE(testing::PathExists(server.dir.File("mail.in")));
  WriteFile(server.dir.File("k.conf"), "workdir = relative\n");
  EXPECT_EQ(server.Run(RequestFile("Q1USR", "t", {"Q1ABC"})).exitStatus, 1);
  EXPECT_FALSE(testing::PathExists(server.dir.File("mail.in")));
  testing::RunOptions options;
  options.binary = KESTRO_FBB_SERVER_BINARY;
  EXPECT_EQ(testing::Run(server.dir.path, {}, options).exitStatus, 2);
  EXPECT_EQ(testing::Run(server.dir.path, {"none.txt"}, options).exitStatus, 1);
}

}  // namespace
}  // namespace kestro::adapter
