/*
 * Checks the path from typed words to the reply, and the line the sysop gets when something fails.
 * The classification, host and help-file tests compare results with tables of inputs, the help
 * files being written to a temporary directory. The two tests that involve the log open a LogSink
 * on kSysopLogSocket before the code under test runs, because SysopLine ignores a send that nobody
 * receives. The last test runs the real kestro and compares AnswerRequest with a direct AskKestro,
 * first without samd's directory and then with a table in it.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "adapter/adapter.h"
#include "samapi/table.h"
#include "testing/sockets.h"
#include "testing/testing.h"

namespace kestro::adapter {
namespace {

// Each row gives the words as they arrive, the kind expected and the text handed on. Calls come
// out in upper case, searches keep the user's case, and the goodbye, empty and other kinds carry
// no text.
TEST(ClassifyRequest, WhatUsersType) {
  struct Case {
    std::vector<std::string> words;
    RequestKind kind;
    std::string text;
  };
  const RequestKind kCall = RequestKind::kCall;
  const RequestKind kOther = RequestKind::kOther;
  // Some refusals take several steps. "Q0//MM/0" loses "/0" and then "/MM", and the "Q0/" left
  // over is refused for its last slash. The row with 80 times "x" is 86 bytes long and is refused
  // for its length alone, since words after a call are otherwise ignored.
  const Case cases[] = {
      {{"Q1ABC"}, kCall, "Q1ABC"},
      {{"q1abc\r"}, kCall, "Q1ABC"},
      {{"  Q1ABC  "}, kCall, "Q1ABC"},
      // SSIDs -0 to -15 and portable marks go; the base call is asked.
      {{"Q1ABC-0"}, kCall, "Q1ABC"},
      {{"Q1ABC-7"}, kCall, "Q1ABC"},
      {{"q1abc-15"}, kCall, "Q1ABC"},
      {{"Q1ABC-16"}, kOther, ""},
      {{"Q1ABC-"}, kOther, ""},
      {{"Q1ABC-01"}, kOther, ""},
      {{"Q1ABC-1X"}, kOther, ""},
      {{"Q1ABC/P"}, kCall, "Q1ABC"},
      {{"Q1ABC/M"}, kCall, "Q1ABC"},
      {{"Q1ABC/MM"}, kCall, "Q1ABC"},
      {{"Q1ABC/QRP"}, kCall, "Q1ABC"},
      {{"q1abc/qrp"}, kCall, "Q1ABC"},
      {{"Q1ABC/3"}, kCall, "Q1ABC"},
      {{"Q1ABC/P-5"}, kCall, "Q1ABC"},
      // Every portable mark goes, so that a base call is its own base call.
      {{"Q1ABC/P/P"}, kCall, "Q1ABC"},
      {{"Q1ABC/MM/3"}, kCall, "Q1ABC"},
      {{"Q0//MM/0"}, kOther, ""},
      {{"VE3/Q1ABC"}, kCall, "VE3/Q1ABC"},
      {{"Q1ABC/"}, kOther, ""},
      {{"/Q1ABC"}, kOther, ""},
      {{"/P"}, kOther, ""},
      // Words after the call are ignored; a leading WP is skipped.
      {{"Q1ABC", "please"}, kCall, "Q1ABC"},
      {{"Q1ABC please"}, kCall, "Q1ABC"},
      {{"WP", "Q1ABC"}, kCall, "Q1ABC"},
      {{"wp q1abc-5"}, kCall, "Q1ABC"},
      {{"Q1ABC ?"}, kCall, "Q1ABC"},
      // Searches go whole to samd.
      {{"Q1ABC?"}, RequestKind::kSearch, "Q1ABC?"},
      {{"S", "Smith,", "Boston"}, RequestKind::kSearch, "S Smith, Boston"},
      {{" WP s smith "}, RequestKind::kSearch, "s smith"},
      {{"*Q1ABC"}, RequestKind::kSearch, "*Q1ABC"},
      {{"Q1ABC", "Q2BBC"}, kCall, "Q1ABC"},
      // kestro's own requests.
      {{"?"}, RequestKind::kHelp, "?"},
      {{"h"}, RequestKind::kHelp, "?"},
      {{"HELP", "me"}, RequestKind::kHelp, "?"},
      {{"WP ?"}, RequestKind::kHelp, "?"},
      {{"i"}, RequestKind::kInfo, "I"},
      {{"INFO"}, RequestKind::kInfo, "I"},
      {{"B"}, RequestKind::kGoodbye, ""},
      {{"bye"}, RequestKind::kGoodbye, ""},
      {{" q "}, RequestKind::kGoodbye, ""},
      {{"B", "Q1ABC"}, kOther, ""},
      {{}, RequestKind::kEmpty, ""},
      {{"", "  ", "\r"}, RequestKind::kEmpty, ""},
      // Neither a call nor a request of kestro's: the hint.
      {{"WP"}, kOther, ""},
      {{"please"}, kOther, ""},
      {{"73"}, kOther, ""},
      {{"ABC"}, kOther, ""},
      {{"Q$I9Z"}, kOther, ""},
      {{"@EVIL", "<Q9BAD>", "*Q1ABC"}, kOther, ""},
      {{"Q1<AB>"}, kOther, ""},
      {{"Q1ABCDEFGHIJ"}, kOther, ""},
      {{"Q1\tABC"}, kOther, ""},
      {{"Q1ABC\x01"}, kOther, ""},
      {{"Q1ABC\x7f"}, kOther, ""},
      {{"Q1ABC " + std::string(80, 'x')}, kOther, ""},
      {{"/EX"}, kOther, ""},
      {{"$(id)"}, kOther, ""},
      {{"\xc4\x99"
        "1ABC"},
       kOther,
       ""},
  };
  for (const Case& c : cases) {
    // Brackets show where each word begins and ends, so a failing row with blanks or several words
    // can be told from its neighbours.
    std::string shown;
    for (const std::string& w : c.words) shown += "[" + w + "]";
    const Request request = ClassifyRequest(c.words);
    EXPECT_EQ(request.kind, c.kind) << shown;
    EXPECT_EQ(request.text, c.text) << shown;
  }
}

// Cuts the line after each byte, from nothing to all 21, as if input had stopped there. A call
// that comes out must be its own base call, and any other outcome must carry no text: "wp q" is a
// goodbye, "wp" alone is of the other kind.
TEST(ClassifyRequest, EveryCutOfARequestIsClassified) {
  // Passed as a single word, so the splitting at blanks is left to ClassifyRequest.
  const std::string line = "wp q1abc-15/qrp extra";
  for (std::size_t n = 0; n <= line.size(); ++n) {
    const Request request = ClassifyRequest({line.substr(0, n)});
    if (request.kind == RequestKind::kCall) {
      EXPECT_TRUE(BaseCall(request.text) == request.text) << n;
    } else {
      EXPECT_EQ(request.text, "") << n;
    }
  }
}

TEST(PgHostOfCall, FbbAddsAnSsidLinBpqDoesNot) {
  EXPECT_EQ(PgHostOfCall("Q1USR-0", Host::kAuto), Host::kFbb);
  EXPECT_EQ(PgHostOfCall("q1usr-12", Host::kAuto), Host::kFbb);
  EXPECT_EQ(PgHostOfCall("Q1USR", Host::kAuto), Host::kLinBpq);
  // A dash with nothing behind it is no SSID.
  EXPECT_EQ(PgHostOfCall("Q1USR-", Host::kAuto), Host::kLinBpq);
  EXPECT_EQ(PgHostOfCall("", Host::kAuto), Host::kLinBpq);
  // A configured host wins even where the call's form points to the other one.
  EXPECT_EQ(PgHostOfCall("Q1USR-0", Host::kLinBpq), Host::kLinBpq);
  EXPECT_EQ(PgHostOfCall("Q1USR", Host::kFbb), Host::kFbb);
}

TEST(ReadHelpText, CrLfLineEndsAndOnlyOrdinaryFiles) {
  testing::TempDir dir;
  AdapterSettings settings;
  // Only the session path gets a file; the loop below rewrites that same file for each row.
  settings.help[static_cast<int>(UserPath::kSession)] = dir.File("session.txt");
  struct Case {
    std::string file;
    std::string text;
  };
  // The third row mixes the line ends: the lone CR, the CR LF pair and the last LF each give one
  // CR LF. The second gains the line end it lacks, and the empty file gains nothing.
  const Case cases[] = {
      {"a\nb\n", "a\r\nb\r\n"},
      {"a\r\nb", "a\r\nb\r\n"},
      {"a\rb\r\n\n", "a\r\nb\r\n\r\n"},
      {"", ""},
  };
  for (const Case& c : cases) {
    testing::WriteFile(dir.File("session.txt"), c.file);
    std::string text;
    std::string error;
    ASSERT_TRUE(ReadHelpText(settings, UserPath::kSession, &text, &error)) << error;
    EXPECT_EQ(text, c.text);
  }
  ::unlink(dir.File("session.txt").c_str());
  std::string text;
  std::string error;
  EXPECT_FALSE(ReadHelpText(settings, UserPath::kSession, &text, &error));
  EXPECT_EQ(error, dir.File("session.txt") + ": cannot read: No such file or directory");
  // The same name now belongs to a directory, so the reason changes from a missing file to a wrong
  // kind of file.
  testing::MakeDirectory(dir.File("session.txt"));
  EXPECT_FALSE(ReadHelpText(settings, UserPath::kSession, &text, &error));
  EXPECT_EQ(error, dir.File("session.txt") + ": not an ordinary file");
}

TEST(SysopLine, GoesToTheSystemLogOnly) {
  testing::LogSink log(kSysopLogSocket);
  SysopLine("kestro-pg", "settings: line 2\x1b[2J\n");
  const std::vector<std::string> messages = log.Messages();
  ASSERT_EQ(messages.size(), 1U);
  // The escape byte and the final line feed each become "?", while the printable "[2J" between
  // them stays.
  EXPECT_EQ(testing::LogLine(messages[0]), "kestro-pg: settings: line 2?[2J?");
  // The process id is looked for in the raw message, as the shortened line compared above does not
  // show it.
  const std::string pid = "kestro-pg[" + std::to_string(::getpid()) + "]: ";
  EXPECT_NE(messages[0].find(pid), std::string::npos) << messages[0];
}

// A call's answer without samd says that it holds no licence data, and
// the sysop is told what failed and where; every other reply, and a call's
// answer with samd, is kestro's alone.
TEST(AnswerRequest, ACallWithoutSamdSaysSoAndTellsTheSysop) {
  testing::TempDir dir;
  testing::MakeDataDir(dir.path);
  AdapterSettings settings;
  settings.workdir = dir.path;
  settings.kestro = testing::KestroBinary();
  settings.samapiDir = dir.File("sam");  // samd's directory, while samd is stopped
  const char* old = std::getenv("SAMAPI_DIR");
  // Copied at once, because AnswerRequest sets SAMAPI_DIR in this very process and the pointer
  // from getenv may not outlive that.
  const std::string oldDir = old != nullptr ? old : "";
  // The yardstick for the comparisons: kestro's reply to the same text, fetched without
  // AnswerRequest and so without a notice or a log line.
  const auto kestroAlone = [&](const std::string& text) {
    std::string reply;
    std::string error;
    EXPECT_TRUE(AskKestro(settings, "Q1USR", text, &reply, &error)) << error;
    return reply;
  };
  testing::LogSink log(kSysopLogSocket);
  for (const char* call : {"Q1ABC", "Q9ZZZ"}) {
    EXPECT_EQ(
        AnswerRequest(settings, "kestro-pg", UserPath::kFbbPg, "Q1USR", ClassifyRequest({call})),
        std::string(kNoLicenceDataLine) + "\r\n" + kestroAlone(call));
    const std::vector<std::string> messages = log.Messages();
    ASSERT_EQ(messages.size(), 1U) << call;
    EXPECT_EQ(testing::LogLine(messages[0]),
              "kestro-pg: lookups have no licence data: no samd directory " + dir.File("sam") +
                  " for " + dir.File("sam") + "/samapi-99.sock");
  }
  // None of these is a call, so no notice is added though samd is still missing. No help file is
  // set, so "?" goes to kestro too, and "please" is asked as an empty request.
  for (const char* line : {"I", "?", "please"}) {
    EXPECT_EQ(
        AnswerRequest(settings, "kestro-pg", UserPath::kFbbPg, "Q1USR", ClassifyRequest({line})),
        kestroAlone(ClassifyRequest({line}).text))
        << line;
  }
  EXPECT_EQ(log.Messages(200), std::vector<std::string>());

  // samd's answer table in place: kestro answers from it.
  testing::MakeDirectory(dir.File("sam"));
  const int fd = ::open(dir.File("sam/samapi-99.table").c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // Finished without a single entry: the test needs a table that can be opened, not one that knows
  // the call.
  samapi::TableBuilder builder(fd);
  ASSERT_TRUE(builder.Finish(0, "EDITION    ")) << builder.Error();
  ::close(fd);
  // The same call as in the first round, now without the notice in front.
  EXPECT_EQ(
      AnswerRequest(settings, "kestro-pg", UserPath::kFbbPg, "Q1USR", ClassifyRequest({"Q1ABC"})),
      kestroAlone("Q1ABC"));
  EXPECT_EQ(log.Messages(200), std::vector<std::string>());
  if (old != nullptr) ::setenv("SAMAPI_DIR", oldDir.c_str(), 1);
}

}  // namespace
}  // namespace kestro::adapter
