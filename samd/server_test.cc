#include "samd/server.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>

#include "samd/edit.h"
#include "samd/filename.h"
#include "samd/import.h"
#include "samd/ops.h"
#include "samd/record.h"
#include "samd/samd_testing.h"
#include "samd/table.h"

namespace samd {
namespace {

using testing::ConnectTo;
using testing::RawExchange;
using testing::ReadAnswer;
using testing::ReadUntilClosed;
using testing::RecordRequest;
using testing::SampleDatabase;
using testing::SendAll;
using testing::ServerThread;
using testing::SocketExchange;
using testing::TempDir;

// Builds a lookup of one call. The high byte of ax, 0x99, matches the default multiplexId. The
// buffer starts as 600 spaces, so a lookup that finds nothing can be told by the spaces coming
// back untouched.
samapi::Exchange RecordExchange(const std::string& call) {
  samapi::Exchange ex;
  ex.ax = 0x9901;
  ex.request = RecordRequest(call);
  ex.buffer = std::string(600, ' ');
  return ex;
}

// --- The socket directory ----------------------------------------------------

TEST(SocketPath, CreatesAMissingDirectoryWithMode0755) {
  TempDir dir;
  // Under this umask a plain mkdir with mode 0755 would give 0700, so the test passes only if the
  // mode does not depend on the caller's umask.
  const mode_t old = ::umask(077);
  std::string error;
  const bool ok = PrepareSocketPath(dir.File("run/samapi-99.sock"), &error);
  ::umask(old);
  ASSERT_TRUE(ok) << error;
  struct stat st;
  ASSERT_EQ(::stat(dir.File("run").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(SocketPath, RefusesDirectoriesOthersCanWrite) {
  TempDir dir;
  // One mode for each way in: 0775 lets the group write, 0757 lets others write, and 01777 does
  // both with the sticky bit set, which does not make the directory acceptable.
  for (mode_t mode : {0775, 0757, 01777}) {
    ASSERT_EQ(::chmod(dir.path.c_str(), mode), 0);
    std::string error;
    EXPECT_FALSE(PrepareSocketPath(dir.File("samapi-99.sock"), &error)) << mode;
    EXPECT_EQ(error, dir.path +
                         " can be written by group or others, so clients will "
                         "not trust it; refusing to serve there");
  }
  // The same directory is accepted once only its owner can write it, so the refusals above came
  // from the mode and nothing else.
  ASSERT_EQ(::chmod(dir.path.c_str(), 0700), 0);
  std::string error;
  EXPECT_TRUE(PrepareSocketPath(dir.File("samapi-99.sock"), &error)) << error;
  // A regular file where the directory should be gets its own message, not a failed attempt to
  // create the directory.
  testing::WriteFile(dir.File("file"), "x");
  EXPECT_FALSE(PrepareSocketPath(dir.File("file/samapi-99.sock"), &error));
  EXPECT_EQ(error, dir.File("file") + " is not a directory");
}

TEST(SocketPath, ReplacesOnlyAStaleSocket) {
  TempDir dir;
  const std::string path = dir.File("samapi-99.sock");
  // A socket that something listens on.
  const int fd = testing::BindTo(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  std::string error;
  EXPECT_FALSE(PrepareSocketPath(path, &error));
  EXPECT_EQ(error, "another samd answers on " + path);
  // Once nobody listens, the socket is stale and goes.
  ::close(fd);
  // Closing a bound Unix socket does not remove its name. This confirms that the stale file is
  // still there, so that its absence below is the work of PrepareSocketPath.
  ASSERT_TRUE(testing::WaitForPath(path, 100));
  EXPECT_TRUE(PrepareSocketPath(path, &error)) << error;
  struct stat st;
  EXPECT_NE(::lstat(path.c_str(), &st), 0);
  // Anything that is not a socket stays.
  testing::WriteFile(path, "not a socket");
  EXPECT_FALSE(PrepareSocketPath(path, &error));
  EXPECT_EQ(error, path + " exists and is not a socket; it is left as it is");
  EXPECT_EQ(testing::ReadFile(path), "not a socket");
}

TEST(SocketPath, TooLong) {
  std::string error;
  // The path comes to 5 + 120 + 15 = 140 bytes, more than the 108 that sun_path holds on Linux.
  // The directory does not exist either, and the length is what gets reported.
  const std::string path = "/tmp/" + std::string(120, 'd') + "/samapi-99.sock";
  EXPECT_FALSE(PrepareSocketPath(path, &error));
  EXPECT_EQ(error, "the socket path " + path + " is too long");
}

// --- Serving -------------------------------------------------------------------

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The database has to exist before the server starts, and the wait for the socket's path keeps
    // a test from connecting before the server has bound it.
    db_ = SampleDatabase(dir_);
    socket_ = dir_.File("samapi-99.sock");
    server_ = std::make_unique<ServerThread>(db_, socket_);
    ASSERT_TRUE(testing::WaitForPath(socket_, 5000)) << server_->error;
  }
  void TearDown() override {
    // Stop comes first, because the server's final result and the removal of its socket can be
    // judged only once it has ended.
    server_->Stop();
    EXPECT_TRUE(server_->ok) << server_->error;
    // The socket goes when the server stops.
    struct stat st;
    EXPECT_NE(::lstat(socket_.c_str(), &st), 0);
  }

  // True when a normal exchange still gets its whole, correct answer.
  bool StillServes() {
    // The call is read at offset 40 with the space after it, so a longer call that merely starts
    // with QA1AAA would not pass.
    samapi::Exchange ex = RecordExchange("QA1AAA");
    return SocketExchange(socket_, &ex) && ex.buffer.substr(40, 7) == "QA1AAA ";
  }

  // Members are destroyed in reverse order, so the server goes before the directory that holds its
  // database and socket.
  TempDir dir_;
  std::string db_;
  std::string socket_;
  std::unique_ptr<ServerThread> server_;
};

TEST_F(ServerTest, AnswersEachExchangeOnItsOwnConnection) {
  // A presence check has neither request nor buffer. The answer shows in ax alone, whose low byte
  // goes from 0 to 1.
  samapi::Exchange presence;
  presence.ax = 0x9900;
  ASSERT_TRUE(SocketExchange(socket_, &presence));
  EXPECT_EQ(presence.ax, 0x9901);
  // The same check as raw bytes: ax 0x9900 with its low byte first, then two zero lengths for the
  // request and the buffer. With no buffer to return, the answer is just the two bytes of ax.
  EXPECT_EQ(RawExchange(socket_, std::string("\x00\x99\x00\x00\x00\x00", 6)),
            std::string("\x01\x99", 2));

  samapi::Exchange status;
  status.ax = 0x9901;
  status.request = "\x03";
  status.buffer = std::string(100, ' ');
  ASSERT_TRUE(SocketExchange(socket_, &status));
  // The explicit length of 14 is needed because the expected text begins with a NUL, at which a
  // plain C string would end.
  EXPECT_EQ(status.buffer.substr(0, 14), std::string("\0   02 Jan 20 ", 14));

  // Asked for in lower case, the call comes back in capitals. The 20 characters of text are
  // followed by NULs up to offset 70.
  samapi::Exchange found = RecordExchange("qb2new");
  ASSERT_TRUE(SocketExchange(socket_, &found));
  EXPECT_EQ(found.buffer.substr(40, 30),
            std::string("QB2NEW G PLACEHOLDER\0\0\0\0\0\0\0\0\0\0", 30));

  // An unknown call is still a successful exchange; the unchanged buffer is the sign that nothing
  // was found.
  samapi::Exchange missing = RecordExchange("QZ9ZZZ");
  ASSERT_TRUE(SocketExchange(socket_, &missing));
  EXPECT_EQ(missing.buffer, std::string(600, ' '));

  // The largest frame there is, and an unknown function in it.
  samapi::Exchange largest;
  // 1024 request bytes and 600 buffer bytes are the most a frame may carry;
  // OversizedLengthsCloseAtOnce goes one past each. An unknown function leaves ax and the buffer
  // as they were sent.
  largest.ax = 0x9901;
  largest.request = std::string(1024, '\x7E');
  largest.buffer = std::string(600, 'b');
  ASSERT_TRUE(SocketExchange(socket_, &largest));
  EXPECT_EQ(largest.ax, 0x9901);
  EXPECT_EQ(largest.buffer, std::string(600, 'b'));
}

TEST_F(ServerTest, OneConnectionCarriesManyExchanges) {
  const int fd = ConnectTo(socket_);
  ASSERT_GE(fd, 0);
  const std::string calls[] = {"QA1AAA", "QB2NEW", "QZ9ZZZ", "QA1CLB"};
  std::string wanted[4];
  for (int i = 0; i < 4; ++i) {
    samapi::Exchange ex = RecordExchange(calls[i]);
    ASSERT_TRUE(SocketExchange(socket_, &ex));
    // The expected answers are first fetched over separate connections, then put in wire form with
    // ax in front, so the shared connection is compared with known good bytes.
    wanted[i] = std::string("\x01\x99", 2) + ex.buffer;
  }
  // One after another, each sent once the answer before it came.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(SendAll(fd, samapi::EncodeRequestFrame(RecordExchange(calls[i]))));
      bool closed = false;
      EXPECT_EQ(ReadAnswer(fd, 602, 3000, &closed), wanted[i]) << round << " " << i;
      EXPECT_FALSE(closed);
    }
  }
  // Frames sent together, the last one split, are answered in order.
  std::string frames;
  // The 100 bytes held back all belong to the fourth frame, whose buffer alone is 600 bytes. Three
  // whole frames and part of a fourth therefore arrive first, and the server has to keep that part
  // until the rest comes.
  for (int i = 0; i < 4; ++i) frames += samapi::EncodeRequestFrame(RecordExchange(calls[i]));
  ASSERT_TRUE(SendAll(fd, frames.substr(0, frames.size() - 100)));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(SendAll(fd, frames.substr(frames.size() - 100)));
  bool closed = false;
  EXPECT_EQ(ReadAnswer(fd, std::size_t{4} * 602, 3000, &closed),
            wanted[0] + wanted[1] + wanted[2] + wanted[3]);
  // Idle for two seconds, the connection is closed.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadUntilClosed(fd, 4000, &closed), "");
  EXPECT_TRUE(closed);
  // The server's idle time starts when it last received something, a little before this clock
  // starts, so the bound is 1900 ms and not the full 2000.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
  ::close(fd);
}

TEST_F(ServerTest, FrameTruncatedAtEveryLengthGetsNoAnswer) {
  const std::string frame = samapi::EncodeRequestFrame(RecordExchange("QA1AAA"));
  // Half-closing tells the server that no more is coming while the client can still read. Without
  // it each length would have to wait out the idle time-out: over 600 lengths at two seconds each
  // is more than twenty minutes.
  for (std::size_t n = 0; n < frame.size(); ++n) {
    const int fd = ConnectTo(socket_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, frame.substr(0, n)));
    ::shutdown(fd, SHUT_WR);
    bool closed = false;
    EXPECT_EQ(ReadUntilClosed(fd, 3000, &closed), "") << n;
    EXPECT_TRUE(closed) << n;
    ::close(fd);
  }
  EXPECT_TRUE(StillServes());
}

TEST_F(ServerTest, OversizedLengthsCloseAtOnce) {
  // Encodes a 16-bit value low byte first: 1025, which is 0x0401, becomes 01 04.
  auto u16 = [](unsigned v) {
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
  };
  // The first frame ends right after its request length, so it must be refused on that length
  // alone, without waiting for a body. The third has a valid one-byte request and a buffer length
  // one over the limit. The other two claim 65535 bytes and send some data along.
  const std::string frames[] = {
      u16(0x9901) + u16(1025),
      u16(0x9901) + u16(0xFFFF) + std::string(100, 'x'),
      u16(0x9901) + u16(1) + "\x03" + u16(601),
      u16(0x9901) + u16(0) + u16(0xFFFF) + std::string(700, ' '),
  };
  for (const std::string& frame : frames) {
    const int fd = ConnectTo(socket_);
    ASSERT_GE(fd, 0);
    // The result is not checked, since the server may close the connection before all the bytes
    // are written.
    SendAll(fd, frame);
    // Closed well before the idle time-out would have closed it.
    bool closed = false;
    EXPECT_EQ(ReadUntilClosed(fd, 1500, &closed), "");
    EXPECT_TRUE(closed);
    ::close(fd);
  }
  EXPECT_TRUE(StillServes());
}

TEST_F(ServerTest, SlowClientsAreCutOffWithoutHoldingOthersUp) {
  const std::string frame = samapi::EncodeRequestFrame(RecordExchange("QA1AAA"));
  // Fifty clients that stop halfway, and one that never sends anything.
  std::vector<int> stalled;
  for (int i = 0; i < 50; ++i) {
    const int fd = ConnectTo(socket_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, frame.substr(0, 300)));
    stalled.push_back(fd);
  }
  stalled.push_back(ConnectTo(socket_));
  // A client that sends a presence frame a byte at a time, never idle for
  // two seconds, is answered in the end.
  std::string trickleAnswer;
  std::thread trickle([&]() {
    const int fd = ConnectTo(socket_);
    const std::string presence("\x00\x99\x00\x00\x00\x00", 6);
    // Six bytes 450 ms apart take about 2.7 seconds, longer than the idle limit of two, though no
    // single gap comes near it. An answer therefore shows that each byte received starts the idle
    // time again. The total stays well under the ten seconds allowed for an exchange.
    for (char c : presence) {
      SendAll(fd, std::string(1, c));
      std::this_thread::sleep_for(std::chrono::milliseconds(450));
    }
    bool closed = false;
    trickleAnswer = ReadAnswer(fd, 2, 3000, &closed);
    ::close(fd);
  });
  // Meanwhile everyone else is served.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(StillServes());
  // The stalled connections idle side by side, so the loop takes about one time-out in all and not
  // one for each of them.
  for (int fd : stalled) {
    bool closed = false;
    EXPECT_EQ(ReadUntilClosed(fd, 4000, &closed), "");
    EXPECT_TRUE(closed);
    ::close(fd);
  }
  // The join must come before the answer is read, because the other thread writes that string
  // without a lock.
  trickle.join();
  EXPECT_EQ(trickleAnswer, std::string("\x01\x99", 2));
}

