// The adapters' search exchange with samd's socket, and their probe of
// samd after a lookup, against a peer that answers as told: whole, a byte
// at a time, never, or with part of an answer before it closes.
#include "adapter/search.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

enum class Peer { kWhole, kByteByByte, kSilent, kClosesUnanswered, kHalfAnswer, kHeaderOnly };

// Listens on DIR/samapi-99.sock and serves one connection as `peer` says.
class ScriptedSamd {
 public:
  ScriptedSamd(const std::string& dir, Peer peer, std::string answer)
      : peer_(peer), answer_(std::move(answer)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_ = dir + "/samapi-99.sock";
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedSamd() {
    Join();
    ::close(listener_);
    ::unlink(path_.c_str());
  }
  // Waits for the peer to be done; `request` is then whole.
  void Join() {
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
      if (::poll(&p, 1, 2000) <= 0) break;
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
      samapi::Exchange exchange;
      std::size_t used = 0;
      if (samapi::ParseRequestFrame(request.data(), request.size(), &exchange, &used) !=
          samapi::FrameState::kIncomplete)
        break;
    }
    switch (peer_) {
      case Peer::kWhole:
        (void)::send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        break;
      case Peer::kByteByByte:
        for (const char c : answer_) {
          (void)::send(fd, &c, 1, MSG_NOSIGNAL);
          ::usleep(200);
        }
        break;
      case Peer::kSilent: {
        pollfd p{fd, POLLIN, 0};
        (void)::poll(&p, 1, 3000);  // until the client gives up and closes
        break;
      }
      case Peer::kClosesUnanswered:
        break;
      case Peer::kHalfAnswer:
        (void)::send(fd, answer_.data(), answer_.size() / 2, MSG_NOSIGNAL);
        break;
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
  // The line and its reading, as ClassifyRequest hands them on.
  std::string Search(const std::string& line, std::size_t limit, std::string* error,
                     int timeoutMs) {
    return SearchReply(place_, ParseSearchRequest(line), line, limit, error, timeoutMs);
  }

  testing::TempDir dir_;
  SamdPlace place_{dir_.path, 0x99};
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
    ScriptedSamd samd(dir_.path, c.peer, answer);
    std::string error;
    EXPECT_EQ(Search("S SAMPLE,ANN", 20, &error, 500), c.want);
    EXPECT_EQ(error.compare(0, std::strlen(c.error), c.error), 0) << error;
    if (*c.error == 0) {
      EXPECT_EQ(error, "");
    }
  }
}

TEST_F(SearchExchange, SendsOneSearchFrame) {
  ScriptedSamd samd(dir_.path, Peer::kWhole, samapi::EncodeSearchAnswerFrame(0x9901, "x\n"));
  std::string error;
  EXPECT_EQ(Search("Q1AB?", 7, &error, 1000), "x\n");
  samd.Join();
  EXPECT_EQ(samd.request, samapi::EncodeSearchRequestFrame(0x99, 7, "Q1AB?"));
}

TEST_F(SearchExchange, NoSocketIsNotAvailable) {
  std::string error;
  EXPECT_EQ(Search("S SAMPLE", 20, &error, 500), std::string(kSearchNotAvailableLine) + "\n");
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
    EXPECT_EQ(SamdAnswers(place_, &error, 300), c.error.empty());
    EXPECT_EQ(error, c.error);
    samd.Join();
    EXPECT_EQ(samd.request, samapi::EncodeRequestFrame({0x9900, "", ""}));
  }
}

TEST_F(SearchExchange, SamdAbsentNamesTheSocketAndTheError) {
  const std::string socket = dir_.path + "/samapi-99.sock";
  std::string error;
  EXPECT_FALSE(SamdAnswers(place_, &error, 300));
  EXPECT_EQ(error, "cannot connect to " + socket + ": No such file or directory");
  // A socket left behind, with no one listening (samd killed).
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket.c_str(), socket.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  error.clear();
  EXPECT_FALSE(SamdAnswers(place_, &error, 300));
  EXPECT_EQ(error, "cannot connect to " + socket + ": Connection refused");
  ::unlink(socket.c_str());
  // samd's directory goes with samd.service.
  error.clear();
  EXPECT_FALSE(SamdAnswers({dir_.path + "/gone", 0x99}, &error, 300));
  EXPECT_EQ(error,
            "no samd directory " + dir_.path + "/gone for " + dir_.path + "/gone/samapi-99.sock");
  // Another multiplex id, another socket.
  error.clear();
  EXPECT_FALSE(SamdAnswers({dir_.path, 200}, &error, 300));
  EXPECT_EQ(error, "cannot connect to " + dir_.path + "/samapi-C8.sock: No such file or directory");
}

