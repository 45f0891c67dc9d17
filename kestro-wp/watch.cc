// kestro-wp watch: the host file followed through inotify on its
// directory, with a look at least every round as the fallback.
#include <limits.h>
#include <poll.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kestro-wp/wp_export.h"
#include "platform/platform.h"

namespace kestro::wpexport {
namespace {

// A host file changed this recently may still be being written; the watch
// takes it once it is this old, unchanged between two looks, or closed by
// its writer.
constexpr std::int64_t kSettleNs = std::int64_t{2} * 1000000000;
// After an event without a close (a write into a file its writer keeps
// open), the next look: the file is taken when it is unchanged by then.
constexpr int kQuietMs = 250;

constexpr std::uint32_t kFileEvents =
    IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM;
constexpr std::uint32_t kSelfEvents = IN_DELETE_SELF | IN_MOVE_SELF;
// Events on a directory above a missing one: something was made there.
constexpr std::uint32_t kAncestorEvents = IN_CREATE | IN_MOVED_TO | kSelfEvents;

std::int64_t WallClockNs() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

std::string BaseName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Plural(int n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The inotify watches for one host file: its directory (and, for a file
// reached through a link, the target's directory), or, while the
// directory is missing, the nearest directory above it that exists.
struct Watches {
  Watches() = default;
  Watches(const Watches&) = delete;
  Watches& operator=(const Watches&) = delete;
  ~Watches() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    names.clear();
    ancestor = -1;
  }
  int fd = -1;
  std::vector<std::pair<int, std::string>> names;  // watch, the file's name there
  int ancestor = -1;                               // watch on a directory above a missing one
  std::string resolved;                            // the file's real path when armed
};

// Arms the watches anew; 0, or the errno that leaves only the rounds.
int Arm(const std::string& path, Watches* w) {
  w->Close();
  w->fd = Platform().inotifyInit(IN_NONBLOCK | IN_CLOEXEC);
  if (w->fd < 0) return errno;
  const std::string dir = ParentDirectory(path);
  const int wd = Platform().inotifyAddWatch(w->fd, dir.c_str(), kFileEvents | kSelfEvents);
  if (wd >= 0) {
    w->names.emplace_back(wd, BaseName(path));
    char real[PATH_MAX];
    if (::realpath(path.c_str(), real) != nullptr) {
      w->resolved = real;
      const std::string target = ParentDirectory(w->resolved);
      const int other =
          Platform().inotifyAddWatch(w->fd, target.c_str(), kFileEvents | kSelfEvents);
      if (other >= 0 && other != wd) w->names.emplace_back(other, BaseName(w->resolved));
    } else {
      w->resolved.clear();
    }
    return 0;
  }
  int err = errno;
  if (err != ENOENT && err != ENOTDIR) {
    w->Close();
    return err;
  }
  // The directory is not there yet: wait for it where it will be made.
  std::string above = dir;
  while (err == ENOENT || err == ENOTDIR) {
    const std::string up = ParentDirectory(above);
    if (up == above) break;
    above = up;
    w->ancestor = Platform().inotifyAddWatch(w->fd, above.c_str(), kAncestorEvents);
    err = w->ancestor >= 0 ? 0 : errno;
  }
  if (w->ancestor < 0) {
    w->Close();
    return err;
  }
  return 0;
}

// Reads the pending events: `*look` when one concerns the file, `*closed`
// when its writer closed it (or renamed it into place) after its last
// change, `*rearm` when the watches must be made anew.
void TakeEvents(const Watches& w, bool* look, bool* closed, bool* rearm) {
  alignas(inotify_event) char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(w.fd, buffer, sizeof buffer);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) *rearm = true;
      return;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if ((event->mask & IN_Q_OVERFLOW) != 0) {
        *look = true;
        continue;
      }
      if (event->wd == w.ancestor || (event->mask & (kSelfEvents | IN_IGNORED)) != 0) {
        *rearm = true;
        continue;
      }
      const std::string name = event->len > 0 ? event->name : "";
      for (const auto& [wd, file] : w.names) {
        if (wd != event->wd || name != file) continue;
        *look = true;
        *closed = (event->mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) != 0;
        // A rename or removal may change where a link leads.
        if ((event->mask & (IN_CREATE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM)) != 0)
          *rearm = true;
      }
    }
  }
}

}  // namespace

