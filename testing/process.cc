/*
 * Starts programs with posix_spawn, gathers their output and turns their wait status into a plain
 * number. Spawn underlies the rest: RunCaptured reads the child through pipes against a deadline
 * and reaps it with WaitFor, while ChildProcess sends the output to files and keeps the pid until
 * Wait. A pid can be reaped only once; after that the number may belong to another process.
 */
#include "testing/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/testing.h"

extern char** environ;

namespace kestro::testing {

pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const SpawnOptions& options) {
  // The actions run in the child in the order added. Standard error is set after standard output,
  // so that it can follow descriptor 1 into the log. The closefrom comes after the dup2 calls,
  // which still need the higher descriptors. The directory changes last, so a relative log path
  // counts from the parent's directory, but a relative argv[0] from options.dir.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.inputFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, options.inputFd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (options.outputFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, options.outputFd, 1);
  } else if (!options.log.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, options.log.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
  }
  posix_spawn_file_actions_adddup2(&actions, options.errorFd >= 0 ? options.errorFd : 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawn_file_actions_addchdir_np(&actions, options.dir.c_str());
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), envp.data()) != 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int WaitFor(pid_t pid, double seconds) {
  if (pid <= 0) return -1;
  const double end = MonotonicSeconds() + seconds;
  int status = 0;
  while (MonotonicSeconds() < end) {
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    ::usleep(5000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

Captured RunCaptured(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::string& dir, int killMs, bool mergeErr) {
  Captured result;
  int outPipe[2];
  int errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return result;
  }
  SpawnOptions options;
  options.dir = dir;
  options.outputFd = outPipe[1];
  // With mergeErr the child gets no copy of errPipe's write end, so errPipe reads as ended once
  // the parent closes its own, and only outPipe is left to wait for.
  options.errorFd = mergeErr ? outPipe[1] : errPipe[1];
  const double start = MonotonicSeconds();
  const pid_t pid = Spawn(argv, env, options);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  // Counts the pipes not yet at their end. After a failed start it is 0, which skips the loop, and
  // WaitFor gives -1 for such a pid.
  int open = pid > 0 ? 2 : 0;
  while (open > 0) {
    const int left = static_cast<int>(killMs - (MonotonicSeconds() - start) * 1000);
    if (left <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(fds, 2, left) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A finished pipe has fd -1, which poll skips. A hang-up also sets revents; read then gives
      // the remaining bytes before the 0 that ends the pipe.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  for (const pollfd& p : fds) {
    if (p.fd >= 0) ::close(p.fd);
  }
  // The deadline still runs from the start: with killMs 5000 and the output closed after 2 s, the
  // child has 3 s left to exit. A limit of 0 would make WaitFor kill without looking, hence the 1
  // ms.
  const double left = killMs / 1000.0 - (MonotonicSeconds() - start);
  result.status = WaitFor(pid, left > 0 ? left : 0.001);
  result.seconds = MonotonicSeconds() - start;
  return result;
}

std::vector<std::string> ChangedEnvironment(const std::vector<std::string>& changes) {
  std::vector<std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    // Names are compared up to the first "=": HOME=/x and LANG=C, changed by "LANG=" and "X=1",
    // become HOME=/x and X=1.
    bool replaced = false;
    for (const std::string& change : changes)
      replaced = replaced || change.substr(0, change.find('=')) == name;
    if (!replaced) environment.push_back(entry);
  }
  for (const std::string& change : changes)
    if (change.back() != '=') environment.push_back(change);
  return environment;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env, const std::string& cwd,
                           const std::string& outputDir)
    : outFile(outputDir + "/out"), errFile(outputDir + "/err") {
  const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  SpawnOptions options;
  // SpawnOptions starts in "/" by default, so the parent's own directory has to be given as ".".
  options.dir = cwd.empty() ? "." : cwd;
  options.outputFd = out;
  options.errorFd = err;
  if (out >= 0 && err >= 0) {
    pid = Spawn(argv, ChangedEnvironment(env), options);
  } else {
    ADD_FAILURE() << "cannot create the output files in " << outputDir;
  }
  if (out >= 0) ::close(out);
  if (err >= 0) ::close(err);
}

int ChildProcess::Wait() {
  if (pid <= 0) return 127;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Marks the child as reaped, so that Stop and the destructor signal no reused pid; a further
  // Wait gives 127.
  pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int ChildProcess::Stop() {
  // The test matters: kill with pid -1 would signal every process this one may signal.
  if (pid > 0) ::kill(pid, SIGTERM);
  return Wait();
}

ChildProcess::~ChildProcess() {
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    Wait();
  }
}

ProcessResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::string& cwd) {
  // Declared before the child, so the directory is removed only after the child is gone.
  TempDir tmp;
  ChildProcess child(argv, env, cwd, tmp.path);
  ProcessResult r;
  r.status = child.Wait();
  r.out = ReadFile(child.outFile);
  r.err = ReadFile(child.errFile);
  return r;
}

Captured ImportFccFixture(const std::string& samd, const std::string& db, const std::string& dir) {
  return RunCaptured({samd, "import", "--db", db, "--uls", SourceDir() + "/samd/testdata/fcc"}, {},
                     dir, 60000, true);
}

pid_t ServeSamd(const std::string& samd, const std::string& db, const std::string& run,
                const std::string& log) {
  SpawnOptions options;
  options.log = log;
  const pid_t pid = Spawn({samd, "serve", "--db", db}, {"SAMAPI_DIR=" + run}, options);
  const std::string socket = run + "/samapi-99.sock";
  // Up to 500 looks 10 ms apart, about 5 s. The path's existence alone counts as ready, so `run`
  // must not hold a socket file from an earlier server.
  for (int i = 0; i < 500 && ::access(socket.c_str(), F_OK) != 0; ++i) ::usleep(10000);
  if (::access(socket.c_str(), F_OK) == 0) return pid;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

}  // namespace kestro::testing