// Several hundred clients at once, every answer checked byte for byte.
TEST_F(ServerTest, ManyConcurrentClients) {
  const std::string calls[] = {"QA1AAA", "QB2NEW", "QA1CLB", "Q1X", "QZ9ZZZ"};
  std::string wanted[5];
  for (int i = 0; i < 5; ++i) {
    samapi::Exchange ex = RecordExchange(calls[i]);
    ASSERT_TRUE(SocketExchange(socket_, &ex));
    wanted[i] = ex.buffer;
  }
  constexpr int kThreads = 32;
  constexpr int kOpenAtOnce = 10;  // per thread: 320 connections open
  constexpr int kRounds = 5;
  std::atomic<int> good{0}, bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t]() {
      for (int round = 0; round < kRounds; ++round) {
        int fds[kOpenAtOnce];
        int which[kOpenAtOnce];
        for (int i = 0; i < kOpenAtOnce; ++i) {
          // Neighbouring connections ask for different calls, so an answer sent to the wrong
          // client would show. Thread 3, connection 4, round 2 gives 9 % 5 = 4, which is QZ9ZZZ.
          // Ten connections in a row ask for each of the five calls twice.
          which[i] = (t + i + round) % 5;
          // All ten are opened before anything is sent, and all are sent to before any is read, so
          // that their exchanges overlap.
          fds[i] = ConnectTo(socket_);
        }
        for (int i = 0; i < kOpenAtOnce; ++i)
          if (fds[i] >= 0)
            SendAll(fds[i], samapi::EncodeRequestFrame(RecordExchange(calls[which[i]])));
        for (int i = 0; i < kOpenAtOnce; ++i) {
          if (fds[i] < 0) {
            ++bad;
            continue;
          }
          bool closed = false;
          const std::string answer = ReadAnswer(fds[i], 602, 5000, &closed);
          ::close(fds[i]);
          if (answer == std::string("\x01\x99", 2) + wanted[which[i]]) {
            ++good;
          } else {
            ++bad;
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  // Each connection adds one to either good or bad, so a full run gives 32 * 10 * 5 = 1600.
  EXPECT_EQ(good.load(), kThreads * kOpenAtOnce * kRounds);
}

TEST_F(ServerTest, PicksUpAReplacedDatabase) {
  EXPECT_TRUE(StillServes());
  testing::UlsLicence fresh = testing::SampleLicences()[0];
  fresh.call = "QN9NEW";
  // The new import holds this one licence alone, so QA1AAA must be gone once the new table is in
  // use. That is how the last loop tells the old table from the new.
  testing::WriteUls(dir_.File("uls"), {fresh});
  testing::ImportOrDie(dir_.File("uls"), db_, "", true);
  bool seen = false;
  for (int i = 0; i < 50 && !seen; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    samapi::Exchange ex = RecordExchange("QN9NEW");
    seen = SocketExchange(socket_, &ex) && ex.buffer.substr(40, 6) == "QN9NEW";
  }
  EXPECT_TRUE(seen);
  // Once one answer came from the new database, none comes from the old,
  // whichever worker takes the connection.
  for (int i = 0; i < 20; ++i) {
    samapi::Exchange gone = RecordExchange("QA1AAA");
    ASSERT_TRUE(SocketExchange(socket_, &gone));
    EXPECT_EQ(gone.buffer, std::string(600, ' ')) << i;
  }
}

// A local edit made while clients are being served shows within a moment,
// from the answer table the edit rewrote; until then the old table
// answers in full.
TEST_F(ServerTest, SeesALocalEditMadeWhileServing) {
  // StillServes looks at the call and not the name, so it accepts the record both before and after
  // the edit. Any failure counted here means that an answer was lost or spoilt during the
  // changeover.
  std::atomic<bool> stop{false};
  std::atomic<int> failed{0};
  std::thread busy([&]() {
    while (!stop) failed += StillServes() ? 0 : 1;
  });
  LocalEdit edit;
  edit.call = "QA1AAA";
  edit.firstName = "ADELAIDE";
  std::string done, error;
  EXPECT_TRUE(testing::EditThroughWriter(db_, edit, false, &done, &error)) << error;
  bool seen = false;
  for (int i = 0; i < 40 && !seen; ++i) {
    samapi::Exchange ex = RecordExchange("QA1AAA");
    ASSERT_TRUE(SocketExchange(socket_, &ex));
    // Both changes must be in the same answer: the new first name at offset 70, with its closing
    // NUL, and the byte at offset 161.
    seen = ex.buffer.substr(70, 9) == std::string("ADELAIDE\0", 9) && ex.buffer[161] == '\x01';
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop = true;
  busy.join();
  EXPECT_TRUE(seen);
  EXPECT_EQ(failed.load(), 0);
}

// --- Searches beside lookups ---------------------------------------------------

// Searches for the name HOSTILE stand in for the widest searches of a
// large database: each first runs a query that never ends by itself, so
// that only the search's own limits (its budget, its client gone, the
// search threads' turns) stop it.
int StepHostileSlowly(sqlite3_stmt* stmt) {
  char* sql = sqlite3_expanded_sql(stmt);
  const bool hostile = sql != nullptr && std::strstr(sql, "'HOSTILE'") != nullptr;
  sqlite3_free(sql);
  if (hostile) {
    sqlite3_stmt* endless = nullptr;
    sqlite3_prepare_v2(sqlite3_db_handle(stmt),
                       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) "
                       "SELECT count(*) FROM n",
                       -1, &endless, nullptr);
    const int rc = sqlite3_step(endless);
    sqlite3_finalize(endless);
    if (rc != SQLITE_ROW) return rc;
  }
  return RealOps().stepLookup(stmt);
}

std::mutex g_logMutex;
std::string g_log;  // guarded by g_logMutex
void KeepLog(const char* bytes, size_t n) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  g_log.append(bytes, n);
}
// Whether the log holds `text` within `timeoutMs`.
bool LogShows(const std::string& text, int timeoutMs) {
  for (int waited = 0;; waited += 10) {
    {
      std::lock_guard<std::mutex> lock(g_logMutex);
      if (g_log.find(text) != std::string::npos) return true;
    }
    if (waited >= timeoutMs) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// One search answer read off `fd` (AX, n, n bytes of text), whole or as
// much as came within `timeoutMs`.
std::string ReadSearchAnswer(int fd, int timeoutMs) {
  bool closed = false;
  const std::string head = ReadAnswer(fd, 4, timeoutMs, &closed);
  if (head.size() < 4) return head;
  return head + ReadAnswer(fd, samapi::ReadWord(head.data() + 2), timeoutMs, &closed);
}

std::string SearchFrame(const std::string& line) {
  return samapi::EncodeSearchRequestFrame(0x99, 20, line);
}

using testing::AnswerSize;

// A server of the sample database on a thread, with the given limits;
// searches for HOSTILE run until something stops them.
class SearchLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = SampleDatabase(dir_);
    config_.databasePath = db_;
    config_.socketPath = dir_.File("samapi-99.sock");
    config_.threads = 2;
    Ops().stepLookup = StepHostileSlowly;
    Ops().writeLog = KeepLog;
    std::lock_guard<std::mutex> lock(g_logMutex);
    g_log.clear();
  }
  void Start() {
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this]() { ok_ = Serve(config_, stopFd_, &error_); });
    ASSERT_TRUE(testing::WaitForPath(config_.socketPath, 5000));
  }
  void Stop() {
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    ASSERT_EQ(::write(stopFd_, &one, sizeof one), 8);
    thread_.join();
    ::close(stopFd_);
    EXPECT_TRUE(ok_) << error_;
  }
  void TearDown() override {
    Stop();
    RestoreRealOps();
  }
  // The answer to `frame` on a connection of its own, while nothing else
  // is asked.
  std::string AnswerAlone(const std::string& frame, bool search) {
    const int fd = ConnectTo(config_.socketPath);
    bool closed = false;
    SendAll(fd, frame);
    const std::string answer =
        search ? ReadSearchAnswer(fd, 3000) : ReadAnswer(fd, AnswerSize(frame), 3000, &closed);
    ::close(fd);
    return answer;
  }

  TempDir dir_;
  std::string db_;
  ServerConfig config_;
  int stopFd_ = -1;
  std::thread thread_;
  bool ok_ = false;
  std::string error_;
};

