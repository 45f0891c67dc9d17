// Failures injected into `samd serve`: the database open and lookups, and
// the accepts, reads and writes of its socket. The daemon logs them and
// goes on serving; at start-up it stops with a clear message.
#include "samd/fault_injection.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include "samapi/answer.h"
#include "samd/database.h"
#include "samd/filename.h"
#include "samd/ops.h"
#include "samd/samd_testing.h"
#include "samd/table.h"

namespace samd {
namespace {

using kestro::FaultCount;
using kestro::FaultKind;
using kestro::FaultKindName;
using kestro::FaultPlan;
using testing::ConnectTo;
using testing::ReadAnswer;
using testing::ReadUntilClosed;
using testing::SendAll;
using testing::ServerThread;
using testing::TempDir;

// --- Captured log lines ------------------------------------------------------

std::mutex g_logMutex;
std::string g_log;

void CaptureLog(const char* bytes, std::size_t n) {
  const std::lock_guard<std::mutex> lock(g_logMutex);
  g_log.append(bytes, n);
}

std::string TakeLog() {
  const std::lock_guard<std::mutex> lock(g_logMutex);
  std::string log;
  log.swap(g_log);
  return log;
}

// --- The exchanges of the sweep ---------------------------------------------

std::string CallField(const std::string& call) {
  return (call + std::string(6, '\0')).substr(0, 6);
}

samapi::Exchange MakeExchange(std::uint16_t ax, const std::string& request,
                              std::size_t bufferSize) {
  samapi::Exchange ex;
  ex.ax = ax;
  ex.request = request;
  ex.buffer = std::string(bufferSize, ' ');
  return ex;
}

// A presence check (no lookup) and four requests of one lookup each.
std::vector<samapi::Exchange> Script() {
  return {
      MakeExchange(0x9900, "", 0),
      MakeExchange(
          0x9901,
          std::string("\x04\0\0\0\0?QA1AAA", 12) + std::string(50, ' ') + std::string(1, '\0'),
          600),
      MakeExchange(0x9901,
                   std::string("\x17\0\0\0", 4) + CallField("QC3OLD") + std::string(1, '\0'), 100),
      MakeExchange(0x9901, std::string("\x15\0\0\0", 4) + "00011" + std::string(4, '\0'), 100),
      MakeExchange(0x9901, "\x03", 100),
  };
}

// The answers as the answer table gives them, worked out without the
// server.
std::vector<std::string> WantedAnswers(const std::string& db) {
  samapi::TableReader direct;
  std::string error;
  EXPECT_TRUE(OpenAnswerTable(db, &direct, &error)) << error;
  std::vector<std::string> answers;
  for (samapi::Exchange ex : Script()) {
    EXPECT_TRUE(samapi::AnswerFromTable(direct, 0x99, &ex.ax, ex.request, &ex.buffer));
    answers.push_back(samapi::EncodeAnswerFrame(ex.ax, ex.buffer));
  }
  // Every request of the script finds something.
  EXPECT_EQ(answers[1].substr(42, 6), "QA1AAA");
  EXPECT_EQ(answers[2].substr(6, 6), "QB2NEW");
  EXPECT_EQ(answers[3].substr(6, 9), "Imaginary");
  return answers;
}

// One exchange on its own connection: the answer, empty when none came.
// A connection whose exchange failed must be closed well before the idle
// time-out; after an answer the client closes its side, and samd must
// then close too. So each exchange is one accept, a read of the frame, a
// send and a read of the end.
std::string ExchangeOnce(const std::string& socket, const samapi::Exchange& ex) {
  const int fd = ConnectTo(socket);
  EXPECT_GE(fd, 0);
  if (fd < 0) return std::string();
  // A connection refused at once may fail the send; it is closed all the
  // same.
  (void)SendAll(fd, samapi::EncodeRequestFrame(ex));
  bool closed = false;
  const std::size_t size = 2 + ex.buffer.size();
  std::string answer = ReadAnswer(fd, size, 1500, &closed);
  if (!closed) {
    ::shutdown(fd, SHUT_WR);
    answer += ReadUntilClosed(fd, 1500, &closed);
  }
  EXPECT_TRUE(closed) << "left open";
  ::close(fd);
  return answer;
}

constexpr int kKinds = static_cast<int>(FaultKind::kCount);
struct Counts {
  int of[kKinds] = {};
};
Counts CountsNow() {
  Counts c;
  for (int k = 0; k < kKinds; ++k) c.of[k] = FaultCount(static_cast<FaultKind>(k));
  return c;
}

struct RunResult {
  bool started = false;
  std::string error;              // why the server did not start
  std::vector<std::string> got;   // the answers of the script
  std::vector<std::string> then;  // the answers of the script run again
  Counts afterStart;
  std::vector<Counts> afterExchange;
  std::string log;
};

// Starts a one-thread server with the plan installed and runs the script
// twice.
RunResult RunWithFault(const std::string& db, const std::string& socket, const FaultPlan& plan) {
  RunResult r;
  TakeLog();
  InstallSamdFaults(plan);
  {
    ServerThread server(db, socket, 1);
    r.afterStart = CountsNow();
    struct stat st;
    r.started = ::lstat(socket.c_str(), &st) == 0;
    if (r.started) {
      for (const samapi::Exchange& ex : Script()) {
        r.got.push_back(ExchangeOnce(socket, ex));
        r.afterExchange.push_back(CountsNow());
      }
      for (const samapi::Exchange& ex : Script()) r.then.push_back(ExchangeOnce(socket, ex));
    }
    server.Stop();
    EXPECT_EQ(server.ok, r.started) << server.error;
    r.error = server.error;
  }
  RestoreRealOps();
  Ops().writeLog = CaptureLog;
  r.log = TakeLog();
  struct stat st;
  EXPECT_NE(::lstat(socket.c_str(), &st), 0) << "socket left behind";
  return r;
}

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::SampleDatabase(dir_);
    socket_ = dir_.File("samapi-99.sock");
    Ops().writeLog = CaptureLog;
  }
  void TearDown() override { RestoreRealOps(); }

