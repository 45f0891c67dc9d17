/*
 * Answers SAM requests on a Unix socket from data a test supplies, and gives the client side a
 * made-up environment. A thread runs Serve, which takes one connection at a time; HandleFrame
 * reads a frame, asks the misbehaviour rule, lets Answer fill in the reply, records the frame and
 * then sends. mutex_ guards the table, handler, rule and frames shared with the test's thread;
 * they are copied out under it, so rule and handler run unlocked. WriteSamAnswerTable puts the
 * same kind of data in a file, and SamClientEnvironment swaps the platform's environment and year
 * lookups.
 */
#include "testing/sam_standin.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "kestro/sam/sam_api.h"
#include "platform/platform.h"
#include "samapi/api.h"
#include "samapi/frame.h"
#include "samapi/location.h"
#include "samapi/record.h"
#include "samapi/table.h"

namespace kestro::testing {
namespace {

// The longest single wait in ReadExactly, begun anew whenever bytes arrive; it does not limit a
// whole frame.
constexpr int kReadLimitMs = 5000;

// Positions count from 1, so position 1 is the buffer's first byte. The buffer never grows: three
// bytes put at position 5 of a six-byte buffer fill its last two places, and the third is dropped.
void Put(std::string* buffer, std::size_t position, const std::string& bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::size_t at = position - 1 + i;
    if (at < buffer->size()) (*buffer)[at] = bytes[i];
  }
}

void PutWord(std::string* buffer, std::size_t position, std::uint16_t value) {
  std::string word;
  samapi::AppendWord(&word, value);
  Put(buffer, position, word);
}

std::string Upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

std::string CutAtNul(const std::string& text) { return text.substr(0, text.find('\0')); }

// Fills up with blanks, unlike the 00h padding of a request's call field; a longer call is left
// whole.
std::string PadTo6(const std::string& call) {
  std::string padded = call;
  if (padded.size() < 6) padded.resize(6, ' ');
  return padded;
}

// Reads exactly `n` bytes; false on an early end, an error or a stall.
bool ReadExactly(int fd, std::size_t n, std::string* out) {
  // Sized first so that recv can write straight into it. With n 0 the loop is skipped and the read
  // succeeds, which an empty request or buffer relies on.
  out->assign(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, kReadLimitMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t r = ::recv(fd, out->data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    // 0 means the client closed its end before all n bytes came.
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

void SendAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // Without MSG_NOSIGNAL a client that has already gone would raise SIGPIPE, which by default
    // ends the whole test process.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace

// A complete record, so that a test need change only the values it is about.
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
  using samapi::RecordField;
  // Starts as blanks, so whatever no field writes, and the space after a text's 00h, reads as
  // blank.
  std::string reply(samapi::kRecordReplySize, ' ');
  const auto put = [&reply](RecordField f, const std::string& bytes) {
    Put(&reply, f.position, bytes);
  };
  // The text is not cut to the field's width: with its 00h it must fit, or it runs on into the
  // bytes that follow.
  const auto field = [&put](RecordField f, const std::string& text) {
    put(f, text + std::string(1, '\0'));
  };
  const auto byte = [&put](RecordField f, std::uint8_t value) {
    put(f, std::string(1, static_cast<char>(value)));
  };
  const auto word = [&reply](RecordField f, std::int16_t value) {
    PutWord(&reply, f.position, static_cast<std::uint16_t>(value));
  };
  // Fixed-width fields are cut to their width and get no 00h; a shorter call leaves blanks behind
  // it.
  put(samapi::kCallField, record.call.substr(0, samapi::kCallField.width));
  byte(samapi::kClassField, static_cast<std::uint8_t>(record.licenceClass));
  field(samapi::kLastNameField, record.lastName);
  field(samapi::kFirstNameField, record.firstName);
  byte(samapi::kMiddleInitialField, static_cast<std::uint8_t>(record.middleInitial));
  field(samapi::kStreetField, record.address);
  field(samapi::kCityField, record.city);
  field(samapi::kStateField, record.stateCode);
  field(samapi::kZipField, record.zip);
  put(samapi::kBirthYearField, record.birthYear.substr(0, samapi::kBirthYearField.width));
  word(samapi::kBirthDayField, record.birthDay);
  word(samapi::kExpiryDayField, record.expiryDay);
  byte(samapi::kExpiryYearField, record.expiryYear);
  word(samapi::kFirstLicensedDayField, record.firstLicensedDay);
  byte(samapi::kFirstLicensedYearField, record.firstLicensedYear);
  byte(samapi::kEditMarkField, record.editMark);
  return reply;
}

void WriteSamAnswerTable(const std::string& path, const SamStandInTable& table) {
  // The map merges what is known of a call into one entry and hands the entries to the builder in
  // ascending order.
  std::map<std::string, samapi::TableCall> calls;
  for (const auto& [call, reply] : table.records) {
    samapi::TableCall& entry = calls[call];
    entry.call = call;
    entry.licensed = true;
    // The table file holds the record part alone, without the reply bytes before kRecordOffset.
    // substr throws if the reply does not reach that offset; a record cut short is filled up with
    // blanks.
    entry.record = reply.substr(samapi::kRecordOffset, samapi::kRecordSize);
    entry.record.resize(samapi::kRecordSize, ' ');
    // An old call is stored only with a record; entries of oldCalls for other calls are left out
    // of the file.
    const auto old = table.oldCalls.find(call);
    if (old != table.oldCalls.end()) entry.previous = old->second;
  }
  for (const auto& [call, newCall] : table.newCalls) {
    // A call that has a record keeps it, and its newCalls entry is ignored.
    if (calls.count(call) != 0) continue;
    calls[call].call = call;
    calls[call].newCall = newCall;
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // On failure ASSERT_GE returns from this function, so nothing below runs with a bad descriptor.
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  samapi::TableBuilder builder(fd);
  for (const auto& [call, entry] : calls) EXPECT_TRUE(builder.AddCall(entry)) << call;
  // Only counties with status 0 go in, as AddCounty is given a name and no status.
  for (const auto& [zip, county] : table.counties) {
    if (county.status == 0) {
      EXPECT_TRUE(builder.AddCounty(zip, county.name)) << zip;
    }
  }
  // Finish comes after the last entry and before the descriptor is closed. A missing feature byte
  // is written as 0.
  EXPECT_TRUE(builder.Finish(table.featureByte.value_or(0), table.edition)) << builder.Error();
  ::close(fd);
}

SamStandIn::SamStandIn(std::uint8_t id, const std::string& directory)
    : dir(directory), multiplexId(id) {
  // home_ keeps the temporary directory for as long as this object lives; a directory given by the
  // caller is used as it is.
  if (dir.empty()) {
    home_ = std::make_unique<TempDir>();
    dir = home_->path + "/sam";
    MakeDirectory(dir, 0700);
  }
  socketPath = dir + "/" + samapi::SocketName(id);

  // Serve waits without a time limit, so the destructor needs this pipe to wake it.
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  // Stored before the steps that can fail: after an early return the object still exists, and its
  // destructor closes them.
  wakeRead_ = wake[0];
  wakeWrite_ = wake[1];
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must be shorter than sun_path, as its closing 00h is copied too.
  if (socketPath.size() >= sizeof address.sun_path) {
    ADD_FAILURE() << "socket path too long: " << socketPath;
    return;
  }
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  ::unlink(socketPath.c_str());
  // bind fails on a path that already exists, hence the unlink before it. Since listen comes
  // before the thread starts, a client may connect as soon as the constructor returns.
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
    // Serve sees the byte only between connections, so the join can last until a silent client
    // runs into kReadLimitMs.
    const char byte = 'x';
    if (::write(wakeWrite_, &byte, 1) != 1) ADD_FAILURE() << "wake failed";
  }
  if (thread_.joinable()) thread_.join();
  // The thread uses held_ and the descriptors without a lock, so they may be closed only after the
  // join.
  for (int fd : held_) ::close(fd);
  if (listenFd_ >= 0) ::close(listenFd_);
  if (wakeRead_ >= 0) ::close(wakeRead_);
  if (wakeWrite_ >= 0) ::close(wakeWrite_);
  ::unlink(socketPath.c_str());
}

// Takes effect with the next frame that reaches Answer, which works on its own copy of the table.
void SamStandIn::SetTable(const SamStandInTable& table) {
  std::lock_guard<std::mutex> lock(mutex_);
  table_ = table;
}

void SamStandIn::SetHandler(std::function<bool(SamFrame*)> handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

// The rule picks the behaviour frame by frame; shortLength matters only when it picks
// kAnswerShort.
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
  // Frames() takes mutex_ itself, so this method must not hold it: a std::mutex cannot be locked
  // twice by one thread.
  for (const SamFrame& frame : Frames()) functions.push_back(frame.Function());
  return functions;
}

void SamStandIn::KeepConnections(bool keep) { keep_ = keep; }

int SamStandIn::Connections() const { return connections_.load(); }

// The connection count is left as it is.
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
    // The wake byte is looked at before the listening socket, so clients still in the queue at
    // shutdown are not accepted.
    if (ready < 0 || (fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    // Runs on this same thread, so a second client waits in the listen queue until the first
    // connection is done with.
    Handle(fd);
  }
}

void SamStandIn::Handle(int fd) {
  while (HandleFrame(fd) && keep_.load()) {
  }
}

// True only when the connection stays open for another frame; on false the descriptor has been
// closed or moved to held_.
bool SamStandIn::HandleFrame(int fd) {
  SamFrame frame;
  std::string ax, n, m;
  // A frame is the AX word, a length and the request, then a length and the buffer. The || order
  // matters, since a length must be read before ReadWord uses it. A client that closes between
  // frames also ends up here, and no frame is recorded.
  if (!ReadExactly(fd, 2, &ax) || !ReadExactly(fd, 2, &n) ||
      !ReadExactly(fd, samapi::ReadWord(n.data()), &frame.request) || !ReadExactly(fd, 2, &m) ||
      !ReadExactly(fd, samapi::ReadWord(m.data()), &frame.buffer)) {
    ::close(fd);
    return false;
  }
  frame.ax = samapi::ReadWord(ax.data());
  frame.raw = ax + n + frame.request + m + frame.buffer;

  std::function<SamMisbehaviour(const SamFrame&)> rule;
  std::size_t shortLength;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    rule = misbehaviour_;
    shortLength = shortLength_;
  }
  // With no rule set, frames are answered in full.
  const SamMisbehaviour behaviour = rule ? rule(frame) : SamMisbehaviour::kAnswer;
  if (behaviour == SamMisbehaviour::kAnswer || behaviour == SamMisbehaviour::kAnswerShort) {
    Answer(&frame);
    // Set for a whole answer only; a shortened one is recorded with its full text but not as
    // answered.
    frame.answered = behaviour == SamMisbehaviour::kAnswer;
  }
  const std::string bytes = samapi::EncodeAnswerFrame(frame.answerAx, frame.answer);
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
      // A shortLength not below the reply's size would send it whole, so one byte is taken off
      // instead: for a reply of 10 bytes and a shortLength of 50, 9 are sent.
      SendAll(fd, bytes.substr(0, shortLength < bytes.size() ? shortLength : bytes.size() - 1));
      break;
    case SamMisbehaviour::kCloseWithoutAnswer:
      break;
    case SamMisbehaviour::kNeverAnswer:
      // Kept open so that the client sees neither bytes nor an end; the destructor closes it.
      held_.push_back(fd);
      return false;
  }
  ::close(fd);
  return false;
}

void SamStandIn::Answer(SamFrame* frame) {
  std::function<bool(SamFrame*)> handler;
  SamStandInTable table;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handler = handler_;
    table = table_;
  }
  // The reply starts as the client's own AX and buffer, so an unknown function or a request too
  // short for its field gets them back unchanged.
  frame->answerAx = frame->ax;
  frame->answer = frame->buffer;
  // True makes the handler's answer final. On false the table answers, on top of anything the
  // handler has already changed in the frame.
  if (handler && handler(frame)) return;

