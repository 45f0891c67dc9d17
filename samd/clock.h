// The monotonic clock samd's deadlines and progress reports are measured on.
#ifndef KESTRO_SAMD_CLOCK_H_
#define KESTRO_SAMD_CLOCK_H_

#include <time.h>

#include <cstdint>

namespace samd {

// Milliseconds on CLOCK_MONOTONIC.
inline std::int64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace samd

#endif  // KESTRO_SAMD_CLOCK_H_
