/*
 * Gives tests temporary directories, file helpers and two ways to run the program. RunInProcess
 * calls RunKestro inside the test process with the console hooks redirected; it changes the
 * working directory, the platform hooks and a global buffer, so two such runs must not overlap.
 * Run starts a real child: RunEnvironment and OpenChannels prepare it, ExecChild sets up its side
 * after the fork, and ReadScreen drains its output before Run reaps it.
 */
#include "testing/testing.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "kestro/sam/sam_api.h"
#include "kestro/startup/startup.h"
#include "platform/platform.h"

extern char** environ;

namespace kestro::testing {
namespace {

void RemoveTree(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link is unlinked itself and its target stays
  // untouched. A path that is already gone needs no work.
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    ::chmod(path.c_str(), 0700);
    // The directory was made accessible first, because a test may have taken its permissions away.
    // ListDirectory closes its stream before returning, so deep trees do not pile up open
    // descriptors.
    for (const std::string& name : ListDirectory(path)) RemoveTree(path + "/" + name);
    ::rmdir(path.c_str());
  } else {
    ::unlink(path.c_str());
  }
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/kestro-test-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable buffer ending in a zero
  // byte.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed: " << std::strerror(errno);
    return;
  }
  // Set only on success; the destructor takes an empty path to mean there is nothing to remove.
  // mkdtemp makes the directory 0700, and the wider mode lets runs under another user enter it.
  path = buf.data();
  ::chmod(path.c_str(), 0755);
}

TempDir::~TempDir() {
  if (!path.empty()) RemoveTree(path);
}

std::string TempDir::File(const std::string& name) const { return path + "/" + name; }

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // An unreadable file and an empty one both give an empty string, but only the first fails the
  // test.
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return std::string();
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

bool PathExists(const std::string& path) {
  struct stat st {};
  // A symbolic link counts as existing even when its target does not.
  return ::lstat(path.c_str(), &st) == 0;
}

void MakeDirectory(const std::string& path, unsigned mode) {
  // An existing directory is accepted. The chmod gives the exact mode in both cases, since mkdir
  // applies the umask: 0777 under umask 022 would come out as 0755.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
    ADD_FAILURE() << "mkdir " << path << ": " << std::strerror(errno);
  ::chmod(path.c_str(), mode);
}