constexpr char kTooWide[] = "Search too wide: narrow it\n";

// Eight clients each send four of the widest searches in one write. A
// lookup and a narrow search, each on a fresh connection, are answered
// meanwhile, byte for byte as alone, long before the wide searches are
// done; the wide ones are answered in their turn, cut at their budget.
TEST_F(SearchLoadTest, LookupsAndNarrowSearchesDoNotWaitBehindWideOnes) {
  Start();
  const std::string lookup = samapi::EncodeRequestFrame(RecordExchange("QA1AAA"));
  const std::string narrow = SearchFrame("S EXAMPLE");
  const std::string lookupAlone = AnswerAlone(lookup, false);
  const std::string narrowAlone = AnswerAlone(narrow, true);
  ASSERT_EQ(lookupAlone.substr(42, 6), "QA1AAA");
  ASSERT_NE(narrowAlone.find("QA1AAA"), std::string::npos) << narrowAlone;

  const std::string batch = SearchFrame("S HOSTILE") + SearchFrame("S HOSTILE") +
                            SearchFrame("S HOSTILE") + SearchFrame("S HOSTILE");
  std::vector<int> hostile;
  for (int i = 0; i < 8; ++i) {
    hostile.push_back(ConnectTo(config_.socketPath));
    ASSERT_TRUE(SendAll(hostile.back(), batch));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(AnswerAlone(lookup, false), lookupAlone) << round;
    EXPECT_EQ(AnswerAlone(narrow, true), narrowAlone) << round;
  }
  // 32 searches of 1.5 s each: no client has had all its answers yet.
  for (int fd : hostile) {
    char bytes[512];
    const ssize_t n = ::recv(fd, bytes, sizeof bytes, MSG_DONTWAIT);
    EXPECT_LT(n, static_cast<ssize_t>(4 * (4 + std::strlen(kTooWide))));
    ::close(fd);
  }
  // A wide search is cut at its budget, and the lookup sent behind it
  // waits for its answer.
  const int fd = ConnectTo(config_.socketPath);
  ASSERT_TRUE(SendAll(fd, SearchFrame("S HOSTILE") + lookup));
  EXPECT_EQ(ReadSearchAnswer(fd, 10000), std::string("\x53\x99\x1b\x00", 4) + kTooWide);
  bool closed = false;
  EXPECT_EQ(ReadAnswer(fd, lookupAlone.size(), 3000, &closed), lookupAlone);
  ::close(fd);
}

