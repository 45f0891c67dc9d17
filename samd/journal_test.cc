#include "samd/journal.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "samd/database.h"
#include "samd/filename.h"
#include "samd/samd_testing.h"

namespace samd {
namespace {

using testing::ProcessResult;
using testing::RunProgram;
using testing::TempDir;
using testing::UlsLicence;

const std::vector<std::string> kQuiet = {"JOURNAL_STREAM="};

using Seen = testing::RawSeen;

Seen Look(const std::string& db, const std::string& call) { return testing::LookRaw(db, call); }

// dir/sam.db of QA1AAA and QB2BBB in OLDTOWN, and dir/new.zip, a weekly
// that moves QA1AAA to NEWTOWN.
std::string TwoLicences(const TempDir& dir) {
  UlsLicence a = testing::Person("1", "QA1AAA"), b = testing::Person("2", "QB2BBB");
  a.city = b.city = "OLDTOWN";
  testing::WriteUlsZip(dir.File("old.zip"), {a, b},
                       testing::CountsText("Sun Jan 11 12:01:02 EST 2026", false));
  a.city = "NEWTOWN";
  testing::WriteUlsZip(dir.File("new.zip"), {a, b},
                       testing::CountsText("Sun Jan 18 12:01:02 EST 2026", false));
  testing::ImportOrDie(dir.File("old.zip"), dir.File("sam.db"));
  return dir.File("sam.db");
}

// Kills `samd edit` inside its transaction: the database is left with a
// hot journal.
void LeaveHotJournal(const std::string& db) {
  for (int n = 1; n < 100; ++n) {
    const ProcessResult r =
        RunProgram({SAMD_FAULTS_BINARY, "edit", "--db", db, "QA1AAA", "city=EDITVILLE"},
                   {"SAMD_FAULT=database-write:" + std::to_string(n) + ":9", "JOURNAL_STREAM="});
    ASSERT_EQ(r.status, 128 + SIGKILL) << "the edit ran to its end: " << r.err;
    if (Look(db, "QA1AAA").hot) return;
    ASSERT_FALSE(Look(db, "QA1AAA").city.empty());
  }
  FAIL() << "no kill left a hot journal";
}

// A reader that cannot write the database or its directory cannot roll
// the journal back: each command says so, and names what does. The owner's
// run then does it.
TEST(HotJournal, AReaderThatCannotWriteSaysWhatRepairsIt) {
  if (!kestro::testing::CanDropPrivileges()) GTEST_SKIP() << "needs root, to run as nobody";
  TempDir dir;
  ::chmod(dir.path.c_str(), 0755);
  const std::string db = TwoLicences(dir);
  LeaveHotJournal(db);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  // nobody's own copy of samd, which it can reach.
  const std::string samd = dir.File("samd");
  std::filesystem::copy_file(SAMD_BINARY, samd);
  const std::string message =
      "samd: cannot read " + db + ": a samd writer was stopped midway, and what it left in " + db +
      "-journal must be rolled back before the database is read: this user cannot write " + db +
      "; `samd status --db " + db + "` run as user root rolls it back\n";
  const std::vector<std::vector<std::string>> commands = {
      {"status", "--db", db},
      {"lookup", "--db", db, "QA1AAA"},
      {"search", "--db", db, "LAST1"},
      {"serve", "--db", db},
  };
  for (const std::vector<std::string>& command : commands) {
    SCOPED_TRACE(command[0]);
    kestro::testing::RunOptions nobody;
    nobody.asNobody = true;
    nobody.binary = "/bin/sh";
    nobody.env = {{"SAMAPI_DIR", dir.File("run")}};
    std::vector<std::string> args = {"-c", "unset JOURNAL_STREAM; exec \"$0\" \"$@\" 2>&1", samd};
    args.insert(args.end(), command.begin(), command.end());
    const kestro::testing::RunResult r = kestro::testing::Run(dir.path, args, nobody);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.screen, message);
    EXPECT_TRUE(Look(db, "QA1AAA").hot);
  }
  const ProcessResult owner = RunProgram({SAMD_BINARY, "status", "--db", db}, kQuiet);
  EXPECT_NE(owner.out.find("Licences:      2 US"), std::string::npos) << owner.out << owner.err;
  const Seen after = Look(db, "QA1AAA");
  EXPECT_FALSE(after.hot);
  EXPECT_TRUE(after.whole);
  EXPECT_EQ(after.city, "OLDTOWN");
}

// Commits a change in write-ahead-log mode and exits without closing, as a
// tool that set WAL once and then crashed: the frames stay in DB-wal, not
// yet checkpointed into the file.
void LeaveWalFrames(const std::string& db) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    sqlite3* h = nullptr;
    const bool ok =
        sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
        sqlite3_exec(h,
                     "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; "
                     "UPDATE licence SET city = 'WALTOWN'; UPDATE uls SET city = 'WALTOWN'",
                     nullptr, nullptr, nullptr) == SQLITE_OK;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_EQ(status, 0);
  ASSERT_TRUE(kestro::testing::PathExists(db + "-wal"));
}

