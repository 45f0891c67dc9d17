/*
 * Serves one request on a pair of descriptors and then ends the output. CallbookMain turns the
 * arguments into a time limit, and RunCallbook makes of it a single deadline that reading and
 * writing share, so a slow request leaves less time for sending the answer. ReadCallbookLine feeds
 * each block to TakeCallbookBlock until the line is whole; the classified line is then answered,
 * and CallbookOutput rewrites the reply for the wire just before it is sent.
 */
#include "kestro-callbook/callbook.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "adapter/adapter.h"
#include "platform/platform.h"

namespace kestro::adapter {
namespace {

constexpr char kProgram[] = "kestro-callbook";

constexpr char kHelp[] =
    "Usage: kestro-callbook [--timeout SECONDS]\n"
    "The callbook server for JNOS2 (TCP port 1235), on standard input and\n"
    "output: reads one call, or a search, and answers it, then closes.\n"
    "Settings: $KESTRO_PG_CONF, else the build-time default.\n"
    "\n"
    "--timeout SECONDS  the most a connection may last (default 10)\n"
    "--help             print this help and exit\n"
    "--version          print the version and exit\n";

// Writes all bytes before the deadline; false when it passed.
bool WriteBefore(int fd, const std::string& bytes, std::int64_t deadline) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A full buffer is waited out only for the time left. The result of poll does not matter:
      // the next write either moves on, fails for good, or comes back here to find the deadline
      // passed.
      const std::int64_t left = deadline - Platform().monotonicMs();
      if (left <= 0) return false;
      pollfd p{fd, POLLOUT, 0};
      (void)::poll(&p, 1, static_cast<int>(left));
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

bool TakeCallbookBlock(std::string_view block, CallbookLine* line) {
  const std::size_t end = block.find_first_of("\r\n");
  const std::string_view part = block.substr(0, end);
  // The inner min keeps the unsigned subtraction from wrapping. With 200 bytes held, room is 56,
  // so a part of 57 bytes adds 56 and sets tooLong.
  const std::size_t room = kMaxCallbookLine - std::min(line->text.size(), kMaxCallbookLine);
  line->text.append(part.substr(0, room));
  if (part.size() > room) line->tooLong = true;
  return end != std::string_view::npos;
}

bool ReadCallbookLine(int in, std::int64_t deadline, CallbookLine* line) {
  char block[kCallbookReadBlock];
  bool any = false;
  for (;;) {
    // Worked out anew on each pass, so a client that trickles bytes cannot stretch the deadline.
    const std::int64_t left = deadline - Platform().monotonicMs();
    if (left <= 0) return false;
    pollfd p{in, POLLIN, 0};
    const int ready = Platform().poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = Platform().read(in, block, sizeof block);
    // Readiness may be gone by the time of the read; polling again keeps the wait bounded.
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return false;
    // The connection's end ends a last line that has no line end.
    if (n == 0) return any;
    any = true;
    if (TakeCallbookBlock(std::string_view(block, static_cast<std::size_t>(n)), line)) return true;
  }
}

std::string CallbookOutput(const std::string& reply) {
  std::string out;
  out.reserve(reply.size() + reply.size() / 16);
  for (std::size_t i = 0; i < reply.size(); ++i) {
    const char c = reply[i];
    // Plain char may be signed, and without the cast the comparison with 0xFF would then never
    // hold.
    if (static_cast<unsigned char>(c) == 0xFF) continue;
    if (c == '\r') {
      // Steps over the LF of a pair, which would otherwise give a second line end.
      if (i + 1 < reply.size() && reply[i + 1] == '\n') ++i;
      out += "\r\n";
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  return out;
}

int RunCallbook(int in, int out, int seconds) {
  // Widened before multiplying, so the product is not computed in int.
  const std::int64_t deadline = Platform().monotonicMs() + std::int64_t{seconds} * 1000;
  CallbookLine line;
  if (!ReadCallbookLine(in, deadline, &line)) return 0;
  AdapterSettings settings;
  std::string error;
  std::string reply;
  if (!LoadSettings(SettingsPath(), &settings, &error)) {
    SysopLine(kProgram, error);
    reply = std::string(kNotConfiguredLine) + "\n";
  } else {
    // Asked as a session's line, but JNOS has no session to tell about:
    // help is kestro's own.
    settings.help[static_cast<int>(UserPath::kSession)].clear();
    // An overlong line is not classified, because its kept first 256 bytes could otherwise be
    // answered as a request the client never sent.
    const Request request = line.tooLong
                                ? Request{RequestKind::kOther, std::string(), SearchQuery()}
                                : ClassifyRequest({line.text});
    reply = AnswerRequest(settings, kProgram, UserPath::kSession, kAnonymousUser, request);
  }
  (void)WriteBefore(out, CallbookOutput(reply), deadline);
  // The client shows the answer until the connection ends: end it now.
  (void)::shutdown(out, SHUT_WR);
  return 0;
}

int CallbookMain(int argc, char** argv) {
  PrepareProcess();
  int seconds = kDefaultCallbookSeconds;
  const int status = ParseSecondsArgs(argc, argv, kProgram, kHelp, "--timeout", 60, &seconds);
  // Zero or more is a final exit status; a negative one means go on and serve.
  if (status >= 0) return status;
  return RunCallbook(STDIN_FILENO, STDOUT_FILENO, seconds);
}

}  // namespace kestro::adapter