// A search whose client closes its connection stops, running or queued;
// the log and the stopping server's figures say so.
TEST_F(SearchLoadTest, ASearchStopsWhenItsClientGoes) {
  config_.searchThreads = 1;
  config_.searchBudgetMs = 60000;
  Start();
  const int running = ConnectTo(config_.socketPath);
  ASSERT_TRUE(SendAll(running, SearchFrame("S HOSTILE")));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int queued = ConnectTo(config_.socketPath);
  ASSERT_TRUE(SendAll(queued, SearchFrame("S HOSTILE")));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::close(queued);
  ::close(running);
  EXPECT_TRUE(LogShows("samd: stopped a search: nobody waits for its answer\n", 5000));
  // The one thread is free again: a narrow search is answered.
  EXPECT_NE(AnswerAlone(SearchFrame("S EXAMPLE"), true).find("QA1AAA"), std::string::npos);
  Stop();
  EXPECT_TRUE(LogShows(" socket failures, 2 searches stopped unanswered\n", 0));
}

// Frames sent together, searches among lookups, are answered in the order
// sent, each as it is alone; while a search runs the connection is not
// idle, and the time a frame waits behind its connection's earlier search
// does not count towards its exchange time (two searches of 1.5 s each
// within an exchange time of 2.5 s).
TEST_F(SearchLoadTest, FramesSentTogetherAreAnsweredInOrder) {
  config_.searchThreads = 1;
  config_.idleTimeoutMs = 300;
  config_.exchangeTimeoutMs = 2500;
  Start();
  const std::string hostile = SearchFrame("S HOSTILE");
  const std::string frames[] = {SearchFrame("S EXAMPLE"),
                                samapi::EncodeRequestFrame(RecordExchange("QA1AAA")),
                                SearchFrame("QA1A?A"),
                                samapi::EncodeRequestFrame(RecordExchange("QB2NEW")),
                                hostile,
                                hostile,
                                samapi::EncodeRequestFrame(RecordExchange("QZ9ZZZ"))};
  std::string all, wanted;
  for (const std::string& frame : frames) {
    const bool search = frame[0] == '\x53';
    wanted += frame == hostile ? std::string("\x53\x99\x1b\x00", 4) + kTooWide
                               : AnswerAlone(frame, search);
    all += frame;
  }
  const int fd = ConnectTo(config_.socketPath);
  ASSERT_TRUE(SendAll(fd, all));
  bool closed = false;
  EXPECT_EQ(ReadAnswer(fd, wanted.size(), 10000, &closed), wanted);
  EXPECT_FALSE(closed);
  ::close(fd);
}