std::vector<std::string> ListDirectory(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return names;
  while (const dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      names.emplace_back(e->d_name);
  }
  ::closedir(dir);
  // readdir promises no order; sorting makes results repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

bool WaitForPath(const std::string& path, int ms) {
  // One look per 10 ms: 25 gives two looks, and a value under 10 gives none and returns false.
  for (int i = 0; i < ms / 10; ++i) {
    if (PathExists(path)) return true;
    ::usleep(10000);
  }
  return false;
}

void MakeDataDir(const std::string& dir) {
  // The configuration names help/ and wp/, which the next steps create. `dir` itself must exist,
  // and each directory has to be made before its file, as WriteFile creates none.
  WriteFile(dir + "/KESTRO.CFG", "help/\r\nwp/\r\nN\r\nSysop note\r\n");
  MakeDirectory(dir + "/help");
  WriteFile(dir + "/help/kestro.rep", "Help text\r\n");
  MakeDirectory(dir + "/wp");
  WriteFile(dir + "/wp/1C.WP", ReadFile(SourceDir() + "/examples/wp/1C.WP"));
}

double MonotonicSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

namespace {
// The write hook receives only bytes and a count, so the captured text has to be kept in a global;
// RunInProcess empties it before each run.
std::string g_console;
void CaptureConsole(const char* bytes, size_t n) { g_console.append(bytes, n); }
bool NoTerminal() { return false; }
}  // namespace

std::string RunInProcess(const std::string& dir, const std::string& commandTail) {
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = '\0';
  if (::chdir(dir.c_str()) != 0) {
    ADD_FAILURE() << "chdir " << dir;
    return std::string();
  }
  PlatformOps& ops = Platform();
  // The hooks are saved as they are now, not as the platform's defaults, so a test's own hooks are
  // back in place afterwards.
  const auto savedWrite = ops.consoleWrite;
  const auto savedTerminal = ops.consoleIsTerminal;
  ops.consoleWrite = CaptureConsole;
  // The test process may sit on a real terminal; only a test's own
  // terminal stand-in is used.
  if (ops.consoleIsTerminal == LinuxPlatform().consoleIsTerminal)
    ops.consoleIsTerminal = NoTerminal;
  g_console.clear();
  ResetSamTransport();
  const int status = RunKestro(commandTail);
  EXPECT_EQ(status, 0);
  ops.consoleWrite = savedWrite;
  ops.consoleIsTerminal = savedTerminal;
  if (cwd[0] != '\0' && ::chdir(cwd) != 0) ADD_FAILURE() << "chdir back";
  return g_console;
}

// ExecChild's change to user 65534 needs root; without it a run with asNobody ends with status
// 126.
bool CanDropPrivileges() { return ::geteuid() == 0; }

std::string KestroBinary() { return KESTRO_BINARY; }
std::string KestroFaultsBinary() { return KESTRO_FAULTS_BINARY; }
std::string SourceDir() { return KESTRO_SOURCE_DIR; }

namespace {

// nobody must reach the binary it runs, but a build tree may lie below a
// private directory (mktemp -d makes 0700): runs as nobody start a copy
// kept in a directory of the test process's own.
std::string BinaryForNobody(const std::string& binary) {
  // Static, so the copies serve every later run and are removed when the test process exits.
  static TempDir copies;
  static std::map<std::string, std::string> made;
  auto it = made.find(binary);
  if (it != made.end()) return it->second;
  // The running number keeps equal file names apart: /a/kestro and /b/kestro become 0-kestro and
  // 1-kestro.
  const std::string copy = copies.File(std::to_string(made.size()) + "-" +
                                       std::filesystem::path(binary).filename().string());
  std::error_code error;
  std::filesystem::copy_file(binary, copy, error);
  EXPECT_FALSE(error) << "cannot copy " << binary << ": " << error.message();
  ::chmod(copy.c_str(), 0755);
  return made.emplace(binary, copy).first->second;
}

// The test's environment for a run, without its SAM API settings: a run
// sees SAM only where `options` places it.
std::vector<std::string> RunEnvironment(const std::string& dir, const RunOptions& options) {
  std::vector<std::string> env;
  bool dirSet = false;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    if (entry.rfind("SAMAPI=", 0) == 0 || entry.rfind("SAMAPI_DIR=", 0) == 0) continue;
    env.push_back(entry);
  }
  for (const auto& [key, value] : options.env) {
    env.push_back(key + "=" + value);
    if (key == "SAMAPI_DIR") dirSet = true;
  }
  // Points at a name below `dir` that nothing here creates, so a run without its own SAMAPI_DIR
  // does not fall back on a default place.
  if (!dirSet) env.push_back("SAMAPI_DIR=" + dir + "/.no-sam-here");
  return env;
}

// The run's standard output (a pipe, or a pseudo-terminal that is its
// standard input too) and, where asked for, a standard input that stays
// open.
struct RunChannels {
  // Index 0 is the parent's end and 1 the child's; with a terminal these are the master and the
  // slave side.
  int out[2] = {-1, -1};
  int in[2] = {-1, -1};
};

bool OpenChannels(RunOptions::Input input, RunChannels* ch) {
  if (input == RunOptions::Input::kTerminal) {
    // O_NOCTTY keeps the terminal from becoming the test process's controlling one. grantpt and
    // unlockpt must succeed before the slave side can be opened.
    const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0) {
      ADD_FAILURE() << "no pseudo-terminal";
      return false;
    }
    ch->out[0] = terminal;
    ch->out[1] = ::open(::ptsname(terminal), O_RDWR | O_NOCTTY | O_CLOEXEC);
  } else if (::pipe2(ch->out, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return false;
  }
  // Nothing is written to this pipe. Run holds the write end until the output ends, so the
  // program's read of standard input blocks instead of meeting end of file.
  if (input == RunOptions::Input::kOpenPipe && ::pipe2(ch->in, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe failed";
    return false;
  }
  return true;
}

// In the child: its standard input and output, directory and limits, then
// the program.
[[noreturn]] void ExecChild(const std::string& dir, const std::string& binary,
                            const std::vector<char*>& argv, const std::vector<char*>& envp,
                            const RunOptions& options, const RunChannels& ch) {
  ::dup2(ch.out[1], STDOUT_FILENO);
  if (options.input == RunOptions::Input::kTerminal) {
    ::dup2(ch.out[1], STDIN_FILENO);
  } else if (options.input == RunOptions::Input::kOpenPipe) {
    ::dup2(ch.in[0], STDIN_FILENO);
  } else {
    const int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
  }
  // _exit rather than exit: the forked child must not run the test process's static destructors,
  // which would remove the directory of BinaryForNobody, nor flush its copied stdio buffers.
  if (::chdir(dir.c_str()) != 0) ::_exit(127);
  // A value of 0 or less keeps the inherited limit. Soft and hard limit are set alike, so an
  // unprivileged program cannot raise it again.
  const auto limit = [](int resource, long value) {
    if (value <= 0) return;
    const rlimit l{static_cast<rlim_t>(value), static_cast<rlim_t>(value)};
    ::setrlimit(resource, &l);
  };
  // Set after /dev/null is opened, as a low descriptor limit could make that open fail.
  limit(RLIMIT_FSIZE, options.fileSizeLimit);
  limit(RLIMIT_AS, options.addressSpaceLimit);
  limit(RLIMIT_NOFILE, options.descriptorLimit);
  if (options.asNobody) {
    // The group goes first: once the user is no longer root, the process may not change its group.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(126);
  }
  ::execve(binary.c_str(), argv.data(), envp.data());
  ::_exit(127);
}

// Reads what the child writes until it closes its output, or kills it
// once `timeoutMs` after `start` have passed. True when it was killed.
bool ReadScreen(int fd, pid_t pid, double start, int timeoutMs, std::string* screen) {
  char chunk[4096];
  for (;;) {
    const double left = timeoutMs / 1000.0 - (MonotonicSeconds() - start);
    if (left <= 0) {
      ::kill(pid, SIGKILL);
      return true;
    }
    pollfd pfd{fd, POLLIN, 0};
    // The added 1 rounds up: with 0.4 ms left the cast gives 0, and poll would return at once and
    // spin until the deadline.
    const int ready = ::poll(&pfd, 1, static_cast<int>(left * 1000) + 1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // a pseudo-terminal ends with EIO
    screen->append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace

RunResult Run(const std::string& dir, const std::vector<std::string>& args,
              const RunOptions& options) {
  RunResult result;
  std::string binary = options.binary.empty() ? KestroBinary() : options.binary;
  if (options.asNobody) binary = BinaryForNobody(binary);
  std::vector<std::string> env = RunEnvironment(dir, options);
  // Built before the fork, so the child need not allocate. The pointers borrow from `binary`,
  // `args` and `env`, which must stay unchanged until the exec.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(binary.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  RunChannels ch;
  if (!OpenChannels(options.input, &ch)) return result;
  const double start = MonotonicSeconds();
  const pid_t pid = ::fork();
  if (pid == 0) ExecChild(dir, binary, argv, envp, options, ch);
  // The parent's copies of the child's ends are closed before reading; an open write end here
  // would keep the pipe from ever ending, and the run would last until its time-out.
  if (ch.in[0] >= 0) ::close(ch.in[0]);
  ::close(ch.out[1]);
  const bool killed = ReadScreen(ch.out[0], pid, start, options.timeoutMs, &result.screen);
  ::close(ch.out[0]);
  // Closed before the wait, so a program that has ended its output but still reads standard input
  // meets end of file and can finish.
  if (ch.in[1] >= 0) ::close(ch.in[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.seconds = MonotonicSeconds() - start;
  result.timedOut = killed;
  // Stays at its default when the run was killed or died by a signal; timedOut tells the two
  // apart.
  if (!killed && WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  return result;
}

}  // namespace kestro::testing
