#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "adapter/adapter.h"
#include "platform/platform.h"

extern char** environ;

namespace kestro::adapter {
namespace {

struct ChildResult {
  bool started = false;
  bool timedOut = false;
  int status = 0;  // waitpid status
  std::string output;
  std::string error;
};

// The environment for kestro: ours, with SAMAPI and SAMAPI_DIR from the
// settings in place of ours where they set them.
std::vector<std::string> KestroEnvironment(const AdapterSettings& settings) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const bool samapi = text.compare(0, 7, "SAMAPI=") == 0;
    const bool samapiDir = text.compare(0, 11, "SAMAPI_DIR=") == 0;
    if ((samapi && !settings.samapi.empty()) || (samapiDir && !settings.samapiDir.empty()))
      continue;
    env.push_back(text);
  }
  if (!settings.samapi.empty()) env.push_back("SAMAPI=" + settings.samapi);
  if (!settings.samapiDir.empty()) env.push_back("SAMAPI_DIR=" + settings.samapiDir);
  return env;
}

// The spawn's file actions: standard input /dev/null, standard output
// (and with `mergeStderr` standard error) to `out`, every other
// descriptor closed, `dir` (empty: here) as the working directory.
void SetChildFiles(posix_spawn_file_actions_t* actions, int out, bool mergeStderr,
                   const std::string& dir) {
  posix_spawn_file_actions_init(actions);
  posix_spawn_file_actions_addopen(actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions, out, STDOUT_FILENO);
  if (mergeStderr) posix_spawn_file_actions_adddup2(actions, out, STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(actions, dir.c_str());
}

// The spawn's attributes: no signal blocked, SIGPIPE and SIGCHLD at their
// defaults, and a process group of the child's own.
void SetChildAttributes(posix_spawnattr_t* attributes) {
  posix_spawnattr_init(attributes);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);
  posix_spawnattr_setsigmask(attributes, &none);
  posix_spawnattr_setsigdefault(attributes, &defaults);
  posix_spawnattr_setpgroup(attributes, 0);
  posix_spawnattr_setflags(attributes,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
}

// Pointers to the strings' bytes, ended by a null pointer, for exec.
std::vector<char*> ExecVector(const std::vector<std::string>& strings) {
  std::vector<char*> vector;
  vector.reserve(strings.size() + 1);
  for (const std::string& text : strings) vector.push_back(const_cast<char*>(text.c_str()));
  vector.push_back(nullptr);
  return vector;
}

// Starts the child with its output to `out` (see RunChild): 0 with `*pid`
// set, else posix_spawn's errno.
int SpawnChild(const std::vector<std::string>& argv, const std::vector<std::string>* env,
               const std::string& dir, bool mergeStderr, int out, pid_t* pid) {
  posix_spawn_file_actions_t actions;
  SetChildFiles(&actions, out, mergeStderr, dir);
  posix_spawnattr_t attributes;
  SetChildAttributes(&attributes);
  std::vector<char*> args = ExecVector(argv);
  std::vector<char*> envp;
  if (env != nullptr) envp = ExecVector(*env);
  const int spawned = ::posix_spawn(pid, argv[0].c_str(), &actions, &attributes, args.data(),
                                    env != nullptr ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return spawned;
}

// Reads `fd` until its end or `deadline`, keeping at most `limit` bytes
// in `result->output`; sets `result->timedOut` at the deadline.
void CollectOutput(int fd, std::size_t limit, std::int64_t deadline, ChildResult* result) {
  for (;;) {
    const std::int64_t left = deadline - Platform().monotonicMs();
    if (left <= 0) {
      result->timedOut = true;
      return;
    }
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    const std::size_t room = limit - std::min(limit, result->output.size());
    result->output.append(buf, std::min(room, static_cast<std::size_t>(n)));
  }
}

// Waits until `pid` has exited, without reaping it, or until `deadline`
// (setting `result->timedOut`). True when it exited.
bool AwaitExit(pid_t pid, std::int64_t deadline, ChildResult* result) {
  while (!result->timedOut) {
    siginfo_t info{};
    const int done = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (done == 0 && info.si_pid == pid) return true;
    if (done < 0 && errno != EINTR) {
      result->error = std::string("waitid: ") + std::strerror(errno);
      return false;
    }
    if (Platform().monotonicMs() >= deadline) {
      result->timedOut = true;
    } else {
      ::usleep(1000);
    }
  }
  return false;
}

// Kills the child's group, whatever a wrapper started going with it, then
// the child itself when it has not exited, and reaps it. Until it is
// reaped its pid, and so the group's id, cannot be reused.
void KillAndReap(pid_t pid, bool exited, int* status) {
  ::kill(-pid, SIGKILL);
  if (!exited) ::kill(pid, SIGKILL);
  while (::waitpid(pid, status, 0) < 0 && errno == EINTR) {
  }
}

// Starts argv[0] in `dir` (empty: here) with `env` (null: ours), in a
// process group of its own, standard input /dev/null, standard output (and
// with `mergeStderr` standard error) into a pipe, every other descriptor
// closed. Collects at most `limit` bytes, kills the whole group past
// `timeoutMs`, and always reaps the child.
ChildResult RunChild(const std::vector<std::string>& argv, const std::vector<std::string>* env,
                     const std::string& dir, bool mergeStderr, std::size_t limit, int timeoutMs) {
  ChildResult result;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    result.error = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  pid_t pid = 0;
  const int spawned = SpawnChild(argv, env, dir, mergeStderr, pipeFds[1], &pid);
  ::close(pipeFds[1]);
  if (spawned != 0) {
    ::close(pipeFds[0]);
    result.error = "cannot start " + argv[0] + ": " + std::strerror(spawned);
    return result;
  }
  result.started = true;
  const std::int64_t deadline = Platform().monotonicMs() + timeoutMs;
  CollectOutput(pipeFds[0], limit, deadline, &result);
  ::close(pipeFds[0]);
  // The output is closed; the child is about to end, or is killed.
  const bool exited = AwaitExit(pid, deadline, &result);
  KillAndReap(pid, exited, &result.status);
  return result;
}

// The first line of a child's screen output, without control bytes, for a
// sysop line.
std::string FirstLine(const std::string& output) {
  std::string line;
  for (const char c : output) {
    if (c == '\n') {
      if (!line.empty()) break;
      continue;
    }
    if (static_cast<unsigned char>(c) >= 0x20) line += c;
    if (line.size() >= 200) break;
  }
  return line;
}

// Why a reply file that is not this run's kestro's own is refused, for
// the sysop.
const char* RefusalReason(PrivateFileCheck check) {
  switch (check) {
    case PrivateFileCheck::kLink:
      return "a symbolic link";
    case PrivateFileCheck::kNotOrdinary:
      return "not an ordinary file";
    case PrivateFileCheck::kOtherOwner:
      return "another user's file";
    case PrivateFileCheck::kOpenToOthers:
      return "open to its group or others";
    case PrivateFileCheck::kMoreNames:
      return "a file with another name (a hard link)";
    case PrivateFileCheck::kPrivate:
      break;
  }
  return "not kestro's own";
}

}  // namespace

std::string OwnDirectory() {
  char path[4096];
  const ssize_t n = Platform().readLink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return ".";
  std::string exe(path, static_cast<std::size_t>(n));
  const std::size_t slash = exe.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : exe.substr(0, slash);
}

std::string KestroPath(const AdapterSettings& settings) {
  if (!settings.kestro.empty()) return settings.kestro;
  const std::string dir = OwnDirectory();
  return (dir == "/" ? "" : dir) + "/kestro";
}

std::string UniqueReplyBase() {
  unsigned char bytes[8] = {};
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof bytes) {
    // No random source: the process id and the clock still tell runs apart.
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    const auto mix = static_cast<std::uint64_t>(::getpid()) << 40 ^
                     static_cast<std::uint64_t>(ts.tv_sec) << 20 ^
                     static_cast<std::uint64_t>(ts.tv_nsec);
    for (std::size_t i = 0; i < sizeof bytes; ++i)
      bytes[i] = static_cast<unsigned char>(mix >> (8 * i));
  }
  static const char kHex[] = "0123456789ABCDEF";
  std::string base = "KW";
  for (const unsigned char b : bytes) {
    base += kHex[b >> 4];
    base += kHex[b & 15];
  }
  return base;
}

