/*
 * Changes case, trims, compares and converts plain byte strings. The helpers keep no state between
 * calls; UpperCased and TrimBlanks are built from the in-place ones, SortsAfterBlank from
 * CompareBytes. The case changes, CompareBytes and LittleEndian go through unsigned char, because
 * plain char may be signed.
 */
#include "common/text.h"

#include <cstring>
#include <limits>

namespace kestro {

// The case changes store every byte, changed or not, so that the compiler
// can change many bytes at a time.
void UpperCase(std::string* text) {
  for (char& c : *text) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes below 'a' wrap to large values, so one compare tests both ends of the range: 'A' gives
    // 41h - 61h = E0h and stays, 'z' gives 25 and becomes 5Ah.
    c = static_cast<char>(static_cast<unsigned char>(u - 'a') < 26 ? u - 0x20 : u);
  }
}

std::string UpperCased(const std::string& text) {
  std::string copy = text;
  UpperCase(&copy);
  return copy;
}

void LowerCase(std::string* text) {
  for (char& c : *text) {
    const auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(static_cast<unsigned char>(u - 'A') < 26 ? u + 0x20 : u);
  }
}

void TrimLeadingBlanks(std::string* text) {
  std::string::size_type i = 0;
  while (i < text->size() && (*text)[i] == kBlank) ++i;
  text->erase(0, i);
}

void TrimTrailingBlanks(std::string* text) {
  std::string::size_type n = text->size();
  // Eight blanks at a time first: reply buffers end in hundreds of them.
  constexpr std::uint64_t kEightBlanks = 0x2020202020202020u;
  for (std::uint64_t word = kEightBlanks; n >= 8; n -= 8) {
    std::memcpy(&word, text->data() + n - 8, 8);
    // Leaves before n drops, so a word that is not all blanks goes to the byte loop: "ab" and nine
    // blanks shrink from 11 to 3 here, then to 2 there.
    if (word != kEightBlanks) break;
  }
  while (n > 0 && (*text)[n - 1] == kBlank) --n;
  text->resize(n);
}

void TrimBlanks(std::string* text) {
  // Trailing blanks go first, so an all-blank text is already empty and the erase has fewer bytes
  // to move.
  TrimTrailingBlanks(text);
  TrimLeadingBlanks(text);
}

int CompareBytes(const std::string& a, const std::string& b) {
  const std::string::size_type n = a.size() < b.size() ? a.size() : b.size();
  for (std::string::size_type i = 0; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool SortsAfterBlank(const std::string& text) {
  static const std::string kOneBlank(1, kBlank);
  return CompareBytes(text, kOneBlank) > 0;
}

bool ContainsDigit(const std::string& text) {
  for (char c : text)
    if (c >= '0' && c <= '9') return true;
  return false;
}

std::string NumberText(std::int64_t number) {
  std::string digits;
  // Work on the magnitude as unsigned so that the minimum value is safe.
  std::uint64_t magnitude = number < 0 ? static_cast<std::uint64_t>(-(number + 1)) + 1
                                       : static_cast<std::uint64_t>(number);
  // Runs at least once, so that 0 gives one digit.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + magnitude % 10));
    magnitude /= 10;
  } while (magnitude != 0);
  return (number < 0 ? "-" : " ") + digits;
}

std::int64_t ReadNumber(const std::string& text) {
  std::string::size_type i = 0;
  while (i < text.size() && text[i] == kBlank) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    negative = text[i] == '-';
    ++i;
  }
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const int digit = text[i] - '0';
    // Tested before the multiplication, which could overflow. Once value is kMax the test holds
    // for each further digit, so the rest are passed over; a negative number stops at -kMax.
    if (value > (kMax - digit) / 10) {
      value = kMax;
      continue;
    }
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

std::uint64_t LittleEndian(const char* bytes, std::size_t n) {
  std::uint64_t v = 0;
  // Goes from the last byte to the first: 01h 02h gives 02h, then 0201h.
  for (std::size_t i = n; i-- > 0;) v = v << 8 | static_cast<unsigned char>(bytes[i]);
  return v;
}

std::string CommandTail(int argc, const char* const* argv) {
  std::string tail;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) tail += ' ';
    tail += argv[i];
  }
  return tail;
}

}  // namespace kestro
