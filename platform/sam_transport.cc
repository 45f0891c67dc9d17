// Placeholder transport: every exchange is unanswered.
#include "platform/platform.h"

namespace kestro {

std::string SamSocketPath(std::uint8_t multiplexId) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string dir = EnvironmentText("SAMAPI_DIR");
  if (dir.empty()) dir = "/run/samapi";
  return dir + "/samapi-" + kHex[multiplexId >> 4] + kHex[multiplexId & 15] +
         ".sock";
}

void SamSocketInterrupt(std::uint16_t*, const std::string&, std::string*) {}

void ResetSamTransport() {}

}  // namespace kestro
