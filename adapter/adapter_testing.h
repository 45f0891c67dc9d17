// Test support for the adapters: a sample Kestro data directory, and
// programs started with an exact environment, the way a host starts them.
#ifndef KESTRO_ADAPTER_ADAPTER_TESTING_H_
#define KESTRO_ADAPTER_ADAPTER_TESTING_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace kestro::testing {

// KESTRO.CFG (help/, wp/, normal naming, the note "Sysop note"),
// help/kestro.rep ("Help text") and the sample wp/1C.WP, in `dir`.
void MakeDataDir(const std::string& dir);

struct SpawnOptions {
  std::string dir = "/";
  int inputFd = -1;   // else /dev/null
  int outputFd = -1;  // else the file `log`, appended; else inherited
  std::string log;
  int errorFd = -1;  // else with standard output
};

// Starts argv[0] (no PATH search) with exactly `env`; every descriptor but
// the three standard ones is closed. The pid, or -1.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const SpawnOptions& options);

// The child's exit status, or -1 when it was killed by a signal or ran past
// `seconds` (it is then killed).
int WaitFor(pid_t pid, double seconds);

struct Captured {
  std::string out;
  std::string err;
  int status = -1;  // -1 when killed
  double seconds = 0;
};

// Runs argv in `dir` with exactly `env`, standard input /dev/null, its
// standard output and error captured (together with `mergeErr`), killed
// after `killMs`.
Captured RunCaptured(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::string& dir, int killMs, bool mergeErr = false);

}  // namespace kestro::testing

#endif  // KESTRO_ADAPTER_ADAPTER_TESTING_H_
