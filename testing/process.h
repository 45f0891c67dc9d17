// Test support: programs started the way a host or a service manager
// starts them, their output captured.
#ifndef KESTRO_TESTING_PROCESS_H_
#define KESTRO_TESTING_PROCESS_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace kestro::testing {

struct SpawnOptions {
  std::string dir = "/";
  int inputFd = -1;   // else /dev/null
  int outputFd = -1;  // else the file `log`, appended; else inherited
  std::string log;
  int errorFd = -1;  // else with standard output
};

// Starts argv[0] (no PATH search) with exactly `env`; every descriptor but
// the three standard ones is closed. The pid, or -1 with a test failure.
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

// The environment of this process with `changes` applied ("NAME=value";
// "NAME=" alone removes NAME).
std::vector<std::string> ChangedEnvironment(const std::vector<std::string>& changes);

// A child process in `cwd` (this process's own when empty) with the
// environment changed by `env` (ChangedEnvironment), standard input
// /dev/null, its standard output and error in the files `outFile` and
// `errFile` in `outputDir`. Killed at destruction unless waited for.
struct ChildProcess {
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& cwd, const std::string& outputDir);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Waits for the end; the exit status, or 128 + the signal (127 when it
  // could not be started).
  int Wait();
  // Sends SIGTERM and waits.
  int Stop();

  pid_t pid = -1;
  std::string outFile, errFile;
};

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs a program to its end as a ChildProcess and collects its output.
ProcessResult RunProgram(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env = {}, const std::string& cwd = "");

// `samd import` of the FCC fixture files (samd/testdata/fcc) into `db`, run
// by the samd executable `samd` in `dir`.
Captured ImportFccFixture(const std::string& samd, const std::string& db, const std::string& dir);

// `samd serve --db DB` with its socket in `run` and its output in `log`;
// its pid once the socket is there, else -1 (the log says why).
pid_t ServeSamd(const std::string& samd, const std::string& db, const std::string& run,
                const std::string& log);

}  // namespace kestro::testing

#endif  // KESTRO_TESTING_PROCESS_H_
