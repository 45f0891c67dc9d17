/*
 * Checks Crc32 in two ways: against fixed check values, and against a bit-at-a-time computation of
 * the same polynomial. The second test sweeps start offsets and lengths, so the eight-byte loop
 * and the byte loop are run both alone and together.
 */
#include "common/crc32.h"

#include <gtest/gtest.h>

#include <string>

namespace kestro {
namespace {

std::string AllBytes() {
  std::string bytes(256, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i);
  return bytes;
}

TEST(Crc32, KnownValues) {
  struct Case {
    std::string bytes;
    std::uint32_t crc;
  };
  // "a" and "abc" run the byte loop alone, the texts of 32 and 256 bytes the eight-byte loop
  // alone; "123456789" takes one step of eight and one single byte.
  const Case cases[] = {
      {"", 0x00000000u},
      {"a", 0xE8B7BE43u},
      {"abc", 0x352441C2u},
      {"123456789", 0xCBF43926u},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
      {std::string(32, '\0'), 0x190A55ADu},
      {std::string(32, '\xFF'), 0xFF6CAB0Bu},
      {AllBytes(), 0x29058C73u},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Crc32(c.bytes.data(), c.bytes.size()), c.crc) << c.bytes.size() << " bytes";
}

// One bit at a time, as the polynomial defines it.
std::uint32_t BitwiseCrc32(const char* bytes, std::size_t n) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    c ^= static_cast<unsigned char>(bytes[i]);
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
  }
  return c ^ 0xFFFFFFFFu;
}

// The eight-byte steps and the byte-wise tail agree with the definition
// at every length and from every alignment.
TEST(Crc32, EveryLengthAndAlignment) {
  std::string bytes;
  std::uint32_t x = 12345;
  for (int i = 0; i < 80; ++i) {
    x = x * 1103515245u + 12345u;
    bytes += static_cast<char>(x >> 16);
  }
  // With 80 bytes in all, start 0 covers lengths 0 to 80 and start 7 lengths 0 to 73.
  for (std::size_t start = 0; start < 8; ++start)
    for (std::size_t n = 0; start + n <= bytes.size(); ++n)
      ASSERT_EQ(Crc32(bytes.data() + start, n), BitwiseCrc32(bytes.data() + start, n))
          << "from " << start << ", " << n << " bytes";
}

}  // namespace
}  // namespace kestro