  TempDir dir_;
  std::string db_;
  std::string socket_;
};

// What a failure does to the exchange it hits.
struct FaultCase {
  FaultKind kind;
  int code;
  bool answered;       // the exchange is still answered in full
  const char* logged;  // the log line it leaves; nullptr: no failure is logged
};

TEST_F(FaultTest, SweepOverEveryOperationOfAFewExchanges) {
  const std::vector<std::string> wanted = WantedAnswers(db_);

  // A clean run: where each operation falls.
  const RunResult clean = RunWithFault(db_, socket_, FaultPlan());
  ASSERT_TRUE(clean.started) << clean.error;
  EXPECT_EQ(clean.got, wanted);
  EXPECT_EQ(clean.then, wanted);
  EXPECT_EQ(clean.log.find("cannot"), std::string::npos) << clean.log;
  // Each exchange is one accept, two reads (the frame, the end) and one
  // write. The database is opened and read only at the start; the answers
  // come from the table, opened once and read for the record, the new
  // call and the county: the header, an entry each, and their index
  // blocks (one that two lookups share is read once).
  const Counts& last = clean.afterExchange.back();
  const auto at = [](const Counts& c, FaultKind k) { return c.of[static_cast<int>(k)]; };
  EXPECT_EQ(at(clean.afterStart, FaultKind::kDatabaseOpen), 1);
  EXPECT_EQ(at(clean.afterStart, FaultKind::kQuery), 4);
  EXPECT_EQ(at(clean.afterStart, FaultKind::kTableOpen), 1);
  EXPECT_EQ(at(clean.afterStart, FaultKind::kTableRead), 1);
  EXPECT_EQ(at(last, FaultKind::kAccept), 5);
  EXPECT_EQ(at(last, FaultKind::kRecv), 10);
  EXPECT_EQ(at(last, FaultKind::kSend), 5);
  EXPECT_EQ(at(last, FaultKind::kQuery), 4);
  EXPECT_EQ(at(last, FaultKind::kTableOpen), 1);
  EXPECT_GE(at(last, FaultKind::kTableRead), 1 + 3 + 2);

  const FaultCase cases[] = {
      {FaultKind::kDatabaseOpen, SQLITE_CANTOPEN, false, nullptr},
      {FaultKind::kQuery, SQLITE_IOERR, false,
       "samd: a database lookup failed: disk I/O error; the exchange goes unanswered\n"},
      {FaultKind::kQuery, SQLITE_BUSY, false,
       "samd: a database lookup failed: database is locked; the exchange goes unanswered\n"},
      {FaultKind::kAccept, ECONNABORTED, true, nullptr},
      {FaultKind::kAccept, EMFILE, false, "samd: no descriptor left: refused a connection\n"},
      {FaultKind::kAccept, ENOMEM, true,
       "samd: cannot accept a connection: Cannot allocate memory\n"},
      {FaultKind::kRecv, ECONNRESET, false,
       "samd: cannot read a request: Connection reset by peer\n"},
      {FaultKind::kRecv, EAGAIN, true, nullptr},
      {FaultKind::kRecv, EINTR, true, nullptr},
      {FaultKind::kSend, EPIPE, false, "samd: cannot send an answer: Broken pipe\n"},
      {FaultKind::kSend, EAGAIN, true, nullptr},
      {FaultKind::kSend, EINTR, true, nullptr},
      {FaultKind::kTableOpen, EACCES, false, nullptr},
      {FaultKind::kTableRead, EIO, false, "; the exchange goes unanswered\n"},
      {FaultKind::kTableRead, EINTR, true, nullptr},
  };
  for (const FaultCase& c : cases) {
    const int k = static_cast<int>(c.kind);
    for (int n = 1; n <= last.of[k]; ++n) {
      SCOPED_TRACE(std::string(FaultKindName(c.kind)) + " " + std::to_string(n) + " code " +
                   std::to_string(c.code));
      const RunResult r = RunWithFault(db_, socket_, FaultPlan{c.kind, n, c.code});
      if (n <= clean.afterStart.of[k]) {
        // At start-up the open and the format check are fatal; the edition
        // and licence count only name the database in the start-up line,
        // and a stamp that cannot be read has the table made anew.
        if (c.kind == FaultKind::kDatabaseOpen) {
          EXPECT_FALSE(r.started);
          EXPECT_EQ(r.error, "cannot open " + db_ + ": unable to open database file");
          continue;
        }
        const std::string table = AnswerTablePath(db_);
        if (c.kind == FaultKind::kTableOpen) {
          EXPECT_FALSE(r.started);
          EXPECT_EQ(r.error, "cannot open " + table + ": Permission denied");
          continue;
        }
        if (c.kind == FaultKind::kTableRead) {
          // The header, read as the table opens: a table that does not
          // check out is made anew, and serves.
          ASSERT_TRUE(r.started) << r.error;
          EXPECT_EQ(r.got, wanted);
          EXPECT_EQ(r.log.find("making it anew") != std::string::npos, !c.answered) << r.log;
          continue;
        }
        const std::string message =
            c.code == SQLITE_IOERR ? "disk I/O error" : "database is locked";
        if (n == 1) {
          EXPECT_FALSE(r.started);
          EXPECT_EQ(r.error, "cannot read " + db_ + ": " + message);
          continue;
        }
        ASSERT_TRUE(r.started) << r.error;
        EXPECT_EQ(r.got, wanted);
        EXPECT_NE(
            r.log.find("samd: a database lookup failed: " + message + "; serving all the same\n"),
            std::string::npos)
            << r.log;
        EXPECT_EQ(r.then, wanted);
        continue;
      }
      ASSERT_TRUE(r.started) << r.error;
      ASSERT_EQ(r.got.size(), wanted.size());
      // The fault fell on the same exchange as the clean run's operation.
      std::size_t hit = 0;
      while (clean.afterExchange[hit].of[k] < n) ++hit;
      EXPECT_GE(r.afterExchange[hit].of[k], n) << "the fault was not reached";
      // A failed read of the end comes after the answer.
      const bool answered = c.answered || (c.kind == FaultKind::kRecv && n % 2 == 0);
      for (std::size_t i = 0; i < wanted.size(); ++i) {
        if (i == hit && !answered) {
          EXPECT_EQ(r.got[i], "") << "exchange " << i;
        } else {
          EXPECT_EQ(r.got[i], wanted[i]) << "exchange " << i;
        }
      }
      // Later exchanges are answered as before.
      EXPECT_EQ(r.then, wanted);
      if (c.logged != nullptr) {
        EXPECT_NE(r.log.find(c.logged), std::string::npos) << r.log;
      } else {
        EXPECT_EQ(r.log.find("cannot"), std::string::npos) << r.log;
        EXPECT_EQ(r.log.find("failed"), std::string::npos) << r.log;
      }
      EXPECT_NE(r.log.find("samd: stopped after "), std::string::npos) << r.log;
    }
  }
}

