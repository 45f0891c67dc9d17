#include "kestro-session/session.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "adapter/adapter.h"
#include "common/text.h"
#include "platform/platform.h"

namespace kestro::adapter {
namespace {

constexpr char kProgram[] = "kestro-session";

constexpr char kHelp[] =
    "Usage: kestro-session [--idle SECONDS]\n"
    "A White Pages session on standard input and output, for LinBPQ's\n"
    "APPLICATION ports: the first line is the user's call, each further\n"
    "line a request; B, BYE or Q ends it.\n"
    "Settings: $KESTRO_PG_CONF, else the build-time default.\n"
    "\n"
    "--idle SECONDS  end a session idle this long (default 600)\n"
    "--help          print this help and exit\n"
    "--version       print the version and exit\n";

}  // namespace

bool LineCutter::Feed(char c) {
  // The CR has already ended this line, so its LF must not count as an empty one. afterCr outlives
  // a read, which covers a pair split over two reads.
  if (c == '\n' && afterCr) {
    afterCr = false;
    return false;
  }
  afterCr = c == '\r';
  if (c == '\r' || c == '\n') return true;
  // Byte 257 and later ones are dropped but still scanned for the line end, so memory stays
  // bounded and the next line starts clean.
  if (line.size() < kMaxSessionLine) {
    line += c;
  } else {
    tooLong = true;
  }
  return false;
}

bool WriteWithin(int fd, const std::string& bytes, int idleSeconds) {
  std::size_t done = 0;
  std::int64_t since = Platform().monotonicMs();
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      // Progress restarts the clock: a slow peer may take longer than idleSeconds in all, as long
      // as it keeps taking bytes.
      since = Platform().monotonicMs();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    const std::int64_t left =
        static_cast<std::int64_t>(idleSeconds) * 1000 - (Platform().monotonicMs() - since);
    if (left <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    // Waits of over 60 s are done in slices, and the loop works out the time left again after
    // each.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, 60000)));
    if (ready < 0 && errno != EINTR) return false;
    // Without this, poll would report the dead descriptor at once each time and the loop would
    // spin until the limit.
    if (ready > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 &&
        (p.revents & POLLOUT) == 0)
      return false;
  }
  return true;
}

int RunSession(int in, int out, int idleSeconds) {
  AdapterSettings settings;
  std::string error;
  // Writes wait at most the idle time for a peer that takes no bytes.
  const int flags = ::fcntl(out, F_GETFL);
  if (flags >= 0) (void)::fcntl(out, F_SETFL, flags | O_NONBLOCK);
  if (!LoadSettings(SettingsPath(), &settings, &error)) {
    SysopLine(kProgram, error);
    (void)WriteWithin(out, std::string(kNotConfiguredLine) + "\r", idleSeconds);
    return 1;
  }
  LineCutter cutter;
  bool haveCall = false;
  std::string call;
  // One line: false when the session ends.
  auto serve = [&](const std::string& line, bool tooLong) {
    if (!haveCall) {
      haveCall = true;
      call = tooLong ? std::string() : CutUserCall(line);
      return WriteWithin(out, std::string(kDialogueLine) + "\r", idleSeconds);
    }
    const Request request = tooLong ? Request{RequestKind::kOther, std::string(), SearchQuery()}
                                    : ClassifyRequest({line});
    if (request.kind == RequestKind::kGoodbye) return false;
    const std::string reply = AnswerRequest(settings, kProgram, UserPath::kSession, call, request);
    if (WriteWithin(out, CrLineEnds(reply), idleSeconds)) return true;
    SysopLine(kProgram,
              "the peer took no bytes for " + std::to_string(idleSeconds) + " s: session dropped");
    return false;
  };
  std::int64_t idleSince = Platform().monotonicMs();
  char buf[1024];
  for (;;) {
    const std::int64_t left =
        static_cast<std::int64_t>(idleSeconds) * 1000 - (Platform().monotonicMs() - idleSince);
    if (left <= 0) {
      (void)WriteWithin(out, "Idle time-out, session ended\r", idleSeconds);
      return 0;
    }
    pollfd p{in, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, 60000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return 0;
    if (ready == 0) continue;
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) {
      // A last line without its line end is still a line.
      if (n == 0 && (!cutter.line.empty() || cutter.tooLong))
        (void)serve(cutter.line, cutter.tooLong);
      return 0;
    }
    idleSince = Platform().monotonicMs();
    for (ssize_t i = 0; i < n; ++i) {
      if (!cutter.Feed(buf[i])) continue;
      const std::string line = cutter.line;
      const bool tooLong = cutter.tooLong;
      cutter.line.clear();
      cutter.tooLong = false;
      if (!serve(line, tooLong)) return 0;
    }
  }
}

int SessionMain(int argc, char** argv) {
  PrepareProcess();
  int idle = kDefaultIdleSeconds;
  const int status = ParseSecondsArgs(argc, argv, kProgram, kHelp, "--idle", 86400, &idle);
  // A negative status means carry on. Anything else is already the exit status.
  if (status >= 0) return status;
  return RunSession(STDIN_FILENO, STDOUT_FILENO, idle);
}

}  // namespace kestro::adapter