bool AskKestro(const AdapterSettings& settings, const std::string& call, const std::string& request,
               std::string* reply, std::string* error, int timeoutMs) {
  std::string base;
  std::string replyPath;
  for (int attempt = 0; attempt < 4; ++attempt) {
    base = UniqueReplyBase();
    replyPath = settings.workdir + "/" + base + ".OUT";
    if (!ExactNameExists(replyPath)) break;
  }
  std::vector<std::string> argv = {KestroPath(settings)};
  for (std::string& arg : KestroArguments(base, call, request)) argv.push_back(std::move(arg));

  const std::vector<std::string> env = KestroEnvironment(settings);
  const ChildResult run = RunChild(argv, &env, settings.workdir, true, 4096, timeoutMs);
  bool ok = false;
  if (!run.started) {
    *error = run.error;
  } else if (run.timedOut) {
    *error = "kestro ran past " + std::to_string(timeoutMs) + " ms and was killed";
  } else {
    int fd = -1;
    PrivateFileCheck check = PrivateFileCheck::kPrivate;
    const int err = OpenPrivateFile(replyPath, &fd, &check);
    if (err == ENOENT) {
      *error = "kestro gave no reply";
      const std::string screen = FirstLine(run.output);
      if (!screen.empty()) *error += ": " + screen;
    } else if (err == EPERM) {
      *error = "reply file " + replyPath + " refused: " + RefusalReason(check);
    } else if (err != 0) {
      *error = "cannot open " + replyPath + ": " + std::strerror(err);
    } else {
      reply->clear();
      char buf[8192];
      for (;;) {
        const ssize_t n = Platform().read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          ok = n == 0;
          if (!ok) *error = "cannot read " + replyPath + ": " + std::strerror(errno);
          break;
        }
        const std::size_t room = kMaxReplyBytes - std::min(kMaxReplyBytes, reply->size());
        reply->append(buf, std::min(room, static_cast<std::size_t>(n)));
        if (room == 0) {
          ok = true;
          break;
        }
      }
      Platform().close(fd);
    }
  }
  (void)DeleteFile(replyPath);
  return ok;
}

bool RunCapture(const std::vector<std::string>& argv, std::size_t limit, int timeoutMs,
                std::string* output, std::string* error) {
  const ChildResult run = RunChild(argv, nullptr, std::string(), false, limit, timeoutMs);
  if (!run.started) {
    *error = run.error;
    return false;
  }
  if (run.timedOut) {
    *error = argv[0] + " ran past " + std::to_string(timeoutMs) + " ms and was killed";
    return false;
  }
  if (!run.error.empty()) {
    *error = run.error;
    return false;
  }
  *output = run.output;
  if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0) {
    *error = argv[0] + " failed";
    const std::string screen = FirstLine(run.output);
    if (!screen.empty()) *error += ": " + screen;
    return false;
  }
  return true;
}

}  // namespace kestro::adapter
