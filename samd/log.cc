/*
 * Flattens a message to one prefixed line and hands it to Ops().writeLog.
 */
#include "samd/log.h"

#include <cstdlib>

#include "samd/ops.h"

namespace samd {

void Log(int priority, const std::string& message) {
  // Looked up once, at the first call, and then kept.
  static const bool kJournal = std::getenv("JOURNAL_STREAM") != nullptr;
  std::string line;
  if (kJournal) line = "<" + std::to_string(priority) + ">";
  line += "samd: ";
  for (char c : message) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
  line.push_back('\n');
  Ops().writeLog(line.data(), line.size());
}

}  // namespace samd
