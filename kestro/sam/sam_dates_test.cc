/*
 * Checks how a day number is walked through MonthTable to a month and day, and how the rounded
 * year sets February's count first. SetUp must fill the table before any call, because the walk
 * reads its names and counts. The helper seeds the output text, so an untouched result can be told
 * from a cleared one. Calls within one test share the table, so February's count carries over
 * between them.
 */
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "kestro/sam/sam_dates.h"
#include "kestro/state.h"

namespace kestro {
namespace {

struct DateCase {
  std::int16_t day;
  double year;
  const char* want;
};

class SamDateTest : public ::testing::Test {
 protected:
  void SetUp() override { FillMonthTable(state_); }
  std::string Format(std::int16_t day, double year, const std::string& before = "untouched") {
    std::string text = before;
    FormatDayOfYear(state_, day, year, &text);
    return text;
  }
  ProgramState state_;
};

TEST_F(SamDateTest, MonthTableHoldsNamesAndCounts) {
  const char* names[12] = {"January", "February", "March",     "April",   "May",      "June",
                           "July",    "August",   "September", "October", "November", "December"};
  const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  for (int m = 0; m < 12; ++m) {
    EXPECT_EQ(state_.MonthTable[m].name, names[m]) << m;
    EXPECT_EQ(state_.MonthTable[m].days, days[m]) << m;
  }
}

TEST_F(SamDateTest, DaysWithinTheYear) {
  // Day 60 shows the walk: 60 - 31 leaves 29, which fits February in 1996, while in 1994 another
  // 28 comes off and leaves March 1.
  const DateCase cases[] = {
      {1, 1994, "January 1"},     {31, 1994, "January 31"},    {32, 1994, "February 1"},
      {45, 1994, "February 14"},  {59, 1994, "February 28"},   {59, 1996, "February 28"},
      {60, 1996, "February 29"},  {60, 1994, "March 1"},       {61, 1996, "March 1"},
      {365, 1994, "December 31"}, {366, 1996, "December 31"},  {365, 1996, "December 30"},
      {334, 1994, "November 30"}, {335, 1994, "December 1"},   {1, 0, "January 1"},
      {100, 2001, "April 10"},    {256, 1993, "September 13"}, {274, 1993, "October 1"},
      {182, 1993, "July 1"},      {181, 1993, "June 30"},      {121, 1993, "May 1"},
      {213, 1993, "August 1"},
  };
  for (const DateCase& c : cases)
    EXPECT_EQ(Format(c.day, c.year), c.want) << c.day << " " << c.year;
}

TEST_F(SamDateTest, LeapRuleOnTheYearAsPassed) {
  // Short years are not moved into a century: 88 is tested as 88, and 100 is an ordinary year
  // because it divides by 100 but not by 400.
  const DateCase cases[] = {
      {60, 88, "February 29"},   {60, 87, "March 1"},       {60, 100, "March 1"},
      {60, 300, "March 1"},      {60, 400, "February 29"},  {60, 1900, "March 1"},
      {60, 2000, "February 29"}, {60, 2024, "February 29"}, {60, 0, "February 29"},
      {60, 4, "February 29"},    {60, -4, "February 29"},   {60, -3, "March 1"},
      {366, 88, "December 31"},
  };
  for (const DateCase& c : cases)
    EXPECT_EQ(Format(c.day, c.year), c.want) << c.day << " " << c.year;
}

TEST_F(SamDateTest, YearIsRoundedHalfToEven) {
  // A tie goes to the even neighbour: 87.5 has the odd floor 87 and goes up to 88, while 88.5 has
  // floor 88 and stays.
  const DateCase cases[] = {
      {60, 87.5, "February 29"},  // 88
      {60, 88.5, "February 29"},  // 88
      {60, 88.6, "March 1"},      // 89
      {60, 87.4, "March 1"},      // 87
      {60, 91.5, "February 29"},  // 92
      {60, 92.5, "February 29"},  // 92
      {60, 3.5, "February 29"},   // 4
      {60, 4.5, "February 29"},   // 4
      {60, 5.5, "March 1"},       // 6
  };
  for (const DateCase& c : cases) EXPECT_EQ(Format(c.day, c.year), c.want) << c.year;
}

TEST_F(SamDateTest, DayZeroGivesEmptyText) {
  for (double year : {0.0, 87.0, 88.0, 1994.0, 2000.0}) EXPECT_EQ(Format(0, year), "") << year;
}

TEST_F(SamDateTest, DayPastTheYearsEndLeavesTheTextUnchanged) {
  // In 1994 the months before December use up 334 days, so day 366 arrives there as 32, exceeds 31
  // and the loop ends without a write.
  const DateCase cases[] = {
      {366, 1994, "before"}, {366, 87, "before"},     {367, 1996, "before"},
      {400, 1994, "before"}, {32767, 1996, "before"},
  };
  for (const DateCase& c : cases) {
    EXPECT_EQ(Format(c.day, c.year, "before"), c.want) << c.day;
    EXPECT_EQ(Format(c.day, c.year, ""), "") << c.day;
  }
}

TEST_F(SamDateTest, NegativeDaysFallInJanuary) {
  // -5 is below January's 31, so the walk stops at once with the number unchanged.
  const DateCase cases[] = {
      {-5, 1994, "January-5"},
      {-1, 88, "January-1"},
      {-32768, 1994, "January-32768"},
  };
  for (const DateCase& c : cases) EXPECT_EQ(Format(c.day, c.year), c.want);
}

TEST_F(SamDateTest, FebruaryCountFollowsTheLastYear) {
  Format(60, 1996);
  EXPECT_EQ(state_.MonthTable[1].days, 29);
  Format(60, 1995);
  EXPECT_EQ(state_.MonthTable[1].days, 28);
  // Day 0 stops before the table is touched.
  Format(10, 2000);
  Format(0, 1995);
  // If day 0 had set the count, 1995 would have turned the 29 left by 2000 into 28.
  EXPECT_EQ(state_.MonthTable[1].days, 29);
  // The other counts never change.
  EXPECT_EQ(state_.MonthTable[0].days, 31);
  EXPECT_EQ(state_.MonthTable[11].days, 31);
}

TEST_F(SamDateTest, OddYearValuesStayDefined) {
  // 10^15 divides by 400, so the clamped year is a leap year with either sign.
  EXPECT_EQ(Format(60, 1e300), "February 29");  // clamped to 10^15
  EXPECT_EQ(Format(60, -1e300), "February 29");
  EXPECT_EQ(Format(1, std::numeric_limits<double>::quiet_NaN()), "January 1");
}

}  // namespace
}  // namespace kestro
