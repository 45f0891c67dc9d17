/*
 * Turns the command line into an ExportRequest and either runs one export and prints what it did,
 * or hands the request to WatchHostFile until a signal asks it to stop. WpMain checks the
 * arguments before anything is read or written. The exit status is 2 for a usage error and 1 for a
 * failed export; an export that finds no host file yet ends with 0. The signal handler and the
 * watch share g_stop.
 */
#include <signal.h>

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

int Usage(const std::string& problem) {
  (void)std::fprintf(stderr, "kestro-wp: %s\n%s", problem.c_str(), kHelp);
  return 2;
}

int Fail(const std::string& problem) {
  (void)std::fprintf(stderr, "kestro-wp: %s\n", problem.c_str());
  return 1;
}

// True when the whole text is a number within the bounds. *number is written even on failure, so
// look at the result first. Empty text needs its own test, since strtol leaves end at the closing
// zero there too. errno is cleared beforehand because strtol sets it on overflow but does not
// reset it.
bool Number(const std::string& value, long low, long high, long* number) {
  char* end = nullptr;
  errno = 0;
  *number = std::strtol(value.c_str(), &end, 10);
  return !value.empty() && *end == '\0' && errno == 0 && *number >= low && *number <= high;
}

// How long export waits for another export's lock.
constexpr int kExportLockWaitMs = 30000;
// The handler does no more than store to this flag, and volatile sig_atomic_t is the type that a
// handler may store to.
volatile std::sig_atomic_t g_stop = 0;
void OnStop(int) { g_stop = 1; }

int ExportOnce(const ExportRequest& request) {
  ExportResult result;
  std::string error;
  // A missing host file ends RunExport before it looks at the output directory. Checking the
  // directory here reports a wrong --out at once, and not just after the BBS has its first user.
  if (!RunExport(request, &result, &error)) {
    // Nothing there yet is nothing to export, once --out is sound.
    if (!result.missing || !IsDirectory(request.out))
      return Fail(result.missing ? request.out + ": not a directory" : error);
    (void)std::fprintf(stderr, "kestro-wp: %s, nothing to export (the BBS writes it %s)\n",
                       error.c_str(), "for its first user");
    return 0;
  }
  const ExportPlan& plan = result.plan;
  const Skipped& skipped = result.skipped;
  std::printf("kestro-wp: %d records in %zu files in %s\n", plan.records, plan.files.size(),
              request.out.c_str());
  std::printf(
      "kestro-wp: skipped %d deleted, %d without a home BBS, %d not a call sign, %d repeated\n",
      skipped.deleted, skipped.noHomeBbs, skipped.notACall, skipped.repeated);
  if (skipped.noHomeBbs > 0)
    std::printf("kestro-wp: %s\n", NoHomeBbsNote(request, skipped).c_str());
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
  // Output is buffered, so a full disk or closed output may show up just here. The status is then
  // 1 although the export itself is done.
  return std::fflush(stdout) == 0 ? 0 : 1;
}

// Runs the watch until SIGTERM or SIGINT.
int Watch(const ExportRequest& request, int everySeconds) {
  // The braces also zero sa_flags. Without SA_RESTART a signal cuts a blocking call short and does
  // not resume it.
  struct sigaction action {};
  action.sa_handler = OnStop;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  (void)std::signal(SIGPIPE, SIG_IGN);
  // Blocked but while the watch waits: a stop never lands between its
  // look at the flag and its wait.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  // Receives the mask from before the block. The wait puts it back for its own duration, which is
  // when a pending stop gets through.
  sigset_t waitMask;
  ::sigprocmask(SIG_BLOCK, &stops, &waitMask);
  return WatchHostFile(request, everySeconds, &g_stop, &waitMask);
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
  // kestro-wp.service with no line of its settings file chosen.
  if (watch && argc == 2)
    return Usage(
        "watch needs the BBS's file and --out (kestro-wp.service: uncomment the line of your "
        "BBS, FBB or LinBPQ, in /etc/default/kestro-wp)");
  ExportRequest request;
  long every = 10;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    // --every counts as valued just for watch, so that export refuses it as an unknown argument.
    const bool valued = arg == "--fbb" || arg == "--linbpq" || arg == "--out" ||
                        arg == "--kill-days" || (watch && arg == "--every");
    if (arg == "--single") {
      request.options.single = true;
    } else if (arg == "--force" && !watch) {
      request.force = true;
    } else if (valued && hasValue) {
      // The next argument is taken as it is, even if it begins with dashes. An option given twice
      // keeps its last value.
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
      return Usage(hasValue || !valued ? "unknown argument " + arg : arg + " needs a value");
    }
  }
  // The two are equal when both are empty or both are given, and either case is an error.
  if (request.fbb.empty() == request.linbpq.empty()) return Usage("give one of --fbb and --linbpq");
  if (request.out.empty()) return Usage("--out is required");
  if (watch) return Watch(request, static_cast<int>(every));
  // Set for export alone; watch leaves the request's lock wait at its default.
  request.lockWaitMs = kExportLockWaitMs;
  return ExportOnce(request);
}

}  // namespace kestro::wpexport
