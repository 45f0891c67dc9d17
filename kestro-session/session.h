// kestro-session: a White Pages session on standard input and output, for
// LinBPQ's APPLICATION/CMDPORT (one process per connection, from inetd or
// a systemd socket with Accept=yes).
#ifndef KESTRO_KESTRO_SESSION_SESSION_H_
#define KESTRO_KESTRO_SESSION_SESSION_H_

#include <string>

namespace kestro::adapter {

// Lines longer than this are not requests: they get the hint.
inline constexpr std::size_t kMaxSessionLine = 256;
inline constexpr int kDefaultIdleSeconds = 600;

// Cuts lines that end in CR, LF or CR LF out of a byte stream, keeping
// at most kMaxSessionLine bytes of each.
struct LineCutter {
  std::string line;
  bool tooLong = false;
  bool afterCr = false;
  // Feeds one byte; true when it ended a line, which is then in `line`
  // (and `tooLong` tells whether bytes were dropped). The caller clears
  // both before the next byte.
  bool Feed(char c);
};

// Writes all bytes to `fd` (made non-blocking), waiting at most
// `idleSeconds` at a time for the peer to take some. False when it took
// none for that long, or the write failed.
bool WriteWithin(int fd, const std::string& bytes, int idleSeconds);

// The session on descriptors `in` and `out`: the first line is the user's
// call, each further line a request answered at once (a last line
// without its line end too). Ends at a goodbye, the end of input,
// `idleSeconds` without a byte from the peer, or a peer that takes no
// bytes of a reply for that long. Returns the exit
// status.
int RunSession(int in, int out, int idleSeconds);

// Options: --idle SECONDS. Exit status 0, or 1 when the settings are
// missing or broken, 2 for a usage error.
int SessionMain(int argc, char** argv);

}  // namespace kestro::adapter

#endif  // KESTRO_KESTRO_SESSION_SESSION_H_