// A table replaced while it cannot be opened is opened at a later try;
// meanwhile the one already open serves.
TEST_F(FaultTest, ReplacedTableThatFailsToOpenIsTriedAgain) {
  std::filesystem::create_directories(dir_.File("next/uls"));
  testing::UlsLicence fresh = testing::SampleLicences()[0];
  fresh.call = "QN9NEW";
  testing::WriteUls(dir_.File("next/uls"), {fresh});
  testing::ImportOrDie(dir_.File("next/uls"), dir_.File("next/sam.db"));

  InstallSamdFaults(FaultPlan{FaultKind::kTableOpen, 2, EACCES});
  ServerThread server(db_, socket_, 1);
  const samapi::Exchange ask =
      MakeExchange(0x9901, std::string("\x04\0\0\0\0?QN9NEW", 12) + std::string(1, '\0'), 600);
  EXPECT_EQ(ExchangeOnce(socket_, ask), "\x01\x99" + std::string(600, ' '));
  ASSERT_EQ(
      ::rename(AnswerTablePath(dir_.File("next/sam.db")).c_str(), AnswerTablePath(db_).c_str()), 0);
  bool seen = false;
  for (int i = 0; i < 100 && !seen; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    seen = ExchangeOnce(socket_, ask).substr(42, 6) == "QN9NEW";
  }
  EXPECT_TRUE(seen);
  server.Stop();
  EXPECT_TRUE(server.ok) << server.error;
  EXPECT_GE(FaultCount(FaultKind::kTableOpen), 3);
  const std::string log = TakeLog();
  const std::size_t failed = log.find("samd: cannot open " + AnswerTablePath(db_) +
                                      ": Permission denied; serving the table already open "
                                      "meanwhile\n");
  EXPECT_NE(failed, std::string::npos) << log;
  EXPECT_NE(log.find("samd: opened the new answer table\n", failed), std::string::npos) << log;
}

