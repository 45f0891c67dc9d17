// kestro-callbook: the callbook server that JNOS2's `callbook` command and
// its mailbox's `Q` ask on TCP port 1235, one connection per request (from
// inetd or a systemd socket with Accept=yes).
#ifndef KESTRO_KESTRO_CALLBOOK_CALLBOOK_H_
#define KESTRO_KESTRO_CALLBOOK_CALLBOOK_H_

#include <cstdint>
#include <string>
#include <string_view>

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

// Adds the bytes of `block` before its first CR or LF to the line, as
// many as fit in kMaxCallbookLine (tooLong when some do not). True when
// the block holds that line end: the line is whole.
bool TakeCallbookBlock(std::string_view block, CallbookLine* line);

// The most bytes one read asks for.
inline constexpr std::size_t kCallbookReadBlock = 16384;

// Reads the first line from `in` through the platform's poll and read, a
// block at a time, until `deadline` (Platform().monotonicMs()). The line
// ends at CR or LF, or at the end of the input (the client's shutdown),
// which is no line when not a byte came. Bytes past kMaxCallbookLine are
// read and dropped, and those after the line end are not looked at. False
// when no line came by the deadline, or the read failed.
bool ReadCallbookLine(int in, std::int64_t deadline, CallbookLine* line);

// Answers one connection on `in` and `out`: the first line
// (ReadCallbookLine), in any case, is a call, which kestro answers as a
// lookup, or a search ("S LAST,..." or a call pattern); a line too long
// gets kestro's hint. The answer goes out with CR LF line ends and
// without a 0FFh byte (a telnet command to JNOS), and the connection ends
// at once. A connection that sends no line within `seconds`, or whose
// answer is not out by then, ends unanswered. No user call arrives, so
// kestro is asked for kAnonymousUser. Returns 0.
int RunCallbook(int in, int out, int seconds);

// The answer's bytes as they go out: LF and CR LF become CR LF, a CR
// alone too, and 0FFh bytes are dropped.
std::string CallbookOutput(const std::string& reply);

// Options: --timeout SECONDS. Exit status 0 (missing or broken settings
// are told to the user and to standard error), 2 for a usage error.
int CallbookMain(int argc, char** argv);

}  // namespace kestro::adapter

#endif  // KESTRO_KESTRO_CALLBOOK_CALLBOOK_H_
