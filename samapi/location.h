// Where the resident SAM API is found: its multiplex id, the directory DIR
// of its socket and answer table, and in it one socket and one table per
// multiplex id XX (two hexadecimal digits, upper case).
#ifndef KESTRO_SAMAPI_LOCATION_H_
#define KESTRO_SAMAPI_LOCATION_H_

#include <cstdint>
#include <string>

namespace samapi {

// The multiplex id for a SAMAPI text. Leading blanks are skipped; decimal
// digits with an optional fraction, or hexadecimal digits after "&H", are
// read up to the first character that does not fit. The number is rounded
// half to even. A number of 0 or less gives 99h, and so does one that
// rounds above 255 (it does not fit the register).
std::uint8_t MultiplexIdFromText(const std::string& text);

// The multiplex id that SAMAPI names (99h when it is unset).
std::uint8_t ApiMultiplexId();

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
