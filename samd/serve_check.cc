/*
 * Packs the multiplex id and the presence check into one word, and reports an answer only when
 * kPresent comes back beside the same id.
 */
#include "samd/serve_check.h"

#include <cstdint>
#include <string>

#include "kestro/sam/sam_api.h"
#include "samapi/api.h"

namespace samd {

void CheckServe(Status* status) {
  const std::uint8_t id = status->multiplexId;
  auto ax = static_cast<std::uint16_t>(id << 8 | samapi::kPresenceCheck);
  std::string noBuffer;
  kestro::SamSocketInterrupt(&ax, std::string(), &noBuffer);
  status->serveAnswering = (ax & 0xFF) == samapi::kPresent && (ax >> 8) == id;
}

}  // namespace samd
