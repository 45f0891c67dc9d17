// The SAM CallSign database client: requests to the resident API, record
// decoding into the SAM column, and day-of-year dates.
#ifndef KESTRO_SAM_SAM_H_
#define KESTRO_SAM_SAM_H_

#include <cstdint>
#include <string>

#include "common/state.h"
#include "whitepages/whitepages.h"

namespace kestro {

// The multiplex id for a SAMAPI text (99h when it gives no positive number).
std::uint8_t SamMultiplexIdFromText(const std::string& text);

// One request exchange (AL = 01h) with the reply buffer read back.
void SamRequest(const ProgramState& state, const std::string& request,
                std::string& reply);

void SamDetectAndGreet(ProgramState& state, std::string& UserName,
                       std::string& SamEdition);
void SamReadFeatures(ProgramState& state);
void SamLookupCallChange(ProgramState& state, const std::string& call,
                         std::string& NewCall);
void SamLookupOldCall(ProgramState& state, const std::string& call,
                      std::string& oldCall);
// `reply` gets the 600-byte reply as received; returns whether the
// upper-cased call occurs in the upper-cased reply.
bool SamFetchRecord(ProgramState& state, const std::string& call,
                    std::string& reply);
// Returns the status flag (true for status 00h) and sets `county`.
bool SamFetchCounty(ProgramState& state, const std::string& zip,
                    std::string& county);

// Fills `sam` for the call (upper-cased in place). The caller empties
// SamColumnText and slots 1 to 7 first.
void SamDescribeCall(ProgramState& state, std::string& call,
                     SamDescription& sam);

// The date text for a day of the year; leaves `text` unchanged for a day
// past the year's end.
void FormatDayOfYear(ProgramState& state, std::int16_t dayNumber, double year,
                     std::string& text);

}  // namespace kestro

#endif  // KESTRO_SAM_SAM_H_
