// Day-of-year dates: a day number within a year becomes "Month day".
#include <cmath>
#include <cstdint>
#include <string>

#include "common/text.h"
#include "kestro/sam/sam_dates.h"

namespace kestro {
namespace {

constexpr std::size_t kFebruary = 1;

// The year rounded half to even; years beyond any calendar are clamped,
// which keeps the leap rule defined for every input.
std::int64_t RoundedYear(double year) {
  if (std::isnan(year)) return 0;
  constexpr double kLimit = 1e15;
  if (year > kLimit) year = kLimit;
  if (year < -kLimit) year = -kLimit;
  const double floor = std::floor(year);
  const double fraction = year - floor;
  auto whole = static_cast<std::int64_t>(floor);
  if (fraction > 0.5 || (fraction == 0.5 && whole % 2 != 0)) ++whole;
  return whole;
}

bool IsLeapYear(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

void FormatDayOfYear(ProgramState& state, std::int16_t dayNumber, double year, std::string* text) {
  if (dayNumber == 0) {
    text->clear();
    return;
  }
  state.MonthTable[kFebruary].days = IsLeapYear(RoundedYear(year)) ? 29 : 28;
  int day = dayNumber;
  for (const MonthEntry& month : state.MonthTable) {
    if (day <= month.days) {
      *text = month.name + NumberText(day);
      return;
    }
    day -= month.days;
  }
}

}  // namespace kestro
