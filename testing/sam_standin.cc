#include "testing/sam_standin.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "sam/sam_api.h"
#include "samapi/table.h"

namespace kestro::testing {
namespace {

constexpr int kReadLimitMs = 5000;

void Put(std::string& buffer, std::size_t position, const std::string& bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::size_t at = position - 1 + i;
    if (at < buffer.size()) buffer[at] = bytes[i];
  }
}

void PutWord(std::string& buffer, std::size_t position, std::uint16_t value) {
  Put(buffer, position,
      std::string{static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)});
}

std::string Upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

std::string CutAtNul(const std::string& text) { return text.substr(0, text.find('\0')); }

std::string PadTo6(const std::string& call) {
  std::string padded = call;
  if (padded.size() < 6) padded.resize(6, ' ');
  return padded;
}

// Reads exactly `n` bytes; false on an early end, an error or a stall.
bool ReadExactly(int fd, std::size_t n, std::string* out) {
  out->assign(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, kReadLimitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t r = ::recv(fd, out->data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

std::uint16_t Word(const std::string& bytes) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[0]) |
                                    (static_cast<unsigned char>(bytes[1]) << 8));
}

void SendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace

SamStandInRecord SampleSamRecord(const std::string& call) {
  SamStandInRecord r;
  r.call = call;
  r.licenceClass = 'G';
  r.lastName = "SMITH";
  r.firstName = "JOHN";
  r.middleInitial = 'Q';
  r.address = "12 MAIN ST";
  r.city = "BOSTON";
  r.stateCode = "MA";
  r.zip = "02134";
  r.birthYear = "45";
  r.birthDay = 45;
  r.expiryDay = 100;
  r.expiryYear = 97;
  r.firstLicensedDay = 200;
  r.firstLicensedYear = 85;
  r.editMark = 0;
  return r;
}

std::string SamRecordReply(const SamStandInRecord& record) {
  std::string reply(600, ' ');
  const auto field = [&reply](std::size_t position, const std::string& text) {
    Put(reply, position, text + std::string(1, '\0'));
  };
  Put(reply, 41, record.call.substr(0, 6));
  Put(reply, 48, std::string(1, record.licenceClass));
  field(50, record.lastName);
  field(71, record.firstName);
  Put(reply, 83, std::string(1, record.middleInitial));
  field(85, record.address);
  field(121, record.city);
  field(142, record.stateCode);
  field(145, record.zip);
  Put(reply, 151, record.birthYear.substr(0, 2));
  PutWord(reply, 154, static_cast<std::uint16_t>(record.birthDay));
  PutWord(reply, 156, static_cast<std::uint16_t>(record.expiryDay));
  Put(reply, 158, std::string(1, static_cast<char>(record.expiryYear)));
  PutWord(reply, 159, static_cast<std::uint16_t>(record.firstLicensedDay));
  Put(reply, 161, std::string(1, static_cast<char>(record.firstLicensedYear)));
  Put(reply, 162, std::string(1, static_cast<char>(record.editMark)));
  return reply;
}

void WriteSamAnswerTable(const std::string& path, const SamStandInTable& table) {
  std::map<std::string, samapi::TableCall> calls;
  for (const auto& [call, reply] : table.records) {
    samapi::TableCall& entry = calls[call];
    entry.call = call;
    entry.licensed = true;
    entry.record = reply.substr(40, samapi::kTableRecordSize);
    entry.record.resize(samapi::kTableRecordSize, ' ');
    const auto old = table.oldCalls.find(call);
    if (old != table.oldCalls.end()) entry.previous = old->second;
  }
  for (const auto& [call, newCall] : table.newCalls) {
    if (calls.count(call) != 0) continue;
    calls[call].call = call;
    calls[call].newCall = newCall;
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  samapi::TableBuilder builder(fd);
  for (const auto& [call, entry] : calls) EXPECT_TRUE(builder.AddCall(entry)) << call;
  for (const auto& [zip, county] : table.counties) {
    if (county.status == 0) {
      EXPECT_TRUE(builder.AddCounty(zip, county.name)) << zip;
    }
  }
  EXPECT_TRUE(builder.Finish(table.featureByte.value_or(0), table.edition)) << builder.Error();
  ::close(fd);
}

SamStandIn::SamStandIn(std::uint8_t id, const std::string& directory)
    : dir(directory), multiplexId(id) {
  if (dir.empty()) {
    home_ = std::make_unique<TempDir>();
    dir = home_->path + "/sam";
    MakeDirectory(dir, 0700);
  }
  static const char kHex[] = "0123456789ABCDEF";
  socketPath = dir + "/samapi-" + kHex[id >> 4] + kHex[id & 15] + ".sock";

  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  wakeRead_ = wake[0];
  wakeWrite_ = wake[1];
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socketPath.size() >= sizeof address.sun_path) {
    ADD_FAILURE() << "socket path too long: " << socketPath;
    return;
  }
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  ::unlink(socketPath.c_str());
  if (listenFd_ < 0 ||
      ::bind(listenFd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listenFd_, 16) != 0) {
    ADD_FAILURE() << "cannot listen on " << socketPath << ": " << std::strerror(errno);
    return;
  }
  thread_ = std::thread([this] { Serve(); });
}

