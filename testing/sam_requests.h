// SAM API requests laid out byte for byte as kestro's client sends them,
// written out apart from the client, for tests of the answering side.
#ifndef KESTRO_TESTING_SAM_REQUESTS_H_
#define KESTRO_TESTING_SAM_REQUESTS_H_

#include <string>

namespace kestro::testing {

// A call in a request's six-byte call field: padded with 00h, or cut.
std::string WireCallField(const std::string& call);
// 04h: "?" and the call, 500 blanks, 00h.
std::string WireRecordRequest(const std::string& call);
// 15h: the ZIP (five bytes at most) and four 00h, 50 blanks, 00h.
std::string WireCountyRequest(const std::string& zip);
// 17h: the call field, 00h, 50 blanks, 00h.
std::string WireNewCallRequest(const std::string& call);
// 18h: "10", the call field, 00h, 50 blanks, 00h.
std::string WireOldCallRequest(const std::string& call);

}  // namespace kestro::testing

#endif  // KESTRO_TESTING_SAM_REQUESTS_H_
