// Requests to the SAM resident API: the presence check, the greeting, the
// feature flags, and the record, county, call-change and old-call requests.
#include <cstdint>
#include <string>

#include "common/text.h"
#include "kestro/sam/sam_api.h"
#include "kestro/sam/sam_client.h"
#include "platform/platform.h"
#include "samapi/api.h"
#include "samapi/location.h"
#include "samapi/record.h"

namespace kestro {
namespace {

// Puts the multiplex id in AH and the request code in AL, so id 99h gives 9901h. The shift yields
// an int, and the cast brings it back to the 16 bits of AX.
std::uint16_t RequestAx(const ProgramState& state) {
  return static_cast<std::uint16_t>((state.SamMultiplexId << 8) | samapi::kRequest);
}

std::string Bytes(std::size_t count, char byte) { return std::string(count, byte); }

std::string ShortReplyBuffer() { return Bytes(samapi::kShortReplySize, ' '); }

std::string FunctionCode(std::uint8_t function) {
  return std::string(1, static_cast<char>(function));
}

// Positions count from 1, hence the - 1. A buffer that went unanswered still holds a blank (20h)
// there, so a failed exchange reads as "not found" without a separate error path.
bool StatusIsZero(const std::string& reply) {
  return reply.size() >= samapi::kStatusPosition &&
         static_cast<std::uint8_t>(reply[samapi::kStatusPosition - 1]) == samapi::kStatusFound;
}

}  // namespace

std::string SamReplyText(const std::string& reply, std::size_t first, std::size_t count) {
  // substr throws when it starts past the end, so a position outside the reply ends here as empty
  // text. A count that runs past the end needs no check: substr cuts it.
  if (first == 0 || first - 1 >= reply.size()) return std::string();
  std::string text = reply.substr(first - 1, count);
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  return text;
}

bool SamPresenceCheck(const ProgramState& state) {
  // The same variable carries AX out and back. An exchange that fails leaves it as sent, with the
  // presence code in AL, and so reads as absent.
  std::uint16_t ax = static_cast<std::uint16_t>(state.SamMultiplexId << 8 | samapi::kPresenceCheck);
  std::string noBuffer;
  SamInterrupt(&ax, std::string(), &noBuffer);
  // The hexadecimal text of AX ends in "01" only with AL 01h and AH not 0.
  return (ax & 0xFF) == samapi::kPresent && (ax >> 8) != 0;
}

void SamRequest(const ProgramState& state, const std::string& request, std::string* reply) {
  const std::size_t size = reply->size();
  std::uint16_t ax = RequestAx(state);
  SamInterrupt(&ax, request, reply);
  // Callers index fixed positions of the reply, so its length is restored here: a longer one is
  // cut, a shorter one is filled up with blanks.
  if (reply->size() != size) reply->resize(size, ' ');
}

// Four 00h after the call, cut to the field's size: a call of one byte
// gives five bytes.
std::string SamCallField(const std::string& call) {
  return (call + Bytes(4, '\0')).substr(0, samapi::kCallFieldSize);
}

// Offsets count from the function code at 0, so offset - 1 zero bytes put the mark in its place:
// the code, four 00h, then the mark at offset 5. The call goes in whole, not cut to the call field
// as in the change and old-call requests.
std::string SamCallLookupRequest(const std::string& call) {
  return FunctionCode(samapi::kCallLookupFunction) + Bytes(samapi::kLookupMarkOffset - 1, '\0') +
         samapi::kLookupMark + call + Bytes(samapi::kLookupFiller, ' ') + Bytes(1, '\0');
}

// A long ZIP is cut to five bytes, but a short one is not filled up, so the request shrinks with
// it: 64 bytes for five digits, 59 for none.
std::string SamCountyRequest(const std::string& zip) {
  return FunctionCode(samapi::kCountyFunction) + Bytes(samapi::kCountyZipOffset - 1, '\0') +
         zip.substr(0, samapi::kCountyZipSize) + Bytes(samapi::kCountyZipNuls, '\0') +
         Bytes(samapi::kFiller, ' ') + Bytes(1, '\0');
}

std::string SamCallChangeRequest(const std::string& call) {
  return FunctionCode(samapi::kCallChangeFunction) +
         Bytes(samapi::kCallChangeCallOffset - 1, '\0') + SamCallField(call) + Bytes(1, '\0') +
         Bytes(samapi::kFiller, ' ') + Bytes(1, '\0');
}

std::string SamOldCallRequest(const std::string& call) {
  return FunctionCode(samapi::kOldCallFunction) + Bytes(samapi::kOldCallMarkOffset - 1, '\0') +
         samapi::kOldCallMark + SamCallField(call) + Bytes(1, '\0') + Bytes(samapi::kFiller, ' ') +
         Bytes(1, '\0');
}

// On entry UserName holds the user's call, on return the first name. A second greeting on the same
// state needs the call put back first.
void SamDetectAndGreet(ProgramState& state) {
  // The id has to be set before the presence check, which builds its AX from it.
  state.SamMultiplexId = samapi::ApiMultiplexId();
  state.SamPresent = SamPresenceCheck(state);
  if (!state.SamPresent) return;

  std::string status = ShortReplyBuffer();
  SamRequest(state, FunctionCode(samapi::kStatusFunction), &status);
  state.SamEdition = SamReplyText(status, samapi::kEditionPosition, samapi::kEditionSize);

  // An empty call names no user: no lookup, and no first name.
  if (state.UserName.empty()) return;
  std::string reply;
  if (!SamFetchRecord(state, UpperCased(state.UserName), &reply)) {
    state.UserName.clear();
    return;
  }
  const std::string field = SamReplyText(UpperCased(reply), samapi::kFirstNameField.position,
                                         samapi::kFirstNameField.width);
  const std::size_t end = field.find('\0');
  // A name counts only when a 00h ends it inside the field and at least one letter comes before.
  // This also keeps end - 1 below from wrapping.
  if (end == std::string::npos || end == 0) {
    state.UserName.clear();
    return;
  }
  // Capital first letter, the rest in lower case: "ALICE" and a 00h have end 5, so four letters
  // are lowered and "Alice" results. A name of one letter leaves the rest empty.
  std::string rest = field.substr(1, end - 1);
  LowerCase(&rest);
  state.UserName = field.substr(0, 1) + rest;
}

void SamReadFeatures(ProgramState& state) {
  std::string buffer = ShortReplyBuffer();
  SamRequest(state, FunctionCode(samapi::kFeatureQueryFunction), &buffer);
  // The buffer goes out again with the first answer still in it; it must not be refilled in
  // between.
  SamRequest(state, FunctionCode(samapi::kFeatureBitsFunction), &buffer);
  // In range because SamRequest keeps the buffer's length. If nothing was written there, the byte
  // is a blank, 20h, which turns on none of the flags below.
  const auto bits = static_cast<unsigned char>(buffer[samapi::kFeatureBytePosition - 1]);
  SamFeatureFlags& flags = state.SamFeatures;
  if (bits & samapi::kBirthDateFeature) flags.SamBirthDateFeature = true;
  if (bits & samapi::kFirstLicensedFeature) flags.SamFirstLicensedFeature = true;
  if (bits & samapi::kExpiryFeature) flags.SamExpiryFeature = true;
  if (bits & samapi::kCallChangeFeature) flags.SamCallChangeFeature = true;
}

void SamLookupCallChange(ProgramState& state, const std::string& call, std::string* newCall) {
  std::string reply = ShortReplyBuffer();
  SamRequest(state, SamCallChangeRequest(call), &reply);
  if (StatusIsZero(reply)) {
    *newCall = SamReplyText(reply, samapi::kNewCallPosition, samapi::kCallFieldSize);
    TrimBlanks(newCall);
    state.CallChanged = true;
  } else {
    newCall->clear();
    state.CallChanged = false;
  }
}

// Unlike the call-change lookup this leaves the state alone. A blank field with status 00h gives
// empty text too, so the caller can't tell it from a refusal.
void SamLookupOldCall(ProgramState& state, const std::string& call, std::string* oldCall) {
  std::string reply = ShortReplyBuffer();
  SamRequest(state, SamOldCallRequest(call), &reply);
  if (StatusIsZero(reply)) {
    *oldCall = SamReplyText(reply, samapi::kOldCallPosition, samapi::kCallFieldSize);
    TrimBlanks(oldCall);
  } else {
    oldCall->clear();
  }
}

bool SamFetchRecord(ProgramState& state, const std::string& call, std::string* reply) {
  *reply = Bytes(samapi::kRecordReplySize, ' ');
  SamRequest(state, SamCallLookupRequest(call), reply);
  // An empty call is found in any reply, so a caller that may hold one must test for it first, as
  // SamDetectAndGreet does. An unanswered buffer is all blanks and matches no real call.
  return UpperCased(*reply).find(UpperCased(call)) != std::string::npos;
}

bool SamFetchCounty(ProgramState& state, const std::string& zip, std::string* county) {
  std::string reply = ShortReplyBuffer();
  SamRequest(state, SamCountyRequest(zip), &reply);
  county->clear();
  if (!StatusIsZero(reply)) return false;
  // The blank filler must go first, so that the last byte left is the one that ends the name.
  TrimTrailingBlanks(&reply);
  // A found status without a name is still a success, with an empty county. Past this test the
  // name has at least one byte, which back() below relies on.
  if (reply.size() < samapi::kCountyNamePosition) return true;
  *county = SamReplyText(reply, samapi::kCountyNamePosition, std::string::npos);
  // The county name's 00h terminator, in a normal reply.
  county->back() = ' ';
  return true;
}

}  // namespace kestro
