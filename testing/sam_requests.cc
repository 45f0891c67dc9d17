/*
 * Builds request strings as fixed runs of bytes: a leading code, the call or ZIP, 00h bytes and
 * blanks.
 */
#include "testing/sam_requests.h"

namespace kestro::testing {

std::string WireCallField(const std::string& call) {
  // Q1AB plus four 00h is eight bytes, cut to Q1AB and two 00h.
  return (call + std::string(4, '\0')).substr(0, 6);
}

std::string WireRecordRequest(const std::string& call) {
  // The explicit 6 is needed: without it the string would end at the first 00h.
  return std::string("\x04\0\0\0\0?", 6) + call + std::string(500, ' ') + std::string(1, '\0');
}

std::string WireCountyRequest(const std::string& zip) {
  return std::string("\x15\0\0\0", 4) + zip.substr(0, 5) + std::string(4, '\0') +
         std::string(50, ' ') + std::string(1, '\0');
}

std::string WireNewCallRequest(const std::string& call) {
  return std::string("\x17\0\0\0", 4) + WireCallField(call) + std::string(1, '\0') +
         std::string(50, ' ') + std::string(1, '\0');
}

std::string WireOldCallRequest(const std::string& call) {
  return std::string("\x18\0\0\0", 4) + "10" + WireCallField(call) + std::string(1, '\0') +
         std::string(50, ' ') + std::string(1, '\0');
}

}  // namespace kestro::testing
