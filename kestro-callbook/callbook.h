// kestro-callbook: the callbook server that JNOS2's `callbook` command and
// its mailbox's `Q` ask on TCP port 1235, one connection per request (from
// inetd or a systemd socket with Accept=yes).
#ifndef KESTRO_KESTRO_CALLBOOK_CALLBOOK_H_
#define KESTRO_KESTRO_CALLBOOK_CALLBOOK_H_

#include <cstdint>
#include <string>

namespace kestro::adapter {

inline constexpr int kDefaultCallbookSeconds = 10;
// A request line longer than this is no request.
inline constexpr std::size_t kMaxCallbookLine = 256;

// The request line as read, without its end: at most kMaxCallbookLine
// bytes of it, and whether more were dropped.
struct CallbookLine {
  std::string text;
  bool tooLong = false;
};

// Reads the first line from `in` (ended by CR or LF) through the
// platform's poll and read, until `deadline` (Platform().monotonicMs()).
// False when no whole line came by then, or the read failed.
bool ReadCallbookLine(int in, std::int64_t deadline, CallbookLine* line);

// Answers one connection on `in` and `out`: the first line (ended by CR
// or LF, in any case) is a call, which kestro answers as a lookup, or a
// search ("S LAST,..." or a call pattern); the answer goes out with CR LF
// line ends and without a 0FFh byte (a telnet command to JNOS), and the
// connection ends at once. A connection that sends no whole line within
// `seconds`, or whose answer is not out by then, ends unanswered. No user
// call arrives, so kestro is asked without one. Returns 0.
int RunCallbook(int in, int out, int seconds);

// The answer's bytes as they go out: LF and CR LF become CR LF, a CR
// alone too, and 0FFh bytes are dropped.
std::string CallbookOutput(const std::string& reply);

// Options: --timeout SECONDS. Exit status 0 (missing or broken settings
// are told to the user and to standard error), 2 for a usage error.
int CallbookMain(int argc, char** argv);

}  // namespace kestro::adapter

#endif  // KESTRO_KESTRO_CALLBOOK_CALLBOOK_H_
