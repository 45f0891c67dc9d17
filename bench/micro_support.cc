/*
 * Makes the fixed data that lets lookups be timed without a running SAM server. WpFileText builds
 * the text that MicroDirectory stores under wp/, and the returned settings lead a lookup to it.
 * InProcessSam replaces the process-wide exchange function with one that picks its reply by the
 * first request byte and writes it into the caller's buffer. SamReadyState sets by hand what a
 * start-up against those replies would find, so the two must be changed together. InProcessSam
 * objects must not overlap, since the first one destroyed restores the default API for both.
 */
#include "micro_support.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "kestro/sam/sam_api.h"
#include "kestro/whitepages/find_record.h"
#include "platform/platform.h"
#include "samapi/api.h"
#include "samapi/record.h"

namespace kestro::bench {
namespace {

// The four-digit number gives every record from 0 to 9999 the same length, 77 bytes without
// padding, and WpFileText divides by that length. The padding goes before the line end, so it
// lengthens the last field and adds no record.
std::string Filler(int n, std::size_t pad) {
  char text[160];
  (void)std::snprintf(text, sizeof text,
                      "C~QQ%04d Q~QQ0BBS.#QQ.USA.NOAM O~230101 E~240101 N~Filler Z~00000 L~Nowhere",
                      n);
  return std::string(text) + std::string(pad, 'x') + "\r\n";
}

// Positions count from 1. As many bytes are replaced as are written, so the fields behind stay in
// place as long as the text fits inside the reply.
void Put(std::string* reply, std::size_t position, const std::string& bytes) {
  reply->replace(position - 1, bytes.size(), bytes);
}

// Low byte first: 200 is stored as C8h, 00h.
void PutWord(std::string* reply, std::size_t position, std::uint16_t value) {
  (*reply)[position - 1] = static_cast<char>(value & 0xFF);
  (*reply)[position] = static_cast<char>(value >> 8);
}

// The 600-byte lookup reply for kMicroCall.
std::string RecordReply() {
  std::string reply(samapi::kRecordReplySize, ' ');
  // Text of varying length gets a closing 00h; the fields written with Put directly have none.
  const auto field = [&reply](std::size_t position, const std::string& text) {
    Put(&reply, position, text + std::string(1, '\0'));
  };
  using namespace samapi;  // the fields
  Put(&reply, kCallField.position, kMicroCall);
  Put(&reply, kClassField.position, "E");
  field(kLastNameField.position, "EXAMPLE");
  field(kFirstNameField.position, "ADA");
  Put(&reply, kMiddleInitialField.position, "Q");
  field(kStreetField.position, "1734 SAMPLE ST");
  field(kCityField.position, "TESTVILLE");
  field(kStateField.position, "ZA");
  field(kZipField.position, "38433");
  Put(&reply, kBirthYearField.position, "61");
  // Days are counted from January 1 as day 1: 31 + 28 + 14 = 73.
  PutWord(&reply, kBirthDayField.position, 73);           // March 14
  PutWord(&reply, kExpiryDayField.position, 200);         // July 19 ...
  // This year is one binary byte, unlike the birth year above, which is stored as the digits 61.
  reply[kExpiryYearField.position - 1] = 28;              // ... 2028
  PutWord(&reply, kFirstLicensedDayField.position, 153);  // June 2 ...
  reply[kFirstLicensedYearField.position - 1] = 79;       // ... 1979
  reply[kEditMarkField.position - 1] = static_cast<char>(kEditedHere);
  return reply;
}

// The call in a record request: up to the filler and its 00h.
std::string RequestedCall(const std::string& request) {
  constexpr std::size_t kTail = samapi::kLookupFiller + 1;
  // Without this test the unsigned subtraction below would wrap on a short request. The empty
  // result matches no call, so such a lookup counts as unknown.
  if (request.size() < samapi::kLookupCallOffset + kTail) return std::string();
  return request.substr(samapi::kLookupCallOffset,
                        request.size() - samapi::kLookupCallOffset - kTail);
}

void InProcessInterrupt(std::uint16_t* ax, const std::string& request, std::string* buffer) {
  // Presence checks and unanswered requests count too. Nothing resets the counter, so a reader
  // takes the difference between two values.
  ++InProcessSam::exchanges;
  // A zero low byte of ax is the presence check, answered in ax alone: 9900h would become 9901h,
  // with the buffer untouched.
  if ((*ax & 0xFF) == 0x00) {
    *ax = static_cast<std::uint16_t>(*ax | 0x01);
    return;
  }
  if (request.empty()) return;
  switch (static_cast<std::uint8_t>(request[0])) {
    case samapi::kFeatureQueryFunction:
    case samapi::kFeatureBitsFunction:
      (*buffer)[0] = '\0';
      (*buffer)[samapi::kFeatureBytePosition - 1] = 0x0F;
      return;
    case samapi::kStatusFunction:
      (*buffer)[0] = '\0';
      Put(buffer, samapi::kEditionPosition, " 28 Dec 24 ");
      return;
    case samapi::kCallLookupFunction:
      // For another call the buffer stays as the caller passed it, so what the caller put there is
      // what reads as unknown.
      if (RequestedCall(request) == kMicroCall) *buffer = RecordReply();
      return;
    case samapi::kCountyFunction:
      (*buffer)[0] = '\0';
      // The 00h is appended as a character because a string built from a literal stops before its
      // own terminator.
      Put(buffer, samapi::kCountyNamePosition, std::string("SAMPLE") + '\0');
      return;
    case samapi::kCallChangeFunction:
      (*buffer)[0] = 0x01;
      return;
    case samapi::kOldCallFunction:
      (*buffer)[0] = '\0';
      Put(buffer, samapi::kOldCallPosition, "KC7ABC");
      return;
    default:
      return;
  }
}

}  // namespace

std::uint64_t InProcessSam::exchanges = 0;

std::string WpFileText(const std::string& call) {
  const std::string last = "C~" + call + " Q~" + call +
                           ".#ZA.USA.NOAM O~240101 E~250101 N~Ada Z~38433 L~Testville ZA\r\n";
  const std::size_t room = kMaxWpFileSize - last.size();
  const std::size_t size = Filler(0, 0).size();
  const std::size_t count = room / size;
  // The first record takes up the remainder. For a six-letter call the last record has 79 bytes,
  // leaving 32,688: 424 records of 77 bytes make 32,648, so record 0 is padded by 40.
  std::string text = Filler(0, room - count * size);
  for (std::size_t i = 1; i < count; ++i) text += Filler(static_cast<int>(i), 0);
  text += last;
  if (text.size() != kMaxWpFileSize) throw std::logic_error("White Pages file size");
  return text;
}

MicroDirectory::MicroDirectory() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kestro-micro-XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, so the pattern is the real path only
  // after it succeeds.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  path = pattern;
}

