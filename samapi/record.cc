/*
 * Answers calendar questions for the record's dates and turns class letters into words, by fixed
 * rules and without state.
 */
#include "samapi/record.h"

namespace samapi {

// Century years must divide by 400: 1900 has no February 29, 2000 has one.
bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int DaysInMonth(int year, int month) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeapYear(year)) return 29;
  // The month has to be 1 to 12, as it indexes the table directly.
  return kDays[month - 1];
}

std::string LicenceClassWord(const std::string& letter) {
  // Empty and longer texts leave here, so TE is not taken for T.
  if (letter.size() != 1) return letter;
  switch (letter[0]) {
    case 'T':
      return "Technician";
    case 'E':
      return "Extra";
    case 'N':
      return "Novice";
    case 'A':
      return "Advanced";
    case 'G':
      return "General";
    case 'C':
      return "Club";
    case 'M':
      return "Military";
    case 'R':
      return "Races";
    // Canadian certificates, by the highest qualification held.
    case 'B':
      return "Basic";
    case 'H':
      return "Basic with Honours";
    case 'D':
      return "Advanced";
    default:
      return letter;
  }
}

}  // namespace samapi