SamStandIn::~SamStandIn() {
  if (wakeWrite_ >= 0) {
    const char byte = 'x';
    if (::write(wakeWrite_, &byte, 1) != 1) ADD_FAILURE() << "wake failed";
  }
  if (thread_.joinable()) thread_.join();
  for (int fd : held_) ::close(fd);
  if (listenFd_ >= 0) ::close(listenFd_);
  if (wakeRead_ >= 0) ::close(wakeRead_);
  if (wakeWrite_ >= 0) ::close(wakeWrite_);
  ::unlink(socketPath.c_str());
}

void SamStandIn::SetTable(const SamStandInTable& table) {
  std::lock_guard<std::mutex> lock(mutex_);
  table_ = table;
}

void SamStandIn::SetHandler(std::function<bool(SamFrame&)> handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

void SamStandIn::SetMisbehaviour(std::function<SamMisbehaviour(const SamFrame&)> rule,
                                 std::size_t shortLength) {
  std::lock_guard<std::mutex> lock(mutex_);
  misbehaviour_ = std::move(rule);
  shortLength_ = shortLength;
}

std::vector<SamFrame> SamStandIn::Frames() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return frames_;
}

std::vector<int> SamStandIn::Functions() const {
  std::vector<int> functions;
  for (const SamFrame& frame : Frames()) functions.push_back(frame.Function());
  return functions;
}

void SamStandIn::KeepConnections(bool keep) { keep_ = keep; }

int SamStandIn::Connections() const { return connections_.load(); }

void SamStandIn::ClearFrames() {
  std::lock_guard<std::mutex> lock(mutex_);
  frames_.clear();
}

std::vector<std::pair<std::string, std::string>> SamStandIn::Env() const {
  return {{"SAMAPI_DIR", dir}};
}

void SamStandIn::Serve() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || (fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    Handle(fd);
  }
}

void SamStandIn::Handle(int fd) {
  while (HandleFrame(fd) && keep_.load()) {
  }
}

bool SamStandIn::HandleFrame(int fd) {
  SamFrame frame;
  std::string ax, n, m;
  if (!ReadExactly(fd, 2, &ax) || !ReadExactly(fd, 2, &n) ||
      !ReadExactly(fd, Word(n), &frame.request) || !ReadExactly(fd, 2, &m) ||
      !ReadExactly(fd, Word(m), &frame.buffer)) {
    ::close(fd);
    return false;
  }
  frame.ax = Word(ax);
  frame.raw = ax + n + frame.request + m + frame.buffer;

  std::function<SamMisbehaviour(const SamFrame&)> rule;
  std::size_t shortLength;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    rule = misbehaviour_;
    shortLength = shortLength_;
  }
  const SamMisbehaviour behaviour = rule ? rule(frame) : SamMisbehaviour::kAnswer;
  if (behaviour == SamMisbehaviour::kAnswer || behaviour == SamMisbehaviour::kAnswerShort) {
    Answer(frame);
    frame.answered = behaviour == SamMisbehaviour::kAnswer;
  }
  std::string bytes;
  bytes += static_cast<char>(frame.answerAx & 0xFF);
  bytes += static_cast<char>(frame.answerAx >> 8);
  bytes += frame.answer;
  {
    // Recorded before anything is sent: a client that has its answer may
    // look at the frames at once.
    std::lock_guard<std::mutex> lock(mutex_);
    frames_.push_back(frame);
  }
  switch (behaviour) {
    case SamMisbehaviour::kAnswer:
      SendAll(fd, bytes);
      if (keep_.load()) return true;
      break;
    case SamMisbehaviour::kAnswerShort:
      SendAll(fd, bytes.substr(0, shortLength < bytes.size() ? shortLength : bytes.size() - 1));
      break;
    case SamMisbehaviour::kCloseWithoutAnswer:
      break;
    case SamMisbehaviour::kNeverAnswer:
      held_.push_back(fd);
      return false;
  }
  ::close(fd);
  return false;
}

