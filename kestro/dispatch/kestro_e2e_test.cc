// End-to-end runs of the built kestro, started as a BBS starts it, in a
// fresh directory each.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "kestro/dispatch/dispatch.h"
#include "kestro/state.h"
#include "platform/platform.h"
#include "testing/testing.h"

namespace kestro {
namespace {

using testing::PathExists;
using testing::ReadFile;
using testing::RunResult;
using testing::WriteFile;

// The whole hint reply. Tests compare the complete file with it, so an extra note or version line
// would fail them.
const std::string kHint = "*** What ?\r\nWP ? for help\r\n";

// The line of 66 dashes that closes an entry in ERROR.LOG.
std::string Rule() { return std::string(66, '-') + "\r\n"; }

// Builds the full text of one ERROR.LOG entry. An empty lastFile stands for a run that failed
// before recording a file name, and the "Last file opened" line is then left out altogether.
std::string LogEntry(int number, const std::string& text, const std::string& lastFile) {
  std::string entry =
      "*** Kestro *** Execution error # " + std::to_string(number) + "\r\n" + text + "\r\n\r\n";
  if (!lastFile.empty()) entry += "Last file opened " + lastFile + "\r\n";
  return entry + Rule();
}

// The info reply expected when no SAM database is present. It is spelled out here rather than
// shared with the program, so a change of wording there must be repeated here, down to the double
// space after "sysop" and the blank before the line end after "SP SYSOP".
std::string InfoLines(const std::string& user) {
  return "Your sysop  has provided this Vantor server for your\r\n"
         "enjoyment and use, " +
         user +
         "\r\n"
         "Please direct any suggestions to him or her in a message to SP SYSOP \r\n"
         "Or contact:\r\n"
         "  October to May: the Kestro project, by message through your sysop\r\n"
         "  June to September: the Kestro project, by message through your sysop\r\n"
         "Kestro White Pages server, written by the Kestro project\r\n"
         "Provided at no cost to the Amateur Radio Community\r\n"
         "Developed for the packet-radio network served by this BBS\r\n"
         "Answering for the host BBS, which keeps the White Pages files\r\n"
         "For operating instructions use the command WP ?\r\n"
         "Information source is the Local Wpage database, updated daily\r\n";
}

// Gives each test its own temporary directory, in which the configuration is written, the program
// is run and the files it leaves are read back. File names passed to the helpers are relative to
// that directory.
class KestroRun : public ::testing::Test {
 protected:
  // Writes the four settings in the order the program reads them: help path, White Pages path, an
  // N line and the sysop's note.
  void Config(const std::string& note = "", const std::string& help = "",
              const std::string& wp = "wp/") {
    // A line of blanks gives an empty path; an empty line would be skipped.
    WriteFile(dir_.File("KESTRO.CFG"),
              (help.empty() ? " " : help) + "\r\n" + wp + "\r\nN\r\n" + note + "\r\n");
  }
  // Expects exit status 0 even from runs that fail, because failures show on the screen and in
  // ERROR.LOG and not in the status. The time limit catches a run that hangs.
  RunResult Kestro(const std::vector<std::string>& args, const testing::RunOptions& options = {}) {
    RunResult r = testing::Run(dir_.path, args, options);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitStatus, 0);
    return r;
  }
  std::string File(const std::string& name) { return ReadFile(dir_.File(name)); }
  bool Exists(const std::string& name) { return PathExists(dir_.File(name)); }

