// The White Pages lookup: naming and reading the BBS's tagged text files,
// taking a call's record apart, and laying out the answer text.
#ifndef KESTRO_WHITEPAGES_WHITEPAGES_H_
#define KESTRO_WHITEPAGES_WHITEPAGES_H_

#include <array>
#include <cstddef>
#include <string>

#include "common/state.h"

namespace kestro {

inline constexpr std::size_t MaxWpFileSize = 32767;
inline constexpr std::size_t MinWpFileSize = 4;
inline constexpr std::size_t LeftColumnWidth = 39;

enum class WpLookupOutcome { Found, NotFound, NoAnswer };

struct WpRecord {
  std::string call;
  std::string homeBbs;
  std::string updated;
  std::string expires;
  std::string name;
  std::string zipcode;
  std::string location;
};

// What SamDescribeCall hands the layout. SamDetails slots 0 and 4 are
// unused.
struct SamDescription {
  std::string SamName;
  std::string SamLocation;
  std::string SamLicenceClass;
  std::string SamZip;
  std::array<std::string, 8> SamDetails;
  std::string SamColumnText;
};

// The file name for a call, or false when the call's characters name no
// file (NoAnswer).
bool WpFileName(const Settings& settings, const std::string& call,
                std::string* fileName);

// Finds the call's record. Handles its own failures: any of them gives
// NoAnswer, quietly.
WpLookupOutcome FindWpRecord(const Settings& settings, const std::string& call,
                             WpRecord* record);

// The value of `tag` in a record text, per the field rules.
std::string TakeTaggedField(const std::string& recordText,
                            const std::string& tag);
void TrimTrailingControls(std::string& text);

// The value followed by 40 blanks, cut to 28 characters.
std::string FitColumn(const std::string& value);

// Sets `answer` to the complete answer for the call, or leaves it untouched
// for NoAnswer. May rewrite `call`.
void BuildCallAnswer(ProgramState& state, std::string& call,
                     std::string& answer);

// Writes the answer lines for an outcome of Found or NotFound. `call` is
// the call to show; `sam` holds what SamDescribeCall gave (SamColumnText
// empty when SAM has no data).
void LayoutCallAnswer(const ProgramState& state, WpLookupOutcome outcome,
                      const WpRecord& record, const std::string& call,
                      const SamDescription& sam, std::string& answer);

}  // namespace kestro

#endif  // KESTRO_WHITEPAGES_WHITEPAGES_H_
