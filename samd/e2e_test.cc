// The built programs, run as a sysop and a BBS run them: samd import, samd
// serve on a private socket directory, and kestro asking it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <sys/resource.h>

#include <filesystem>

#include "kestro/state.h"
#include "kestro/whitepages/whitepages.h"
#include "samd/samd_testing.h"

namespace samd {
namespace {

using testing::ChildProcess;
using testing::ProcessResult;
using testing::RawExchange;
using testing::ReadFile;
using testing::RunProgram;
using testing::TempDir;
using testing::WaitForPath;
using testing::WriteFile;

// Runs the built samd and kestro binaries as child processes and checks their exit status, their
// output and the files they leave. ImportExamples fills sam.db in a temporary directory; the
// ServeEndToEnd tests then start a daemon on it and send it one kestro run per request. SAMAPI,
// the exchange id, and SAMAPI_DIR, the socket directory, have to agree between daemon and client,
// or the client finds nobody. The order matters: import, start samd, wait for its socket or table
// link, ask, and stop it before reading the closing line of its log.
const std::string kSamd = SAMD_BINARY;
const std::string kKestro = KESTRO_BINARY;
const std::string kKestroOneShot = KESTRO_ONESHOT_BINARY;
const std::string kExamples = std::string(SAMD_SOURCE_DIR) + "/examples/uls";

// Puts the program's own path first, as argv[0], so callers give just the command and its options.
// `env` holds extra NAME=VALUE entries for that run.
ProcessResult Samd(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv = {kSamd};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, env);
}

// Imports the example files; `added` and `edits` are the local additions
// and edits that the database being replaced carries.
std::string ImportExamples(const TempDir& dir, int added = 0, int edits = 0) {
  // The same file name on each call, so a second import into one `dir` replaces the database that
  // the first one made. That is how a test checks what outlives an import.
  const std::string db = dir.File("sam.db");
  const ProcessResult r =
      Samd({"import", "--db", db, "--uls", kExamples, "--counties", kExamples + "/counties.csv"});
  // EXPECT rather than ASSERT: gtest's ASSERT macros return without a value, which a function
  // returning a string cannot do. After a failure here the caller still goes on with the path.
  EXPECT_EQ(r.status, 0) << r.err;
  // The line about local edits is expected just where there are some; with `edits` at 0 the
  // summary goes straight from the edition to the skipped lines.
  const std::string carried =
      edits ? "Local edits: " + std::to_string(edits) + " carried over.\n" : "";
  // The example files give 9 licences, and calls added locally come on top: with `added` 1 and
  // `edits` 2 the text reads "Loaded 10 licences" and "Local edits: 2 carried over." The total of
  // 4 skipped lines is the sum of the four reasons below it. Changing the example files means
  // changing these counts.
  EXPECT_EQ(r.out, "Loaded " + std::to_string(9 + added) +
                       " licences, 1 club station, 1 previous call, 5 counties.\n"
                       "Edition \" 05 May 24 \".\n" +
                       carried +
                       "Skipped 4 lines:\n"
                       "  1  HD.dat: licences not active\n"
                       "  1  HD.dat: older active rows of a call\n"
                       "  1  AM.dat: records of no active licence\n"
                       "  1  EN.dat: records of no active licence\n");
  EXPECT_EQ(r.err, "");  // no progress bar without a terminal
  return db;
}

// Usage errors end with status 2 and a hint at --help, while failures of a well-formed command end
// with 1 (FailuresExitWithOne). The databases named here need not exist, since the arguments are
// refused before a missing file is reported.
TEST(SamdCommandLine, HelpVersionAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // the start of standard output
    std::string err;  // standard error, exactly
  };
  const std::string tryHelp = "Try 'samd --help'.\n";
  const Case cases[] = {
      {{"--help"}, 0, "Usage: samd COMMAND [OPTIONS]\n", ""},
      {{"import", "--help"}, 0, "Usage: samd COMMAND [OPTIONS]\n", ""},
      {{"--version"}, 0, "samd ", ""},
      {{}, 2, "", "samd: no command given\n" + tryHelp},
      {{"frobnicate"}, 2, "", "samd: unknown command frobnicate\n" + tryHelp},
      {{"import", "--db", "x.db"},
       2,
       "",
       "samd: samd import needs --uls ZIP|DIR or --ised ZIP|TXT\n" + tryHelp},
      {{"import", "--uls", "d"}, 2, "", "samd: samd import needs --db FILE\n" + tryHelp},
      {{"serve", "--bogus"}, 2, "", "samd: unknown option --bogus for samd serve\n" + tryHelp},
      {{"serve", "--db"}, 2, "", "samd: --db needs a value\n" + tryHelp},
      {{"serve", "--db=x", "--threads", "0"}, 2, "", "samd: --threads takes 1 to 64\n" + tryHelp},
      {{"serve", "--db=x", "--db=y"}, 2, "", "samd: --db given twice\n" + tryHelp},
      {{"lookup", "--db", "x"}, 2, "", "samd: samd lookup needs one CALL\n" + tryHelp},
      {{"lookup", "--db", "x", "NOT/ACALL"},
       2,
       "",
       "samd: \"NOT/ACALL\" is not a call sign (1 to 6 letters and digits)\n" + tryHelp},
      {{"edit", "--db", "x", "QA1AAA"},
       2,
       "",
       "samd: no FIELD=VALUE given (fields: class first middle last address "
       "city state zip birth expires licensed previous)\n" +
           tryHelp},
      {{"add", "--db", "x"}, 2, "", "samd: samd add needs CALL FIELD=VALUE...\n" + tryHelp},
  };
  for (const Case& c : cases) {
    const ProcessResult r = Samd(c.args);
    const std::string what = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.status, c.status) << what;
    // Compares as many characters as `out` holds, so "samd " matches whatever version follows it,
    // and an empty `out` leaves standard output open. Standard error is compared whole.
    EXPECT_EQ(r.out.substr(0, c.out.size()), c.out) << what;
    EXPECT_EQ(r.err, c.err) << what;
  }
}

