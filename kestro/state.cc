/*
 * Holds the version line and the fixed month table, which FillMonthTable copies into the state
 * with January at index 0.
 */
#include "kestro/state.h"

namespace kestro {

const std::string kVersionLine =
    "Kestro V2.13Ba - White Pages and SAM CallSign server for packet BBS "
    "systems, developed by the Kestro project for Linux";

void FillMonthTable(ProgramState& state) {
  // Static, so it is built once, on the first call.
  static const MonthEntry kMonths[12] = {
      {"January", 31},   {"February", 28}, {"March", 31},    {"April", 30},
      {"May", 31},       {"June", 30},     {"July", 31},     {"August", 31},
      {"September", 30}, {"October", 31},  {"November", 30}, {"December", 31},
  };
  for (int i = 0; i < 12; ++i) state.MonthTable[i] = kMonths[i];
}

}  // namespace kestro
