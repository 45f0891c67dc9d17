/*
 * Parses the command line into one ExportRequest and runs it either once or in a polling loop.
 * Both ways go through RunExport, which reads, plans and writes; the code here turns its result
 * into messages and an exit status. The single run prints a summary on stdout and is willing to
 * wait for the directory lock. The loop logs to stderr, does not wait for the lock, and compares
 * file stamps to tell whether an export is due. It ends when a signal handler sets the one flag
 * they share.
 */
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/version.h"
#include "kestro-wp/wp_export.h"
#include "platform/platform.h"

namespace kestro::wpexport {
namespace {

constexpr char kHelp[] =
    "Usage: kestro-wp export --fbb WP.SYS|--linbpq WP.cfg --out DIR [--single]\n"
    "                        [--kill-days N] [--force]\n"
    "       kestro-wp watch --fbb WP.SYS|--linbpq WP.cfg --out DIR [--single]\n"
    "                       [--kill-days N] [--every SECONDS]\n"
    "Writes Kestro's White Pages files from the BBS's own White Pages: once\n"
    "(export), or whenever the BBS's file has changed (watch).\n"
    "\n"
    "--fbb FILE       FBB's wp.sys\n"
    "--linbpq FILE    LinBPQ's WP.cfg\n"
    "--out DIR        where the .WP files go (KESTRO.CFG's second line)\n"
    "--single         one file per last character (KESTRO.CFG's third line S)\n"
    "--kill-days N    days after the last sighting that E~ gives (default 90)\n"
    "--force          export even when under half of the records would remain\n"
    "--every SECONDS  how often watch looks at the BBS's file (default 10)\n"
    "--help           print this help and exit\n"
    "--version        print the version and exit\n";

// Status 2 marks a wrong command line and shows the help after the problem; an export that fails
// goes through Fail, with status 1 and no help.
int Usage(const std::string& problem) {
  (void)std::fprintf(stderr, "kestro-wp: %s\n%s", problem.c_str(), kHelp);
  return 2;
}

int Fail(const std::string& problem) {
  (void)std::fprintf(stderr, "kestro-wp: %s\n", problem.c_str());
  return 1;
}

bool Number(const std::string& value, long low, long high, long* number) {
  char* end = nullptr;
  // strtol reports overflow through errno and does not clear it on success, so an older error
  // would otherwise refuse a good number.
  errno = 0;
  *number = std::strtol(value.c_str(), &end, 10);
  // strtol stops at the first character it cannot use: "10x" leaves end at "x" and is refused. An
  // empty value leaves end at the terminator and so needs its own test. *number is overwritten
  // even when the result is false.
  return !value.empty() && *end == '\0' && errno == 0 && *number >= low && *number <= high;
}

// How long export waits for another export's lock.
constexpr int kExportLockWaitMs = 30000;
// A host file changed this recently may still be being written; watch
// takes it once it is this old, or unchanged over one round.
constexpr std::int64_t kSettleNs = std::int64_t{2} * 1000000000;

// The handler writes this while the loop reads it; volatile sig_atomic_t is the type the language
// allows for that.
volatile std::sig_atomic_t g_stop = 0;
void OnStop(int) { g_stop = 1; }

// The real-time clock, not the monotonic one, because the result is compared with a file's
// modification time.
std::int64_t WallClockNs() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return std::int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

std::string Plural(int n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

int ExportOnce(const ExportRequest& request) {
  ExportResult result;
  std::string error;
  if (!RunExport(request, &result, &error)) return Fail(error);
  const ExportPlan& plan = result.plan;
  const Skipped& skipped = result.skipped;
  std::printf("kestro-wp: %d records in %zu files in %s\n", plan.records, plan.files.size(),
              request.out.c_str());
  std::printf(
      "kestro-wp: skipped %d deleted, %d without a home BBS, %d not a call sign, %d repeated\n",
      skipped.deleted, skipped.noHomeBbs, skipped.notACall, skipped.repeated);
  if (skipped.badTime > 0)
    std::printf("kestro-wp: %d records with an implausible time, written without it\n",
                skipped.badTime);
  if (!plan.dropped.empty()) {
    std::string calls;
    for (const std::string& call : plan.dropped) calls += " " + call;
    std::printf("kestro-wp: %zu records dropped from full files (over 32767 bytes):%s\n",
                plan.dropped.size(), calls.c_str());
  }
  if (result.write.leftovers > 0)
    std::printf("kestro-wp: removed %d temporary files of an interrupted export\n",
                result.write.leftovers);
  // Output is buffered, so a full disk or a closed descriptor may show only here. The status is
  // then 1 although the export itself has been written.
  return std::fflush(stdout) == 0 ? 0 : 1;
}

// Exports whenever the host file has a new stamp and has settled, until
// SIGTERM or SIGINT. A failure changes nothing and is tried again at the
// next round; each failure is told once until it changes.
int Watch(const ExportRequest& request, int everySeconds) {
  struct sigaction action {};
  action.sa_handler = OnStop;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  (void)std::signal(SIGPIPE, SIG_IGN);
  const std::string& source = request.fbb.empty() ? request.linbpq : request.fbb;
  // exported is the state of the last export that succeeded, previous the state seen one round
  // earlier. The have flags keep a default stamp from being taken for a real one.
  FileStamp exported;
  bool haveExported = false;
  FileStamp previous;
  bool havePrevious = false;
  std::string told;
  (void)std::fprintf(stderr, "kestro-wp: watching %s for %s, every %d s\n", source.c_str(),
                     request.out.c_str(), everySeconds);
  while (g_stop == 0) {
    FileStamp now;
    std::string error;
    bool settled = false;
    if (StampFile(source, &now, &error)) {
      // An old enough stamp counts at once; a younger one must match the round before. The match
      // also covers a modification time in the future, as after the clock was set back, which
      // would not pass the age test.
      settled = (havePrevious && now == previous) || now.modifiedNs <= WallClockNs() - kSettleNs;
      previous = now;
      havePrevious = true;
    } else {
      error = source + ": " + error;
      // A file that vanished and came back has to settle anew, even if its stamp is the old one.
      havePrevious = false;
    }
    if (error.empty() && settled && !(haveExported && now == exported)) {
      ExportResult result;
      if (RunExport(request, &result, &error)) {
        // This is the stamp RunExport took around its own read, not `now`: the file may have
        // changed in between, and the stamp must belong to the bytes exported.
        exported = result.stamp;
        haveExported = true;
        told.clear();
        if (result.write.written + result.write.removed > 0)
          (void)std::fprintf(stderr, "kestro-wp: %d records in %zu files in %s (%s, %s)\n",
                             result.plan.records, result.plan.files.size(), request.out.c_str(),
                             Plural(result.write.written, "file written", "files written").c_str(),
                             Plural(result.write.removed, "removed", "removed").c_str());
      } else if (result.busy) {
        // Another export holding the lock is no failure to report. exported stays as it was, so
        // the next round tries again.
        error.clear();
      }
    }
    if (!error.empty() && error != told) {
      (void)std::fprintf(stderr, "kestro-wp: %s\n", error.c_str());
      told = error;
    }
    timespec pause{everySeconds, 0};
    // An interrupted nanosleep puts the time left back into pause, so an unrelated signal does not
    // shorten the round, while a set g_stop ends the wait.
    while (g_stop == 0 && ::nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
  }
  return 0;
}

}  // namespace

int WpMain(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    (void)std::fputs(kHelp, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    (void)std::fputs(VersionText("kestro-wp").c_str(), stdout);
    return 0;
  }
  const bool watch = argc >= 2 && std::strcmp(argv[1], "watch") == 0;
  if (argc < 2 || (!watch && std::strcmp(argv[1], "export") != 0))
    return Usage("the command is export or watch");
  ExportRequest request;
  long every = 10;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    const bool valued = arg == "--fbb" || arg == "--linbpq" || arg == "--out" ||
                        arg == "--kill-days" || (watch && arg == "--every");
    if (arg == "--single") {
      request.options.single = true;
    } else if (arg == "--force" && !watch) {
      request.force = true;
    } else if (valued && hasValue) {
      const std::string value = argv[++i];
      long number = 0;
      if (arg == "--fbb") {
        request.fbb = value;
      } else if (arg == "--linbpq") {
        request.linbpq = value;
      } else if (arg == "--out") {
        request.out = value;
      } else if (arg == "--kill-days") {
        if (!Number(value, 0, 36500, &number))
          return Usage("--kill-days takes a number of days from 0 to 36500");
        request.options.killDays = static_cast<int>(number);
      } else {
        if (!Number(value, 1, 3600, &number))
          return Usage("--every takes a number of seconds from 1 to 3600");
        every = number;
      }
    } else {
      // A valued option gets here only as the last argument, without its value. The rest is
      // unknown, including --force under watch and --every under export.
      return Usage(hasValue || !valued ? "unknown argument " + arg : arg + " needs a value");
    }
  }
  // Equal emptiness covers both mistakes: neither file given, and both given.
  if (request.fbb.empty() == request.linbpq.empty()) return Usage("give one of --fbb and --linbpq");
  if (request.out.empty()) return Usage("--out is required");
  if (watch) return Watch(request, static_cast<int>(every));
  // Watch keeps the default of 0 and tries again in its next round; a single export has no next
  // round, so it waits.
  request.lockWaitMs = kExportLockWaitMs;
  return ExportOnce(request);
}

}  // namespace kestro::wpexport
