// The SAM CallSign database client: the requests to the resident API and
// their reply texts, the presence check, the greeting and the lookups of
// a run.
#ifndef KESTRO_KESTRO_SAM_SAM_CLIENT_H_
#define KESTRO_KESTRO_SAM_SAM_CLIENT_H_

#include <cstdint>
#include <string>

#include "kestro/state.h"

namespace kestro {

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

}  // namespace kestro

#endif  // KESTRO_KESTRO_SAM_SAM_CLIENT_H_