// What SQLite left beside a database path is never replayed onto a
// database renamed into place there: by `import --force`, by the first
// import or Canadian import after the old file was removed.
TEST(PlacedDatabase, MeetsNoOldLog) {
  enum class Left { kWalFrames, kWalOfARemovedFile, kHotJournalOfARemovedFile };
  struct Case {
    const char* name;
    Left left;
    bool ised;         // the Canadian list, else the weekly new.zip
    std::string call;  // and its city in the new database
    std::string city;
  };
  const Case cases[] = {
      {"import --force over frames in the log", Left::kWalFrames, false, "QA1AAA", "NEWTOWN"},
      {"import beside the log of a removed file", Left::kWalOfARemovedFile, false, "QA1AAA",
       "NEWTOWN"},
      {"Canadian import beside the log of a removed file", Left::kWalOfARemovedFile, true, "QA1AAA",
       ""},
      {"import beside the journal of a removed file", Left::kHotJournalOfARemovedFile, false,
       "QA1AAA", "NEWTOWN"},
      {"Canadian import beside the journal of a removed file", Left::kHotJournalOfARemovedFile,
       true, "QA1AAA", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string db = TwoLicences(dir);
    if (c.left == Left::kHotJournalOfARemovedFile) {
      LeaveHotJournal(db);
    } else {
      LeaveWalFrames(db);
    }
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    if (c.left != Left::kWalFrames) {
      ASSERT_EQ(::unlink(db.c_str()), 0);
      ASSERT_EQ(::unlink(AnswerTablePath(db).c_str()), 0);
    }
    const ProcessResult r =
        RunProgram(c.ised ? std::vector<std::string>{SAMD_BINARY, "import", "--db", db, "--ised",
                                                     std::string(SAMD_SOURCE_DIR) +
                                                         "/samd/testdata/amateur_delim.txt"}
                          : std::vector<std::string>{SAMD_BINARY, "import", "--db", db, "--uls",
                                                     dir.File("new.zip"), "--force"},
                   kQuiet);
    EXPECT_EQ(r.status, 0) << r.err;
    for (const char* suffix : {"-wal", "-shm", "-journal"})
      EXPECT_FALSE(kestro::testing::PathExists(db + suffix)) << suffix;
    const Seen seen = Look(db, c.call);
    EXPECT_FALSE(seen.hot);
    EXPECT_TRUE(seen.whole);
    EXPECT_EQ(seen.city, c.city);
    const ProcessResult status = RunProgram({SAMD_BINARY, "status", "--db", db}, kQuiet);
    EXPECT_NE(status.out.find("Answer table:  matches the database"), std::string::npos)
        << status.out << status.err;
  }
}

}  // namespace
}  // namespace samd
