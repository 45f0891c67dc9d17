/*
 * Folds text of mixed encodings to ASCII and tests whether text could be UTF-8 or Latin-1. Both
 * public functions walk the bytes the same way: ASCII first, then a whole UTF-8 sequence if
 * Utf8Sequence accepts one, else a single byte on its own. FoldToAscii turns what it reads into a
 * code point and looks up its letters in the tables.
 */
#include "samd/ascii.h"

#include <cstdint>

namespace samd {

namespace {

// U+00C0 to U+00FF.
const char* const kLatin1Letters[64] = {
    "A", "A", "A", "A", "A", "A", "AE", "C", "E", "E", "E", "E", "I", "I", "I",  "I",
    "D", "N", "O", "O", "O", "O", "O",  "?", "O", "U", "U", "U", "U", "Y", "TH", "SS",
    "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i",  "i",
    "d", "n", "o", "o", "o", "o", "o",  "?", "o", "u", "u", "u", "u", "y", "th", "y",
};

// U+0100 to U+017F (Latin Extended-A), every one a letter.
const char* const kExtendedLetters[128] = {
    "A",  "a",  "A", "a", "A", "a",                                  // 0100
    "C",  "c",  "C", "c", "C", "c", "C",  "c",                       // 0106
    "D",  "d",  "D", "d",                                            // 010E
    "E",  "e",  "E", "e", "E", "e", "E",  "e",  "E", "e",            // 0112
    "G",  "g",  "G", "g", "G", "g", "G",  "g",                       // 011C
    "H",  "h",  "H", "h",                                            // 0124
    "I",  "i",  "I", "i", "I", "i", "I",  "i",  "I", "i",            // 0128
    "IJ", "ij", "J", "j",                                            // 0132
    "K",  "k",  "k",                                                 // 0136
    "L",  "l",  "L", "l", "L", "l", "L",  "l",  "L", "l",            // 0139
    "N",  "n",  "N", "n", "N", "n", "n",  "N",  "n",                 // 0143
    "O",  "o",  "O", "o", "O", "o", "OE", "oe",                      // 014C
    "R",  "r",  "R", "r", "R", "r",                                  // 0154
    "S",  "s",  "S", "s", "S", "s", "S",  "s",                       // 015A
    "T",  "t",  "T", "t", "T", "t",                                  // 0162
    "U",  "u",  "U", "u", "U", "u", "U",  "u",  "U", "u", "U", "u",  // 0168
    "W",  "w",  "Y", "y", "Y",                                       // 0174
    "Z",  "z",  "Z", "z", "Z", "z", "s",                             // 0179
};

// Windows-1252 80h to 9Fh as code points (0 where the byte is unassigned).
const std::uint16_t kWindows1252[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178,
};

// Expects code points from 80h up, as ASCII is handled before the call; 0, which stands for an
// unassigned byte, also gives "?". U+0192 lies outside both tables but is reached from byte 83h.
const char* BaseLetters(std::uint32_t cp) {
  if (cp >= 0xC0 && cp <= 0xFF) return kLatin1Letters[cp - 0xC0];
  if (cp >= 0x100 && cp <= 0x17F) return kExtendedLetters[cp - 0x100];
  if (cp == 0x192) return "f";
  return "?";
}

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The length of a well-formed UTF-8 sequence of more than one byte at
// `at`, with its code point; 0 when there is none.
std::size_t Utf8Sequence(std::string_view s, std::size_t at, std::uint32_t* cp) {
  const auto b0 = static_cast<unsigned char>(s[at]);
  std::size_t n = 0;
  std::uint32_t min = 0;
  // C0h and C1h are left out, as they could only encode values below 80h in too many bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, min = 0x80, *cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, min = 0x800, *cp = b0 & 0x0Fu;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, min = 0x10000, *cp = b0 & 0x07u;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (at + n > s.size()) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[at + i]);
    if (!IsContinuation(b)) return 0;
    *cp = *cp << 6 | (b & 0x3Fu);
  }
  // Refuses overlong forms, values past Unicode's end and surrogates: ED A0 80 decodes to D800h
  // and gives 0. By then *cp has been written, so callers may use it only when the result is not
  // 0.
  if (*cp < min || *cp > 0x10FFFF || (*cp >= 0xD800 && *cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::string FoldToAscii(std::string_view bytes) {
  std::string out;
  // A starting size only: one Latin-1 byte can become two letters, as C6h gives "AE".
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    // C3 89 gives 3 << 6 | 9 = C9h, so "E" is added once and both bytes are passed over.
    if (const std::size_t n = Utf8Sequence(bytes, i, &cp)) {
      out += BaseLetters(cp);
      i += n;
      continue;
    }
    // Replaces whatever the failed attempt left in cp. 8Ah becomes 0160h and so "S"; from A0h up
    // the byte is its own code point.
    cp = c < 0xA0 ? kWindows1252[c - 0x80] : c;
    out += BaseLetters(cp);
    ++i;
  }
  return out;
}

bool IsUtf8OrLatin1(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    std::uint32_t cp = 0;
    const std::size_t n = c < 0x80 ? 1 : Utf8Sequence(bytes, i, &cp);
    // E9h alone passes as Latin-1. In a cut-off E2 80, E2h passes alone and the 80h then fails.
    if (n == 0 && c < 0xA0) return false;
    i += n == 0 ? 1 : n;
  }
  return true;
}

}  // namespace samd