// The command lines here are well formed and the work itself fails, which gives status 1 and no
// hint at --help.
TEST(SamdCommandLine, FailuresExitWithOne) {
  TempDir dir;
  const ProcessResult noDir =
      Samd({"import", "--db", dir.File("sam.db"), "--uls", dir.File("none")});
  EXPECT_EQ(noDir.status, 1);
  // The message names both files: the source that could not be read and the database that the
  // import would have replaced. A sysop learns from it that the old data still stands.
  EXPECT_EQ(noDir.err, "samd: import failed: cannot read " + dir.File("none") +
                           ": No such file or directory; " + dir.File("sam.db") +
                           " is unchanged\n");
  const ProcessResult noDb = Samd({"lookup", "--db", dir.File("none.db"), "QA1AAA"});
  EXPECT_EQ(noDb.status, 1);
  // rfind with position 0 can match at the start alone, so this is a prefix test; the reason that
  // follows the path is left open.
  EXPECT_EQ(noDb.err.rfind("samd: cannot open " + dir.File("none.db"), 0), 0u) << noDb.err;
  // Under systemd each line carries its priority for the journal.
  const ProcessResult journal =
      Samd({"serve", "--db", dir.File("none.db")}, {"JOURNAL_STREAM=8:12345"});
  EXPECT_EQ(journal.status, 1);
  // <3> is the syslog priority for errors, which the journal strips from the line and stores as
  // its level.
  EXPECT_EQ(journal.err.rfind("<3>samd: cannot open " + dir.File("none.db"), 0), 0u) << journal.err;
}

