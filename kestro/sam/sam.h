// The SAM CallSign database client: requests to the resident API, record
// decoding into the SAM column, and day-of-year dates.
#ifndef KESTRO_KESTRO_SAM_SAM_H_
#define KESTRO_KESTRO_SAM_SAM_H_

#include <array>
#include <cstdint>
#include <string>

#include "kestro/state.h"

namespace kestro {

// --- Requests to the resident API ------------------------------------------

// The presence check: true when the returned AX ends in 01h with AH not 0.
bool SamPresenceCheck(const ProgramState& state);

// One request exchange (AX = id * 100h + 01h). `*reply` is sent as it
// stands and read back; it keeps its length whatever the API does.
void SamRequest(const ProgramState& state, const std::string& request, std::string* reply);

// Reply positions `first` (counted from 1) onward, `count` of them or what
// there is, as text: CR and LF become blanks, so that no reply can break
// the lines of an answer.
std::string SamReplyText(const std::string& reply, std::size_t first, std::size_t count);

// The request texts, byte for byte.
std::string SamCallField(const std::string& call);
std::string SamCallLookupRequest(const std::string& call);
std::string SamCountyRequest(const std::string& zip);
std::string SamCallChangeRequest(const std::string& call);
std::string SamOldCallRequest(const std::string& call);

// Works out SamMultiplexId, runs the presence check (sets SamPresent) and,
// when present, reads SamEdition and replaces UserName by the user's first
// name, or by empty text when SAM does not know the call. An empty
// UserName is not looked up and stays empty.
void SamDetectAndGreet(ProgramState& state);
// Sends 02h, then 16h in the same buffer, and turns on the SamFeatures flags
// of the feature byte (reply position 5).
void SamReadFeatures(ProgramState& state);
// Sets `*newCall` (trimmed) and CallChanged from the 17h request.
void SamLookupCallChange(ProgramState& state, const std::string& call, std::string* newCall);
// Sets `*oldCall` (trimmed; empty on a status other than 00h).
void SamLookupOldCall(ProgramState& state, const std::string& call, std::string* oldCall);
// `*reply` gets the 600-byte reply as received; returns whether the
// upper-cased call occurs in the upper-cased reply.
bool SamFetchRecord(ProgramState& state, const std::string& call, std::string* reply);
// Returns the status flag (true for status 00h) and sets `*county`.
bool SamFetchCounty(ProgramState& state, const std::string& zip, std::string* county);

// --- Record decoding ---------------------------------------------------------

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

// --- Dates -------------------------------------------------------------------

// The date text for a day of the year ("February 14"); empty for day 0.
// Leaves `*text` unchanged for a day past the year's end. Sets February's
// count in MonthTable for the year, rounded half to even.
void FormatDayOfYear(ProgramState& state, std::int16_t dayNumber, double year, std::string* text);

}  // namespace kestro

#endif  // KESTRO_KESTRO_SAM_SAM_H_
