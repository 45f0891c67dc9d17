// The adapters' search exchange with samd's socket, and their probe of
// samd after a lookup, against a peer that answers as told: whole, a byte
// at a time, never, or with part of an answer before it closes.
#include "adapter/search.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "adapter/samd.h"
#include "samapi/frame.h"
#include "samapi/table.h"
#include "testing/testing.h"

namespace kestro::adapter {
namespace {

// What the peer does once it has read the request. The trace of a failing case prints the value as
// a number, so kSilent shows as 2.
enum class Peer { kWhole, kByteByByte, kSilent, kClosesUnanswered, kHalfAnswer, kHeaderOnly };

// Listens on DIR/samapi-99.sock and serves one connection as `peer` says.
class ScriptedSamd {
 public:
  // The socket is bound and listening before the thread starts, so a client may connect as soon as
  // the constructor returns, even if accept() has not been reached.
  ScriptedSamd(const std::string& dir, Peer peer, std::string answer)
      : peer_(peer), answer_(std::move(answer)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // SearchReply takes the socket's number from SAMAPI, so this fixed name is found when that
    // variable is unset or stands for 99h.
    path_ = dir + "/samapi-99.sock";
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    thread_ = std::thread([this] { Serve(); });
  }
  // The thread is joined before the listener is closed, since it may still be using it. Removing
  // the path afterwards lets the next ScriptedSamd bind the same name; bind() fails on one that
  // exists.
  ~ScriptedSamd() {
    Join();
    ::close(listener_);
    ::unlink(path_.c_str());
  }
  // Waits for the peer to be done; `request` is then whole.
  void Join() {
    // Makes a second call harmless: a test may call Join() itself before the destructor does. The
    // shutdown that follows wakes an accept() still waiting for a client, which would otherwise
    // block the join forever.
    if (!thread_.joinable()) return;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
  }
  ScriptedSamd(const ScriptedSamd&) = delete;
  ScriptedSamd& operator=(const ScriptedSamd&) = delete;

  std::string request;  // what the client sent; read it after Join()

 private:
  void Serve() {
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    // The request frame is read whole before anything is answered.
    char buf[1024];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      // A client that sends nothing for 2 s ends the reading, and the peer then goes on to act out
      // its part anyway.
      if (::poll(&p, 1, 2000) <= 0) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
      samapi::Exchange exchange;
      std::size_t used = 0;
      // A request may come in several pieces, so the whole buffer is parsed again after each one
      // until it is no longer incomplete.
      if (samapi::ParseRequestFrame(request.data(), request.size(), &exchange, &used) !=
          samapi::FrameState::kIncomplete)
        break;
    }
    switch (peer_) {
      case Peer::kWhole:
        (void)::send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        break;
      case Peer::kByteByByte:
        // Splits the header as well as the text, so the client has to gather both from single
        // bytes. The pauses add up to a few milliseconds for this short answer, well within the
        // client's 500 ms.
        for (const char c : answer_) {
          (void)::send(fd, &c, 1, MSG_NOSIGNAL);
          ::usleep(200);
        }
        break;
      case Peer::kSilent: {
        // The client's close makes the socket readable and ends the wait. The 3 s here must stay
        // longer than the client's time-out, or the client would see a closed connection and not a
        // time-out.
        pollfd p{fd, POLLIN, 0};
        (void)::poll(&p, 1, 3000);  // until the client gives up and closes
        break;
      }
      case Peer::kClosesUnanswered:
        break;
      // Half of the test's answer is more than 4 bytes, so the header arrives whole and the
      // connection ends within the text.
      case Peer::kHalfAnswer:
        (void)::send(fd, answer_.data(), answer_.size() / 2, MSG_NOSIGNAL);
        break;
      // The header announces a text of which no byte follows.
      case Peer::kHeaderOnly:
        (void)::send(fd, answer_.data(), 4, MSG_NOSIGNAL);
        break;
    }
    ::close(fd);
  }

  Peer peer_;
  std::string answer_;
  std::string path_;
  int listener_ = -1;
  std::thread thread_;
};

class SearchExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    // The value is copied into oldDir_ because setenv() may invalidate the pointer. hadDir_ keeps
    // an unset variable apart from an empty one, so TearDown can restore either.
    const char* old = std::getenv("SAMAPI_DIR");
    hadDir_ = old != nullptr;
    if (hadDir_) oldDir_ = old;
    ::setenv("SAMAPI_DIR", dir_.path.c_str(), 1);
  }
  void TearDown() override {
    if (hadDir_)
      ::setenv("SAMAPI_DIR", oldDir_.c_str(), 1);
    else
      ::unsetenv("SAMAPI_DIR");
  }

  testing::TempDir dir_;
  bool hadDir_ = false;
  std::string oldDir_;
};

