// Test support: temporary directories, files, and running the built
// executables the way a BBS starts them. Beside it: testing/process.h
// (programs started as a host starts them), testing/sockets.h (socket
// clients, a system log), testing/hosts.h (the hosts' ways of running
// Kestro's programs), testing/sam_standin.h (a SAM API stand-in).
#ifndef KESTRO_TESTING_TESTING_H_
#define KESTRO_TESTING_TESTING_H_

#include <string>
#include <utility>
#include <vector>

namespace kestro::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  // path + "/" + name
  std::string File(const std::string& name) const;
  std::string path;
};

void WriteFile(const std::string& path, const std::string& bytes);
// The file's bytes; a test failure (and empty text) when it cannot be read.
std::string ReadFile(const std::string& path);
bool PathExists(const std::string& path);
void MakeDirectory(const std::string& path, unsigned mode = 0755);
// Names in a directory, sorted, "." and ".." excluded.
std::vector<std::string> ListDirectory(const std::string& path);
// Waits until `path` exists (as any kind of entry), up to `ms`.
bool WaitForPath(const std::string& path, int ms);

// KESTRO.CFG (help/, wp/, normal naming, the note "Sysop note"),
// help/kestro.rep ("Help text") and the sample wp/1C.WP, in `dir`.
void MakeDataDir(const std::string& dir);

// Seconds on the monotonic clock, for deadlines and run times.
double MonotonicSeconds();

struct RunOptions {
  // Extra environment entries. SAMAPI and SAMAPI_DIR are removed from the
  // inherited environment, and SAMAPI_DIR points at a missing directory
  // unless set here.
  std::vector<std::pair<std::string, std::string>> env;
  int timeoutMs = 10000;
  // Run as the unprivileged user "nobody" (for permission tests as root).
  bool asNobody = false;
  // The executable; the built kestro by default.
  std::string binary;
  // RLIMIT_FSIZE for the run in bytes; 0 leaves it alone.
  long fileSizeLimit = 0;
  // RLIMIT_AS in bytes and RLIMIT_NOFILE; 0 leaves them alone.
  long addressSpaceLimit = 0;
  long descriptorLimit = 0;
  enum class Input { kDevNull, kOpenPipe, kTerminal };
  // Standard input: /dev/null, a pipe that never delivers and never closes,
  // or a pseudo-terminal (also standard output) that never answers.
  Input input = Input::kDevNull;
};

struct RunResult {
  int exitStatus = -1;  // -1 when killed by a signal or timed out
  bool timedOut = false;
  std::string screen;  // everything written to standard output
  double seconds = 0;
};

// Runs the program in `dir` with `args` as argv[1..], standard input from
// /dev/null.
RunResult Run(const std::string& dir, const std::vector<std::string>& args,
              const RunOptions& options = {});

// Runs the whole program in this process, in `dir`, with the platform
// operations in force (so that tests can replace some of them). The console
// is captured and returned; the working directory is restored afterwards.
std::string RunInProcess(const std::string& dir, const std::string& commandTail);

// The uid and gid of "nobody"; false when not running as root.
bool CanDropPrivileges();

// Path of the built kestro executable and of the source tree.
std::string KestroBinary();
// The kestro build with fault injection (see platform/fault_injection.h).
std::string KestroFaultsBinary();
std::string SourceDir();

}  // namespace kestro::testing

#endif  // KESTRO_TESTING_TESTING_H_