// A client whose frames never stop coming: on a connection whose bytes
// begin with a lookup of Q9MORE, every read gives more of an endless run
// of that frame (the bytes are only peeked at), and every answer is taken
// at once.
std::mutex g_endlessMutex;
std::map<int, std::size_t> g_endless;  // the stream's offset, by descriptor
const std::string& EndlessFrame() {
  static const std::string kFrame = samapi::EncodeRequestFrame(RecordExchange("Q9MORE"));
  return kFrame;
}
ssize_t RecvEndlessly(int fd, void* buf, size_t n, int flags) {
  const std::string& frame = EndlessFrame();
  std::string head(frame.size(), '\0');
  const ssize_t peeked = RealOps().recv(fd, head.data(), head.size(), flags | MSG_PEEK);
  if (peeked != static_cast<ssize_t>(head.size()) || head != frame)
    return RealOps().recv(fd, buf, n, flags);
  std::lock_guard<std::mutex> lock(g_endlessMutex);
  std::size_t& offset = g_endless[fd];
  for (size_t i = 0; i < n; ++i, ++offset)
    static_cast<char*>(buf)[i] = frame[offset % frame.size()];
  return static_cast<ssize_t>(n);
}
ssize_t SendEndlessly(int fd, const void* buf, size_t n, int flags) {
  {
    std::lock_guard<std::mutex> lock(g_endlessMutex);
    if (g_endless.count(fd) != 0) return static_cast<ssize_t>(n);
  }
  return RealOps().send(fd, buf, n, flags);
}