// Edits, additions and the lookup a sysop checks them with.
TEST(SamdEndToEnd, EditAddLookupAndReimport) {
  TempDir dir;
  const std::string db = ImportExamples(dir);
  // The call is given in lower case and reported in upper case. Dates are entered as
  // month/day/year: 02/15/1961 comes back as "February 15, 1961" in the lookup.
  ProcessResult r = Samd({"edit", "--db", db, "qa1aaa", "first=Adelaide", "birth=02/15/1961"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "samd: QA1AAA edited in " + db + "\n");
  r = Samd({"add", "--db", db, "QX0NEW", "last=Newcomer", "first=Nell", "class=T", "zip=00011"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = Samd({"add", "--db", db, "QA1AAA", "last=Again"});
  // Status 1 and not 2: the command line is in order, and only the database can tell that the call
  // is taken.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "samd: QA1AAA is already in the database (samd edit changes it)\n");

  // The edit lies over the imported row: the first name and the birth date are new, while the
  // address, class and expiry still come from the example files.
  const std::string edited =
      "Call     = QA1AAA\n"
      "Name     = ADELAIDE Q EXAMPLE \n"
      "Address  = 100 SAMPLE STREET \n"
      "City     = TESTVILLE ZQ 00011 \n"
      "County   = Imaginary \n"
      "Class    = Extra\n"
      "Born     = February 15, 1961\n"
      "Expires  = July 4, 2031\n"
      "\n"
      "This call's data has been edited at this BBS\n";
  // Fields left unset do not all look alike: Address keeps its label with nothing after it, while
  // Born and Expires drop out altogether. The closing note also differs from the one for an edited
  // call.
  const std::string added =
      "Call     = QX0NEW\n"
      "Name     = NELL NEWCOMER \n"
      "Address  = \n"
      "City     = 00011 \n"
      "Class    = Technician\n"
      "\n"
      "This call was added to the database at this BBS\n";
  // Pass 0 looks at the database as edited, then imports the files again; pass 1 expects the same
  // text to the byte. The second import counts 1 added licence and 2 local edits, since the
  // addition of QX0NEW is counted as an edit beside the one to QA1AAA.
  for (int pass = 0; pass < 2; ++pass) {
    r = Samd({"lookup", "--db", db, "QA1AAA"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, edited) << "pass " << pass;
    r = Samd({"lookup", "--db", db, "qx0new"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, added) << "pass " << pass;
    // The edits outlive a new import of the same files.
    if (pass == 0) ImportExamples(dir, 1, 2);
  }
  // Q2BBC has no licence of its own, but QB2NEW names it as its previous call. The lookup still
  // fails with 1, and its message points to the new call.
  r = Samd({"lookup", "--db", db, "Q2BBC"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "samd: Q2BBC is not in " + db + "; its new call is QB2NEW\n");
}

// Gives each test a freshly imported database, a path for the socket directory and a directory for
// the daemon's log. No daemon is started here: each test starts its own, with the id and at the
// moment it needs, and stops it before checking what it leaves behind.
class ServeEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = ImportExamples(dir_);
    runDir_ = dir_.File("run");  // missing: samd creates it
    logs_ = dir_.File("logs");
    // Made before the daemon starts, because its standard error is kept here as "err", which the
    // tests read for the log and to explain a wait that ran out.
    std::filesystem::create_directory(logs_);
  }

  // Returns as soon as the process is started, so callers wait for the socket or the table link
  // before they ask. `samapi` is the id as a user would write it: 200 is C8h and gives
  // samapi-C8.sock. JOURNAL_STREAM is cleared so that log lines begin with "samd: " and not with a
  // priority such as <3>, which the prefix checks on the log rely on.
  std::unique_ptr<ChildProcess> StartSamd(const std::string& samapi,
                                          std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {kSamd, "serve", "--db", db_};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<ChildProcess>(
        argv,
        std::vector<std::string>{"SAMAPI=" + samapi, "SAMAPI_DIR=" + runDir_, "JOURNAL_STREAM="},
        "", logs_);
  }

  // Runs kestro (or another build of it) for one request in a BBS
  // directory of its own.
  std::string Kestro(const std::string& request, const std::string& samapi,
                     const std::string& user = "QA1AAA", const std::string& binary = kKestro) {
    // One directory and one output name serve every run of a test, so runs go one after the other
    // and each result is read before the next begins.
    const std::string bbs = dir_.File("bbs");
    std::filesystem::create_directories(bbs + "/wp");
    WriteFile(bbs + "/KESTRO.CFG", "help/\r\nwp/\r\nN\r\nSAM test BBS\r\n");
    // These values repeat the four lines of KESTRO.CFG just written. WpFileName works from them,
    // so if the two differ, the record below lands in a file that kestro does not look at.
    kestro::Settings settings{"help/", "wp/", "N", "SAM test BBS"};
    std::string wpFile;
    // Asks kestro's own code where the White Pages record of Q1ABC belongs, which keeps the
    // directory layout out of the test. Q1ABC is the one call this helper puts in the White Pages,
    // so a request for another call shows what SAM alone gives, unless the test adds a record
    // itself.
    EXPECT_TRUE(kestro::WpFileName(settings, "Q1ABC", &wpFile));
    WriteFile(bbs + "/" + wpFile,
              "C~Q1ABC Q~Q1BBS.#QX.QQ.NOAM O~940312 E~950312 N~Ann Z~99901 "
              "L~Sampleville QX\r\n");
    // The argument @T1 names the answer file, T1.OUT. `user` is the one who asks and is greeted,
    // `request` the call asked about; the two are independent.
    const ProcessResult r = RunProgram({binary, "@T1", "<" + user + ">", "*" + request},
                                       {"SAMAPI=" + samapi, "SAMAPI_DIR=" + runDir_}, bbs);
    EXPECT_EQ(r.status, 0);
    return ReadFile(bbs + "/T1.OUT");
  }

  TempDir dir_;
  // runDir_ goes to both samd and kestro as SAMAPI_DIR, which is what brings them together away
  // from any samd running on the machine.
  std::string db_, runDir_, logs_;
};

TEST_F(ServeEndToEnd, KestroGetsItsAnswersFromSamd) {
  auto samd = StartSamd("200");
  const std::string socket = runDir_ + "/samapi-C8.sock";
  ASSERT_TRUE(WaitForPath(socket, 10000)) << ReadFile(logs_ + "/err");
  struct stat st;
  ASSERT_EQ(::stat(runDir_.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits. 0755 lets other users reach the
  // socket but not replace it; samd refuses a directory that group or others can write
  // (RefusesUnsafeOrBusySockets).
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // A bare exchange without kestro. The second byte is the id, C8h for 200, and the answer gives
  // it back after a 01. The lengths 6 and 2 are spelled out because a string made from the literal
  // alone would end at its first zero byte.
  EXPECT_EQ(RawExchange(socket, std::string("\x00\xC8\x00\x00\x00\x00", 6)),
            std::string("\x01\xC8", 2));

  // Not in the White Pages: the SAM block, and the greeting by first name.
  const std::string notFound = Kestro("QA1AAA", "&HC8");
  // The client was given its id as &HC8, the hexadecimal form of the 200 that samd was started
  // with, so this also shows that both notations reach the same socket. The user is the default
  // QA1AAA, whose first name can come from SAM alone, as the White Pages lack the call.
  EXPECT_NE(notFound.find("Sorry, Ada, no Wpage data on file for QA1AAA\r\n"
                          "The following data was obtained from the 05 May 24 SAM "
                          "CallSign database\r\n"
                          "SAM CallSign data\r\n"
                          "=================\r\n"
                          "Call     = QA1AAA\r\n"
                          "Name     = ADA Q EXAMPLE \r\n"
                          "Address  = 100 SAMPLE STREET \r\n"
                          "City     = TESTVILLE ZQ 00011 \r\n"
                          "County   = Imaginary \r\n"
                          "Class    = Extra\r\n"
                          "Expires  = July 4, 2031\r\n"),
            std::string::npos)
      << notFound;
  // Both columns.
  const std::string both = Kestro("Q1ABC", "200");
  EXPECT_NE(both.find("SAM CallSign data"), std::string::npos) << both;
  EXPECT_NE(both.find("ANN SAMPLE "), std::string::npos) << both;
  EXPECT_NE(both.find("Class    = General"), std::string::npos) << both;
  // A changed call: the old call's answer, the notice, the new call's.
  const std::string changed = Kestro("Q2BBC", "200");
  EXPECT_NE(changed.find("This call has been updated"), std::string::npos) << changed;
  EXPECT_NE(changed.find("New Call = QB2NEW\r\nOld Call = Q2BBC\r\n"), std::string::npos)
      << changed;
  const std::string info = Kestro("INFO", "200");
  // INFO shortens the edition to month and year: " 05 May 24 " becomes "May 24 ", with the blank
  // that ends it kept.
  EXPECT_NE(info.find("which is supplemented with the May 24  SAM CallSign "
                      "database\r\n"),
            std::string::npos)
      << info;
  // Asked on another id, nobody answers: no SAM data.
  const std::string otherId = Kestro("QA1AAA", "");
  EXPECT_EQ(otherId.find("SAM CallSign"), std::string::npos) << otherId;

  EXPECT_EQ(samd->Stop(), 0);
  // lstat succeeds as long as the name is there, whether or not anything listens behind it, so a
  // failure shows that samd removed its socket.
  EXPECT_NE(::lstat(socket.c_str(), &st), 0) << "socket left behind";
  // Read after Stop, since the daemon writes its closing line as it ends. The prefix below also
  // fixes the order of the first two lines: the directory is created, then serving is announced.
  const std::string log = ReadFile(logs_ + "/err");
  EXPECT_EQ(log.rfind("samd: created " + runDir_ + "\n" +
                          "samd: serving 9 licences, edition \" 05 May 24 \", on " + socket,
                      0),
            0u)
      << log;
  EXPECT_NE(log.find("samd: stopped after "), std::string::npos) << log;
}

// The SAM answers of whole runs, the same to the byte whichever way kestro
// reaches them: from the answer table in process, over one kept socket
// connection, or with one connection per exchange as older clients do.
TEST_F(ServeEndToEnd, EveryReplyIsTheSameOnEveryPath) {
  // Local data too: an edited call and one added here.
  ProcessResult r =
      Samd({"edit", "--db", db_, "QA1AAA", "birth=02/15/1961", "licensed=03/01/1980"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = Samd({"add", "--db", db_, "QX0NEW", "last=Newcomer", "first=Nell", "class=T", "zip=00011"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto samd = StartSamd("200");
  const std::string socket = runDir_ + "/samapi-C8.sock";
  const std::string link = runDir_ + "/samapi-C8.table";
  ASSERT_TRUE(WaitForPath(socket, 10000)) << ReadFile(logs_ + "/err");
  // The link is made just after the socket.
  ASSERT_TRUE(WaitForPath(link, 10000)) << ReadFile(logs_ + "/err");
  char target[4096];
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  ASSERT_GT(n, 0) << "no table link";
  // readlink does not end the text with a zero byte, so the length it returns marks the end. The
  // link holds the canonical path of the database plus ".table", which stays right even where the
  // temporary directory is itself reached through a symbolic link.
  EXPECT_EQ(std::string(target, static_cast<std::size_t>(n)),
            std::filesystem::canonical(db_).string() + ".table");

  struct Run {
    std::string request, user;
  };
  // The checks at the end pick results by their place here: 0 is Q1ABC, 1 QA1AAA, 2 Q2BBC, 6
  // QX0NEW, 7 QZ9ZZZ, 8 INFO. New runs belong at the end, or those indexes have to move with them.
  const Run runs[] = {{"Q1ABC", "QA1AAA"},  {"QA1AAA", "QA1AAA"}, {"Q2BBC", "QD4TEC"},
                      {"QB2NEW", "QX0NEW"}, {"QA1CLB", "QZ9ZZZ"}, {"QE5MIL", "QA1AAA"},
                      {"QX0NEW", "QX0NEW"}, {"QZ9ZZZ", "QA1AAA"}, {"INFO", "QA1AAA"},
                      {"QG7LNG", "QH8NOV"}, {"QF6RAC", "QA1AAA"}, {"ABC", "QA1AAA"}};
  std::vector<std::string> fromTable, kept, oneShot;
  for (const Run& run : runs) fromTable.push_back(Kestro(run.request, "200", run.user));
  // The table path asked samd nothing.
  EXPECT_EQ(samd->Stop(), 0);
  // The exchange count is what proves which path was taken: the replies themselves would look the
  // same over the socket.
  std::string log = ReadFile(logs_ + "/err");
  EXPECT_NE(log.find("samd: stopped after 0 exchanges"), std::string::npos) << log;
  EXPECT_NE(::lstat(link.c_str(), reinterpret_cast<struct stat*>(target)), 0)
      << "table link left behind";

  // Without the link, the socket.
  samd = StartSamd("200");
  ASSERT_TRUE(WaitForPath(socket, 10000)) << ReadFile(logs_ + "/err");
  // Waits for the link too, although the socket is up: unlinking before samd has made it would
  // fail, and the link would then appear and draw the runs back to the table.
  ASSERT_TRUE(WaitForPath(link, 10000)) << ReadFile(logs_ + "/err");
  // Takes away just the name by which clients find the table; the table file beside the database
  // stays.
  ASSERT_EQ(::unlink(link.c_str()), 0);
  for (const Run& run : runs) kept.push_back(Kestro(run.request, "200", run.user));
  for (const Run& run : runs)
    oneShot.push_back(Kestro(run.request, "200", run.user, kKestroOneShot));
  EXPECT_EQ(samd->Stop(), 0);
  log = ReadFile(logs_ + "/err");
  // The counterpart of the check above: this time the daemon must have been asked. It depends on
  // the log beginning anew with the second start, as the first daemon's log did contain "0
  // exchanges".
  EXPECT_EQ(log.find("0 exchanges"), std::string::npos) << log;

  // The table's answers serve as the reference, so a difference shows which of the two socket
  // clients departs from them, and for which call.
  for (std::size_t i = 0; i < std::size(runs); ++i) {
    EXPECT_EQ(kept[i], fromTable[i]) << runs[i].request;
    EXPECT_EQ(oneShot[i], fromTable[i]) << runs[i].request;
  }
  // And they are SAM answers: the greeting, the columns, the local notes.
  EXPECT_NE(fromTable[0].find("Class    = General\r\n"), std::string::npos) << fromTable[0];
  EXPECT_NE(fromTable[1].find("Sorry, Ada, no Wpage data on file for QA1AAA\r\n"),
            std::string::npos)
      << fromTable[1];
  EXPECT_NE(fromTable[8].find("SAM CallSign database"), std::string::npos) << fromTable[8];
  EXPECT_NE(fromTable[1].find("First on = March 1, 1980\r\n"), std::string::npos) << fromTable[1];
  EXPECT_NE(fromTable[2].find("New Call = QB2NEW\r\nOld Call = Q2BBC\r\n"), std::string::npos)
      << fromTable[2];
  EXPECT_NE(fromTable[6].find("This call was added to the database at this BBS"), std::string::npos)
      << fromTable[6];
  // QZ9ZZZ is licensed nowhere in the data, so it must get no SAM block, not even an empty one.
  EXPECT_EQ(fromTable[7].find("SAM CallSign data"), std::string::npos) << fromTable[7];
}

// Canadian calls through kestro from the answer table: the SAM block of a
// call the White Pages lack, both columns of one they hold, and the US
// answers as they were before the list came.
TEST_F(ServeEndToEnd, CanadianCallsAnswerAndUsAnswersStayTheSame) {
  auto samd = StartSamd("200");
  ASSERT_TRUE(WaitForPath(runDir_ + "/samapi-C8.table", 10000)) << ReadFile(logs_ + "/err");
  const char* const usRuns[] = {"Q1ABC", "QA1AAA", "Q2BBC", "QA1CLB", "QZ9ZZZ", "INFO"};
  // Taken before the Canadian import, from the same daemon that answers again after it.
  std::vector<std::string> before;
  for (const char* request : usRuns) before.push_back(Kestro(request, "200"));

  ProcessResult r = Samd({"import", "--db", db_, "--ised",
                          std::string(SAMD_SOURCE_DIR) + "/samd/testdata/amateur_delim.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Loaded 10 Canadian licences, 1 club station, from the list of ", 0), 0u)
      << r.out;
  // samd serve takes up the new table within a second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // INFO is among these requests, so the Canadian list must leave the edition alone too; the
  // VE2QAC answer below still names 05 May 24.
  for (std::size_t i = 0; i < std::size(usRuns); ++i)
    EXPECT_EQ(Kestro(usRuns[i], "200"), before[i]) << usRuns[i];

  const std::string notFound = Kestro("VE2QAC", "200");
  EXPECT_NE(notFound.find("Sorry, Ada, no Wpage data on file for VE2QAC\r\n"
                          "The following data was obtained from the 05 May 24 SAM "
                          "CallSign database\r\n"
                          "SAM CallSign data\r\n"
                          "=================\r\n"
                          "Call     = VE2QAC\r\n"
                          "Name     = HELENE COTE \r\n"
                          "Address  = 7 CHEMIN DU LAC \r\n"
                          "City     = QUEBEC QC G1R4S9 \r\n"
                          "Class    = Basic with Honours\r\n"),
            std::string::npos)
      << notFound;
  // These lines must be absent altogether, label included, rather than shown with an empty value.
  for (const char* line : {"Expires", "County", "Born", "First on"})
    EXPECT_EQ(notFound.find(line), std::string::npos) << line << "\n" << notFound;

  // A Canadian user is greeted by the name the list gives.
  const std::string greeted = Kestro("QZ9ZZZ", "200", "VE3QAB");
  // Here the user is Canadian and the call asked about is unknown, so the name can only come from
  // the greeting.
  EXPECT_NE(greeted.find("Bruno"), std::string::npos) << greeted;

  // In the White Pages too: both columns.
  kestro::Settings settings{"help/", "wp/", "N", "SAM test BBS"};
  std::string wpFile;
  // Works because VE6QAF belongs in another White Pages file than Q1ABC: Kestro() rewrites the
  // file of Q1ABC on each run and would wipe this record if the two shared one.
  ASSERT_TRUE(kestro::WpFileName(settings, "VE6QAF", &wpFile));
  std::filesystem::create_directories(dir_.File("bbs/wp"));
  // The tagged fields come back in the left column below: N~ as Name, Q~ as Home BBS, Z~ as
  // Zipcode, L~ as Location, O~940312 as Updated and E~950312 as Expires.
  WriteFile(dir_.File("bbs/" + wpFile),
            "C~VE6QAF Q~VE6QAF.#AB.CAN.NOAM O~940312 E~950312 N~Club Z~T2P1J9 "
            "L~Calgary AB\r\n");
  const std::string both = Kestro("VE6QAF", "200");
  // Compares the whole page from its first byte, padding included. Location on the SAM side joins
  // street, city and state, as the ZIP code has a row of its own. Class exists on the right alone,
  // so its line is blank up to the second column.
  EXPECT_EQ(both.rfind("Wpage data                             SAM CallSign data\r\n"
                       "==========                             =================\r\n"
                       "Call     = VE6QAF                      VE6QAF\r\n"
                       "Name     = Club                        FICTIONAL AMATEUR RADIO CLUB OF \r\n"
                       "Home BBS = VE6QAF.#AB.CAN.NOAM\r\n"
                       "Zipcode  = T2P1J9                      T2P1J9 \r\n"
                       "Location = Calgary AB                  200 CLUB ROAD CALGARY AB \r\n"
                       "Updated  = 940312                      \r\n"
                       "Expires  = 950312                      \r\n"
                       "                                       Class    = Basic\r\n"
                       "\r\n"
                       "SAM test BBS\r\n",
                       0),
            0u)
      << both;
  EXPECT_EQ(samd->Stop(), 0);
}

TEST_F(ServeEndToEnd, RefusesUnsafeOrBusySockets) {
  ASSERT_EQ(::mkdir(runDir_.c_str(), 0777), 0);
  // mkdir's mode is cut down by the umask (0777 under 022 becomes 0755), so chmod sets the group
  // and other write bits that the refusal is about.
  ASSERT_EQ(::chmod(runDir_.c_str(), 0777), 0);
  ProcessResult r = RunProgram({kSamd, "serve", "--db", db_}, {"SAMAPI_DIR=" + runDir_, "SAMAPI="});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "samd: " + runDir_ +
                       " can be written by group or others, so clients will "
                       "not trust it; refusing to serve there\n");
  ASSERT_EQ(::chmod(runDir_.c_str(), 0700), 0);
  // An id of 0 leads to samapi-99.sock, and so does the "abc" given to the second samd below. Two
  // different settings thus meet on one socket, which is what makes the second one find it busy.
  auto first = StartSamd("0");
  ASSERT_TRUE(WaitForPath(runDir_ + "/samapi-99.sock", 10000));
  r = RunProgram({kSamd, "serve", "--db", db_},
                 {"SAMAPI_DIR=" + runDir_, "SAMAPI=abc", "JOURNAL_STREAM="});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "samd: another samd answers on " + runDir_ + "/samapi-99.sock\n");
  // A daemon killed without cleaning up leaves a stale socket, which the
  // next one replaces.
  ::kill(first->pid, SIGKILL);
  // SIGKILL cannot be caught, so the socket file stays. Waiting for the process to end makes sure
  // that nobody answers there when the next samd tries it.
  first->Wait();
  // 153 is 99h, so this daemon wants the very socket that the killed one left.
  auto second = StartSamd("153");
  ASSERT_TRUE(WaitForPath(logs_ + "/err", 5000));
  bool answered = false;
  // Waiting for the socket's path would prove nothing here, as the stale one is already there. The
  // loop asks until an answer comes, with up to 100 pauses of 50 ms, about 5 seconds.
  for (int i = 0; i < 100 && !answered; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    answered =
        RawExchange(runDir_ + "/samapi-99.sock", std::string("\x00\x99\x00\x00\x00\x00", 6)) ==
        std::string("\x01\x99", 2);
  }
  EXPECT_TRUE(answered);
  EXPECT_EQ(second->Stop(), 0);
  EXPECT_NE(ReadFile(logs_ + "/err").find("samd: removed the stale socket"), std::string::npos);
}

// At its descriptor limit samd refuses the connections beyond it at once
// and goes on serving the ones it holds.
TEST_F(ServeEndToEnd, DescriptorLimit) {
  std::filesystem::create_directory(runDir_);
  ::chmod(runDir_.c_str(), 0700);
  // The shell sets the limit, and exec then puts samd in its place, so the limit holds for samd
  // and Stop reaches samd itself rather than a shell around it. $0 and $1 are the program and the
  // database, passed as arguments so that their paths need no quoting.
  ChildProcess samd(
      {"/bin/sh", "-c", "ulimit -n 40 && exec \"$0\" serve --db \"$1\" --threads 1", kSamd, db_},
      {"SAMAPI_DIR=" + runDir_, "SAMAPI="}, "", logs_);
  const std::string socket = runDir_ + "/samapi-99.sock";
  ASSERT_TRUE(WaitForPath(socket, 10000)) << ReadFile(logs_ + "/err");
  const std::string calls[] = {"QA1AAA", "Q1ABC", "QA1CLB", "QB2NEW"};
  auto request = [](const std::string& call) {
    samapi::Exchange ex;
    // The high byte is the id, 99h, and the low byte the function, 01. Sent low byte first, they
    // are the 01 99 that each answer begins with.
    ex.ax = 0x9901;
    // The length 6 keeps the zero bytes in the literal. The call follows them and ends with a zero
    // byte of its own.
    ex.request = std::string("\x04\0\0\0\0?", 6) + call + std::string(1, '\0');
    // The answer comes back in a buffer of this size: 600 bytes after the 2 of the register make
    // the 602 read below.
    ex.buffer = std::string(600, ' ');
    return samapi::EncodeRequestFrame(ex);
  };
  // As many connections as the limit allows, each yet to send its request.
  // They are taken in the order they came, so the ones after them find
  // the daemon full.
  constexpr int kLimit = 20;
  // kLimit is what samd allows itself under ulimit -n 40 with one thread, as its log line "at most
  // 20 connections" confirms. If the limit or the thread count in the command changes, this number
  // changes with it.
  std::vector<int> held;
  for (int i = 0; i < kLimit; ++i) {
    held.push_back(testing::ConnectTo(socket));
    ASSERT_GE(held.back(), 0);
  }
  for (int i = 0; i < 5; ++i) {
    const int fd = testing::ConnectTo(socket);
    ASSERT_GE(fd, 0);
    (void)testing::SendAll(fd, request("QA1AAA"));
    // An empty read alone could also mean a daemon that keeps the connection and says nothing;
    // `closed` tells the refusal from that. The send before it goes unchecked, since samd may
    // already have hung up.
    bool closed = false;
    EXPECT_EQ(testing::ReadUntilClosed(fd, 1500, &closed), "") << i;
    EXPECT_TRUE(closed) << "an extra connection was kept " << i;
    ::close(fd);
  }
  // Every connection held is served in full.
  for (int i = 0; i < kLimit; ++i)
    EXPECT_TRUE(testing::SendAll(held[i], request(calls[i % 4]))) << i;
  // By now all 20 requests are sent and no answer has been read, so the single thread has to deal
  // with the held connections together.
  for (int i = 0; i < kLimit; ++i) {
    bool closed = false;
    const std::string answer = testing::ReadAnswer(held[i], 602, 3000, &closed);
    ::close(held[i]);
    ASSERT_EQ(answer.size(), 602u) << i;
    EXPECT_EQ(answer.substr(0, 2), "\x01\x99") << i;
    // The call stands at offset 40 of the buffer, 42 with the two bytes before it, and is filled
    // up with blanks: "Q1ABC" is compared as "Q1ABC" and two blanks. With calls[i % 4],
    // neighbouring connections ask for different calls, so a swapped answer would show.
    EXPECT_EQ(answer.substr(42, 7), (calls[i % 4] + "      ").substr(0, 7)) << i;
  }
  // With the places free again, new connections are served.
  EXPECT_EQ(RawExchange(socket, request("QA1AAA")).substr(42, 6), "QA1AAA");
  EXPECT_EQ(samd.Stop(), 0);
  const std::string log = ReadFile(logs_ + "/err");
  EXPECT_NE(log.find("(1 threads, at most 20 connections)\n"), std::string::npos) << log;
  EXPECT_NE(log.find("samd: at most 20 connections open: refused one\n"), std::string::npos) << log;
  // 21 exchanges are the 20 held connections and the one made after they were closed; the 5
  // refused are the extra ones, which do not count as exchanges.
  EXPECT_NE(log.find("samd: stopped after 21 exchanges, 0 oversized frames, 0 truncated, "
                     "0 timed out, 5 refused"),
            std::string::npos)
      << log;
}

// The weekly zip imported, then a daily applied while samd serves: Kestro
// sees the change at once, and the same daily again is refused.
TEST_F(ServeEndToEnd, ADailyAppliedWhileServing) {
  const std::vector<std::string> names = {"EN.dat", "AM.dat", "HD.dat"};
  std::vector<std::pair<std::string, std::string>> weekly, daily;
  for (const std::string& name : names) {
    const std::string rows = ReadFile(kExamples + "/" + name);
    weekly.emplace_back(name, rows);
    std::string mine;  // QA1AAA's row, changed in EN.dat
    // The bars on both sides make this match the whole field, not a longer text that happens to
    // contain the call.
    const std::size_t at = rows.find("|QA1AAA|");
    // A row starts just after the line break before it, or at 0 when it is the first row of the
    // file. The cut below runs through the row's own line break, so the daily's file is again made
    // of whole lines.
    const std::size_t begin =
        rows.rfind('\n', at) == std::string::npos ? 0 : rows.rfind('\n', at) + 1;
    mine = rows.substr(begin, rows.find('\n', at) + 1 - begin);
    // The 9 is the length of TESTVILLE. The rows for AM.dat and HD.dat go into the daily as they
    // are, so the city is the single difference and the update reports 1 licence changed.
    if (name == "EN.dat") mine.replace(mine.find("TESTVILLE"), 9, "NEWTOWN");
    daily.emplace_back(name, mine);
  }
  // The date in the counts member decides the edition: Sun Jan 11 2026 gives " 11 Jan 26 ", and
  // the daily made on the Monday after moves it to " 12 Jan 26 ".
  weekly.emplace_back("counts", testing::CountsText("Sun Jan 11 12:01:02 EST 2026", false));
  daily.emplace_back("counts", testing::CountsText("Mon Jan 12 08:00:10 EST 2026", true));
  testing::WriteZip(dir_.File("l_amat.zip"), weekly);
  testing::WriteZip(dir_.File("l_am_mon.zip"), daily);
  ProcessResult r = Samd({"import", "--db", db_, "--uls", dir_.File("l_amat.zip")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Edition \" 11 Jan 26 \".\n"), std::string::npos) << r.out;

  auto samd = StartSamd("200");
  ASSERT_TRUE(WaitForPath(runDir_ + "/samapi-C8.sock", 10000)) << ReadFile(logs_ + "/err");
  // Asked before the update, so that NEWTOWN below can only come from the daily and the running
  // daemon is shown to have served the old city first.
  EXPECT_NE(Kestro("QA1AAA", "&HC8").find("City     = TESTVILLE ZQ 00011"), std::string::npos);
  r = Samd({"update", "--db", db_, dir_.File("l_am_mon.zip")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Applied the daily of Mon 12 Jan 2026 (" + dir_.File("l_am_mon.zip") +
                       "): 1 licence changed, 0 of them no longer active.\n"
                       "Now 9 licences, edition \" 12 Jan 26 \".\n");
  EXPECT_EQ(r.err, "");
  bool seen = false;
  // samd takes up the new data shortly after the update has ended, not within it, so the question
  // is repeated, with up to 20 pauses of 100 ms.
  for (int i = 0; i < 20 && !seen; ++i) {
    seen = Kestro("QA1AAA", "&HC8").find("City     = NEWTOWN ZQ 00011") != std::string::npos;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(seen);

  // The file's bytes are kept, so that a refused command is shown to leave the database untouched
  // and not merely to say so.
  const std::string before = ReadFile(db_);
  r = Samd({"update", "--db", db_, dir_.File("l_am_mon.zip")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "samd: update failed: " + dir_.File("l_am_mon.zip") +
                       " (the daily of Mon 12 Jan 2026) is applied already; --force applies it "
                       "all the same; " +
                       db_ + " is unchanged\n");
  EXPECT_EQ(ReadFile(db_), before);
  // A daily holds only changed rows, so importing it as if it were a weekly file would lose the
  // other licences; the import is refused and the file stays as it was.
  r = Samd({"import", "--db", db_, "--uls", dir_.File("l_am_mon.zip")});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(ReadFile(db_), before);
  // Naming no daily is a usage error, hence 2 where the refusals above gave 1.
  EXPECT_EQ(Samd({"update", "--db", db_}).status, 2);
  EXPECT_EQ(samd->Stop(), 0);
}

// On a terminal, import and update show the phase, the rows read and the
// rows a second; the summary still goes to standard output.
TEST(SamdCommandLine, ProgressOnATerminal) {
  TempDir dir;
  std::vector<std::pair<std::string, std::string>> weekly, daily;
  for (const char* name : {"EN.dat", "AM.dat", "HD.dat"}) {
    weekly.emplace_back(name, ReadFile(kExamples + "/" + name));
    // The daily's data files are empty: the test needs an update that runs through its phases, and
    // the counts member added below gives it the date that the messages name.
    daily.emplace_back(name, "");
  }
  weekly.emplace_back("counts", testing::CountsText("Sun Jan 11 12:01:02 EST 2026", false));
  daily.emplace_back("counts", testing::CountsText("Mon Jan 12 08:00:10 EST 2026", true));
  testing::WriteZip(dir.File("l_amat.zip"), weekly);
  testing::WriteZip(dir.File("l_am_mon.zip"), daily);
  const std::string db = dir.File("sam.db");
  // Runs samd with a pseudo-terminal as standard error and a plain file as standard output, then
  // returns what the terminal showed and puts the file's text in *out. Keeping the two apart is
  // what shows that the progress goes to one and the summary to the other.
  auto onTerminal = [&](const std::vector<std::string>& args, std::string* out) {
    int master = -1, slave = -1;
    EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const std::string outFile = dir.File("out");
    const int outFd = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<std::string> argv = {kSamd};
    argv.insert(argv.end(), args.begin(), args.end());
    // execv wants an array of pointers closed by a null one. They point into the strings of
    // `argv`, which must not change from here on. All of it is made before the fork, so the child
    // has only descriptors to move and the program to start.
    std::vector<char*> ptrs;
    for (std::string& a : argv) ptrs.push_back(a.data());
    ptrs.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(outFd, 1);
      ::dup2(slave, 2);
      ::execv(ptrs[0], ptrs.data());
      ::_exit(127);
    }
    ::close(slave);
    ::close(outFd);
    std::string terminal;
    char buf[4096];
    // Reading comes before waitpid, because samd would block once the terminal's buffer was full.
    // The loop can end because the parent has closed its own slave end: when samd exits, the last
    // one is gone, and read returns 0 or, on Linux, fails with EIO; both stop the loop.
    for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) terminal.append(buf, n);
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Also catches a program that could not be started, as the child then leaves with 127.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << terminal;
    *out = ReadFile(outFile);
    return terminal;
  };
  std::string out;
  std::string shown = onTerminal({"import", "--db", db, "--uls", dir.File("l_amat.zip")}, &out);
  // The \r before a file name takes the cursor back to the start of the line, where the bar is
  // drawn over. The \r\n at the ends is the terminal's doing, which by default puts a \r before
  // each line break written to it.
  for (const char* part : {"\rHD.dat  [", "% ", " rows ", " rows/s\r\n", "\rEN.dat  [",
                           "Sorting and indexing 10 licences...\r\n"})
    EXPECT_NE(shown.find(part), std::string::npos) << part << " in " << shown;
  EXPECT_EQ(out.compare(0, 7, "Loaded "), 0) << out;
  shown = onTerminal({"update", "--db", db, dir.File("l_am_mon.zip")}, &out);
  EXPECT_NE(
      shown.find("Applying " + dir.File("l_am_mon.zip") + " (the daily of Mon 12 Jan 2026)\r\n"),
      std::string::npos)
      << shown;
  // After the rows of the daily are applied, the answers are made again, and this phase has a line
  // of its own on the terminal.
  EXPECT_NE(shown.find("Working out the answers again...\r\n"), std::string::npos) << shown;
  EXPECT_EQ(out.compare(0, 8, "Applied "), 0) << out;
}

}  // namespace
}  // namespace samd
