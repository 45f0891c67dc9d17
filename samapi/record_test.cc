/*
 * Checks the class word for each known letter and for texts that have none.
 */
#include "samapi/record.h"

#include <gtest/gtest.h>

namespace samapi {
namespace {

TEST(LicenceClassWordTest, EachLetter) {
  struct Case {
    const char* letter;
    const char* word;
  };
  // X, lower-case t, a blank, the empty text, two letters and a control byte have no word and must
  // come back unchanged.
  const Case cases[] = {
      {"T", "Technician"}, {"E", "Extra"}, {"N", "Novice"},   {"A", "Advanced"},
      {"G", "General"},    {"C", "Club"},  {"M", "Military"}, {"R", "Races"},
      {"X", "X"},          {"t", "t"},     {"B", "Basic"},    {"H", "Basic with Honours"},
      {"D", "Advanced"},   {" ", " "},     {"", ""},          {"TE", "TE"},
      {"\x01", "\x01"},
  };
  for (const Case& c : cases) EXPECT_EQ(LicenceClassWord(c.letter), c.word) << c.letter;
}

}  // namespace
}  // namespace samapi
