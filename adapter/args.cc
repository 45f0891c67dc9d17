/*
 * Reads the command line of a program whose one option takes a number of seconds: -1 lets the
 * caller carry on, 0 follows help or version, and 2 a bad argument.
 */
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "adapter/adapter.h"
#include "common/version.h"

namespace kestro::adapter {

int ParseSecondsArgs(int argc, char** argv, const char* program, const char* help,
                     const std::string& option, long most, int* seconds) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help") {
      (void)WriteAll(STDOUT_FILENO, help);
      return 0;
    }
    if (arg == "--version") {
      (void)WriteAll(STDOUT_FILENO, VersionText(program));
      return 0;
    }
    if (arg == option && i + 1 < argc) {
      char* end = nullptr;
      errno = 0;
      const long n = std::strtol(argv[++i], &end, 10);
      // An empty word also leaves *end at '\0', so it is tested separately; overflow shows only in
      // errno, hence the reset.
      if (*argv[i] == '\0' || *end != '\0' || errno != 0 || n < 1 || n > most) {
        SysopLine(program, option + " takes 1 to " + std::to_string(most) + " seconds");
        return 2;
      }
      *seconds = static_cast<int>(n);
      continue;
    }
    SysopLine(program, "unknown argument " + arg);
    (void)WriteAll(STDERR_FILENO, help);
    return 2;
  }
  return -1;
}

}  // namespace kestro::adapter