TEST(FaultPlans, Parse) {
  struct Case {
    const char* text;
    bool ok;
    FaultKind kind;
    int nth;
    int code;
  };
  const Case cases[] = {
      {"database-open:1:14", true, FaultKind::kDatabaseOpen, 1, 14},
      {"query:3:10", true, FaultKind::kQuery, 3, 10},
      {"accept:2:24", true, FaultKind::kAccept, 2, 24},
      {"recv:1:104", true, FaultKind::kRecv, 1, 104},
      {"send:12:32", true, FaultKind::kSend, 12, 32},
      {"table-open:1:13", true, FaultKind::kTableOpen, 1, 13},
      {"table-read:4:5", true, FaultKind::kTableRead, 4, 5},
      {"database-write:3:9", true, FaultKind::kDatabaseWrite, 3, 9},
      {"send:0:32", false, FaultKind::kCount, 0, 0},
      {"send:1:0", false, FaultKind::kCount, 0, 0},
      {"send:1", false, FaultKind::kCount, 0, 0},
      {"send:-1:32", false, FaultKind::kCount, 0, 0},
      {"send:1:32x", false, FaultKind::kCount, 0, 0},
      {"write:1:5", false, FaultKind::kCount, 0, 0},
      {"open:1:14", false, FaultKind::kCount, 0, 0},
      {"", false, FaultKind::kCount, 0, 0},
  };
  for (const Case& c : cases) {
    FaultPlan plan;
    EXPECT_EQ(kestro::ParseFaultPlan(c.text, kestro::kSamdFaultKinds, &plan), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(plan.kind, c.kind) << c.text;
    EXPECT_EQ(plan.nth, c.nth) << c.text;
    EXPECT_EQ(plan.code, c.code) << c.text;
    EXPECT_EQ(std::string(c.text).rfind(FaultKindName(plan.kind), 0), 0u) << c.text;
  }
}

// The daemon itself, with its faults set from the environment.
class FaultProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::SampleDatabase(dir_);
    runDir_ = dir_.File("run");
    ASSERT_EQ(::mkdir(runDir_.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(dir_.File("logs").c_str(), 0700), 0);
  }
  std::vector<std::string> Environment(const std::string& fault) const {
    return {"SAMD_FAULT=" + fault, "SAMAPI_DIR=" + runDir_, "SAMAPI=", "JOURNAL_STREAM="};
  }

  TempDir dir_;
  std::string db_, runDir_;
};

TEST_F(FaultProcess, StartUpFailuresExitWithAMessage) {
  struct Case {
    const char* fault;
    std::string err;
  };
  const Case cases[] = {
      {"database-open:1:14", "samd: cannot open " + db_ + ": unable to open database file\n"},
      {"query:1:10", "samd: cannot read " + db_ + ": disk I/O error\n"},
      {"query:1:11", "samd: cannot read " + db_ + ": database disk image is malformed\n"},
  };
  for (const Case& c : cases) {
    const testing::ProcessResult r =
        testing::RunProgram({SAMD_FAULTS_BINARY, "serve", "--db", db_}, Environment(c.fault));
    EXPECT_EQ(r.status, 1) << c.fault;
    EXPECT_EQ(r.err, c.err) << c.fault;
    struct stat st;
    EXPECT_NE(::lstat((runDir_ + "/samapi-99.sock").c_str(), &st), 0) << c.fault;
  }
}

TEST_F(FaultProcess, FailedWriteLosesOneAnswerAndTheDaemonServesOn) {
  testing::ChildProcess samd({SAMD_FAULTS_BINARY, "serve", "--db", db_, "--threads", "1"},
                             Environment("send:1:32"), "", dir_.File("logs"));
  const std::string socket = runDir_ + "/samapi-99.sock";
  ASSERT_TRUE(testing::WaitForPath(socket, 10000)) << testing::ReadFile(dir_.File("logs/err"));
  const samapi::Exchange presence = MakeExchange(0x9900, "", 0);
  EXPECT_EQ(ExchangeOnce(socket, presence), "");
  EXPECT_EQ(ExchangeOnce(socket, presence), std::string("\x01\x99", 2));
  EXPECT_EQ(samd.Stop(), 0);
  const std::string log = testing::ReadFile(dir_.File("logs/err"));
  EXPECT_NE(log.find("samd: cannot send an answer: Broken pipe\n"), std::string::npos) << log;
  EXPECT_NE(log.find("samd: stopped after 1 exchanges, "), std::string::npos) << log;
}