  const std::string& request = frame->request;
  std::string& answer = frame->answer;
  // A presence check has no request bytes and is known by AL alone. AH goes back as it came,
  // unless presenceAx replaces the whole word.
  if (request.empty() && (frame->ax & 0xFF) == samapi::kPresenceCheck) {
    frame->answerAx = table.presenceAx.value_or(
        static_cast<std::uint16_t>((frame->ax & 0xFF00) | samapi::kPresent));
    return;
  }
  // The request's bytes from `offset` on, but for the `tail` bytes after
  // its field; unset where the request is shorter.
  const auto field = [&request](std::size_t offset,
                                std::size_t tail) -> std::optional<std::string> {
    // Checked first because the unsigned subtraction below would wrap. With offset 4 and tail 52,
    // a 62-byte request gives the six bytes from 4 on, and one of 56 gives an empty text, not an
    // unset one.
    if (request.size() < offset + tail) return std::nullopt;
    return request.substr(offset, request.size() - offset - tail);
  };
  // Status 01h; or status 00h and three more 00h bytes, then `text` at
  // `position`.
  const auto notFound = [&answer] {
    Put(&answer, samapi::kStatusPosition,
        std::string(1, static_cast<char>(samapi::kStatusNotFound)));
  };
  const auto found = [&answer](std::size_t position, const std::string& text) {
    Put(&answer, samapi::kStatusPosition, std::string(4, static_cast<char>(samapi::kStatusFound)));
    Put(&answer, position, text);
  };
  // What follows a call field or ZIP: its 00h bytes, the filler and 00h.
  constexpr std::size_t kCallTail = 1 + samapi::kFiller + 1;
  constexpr std::size_t kZipTail = samapi::kCountyZipNuls + samapi::kFiller + 1;
  constexpr std::size_t kLookupTail = samapi::kLookupFiller + 1;
  switch (frame->Function()) {
    case samapi::kFeatureQueryFunction:
      Put(&answer, 1, table.featureQueryMark);
      break;
    case samapi::kStatusFunction:
      Put(&answer, samapi::kEditionPosition, table.edition);
      break;
    case samapi::kCallLookupFunction: {
      const auto call = field(samapi::kLookupCallOffset, kLookupTail);
      if (!call) break;
      // The table's keys must be upper-case, since only the request's side is converted. An
      // unknown call gets its buffer back with no status written.
      const auto record = table.records.find(Upper(*call));
      if (record != table.records.end()) Put(&answer, 1, record->second);
      break;
    }
    case samapi::kCountyFunction: {
      const auto zip = field(samapi::kCountyZipOffset, kZipTail);
      if (!zip) break;
      const auto county = table.counties.find(*zip);
      if (county == table.counties.end()) {
        notFound();
        break;
      }
      // A status other than found is all the client gets. For a found county the next step writes
      // the status again with its three 00h bytes, then the name.
      Put(&answer, samapi::kStatusPosition,
          std::string(1, static_cast<char>(county->second.status)));
      if (county->second.status == samapi::kStatusFound)
        found(samapi::kCountyNamePosition, county->second.name + std::string(1, '\0'));
      break;
    }
    case samapi::kFeatureBitsFunction:
      // Without a feature byte the buffer goes back untouched, which a test can tell from a byte
      // of 0.
      if (table.featureByte)
        Put(&answer, samapi::kFeatureBytePosition,
            std::string(1, static_cast<char>(*table.featureByte)));
      break;
    case samapi::kCallChangeFunction: {
      const auto call = field(samapi::kCallChangeCallOffset, kCallTail);
      if (!call) break;
      // The field comes padded, so Q1AB and two 00h must be cut to Q1AB to match a key.
      const auto link = table.newCalls.find(Upper(CutAtNul(*call)));
      if (link == table.newCalls.end())
        notFound();
      else
        found(samapi::kNewCallPosition, PadTo6(link->second));
      break;
    }
    case samapi::kOldCallFunction: {
      const auto call = field(samapi::kOldCallCallOffset, kCallTail);
      if (!call) break;
      const auto link = table.oldCalls.find(Upper(CutAtNul(*call)));
      if (link == table.oldCalls.end())
        notFound();
      else
        found(samapi::kOldCallPosition, PadTo6(link->second));
      break;
    }
    default:
      break;
  }
}

namespace {

// One set of values for the whole process, so only one SamClientEnvironment may be in use at a
// time: a second would replace the values, and the first to go would clear them.
std::map<std::string, std::string>& EnvironmentValues() {
  static std::map<std::string, std::string> values;
  return values;
}

int& EnvironmentYear() {
  static int year = 1994;
  return year;
}

// The pointer is good only until the values are replaced or cleared. An unknown name gives null,
// as getenv does.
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

// The fakes are assigned after the restores, so they are what stands on return; other platform
// entries are left as the restores set them.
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
  // Cleared only after the restores, when the fake lookup should no longer be in use. The year is
  // not reset.
  EnvironmentValues().clear();
}

}  // namespace kestro::testing
