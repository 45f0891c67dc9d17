// A SAM call record decoded into the SAM column of an answer and the
// field texts of its layout.
#ifndef KESTRO_KESTRO_SAM_SAM_RECORD_H_
#define KESTRO_KESTRO_SAM_SAM_RECORD_H_

#include <array>
#include <string>

#include "kestro/state.h"

namespace kestro {

// What SamDescribeCall hands the layout. SamDetails slots 0 and 4 are
// unused. SamColumnText is empty exactly when SAM does not know the call.
// NOLINTBEGIN(readability-identifier-naming): the contract's names
struct SamDescription {
  std::string SamName;
  std::string SamLocation;
  std::string SamLicenceClass;
  std::string SamZip;
  std::array<std::string, 8> SamDetails;
  std::string SamColumnText;
};
// NOLINTEND(readability-identifier-naming)

// A field's bytes cut before the first 00h, plus one blank; empty when
// there is no 00h or it comes first.
std::string SamFieldText(const std::string& bytes);
// The four-digit birth text for the two birth-year characters, the century
// taken from `currentYear`. Empty when the characters hold no digit.
std::string SamBirthText(const std::string& yearCharacters, int currentYear);

// Fills `*sam` for `*call` (upper-cased in place). The caller empties
// SamColumnText and slots 1 to 7 first. An empty call is not looked up and
// counts as unknown.
void SamDescribeCall(ProgramState& state, std::string* call, SamDescription* sam);

}  // namespace kestro

#endif  // KESTRO_KESTRO_SAM_SAM_RECORD_H_
