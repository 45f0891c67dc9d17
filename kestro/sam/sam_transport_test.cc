#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kestro/sam/sam_api.h"
#include "platform/platform.h"
#include "testing/sam_standin.h"
#include "testing/sockets.h"
#include "testing/testing.h"

namespace kestro {
namespace {

using testing::SamClientEnvironment;
using testing::SamEnvValues;
using testing::SamFrame;
using testing::SamMisbehaviour;
using testing::SamStandIn;
using testing::SamStandInTable;
using testing::TempDir;

double Seconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// An exchange's outcome as the caller sees it.
struct Outcome {
  std::uint16_t ax;
  std::string buffer;
};

Outcome Exchange(std::uint16_t ax, const std::string& request, const std::string& buffer) {
  Outcome out{ax, buffer};
  SamSocketInterrupt(&out.ax, request, &out.buffer);
  return out;
}

// Answers every request by writing "ok" at the start of the buffer and
// AX + 0x10.
bool EchoHandler(SamFrame* f) {
  f->answerAx = static_cast<std::uint16_t>(f->ax + 0x10);
  f->answer.replace(0, std::min<std::size_t>(2, f->answer.size()),
                    std::string("ok").substr(0, f->answer.size()));
  return true;
}

class SamTransportTest : public ::testing::Test {
 protected:
  SamTransportTest() : env_({{"SAMAPI_DIR", sam_.dir}}) { sam_.SetHandler(EchoHandler); }
  SamStandIn sam_;
  SamClientEnvironment env_;
};

TEST_F(SamTransportTest, RequestFrameBytes) {
  Exchange(0x9901, std::string("\x03\x00z", 3), "     ");
  Exchange(0x9900, "", "");
  Exchange(0x99A5, std::string(300, 'r'), std::string(600, ' '));
  const std::vector<SamFrame> frames = sam_.Frames();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].raw, std::string("\x01\x99\x03\x00\x03\x00z\x05\x00     ", 14));
  EXPECT_EQ(frames[1].raw, std::string("\x00\x99\x00\x00\x00\x00", 6));
  EXPECT_EQ(frames[2].raw, std::string("\xA5\x99\x2C\x01", 4) + std::string(300, 'r') +
                               std::string("\x58\x02", 2) + std::string(600, ' '));
}

TEST_F(SamTransportTest, AnswerReplacesAxAndBuffer) {
  const Outcome out = Exchange(0x9901, "\x03", std::string(100, ' '));
  EXPECT_EQ(out.ax, 0x9911);
  EXPECT_EQ(out.buffer, "ok" + std::string(98, ' '));
  const Outcome presence = Exchange(0x9900, "", "");
  EXPECT_EQ(presence.ax, 0x9910);
  EXPECT_EQ(presence.buffer, "");
}

TEST_F(SamTransportTest, AnswerCutAtEveryLengthLeavesAllAsItWas) {
  for (const std::size_t m : {std::size_t{0}, std::size_t{1}, std::size_t{10}}) {
    const std::string buffer(m, '.');
    for (std::size_t length = 0; length < 2 + m; ++length) {
      sam_.SetMisbehaviour([](const SamFrame&) { return SamMisbehaviour::kAnswerShort; }, length);
      const Outcome out = Exchange(0x9901, "\x03", buffer);
      EXPECT_EQ(out.ax, 0x9901) << m << " " << length;
      EXPECT_EQ(out.buffer, buffer) << m << " " << length;
    }
    // The whole frame is an answer; short answers are no time-out.
    sam_.SetMisbehaviour(nullptr);
    const Outcome out = Exchange(0x9901, "\x03", buffer);
    EXPECT_EQ(out.ax, 0x9911) << m;
    EXPECT_EQ(out.buffer, (std::string("ok") + buffer).substr(0, m)) << m;
  }
  EXPECT_EQ(sam_.Connections(), 2 + 1 + 3 + 1 + 12 + 1);
}

TEST_F(SamTransportTest, LongAnswerCutAtEveryLength) {
  const std::string buffer(600, ' ');
  for (std::size_t length = 0; length < 602; ++length) {
    sam_.SetMisbehaviour([](const SamFrame&) { return SamMisbehaviour::kAnswerShort; }, length);
    const Outcome out = Exchange(0x9901, "\x04", buffer);
    ASSERT_EQ(out.ax, 0x9901) << length;
    ASSERT_EQ(out.buffer, buffer) << length;
  }
  sam_.SetMisbehaviour(nullptr);
  EXPECT_EQ(Exchange(0x9901, "\x04", buffer).buffer, "ok" + std::string(598, ' '));
}

