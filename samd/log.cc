#include "samd/log.h"

#include <unistd.h>

#include <cstdlib>

namespace samd {

void Log(int priority, const std::string& message) {
  static const bool journal = std::getenv("JOURNAL_STREAM") != nullptr;
  std::string line;
  if (journal) line = "<" + std::to_string(priority) + ">";
  line += "samd: ";
  for (char c : message) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
  line.push_back('\n');
  if (::write(STDERR_FILENO, line.data(), line.size()) < 0) {
    // Nowhere left to report to.
  }
}

}  // namespace samd
