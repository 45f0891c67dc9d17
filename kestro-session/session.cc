#include "kestro-session/session.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "adapter/adapter.h"
#include "adapter/search.h"
#include "common/text.h"
#include "common/version.h"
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

constexpr char kGreeting[] =
    "Kestro White Pages: a call sign, ? for help, I for information, B to end\r";

}  // namespace

bool LineCutter::Feed(char c) {
  if (c == '\n' && afterCr) {
    afterCr = false;
    return false;
  }
  afterCr = c == '\r';
  if (c == '\r' || c == '\n') return true;
  if (line.size() < kMaxSessionLine) {
    line += c;
  } else {
    tooLong = true;
  }
  return false;
}

bool IsGoodbye(const std::string& line) {
  std::string word = UpperCased(line);
  TrimBlanks(word);
  return word == "B" || word == "BYE" || word == "Q";
}

int RunSession(int in, int out, int idleSeconds) {
  Settings settings;
  std::string error;
  if (!LoadSettings(SettingsPath(), &settings, &error)) {
    SysopLine(kProgram, error);
    (void)WriteAll(out, std::string(kNotConfiguredLine) + "\r");
    return 1;
  }
  LineCutter cutter;
  bool haveCall = false;
  std::string call;
  std::int64_t idleSince = Platform().monotonicMs();
  char buf[1024];
  for (;;) {
    const std::int64_t left =
        static_cast<std::int64_t>(idleSeconds) * 1000 - (Platform().monotonicMs() - idleSince);
    if (left <= 0) {
      (void)WriteAll(out, "Idle time-out, session ended\r");
      return 0;
    }
    pollfd p{in, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left, 60000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return 0;
    if (ready == 0) continue;
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    idleSince = Platform().monotonicMs();
    for (ssize_t i = 0; i < n; ++i) {
      if (!cutter.Feed(buf[i])) continue;
      const std::string line = cutter.line;
      const bool tooLong = cutter.tooLong;
      cutter.line.clear();
      cutter.tooLong = false;
      if (!haveCall) {
        haveCall = true;
        call = tooLong ? std::string() : CutUserCall(line);
        if (!WriteAll(out, kGreeting)) return 0;
        continue;
      }
      if (!tooLong && IsGoodbye(line)) return 0;
      std::string reply;
      const std::string request = tooLong ? std::string() : CutRequest({line});
      if (IsSearchRequest(request)) {
        reply = SearchReply(request, kInteractiveSearchLimit, &error);
        if (!error.empty()) SysopLine(kProgram, error);
      } else if (!AskKestro(settings, call, request, &reply, &error)) {
        SysopLine(kProgram, error);
        reply = std::string(kNotAvailableLine) + "\r\n";
      }
      if (!WriteAll(out, CrLineEnds(reply))) return 0;
    }
  }
}

int SessionMain(int argc, char** argv) {
  PrepareProcess();
  int idle = kDefaultIdleSeconds;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help") {
      (void)WriteAll(STDOUT_FILENO, kHelp);
      return 0;
    }
    if (arg == "--version") {
      (void)WriteAll(STDOUT_FILENO, VersionText(kProgram));
      return 0;
    }
    if (arg == "--idle" && i + 1 < argc) {
      char* end = nullptr;
      errno = 0;
      const long seconds = std::strtol(argv[++i], &end, 10);
      if (*argv[i] == '\0' || *end != '\0' || errno != 0 || seconds < 1 || seconds > 86400) {
        SysopLine(kProgram, "--idle takes 1 to 86400 seconds");
        return 2;
      }
      idle = static_cast<int>(seconds);
      continue;
    }
    SysopLine(kProgram, "unknown argument " + arg);
    (void)WriteAll(STDERR_FILENO, kHelp);
    return 2;
  }
  return RunSession(STDIN_FILENO, STDOUT_FILENO, idle);
}

}  // namespace kestro::adapter