// Such a client keeps neither the other connections of its worker waiting
// nor the worker's sweep: a stalled connection is still timed out.
TEST_F(SearchLoadTest, AnEndlessRunOfFramesDoesNotHoldUpOthers) {
  config_.threads = 1;
  config_.idleTimeoutMs = 300;
  Ops().recv = RecvEndlessly;
  Ops().send = SendEndlessly;
  Start();
  const std::string lookup = samapi::EncodeRequestFrame(RecordExchange("QA1AAA"));
  const std::string lookupAlone = AnswerAlone(lookup, false);
  const int endless = ConnectTo(config_.socketPath);
  ASSERT_TRUE(SendAll(endless, EndlessFrame()));
  const int stalled = ConnectTo(config_.socketPath);
  ASSERT_TRUE(SendAll(stalled, lookup.substr(0, 10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(AnswerAlone(lookup, false), lookupAlone) << i;
  bool closed = false;
  EXPECT_EQ(ReadUntilClosed(stalled, 3000, &closed), "");
  EXPECT_TRUE(closed);
  {
    std::lock_guard<std::mutex> lock(g_endlessMutex);
    ASSERT_EQ(g_endless.size(), 1u);
    EXPECT_GT(g_endless.begin()->second, 100 * EndlessFrame().size());
  }
  Stop();
  ::close(endless);
  ::close(stalled);
  g_endless.clear();
}

TEST(ServerLimits, RefusesConnectionsBeyondItsLimitAndGoesOn) {
  TempDir dir;
  const std::string db = SampleDatabase(dir);
  const std::string socket = dir.File("samapi-99.sock");
  testing::ServerThread server(db, socket, 1);
  server.Stop();  // restarted below with a limit
  ServerConfig config;
  config.databasePath = db;
  config.socketPath = socket;
  config.threads = 1;
  config.maxConnections = 8;
  // Serve runs until this descriptor becomes readable, which an eventfd does once a non-zero count
  // is written to it.
  const int stopFd = ::eventfd(0, EFD_CLOEXEC);
  bool ok = false;
  std::string error;
  std::thread t([&]() { ok = Serve(config, stopFd, &error); });
  ASSERT_TRUE(testing::WaitForPath(socket, 5000));
  std::vector<int> held;
  for (int i = 0; i < 8; ++i) held.push_back(ConnectTo(socket));
  // Gives the server time to take the connections in. They send nothing and would be closed after
  // 2000 ms, so this pause and the 1500 ms allowed below must together stay under that.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The ninth is closed unanswered at once.
  const std::string frame = samapi::EncodeRequestFrame(RecordExchange("QA1AAA"));
  EXPECT_EQ(RawExchange(socket, frame, 1500), "");
  // Once the others go, it serves again.
  for (int fd : held) ::close(fd);
  bool served = false;
  // The server learns of the closed connections in its own time, so the exchange is retried until
  // a whole 602-byte answer arrives.
  for (int i = 0; i < 30 && !served; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    served = RawExchange(socket, frame).size() == 602;
  }
  EXPECT_TRUE(served);
  const std::uint64_t one = 1;
  // An eventfd takes exactly eight bytes. The join that follows is what makes ok and error ready
  // to read.
  ASSERT_EQ(::write(stopFd, &one, sizeof one), 8);
  t.join();
  ::close(stopFd);
  EXPECT_TRUE(ok) << error;
}

// The peer user that the server learns for the next connections.
std::atomic<uid_t> g_peer{0};
// Takes the place of Ops().peerUser, so that one process can appear as several users. The uid is
// atomic because the test sets it while the server's threads read it.
bool FakePeerUser(int, uid_t* uid) {
  *uid = g_peer.load();
  return true;
}

TEST(ServerLimits, OneUserCannotTakeEveryConnection) {
  TempDir dir;
  const std::string db = SampleDatabase(dir);
  ServerConfig config;
  config.databasePath = db;
  config.socketPath = dir.File("samapi-99.sock");
  config.threads = 2;
  config.maxConnections = 16;  // 2 kept for root; 7 at most for one user
  // Held connections stay silent after their one exchange. With the default of two seconds they
  // could be closed during the test and free the room it counts.
  config.idleTimeoutMs = 60000;
  // Set before Serve starts, so that no connection is counted under the real uid, and put back
  // only after the join, when no worker can still call it.
  Ops().peerUser = FakePeerUser;
  const int stopFd = ::eventfd(0, EFD_CLOEXEC);
  bool ok = false;
  std::string error;
  std::thread t([&]() { ok = Serve(config, stopFd, &error); });
  ASSERT_TRUE(testing::WaitForPath(config.socketPath, 5000));
  const std::string frame = samapi::EncodeRequestFrame(RecordExchange("QA1AAA"));
  std::map<uid_t, std::vector<int>> held;
  // Opens a connection as `uid` and makes one exchange on it; true when
  // it was answered (the connection then stays open).
  auto open = [&](uid_t uid) {
    // The uid is set before connecting, and the wait for an answer or a close means the server has
    // already looked it up when the next call changes it.
    g_peer = uid;
    const int fd = ConnectTo(config.socketPath);
    bool closed = false;
    const bool answered =
        fd >= 0 && SendAll(fd, frame) && ReadAnswer(fd, 602, 2000, &closed).size() == 602;
    if (answered) {
      held[uid].push_back(fd);
    } else if (fd >= 0) {
      ::close(fd);
    }
    return answered;
  };
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(open(1000)) << i;
  EXPECT_FALSE(open(1000));
  // A new user still gets in, up to what root keeps.
  for (int i = 0; i < 7; ++i) EXPECT_TRUE(open(1001)) << i;
  // User 1002 holds nothing and is still refused: 7 + 7 = 14 connections are open, and the last
  // two of the 16 are kept for root.
  EXPECT_FALSE(open(1002));
  EXPECT_TRUE(open(0));
  EXPECT_TRUE(open(0));
  EXPECT_FALSE(open(0));  // all 16 are open
  // Connections that close give their room back.
  for (int fd : held[1000]) ::close(fd);
  // Forgets the closed descriptors. Their numbers may be reused by later connections, and the
  // clean-up at the end would otherwise close them a second time.
  held[1000].clear();
  bool again = false;
  for (int i = 0; i < 40 && !again; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    again = open(1002);
  }
  EXPECT_TRUE(again);
  for (auto& [uid, fds] : held)
    for (int fd : fds) ::close(fd);
  const std::uint64_t one = 1;
  ASSERT_EQ(::write(stopFd, &one, sizeof one), 8);
  t.join();
  ::close(stopFd);
  RestoreRealOps();
  EXPECT_TRUE(ok) << error;
}

// This process made both ends of the pair, so the peer's uid is its own effective uid. The
// starting value of 12345 shows that the result was really written, and a bad descriptor gives
// false.
TEST(ServerLimits, PeerUserIsLearntFromTheSocket) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  uid_t uid = 12345;
  EXPECT_TRUE(RealOps().peerUser(pair[0], &uid));
  EXPECT_EQ(uid, ::geteuid());
  ::close(pair[0]);
  ::close(pair[1]);
  EXPECT_FALSE(RealOps().peerUser(-1, &uid));
}

TEST(ServerStart, FailsWithoutADatabase) {
  TempDir dir;
  ServerConfig config;
  config.databasePath = dir.File("missing.db");
  config.socketPath = dir.File("samapi-99.sock");
  std::string error;
  // Serve is called on this thread with no usable stop descriptor, because it must give up before
  // it would wait on one.
  EXPECT_FALSE(Serve(config, -1, &error));
  // Finding the text at position 0 makes this a test of how the message starts; what follows the
  // path is left open.
  EXPECT_EQ(error.rfind("cannot open " + dir.File("missing.db"), 0), 0u) << error;
  struct stat st;
  EXPECT_NE(::lstat(config.socketPath.c_str(), &st), 0);
}

// A database without its answer table, or with a table of another
// version, gets its table made anew and is served from it.
TEST(ServerStart, MakesAMissingOrUnreadableTable) {
  for (const char* damage : {"missing", "other version"}) {
    TempDir dir;
    const std::string db = SampleDatabase(dir);
    const std::string table = AnswerTablePath(db);
    if (std::string(damage) == "missing") {
      ASSERT_EQ(::unlink(table.c_str()), 0);
    } else {
      std::string bytes = testing::ReadFile(table);
      // Changing this one byte is enough to make the table count as another version's, while the
      // database beside it stays intact to build a new one from.
      bytes[8] = 7;
      testing::WriteFile(table, bytes);
    }
    const std::string socket = dir.File("samapi-99.sock");
    {
      ServerThread server(db, socket, 1);
      samapi::Exchange ex = RecordExchange("QA1AAA");
      ASSERT_TRUE(SocketExchange(socket, &ex)) << damage << ": " << server.error;
      EXPECT_EQ(ex.buffer.substr(40, 6), "QA1AAA") << damage;
      server.Stop();
      EXPECT_TRUE(server.ok) << server.error;
    }
    // Opened after the server has gone, so the new table must have been written to disk and not
    // just held in memory.
    samapi::TableReader opened;
    std::string error;
    EXPECT_TRUE(OpenAnswerTable(db, &opened, &error)) << damage << ": " << error;
  }
}

}  // namespace
}  // namespace samd

