#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/version.h"
#include "kestro-wp/wp_export.h"
#include "platform/platform.h"

namespace kestro::wpexport {
namespace {

constexpr char kHelp[] =
    "Usage: kestro-wp export --fbb WP.SYS --out DIR [--single] [--kill-days N]\n"
    "       kestro-wp export --linbpq WP.cfg --out DIR [--single] [--kill-days N]\n"
    "Writes Kestro's White Pages files from the BBS's own White Pages.\n"
    "\n"
    "--fbb FILE       FBB's wp.sys\n"
    "--linbpq FILE    LinBPQ's WP.cfg\n"
    "--out DIR        where the .WP files go (KESTRO.CFG's second line)\n"
    "--single         one file per last character (KESTRO.CFG's third line S)\n"
    "--kill-days N    days after the last sighting that E~ gives (default 90)\n"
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

// Far above any BBS's White Pages (over a million wp.sys records).
constexpr std::size_t kMaxHostFileBytes = std::size_t{256} << 20;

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
  if (argc < 2 || std::strcmp(argv[1], "export") != 0) return Usage("the command is export");
  std::string fbb;
  std::string linbpq;
  std::string out;
  ExportOptions options;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--single") {
      options.single = true;
    } else if ((arg == "--fbb" || arg == "--linbpq" || arg == "--out" || arg == "--kill-days") &&
               hasValue) {
      const std::string value = argv[++i];
      if (arg == "--fbb") {
        fbb = value;
      } else if (arg == "--linbpq") {
        linbpq = value;
      } else if (arg == "--out") {
        out = value;
      } else {
        char* end = nullptr;
        errno = 0;
        const long days = std::strtol(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || errno != 0 || days < 0 || days > 36500)
          return Usage("--kill-days takes a number of days from 0 to 36500");
        options.killDays = static_cast<int>(days);
      }
    } else {
      return Usage(hasValue || arg.rfind("--", 0) != 0 ? "unknown argument " + arg
                                                       : arg + " needs a value");
    }
  }
  if (fbb.empty() == linbpq.empty()) return Usage("give one of --fbb and --linbpq");
  if (out.empty()) return Usage("--out is required");

  std::vector<HostRecord> records;
  Skipped skipped;
  std::string error;
  if (!fbb.empty()) {
    std::string bytes;
    bool tooLarge = false;
    const int err = ReadWholeFile(fbb, kMaxHostFileBytes, &bytes, &tooLarge);
    if (err != 0) return Fail(fbb + ": cannot read: " + std::strerror(err));
    if (tooLarge) return Fail(fbb + ": too large");
    if (!ReadFbbWp(bytes, &records, &skipped, &error)) return Fail(fbb + ": " + error);
  } else if (!ReadLinBpqWp(linbpq, &records, &skipped, &error)) {
    return Fail(linbpq + ": " + error);
  }
  struct stat st {};
  if (::stat(out.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fail(out + ": not a directory");

  const ExportPlan plan = PlanExport(std::move(records), options, &skipped);
  if (!WriteExport(out, plan, &error)) return Fail(error);

  std::printf("kestro-wp: %d records in %zu files in %s\n", plan.records, plan.files.size(),
              out.c_str());
  std::printf(
      "kestro-wp: skipped %d deleted, %d without a home BBS, %d not a call sign, %d repeated\n",
      skipped.deleted, skipped.noHomeBbs, skipped.notACall, skipped.repeated);
  if (!plan.dropped.empty()) {
    std::string calls;
    for (const std::string& call : plan.dropped) calls += " " + call;
    std::printf("kestro-wp: %zu records dropped from full files (over 32767 bytes):%s\n",
                plan.dropped.size(), calls.c_str());
  }
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace kestro::wpexport
