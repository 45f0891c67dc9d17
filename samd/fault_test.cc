// Failures injected into `samd serve`: the database open and lookups, and
// the accepts, reads and writes of its socket. The daemon logs them and
// goes on serving; at start-up it stops with a clear message.
#include "samd/fault_injection.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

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

}  // namespace
}  // namespace samd