void SamStandIn::Answer(SamFrame& frame) {
  std::function<bool(SamFrame&)> handler;
  SamStandInTable table;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handler = handler_;
    table = table_;
  }
  frame.answerAx = frame.ax;
  frame.answer = frame.buffer;
  if (handler && handler(frame)) return;

  const std::string& request = frame.request;
  std::string& answer = frame.answer;
  if (request.empty() && (frame.ax & 0xFF) == 0) {
    frame.answerAx =
        table.presenceAx.value_or(static_cast<std::uint16_t>((frame.ax & 0xFF00) | 0x01));
    return;
  }
  const std::size_t n = request.size();
  switch (frame.Function()) {
    case 0x02:
      Put(answer, 1, table.featureQueryMark);
      break;
    case 0x03:
      Put(answer, 4, table.edition);
      break;
    case 0x04: {
      if (n < 507) break;
      const auto found = table.records.find(Upper(request.substr(6, n - 507)));
      if (found != table.records.end()) Put(answer, 1, found->second);
      break;
    }
    case 0x15: {
      if (n < 59) break;
      const auto found = table.counties.find(request.substr(4, n - 59));
      if (found == table.counties.end()) {
        Put(answer, 1, std::string(1, '\x01'));
        break;
      }
      Put(answer, 1, std::string(1, static_cast<char>(found->second.status)));
      if (found->second.status == 0)
        Put(answer, 2, std::string(3, '\0') + found->second.name + std::string(1, '\0'));
      break;
    }
    case 0x16:
      if (table.featureByte) Put(answer, 5, std::string(1, static_cast<char>(*table.featureByte)));
      break;
    case 0x17: {
      if (n < 56) break;
      const auto found = table.newCalls.find(Upper(CutAtNul(request.substr(4, n - 56))));
      if (found == table.newCalls.end()) {
        Put(answer, 1, std::string(1, '\x01'));
        break;
      }
      Put(answer, 1, std::string(4, '\0'));
      Put(answer, 5, PadTo6(found->second));
      break;
    }
    case 0x18: {
      if (n < 58) break;
      const auto found = table.oldCalls.find(Upper(CutAtNul(request.substr(6, n - 58))));
      if (found == table.oldCalls.end()) {
        Put(answer, 1, std::string(1, '\x01'));
        break;
      }
      Put(answer, 1, std::string(4, '\0'));
      Put(answer, 9, PadTo6(found->second));
      break;
    }
    default:
      break;
  }
}

namespace {

std::map<std::string, std::string>& EnvironmentValues() {
  static std::map<std::string, std::string> values;
  return values;
}

int& EnvironmentYear() {
  static int year = 1994;
  return year;
}

const char* FakeGetEnv(const char* name) {
  const auto found = EnvironmentValues().find(name);
  return found == EnvironmentValues().end() ? nullptr : found->second.c_str();
}

int FakeCurrentYear() { return EnvironmentYear(); }

}  // namespace

SamClientEnvironment::SamClientEnvironment(SamEnvValues values, int year) {
  EnvironmentValues() = std::move(values);
  EnvironmentYear() = year;
  Reinstall();
  ResetSamTransport();
}

void SamClientEnvironment::Reinstall() {
  RestoreLinuxPlatform();
  RestoreSamApi();
  Platform().getEnv = FakeGetEnv;
  Platform().currentYear = FakeCurrentYear;
}

SamClientEnvironment::~SamClientEnvironment() {
  RestoreLinuxPlatform();
  RestoreSamApi();
  ResetSamTransport();
  EnvironmentValues().clear();
}

}  // namespace kestro::testing
