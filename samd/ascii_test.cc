#include "samd/ascii.h"

#include <gtest/gtest.h>

namespace samd {
namespace {

TEST(FoldToAscii, LettersBecomeTheirBaseLetters) {
  struct Case {
    std::string bytes, want;
  };
  const Case cases[] = {
      {"PLAIN ascii 123 |", "PLAIN ascii 123 |"},
      // Latin-1 / Windows-1252.
      {"\xC9\xD1\xDF", "ENSS"},
      {"\xE9\xF1\xFF\xC6\xE6\xDE\xFE", "enyAEaeTHth"},
      {"\x8A\x9A\x8C\x9C\x8E\x9E\x9F\x83", "SsOEoeZzYf"},
      // UTF-8.
      {"\xC3\x89\xC3\x91\xC3\x9F", "ENSS"},
      {"\xC5\x81"
       "OD\xC5\xB9",
       "LODZ"},
      {"\xC4\xB2"
       "SSEL",
       "IJSSEL"},
      // Anything else that is not a letter: one "?" a character.
      {"\xD7\xF7\xA0\xA9\xB0", "?????"},
      {"\x80\x81\x93\x94", "????"},
      {"\xE2\x80\x9C"
       "X"
       "\xE2\x80\x9D",
       "?X?"},                    // curly quotes in UTF-8
      {"\xF0\x9F\x93\xBB", "?"},  // one 4-byte character
      {"\xCE\xA9", "?"},          // Greek omega
      // Broken UTF-8 reads byte by byte, as Windows-1252.
      {"\xC3", "A"},
      {"\xC3(", "A("},
      {"\xE2\x80", "a?"},
      {"\xC0\x80", "A?"},       // an overlong form
      {"\xED\xA0\x80", "i??"},  // a surrogate
  };
  for (const Case& c : cases) EXPECT_EQ(FoldToAscii(c.bytes), c.want) << c.bytes;
}

TEST(FoldToAscii, EveryByteGivesSevenBitText) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  for (std::size_t start = 0; start < all.size(); ++start) {
    const std::string out = FoldToAscii(std::string_view(all).substr(start));
    for (char c : out) EXPECT_LT(static_cast<unsigned char>(c), 0x80);
  }
}

}  // namespace
}  // namespace samd