int WatchHostFile(const ExportRequest& request, int everySeconds,
                  const volatile std::sig_atomic_t* stop, const sigset_t* waitMask) {
  const std::string& source = request.fbb.empty() ? request.linbpq : request.fbb;
  FileStamp exported;
  bool haveExported = false;
  FileStamp previous;
  bool havePrevious = false;
  std::string told;
  int toldNoHomeBbs = 0;
  Watches watches;
  int armed = Arm(source, &watches);
  bool toldNoInotify = false;
  (void)std::fprintf(stderr, "kestro-wp: watching %s for %s, every %d s\n", source.c_str(),
                     request.out.c_str(), everySeconds);
  const std::int64_t roundMs = std::int64_t{everySeconds} * 1000;
  std::int64_t nextRound = 0;  // the next look of the rounds
  std::int64_t nextLook = 0;   // the next look at all
  bool closed = false;
  while (*stop == 0) {
    if (armed != 0 && !toldNoInotify) {
      (void)std::fprintf(stderr, "kestro-wp: no inotify for %s (%s): a look every %d s only\n",
                         source.c_str(), std::strerror(armed), everySeconds);
      toldNoInotify = true;
    }
    const std::int64_t nowMs = Platform().monotonicMs();
    if (nowMs >= nextLook) {
      FileStamp now;
      std::string error;
      bool missing = false;
      bool settled = false;
      if (StampFile(source, &now, &error, &missing)) {
        settled = closed || (havePrevious && now == previous) ||
                  now.modifiedNs <= WallClockNs() - kSettleNs;
        // Changed but not settled: look again soon, not only next round.
        if (!settled && watches.fd >= 0) nextLook = nowMs + kQuietMs;
        previous = now;
        havePrevious = true;
      } else {
        error = source + (missing ? ": not there yet; waiting for it" : ": " + error);
        havePrevious = false;
      }
      closed = false;
      if (error.empty() && settled && !(haveExported && now == exported)) {
        ExportResult result;
        if (RunExport(request, &result, &error)) {
          exported = result.stamp;
          haveExported = true;
          told.clear();
          if (result.write.written + result.write.removed > 0)
            (void)std::fprintf(
                stderr, "kestro-wp: %d records in %zu files in %s (%s, %s)\n", result.plan.records,
                result.plan.files.size(), request.out.c_str(),
                Plural(result.write.written, "file written", "files written").c_str(),
                Plural(result.write.removed, "removed", "removed").c_str());
          if (result.skipped.noHomeBbs > 0 && result.skipped.noHomeBbs != toldNoHomeBbs)
            (void)std::fprintf(stderr, "kestro-wp: %s\n",
                               NoHomeBbsNote(request, result.skipped).c_str());
          toldNoHomeBbs = result.skipped.noHomeBbs;
        } else if (result.busy) {
          error.clear();
          nextLook = nowMs + kQuietMs;
        }
      }
      if (!error.empty() && error != told) {
        (void)std::fprintf(stderr, "kestro-wp: %s\n", error.c_str());
        told = error;
      }
      if (nowMs >= nextRound) nextRound = nowMs + roundMs;
      if (nextLook <= nowMs) nextLook = nextRound;
    }
    const std::int64_t waitMs = std::max<std::int64_t>(0, nextLook - Platform().monotonicMs());
    pollfd events{watches.fd, POLLIN, 0};
    const timespec wait{static_cast<time_t>(waitMs / 1000),
                        static_cast<long>(waitMs % 1000) * 1000000};
    const int ready = ::ppoll(&events, watches.fd >= 0 ? 1 : 0, &wait, waitMask);
    if (ready > 0) {
      bool look = false;
      bool rearm = false;
      TakeEvents(watches, &look, &closed, &rearm);
      if (rearm || watches.resolved != source) {
        char real[PATH_MAX];
        const bool changed =
            rearm || (::realpath(source.c_str(), real) != nullptr && watches.resolved != real);
        if (changed) {
          armed = Arm(source, &watches);
          look = true;
        }
      }
      if (look) nextLook = Platform().monotonicMs();
    } else if (watches.fd < 0 && Platform().monotonicMs() >= nextRound) {
      // Without inotify, each round tries to have it again.
      armed = Arm(source, &watches);
    }
  }
  return 0;
}

}  // namespace kestro::wpexport
