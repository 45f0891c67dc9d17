/*
 * Checks the request frame byte by byte, then as a stream that arrives in pieces, then at its
 * length bounds. The frames for the bounds are built by hand with U16, since their lengths must be
 * free to break the limits.
 */
#include "samd/frame.h"

#include <gtest/gtest.h>

namespace samd {
namespace {

std::string U16(unsigned v) {
  return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}

TEST(Frame, EncodesLittleEndianLengths) {
  Exchange ex;
  ex.ax = 0x9901;
  ex.request = "\x03";
  ex.buffer = std::string(3, ' ');
  // AX, n = 1, the request byte, m = 3 and three spaces make 10 bytes; the explicit size keeps the
  // zero bytes, where a plain literal would end. The literal below is split so that "ab" is not
  // read as part of the hex escape.
  EXPECT_EQ(EncodeRequestFrame(ex), std::string("\x01\x99\x01\x00\x03\x03\x00   ", 10));
  EXPECT_EQ(EncodeAnswerFrame(0xC801, "ab"), std::string("\x01\xC8"
                                                         "ab",
                                                         4));
}

TEST(Frame, EveryPrefixIsIncompleteAndTheWholeIsComplete) {
  Exchange ex;
  ex.ax = 0x9901;
  // The request is 12 + 500 + 1 = 513 bytes (0x0201), so both bytes of its length matter, and it
  // has zero bytes inside and at its end.
  ex.request =
      std::string("\x04\0\0\0\0?QA1AAA", 12) + std::string(500, ' ') + std::string(1, '\0');
  ex.buffer = std::string(600, ' ');
  const std::string frame = EncodeRequestFrame(ex);
  for (std::size_t n = 0; n < frame.size(); ++n) {
    Exchange got;
    std::size_t used = 0;
    EXPECT_EQ(ParseRequestFrame(frame.data(), n, &got, &used), FrameState::kIncomplete) << n;
  }
  // Bytes of a following frame may already be there; `used` must stop at this one's end.
  const std::string withMore = frame + "extra";
  Exchange got;
  std::size_t used = 0;
  ASSERT_EQ(ParseRequestFrame(withMore.data(), withMore.size(), &got, &used),
            FrameState::kComplete);
  EXPECT_EQ(used, frame.size());
  EXPECT_EQ(got.ax, 0x9901);
  EXPECT_EQ(got.request, ex.request);
  EXPECT_EQ(got.buffer, ex.buffer);
}

TEST(Frame, LengthBounds) {
  struct Case {
    unsigned n;
    unsigned m;
    bool valid;
  };
  // Each length is tried at its bound, one past it and at the 16-bit maximum.
  const Case cases[] = {
      {0, 0, true},    {1024, 600, true},  {1025, 0, false},
      {0, 601, false}, {0xFFFF, 0, false}, {1, 0xFFFF, false},
  };
  for (const Case& c : cases) {
    std::string frame = U16(0x9901) + U16(c.n) + std::string(c.n, 'r');
    frame += U16(c.m) + std::string(c.m, ' ');
    Exchange got;
    std::size_t used = 0;
    const FrameState want = c.valid ? FrameState::kComplete : FrameState::kInvalid;
    EXPECT_EQ(ParseRequestFrame(frame.data(), frame.size(), &got, &used), want)
        << c.n << " " << c.m;
    // A bad length is refused as soon as it has arrived.
    if (!c.valid) {
      // The frame is cut just after the bad length: 4 bytes for n = 1025, 6 for n = 0 with m =
      // 601.
      const std::size_t lengthEnd = c.n > kMaxRequestBytes ? 4 : 4 + c.n + 2;
      EXPECT_EQ(ParseRequestFrame(frame.data(), lengthEnd, &got, &used), FrameState::kInvalid);
    } else {
      EXPECT_EQ(used, frame.size());
      // The 1024 and 600 case reaches the maximum exactly, 1630 bytes.
      EXPECT_LE(used, kMaxFrameBytes);
    }
  }
}

}  // namespace
}  // namespace samd
