// Day-of-year dates as a SAM record holds them, in the text of an answer.
#ifndef KESTRO_KESTRO_SAM_SAM_DATES_H_
#define KESTRO_KESTRO_SAM_SAM_DATES_H_

#include <cstdint>
#include <string>

#include "kestro/state.h"

namespace kestro {

// The date text for a day of the year ("February 14"); empty for day 0.
// Leaves `*text` unchanged for a day past the year's end. Sets February's
// count in MonthTable for the year, rounded half to even.
void FormatDayOfYear(ProgramState& state, std::int16_t dayNumber, double year, std::string* text);

}  // namespace kestro

#endif  // KESTRO_KESTRO_SAM_SAM_DATES_H_
