// What samd answers: one exchange of the resident SAM API, worked out on the
// reply buffer as the client sent it.
#ifndef KESTRO_SAMD_ANSWER_H_
#define KESTRO_SAMD_ANSWER_H_

#include <cstdint>
#include <string>

#include "samd/database.h"

namespace samd {

// Answers one exchange in place. AL = 00h is the presence check (AX becomes
// id * 100h + 01h); AL = 01h is a request whose first byte names the
// function. An AX of another id, another AL, or a function samd does not
// know leaves AX and the buffer untouched. The buffer never changes size.
// Returns false when the database failed; nothing should then be sent.
bool AnswerExchange(Database& db, std::uint8_t multiplexId, std::uint16_t* ax,
                    const std::string& request, std::string* buffer, std::string* error);

// The call of a 04h request: the bytes after "?", without the closing 00h
// and blanks at either end, upper-cased. Empty when the request is short.
std::string CallOfRecordRequest(const std::string& request);
// The call of a 17h or 18h request's call field at `offset`: up to six
// bytes, cut at the first 00h, without blanks at either end, upper-cased.
std::string CallOfCallField(const std::string& request, std::size_t offset);

}  // namespace samd

#endif  // KESTRO_SAMD_ANSWER_H_
