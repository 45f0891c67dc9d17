/*
 * Runs a program for a test the way the LinBPQ host does, through a shell with a time limit, and
 * shapes its output into what a user would see. LinBpqPgSession feeds lines to RunLinBpqPg one at
 * a time and raises the level while the program exits 1. YyMmDd stands apart and only formats a
 * date.
 */
#include "testing/hosts.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>

#include "testing/testing.h"

namespace kestro::testing {

LinBpqPgRun RunLinBpqPg(const std::string& program, const std::string& call, int level,
                        const std::string& text, const std::string& dir) {
  std::string input;
  // The cut at the semicolon and the dropping of CRs come before the size check, so neither uses
  // up the 80 bytes.
  for (const char c : text.substr(0, text.find(';'))) {
    if (c != '\r') input += c;
  }
  if (input.size() > 80) input.resize(80);
  const std::string command = program + " " + call + " " + std::to_string(level) + " 0 0 " + input;
  LinBpqPgRun run;
  int pipeFds[2];
  // Close-on-exec drops both pipe ends in the shell; the copies that dup2 makes on 1 and 2 do not
  // carry the flag and stay open.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return run;
  }
  const double start = MonotonicSeconds();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipeFds[1], 1);
    ::dup2(pipeFds[1], 2);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    if (::chdir(dir.c_str()) != 0) ::_exit(1);
    ::setpgid(0, 0);
    const char* args[] = {"sh", "-c", command.c_str(), nullptr};
    ::execve("/bin/sh", const_cast<char* const*>(args), nullptr);
    ::_exit(1);
  }
  ::close(pipeFds[1]);
  int status = 0;
  bool ended = false;
  while (MonotonicSeconds() - start < 5.0) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
      break;
    }
    ::usleep(2000);
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    run.looping = true;
  }
  run.seconds = MonotonicSeconds() - start;
  // Read after the end, as fgets() into 128 bytes: a NUL ends a chunk. A
  // child the kill missed may hold the pipe: take only what is there.
  (void)::fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
  std::string bytes;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
    if (n <= 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipeFds[0]);
  // A killed run shows this line alone: what was read is dropped, and status keeps its -1.
  if (run.looping) {
    run.out = "PG Program Looping\r\n";
    return run;
  }
  std::string shown;
  for (std::size_t at = 0; at < bytes.size();) {
    // fgets: up to 127 bytes or through a LF.
    std::size_t end = at;
    while (end < bytes.size() && end - at < 127 && bytes[end] != '\n') ++end;
    // A LF stays with its chunk only when fewer than 127 bytes precede it; otherwise it opens the
    // next chunk.
    if (end < bytes.size() && bytes[end] == '\n' && end - at < 127) ++end;
    const std::string chunk = bytes.substr(at, end - at);
    // What follows a NUL in a chunk is lost, its LF too: ab, NUL, cd, LF, ef shows as abef.
    shown += chunk.substr(0, chunk.find('\0'));
    at = end;
  }
  for (const char c : shown) {
    run.out += c;
    if (c == '\r') run.out += '\n';
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::vector<LinBpqPgRun> LinBpqPgSession(const std::string& program, const std::string& call,
                                         const std::vector<std::string>& lines) {
  std::vector<LinBpqPgRun> runs;
  int level = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string text = lines[i];
    if (i == 0) {
      // "PG NAME WORDS": the words, then the cut of the first line.
      std::size_t at = text.find(' ');
      at = at == std::string::npos ? text.size() : text.find(' ', at + 1);
      text = at == std::string::npos ? std::string() : text.substr(at + 1);
      // ABCDEFG has 7 bytes, and 7 + 1 - 6 leaves AB; five bytes leave nothing.
      if (text.size() >= 5) text.resize(text.size() + 1 - 6);
    }
    runs.push_back(RunLinBpqPg(program, call, level, text));
    // A killed program gives -1 and so ends the session too; its run stays in the result.
    if (runs.back().status != 1) break;
    ++level;
  }
  return runs;
}

std::string YyMmDd(time_t t) {
  // tm_year counts from 1900 and tm_mon from 0, so 105 and 2 are written 05 and 03.
  tm parts{};
  gmtime_r(&t, &parts);
  char text[40];
  (void)std::snprintf(text, sizeof text, "%02d%02d%02d", parts.tm_year % 100, parts.tm_mon + 1,
                      parts.tm_mday);
  return text;
}

}  // namespace kestro::testing