namespace samd {
namespace {

// A writer killed inside its transaction leaves a hot journal, which the
// search threads' read-only connections cannot roll back. The next search
// opens the database afresh, which rolls it back under the writer lock, and
// is answered as before the writer began.
TEST_F(SearchLoadTest, ASearchAfterAKilledWriterIsAnswered) {
  // The writer is forked before the server's threads start, and writes
  // when told.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t writer = ::fork();
  ASSERT_NE(writer, -1);
  if (writer == 0) {
    ::close(go[1]);
    char byte = 0;
    sqlite3* h = nullptr;
    if (::read(go[0], &byte, 1) == 1 &&
        sqlite3_open_v2(db_.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
        sqlite3_exec(h,
                     // A cache too small for the change spills it into the
                     // file, after the journal that undoes it is synced.
                     "PRAGMA cache_size = 2; BEGIN IMMEDIATE;"
                     "UPDATE licence SET city = 'KILLED';"
                     "CREATE TABLE filler AS WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL"
                     " SELECT i + 1 FROM n WHERE i < 2000) SELECT randomblob(500) FROM n",
                     nullptr, nullptr, nullptr) == SQLITE_OK)
      (void)::raise(SIGKILL);
    ::_exit(1);
  }
  ::close(go[0]);
  config_.searchThreads = 1;
  Start();
  const std::string narrow = SearchFrame("S EXAMPLE");
  const std::string before = AnswerAlone(narrow, true);
  ASSERT_NE(before.find("QA1AAA"), std::string::npos) << before;
  ASSERT_EQ(::write(go[1], "w", 1), 1);
  ::close(go[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(writer, &status, 0), writer);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  ASSERT_TRUE(testing::LookRaw(db_, "QA1AAA").hot);
  EXPECT_EQ(AnswerAlone(narrow, true), before);
  EXPECT_FALSE(testing::LookRaw(db_, "QA1AAA").hot);
  EXPECT_EQ(AnswerAlone(narrow, true), before);
}

}  // namespace
}  // namespace samd