  testing::TempDir dir_;
};

// A lone "*" is a valid command line with an empty request, unlike a missing "*", which ends the
// run without a reply. The configured note must not appear in the hint.
TEST_F(KestroRun, EmptyRequestGetsTheHint) {
  Config("Sysop note");
  const RunResult r = Kestro({"@R17", "<Q1USR>", "*"});
  EXPECT_EQ(File("R17.OUT"), kHint);
  EXPECT_EQ(r.screen, "");
  EXPECT_FALSE(Exists("ERROR.LOG"));
}

// Help and info words count only when they are the whole request; "HELP ME" and "HELPX" contain no
// digit and so fall through to the hint.
TEST_F(KestroRun, WordsWithoutDigitGetTheHint) {
  Config();
  for (const char* request : {"*ABC", "*HELP ME", "*INFO PLEASE", "*HELPX"}) {
    Kestro({"@R17", "<Q1USR>", request});
    EXPECT_EQ(File("R17.OUT"), kHint) << request;
  }
}

// The command line may arrive split into arguments or as one string; both must parse alike.
TEST_F(KestroRun, WholeTailAsOneArgument) {
  Config();
  Kestro({"@R17 <Q1USR> *ABC"});
  EXPECT_EQ(File("R17.OUT"), kHint);
}

TEST_F(KestroRun, CallSignReplyFrame) {
  Config("Have fun");
  Kestro({"@R17", "<Q1USR>", "*Q9ASK"});
  // No answer text yet without White Pages data: the empty line and the note.
  const std::string reply = File("R17.OUT");
  // "Have fun" and its line end make 10 characters, so this compares exactly the last line.
  EXPECT_EQ(reply.substr(reply.size() - 10), "Have fun\r\n");
  Config();
  // A request of digits alone still goes to the lookup, since one digit anywhere is all the
  // dispatch asks for.
  Kestro({"@R18", "<Q1USR>", "*12"});
  const std::string bare = File("R18.OUT");
  EXPECT_EQ(bare.substr(bare.size() - 2), "\r\n");
  EXPECT_EQ(bare.find("Have fun"), std::string::npos);
}

// An "@" with no name after it selects LO.OUT.
TEST_F(KestroRun, DefaultReplyName) {
  Config();
  Kestro({"@", "<Q1USR>", "*ABC"});
  EXPECT_EQ(File("LO.OUT"), kHint);
}

// Without "@" there is no reply name, so the default LO.OUT is the file deleted; with "@R17" but
// no "*" it is R17.OUT. Neither run prints or logs anything.
TEST_F(KestroRun, MissingMarksEndSilentlyAndDeleteStaleReply) {
  // No configuration at all: the marks are tested first.
  WriteFile(dir_.File("LO.OUT"), "stale");
  WriteFile(dir_.File("R17.OUT"), "stale");
  RunResult r = Kestro({"R17", "<Q1USR>", "*Q9ASK"});
  EXPECT_EQ(r.screen, "");
  EXPECT_FALSE(Exists("LO.OUT"));
  r = Kestro({"@R17", "<Q1USR>"});
  EXPECT_EQ(r.screen, "");
  EXPECT_FALSE(Exists("R17.OUT"));
  EXPECT_FALSE(Exists("ERROR.LOG"));
}

TEST_F(KestroRun, StaleReplyIsReplaced) {
  Config();
  WriteFile(dir_.File("R17.OUT"), "old reply text\r\n");
  Kestro({"@R17", "<Q1USR>", "*ABC"});
  EXPECT_EQ(File("R17.OUT"), kHint);
}

// Covers no configuration file at all, then one with three lines where the note line is missing.
// Both give the same screen line, and neither leaves a reply or a log entry.
TEST_F(KestroRun, SetupErrorForMissingOrShortConfig) {
  const std::string line =
      "\a*** Kestro ERROR *** Bad or missing setup file, have you edited KESTRO.CFG ?\r\n";
  RunResult r = Kestro({"@R17", "<Q1USR>", "*ABC"});
  EXPECT_EQ(r.screen, line);
  EXPECT_FALSE(Exists("R17.OUT"));
  WriteFile(dir_.File("KESTRO.CFG"), "help\r\nwp\r\nS\r\n");
  r = Kestro({"@R17", "<Q1USR>", "*ABC"});
  EXPECT_EQ(r.screen, line);
  EXPECT_FALSE(Exists("R17.OUT"));
  EXPECT_FALSE(Exists("ERROR.LOG"));
}

// The two empty lines at the top are skipped, so "help/" is still read as the first setting. The
// help file is empty, which leaves the version line as the entire help reply.
TEST_F(KestroRun, ConfigLineEnds) {
  // LF-only lines and a last line without a line end.
  WriteFile(dir_.File("KESTRO.CFG"), "\n\nhelp/\nwp/\nn\nLF note");
  WriteFile(dir_.File("R17.OUT"), "");
  testing::MakeDirectory(dir_.File("help"));
  WriteFile(dir_.File("help/KESTRO.REP"), "");
  Kestro({"@R17", "<Q1USR>", "*?"});
  EXPECT_EQ(File("R17.OUT"), kVersionLine + "\r\n");
  Kestro({"@R18", "<Q1USR>", "*Q9ASK"});
  const std::string reply = File("R18.OUT");
  // "LF note" plus the line end is 9 characters; the note is complete although its line had no end
  // in the file.
  EXPECT_EQ(reply.substr(reply.size() - 9), "LF note\r\n");
}

// The file exists only as kestro.cfg, and the note from it in the reply proves that it was found
// and read.
TEST_F(KestroRun, ConfigNameResolvesWithoutCase) {
  WriteFile(dir_.File("kestro.cfg"), "\r\n\r\nh\r\nw\r\nn\r\nlower-case config\r\n");
  Kestro({"@R17", "<Q1USR>", "*Q9ASK"});
  const std::string reply = File("R17.OUT");
  EXPECT_NE(reply.find("lower-case config\r\n"), std::string::npos);
}

// The help file is copied line by line: an LF end becomes CRLF, a lone CR stays inside its line,
// and the text stops at the 0x1A mark. The sysop's note is absent, as it belongs only to the
// fallback text. Lower-case request words work too.
TEST_F(KestroRun, HelpReplyCopiesHelpFile) {
  testing::MakeDirectory(dir_.File("help"));
  Config("Note", "help/");
  // The literal is split after \x1a because a hex escape takes in every hex digit that follows,
  // and the "a" and "f" of "after" would become part of it.
  WriteFile(dir_.File("help/kestro.rep"),
            "Line one\r\nLine two\nLine\rthree\r\n\x1a"
            "after mark\r\n");
  for (const char* word : {"*?", "*H", "*HELP", "*help", "*h"}) {
    WriteFile(dir_.File("R17.OUT"), "");
    Kestro({"@R17", "<Q1USR>", word});
    EXPECT_EQ(File("R17.OUT"), "Line one\r\nLine two\r\nLine\rthree\r\n" + kVersionLine + "\r\n")
        << word;
  }
}

// The fallback text is followed by an empty line, then the note if there is one, then the version
// line. With an empty note no line is added for it, so the second reply has only one empty line.
TEST_F(KestroRun, HelpReplyWithoutHelpFile) {
  Config("Sysop says hi", "nohelp/");
  Kestro({"@R17", "<Q1USR>", "*HELP"});
  EXPECT_EQ(File("R17.OUT"),
            "The help file has not been provided by the sysop at this time\r\n\r\n"
            "Sysop says hi\r\n" +
                kVersionLine + "\r\n");
  Config("", "nohelp/");
  Kestro({"@R17", "<Q1USR>", "*HELP"});
  EXPECT_EQ(File("R17.OUT"),
            "The help file has not been provided by the sysop at this time\r\n\r\n" + kVersionLine +
                "\r\n");
}

// Both candidate files exist, so the reply shows which name was formed: "help" without a slash
// gives HELPKESTRO.REP and not the file in the directory.
TEST_F(KestroRun, HelpPathIsAPlainPrefix) {
  testing::MakeDirectory(dir_.File("help"));
  WriteFile(dir_.File("help/KESTRO.REP"), "in the directory\r\n");
  WriteFile(dir_.File("HELPKESTRO.REP"), "run together\r\n");
  Config("", "help");
  Kestro({"@R17", "<Q1USR>", "*?"});
  EXPECT_EQ(File("R17.OUT"), "run together\r\n" + kVersionLine + "\r\n");
  // A help path that is a directory of the same name is no help file.
  Config("", "");
  testing::MakeDirectory(dir_.File("KESTRO.REP"));
  Kestro({"@R18", "<Q1USR>", "*?"});
  // The first 20 characters are enough to tell the fallback text from a copied help file.
  EXPECT_EQ(File("R18.OUT").substr(0, 20), "The help file has no");
}

// The note and the version line are written only when SAM is present, so the reply ends with the
// line on the information source. The user name given as q1usr appears in upper case.
TEST_F(KestroRun, InfoReplyWithoutSam) {
  Config("Note not shown without SAM");
  WriteFile(dir_.File("R17.OUT"), "discarded\r\n");
  for (const char* word : {"*I", "*INFO", "*info"}) {
    Kestro({"@R17", "<q1usr>", word});
    EXPECT_EQ(File("R17.OUT"), InfoLines("Q1USR")) << word;
  }
}

// Every kind of reply is its user's alone, whatever the umask of the
// process that starts kestro lets through: the data directory is shared
// with the BBS's other users.
TEST_F(KestroRun, EveryReplyIsReadableAndWritableByItsOwnerAlone) {
  testing::MakeDirectory(dir_.File("help"));
  WriteFile(dir_.File("help/KESTRO.REP"), "Help text\r\n");
  // The started program inherits this umask. With 0 nothing is masked out, so the 0600 seen below
  // must come from the way the file is created.
  const mode_t saved = ::umask(0);
  // The two paths reach both branches of the help reply, the copied file and the fallback text.
  for (const char* help : {"help/", "nohelp/"}) {
    Config("Note", help);
    for (const char* request : {"*", "*ABC", "*Q9ASK", "*HELP", "*INFO"}) {
      Kestro({"@R17", "<Q1USR>", request});
      struct stat st {};
      // lstat reports on the name itself and does not follow a link. A failure is recorded without
      // leaving the test, so that the umask is restored at the end; an ASSERT would return early
      // and leave it at 0 for later tests.
      if (::lstat(dir_.File("R17.OUT").c_str(), &st) != 0) {
        ADD_FAILURE() << "no reply for " << request;
        continue;
      }
      EXPECT_TRUE(S_ISREG(st.st_mode)) << request;
      // The mask 07777 includes the set-id and sticky bits, so a stray one of these fails the
      // comparison as well.
      EXPECT_EQ(st.st_mode & 07777, 0600u)
          << help << " " << request << " " << std::oct << (st.st_mode & 07777);
      EXPECT_EQ(st.st_uid, ::geteuid()) << request;
    }
  }
  ::umask(saved);
}

namespace {
// The injected function takes no argument, so a test sets its answer through this variable.
std::int64_t g_freeMemory = 0;
std::int64_t InjectedFreeMemory() { return g_freeMemory; }
}  // namespace

// Free memory comes through the platform seam, so the run is in-process.
TEST_F(KestroRun, MemoryBoundary) {
  Config();
  Platform().freeMemory = InjectedFreeMemory;
  g_freeMemory = kMinFreeMemory - 1;
  std::string screen = testing::RunInProcess(dir_.path, "@R17 <Q1USR> *ABC");
  EXPECT_EQ(screen, "\a Insufficient memory available, aborting \r\n");
  EXPECT_FALSE(Exists("R17.OUT"));
  g_freeMemory = kMinFreeMemory;
  screen = testing::RunInProcess(dir_.path, "@R17 <Q1USR> *ABC");
  EXPECT_EQ(screen, "");
  EXPECT_EQ(File("R17.OUT"), kHint);
  // The platform table is shared by the whole test process; without this, later in-process code
  // would go on seeing the injected figure.
  RestoreLinuxPlatform();
}

// --- Failures ------------------------------------------------------------

TEST_F(KestroRun, ReplyInMissingDirectory) {
  Config();
  const RunResult r = Kestro({"@NODIR/R17", "<Q1USR>", "*Q9ASK"});
  EXPECT_EQ(r.screen, "Execution Error # 76  Path not found\r\n\a");
  EXPECT_EQ(File("ERROR.LOG"), LogEntry(76, "Path not found", "NODIR/R17.OUT"));
}

// The hint does not record the reply's name, so the log still shows the configuration, the last
// file recorded before the failure.
TEST_F(KestroRun, HintInMissingDirectoryNamesTheConfig) {
  Config();
  Kestro({"@NODIR/R17", "<Q1USR>", "*ABC"});
  EXPECT_EQ(File("ERROR.LOG"), LogEntry(76, "Path not found", "KESTRO.CFG"));
}

// Only the directory part is matched without regard to case: "out/r17" finds the existing "out",
// while the new file gets the upper-case name R17.OUT.
TEST_F(KestroRun, ReplyDirectoryResolvesWithoutCase) {
  Config();
  testing::MakeDirectory(dir_.File("out"));
  Kestro({"@out/r17", "<Q1USR>", "*ABC"});
  EXPECT_EQ(File("out/R17.OUT"), kHint);
}

TEST_F(KestroRun, ReplyNameIsADirectory) {
  Config();
  testing::MakeDirectory(dir_.File("R17.OUT"));
  const RunResult r = Kestro({"@R17", "<Q1USR>", "*ABC"});
  EXPECT_EQ(r.screen, "Execution Error # 75  Path/File access error\r\n\a");
  // The stale-file deletion fails before any file name was recorded.
  EXPECT_EQ(File("ERROR.LOG"), LogEntry(75, "Path/File access error", ""));
}

// "*** What ?" is exactly 10 characters, the size limit set here. The write stops there, the run
// reports error 61, and the part already written stays in the file.
TEST_F(KestroRun, DiskFullKeepsWhatWasWritten) {
  Config("note");
  testing::RunOptions options;
  options.fileSizeLimit = 10;
  const RunResult r = Kestro({"@R17", "<Q1USR>", "*ABC"}, options);
  EXPECT_EQ(r.screen, "Execution Error # 61  Disk full\r\n\a");
  EXPECT_EQ(File("R17.OUT"), "*** What ?");
}

// Root is not held back by permission bits, so the run has to switch to another user, which only
// root can do. The test directory is opened to everyone so that this user can still create
// ERROR.LOG; only "locked" refuses new files.
TEST_F(KestroRun, PermissionDenied) {
  if (!testing::CanDropPrivileges()) GTEST_SKIP() << "needs root to switch to nobody";
  Config();
  ::chmod(dir_.path.c_str(), 0777);
  testing::MakeDirectory(dir_.File("locked"), 0555);
  testing::RunOptions nobody;
  nobody.asNobody = true;
  const RunResult r = Kestro({"@LOCKED/R17", "<Q1USR>", "*Q9ASK"}, nobody);
  EXPECT_EQ(r.screen, "Execution Error # 70  Permission denied\r\n\a");
  EXPECT_EQ(File("ERROR.LOG"), LogEntry(70, "Permission denied", "LOCKED/R17.OUT"));
}

// The reply is opened before the help file, so an unreadable help file leaves an empty R17.OUT.
// The help reply records neither name, hence KESTRO.CFG in the log.
TEST_F(KestroRun, UnreadableHelpFile) {
  if (!testing::CanDropPrivileges()) GTEST_SKIP() << "needs root to switch to nobody";
  Config("", "");
  ::chmod(dir_.path.c_str(), 0777);
  WriteFile(dir_.File("KESTRO.REP"), "secret\r\n");
  ::chmod(dir_.File("KESTRO.REP").c_str(), 0);
  testing::RunOptions nobody;
  nobody.asNobody = true;
  Kestro({"@R17", "<Q1USR>", "*HELP"}, nobody);
  EXPECT_EQ(File("ERROR.LOG"), LogEntry(70, "Permission denied", "KESTRO.CFG"));
  EXPECT_EQ(File("R17.OUT"), "");
}

// A directory under the log's name makes logging impossible. The screen message must be the same
// as with a working log, and nothing may appear inside the directory.
TEST_F(KestroRun, UnwritableErrorLogDropsTheEntry) {
  Config();
  testing::MakeDirectory(dir_.File("ERROR.LOG"));
  const RunResult r = Kestro({"@NODIR/R17", "<Q1USR>", "*ABC"});
  EXPECT_EQ(r.screen, "Execution Error # 76  Path not found\r\n\a");
  EXPECT_TRUE(testing::ListDirectory(dir_.File("ERROR.LOG")).empty());
}

// The log is found under its lower-case name and extended, with no second file beside it. The new
// entry follows the old text directly, even where that lacks a line end.
TEST_F(KestroRun, ExistingErrorLogKeepsItsText) {
  Config();
  const std::string old = "earlier entry\r\nwithout rule";
  WriteFile(dir_.File("error.log"), old);
  Kestro({"@NODIR/R17", "<Q1USR>", "*ABC"});
  EXPECT_EQ(File("error.log"), old + LogEntry(76, "Path not found", "KESTRO.CFG"));
  EXPECT_FALSE(Exists("ERROR.LOG"));
}

// Whatever stands under the reply file's name goes, a link above all:
// the reply is a new file of its own, and the link's target is untouched.
TEST_F(KestroRun, LinkInPlaceOfTheReplyIsRemovedNotFollowed) {
  Config();
  testing::MakeDirectory(dir_.File("elsewhere"));
  WriteFile(dir_.File("elsewhere/kept"), "kept");
  struct Case {
    std::string target;
  };
  // The first target does not exist and the second does. Writing through the link would create the
  // one and change the other, and both are looked at after the requests.
  for (const std::string& target : {dir_.File("elsewhere/planted"), dir_.File("elsewhere/kept")}) {
    ASSERT_EQ(::symlink(target.c_str(), dir_.File("R17.OUT").c_str()), 0);
    for (const char* request : {"*ABC", "*Q9ASK", "*HELP", "*INFO"}) {
      // The first request uses the link made above; the unlink at the end of each pass means that
      // later requests need a new one.
      if (!PathExists(dir_.File("R17.OUT"))) {
        ASSERT_EQ(::symlink(target.c_str(), dir_.File("R17.OUT").c_str()), 0);
      }
      Kestro({"@R17", "<Q1USR>", request});
      struct stat st {};
      // lstat is needed here, as stat would follow a surviving link and could report its target as
      // a regular file.
      ASSERT_EQ(::lstat(dir_.File("R17.OUT").c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode)) << target << " " << request;
      ::unlink(dir_.File("R17.OUT").c_str());
    }
    EXPECT_FALSE(Exists("elsewhere/planted"));
    EXPECT_EQ(File("elsewhere/kept"), "kept");
  }
  // Also where the run ends before any reply.
  ASSERT_EQ(::symlink(dir_.File("elsewhere/planted").c_str(), dir_.File("R17.OUT").c_str()), 0);
  Kestro({"@R17", "<Q1USR>"});
  EXPECT_FALSE(Exists("R17.OUT"));
  struct stat st {};
  // Looks at the name itself, since a link to a missing target can seem absent to a check that
  // follows it.
  EXPECT_NE(::lstat(dir_.File("R17.OUT").c_str(), &st), 0);
  EXPECT_FALSE(Exists("ERROR.LOG"));
}

// ERROR.LOG that is not an ordinary file drops the entry: the run neither
// waits on a FIFO nor writes through a link.
TEST_F(KestroRun, ErrorLogThatIsNoOrdinaryFileDropsTheEntry) {
  Config();
  // Opening a FIFO for writing normally blocks until a reader appears. None does here, so a
  // waiting run would show up as a timeout in Kestro.
  ASSERT_EQ(::mkfifo(dir_.File("ERROR.LOG").c_str(), 0644), 0);
  RunResult r = Kestro({"@NODIR/R17", "<Q1USR>", "*ABC"});
  EXPECT_EQ(r.screen, "Execution Error # 76  Path not found\r\n\a");
  ::unlink(dir_.File("ERROR.LOG").c_str());
  testing::MakeDirectory(dir_.File("elsewhere"));
  for (const std::string& target : {dir_.File("elsewhere/planted"), dir_.File("elsewhere/kept")}) {
    // Only the second target is given content; the first has to stay missing for the check after
    // the loop.
    if (target == dir_.File("elsewhere/kept")) WriteFile(target, "kept");
    ASSERT_EQ(::symlink(target.c_str(), dir_.File("ERROR.LOG").c_str()), 0);
    r = Kestro({"@NODIR/R17", "<Q1USR>", "*ABC"});
    EXPECT_EQ(r.screen, "Execution Error # 76  Path not found\r\n\a");
    ::unlink(dir_.File("ERROR.LOG").c_str());
  }
  EXPECT_FALSE(Exists("elsewhere/planted"));
  EXPECT_EQ(File("elsewhere/kept"), "kept");
  // An ordinary file still gets it.
  Kestro({"@NODIR/R17", "<Q1USR>", "*ABC"});
  EXPECT_EQ(File("ERROR.LOG"), LogEntry(76, "Path not found", "KESTRO.CFG"));
}

}  // namespace
}  // namespace kestro
