/*
 * Answers one request by editing the client's own reply buffer in place. AnswerExchange checks the
 * id and AL, then picks a handler by the request's first byte. The handler takes a call or ZIP out
 * of the request, looks it up and writes at 1-based positions, mostly through SetByte and PutText,
 * which drop what falls past the end. False means that a database read failed; a lookup that finds
 * nothing still returns true.
 */
#include "samd/answer.h"

#include <algorithm>

#include "common/text.h"

namespace samd {

namespace {

// The edition is padded or cut to this size, so it always covers positions 4 to 14 of the reply.
constexpr std::size_t kEditionSize = 11;

// Sets the byte at 1-based `position` where the buffer reaches.
void SetByte(std::string* buffer, std::size_t position, std::uint8_t value) {
  // Position 0 has to be refused: position - 1 would wrap round to a huge index.
  if (position >= 1 && position <= buffer->size())
    (*buffer)[position - 1] = static_cast<char>(value);
}

// Puts `text` from 1-based `position` on, as far as the buffer reaches.
void PutText(std::string* buffer, std::size_t position, const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i)
    SetByte(buffer, position + i, static_cast<std::uint8_t>(text[i]));
}

// Always six bytes, so that the client's old bytes in the field are overwritten: "Q1X" goes out
// with three blanks after it.
std::string PaddedCall(const std::string& call) {
  std::string field = call.substr(0, 6);
  field.resize(6, ' ');
  return field;
}

std::string Cleaned(std::string text) {
  kestro::TrimBlanks(text);
  kestro::UpperCase(text);
  return text;
}

bool AnswerFeatures(Database& db, std::string* buffer, std::string* error) {
  std::string value;
  if (!ReadMeta(db, "features", &value, error)) return false;
  SetByte(buffer, 1, 0x00);
  // The reply has one byte for the features, so only the low eight bits of the number are sent.
  SetByte(buffer, 5, static_cast<std::uint8_t>(kestro::ReadNumber(value)));
  return true;
}

bool AnswerStatus(Database& db, std::string* buffer, std::string* error) {
  std::string edition;
  if (!ReadMeta(db, "edition", &edition, error)) return false;
  edition.resize(kEditionSize, ' ');
  SetByte(buffer, 1, 0x00);
  PutText(buffer, 4, edition);
  return true;
}

bool AnswerRecord(Database& db, const std::string& request, std::string* buffer,
                  std::string* error) {
  const std::string call = CallOfRecordRequest(request);
  // Anything but a call sign is not in the database: the buffer stays as
  // it came, without the call.
  if (!IsCallSign(call)) return true;
  SamRecord record;
  bool found = false;
  if (!FindRecord(db, call, &record, &found, error)) return false;
  if (found) WriteRecord(record, buffer);
  return true;
}

bool AnswerCounty(Database& db, const std::string& request, std::string* buffer,
                  std::string* error) {
  // The size check comes first because substr throws when its start lies past the end.
  std::string zip = request.size() > 4 ? request.substr(4, 5) : std::string();
  // Cut at the first 00h before trimming, so that blanks in front of the 00h go too.
  zip = Cleaned(zip.substr(0, zip.find('\0')));
  std::string county;
  if (!zip.empty() && !FindCounty(db, zip, &county, error)) return false;
  // Status 00h even without a county, so that the client still shows the
  // dates and the old call.
  SetByte(buffer, 1, 0x00);
  // Below five bytes, the subtraction in the next step would wrap.
  if (county.empty() || buffer->size() < 5) return true;
  // Leaves room for the closing 00h: a 12-byte buffer takes 7 letters at positions 5 to 11 and the
  // 00h at 12.
  county.resize(std::min(county.size(), buffer->size() - 5));
  PutText(buffer, 5, county);
  SetByte(buffer, 5 + county.size(), 0x00);
  return true;
}

bool AnswerNewCall(Database& db, const std::string& request, std::string* buffer,
                   std::string* error) {
  const std::string call = CallOfCallField(request, 4);
  std::string newCall;
  // Text that is no call sign skips the lookup and gets the same 01h as a call without a new one.
  if (IsCallSign(call) && !FindNewCall(db, call, &newCall, error)) return false;
  if (newCall.empty()) {
    SetByte(buffer, 1, 0x01);
    return true;
  }
  SetByte(buffer, 1, 0x00);
  PutText(buffer, 5, PaddedCall(newCall));
  return true;
}

bool AnswerOldCall(Database& db, const std::string& request, std::string* buffer,
                   std::string* error) {
  const std::string call = CallOfCallField(request, 6);
  SamRecord record;
  bool found = false;
  if (IsCallSign(call) && !FindRecord(db, call, &record, &found, error)) return false;
  if (!found || record.previousCall.empty()) {
    SetByte(buffer, 1, 0x01);
    return true;
  }
  SetByte(buffer, 1, 0x00);
  PutText(buffer, 9, PaddedCall(record.previousCall));
  return true;
}

}  // namespace

std::string CallOfRecordRequest(const std::string& request) {
  if (request.size() <= 6) return std::string();
  std::string call = request.substr(6);
  // The size check above leaves at least one byte here, so back() is valid. Only one 00h is
  // dropped; an inner one stays.
  if (call.back() == '\0') call.pop_back();
  return Cleaned(call);
}

std::string CallOfCallField(const std::string& request, std::size_t offset) {
  if (request.size() <= offset) return std::string();
  std::string field = request.substr(offset, 6);
  return Cleaned(field.substr(0, field.find('\0')));
}

bool AnswerExchange(Database& db, std::uint8_t multiplexId, std::uint16_t* ax,
                    const std::string& request, std::string* buffer, std::string* error) {
  if ((*ax >> 8) != multiplexId) return true;
  const std::uint8_t al = *ax & 0xFF;
  if (al == 0x00) {
    *ax = static_cast<std::uint16_t>(multiplexId << 8 | 0x01);
    return true;
  }
  // An empty request has no function byte to read.
  if (al != 0x01 || request.empty()) return true;
  switch (static_cast<std::uint8_t>(request[0])) {
    case 0x02:
    case 0x16:
      return AnswerFeatures(db, buffer, error);
    case 0x03:
      return AnswerStatus(db, buffer, error);
    case 0x04:
      return AnswerRecord(db, request, buffer, error);
    case 0x15:
      return AnswerCounty(db, request, buffer, error);
    case 0x17:
      return AnswerNewCall(db, request, buffer, error);
    case 0x18:
      return AnswerOldCall(db, request, buffer, error);
    default:
      return true;
  }
}

}  // namespace samd
