/*
 * Builds the names and paths of the socket and the answer table from a multiplex id; ApiDirectory
 * asks for the directory on each call and keeps nothing.
 */
#include "samapi/location.h"

#include "platform/platform.h"

namespace samapi {
namespace {

std::string NameFor(std::uint8_t multiplexId, const char* suffix) {
  static const char kHex[] = "0123456789ABCDEF";
  // One digit for each half of the byte, so 0Ah keeps its leading zero: samapi-0A.
  return std::string("samapi-") + kHex[multiplexId >> 4] + kHex[multiplexId & 15] + suffix;
}

}  // namespace

std::string ApiDirectory() {
  std::string dir = kestro::EnvironmentText("SAMAPI_DIR");
  if (dir.empty()) dir = "/run/samapi";
  return dir;
}

std::string SocketName(std::uint8_t multiplexId) { return NameFor(multiplexId, ".sock"); }
std::string TableName(std::uint8_t multiplexId) { return NameFor(multiplexId, ".table"); }

std::string SocketPath(std::uint8_t multiplexId) {
  return ApiDirectory() + "/" + SocketName(multiplexId);
}
std::string TablePath(std::uint8_t multiplexId) {
  return ApiDirectory() + "/" + TableName(multiplexId);
}

}  // namespace samapi