TEST_F(SamTransportTest, CloseWithoutAnswer) {
  sam_.SetMisbehaviour([](const SamFrame& f) {
    return f.Function() == 0x03 ? SamMisbehaviour::kCloseWithoutAnswer : SamMisbehaviour::kAnswer;
  });
  const Outcome out = Exchange(0x9901, "\x03", "abc");
  EXPECT_EQ(out.ax, 0x9901);
  EXPECT_EQ(out.buffer, "abc");
  // Not a time-out: the next exchange is made and answered.
  EXPECT_EQ(Exchange(0x9901, "\x02", "abc").buffer, "okc");
  EXPECT_EQ(sam_.Connections(), 2);
}

TEST_F(SamTransportTest, NeverAnswerTimesOutAndStopsLaterExchanges) {
  sam_.SetMisbehaviour([](const SamFrame&) { return SamMisbehaviour::kNeverAnswer; });
  const double start = Seconds();
  const Outcome out = Exchange(0x9901, "\x03", "abc");
  const double first = Seconds() - start;
  EXPECT_EQ(out.ax, 0x9901);
  EXPECT_EQ(out.buffer, "abc");
  EXPECT_LT(first, 5.0);
  sam_.SetMisbehaviour(nullptr);
  for (int i = 0; i < 5; ++i) {
    const Outcome later = Exchange(0x9901, "\x02", "abc");
    EXPECT_EQ(later.ax, 0x9901);
    EXPECT_EQ(later.buffer, "abc");
  }
  EXPECT_LT(Seconds() - start, 5.0);
  EXPECT_EQ(sam_.Connections(), 1);
  // A new run starts afresh.
  ResetSamTransport();
  EXPECT_EQ(Exchange(0x9901, "\x02", "abc").buffer, "okc");
  EXPECT_EQ(sam_.Connections(), 2);
}

TEST_F(SamTransportTest, NoSocketInTheDirectory) {
  SamClientEnvironment other({{"SAMAPI_DIR", sam_.dir}});
  const Outcome out = Exchange(0x9A01, "\x03", "abc");  // samapi-9A.sock
  EXPECT_EQ(out.ax, 0x9A01);
  EXPECT_EQ(out.buffer, "abc");
  // A missing socket is no time-out.
  EXPECT_EQ(Exchange(0x9901, "\x03", "abc").buffer, "okc");
}

TEST_F(SamTransportTest, MissingDirectory) {
  SamClientEnvironment other({{"SAMAPI_DIR", sam_.dir + "/nothing"}});
  const Outcome out = Exchange(0x9900, "", "");
  EXPECT_EQ(out.ax, 0x9900);
  EXPECT_EQ(sam_.Connections(), 0);
}

TEST_F(SamTransportTest, RefusedConnection) {
  // A socket file that nobody listens on.
  const std::string path = sam_.dir + "/samapi-42.sock";
  const int fd = testing::BindTo(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const Outcome out = Exchange(0x4201, "\x03", "abc");
  EXPECT_EQ(out.ax, 0x4201);
  EXPECT_EQ(out.buffer, "abc");
  EXPECT_EQ(Exchange(0x9901, "\x03", "abc").buffer, "okc");
}

std::atomic<bool> g_peerClosed{false};

// Connects, then waits until the peer has hung up, so that the sends that
// follow meet a closed connection.
int ConnectThenAwaitHangUp(int fd, const sockaddr* address, socklen_t length) {
  const int result = ::connect(fd, address, length);
  for (int i = 0; i < 2000 && !g_peerClosed.load(); ++i) ::usleep(1000);
  return result;
}

TEST_F(SamTransportTest, PeerHangsUpBeforeReading) {
  // Sending to a closed connection gives EPIPE, never SIGPIPE.
  TempDir tmp;
  testing::MakeDirectory(tmp.File("api"), 0700);
  const std::string path = tmp.File("api") + "/samapi-99.sock";
  const int listener = testing::BindTo(path);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  g_peerClosed = false;
  std::thread peer([listener] {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd >= 0) ::close(fd);
    g_peerClosed = true;
  });
  SamClientEnvironment other({{"SAMAPI_DIR", tmp.File("api")}});
  Platform().connect = ConnectThenAwaitHangUp;
  const Outcome out = Exchange(0x9901, "\x03", "abc");
  peer.join();
  ::close(listener);
  EXPECT_TRUE(g_peerClosed.load());
  EXPECT_EQ(out.ax, 0x9901);
  EXPECT_EQ(out.buffer, "abc");
}

