#include "samapi/record.h"

namespace samapi {

std::string LicenceClassWord(const std::string& letter) {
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
