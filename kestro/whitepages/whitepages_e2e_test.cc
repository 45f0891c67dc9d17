// End-to-end runs of the built kestro against White Pages directories, SAM
// absent. Every run checks that the White Pages files are left as they were.
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/testing.h"

namespace kestro {
namespace {

using testing::PathExists;
using testing::ReadFile;
using testing::RunResult;
using testing::WriteFile;

const std::string kAnnAnswer =
    "Wpage data\r\n"
    "==========\r\n"
    "Call     = Q1ABC\r\n"
    "Name     = Ann\r\n"
    "Home BBS = Q1BBS.#QX.NOAM\r\n"
    "Zipcode  = 99901\r\n"
    "Location = Sample Town QX\r\n"
    "Updated  = 940312\r\n"
    "Expires  = 950312\r\n";

class WpEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::MakeDirectory(dir_.File("wp"));
    WriteWp("1c.wp",
            "C~Q1XYC Q~Q1BBS N~Bo L~Elsewhere\r\n"
            "C~Q1ABC Q~Q1BBS.#QX.NOAM O~940312 E~950312 N~Ann Z~99901 "
            "L~Sample Town QX\r\n");
    WriteWp("0c.wp", "C~Q1ABC N~Shared L~One File For All C\r\n");
    WriteWp("7k.wp", "C~Q9ASKX N~Xavier\r\n");
    Config("wp/", "N", "Have fun");
  }

  void Config(const std::string& wpPath, const std::string& mode, const std::string& note) {
    WriteFile(dir_.File("KESTRO.CFG"), " \r\n" + wpPath + "\r\n" + mode + "\r\n" + note + "\r\n");
  }
  void WriteWp(const std::string& name, const std::string& bytes) {
    WriteFile(dir_.File("wp/" + name), bytes);
    files_[name] = bytes;
  }