TEST_F(SamTransportTest, TrustRuleOnTheDirectory) {
  struct Case {
    mode_t mode;
    bool trusted;
  };
  const Case cases[] = {
      {0700, true},  {0755, true},  {0711, true},   {0500, true},  {0770, false}, {0720, false},
      {0702, false}, {0777, false}, {01777, false}, {0730, false}, {0703, false},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(::chmod(sam_.dir.c_str(), c.mode), 0);
    ResetSamTransport();  // each case is a run of its own
    const int before = sam_.Connections();
    const Outcome out = Exchange(0x9901, "\x03", "abc");
    EXPECT_EQ(out.buffer, c.trusted ? "okc" : "abc") << std::oct << c.mode;
    EXPECT_EQ(sam_.Connections() - before, c.trusted ? 1 : 0) << std::oct << c.mode;
  }
  ::chmod(sam_.dir.c_str(), 0700);
}

TEST_F(SamTransportTest, FramesTooLargeForTheirLengthField) {
  EXPECT_EQ(Exchange(0x9901, std::string(65535, 'r'), "ab").buffer, "ok");
  EXPECT_EQ(Exchange(0x9901, std::string(65536, 'r'), "ab").buffer, "ab");
  EXPECT_EQ(Exchange(0x9901, "\x03", std::string(65536, ' ')).buffer, std::string(65536, ' '));
  EXPECT_EQ(sam_.Connections(), 1);
}

TEST_F(SamTransportTest, SocketPathTooLong) {
  SamClientEnvironment other({{"SAMAPI_DIR", "/" + std::string(200, 'd')}});
  const Outcome out = Exchange(0x9901, "\x03", "abc");
  EXPECT_EQ(out.buffer, "abc");
}

// --- The kept connection -------------------------------------------------------

TEST_F(SamTransportTest, OneConnectionPerRun) {
  sam_.KeepConnections(true);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(Exchange(0x9901, "\x03", "abc").buffer, "okc") << i;
  EXPECT_EQ(sam_.Connections(), 1);
  EXPECT_EQ(sam_.Frames().size(), 9u);
  // A new run connects anew.
  ResetSamTransport();
  EXPECT_EQ(Exchange(0x9901, "\x03", "abc").buffer, "okc");
  EXPECT_EQ(sam_.Connections(), 2);
}

