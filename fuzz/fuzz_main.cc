// libFuzzer entry for one target, chosen at build time by KESTRO_FUZZ_TARGET.
#include <cstddef>
#include <cstdint>

#include "fuzz/targets.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kestro::fuzz::KESTRO_FUZZ_TARGET(data, size);
  return 0;
}