// A writer killed at each step from its commit to its answer table's stamp
// (SAMD_FAULT=table-step:N:9): the database holds the daily, and the table
// may be the old one. Whatever comes next answers from the new data: a
// lookup (from the database, saying so), a re-run that is refused (it
// makes the table anew first), and `samd serve` (before it answers).
TEST(WriterKill, EveryStepFromCommitToTableIsRepairedByTheNextRun) {
  using testing::CountsText;
  using testing::UlsLicence;
  const UlsLicence a = testing::Person("1", "QA1AAA"), b = testing::Person("2", "QB2BBB");
  UlsLicence a1 = a;
  a1.city = "NEWTOWN";
  enum class Next { kLookup, kRefusedUpdate, kServe };
  int steps = 0;
  for (int n = 1; n <= 20; ++n) {
    bool finished = false;
    for (const Next next : {Next::kLookup, Next::kRefusedUpdate, Next::kServe}) {
      SCOPED_TRACE("killed at step " + std::to_string(n) + ", then " +
                   (next == Next::kLookup          ? "lookup"
                    : next == Next::kRefusedUpdate ? "update"
                                                   : "serve"));
      TempDir dir;
      const std::string db = dir.File("sam.db");
      testing::WriteUlsZip(dir.File("l_amat.zip"), {a, b},
                           CountsText("Sun Jan 11 12:01:02 EST 2026", false));
      testing::WriteUlsZip(dir.File("l_am_mon.zip"), {a1},
                           CountsText("Mon Jan 12 08:00:10 EST 2026", true));
      testing::ImportOrDie(dir.File("l_amat.zip"), db);
      const std::vector<std::string> env = {"SAMD_FAULT=table-step:" + std::to_string(n) + ":9",
                                            "JOURNAL_STREAM="};
      const testing::ProcessResult killed = testing::RunProgram(
          {SAMD_FAULTS_BINARY, "update", "--db", db, dir.File("l_am_mon.zip")}, env);
      if (killed.status == 0) {
        finished = true;
        break;
      }
      ASSERT_EQ(killed.status, 128 + SIGKILL) << killed.err;
      steps = n;
      const std::vector<std::string> quiet = {"JOURNAL_STREAM="};
      const std::string table = AnswerTablePath(db);
      if (next == Next::kLookup) {
        const testing::ProcessResult r =
            testing::RunProgram({SAMD_BINARY, "lookup", "--db", db, "QA1AAA"}, quiet);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("City     = NEWTOWN"), std::string::npos) << r.out;
        EXPECT_EQ(r.err, "samd: the answer table " + table +
                             " is not that of the database; answering from the database (any "
                             "samd writer, or samd serve, makes the table anew)\n");
        EXPECT_FALSE(AnswerTableIsCurrent(db));  // a reader writes nothing
        continue;
      }
      if (next == Next::kRefusedUpdate) {
        const testing::ProcessResult r = testing::RunProgram(
            {SAMD_BINARY, "update", "--db", db, dir.File("l_am_mon.zip")}, quiet);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "samd: the answer table " + table + " was not that of " + db +
                             " (a writer was stopped before it); made it anew\n"
                             "samd: update failed: " +
                             dir.File("l_am_mon.zip") +
                             " (the daily of Mon 12 Jan 2026) is applied already; --force "
                             "applies it all the same; " +
                             db + " is unchanged\n");
      } else {
        const std::string run = dir.File("run");
        ASSERT_EQ(::mkdir(run.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(dir.File("logs").c_str(), 0700), 0);
        testing::ChildProcess samd({SAMD_BINARY, "serve", "--db", db, "--threads", "1"},
                                   {"SAMAPI_DIR=" + run, "SAMAPI=", "JOURNAL_STREAM="}, "",
                                   dir.File("logs"));
        const std::string socket = run + "/samapi-99.sock";
        ASSERT_TRUE(testing::WaitForPath(socket, 10000)) << testing::ReadFile(samd.errFile);
        samapi::Exchange ex = MakeExchange(0x9901, testing::RecordRequest("QA1AAA"), 600);
        const std::string answer = ExchangeOnce(socket, ex);
        EXPECT_NE(answer.find("NEWTOWN"), std::string::npos) << answer;
        EXPECT_EQ(samd.Stop(), 0);
        EXPECT_NE(testing::ReadFile(samd.errFile)
                      .find("samd: the answer table is not that of the database: making it anew "
                            "as " +
                            table + "\n"),
                  std::string::npos)
            << testing::ReadFile(samd.errFile);
      }
      EXPECT_TRUE(AnswerTableIsCurrent(db));
      samapi::TableReader t;
      samapi::TableCall entry;
      bool found = false;
      std::string error;
      ASSERT_TRUE(OpenAnswerTable(db, &t, &error)) << error;
      EXPECT_TRUE(t.FindCall("QA1AAA", &entry, &found) && found);
      EXPECT_NE(entry.record.find("NEWTOWN"), std::string::npos);
    }
    if (finished) break;
  }
  // Committed; table begun, built, synced, renamed.
  EXPECT_EQ(steps, 5);
}

