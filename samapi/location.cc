#include "samapi/location.h"

#include "platform/platform.h"

namespace samapi {
namespace {

std::string PathFor(std::uint8_t multiplexId, const char* suffix) {
  static const char kHex[] = "0123456789ABCDEF";
  return ApiDirectory() + "/samapi-" + kHex[multiplexId >> 4] + kHex[multiplexId & 15] + suffix;
}

}  // namespace

std::string ApiDirectory() {
  std::string dir = kestro::EnvironmentText("SAMAPI_DIR");
  if (dir.empty()) dir = "/run/samapi";
  return dir;
}

std::string SocketPath(std::uint8_t multiplexId) { return PathFor(multiplexId, ".sock"); }
std::string TablePath(std::uint8_t multiplexId) { return PathFor(multiplexId, ".table"); }

}  // namespace samapi
