/*
 * Tests the byte-string helpers with tables of edge cases and with sweeps over lengths and byte
 * values. The sweeps matter where the code works on several bytes at a time, as in the case
 * changes and the trailing trim.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include <limits>

namespace kestro {
namespace {

TEST(TextCase, ChangesOnlyAsciiLetters) {
  // The marks are the neighbours of the letter ranges: @ and [ stand next to A and Z, the
  // backquote and { next to a and z. The three bytes from 80h up must stay as they are too.
  std::string text = "abz AZ {`@[ \xe4\xb5\x80 19";
  UpperCase(&text);
  EXPECT_EQ(text, "ABZ AZ {`@[ \xe4\xb5\x80 19");
  LowerCase(&text);
  EXPECT_EQ(text, "abz az {`@[ \xe4\xb5\x80 19");
}

TEST(TextTrim, RemovesOnlyBlanks) {
  struct Case {
    std::string in, leading, trailing, both;
  } cases[] = {
      {"", "", "", ""},
      {"   ", "", "", ""},
      {"  a b  ", "a b  ", "  a b", "a b"},
      {"\ta\t", "\ta\t", "\ta\t", "\ta\t"},
      {" \r\n ", "\r\n ", " \r\n", "\r\n"},
  };
  for (const Case& c : cases) {
    std::string a = c.in, b = c.in, d = c.in;
    TrimLeadingBlanks(&a);
    TrimTrailingBlanks(&b);
    TrimBlanks(&d);
    EXPECT_EQ(a, c.leading) << "[" << c.in << "]";
    EXPECT_EQ(b, c.trailing) << "[" << c.in << "]";
    EXPECT_EQ(d, c.both) << "[" << c.in << "]";
  }
}

// Runs of blanks of every length up to a few words, behind text and
// alone, with a blank inside the text that must stay.
TEST(TextTrim, TrailingRunsOfEveryLength) {
  // 33 blanks are four whole words of eight and one more, so the word loop ends with every
  // possible remainder for the byte loop.
  for (std::size_t text = 0; text <= 10; ++text) {
    for (std::size_t blanks = 0; blanks <= 33; ++blanks) {
      // The "z" ends the text, so the blanks before it must stay. With text at 10 there are nine
      // of them, more than a whole word.
      const std::string kept = text == 0 ? std::string() : "a" + std::string(text - 1, ' ') + "z";
      std::string trimmed = kept + std::string(blanks, ' ');
      TrimTrailingBlanks(&trimmed);
      EXPECT_EQ(trimmed, kept) << text << " " << blanks;
    }
  }
}

// Every byte value, at every place in a text longer than a vector.
TEST(TextCase, EveryByteValue) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // The shift moves the byte values against any fixed block size, so a letter is not met at one
  // position in a block alone.
  for (std::size_t shift = 0; shift < 3; ++shift) {
    const std::string text = std::string(shift, '.') + all + all;
    std::string upper = text;
    std::string lower = text;
    UpperCase(&upper);
    LowerCase(&lower);
    ASSERT_EQ(upper.size(), text.size());
    ASSERT_EQ(lower.size(), text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      // The expected value is worked out on the unsigned byte; with a signed char, bytes from 80h
      // up would compare as negative numbers.
      const auto c = static_cast<unsigned char>(text[i]);
      EXPECT_EQ(static_cast<unsigned char>(upper[i]), c >= 'a' && c <= 'z' ? c - 32 : c) << i;
      EXPECT_EQ(static_cast<unsigned char>(lower[i]), c >= 'A' && c <= 'Z' ? c + 32 : c) << i;
    }
  }
}

TEST(TextCompare, UnsignedBytesAndPrefixFirst) {
  EXPECT_EQ(CompareBytes("", ""), 0);
  EXPECT_LT(CompareBytes("", "a"), 0);
  EXPECT_LT(CompareBytes("ab", "abc"), 0);
  // With signed chars 80h would be -128 and sort before 7Fh.
  EXPECT_GT(CompareBytes("\x80", "\x7f"), 0);
  EXPECT_GT(CompareBytes("b", "abc"), 0);
  EXPECT_EQ(CompareBytes("same", "same"), 0);
}

TEST(TextSortsAfterBlank, Table) {
  struct Case {
    std::string text;
    bool after;
  } cases[] = {
      {"", false},     {" ", false},   {"X", true},    {"  ", true},  {" X", true},
      {"\x1f", false}, {"\x21", true}, {"\xff", true}, {"\t", false},
  };
  for (const Case& c : cases) EXPECT_EQ(SortsAfterBlank(c.text), c.after) << "[" << c.text << "]";
}

TEST(TextNumber, NumberTextForm) {
  EXPECT_EQ(NumberText(0), " 0");
  EXPECT_EQ(NumberText(53), " 53");
  EXPECT_EQ(NumberText(-5), "-5");
  EXPECT_EQ(NumberText(1000), " 1000");
  // The magnitude of the minimum is one more than the largest int64, so negating the number
  // directly would overflow.
  EXPECT_EQ(NumberText(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
}

TEST(TextNumber, ReadNumberTable) {
  // "3 4" stops at the inner blank, and "\t5" reads as 0 because a tab is not skipped as a blank
  // is.
  struct Case {
    std::string text;
    std::int64_t value;
  } cases[] = {
      {"", 0},
      {"abc", 0},
      {"  12", 12},
      {" 1", 1},
      {"3 4", 3},
      {"07x", 7},
      {"-4", -4},
      {"+9", 9},
      {"\t5", 0},
      {"  ", 0},
      {"99999999999999999999999", std::numeric_limits<std::int64_t>::max()},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadNumber(c.text), c.value) << "[" << c.text << "]";
}

TEST(TextDigit, AnyDigitAnywhere) {
  EXPECT_TRUE(ContainsDigit("Q9ASK"));
  EXPECT_TRUE(ContainsDigit("12"));
  EXPECT_FALSE(ContainsDigit("HELP "));
  EXPECT_FALSE(ContainsDigit(""));
}

TEST(TextLittleEndian, LowByteFirstAndUnsigned) {
  EXPECT_EQ(LittleEndian("", 0), 0u);
  EXPECT_EQ(LittleEndian("\x01\x02", 2), 0x0201u);
  // The length is passed because the text holds a 00h. FFh as the low byte would set all the
  // higher bits if it were sign-extended.
  EXPECT_EQ(LittleEndian("\xFF\x00\x80", 3), 0x8000FFu);
  EXPECT_EQ(LittleEndian("\x01\x02\x03\x04\x05\x06\x07\xFE", 8), 0xFE07060504030201u);
}

TEST(TextCommandTail, JoinsArgumentsWithSingleBlanks) {
  const char* argv[] = {"kestro", "@R17", "<Q1USR>", "*Q9ASK  MORE"};
  // The two blanks inside the last argument stay; single blanks are put between arguments alone.
  EXPECT_EQ(CommandTail(4, argv), "@R17 <Q1USR> *Q9ASK  MORE");
  EXPECT_EQ(CommandTail(1, argv), "");
}

}  // namespace
}  // namespace kestro
