/*
 * Runs the built kestro-pg as a child, the way each host would, and compares exit status, output
 * and log with exact texts. The FBB tests pass an argument vector and an environment that names
 * the settings file. The LinBPQ tests hand typed lines to LinBpqPgSession, which gives back one
 * LinBpqPgRun for each program run; a dialogue goes on through exit status 1 and ends with 0. Data
 * supplies the directory with the sample files, and LinBpq adds settings and a log at paths fixed
 * in the build, which its tests share one after another. The last test checks the imitation of
 * LinBPQ that the others rest on.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kestro/state.h"
#include "testing/hosts.h"
#include "testing/process.h"
#include "testing/sockets.h"
#include "testing/testing.h"

namespace {

using kestro::testing::ReadFile;
using kestro::testing::TempDir;
using kestro::testing::WriteFile;

using kestro::testing::Captured;
using kestro::testing::LinBpqPgRun;
using kestro::testing::LinBpqPgSession;
using kestro::testing::LogLine;
using kestro::testing::LogSink;
using kestro::testing::RunCaptured;
using Output = Captured;

// A Kestro data directory with the sample files.
struct Data {
  Data() { kestro::testing::MakeDataDir(dir.path); }
  // Returns the settings as text, for the test to write where its run looks for them: a file of
  // its own under FBB, the fixed path under LinBPQ. `more` brings its own line ends.
  std::string Conf(const std::string& host, const std::string& more = "") const {
    return "# test\nworkdir = " + dir.path + "\nkestro = " + kestro::testing::KestroBinary() +
           "\nhost = " + host + "\n" + more;
  }
  TempDir dir;
};

// samd is not running here (SAMAPI_DIR names no directory), so a call's
// answer follows the line that says so.
#define KESTRO_NO_LICENCE "Licence data not available now, tell the sysop\r\n"
// KESTRO_NO_LICENCE is a macro so that it joins the literals next to it, here and in the tables
// below.
const char kFound[] = KESTRO_NO_LICENCE
    "Wpage data\r\n==========\r\nCall     = Q1ABC\r\nName     = Ann\r\n"
    "Home BBS = Q1BBS.#QX.QQ.NOAM\r\nZipcode  = 99901\r\nLocation = Sampleville QX\r\n"
    "Updated  = 940312\r\nExpires  = 950312\r\n\r\nSysop note\r\n";
const char kHint[] = "*** What ?\r\nWP ? for help\r\n";
// PgMain ends this line with CR alone; the CR LF is how a session's output shows it, so texts such
// as kFound serve both hosts.
const char kPrompt[] =
    "Kestro White Pages: a call sign, ? for help, I for information, B to end\r\n";
const std::string kRetypePrompt = std::string(kPrompt) +
                                  "Words typed on the PG line do not come through: type the "
                                  "call again\r\n";

// FBB: its argument vector, its environment passed on.
Output RunFbb(const Data& data, const std::vector<std::string>& words, const std::string& conf,
              int killMs = 10000) {
  // The typed words start at argv[5]. The call carries "-0" here, yet the replies address Q1USR,
  // so the suffix must be cut.
  std::vector<std::string> argv = {KESTRO_PG_BINARY, "Q1USR-0", "0", "3616", "0"};
  argv.insert(argv.end(), words.begin(), words.end());
  // The program starts in the help directory and not in workdir, so it has to find its files
  // through the settings.
  return RunCaptured(
      argv,
      {"KESTRO_PG_CONF=" + conf, "SAMAPI_DIR=" + data.dir.File("no-sam"), "PATH=/usr/bin:/bin"},
      data.dir.File("help"), killMs);
}

TEST(KestroPgFbb, Replies) {
  Data data;
  WriteFile(data.dir.File("fbb-pg.txt"), "Type PG WP <call>, for $5 a year.\n");
  WriteFile(data.dir.File("k.conf"),
            data.Conf("fbb", "help_fbb_pg = " + data.dir.File("fbb-pg.txt") + "\n"));
  struct Case {
    std::vector<std::string> words;
    std::string out;
  };
  // A CR left on the word, a suffix and further words do not change the answer. The last two rows
  // hold "$" and an escape byte: they are no calls, and the fixed hint repeats none of the user's
  // bytes.
  const Case cases[] = {
      {{"Q1ABC"}, kFound},
      {{"q1abc\r"}, kFound},
      {{"Q1ABC-7"}, kFound},
      {{"q1abc-5"}, kFound},
      {{"Q1ABC/P"}, kFound},
      {{"Q1ABC", "please"}, kFound},
      {{"Q9ZZZ"},
       KESTRO_NO_LICENCE "Sorry, Q1USR, no Wpage data on file for Q9ZZZ\r\n\r\nSysop note\r\n"},
      // The path's help, "$" doubled for FBB.
      {{"?"}, "Type PG WP <call>, for $$5 a year.\r\n"},
      {{}, kHint},
      {{"please"}, kHint},
      {{"Q$I9Z"}, kHint},
      {{"Q1\x1b", "x"}, kHint},
  };
  for (const Case& c : cases) {
    const Output out = RunFbb(data, c.words, data.dir.File("k.conf"));
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.out, c.out) << c.words.size();
    EXPECT_EQ(out.err, "");
  }
  // The exact listing shows that no request or reply file of the runs above was left in the data
  // directory.
  EXPECT_EQ(kestro::testing::ListDirectory(data.dir.path),
            (std::vector<std::string>{"KESTRO.CFG", "fbb-pg.txt", "help", "k.conf", "wp"}));
}

TEST(KestroPgFbb, WithoutAHelpTextKestrosOwn) {
  Data data;
  WriteFile(data.dir.File("k.conf"), data.Conf("fbb"));
  // With no help_fbb_pg in the settings, "?" is answered by kestro's own help, which adds the
  // version line.
  const Output out = RunFbb(data, {"?"}, data.dir.File("k.conf"));
  EXPECT_EQ(out.out, "Help text\r\n" + kestro::kVersionLine + "\r\n");
}

TEST(KestroPgFbb, BrokenSettingsGiveTheUserOneLineAndStandardErrorNothing) {
  Data data;
  WriteFile(data.dir.File("broken.conf"), "workdir = " + data.dir.path + "\nhost = dos\n");
  // A plain open of a FIFO for reading waits for a writer, and none comes here; the 3000 ms limit
  // turns such a wait into a failed test.
  ASSERT_EQ(::mkfifo(data.dir.File("fifo.conf").c_str(), 0600), 0);
  for (const char* name : {"none.conf", "broken.conf", "fifo.conf"}) {
    // A FIFO is refused at once, never waited on.
    const Output out = RunFbb(data, {"Q1ABC"}, data.dir.File(name), 3000);
    // Status 0 even without settings, so that FBB goes back to its prompt.
    EXPECT_EQ(out.status, 0) << name;
    EXPECT_EQ(out.out, "WP service not configured, tell the sysop\r\n") << name;
    EXPECT_EQ(out.err, "") << name;
  }
}

TEST(KestroPgFbb, KestroFailureGivesTheUserOneLine) {
  Data data;
  ::unlink(data.dir.File("KESTRO.CFG").c_str());
  // The settings are good and only kestro fails, for want of KESTRO.CFG: the user reads "not
  // available" where missing settings give "not configured".
  WriteFile(data.dir.File("k.conf"), data.Conf("fbb"));
  const Output out = RunFbb(data, {"Q1ABC"}, data.dir.File("k.conf"));
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.out, "WP service not available, tell the sysop\r\n");
  EXPECT_EQ(out.err, "");
}

TEST(KestroPg, HelpAndVersion) {
  // No environment and no settings: PgMain answers --help and --version before it loads any.
  const Output help = RunCaptured({KESTRO_PG_BINARY, "--help"}, {}, "/", 5000);
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("\n--help "), std::string::npos);
  const Output version = RunCaptured({KESTRO_PG_BINARY, "--version"}, {}, "/", 5000);
  EXPECT_EQ(version.out, "kestro-pg " KESTRO_VERSION " (Kestro)\n");
  const Output usage = RunCaptured({KESTRO_PG_BINARY}, {}, "/", 5000);
  EXPECT_EQ(usage.status, 2);
}

// The LinBPQ tests run the stand-in build of kestro-pg: LinBPQ passes no
// environment, so its settings path and its system log are fixed in it.
struct LinBpq {
  // The build makes the directory of the stand-in's settings and log.
  LinBpq() { ::unlink(KESTRO_PG_STANDIN_CONF); }
  // Cleared at both ends, as the path is the same for each of these tests. A file or FIFO left by
  // a run that was cut short would otherwise reach the next test, and one test depends on finding
  // none. Two of these tests must not run at the same time.
  ~LinBpq() { ::unlink(KESTRO_PG_STANDIN_CONF); }
  void Settings(const std::string& text) const { WriteFile(KESTRO_PG_STANDIN_CONF, text); }
  // Static, since the program finds its settings by the built-in path. A LinBpq must still be
  // alive, as its destructor removes them.
  static std::vector<LinBpqPgRun> Session(const std::vector<std::string>& lines) {
    return LinBpqPgSession(KESTRO_PG_STANDIN_BINARY, "Q1USR", lines);
  }
  Data data;
  // Open for the whole life of the fixture, so it gathers the messages of all runs of a session.
  LogSink log{KESTRO_PG_STANDIN_LOG};
};

TEST(KestroPgLinBpq, ADialogueThatNeverTrustsTheFirstLine) {
  LinBpq bpq;
  bpq.Settings(bpq.data.Conf("linbpq"));
  struct Step {
    std::string typed;
    int status;
    std::string shown;
  };
  const std::string sorry =
      KESTRO_NO_LICENCE "Sorry, Q1USR, no Wpage data on file for Q9ZZZ\r\n\r\nSysop note\r\n";
  // The rows are one dialogue and their order counts: the first is the line that starts PG, and
  // "B" must be last because its status 0 ends the session. The host cuts a line at ";", so
  // "Q1ABC;echo X" arrives as Q1ABC.
  const Step steps[] = {
      // LinBPQ passes "" of "Q1ABC": the prompt, whatever came.
      {"PG WP Q1ABC", 1, kPrompt},
      {"Q1ABC", 1, kFound},
      {"Q1ABC-7", 1, kFound},
      {"q1abc/p please", 1, kFound},
      {"WP Q1ABC", 1, kFound},
      {"Q9ZZZ", 1, sorry},
      {"?", 1, "Help text\r\n" + kestro::kVersionLine + "\r\n"},
      {"please", 1, kHint},
      {"Q1ABC;echo X", 1, kFound},
      {"B", 0, ""},
  };
  std::vector<std::string> lines;
  for (const Step& step : steps) lines.push_back(step.typed);
  const std::vector<LinBpqPgRun> runs = LinBpq::Session(lines);
  // ASSERT, because the loop pairs runs[i] with steps[i] and a session that ended early would have
  // fewer runs.
  ASSERT_EQ(runs.size(), std::size(steps));
  for (std::size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(runs[i].status, steps[i].status) << steps[i].typed;
    EXPECT_EQ(runs[i].out, steps[i].shown) << steps[i].typed;
    EXPECT_LT(runs[i].seconds, 2.0) << steps[i].typed;
  }
  // One line for the sysop per call asked, each on samd.
  const std::vector<std::string> log = bpq.log.Messages();
  // Six of the ten lines ask for a call: five for Q1ABC in its several forms and one for Q9ZZZ.
  // The prompt, "?", "please" and "B" log nothing.
  ASSERT_EQ(log.size(), 6U);
  // rfind from position 0 matches only at the start, so the reason after the colon is left open.
  for (const std::string& line : log)
    EXPECT_EQ(LogLine(line).rfind("kestro-pg: lookups have no licence data: ", 0), 0U) << line;
}

TEST(KestroPgLinBpq, EveryWayOut) {
  LinBpq bpq;
  // With "auto" PgMain tells the host from the form of the call argument; that a prompt comes at
  // all shows it chose LinBPQ.
  bpq.Settings(bpq.data.Conf("auto"));
  for (const char* goodbye : {"B", "bye", "Q", "", "  "}) {
    // The host cuts the last five characters, so Q1ABCDEFGH arrives as Q1ABC, a call that is on
    // file. Answering it would give the user another station's record, which is why the first line
    // is never asked.
    const std::vector<LinBpqPgRun> runs = LinBpq::Session({"PG WP Q1ABCDEFGH", goodbye});
    ASSERT_EQ(runs.size(), 2U) << goodbye;
    EXPECT_EQ(runs[0].out, kRetypePrompt);
    EXPECT_EQ(runs[1].status, 0) << goodbye;
    EXPECT_EQ(runs[1].out, "") << goodbye;
  }
}

// Whatever of the first line's words LinBPQ passes, a user who typed some
// is told to type the call again; what passes is never asked.
TEST(KestroPgLinBpq, AFirstLineWithWordsAsksForTheCallAgain) {
  LinBpq bpq;
  bpq.Settings(bpq.data.Conf("linbpq"));
  struct Case {
    std::string typed;
    std::string shown;
  };
  // The rows fit one rule: text of five characters or more loses its last five, shorter text
  // passes whole. "Q1ABC" therefore arrives empty and looks like no words at all, and gets the
  // plain prompt.
  const Case cases[] = {
      {"PG WP", kPrompt},
      {"PG WP   ", kPrompt},
      // LinBPQ passes nothing of a call of five characters.
      {"PG WP Q1ABC", kPrompt},
      {"PG WP N0CALL", kRetypePrompt},        // passed as "N"
      {"PG WP Q1ABC please", kRetypePrompt},  // as "Q1ABC p"
      {"PG WP W1AW", kRetypePrompt},          // whole
      {"PG WP ?", kRetypePrompt},
  };
  for (const Case& c : cases) {
    // The second line shows that the dialogue recovers: whatever the first one brought, the call
    // typed again is answered.
    const std::vector<LinBpqPgRun> runs = LinBpq::Session({c.typed, "Q1ABC", "B"});
    ASSERT_EQ(runs.size(), 3U) << c.typed;
    EXPECT_EQ(runs[0].status, 1) << c.typed;
    EXPECT_EQ(runs[0].out, c.shown) << c.typed;
    EXPECT_EQ(runs[1].out, kFound) << c.typed;
  }
}

TEST(KestroPgLinBpq, PathHelpAndSamApiFromTheSettings) {
  LinBpq bpq;
  WriteFile(bpq.data.dir.File("linbpq-pg.txt"), "Type a call on each line.\nB to leave.\n");
  // A kestro that shows what it was given, in a reply of its user's alone.
  WriteFile(bpq.data.dir.File("kestro"),
            "#!/bin/sh\numask 077\nname=${1#@}\nprintf '%s %s\\n' \"$SAMAPI\" \"$SAMAPI_DIR\" > "
            "$name.OUT\n");
  ::chmod(bpq.data.dir.File("kestro").c_str(), 0755);
  // LinBPQ passes no environment, so the two values the script prints can come only from samapi
  // and samapi_dir. Its umask 077 matters too: a reply file open to the group would be refused.
  bpq.Settings("workdir = " + bpq.data.dir.path + "\nkestro = " + bpq.data.dir.File("kestro") +
               "\nsamapi = 154\nsamapi_dir = /run/samapi-test\nhelp_linbpq_pg = " +
               bpq.data.dir.File("linbpq-pg.txt") + "\n");
  const std::vector<LinBpqPgRun> runs = LinBpq::Session({"PG WP", "?", "Q1ABC", "B"});
  ASSERT_EQ(runs.size(), 4U);
  EXPECT_EQ(runs[1].out, "Type a call on each line.\r\nB to leave.\r\n");
  // The script writes no licence line, so the one in front is added by kestro-pg itself.
  EXPECT_EQ(runs[2].out, KESTRO_NO_LICENCE "154 /run/samapi-test\r\n");
}

TEST(KestroPgLinBpq, NoSettingsOneLineForTheUserDetailForTheLog) {
  LinBpq bpq;
  // No settings were written and the constructor cleared the path, so the file is missing. Status
  // 0 ends the dialogue after this one run.
  const std::vector<LinBpqPgRun> runs = LinBpq::Session({"PG WP Q1ABC"});
  ASSERT_EQ(runs.size(), 1U);
  EXPECT_EQ(runs[0].status, 0);
  EXPECT_EQ(runs[0].out, "WP service not configured, tell the sysop\r\n");
  const std::vector<std::string> log = bpq.log.Messages();
  ASSERT_EQ(log.size(), 1U);
  EXPECT_EQ(LogLine(log[0]),
            "kestro-pg: " KESTRO_PG_STANDIN_CONF ": cannot read: No such file or directory");
}

TEST(KestroPgLinBpq, AFifoForSettingsIsRefusedAtOnce) {
  LinBpq bpq;
  // The constructor has just emptied the path, so mkfifo meets no old file; the destructor removes
  // the FIFO again.
  ASSERT_EQ(::mkfifo(KESTRO_PG_STANDIN_CONF, 0600), 0);
  const std::vector<LinBpqPgRun> runs = LinBpq::Session({"PG WP"});
  ASSERT_EQ(runs.size(), 1U);
  EXPECT_FALSE(runs[0].looping);
  EXPECT_EQ(runs[0].out, "WP service not configured, tell the sysop\r\n");
  ASSERT_EQ(bpq.log.Messages().size(), 1U);
}

TEST(KestroPgLinBpq, AHungKestroEndsBeforeLinBpqsKill) {
  LinBpq bpq;
  // The background sleep inherits the script's output and would outlive a kill of the script
  // alone, so waiting for the end of that output could take 30 s.
  WriteFile(bpq.data.dir.File("kestro"), "#!/bin/sh\n/bin/sleep 30 &\nexec /bin/sleep 30\n");
  ::chmod(bpq.data.dir.File("kestro").c_str(), 0755);
  bpq.Settings("workdir = " + bpq.data.dir.path + "\nkestro = " + bpq.data.dir.File("kestro") +
               "\n");
  const std::vector<LinBpqPgRun> runs = LinBpq::Session({"PG WP", "Q1ABC", "B"});
  ASSERT_EQ(runs.size(), 3U);
  EXPECT_FALSE(runs[1].looping);
  // A failed lookup does not end the dialogue: status 1 lets the user try again.
  EXPECT_EQ(runs[1].status, 1);
  EXPECT_EQ(runs[1].out, "WP service not available, tell the sysop\r\n");
  // kestro gets 3 s, and the run must then be over well before the host's kill at 5 s.
  EXPECT_LT(runs[1].seconds, 4.5);
  const std::vector<std::string> log = bpq.log.Messages();
  ASSERT_EQ(log.size(), 1U);
  EXPECT_EQ(LogLine(log[0]), "kestro-pg: kestro ran past 3000 ms and was killed");
}

// A reply file that others of the group could have rewritten (the way
// kestro once made them) is not passed on: the user gets the service line,
// the sysop the reason.
TEST(KestroPgLinBpq, AReplyOpenToTheGroupGivesTheServiceLine) {
  LinBpq bpq;
  // Under umask 002 the shell creates the reply with mode 0664, writable by the group; PLANTED
  // must not reach the user.
  WriteFile(bpq.data.dir.File("kestro"),
            "#!/bin/sh\numask 002\necho 'Name     = PLANTED' > \"${1#@}.OUT\"\n");
  ::chmod(bpq.data.dir.File("kestro").c_str(), 0755);
  bpq.Settings("workdir = " + bpq.data.dir.path + "\nkestro = " + bpq.data.dir.File("kestro") +
               "\n");
  const std::vector<LinBpqPgRun> runs = LinBpq::Session({"PG WP", "Q1ABC", "B"});
  ASSERT_EQ(runs.size(), 3U);
  EXPECT_EQ(runs[1].out, "WP service not available, tell the sysop\r\n");
  const std::vector<std::string> log = bpq.log.Messages();
  ASSERT_EQ(log.size(), 1U);
  const std::string line = LogLine(log[0]);
  // The part of the name between "/KW" and ".OUT" differs from run to run, so only the two ends of
  // the line are compared.
  const std::string start = "kestro-pg: reply file " + bpq.data.dir.path + "/KW";
  const std::string end = ".OUT refused: open to its group or others";
  EXPECT_EQ(line.substr(0, start.size()), start) << line;
  // Keeps the subtraction below from wrapping round on a short line, and makes sure the two ends
  // do not overlap.
  ASSERT_GT(line.size(), start.size() + end.size()) << line;
  EXPECT_EQ(line.substr(line.size() - end.size()), end) << line;
  // The refused reply is deleted as well: no KW file is left in the listing.
  EXPECT_EQ(kestro::testing::ListDirectory(bpq.data.dir.path),
            (std::vector<std::string>{"KESTRO.CFG", "help", "kestro", "wp"}));
}

TEST(KestroPgLinBpq, ALongReplyNeverStallsThePipe) {
  LinBpq bpq;
  // kestro's own help, far more than a pipe holds.
  std::string help;
  while (help.size() < 200000) help += "A line of help text, long enough to fill.\r\n";
  WriteFile(bpq.data.dir.File("help/kestro.rep"), help);
  bpq.Settings(bpq.data.Conf("linbpq"));
  const std::vector<LinBpqPgRun> runs = LinBpq::Session({"PG WP", "?"});
  ASSERT_EQ(runs.size(), 2U);
  EXPECT_FALSE(runs[1].looping);
  EXPECT_EQ(runs[1].status, 1);
  EXPECT_EQ(runs[1].out.substr(0, 43), "A line of help text, long enough to fill.\r\n");
  // PgMain cuts at 32 KiB, counted with CR line ends. A line is then 42 bytes, so some 780 fit,
  // and the LF shown after each CR brings the output to about 33.5 KB, within the 40 KB allowed.
  EXPECT_LE(runs[1].out.size(), std::size_t{40} * 1024);
}

// The stand-in itself is faithful: the environment is empty, output and
// error share the pipe, 0/1/2 come back, and 5 s is the kill.
TEST(LinBpqStandIn, BehavesAsLinBpq) {
  TempDir dir;
  const std::string program = dir.File("pg");
  // The script picks its behaviour by the first typed word, $5. The shell sets PWD, SHLVL and _ by
  // itself, so these are filtered out, and anything else listed would have come from the caller.
  WriteFile(program,
            "#!/bin/sh\ncase \"$5\" in\n"
            "env) env | grep -v '^PWD=\\|^SHLVL=\\|^_=' ; echo \"[$1 $2 $3 $4]\" ;;\n"
            "err) echo out ; echo err >&2 ; exit 2 ;;\n"
            "hang) exec /bin/sleep 30 ;;\n"
            "*) printf '%s|' \"$@\" ; exit 1 ;;\nesac\n");
  ::chmod(program.c_str(), 0755);
  const LinBpqPgRun env = kestro::testing::RunLinBpqPg(program, "Q1USR", 3, "env");
  EXPECT_EQ(env.out, "[Q1USR 3 0 0]\n");
  EXPECT_EQ(env.status, 0);
  const LinBpqPgRun err = kestro::testing::RunLinBpqPg(program, "Q1USR", 0, "err");
  EXPECT_EQ(err.out, "out\nerr\n");
  EXPECT_EQ(err.status, 2);
  // The CR is dropped, which joins "a" and "b", the blank splits the words, and ";" ends the line,
  // so only "ab" and "c" arrive.
  const LinBpqPgRun cut =
      kestro::testing::RunLinBpqPg(program, "Q1USR", 0, "a\rb c;echo no" + std::string(90, 'x'));
  EXPECT_EQ(cut.out, "Q1USR|0|0|0|ab|c|");
  EXPECT_EQ(cut.status, 1);
  const LinBpqPgRun hang = kestro::testing::RunLinBpqPg(program, "Q1USR", 0, "hang");
  // A run killed after 5 s is marked as looping and shows the host's message as its output.
  EXPECT_TRUE(hang.looping);
  EXPECT_EQ(hang.out, "PG Program Looping\r\n");
  EXPECT_GE(hang.seconds, 5.0);
  // The first line of a session, cut.
  const std::vector<LinBpqPgRun> first = LinBpqPgSession(program, "Q1USR", {"PG WP Q1ABCD"});
  EXPECT_EQ(first[0].out, "Q1USR|0|0|0|Q|");
  // The second argument is the level: 0 for the line that starts PG, then 1. From the second line
  // on the words come whole, so Q1ABC arrives uncut here.
  const std::vector<LinBpqPgRun> small = LinBpqPgSession(program, "Q1USR", {"PG WP ?", "Q1ABC"});
  ASSERT_EQ(small.size(), 2U);
  EXPECT_EQ(small[0].out, "Q1USR|0|0|0|?|");
  EXPECT_EQ(small[1].out, "Q1USR|1|0|0|Q1ABC|");
}

}  // namespace