// A directory others may write to is no place to take answers from: the
// one trust rule for kestro's SAM answers holds here too.
TEST_F(SearchExchange, AnUntrustedDirectoryIsRefused) {
  ScriptedSamd samd(dir_.path, Peer::kWhole, samapi::EncodeAnswerFrame(0x9901, ""));
  ASSERT_EQ(::chmod(dir_.path.c_str(), 0777), 0);
  const std::string refused =
      dir_.path + " is not trusted (its owner is neither root, samd nor this user)";
  std::string error;
  EXPECT_FALSE(SamdAnswers(place_, &error, 300));
  EXPECT_EQ(error, refused);
  EXPECT_EQ(Search("Q1AB?", 7, &error, 300), std::string(kSearchNotAvailableLine) + "\n");
  EXPECT_EQ(error, refused);
  ASSERT_EQ(::chmod(dir_.path.c_str(), 0700), 0);
  EXPECT_TRUE(SamdAnswers(place_, &error, 300)) << error;
}

// The search help needs no samd: an unusable search is answered as read.
TEST_F(SearchExchange, AnUnusableSearchGetsTheHelpWithoutSamd) {
  std::string error = "left over";
  for (const char* line : {"S", "S A", "Q1AB?????"}) {
    EXPECT_EQ(Search(line, 20, &error, 300), kSearchHelp) << line;
    EXPECT_EQ(error, "") << line;
  }
}

// The settings' samapi and samapi_dir, where set, place samd, as they
// place it for kestro; else the environment does, as for kestro.
TEST(SamdPlaceOf, SettingsBeforeTheEnvironment) {
  struct Case {
    const char* samapi;     // the settings'
    const char* samapiDir;  // the settings'
    const char* envSamapi;  // null: unset
    const char* envDir;     // null: unset
    const char* dir;
    std::uint8_t id;
  };
  const Case cases[] = {
      {"", "", nullptr, nullptr, "/run/samapi", 0x99},
      {"", "", "200", "/srv/sam", "/srv/sam", 0xC8},
      {"", "", "", "", "/run/samapi", 0x99},
      {"&H9A", "/etc/sam", "200", "/srv/sam", "/etc/sam", 0x9A},
      {"&H9A", "", nullptr, "/srv/sam", "/srv/sam", 0x9A},
      {"", "/etc/sam", "0", nullptr, "/etc/sam", 0x99},
  };
  const auto put = [](const char* name, const char* value) {
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  };
  const char* oldSamapi = std::getenv("SAMAPI");
  const char* oldDir = std::getenv("SAMAPI_DIR");
  const std::string keptSamapi = oldSamapi != nullptr ? oldSamapi : "";
  const std::string keptDir = oldDir != nullptr ? oldDir : "";
  const bool hadSamapi = oldSamapi != nullptr;
  const bool hadDir = oldDir != nullptr;
  for (const Case& c : cases) {
    put("SAMAPI", c.envSamapi);
    put("SAMAPI_DIR", c.envDir);
    AdapterSettings settings;
    settings.samapi = c.samapi;
    settings.samapiDir = c.samapiDir;
    const SamdPlace place = SamdPlaceOf(settings);
    EXPECT_EQ(place.dir, c.dir) << c.samapi << " " << c.samapiDir;
    EXPECT_EQ(place.id, c.id) << c.samapi << " " << c.samapiDir;
  }
  put("SAMAPI", hadSamapi ? keptSamapi.c_str() : nullptr);
  put("SAMAPI_DIR", hadDir ? keptDir.c_str() : nullptr);
  EXPECT_EQ(SamdSocketPath({"/srv/sam", 0xC8}), "/srv/sam/samapi-C8.sock");
  EXPECT_EQ(SamdTablePath({"/srv/sam", 0x0A}), "/srv/sam/samapi-0A.table");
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
  EXPECT_TRUE(SamdAnswers(place_, &error, 300)) << error;
  EXPECT_EQ(error, "");
  testing::WriteFile(table, "not a table");
  EXPECT_FALSE(SamdAnswers(place_, &error, 300));
  EXPECT_EQ(error, "samd's answer table " + table + " does not check out");
}

}  // namespace
}  // namespace kestro::adapter
