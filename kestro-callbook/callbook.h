// kestro-callbook: the callbook server that JNOS2's `callbook` command and
// its mailbox's `Q` ask on TCP port 1235, one connection per request (from
// inetd or a systemd socket with Accept=yes).
#ifndef KESTRO_KESTRO_CALLBOOK_CALLBOOK_H_
#define KESTRO_KESTRO_CALLBOOK_CALLBOOK_H_

#include <string>

namespace kestro::adapter {

inline constexpr int kDefaultCallbookSeconds = 10;
// A request line longer than this is no request.
inline constexpr std::size_t kMaxCallbookLine = 256;

// Answers one connection on `in` and `out`: the first line (ended by CR
// or LF, in any case) is a call, which kestro answers as a lookup, or a
// search ("S LAST,..." or a call pattern); the answer goes out with CR LF
// line ends and without a 0FFh byte (a telnet command to JNOS), and the
// connection ends at once. A connection that sends no whole line within
// `seconds`, or whose answer is not out by then, ends unanswered. No user
// call arrives, so kestro is asked for kCallbookUser. Returns 0.
int RunCallbook(int in, int out, int seconds);

// Who asks, where kestro's answers name the user ("Sorry, FRIEND, no Wpage
// data on file for Q9ZZZ"): JNOS sends no user call. Not a call sign (it
// has no digit), so SAM knows no first name for it.
inline constexpr char kCallbookUser[] = "FRIEND";

// The answer's bytes as they go out: LF and CR LF become CR LF, a CR
// alone too, and 0FFh bytes are dropped.
std::string CallbookOutput(const std::string& reply);

// Options: --timeout SECONDS. Exit status 0 (missing or broken settings
// are told to the user and to standard error), 2 for a usage error.
int CallbookMain(int argc, char** argv);

}  // namespace kestro::adapter

#endif  // KESTRO_KESTRO_CALLBOOK_CALLBOOK_H_