  // Runs kestro and checks what every lookup run must leave: exit status 0,
  // nothing on the screen, no ERROR.LOG, the White Pages files unchanged.
  std::string Reply(const std::vector<std::string>& args, const testing::RunOptions& options = {}) {
    const RunResult r = testing::Run(dir_.path, args, options);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.screen, "");
    EXPECT_FALSE(PathExists(dir_.File("ERROR.LOG")));
    ExpectWpUnchanged();
    const std::string reply = dir_.File(ReplyName(args));
    if (!PathExists(reply)) {
      ADD_FAILURE() << "no reply file";
      return std::string();
    }
    return ReadFile(reply);
  }
  static std::string ReplyName(const std::vector<std::string>& args) {
    std::string name = args.empty() ? "" : args[0].substr(1, args[0].find(' ') - 1);
    for (char& c : name)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return name + ".OUT";
  }
  void ExpectWpUnchanged() {
    std::vector<std::string> names;
    for (const auto& [name, bytes] : files_) {
      names.push_back(name);
      struct stat st {};
      if (::lstat(dir_.File("wp/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        EXPECT_EQ(ReadFile(dir_.File("wp/" + name)), bytes) << name;
      }
    }
    EXPECT_EQ(testing::ListDirectory(dir_.File("wp")), names);
  }

  testing::TempDir dir_;
  std::map<std::string, std::string> files_;  // sorted like ListDirectory
};

TEST_F(WpEndToEndTest, FoundCallGetsTheWhitePagesAnswer) {
  EXPECT_EQ(Reply({"@R17", "<Q1USR>", "*Q1ABC"}), kAnnAnswer + "\r\nHave fun\r\n");
  // The whole tail as one argument, and in lower case.
  EXPECT_EQ(Reply({"@r18 <q1usr> *q1abc"}), kAnnAnswer + "\r\nHave fun\r\n");
}

TEST_F(WpEndToEndTest, CallNotOnFileGetsTheSorryLine) {
  // In a file that lacks the call, and with no file at all.
  EXPECT_EQ(Reply({"@R17", "<Q1USR>", "*Q1ABE"}),
            "Sorry, Q1USR, no Wpage data on file for Q1ABE\r\n\r\nHave fun\r\n");
  EXPECT_EQ(Reply({"@R17", "[q1usr]", "*Q1ABD"}),
            "Sorry, Q1USR, no Wpage data on file for Q1ABD\r\n\r\nHave fun\r\n");
  EXPECT_EQ(Reply({"@R17", "*Q1ABD"}),
            "Sorry, , no Wpage data on file for Q1ABD\r\n\r\nHave fun\r\n");
}

TEST_F(WpEndToEndTest, LongerStoredCallIsFoundFirst) {
  EXPECT_EQ(Reply({"@R17", "<Q1USR>", "*Q9ASK"}),
            "Wpage data\r\n"
            "==========\r\n"
            "Call     = Q9ASKX\r\n"
            "Name     = Xavier\r\n"
            "Home BBS = \r\n"
            "Zipcode  = \r\n"
            "Location = \r\n"
            "Updated  = \r\n"
            "Expires  = \r\n"
            "\r\nHave fun\r\n");
}

TEST_F(WpEndToEndTest, MoreWordsAfterTheCall) {
  // The request keeps its trailing blank: the file has no letter, and only
  // the exact call followed by a blank matches.
  EXPECT_EQ(Reply({"@R17", "<Q1USR>", "*Q1ABC", "PLEASE"}),
            "Sorry, Q1USR, no Wpage data on file for Q1ABC \r\n\r\nHave fun\r\n");
  WriteWp("1.wp", "C~Q1ABCD N~Dora\r\nC~Q1ABC N~Ann L~Here\r\n");
  EXPECT_EQ(Reply({"@R17", "<Q1USR>", "*Q1ABC", "PLEASE"}),
            "Wpage data\r\n"
            "==========\r\n"
            "Call     = Q1ABC\r\n"
            "Name     = Ann\r\n"
            "Home BBS = \r\n"
            "Zipcode  = \r\n"
            "Location = Here\r\n"
            "Updated  = \r\n"
            "Expires  = \r\n"
            "\r\nHave fun\r\n");
}

TEST_F(WpEndToEndTest, LeadingBlankNeedsABlankInTheRecord) {
  EXPECT_EQ(Reply({"@R17", "<Q1USR>", "* Q1ABC"}),
            "Sorry, Q1USR, no Wpage data on file for  Q1ABC\r\n\r\nHave fun\r\n");
}

TEST_F(WpEndToEndTest, SharedFileMode) {
  Config("wp/", "S", "");
  EXPECT_EQ(Reply({"@R17", "<Q1USR>", "*Q1ABC"}),
            "Wpage data\r\n"
            "==========\r\n"
            "Call     = Q1ABC\r\n"
            "Name     = Shared\r\n"
            "Home BBS = \r\n"
            "Zipcode  = \r\n"
            "Location = One File For All C\r\n"
            "Updated  = \r\n"
            "Expires  = \r\n"
            "\r\n");
  // "SINGLE" ends in "E": the normal naming.
  Config("wp/", "single", "");
  EXPECT_EQ(Reply({"@R17", "<Q1USR>", "*Q1ABC"}), kAnnAnswer + "\r\n");
}

TEST_F(WpEndToEndTest, AbsolutePathAndUpperCaseNames) {
  testing::MakeDirectory(dir_.File("WPAGE"));
  WriteFile(dir_.File("WPAGE/1C.WP"), "C~Q1ABC N~Upper\n");
  Config(dir_.path + "/wpage/", "N", "");
  const std::string reply = Reply({"@R17", "<Q1USR>", "*Q1ABC"});
  EXPECT_NE(reply.find("Name     = Upper\r\n"), std::string::npos) << reply;
  EXPECT_EQ(ReadFile(dir_.File("WPAGE/1C.WP")), "C~Q1ABC N~Upper\n");
}

// Failures of the lookup give no answer text and reach neither the screen
// nor ERROR.LOG: the reply is the empty line and the note.
TEST_F(WpEndToEndTest, LookupFailuresAreQuiet) {
  WriteWp("1d.wp", "C~Q1ABD N~Ann");  // no line feed after the record
  WriteWp("1e.wp", std::string(32767 - 15, 'x') + "\nC~Q1ABE N~Ann\n");
  WriteWp("1f.wp", std::string(32768 - 15, 'x') + "\nC~Q1ABF N~Ann\n");
  testing::MakeDirectory(dir_.File("wp/1g.wp"));
  files_["1g.wp"] = "";
  EXPECT_EQ(Reply({"@R17", "<Q1USR>", "*Q1ABD"}), "\r\nHave fun\r\n");
  EXPECT_EQ(Reply({"@R17", "<Q1USR>", "*Q1ABE"}).substr(0, 16),
            "Wpage data\r\n====");  // 32,767 bytes: searched
  EXPECT_EQ(Reply({"@R17", "<Q1USR>", "*Q1ABF"}), "\r\nHave fun\r\n");
  EXPECT_EQ(Reply({"@R17", "<Q1USR>", "*Q1ABG"}), "\r\nHave fun\r\n");
  EXPECT_EQ(Reply({"@R17", "<Q1USR>", "*Q1A/"}), "\r\nHave fun\r\n");
  EXPECT_EQ(Reply({"@R17", "<Q1USR>", "*Q1-B"}), "\r\nHave fun\r\n");
  Config("nowhere/", "N", "Have fun");
  EXPECT_EQ(Reply({"@R17", "<Q1USR>", "*Q1ABC"}), "\r\nHave fun\r\n");
  Config("wp/deeper/", "N", "");
  EXPECT_EQ(Reply({"@R17", "<Q1USR>", "*Q1ABC"}), "\r\n");
}

// A pipe in place of a file is not opened, so the run cannot wait on it.
TEST_F(WpEndToEndTest, PipeInPlaceOfAFileIsQuiet) {
  ASSERT_EQ(::mkfifo(dir_.File("wp/1h.wp").c_str(), 0644), 0);
  files_["1h.wp"] = "";
  EXPECT_EQ(Reply({"@R17", "<Q1USR>", "*Q1ABH"}), "\r\nHave fun\r\n");
}

TEST_F(WpEndToEndTest, UnreadableFileIsQuiet) {
  if (!testing::CanDropPrivileges()) GTEST_SKIP() << "needs root to switch to nobody";
  ::chmod(dir_.path.c_str(), 0777);
  ::chmod(dir_.File("wp/1c.wp").c_str(), 0);
  testing::RunOptions nobody;
  nobody.asNobody = true;
  EXPECT_EQ(Reply({"@R17", "<Q1USR>", "*Q1ABC"}, nobody), "\r\nHave fun\r\n");
  // A directory that cannot be searched.
  ::chmod(dir_.File("wp/1c.wp").c_str(), 0644);
  ::chmod(dir_.File("wp").c_str(), 0600);
  EXPECT_EQ(Reply({"@R17", "<Q1USR>", "*Q1ABC"}, nobody), "\r\nHave fun\r\n");
  ::chmod(dir_.File("wp").c_str(), 0755);
}

// After a quiet lookup failure, a later failure still reaches the handler.
TEST_F(WpEndToEndTest, HandlerStaysArmedAfterAQuietFailure) {
  Config("nowhere/", "N", "");
  const RunResult r = testing::Run(dir_.path, {"@NODIR/R17", "<Q1USR>", "*Q1ABC"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.screen, "Execution Error # 76  Path not found\r\n\a");
  const std::string log = ReadFile(dir_.File("ERROR.LOG"));
  EXPECT_NE(log.find("Execution error # 76\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find("Last file opened NODIR/R17.OUT\r\n"), std::string::npos) << log;
  ExpectWpUnchanged();
}

// A line feed in an argument ends the command line, as CR and NUL do: the
// call is the text before it, and no bare LF reaches the reply.
TEST_F(WpEndToEndTest, LineFeedInTheTailEndsTheCommandLine) {
  const std::string plain = Reply({"@R17", "<Q1USR>", "*Q1ABC"});
  ASSERT_EQ(plain, kAnnAnswer + "\r\nHave fun\r\n");
  for (const char* request : {"*Q1ABC\nXD", "*Q1ABC\n", "*Q1ABC\n\r"})
    EXPECT_EQ(Reply({"@R17", "<Q1USR>", request}), plain) << request;
  const std::string sorry = Reply({"@R17", "<Q1USR>", "*Q1XYZ\nQ1ABC"});
  for (std::size_t i = 0; i < sorry.size(); ++i) {
    if (sorry[i] == '\n') {
      EXPECT_TRUE(i > 0 && sorry[i - 1] == '\r') << i << sorry;
    }
  }
}

}  // namespace
}  // namespace kestro