// rmdir removes only an empty directory, hence the order: files, wp/, then the directory itself.
MicroDirectory::~MicroDirectory() {
  const std::string wp = path + "/wp";
  std::vector<std::string> names;
  if (LinuxPlatform().listDirectory(wp.c_str(), &names) == 0)
    for (const std::string& name : names) ::unlink((wp + "/" + name).c_str());
  ::rmdir(wp.c_str());
  ::rmdir(path.c_str());
}

Settings MicroDirectory::WriteWpFile(const std::string& call, const std::string& text) {
  const std::string wp = path + "/wp";
  ::mkdir(wp.c_str(), 0755);
  Settings settings;
  settings.WpPath = wp + "/";
  std::string name;
  // The name comes from WpFileName, so it follows the settings instead of being spelled out a
  // second time here.
  if (!WpFileName(settings, call, &name)) throw std::logic_error("no White Pages name");
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // A short write is a failure as well, since a cut file would lose the benchmark call at its end.
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    throw std::runtime_error("cannot write " + name);
  ::close(fd);
  return settings;
}

InProcessSam::InProcessSam() {
  RestoreLinuxPlatform();
  SamApi().exchange = InProcessInterrupt;
}

InProcessSam::~InProcessSam() {
  RestoreLinuxPlatform();
  RestoreSamApi();
}

ProgramState SamReadyState() {
  ProgramState state;
  FillMonthTable(state);
  state.SamPresent = true;
  // The same text as the status reply of InProcessInterrupt.
  state.SamEdition = " 28 Dec 24 ";
  state.SamFeatures.SamBirthDateFeature = true;
  state.SamFeatures.SamFirstLicensedFeature = true;
  state.SamFeatures.SamExpiryFeature = true;
  state.SamFeatures.SamCallChangeFeature = true;
  return state;
}

}  // namespace kestro::bench
