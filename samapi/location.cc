/*
 * Turns the text of the SAMAPI variable into a one-byte multiplex id, and an id into the names of
 * its socket and table. The path functions join the directory from SAMAPI_DIR to such a name.
 * Nothing is cached here: each call asks for the variable again, so a change between calls can
 * change the result.
 */
#include "samapi/location.h"

#include "platform/platform.h"
#include "samapi/api.h"

namespace samapi {
namespace {

// The high four bits come first and a leading zero is kept, so id 0Ah gives samapi-0A.
std::string NameFor(std::uint8_t multiplexId, const char* suffix) {
  static const char kHex[] = "0123456789ABCDEF";
  return std::string("samapi-") + kHex[multiplexId >> 4] + kHex[multiplexId & 15] + suffix;
}

// Numbers are read only this far; anything larger gives the default id.
constexpr std::uint32_t kNumberCap = 100000;

bool IsDecimalDigit(char c) { return c >= '0' && c <= '9'; }

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::uint8_t MultiplexIdFromText(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;

  std::uint32_t whole = 0;
  bool positive = false;
  bool roundUp = false;
  if (i + 1 < text.size() && text[i] == '&' && (text[i + 1] == 'H' || text[i + 1] == 'h')) {
    for (i += 2; i < text.size() && HexDigitValue(text[i]) >= 0; ++i) {
      // Testing the cap before multiplying keeps the value at or below 99999 * 16 + 15 = 1599999,
      // so it cannot wrap however many digits follow; the loop still steps over them.
      if (whole < kNumberCap)
        whole = whole * 16 + static_cast<std::uint32_t>(HexDigitValue(text[i]));
    }
    positive = whole > 0;
  } else {
    for (; i < text.size() && IsDecimalDigit(text[i]); ++i) {
      if (whole < kNumberCap) whole = whole * 10 + static_cast<std::uint32_t>(text[i] - '0');
    }
    positive = whole > 0;
    if (i < text.size() && text[i] == '.') {
      ++i;
      int firstFraction = -1;
      bool restNonZero = false;
      for (; i < text.size() && IsDecimalDigit(text[i]); ++i) {
        const int digit = text[i] - '0';
        if (firstFraction < 0)
          firstFraction = digit;
        else if (digit != 0)
          restNonZero = true;
        if (digit != 0) positive = true;
      }
      // Half to even.
      if (firstFraction > 5) roundUp = true;
      // A bare .5 goes to the even neighbour: 2.5 gives 2 and 3.5 gives 4, but 2.5001 has a
      // nonzero rest and gives 3.
      if (firstFraction == 5) roundUp = restNonZero || (whole % 2 == 1);
    }
  }
  // This looks at the value before rounding: 0.4 rounds to the valid id 0, while 0.0 gives the
  // default.
  if (!positive) return kDefaultMultiplexId;
  const std::uint32_t rounded = whole + (roundUp ? 1 : 0);
  if (rounded > 255) return kDefaultMultiplexId;
  return static_cast<std::uint8_t>(rounded);
}

std::uint8_t ApiMultiplexId() { return MultiplexIdFromText(kestro::EnvironmentText("SAMAPI")); }

std::string ApiDirectory() {
  std::string dir = kestro::EnvironmentText("SAMAPI_DIR");
  if (dir.empty()) dir = "/run/samapi";
  return dir;
}

std::string SocketName(std::uint8_t multiplexId) { return NameFor(multiplexId, ".sock"); }
std::string TableName(std::uint8_t multiplexId) { return NameFor(multiplexId, ".table"); }

std::string SocketPath(std::uint8_t multiplexId) {
  return ApiDirectory() + "/" + SocketName(multiplexId);
}
std::string TablePath(std::uint8_t multiplexId) {
  return ApiDirectory() + "/" + TableName(multiplexId);
}

}  // namespace samapi
