#include "common/text.h"

#include <gtest/gtest.h>

#include <limits>

namespace kestro {
namespace {

TEST(TextCase, ChangesOnlyAsciiLetters) {
  std::string text = "abz AZ {`@[ \xe4\xb5\x80 19";
  UpperCase(text);
  EXPECT_EQ(text, "ABZ AZ {`@[ \xe4\xb5\x80 19");
  LowerCase(text);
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
    TrimLeadingBlanks(a);
    TrimTrailingBlanks(b);
    TrimBlanks(d);
    EXPECT_EQ(a, c.leading) << "[" << c.in << "]";
    EXPECT_EQ(b, c.trailing) << "[" << c.in << "]";
    EXPECT_EQ(d, c.both) << "[" << c.in << "]";
  }
}

TEST(TextCompare, UnsignedBytesAndPrefixFirst) {
  EXPECT_EQ(CompareBytes("", ""), 0);
  EXPECT_LT(CompareBytes("", "a"), 0);
  EXPECT_LT(CompareBytes("ab", "abc"), 0);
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
  EXPECT_EQ(NumberText(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
}

TEST(TextNumber, ReadNumberTable) {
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
  EXPECT_EQ(LittleEndian("\xFF\x00\x80", 3), 0x8000FFu);
  EXPECT_EQ(LittleEndian("\x01\x02\x03\x04\x05\x06\x07\xFE", 8), 0xFE07060504030201u);
}

TEST(TextCommandTail, JoinsArgumentsWithSingleBlanks) {
  const char* argv[] = {"kestro", "@R17", "<Q1USR>", "*Q9ASK  MORE"};
  EXPECT_EQ(CommandTail(4, argv), "@R17 <Q1USR> *Q9ASK  MORE");
  EXPECT_EQ(CommandTail(1, argv), "");
}

}  // namespace
}  // namespace kestro
