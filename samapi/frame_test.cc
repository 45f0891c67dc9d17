/*
 * Pins the frame format down to single bytes: encoded frames are compared with spelled-out
 * literals, and frames are fed to the parsers at each shorter length. A cut frame must come back
 * incomplete, a whole one complete with its exact size even when more bytes follow, and a length
 * past its bound invalid.
 */
#include "samapi/frame.h"

#include <gtest/gtest.h>

namespace samapi {
namespace {

// Makes the word without AppendWord, so an error there cannot hide in the expected bytes.
std::string U16(unsigned v) {
  return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}

TEST(Frame, EncodesLittleEndianLengths) {
  Exchange ex;
  ex.ax = 0x9901;
  ex.request = "\x03";
  ex.buffer = std::string(3, ' ');
  // The length is given because the literal holds 00h bytes, where a plain C string would end: 2 +
  // 2 + 1 + 2 + 3 = 10.
  EXPECT_EQ(EncodeRequestFrame(ex), std::string("\x01\x99\x01\x00\x03\x03\x00   ", 10));
  // The literal is split because a hex escape takes in all hex digits after it; joined, C8 and ab
  // would be one escape.
  EXPECT_EQ(EncodeAnswerFrame(0xC801, "ab"), std::string("\x01\xC8"
                                                         "ab",
                                                         4));
}

TEST(Frame, EveryPrefixIsIncompleteAndTheWholeIsComplete) {
  Exchange ex;
  ex.ax = 0x9901;
  ex.request =
      std::string("\x04\0\0\0\0?QA1AAA", 12) + std::string(500, ' ') + std::string(1, '\0');
  ex.buffer = std::string(600, ' ');
  const std::string frame = EncodeRequestFrame(ex);
  // The frame has 6 + 513 + 600 = 1119 bytes and n ends at 1118, so the whole frame is left to the
  // check below.
  for (std::size_t n = 0; n < frame.size(); ++n) {
    Exchange got;
    std::size_t used = 0;
    EXPECT_EQ(ParseRequestFrame(frame.data(), n, &got, &used), FrameState::kIncomplete) << n;
  }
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
  // Each bound is tried at its last valid value and one past it, and the largest value of a length
  // word is tried for both fields.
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
      // Where the length at fault ends: after 4 bytes for n = 1025, but after 6 for n = 0 with m =
      // 601, whose word follows the request.
      const std::size_t lengthEnd = c.n > kMaxRequestBytes ? 4 : 4 + c.n + 2;
      EXPECT_EQ(ParseRequestFrame(frame.data(), lengthEnd, &got, &used), FrameState::kInvalid);
    } else {
      EXPECT_EQ(used, frame.size());
      EXPECT_LE(used, kMaxFrameBytes);
    }
  }
}

TEST(Frame, WordsAreLittleEndian) {
  struct Case {
    std::size_t value;
    std::string bytes;
  };
  const Case cases[] = {
      {0, std::string("\x00\x00", 2)},
      {0x1234, "\x34\x12"},
      {0xFFFF, "\xFF\xFF"},
      {0x12345, std::string("\x45\x23", 2)},  // only the low 16 bits
  };
  for (const Case& c : cases) {
    std::string out = "x";
    AppendWord(&out, c.value);
    EXPECT_EQ(out, "x" + c.bytes) << c.value;
    EXPECT_EQ(ReadWord(c.bytes.data()), c.value & 0xFFFF) << c.value;
  }
}

// A client may send fields up to the length word's limit; samd refuses
// what is past its own bounds.
TEST(Frame, RequestFieldsUpToTheLengthWord) {
  Exchange ex;
  ex.ax = 0x9901;
  ex.request = std::string(kMaxFieldBytes, 'r');
  ex.buffer = std::string(kMaxFieldBytes, ' ');
  const std::string frame = EncodeRequestFrame(ex);
  ASSERT_EQ(frame.size(), 6 + 2 * kMaxFieldBytes);
  EXPECT_EQ(frame.substr(0, 4), "\x01\x99\xFF\xFF");
  EXPECT_EQ(frame.substr(4 + kMaxFieldBytes, 2), "\xFF\xFF");
  Exchange got;
  std::size_t used = 0;
  // n = 65535 is already over 1024, so the buffer's length is not even looked at.
  EXPECT_EQ(ParseRequestFrame(frame.data(), frame.size(), &got, &used), FrameState::kInvalid);
}

TEST(Frame, AnswerTruncatedAtEveryLength) {
  const std::string frame = EncodeAnswerFrame(0xC801, "abc");
  ASSERT_EQ(frame,
            "\x01\xC8"
            "abc");
  for (std::size_t n = 0; n < frame.size(); ++n) {
    std::uint16_t ax = 0;
    std::string buffer = "unchanged";
    std::size_t used = 0;
    // The 3 is the size of the buffer sent with the request; the answer carries no length, so the
    // parser has to be told.
    EXPECT_EQ(ParseAnswerFrame(frame.data(), n, 3, &ax, &buffer, &used), FrameState::kIncomplete)
        << n;
    EXPECT_EQ(buffer, "unchanged") << n;
  }
  const std::string withMore = frame + "next";
  std::uint16_t ax = 0;
  std::string buffer;
  std::size_t used = 0;
  ASSERT_EQ(ParseAnswerFrame(withMore.data(), withMore.size(), 3, &ax, &buffer, &used),
            FrameState::kComplete);
  EXPECT_EQ(ax, 0xC801);
  EXPECT_EQ(buffer, "abc");
  EXPECT_EQ(used, 5U);
  // An answer to an empty buffer is AX alone.
  ASSERT_EQ(ParseAnswerFrame("\x01\x99", 2, 0, &ax, &buffer, &used), FrameState::kComplete);
  EXPECT_EQ(ax, 0x9901);
  EXPECT_EQ(buffer, "");
  EXPECT_EQ(used, 2U);
}

TEST(SearchFrames, TruncatedAtEveryLength) {
  const std::string frame = EncodeSearchAnswerFrame(0x9953, "Q1ABC  Extra\n");
  // The answer has 17 bytes, 4 of head and 13 of text: lengths 0 to 3 lack part of the head, 4 to
  // 16 part of the text.
  for (std::size_t n = 0; n < frame.size(); ++n) {
    std::uint16_t ax = 0;
    std::string text;
    std::size_t used = 0;
    EXPECT_EQ(ParseSearchAnswerFrame(frame.data(), n, &ax, &text, &used), FrameState::kIncomplete)
        << n;
  }
  std::uint16_t ax = 0;
  std::string text;
  std::size_t used = 0;
  ASSERT_EQ(ParseSearchAnswerFrame(frame.data(), frame.size(), &ax, &text, &used),
            FrameState::kComplete);
  EXPECT_EQ(ax, 0x9953);
  EXPECT_EQ(text, "Q1ABC  Extra\n");
  Exchange request;
  const std::string req = EncodeSearchRequestFrame(0x99, 20, "S SMITH");
  ASSERT_EQ(ParseRequestFrame(req.data(), req.size(), &request, &used), FrameState::kComplete);
  EXPECT_EQ(request.ax, 0x9953);
  // The limit 20 travels as the byte 14h in front of the line.
  EXPECT_EQ(request.request, std::string("\x14S SMITH"));
  EXPECT_EQ(request.buffer, "");
}

}  // namespace
}  // namespace samapi