TEST_F(SamTransportTest, PeerThatClosesAfterEachFrameGetsEachRequestOnce) {
  // The stand-in closes after every answer, as older APIs do: each
  // exchange meets the closed connection, connects afresh and is answered;
  // no request reaches the peer twice.
  for (int i = 0; i < 20; ++i) {
    const std::string request = "\x03" + std::to_string(i);
    ASSERT_EQ(Exchange(0x9901, request, "abc").buffer, "okc") << i;
  }
  const std::vector<SamFrame> frames = sam_.Frames();
  ASSERT_EQ(frames.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(frames[i].request, "\x03" + std::to_string(i));
  EXPECT_EQ(sam_.Connections(), 20);
}

TEST_F(SamTransportTest, FailedExchangeClosesTheKeptConnection) {
  sam_.KeepConnections(true);
  // The second frame of the connection is answered short, the fourth not
  // at all: each failure closes the connection, and the exchange after it
  // connects afresh and is answered. A request the peer read is not sent
  // again.
  int seen = 0;
  sam_.SetMisbehaviour(
      [&seen](const SamFrame&) {
        ++seen;
        if (seen == 2) return SamMisbehaviour::kAnswerShort;
        if (seen == 4) return SamMisbehaviour::kCloseWithoutAnswer;
        return SamMisbehaviour::kAnswer;
      },
      3);
  const char* const want[] = {"okc", "abc", "okc", "abc", "okc", "okc"};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(Exchange(0x9901, "\x03", "abc").buffer, want[i]) << i;
  EXPECT_EQ(sam_.Frames().size(), 6u);
  EXPECT_EQ(sam_.Connections(), 3);
}

TEST_F(SamTransportTest, KeptConnectionTimesOutOnce) {
  sam_.KeepConnections(true);
  int seen = 0;
  sam_.SetMisbehaviour([&seen](const SamFrame&) {
    return ++seen == 2 ? SamMisbehaviour::kNeverAnswer : SamMisbehaviour::kAnswer;
  });
  EXPECT_EQ(Exchange(0x9901, "\x03", "abc").buffer, "okc");
  const double start = Seconds();
  EXPECT_EQ(Exchange(0x9901, "\x03", "abc").buffer, "abc");
  EXPECT_LT(Seconds() - start, 5.0);
  EXPECT_EQ(Exchange(0x9901, "\x03", "abc").buffer, "abc");
  EXPECT_EQ(sam_.Frames().size(), 2u);
  EXPECT_EQ(sam_.Connections(), 1);
}

TEST_F(SamTransportTest, AnotherIdGetsItsOwnConnection) {
  sam_.KeepConnections(true);
  SamStandIn other(0x9A, sam_.dir);
  other.SetHandler(EchoHandler);
  other.KeepConnections(true);
  EXPECT_EQ(Exchange(0x9901, "\x03", "abc").buffer, "okc");
  EXPECT_EQ(Exchange(0x9A01, "\x03", "abc").buffer, "okc");
  EXPECT_EQ(Exchange(0x9901, "\x03", "abc").buffer, "okc");
  EXPECT_EQ(sam_.Frames().size(), 2u);
  EXPECT_EQ(other.Frames().size(), 1u);
}

// --- Failed system calls ------------------------------------------------------

int g_calls = 0;
int g_lastSendFlags = 0;

int FailingSocket(int, int, int) {
  ++g_calls;
  errno = EMFILE;
  return -1;
}
// A listener whose queue is full: the next exchange tries again.
int FailingConnect(int, const sockaddr*, socklen_t) {
  ++g_calls;
  errno = EAGAIN;
  return -1;
}
int CountingConnect(int fd, const sockaddr* address, socklen_t length) {
  ++g_calls;
  return ::connect(fd, address, length);
}
ssize_t FailingSend(int, const void*, size_t, int flags) {
  ++g_calls;
  g_lastSendFlags = flags;
  errno = EPIPE;
  return -1;
}
ssize_t FailingRecv(int, void*, size_t, int) {
  ++g_calls;
  errno = ECONNRESET;
  return -1;
}
ssize_t WouldBlockRecv(int, void*, size_t, int) {
  ++g_calls;
  errno = EAGAIN;
  return -1;
}
int FailingPoll(pollfd*, nfds_t, int) {
  ++g_calls;
  errno = ENOMEM;
  return -1;
}
int FailingStat(const char*, struct stat*) {
  ++g_calls;
  errno = EACCES;
  return -1;
}
int GroupWritableStat(const char* path, struct stat* st) {
  const int result = ::stat(path, st);
  st->st_mode |= S_IWGRP;
  return result;
}
ssize_t OneByteSend(int fd, const void* buf, size_t n, int flags) {
  ++g_calls;
  g_lastSendFlags = flags;
  return ::send(fd, buf, n > 0 ? 1 : 0, flags);
}
ssize_t OneByteRecv(int fd, void* buf, size_t n, int flags) {
  ++g_calls;
  return ::recv(fd, buf, n > 0 ? 1 : 0, flags);
}
// Interrupted every other time.
int InterruptedPoll(pollfd* fds, nfds_t n, int timeout) {
  if (++g_calls % 2 == 1) {
    errno = EINTR;
    return -1;
  }
  return ::poll(fds, n, timeout);
}
ssize_t InterruptedSend(int fd, const void* buf, size_t n, int flags) {
  if (++g_calls % 2 == 1) {
    errno = EINTR;
    return -1;
  }
  return ::send(fd, buf, n, flags);
}
// Each reading of the clock is 1.5 seconds after the last.
std::int64_t g_clock = 0;
std::int64_t LeapingClock() { return g_clock += 1500; }

class SamTransportFaultTest : public SamTransportTest {
 protected:
  void SetUp() override {
    g_calls = 0;
    g_lastSendFlags = 0;
  }
  // The exchange fails: AX and buffer stay, and it was no time-out.
  void ExpectUnansweredNotTimedOut() {
    const Outcome out = Exchange(0x9901, "\x03", "abc");
    EXPECT_EQ(out.ax, 0x9901);
    EXPECT_EQ(out.buffer, "abc");
    EXPECT_GT(g_calls, 0);
    SamClientEnvironment::Reinstall();
    EXPECT_EQ(Exchange(0x9901, "\x03", "abc").buffer, "okc");
  }
};

TEST_F(SamTransportFaultTest, NoSocket) {
  Platform().socket = FailingSocket;
  ExpectUnansweredNotTimedOut();
  EXPECT_EQ(sam_.Connections(), 1);
}

TEST_F(SamTransportFaultTest, ConnectFails) {
  Platform().connect = FailingConnect;
  ExpectUnansweredNotTimedOut();
}

// A socket that is missing, or that no one listens on, at the first try:
// SAM is absent for the rest of the run, which connects to it no more; the
// other sockets are still tried, and the next run tries again.
TEST_F(SamTransportFaultTest, MissingSocketIsAbsentForTheRun) {
  const std::string refused = sam_.dir + "/samapi-42.sock";
  const int fd = testing::BindTo(refused);
  ASSERT_GE(fd, 0);
  ::close(fd);
  const struct {
    std::uint16_t ax;
    const char* what;
  } cases[] = {{0x9A01, "no socket"}, {0x4201, "nobody listening"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ResetSamTransport();
    Platform().connect = CountingConnect;
    g_calls = 0;
    for (int i = 0; i < 3; ++i) {
      const Outcome out = Exchange(c.ax, "\x03", "abc");
      EXPECT_EQ(out.ax, c.ax);
      EXPECT_EQ(out.buffer, "abc");
    }
    EXPECT_EQ(g_calls, 1);
    EXPECT_EQ(Exchange(0x9901, "\x03", "abc").buffer, "okc");
    EXPECT_EQ(g_calls, 2);
    ResetSamTransport();
    Exchange(c.ax, "\x03", "abc");
    EXPECT_EQ(g_calls, 3);
  }
}

TEST_F(SamTransportFaultTest, SendFails) {
  Platform().send = FailingSend;
  ExpectUnansweredNotTimedOut();
  EXPECT_NE(g_lastSendFlags & MSG_NOSIGNAL, 0);
}

TEST_F(SamTransportFaultTest, RecvFails) {
  Platform().recv = FailingRecv;
  ExpectUnansweredNotTimedOut();
}

TEST_F(SamTransportFaultTest, PollFails) {
  Platform().recv = WouldBlockRecv;
  Platform().poll = FailingPoll;
  ExpectUnansweredNotTimedOut();
}

TEST_F(SamTransportFaultTest, StatFails) {
  Platform().stat = FailingStat;
  const Outcome out = Exchange(0x9901, "\x03", "abc");
  EXPECT_EQ(out.buffer, "abc");
  EXPECT_EQ(g_calls, 1);
  // The directory is checked once per run: the rest of the run is refused
  // without another look.
  SamClientEnvironment::Reinstall();
  EXPECT_EQ(Exchange(0x9901, "\x03", "abc").buffer, "abc");
  EXPECT_EQ(sam_.Connections(), 0);
  ResetSamTransport();
  EXPECT_EQ(Exchange(0x9901, "\x03", "abc").buffer, "okc");
  EXPECT_EQ(sam_.Connections(), 1);
}

int g_stats = 0;
int CountingStat(const char* path, struct stat* st) {
  ++g_stats;
  return ::stat(path, st);
}

TEST_F(SamTransportFaultTest, DirectoryCheckedOncePerRun) {
  Platform().stat = CountingStat;
  g_stats = 0;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Exchange(0x9901, "\x03", "abc").buffer, "okc");
  EXPECT_EQ(g_stats, 1);
  ResetSamTransport();
  EXPECT_EQ(Exchange(0x9901, "\x03", "abc").buffer, "okc");
  EXPECT_EQ(g_stats, 2);
}

TEST_F(SamTransportFaultTest, StatSaysGroupWritable) {
  Platform().stat = GroupWritableStat;
  const Outcome out = Exchange(0x9901, "\x03", "abc");
  EXPECT_EQ(out.buffer, "abc");
  EXPECT_EQ(sam_.Connections(), 0);
}

TEST_F(SamTransportFaultTest, ByteAtATime) {
  Platform().send = OneByteSend;
  Platform().recv = OneByteRecv;
  const Outcome out = Exchange(0x9901, "\x03\x04", std::string(50, ' '));
  EXPECT_EQ(out.ax, 0x9911);
  EXPECT_EQ(out.buffer, "ok" + std::string(48, ' '));
  EXPECT_GE(g_calls, 2 + 2 + 2 + 2 + 50 + 2 + 50);
  EXPECT_NE(g_lastSendFlags & MSG_NOSIGNAL, 0);
}

TEST_F(SamTransportFaultTest, InterruptedCallsAreRetried) {
  Platform().poll = InterruptedPoll;
  Platform().send = InterruptedSend;
  const Outcome out = Exchange(0x9901, "\x03", "abc");
  EXPECT_EQ(out.ax, 0x9911);
  EXPECT_EQ(out.buffer, "okc");
}

TEST_F(SamTransportFaultTest, DeadlineCountsFromTheStartOfTheExchange) {
  sam_.SetMisbehaviour([](const SamFrame&) { return SamMisbehaviour::kNeverAnswer; });
  Platform().monotonicMs = LeapingClock;
  const double start = Seconds();
  const Outcome out = Exchange(0x9901, "\x03", "abc");
  EXPECT_EQ(out.buffer, "abc");
  EXPECT_LT(Seconds() - start, 1.5);  // the clock said 3 seconds had passed
  // Timed out: the next exchange makes no connection.
  SamClientEnvironment::Reinstall();
  sam_.SetMisbehaviour(nullptr);
  EXPECT_EQ(Exchange(0x9901, "\x03", "abc").buffer, "abc");
  EXPECT_EQ(sam_.Connections(), 1);
}

// The socket directory as owned by uid 4242, which is samd's only where
// the user database says so.
int ForeignOwnerStat(const char* path, struct stat* st) {
  const int result = ::stat(path, st);
  st->st_uid = 4242;
  return result;
}
bool SamdIs4242(const char* name, uid_t* uid) {
  *uid = 4242;
  return std::string(name) == "samd";
}
bool NoSuchUser(const char*, uid_t*) { return false; }

TEST_F(SamTransportFaultTest, DirectoryOfAnotherUserIsNotTrusted) {
  Platform().stat = ForeignOwnerStat;
  Platform().userId = NoSuchUser;
  EXPECT_EQ(Exchange(0x9901, "\x03", "abc").buffer, "abc");
  EXPECT_EQ(sam_.Connections(), 0);
  // The same owner is trusted where it is the user samd runs as (in a run
  // of its own: the directory is checked once per run).
  Platform().userId = SamdIs4242;
  ResetSamTransport();
  EXPECT_EQ(Exchange(0x9901, "\x03", "abc").buffer, "okc");
  EXPECT_EQ(sam_.Connections(), 1);
}

TEST_F(SamTransportTest, AllExchangesOfARunShareOneBudget) {
  // Each answer takes 0.6 s, well within the budget on its own: three are
  // answered, the fourth runs out of the run's 2 s, and no later one asks.
  sam_.SetHandler([](SamFrame* f) {
    ::usleep(600 * 1000);
    return EchoHandler(f);
  });
  const double start = Seconds();
  int answered = 0;
  for (int i = 0; i < 9; ++i) answered += Exchange(0x9901, "\x03", "abc").buffer == "okc";
  const double took = Seconds() - start;
  EXPECT_EQ(answered, 3);
  EXPECT_EQ(sam_.Connections(), 4);
  EXPECT_GE(took, 1.9);
  EXPECT_LT(took, 2.6);
  // A new run has a budget of its own.
  ResetSamTransport();
  sam_.SetHandler(EchoHandler);
  EXPECT_EQ(Exchange(0x9901, "\x03", "abc").buffer, "okc");
}

}  // namespace
}  // namespace kestro
