// Log lines on standard error, one line an event, as "samd: ...". Under
// systemd (JOURNAL_STREAM set) each line carries its "<N>" priority.
#ifndef KESTRO_SAMD_LOG_H_
#define KESTRO_SAMD_LOG_H_

#include <string>

namespace samd {

inline constexpr int kLogError = 3;
inline constexpr int kLogWarning = 4;
inline constexpr int kLogNotice = 5;
inline constexpr int kLogInfo = 6;

// Writes one line in a single write, so that threads never mix lines.
void Log(int priority, const std::string& message);

}  // namespace samd

#endif  // KESTRO_SAMD_LOG_H_
