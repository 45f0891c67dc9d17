// Test support: the hosts' ways of running Kestro's programs, as observed
// (LinBPQ's PG programs), and the dates of the White Pages files they keep.
#ifndef KESTRO_TESTING_HOSTS_H_
#define KESTRO_TESTING_HOSTS_H_

#include <ctime>
#include <string>
#include <vector>

namespace kestro::testing {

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

// The UTC day of `t` as White Pages dates are written: YYMMDD.
std::string YyMmDd(time_t t);

}  // namespace kestro::testing

#endif  // KESTRO_TESTING_HOSTS_H_
