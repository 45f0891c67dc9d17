// Request dispatch and the replies: the two-line hint, the call-sign reply,
// and the help and information replies.
#ifndef KESTRO_KESTRO_DISPATCH_DISPATCH_H_
#define KESTRO_KESTRO_DISPATCH_DISPATCH_H_

#include <cstdint>

#include "kestro/state.h"

namespace kestro {

// With less free memory than this no request is served.
inline constexpr std::int64_t kMinFreeMemory = 10000;

// Serves the request and ends the run; never returns normally.
[[noreturn]] void DispatchRequest(ProgramState& state);

void WriteWhatReply(ProgramState& state);
void WriteLookupReply(ProgramState& state);
void WriteHelpReply(ProgramState& state);
void WriteInfoReply(ProgramState& state);

}  // namespace kestro

#endif  // KESTRO_KESTRO_DISPATCH_DISPATCH_H_
