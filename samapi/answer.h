// The resident SAM API's answers, worked out from an answer table
// (samapi/table.h): the one answer logic that Kestro's in-process API and
// `samd serve` share.
#ifndef KESTRO_SAMAPI_ANSWER_H_
#define KESTRO_SAMAPI_ANSWER_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "samapi/table.h"

namespace samapi {

// The call of a 04h request: the bytes after "?", without the closing 00h
// and blanks at either end, upper-cased. Empty when the request is short.
std::string CallOfRecordRequest(const std::string& request);
// The call of a 17h or 18h request's call field at `offset`: up to six
// bytes, cut at the first 00h, without blanks at either end, upper-cased.
std::string CallOfCallField(const std::string& request, std::size_t offset);

// Answers one exchange of the resident SAM API in place. AL = 00h is the
// presence check (AX becomes id * 100h + 01h); AL = 01h is a request whose
// first byte names the function. An AX of another id, another AL, or an
// unknown function leaves AX and the buffer untouched. The buffer never
// changes size. Returns false, leaving both untouched, when the table
// cannot be read: the exchange then goes unanswered.
bool AnswerFromTable(TableReader& table, std::uint8_t multiplexId, std::uint16_t* ax,
                     const std::string& request, std::string* buffer);

}  // namespace samapi

#endif  // KESTRO_SAMAPI_ANSWER_H_
