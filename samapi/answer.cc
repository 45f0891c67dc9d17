#include "samapi/answer.h"

#include <algorithm>

#include "common/text.h"
#include "samapi/api.h"
#include "samapi/record.h"

namespace samapi {
namespace {

void CleanUp(std::string* text) {
  kestro::TrimBlanks(text);
  kestro::UpperCase(text);
}

// The request's field of `width` bytes at `offset`, up to its first NUL,
// trimmed and upper-cased; empty where the request is shorter.
std::string FieldAt(const std::string& request, std::size_t offset, std::size_t width) {
  if (request.size() <= offset) return std::string();
  std::string field = request.substr(offset, width);
  if (const std::size_t nul = field.find('\0'); nul != std::string::npos) field.resize(nul);
  CleanUp(&field);
  return field;
}

// Sets the byte at 1-based `position` where the buffer reaches.
void SetByte(std::string* buffer, std::size_t position, std::uint8_t value) {
  if (position >= 1 && position <= buffer->size())
    (*buffer)[position - 1] = static_cast<char>(value);
}

// Puts `text` from 1-based `position` on, as far as the buffer reaches.
void PutText(std::string* buffer, std::size_t position, const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i)
    SetByte(buffer, position + i, static_cast<std::uint8_t>(text[i]));
}

std::string Padded(const std::string& call) {
  std::string field = call.substr(0, kCallFieldSize);
  field.resize(kCallFieldSize, ' ');
  return field;
}

bool AnswerRecord(TableReader& table, const std::string& request, std::string* buffer) {
  const std::string call = CallOfRecordRequest(request);
  // Anything but a call sign is not in the database: the buffer stays as
  // it came, without the call.
  if (!IsCallSign(call)) return true;
  TableCall entry;
  bool found = false;
  if (!table.FindCall(call, &entry, &found)) return false;
  if (!found || !entry.licensed) return true;
  // The client asks for the county of the record's ZIP next: a record is
  // answered only while that can be read, so that a damaged table gives
  // the whole SAM block or none.
  std::string zip = FieldAt(entry.record, kZipField.Offset(), kCountyZipSize);
  std::string county;
  if (!zip.empty() && !table.FindCounty(zip, &county)) return false;
  PutText(buffer, kRecordPosition, entry.record);
  return true;
}

bool AnswerCounty(TableReader& table, const std::string& request, std::string* buffer) {
  std::string zip = FieldAt(request, kCountyZipOffset, kCountyZipSize);
  std::string county;
  if (!zip.empty() && !table.FindCounty(zip, &county)) return false;
  // Found even without a county, so that the client still shows the
  // dates and the old call.
  SetByte(buffer, kStatusPosition, kStatusFound);
  if (county.empty() || buffer->size() < kCountyNamePosition) return true;
  county.resize(std::min(county.size(), buffer->size() - kCountyNamePosition));
  PutText(buffer, kCountyNamePosition, county);
  SetByte(buffer, kCountyNamePosition + county.size(), 0x00);
  return true;
}

// The call-change request (the new call of an old one) and the old-call
// request (the previous call of a licensed one).
bool AnswerCallLink(TableReader& table, const std::string& request, bool newCall,
                    std::string* buffer) {
  const std::string call =
      CallOfCallField(request, newCall ? kCallChangeCallOffset : kOldCallCallOffset);
  TableCall entry;
  bool found = false;
  if (IsCallSign(call) && !table.FindCall(call, &entry, &found)) return false;
  const std::string& link = newCall ? entry.newCall : entry.previous;
  if (!found || link.empty()) {
    SetByte(buffer, kStatusPosition, kStatusNotFound);
    return true;
  }
  SetByte(buffer, kStatusPosition, kStatusFound);
  PutText(buffer, newCall ? kNewCallPosition : kOldCallPosition, Padded(link));
  return true;
}

bool AnswerRequest(TableReader& table, const std::string& request, std::string* buffer) {
  switch (static_cast<std::uint8_t>(request[0])) {
    case kFeatureQueryFunction:
    case kFeatureBitsFunction:
      SetByte(buffer, kStatusPosition, kStatusFound);
      SetByte(buffer, kFeatureBytePosition, table.Features());
      return true;
    case kStatusFunction:
      SetByte(buffer, kStatusPosition, kStatusFound);
      PutText(buffer, kEditionPosition, table.Edition());
      return true;
    case kCallLookupFunction:
      return AnswerRecord(table, request, buffer);
    case kCountyFunction:
      return AnswerCounty(table, request, buffer);
    case kCallChangeFunction:
      return AnswerCallLink(table, request, true, buffer);
    case kOldCallFunction:
      return AnswerCallLink(table, request, false, buffer);
    default:
      return true;
  }
}

}  // namespace

std::string CallOfRecordRequest(const std::string& request) {
  if (request.size() <= kLookupCallOffset) return std::string();
  std::string call = request.substr(kLookupCallOffset);
  if (call.back() == '\0') call.pop_back();
  CleanUp(&call);
  return call;
}

std::string CallOfCallField(const std::string& request, std::size_t offset) {
  return FieldAt(request, offset, kCallFieldSize);
}

bool AnswerFromTable(TableReader& table, std::uint8_t multiplexId, std::uint16_t* ax,
                     const std::string& request, std::string* buffer) {
  if (table.Broken() || !table.IsOpen()) return false;
  if ((*ax >> 8) != multiplexId) return true;
  const std::uint8_t al = *ax & 0xFF;
  if (al == kPresenceCheck) {
    *ax = static_cast<std::uint16_t>(multiplexId << 8 | kPresent);
    return true;
  }
  if (al != kRequest || request.empty()) return true;
  std::string answer = *buffer;
  if (!AnswerRequest(table, request, &answer)) return false;
  *buffer = answer;
  return true;
}

}  // namespace samapi
