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

// A system log of our own: a datagram socket bound at `path`, as
// /dev/log is, for programs built to log there.
struct LogSink {
  explicit LogSink(std::string path);
  ~LogSink();
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;
  // The messages received so far, waiting up to `ms` for the first.
  std::vector<std::string> Messages(int ms = 2000);
  std::string path;
  int fd = -1;
};

// The text of a syslog message after its "<PRI>" and time stamp:
// "IDENT[PID]: TEXT" becomes "IDENT: TEXT"; the priority is checked to be
// facility daemon, priority err.
std::string LogLine(const std::string& message);

// LinBPQ 6.0.25.23 running one PG program for one user line, as its
// BBSUtilities.c does: execve("/bin/sh", {"sh", "-c", "PROGRAM CALL LEVEL
// 0 0 TEXT"}, NULL) in a process group of its own, standard output and
// error on one pipe, read after the shell ends; the shell alone is
// SIGKILLed after 5 s ("PG Program Looping"). TEXT is the line cut at ";",
// without CR, at most 80 bytes.
struct LinBpqPgRun {
  int status = -1;       // the exit status; -1 killed
  bool looping = false;  // killed after 5 s
  std::string out;       // what the user gets, CR made CR LF as telnet does
  double seconds = 0;
};
LinBpqPgRun RunLinBpqPg(const std::string& program, const std::string& call, int level,
                        const std::string& text, const std::string& dir = "/");

// A user's PG session on LinBPQ: `lines` typed one after the other, the
// first one "PG NAME WORDS" with NAME dropped and WORDS cut as 6.0.25.23
// cuts the first line of a session ((length + 1) - 6 bytes; words under 5
// bytes whole). Runs while the program exits 1 (level + 1 each time); 0
// or 2 ends it. The runs made.
std::vector<LinBpqPgRun> LinBpqPgSession(const std::string& program, const std::string& call,
                                         const std::vector<std::string>& lines);

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeTcpPort();

// The UTC day of `t` as White Pages dates are written: YYMMDD.
std::string YyMmDd(time_t t);

// True once something accepts on 127.0.0.1:`port`, within `seconds`; false
// at once when the process `server` has ended.
bool WaitForListener(int port, double seconds, pid_t server);

// One telnet user of a BBS on 127.0.0.1 (FBB, LinBPQ): the bytes sent as
// given, the bytes received kept until a mark is waited for.
struct TelnetUser {
  explicit TelnetUser(int port);  // connects, trying for 20 s
  ~TelnetUser();
  TelnetUser(const TelnetUser&) = delete;
  TelnetUser& operator=(const TelnetUser&) = delete;
  void Send(const std::string& bytes) const;
  // Everything up to and including the first of `marks` to come (its index
  // in `*which`), or, with a test failure, all that came within `seconds`
  // (`*which` is then marks.size()).
  std::string UntilAny(const std::vector<std::string>& marks, std::size_t* which,
                       double seconds = 15);
  std::string Until(const std::string& mark, double seconds = 15);
  // True when the BBS closes the connection within `seconds`; what came
  // before is kept in `pending`.
  bool UntilClosed(double seconds = 15);
  int fd = -1;
  std::string pending;
};

}  // namespace kestro::testing

#endif  // KESTRO_ADAPTER_ADAPTER_TESTING_H_
