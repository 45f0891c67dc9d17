// Where the resident SAM API is found: the directory DIR of its socket and
// answer table, and in it one socket and one table per multiplex id XX
// (two hexadecimal digits, upper case).
#ifndef KESTRO_SAMAPI_LOCATION_H_
#define KESTRO_SAMAPI_LOCATION_H_

#include <cstdint>
#include <string>

namespace samapi {

// DIR: SAMAPI_DIR, or /run/samapi when it is unset or empty.
std::string ApiDirectory();
// samapi-XX.sock and samapi-XX.table, the names in DIR.
std::string SocketName(std::uint8_t multiplexId);
std::string TableName(std::uint8_t multiplexId);
// DIR/samapi-XX.sock.
std::string SocketPath(std::uint8_t multiplexId);
// DIR/samapi-XX.table.
std::string TablePath(std::uint8_t multiplexId);

}  // namespace samapi

#endif  // KESTRO_SAMAPI_LOCATION_H_