TEST_F(SearchExchange, AnswerOrNotAvailable) {
  const std::string text = "Q1ABC            ANN SAMPLE             SPRINGFIELD IL\n";
  const std::string answer = samapi::EncodeSearchAnswerFrame(0x9901, text);
  const std::string unavailable = std::string(kSearchNotAvailableLine) + "\n";
  struct Case {
    Peer peer;
    std::string want;
    const char* error;  // what the sysop is told; empty with an answer
  };
  const Case cases[] = {
      {Peer::kWhole, text, ""},
      {Peer::kByteByByte, text, ""},
      {Peer::kSilent, unavailable, "samd took too long"},
      {Peer::kClosesUnanswered, unavailable, "samd closed the connection unanswered"},
      {Peer::kHalfAnswer, unavailable, "samd closed the connection unanswered"},
      {Peer::kHeaderOnly, unavailable, "samd closed the connection unanswered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.peer));
    // Made anew for each case and destroyed at the end of the loop body, which frees the socket
    // path for the next one.
    ScriptedSamd samd(dir_.path, c.peer, answer);
    std::string error;
    EXPECT_EQ(SearchReply("S SAMPLE,ANN", 20, &error, 500), c.want);
    // Compares just the beginning, since the text of errno may follow. An empty expected text
    // would match any error, so the answered cases need the check for "" below.
    EXPECT_EQ(error.compare(0, std::strlen(c.error), c.error), 0) << error;
    if (*c.error == 0) {
      EXPECT_EQ(error, "");
    }
  }
}

TEST_F(SearchExchange, SendsOneSearchFrame) {
  ScriptedSamd samd(dir_.path, Peer::kWhole, samapi::EncodeSearchAnswerFrame(0x9901, "x\n"));
  std::string error;
  EXPECT_EQ(SearchReply("Q1AB?", 7, &error, 1000), "x\n");
  // The thread writes `request`, so it must have ended before the comparison reads it.
  samd.Join();
  EXPECT_EQ(samd.request, samapi::EncodeSearchRequestFrame(0x99, 7, "Q1AB?"));
}

TEST_F(SearchExchange, NoSocketIsNotAvailable) {
  std::string error;
  // The directory exists but holds no socket, so the failure comes from connecting and not from
  // the directory check.
  EXPECT_EQ(SearchReply("S SAMPLE", 20, &error, 500), std::string(kSearchNotAvailableLine) + "\n");
  EXPECT_EQ(error.compare(0, 18, "cannot connect to "), 0) << error;
}

// The probe after a lookup: the presence check on samd's socket, and what
// the sysop is told when it fails.
TEST_F(SearchExchange, SamdAnswersThePresenceCheckOrSaysWhy) {
  const std::string socket = dir_.path + "/samapi-99.sock";
  const std::string present = samapi::EncodeAnswerFrame(0x9901, "");
  const std::string refused = "samd on " + socket + " does not pass the presence check";
  struct Case {
    Peer peer;
    std::string answer;
    std::string error;  // empty: samd answers
  };
  const Case cases[] = {
      {Peer::kWhole, present, ""},
      {Peer::kByteByByte, present, ""},
      // AX as it was sent, or AL 01h under AH 00h: no API behind the socket.
      {Peer::kWhole, samapi::EncodeAnswerFrame(0x9900, ""), refused},
      {Peer::kWhole, samapi::EncodeAnswerFrame(0x0001, ""), refused},
      {Peer::kSilent, present, "samd took too long on " + socket},
      {Peer::kClosesUnanswered, present, "samd closed the connection unanswered on " + socket},
      {Peer::kHalfAnswer, present, "samd closed the connection unanswered on " + socket},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.peer));
    ScriptedSamd samd(dir_.path, c.peer, c.answer);
    std::string error;
    EXPECT_EQ(SamdAnswers(&error, 300), c.error.empty());
    EXPECT_EQ(error, c.error);
    samd.Join();
    EXPECT_EQ(samd.request, samapi::EncodeRequestFrame({0x9900, "", ""}));
  }
}

TEST_F(SearchExchange, SamdAbsentNamesTheSocketAndTheError) {
  const std::string socket = dir_.path + "/samapi-99.sock";
  std::string error;
  EXPECT_FALSE(SamdAnswers(&error, 300));
  EXPECT_EQ(error, "cannot connect to " + socket + ": No such file or directory");
  // A socket left behind, with no one listening (samd killed).
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket.c_str(), socket.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  error.clear();
  EXPECT_FALSE(SamdAnswers(&error, 300));
  EXPECT_EQ(error, "cannot connect to " + socket + ": Connection refused");
  ::unlink(socket.c_str());
  // samd's directory goes with samd.service.
  ::setenv("SAMAPI_DIR", (dir_.path + "/gone").c_str(), 1);
  error.clear();
  EXPECT_FALSE(SamdAnswers(&error, 300));
  EXPECT_EQ(error,
            "no samd directory " + dir_.path + "/gone for " + dir_.path + "/gone/samapi-99.sock");
  // Another multiplex id, another socket.
  ::setenv("SAMAPI_DIR", dir_.path.c_str(), 1);
  ::setenv("SAMAPI", "200", 1);
  error.clear();
  EXPECT_FALSE(SamdAnswers(&error, 300));
  ::unsetenv("SAMAPI");
  EXPECT_EQ(error, "cannot connect to " + dir_.path + "/samapi-C8.sock: No such file or directory");
}

// Where samd's answer table is in place kestro answers from it, socket or
// not; a table that does not check out leaves kestro without answers.
TEST_F(SearchExchange, SamdAnswersFromItsTable) {
  const std::string table = dir_.path + "/samapi-99.table";
  const int fd = ::open(table.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  samapi::TableBuilder builder(fd);
  ASSERT_TRUE(builder.Finish(0, "EDITION    ")) << builder.Error();
  ::close(fd);
  std::string error;
  EXPECT_TRUE(SamdAnswers(&error, 300)) << error;
  EXPECT_EQ(error, "");
  testing::WriteFile(table, "not a table");
  EXPECT_FALSE(SamdAnswers(&error, 300));
  EXPECT_EQ(error, "samd's answer table " + table + " does not check out");
}

}  // namespace
}  // namespace kestro::adapter