// --- Writers killed at each write to their database -------------------------

using Seen = testing::RawSeen;

Seen Look(const std::string& db, const std::string& call) { return testing::LookRaw(db, call); }

// The edition a raw read-only connection finds.
std::string EditionOf(const std::string& db) {
  sqlite3* h = nullptr;
  sqlite3_stmt* stmt = nullptr;
  std::string edition;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(h, "SELECT value FROM meta WHERE key = 'edition'", -1, &stmt, nullptr) ==
          SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW)
    edition = ColumnText(stmt, 0);
  sqlite3_finalize(stmt);
  sqlite3_close(h);
  return edition;
}

// The commands that may come after a killed writer; each must work.
enum class Next { kStatus, kLookup, kSearch, kServe, kUpdate, kImport, kEdit, kFetch, kCount };

const char* NextName(Next next) {
  static const char* const kNames[] = {"status", "lookup", "search", "serve",
                                       "update", "import", "edit",   "fetch"};
  return kNames[static_cast<int>(next)];
}

// A database of two licences in OLDTOWN (QA1AAA, QB2BBB), the weekly it
// came from, a daily and a later weekly (served to fetch) that move QA1AAA
// to NEWTOWN, and Canada's sample list.
class WriterKills : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::UlsLicence a = testing::Person("1", "QA1AAA"), b = testing::Person("2", "QB2BBB");
    a.city = b.city = "OLDTOWN";
    testing::UlsLicence a2 = a;
    a2.city = "NEWTOWN";
    std::filesystem::create_directories(dir_.File("site/complete"));
    std::filesystem::create_directories(dir_.File("base"));
    weekly_ = dir_.File("l_amat.zip");
    testing::WriteUlsZip(weekly_, {a, b},
                         testing::CountsText("Sun Jan 11 12:01:02 EST 2026", false));
    testing::WriteUlsZip(dir_.File("site/complete/l_amat.zip"), {a2, b},
                         testing::CountsText("Sun Jan 18 12:01:02 EST 2026", false));
    daily_ = dir_.File("l_am_mon.zip");
    testing::WriteUlsZip(daily_, {a2}, testing::CountsText("Mon Jan 12 08:00:10 EST 2026", true));
    base_ = dir_.File("base/sam.db");
    testing::ImportOrDie(weekly_, base_);
  }
  void TearDown() override {
    if (server_ != nullptr) server_->Stop();
  }

  // Serves dir/site over HTTP for fetch; its base URL.
  std::string SiteUrl() {
    if (server_ == nullptr) {
      server_ = std::make_unique<testing::ChildProcess>(
          std::vector<std::string>{"/usr/bin/python3", "-u", "-m", "http.server", "0", "--bind",
                                   "127.0.0.1", "--directory", dir_.File("site")},
          std::vector<std::string>{}, "", dir_.path);
      for (int i = 0; i < 500 && url_.empty(); ++i) {
        const std::string out = testing::ReadFile(server_->outFile);
        const std::size_t port = out.find(" port ");
        if (port != std::string::npos && out.find(' ', port + 6) != std::string::npos) {
          url_ = "http://127.0.0.1:" + out.substr(port + 6, out.find(' ', port + 6) - port - 6);
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
    }
    return url_;
  }

  // A fresh copy of the database and its table in `dir`.
  std::string CopyBase(const TempDir& dir) const {
    const std::string db = dir.File("sam.db");
    std::filesystem::copy_file(base_, db);
    std::filesystem::copy_file(AnswerTablePath(base_), AnswerTablePath(db));
    return db;
  }

  // Runs `next` on the database; what it got wrong, empty when it worked.
  std::string RunNext(Next next, const TempDir& dir, const std::string& db) {
    const std::vector<std::string> quiet = {"JOURNAL_STREAM="};
    testing::ProcessResult r;
    switch (next) {
      case Next::kStatus:
        r = testing::RunProgram({SAMD_BINARY, "status", "--db", db}, quiet);
        if (r.out.find("Licences:") == std::string::npos ||
            r.err.find("cannot") != std::string::npos)
          return "status: " + r.out + r.err;
        return "";
      case Next::kLookup:
        r = testing::RunProgram({SAMD_BINARY, "lookup", "--db", db, "QB2BBB"}, quiet);
        if (r.status != 0 || r.out.find("Call     = QB2BBB") == std::string::npos)
          return "lookup: " + r.out + r.err;
        return "";
      case Next::kSearch:
        r = testing::RunProgram({SAMD_BINARY, "search", "--db", db, "LAST2"}, quiet);
        if (r.status != 0 || r.out.find("QB2BBB") == std::string::npos)
          return "search: " + r.out + r.err;
        return "";
      case Next::kServe: {
        const std::string run = dir.File("run");
        ::mkdir(run.c_str(), 0700);
        testing::ChildProcess samd({SAMD_BINARY, "serve", "--db", db, "--threads", "1"},
                                   {"SAMAPI_DIR=" + run, "SAMAPI=", "JOURNAL_STREAM="}, "",
                                   dir.path);
        if (!testing::WaitForPath(run + "/samapi-99.sock", 10000))
          return "serve: " + testing::ReadFile(samd.errFile);
        const std::string answer = ExchangeOnce(
            run + "/samapi-99.sock", MakeExchange(0x9901, testing::RecordRequest("QB2BBB"), 600));
        const int status = samd.Stop();
        if (answer.find("QB2BBB") == std::string::npos || status != 0)
          return "serve: " + testing::ReadFile(samd.errFile);
        return "";
      }
      case Next::kUpdate:
        r = testing::RunProgram({SAMD_BINARY, "update", "--db", db, "--force", daily_}, quiet);
        break;
      case Next::kImport:
        r = testing::RunProgram({SAMD_BINARY, "import", "--db", db, "--uls", weekly_, "--force"},
                                quiet);
        break;
      case Next::kEdit:
        r = testing::RunProgram({SAMD_BINARY, "edit", "--db", db, "QB2BBB", "city=NEXTTOWN"},
                                quiet);
        break;
      case Next::kFetch:
        // The site's weekly, and none of the dailies since: the weekly is
        // in place (applied now, or before the kill), and the days missing
        // make the exit status 1.
        r = testing::RunProgram(
            {SAMD_BINARY, "fetch", "--db", db, "--url", SiteUrl(), "--ised-url", "none"}, quiet);
        if (r.status != 1 || r.err.find("cannot read") != std::string::npos ||
            EditionOf(db) != " 18 Jan 26 ")
          return "fetch: " + r.out + r.err;
        return "";
      case Next::kCount:
        break;
    }
    return r.status == 0 ? "" : std::string(NextName(next)) + ": " + r.err;
  }

  // The arguments of each writer, DB standing for the database and URL
  // for the site's.
  struct WriterCase {
    const char* name;
    std::vector<std::string> args;
    std::string call;  // the call it changes
  };
  std::vector<WriterCase> Writers() {
    return {
        {"update", {"update", "--db", "DB", daily_}, "QA1AAA"},
        {"import",
         {"import", "--db", "DB", "--uls", dir_.File("site/complete/l_amat.zip")},
         "QA1AAA"},
        {"edit", {"edit", "--db", "DB", "QA1AAA", "city=EDITVILLE"}, "QA1AAA"},
        {"add", {"add", "--db", "DB", "QZ9ZZZ", "last=ADDED", "city=ADDVILLE"}, "QZ9ZZZ"},
        {"ised",
         {"import", "--db", "DB", "--ised",
          std::string(SAMD_SOURCE_DIR) + "/samd/testdata/amateur_delim.txt"},
         "VA3QAA"},
        {"fetch", {"fetch", "--db", "DB", "--url", "URL", "--ised-url", "none"}, "QA1AAA"},
    };
  }

  // The writer's command line, DB and URL (of SiteUrl) filled in.
  std::vector<std::string> Argv(const WriterCase& w, const std::string& db) {
    std::vector<std::string> argv = {SAMD_FAULTS_BINARY};
    for (const std::string& a : w.args) argv.push_back(a == "DB" ? db : a == "URL" ? SiteUrl() : a);
    return argv;
  }

  // The city of the writer's call before and after a run left whole.
  std::pair<std::string, std::string> BeforeAndAfter(const WriterCase& w) {
    TempDir dir;
    const std::string db = CopyBase(dir);
    const std::string before = Look(db, w.call).city;
    const testing::ProcessResult r = testing::RunProgram(Argv(w, db), {"JOURNAL_STREAM="});
    EXPECT_NE(r.status, 128 + SIGKILL) << r.err;
    const std::string after = Look(db, w.call).city;
    EXPECT_NE(before, after) << w.name;
    return {before, after};
  }

  // Kills the writer at its `n`th write (0: runs it whole) and runs `next`;
  // false once the writer ran to its end. `*hot` tells whether the kill
  // left a journal to roll back.
  bool KillAndGoOn(const WriterCase& w, int n, Next next,
                   const std::pair<std::string, std::string>& states, bool* hot) {
    SCOPED_TRACE(std::string(w.name) + " killed at write " + std::to_string(n) + ", then " +
                 NextName(next));
    TempDir dir;
    ::chmod(dir.path.c_str(), 0755);
    const std::string db = CopyBase(dir);
    const testing::ProcessResult killed = testing::RunProgram(
        Argv(w, db), {"SAMD_FAULT=database-write:" + std::to_string(n) + ":9", "JOURNAL_STREAM="});
    if (killed.status != 128 + SIGKILL) return false;
    const Seen left = Look(db, w.call);
    *hot = left.hot;
    if (!left.hot) {
      EXPECT_TRUE(left.whole);
      EXPECT_TRUE(left.city == states.first || left.city == states.second) << left.city;
    }
    EXPECT_EQ(RunNext(next, dir, db), "");
    const Seen then = Look(db, w.call);
    EXPECT_FALSE(then.hot);
    EXPECT_TRUE(then.whole);
    if (next < Next::kUpdate) {
      EXPECT_TRUE(then.city == states.first || then.city == states.second) << then.city;
    }
    return true;
  }

  TempDir dir_;
  std::string base_, weekly_, daily_;
  std::unique_ptr<testing::ChildProcess> server_;
  std::string url_;
};

// Which writer, and which command comes after it.
class KilledWriter : public WriterKills, public ::testing::WithParamInterface<int> {
 protected:
  static constexpr int kNexts = static_cast<int>(Next::kCount);
};

// Each writer killed before each write, truncation, sync and removal it
// makes of the database and its journal, each kill followed by one of the
// other commands in turn (this test's command after every kCount-th step):
// that command works, and the database holds the change whole or not at
// all.
TEST_P(KilledWriter, AtEachWriteTheNextCommandWorks) {
  const WriterCase w = Writers()[static_cast<std::size_t>(GetParam() / kNexts)];
  const Next next = static_cast<Next>(GetParam() % kNexts);
  const auto states = BeforeAndAfter(w);
  int kills = 0, hot = 0;
  for (int n = next == Next::kStatus ? kNexts : GetParam() % kNexts; n < 1000; n += kNexts) {
    bool leftHot = false;
    if (!KillAndGoOn(w, n, next, states, &leftHot)) break;
    ++kills;
    hot += leftHot;
  }
  EXPECT_GT(kills, 0);
  std::printf("%s then %s: %d kills, %d left a hot journal\n", w.name, NextName(next), kills, hot);
}

std::string WriterAndNext(const ::testing::TestParamInfo<int>& info) {
  static const char* const kWriters[] = {"update", "import", "edit", "add", "ised", "fetch"};
  const int nexts = static_cast<int>(Next::kCount);
  return std::string(kWriters[info.param / nexts]) + "_then_" +
         NextName(static_cast<Next>(info.param % nexts));
}

INSTANTIATE_TEST_SUITE_P(EachWriter, KilledWriter,
                         ::testing::Range(0, 6 * static_cast<int>(Next::kCount)), WriterAndNext);

// Writers killed at random moments, a bounded number of times within a
// bounded time; KESTRO_KILL_SEED repeats a run.
TEST_F(WriterKills, AtRandomMomentsTheNextCommandWorks) {
  std::uint64_t seed =
      static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  if (const char* given = std::getenv("KESTRO_KILL_SEED")) seed = std::strtoull(given, nullptr, 10);
  SCOPED_TRACE("KESTRO_KILL_SEED=" + std::to_string(seed));
  std::mt19937_64 random(seed);
  const std::vector<WriterCase> writers = Writers();
  std::vector<std::pair<std::string, std::string>> states;
  for (const WriterCase& w : writers) states.push_back(BeforeAndAfter(w));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  int runs = 0, kills = 0;
  for (; runs < 40 && std::chrono::steady_clock::now() < deadline; ++runs) {
    const std::size_t which = random() % writers.size();
    const WriterCase& w = writers[which];
    const int delayUs = static_cast<int>(random() % 40000);
    const Next next = static_cast<Next>(random() % static_cast<int>(Next::kCount));
    SCOPED_TRACE(std::string(w.name) + " killed after " + std::to_string(delayUs) + " us, then " +
                 NextName(next));
    TempDir dir;
    ::chmod(dir.path.c_str(), 0755);
    const std::string db = CopyBase(dir);
    std::vector<std::string> argv = Argv(w, db);
    argv[0] = SAMD_BINARY;
    testing::ChildProcess writer(argv, {"JOURNAL_STREAM="}, "", dir.path);
    std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
    ::kill(writer.pid, SIGKILL);
    kills += writer.Wait() == 128 + SIGKILL;
    EXPECT_EQ(RunNext(next, dir, db), "");
    const Seen then = Look(db, w.call);
    EXPECT_FALSE(then.hot);
    EXPECT_TRUE(then.whole);
    if (next < Next::kUpdate) {
      EXPECT_TRUE(then.city == states[which].first || then.city == states[which].second)
          << then.city;
    }
  }
  std::printf("%d runs, %d killed midway\n", runs, kills);
}

}  // namespace
}  // namespace samd
