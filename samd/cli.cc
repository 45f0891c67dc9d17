/*
 * Turns the samd command line into one command and its exit status. SamdMain picks the options a
 * command may take, ParseArguments sorts the remaining words into options, flags and positional
 * arguments, and a Run function checks them, fills an options struct and calls the code that does
 * the work. Commands that change the database go through a writer set up by WriterFor. Import,
 * update and fetch first call CatchInterrupts, so that a signal sets g_interrupted, which the work
 * receives as its cancel pointer; serve instead takes its signals from a descriptor. Answers go to
 * standard output, while errors go through Log.
 */
#include "samd/cli.h"

#include <signal.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "common/version.h"
#include "kestro/sam/sam.h"
#include "platform/platform.h"
#include "samapi/location.h"
#include "samd/canada.h"
#include "samd/edit.h"
#include "samd/fetch.h"
#include "samd/filename.h"
#include "samd/import.h"
#include "samd/log.h"
#include "samd/lookup.h"
#include "samd/search.h"
#include "samd/server.h"
#include "samd/status.h"
#include "samd/update.h"
#include "samd/writer.h"
#include "search/query.h"

namespace samd {

namespace {

// The defaults and limits in this text repeat by hand what the code takes from constants such as
// kDefaultMaxAgeDays, kMaxSearchLimit and kIsedListUrl, so a change to one of those needs a change
// here too.
const char kUsage[] =
    "Usage: samd COMMAND [OPTIONS]\n"
    "\n"
    "The SAM CallSign database for Kestro, filled from FCC ULS licence "
    "files.\n"
    "\n"
    "Commands:\n"
    "  import --db FILE --uls ZIP|DIR [--counties CSV] [--edition TEXT] [--force]\n"
    "      Build or replace the database from the FCC's weekly l_amat.zip, or\n"
    "      the folder it was unpacked into (EN.dat, AM.dat, HD.dat, counts).\n"
    "      CSV has the header zip,county. Without --counties the counties of\n"
    "      the database being replaced are kept; local edits always are.\n"
    "      TEXT is the 11-byte edition (default: the file's creation date).\n"
    "      A daily file is refused, and so, without --force, is a new\n"
    "      database of less than half the licences of the one it replaces,\n"
    "      or one that replaces a damaged database.\n"
    "  import --db FILE --ised ZIP|TXT [--force]\n"
    "      Replace the Canadian licences with those of ISED's list,\n"
    "      amateur_delim.zip or the amateur_delim.txt it holds; US licences,\n"
    "      local edits and counties stay. Without --force, a list of less\n"
    "      than half the Canadian licences already held is refused.\n"
    "  update --db FILE [--force] DAILY...\n"
    "      Apply the FCC's daily files (l_am_mon.zip ... or their folders),\n"
    "      oldest first, in one transaction; local edits and counties stay.\n"
    "      Without --force, a daily older than the weekly, one applied\n"
    "      already, or one after a missing day is refused.\n"
    "  fetch --db FILE [--url BASE] [--ised-url URL]\n"
    "      Download what the database lacks from the FCC (BASE, default\n"
    "      https://data.fcc.gov/download/pub/uls): BASE/complete/l_amat.zip\n"
    "      when it has no weekly or its weekly is a week old, and the dailies\n"
    "      BASE/daily/l_am_sun.zip ... l_am_sat.zip; verify each zip, and\n"
    "      apply them through import and update. Exit status 1 when a download\n"
    "      failed or a day is missing (logged; what came before is applied).\n"
    "      Canada's list, URL (default https://apc-cap.ic.gc.ca/datafiles/\n"
    "      amateur_delim.zip), is imported whenever it has changed; --ised-url\n"
    "      none leaves it out. What became of each file is kept in FILE.fetch.\n"
    "  status --db FILE [--json] [--max-age DAYS]\n"
    "      Show the edition, the dates of the US and Canadian data, the\n"
    "      licence counts, whether the answer table matches the database, the\n"
    "      last fetch and whether samd serve answers. Exit status 0 while the\n"
    "      newest data is younger than DAYS (default 8) and the table matches,\n"
    "      1 otherwise.\n"
    "  serve --db FILE [--threads N]\n"
    "      Answer Kestro on SAMAPI_DIR/samapi-XX.sock (XX from SAMAPI), and\n"
    "      link SAMAPI_DIR/samapi-XX.table to the answer table FILE.table,\n"
    "      which Kestro then reads itself.\n"
    "  edit --db FILE CALL FIELD=VALUE...\n"
    "      Correct a call's record here (it is then marked as edited).\n"
    "  add --db FILE CALL FIELD=VALUE...\n"
    "      Add a call that the licence data lacks (marked as added).\n"
    "  lookup --db FILE CALL\n"
    "      Print the call's record as the SAM column shows it.\n"
    "  search --db FILE [--limit N] [--json] LAST[,FIRST[,CITY[,STATE[,ZIP]]]]\n"
    "  search --db FILE [--limit N] [--json] PATTERN\n"
    "      Print the calls that match, sorted by call, one line each (N of\n"
    "      them, default 20, at most 200), then how many more there were.\n"
    "      Each field is a prefix, in any case; a PATTERN is a call with ?\n"
    "      for one character and a final * for any rest. --json prints the\n"
    "      rows and the total as JSON.\n"
    "\n"
    "Options:\n"
    "  --help     print this help and exit (also after a command)\n"
    "  --version  print the version and exit\n"
    "\n"
    "Fields: class first middle last address city state zip birth expires\n"
    "licensed previous. Dates are MM/DD/YYYY; birth may be a year alone.\n"
    "An empty VALUE clears the field.\n"
    "\n"
    "Environment:\n"
    "  SAMAPI      multiplex id, decimal or &H hexadecimal (default 99h)\n"
    "  SAMAPI_DIR  socket directory (default /run/samapi)\n"
    "\n"
    "Exit status: 0 done, 1 failed, 2 usage error.\n";

// Set by the signal handler and never cleared, so one signal cancels whatever the process still
// has to do. A volatile sig_atomic_t is what a handler may portably write, which is why
// OnInterrupt does nothing but this one store.
volatile std::sig_atomic_t g_interrupted = 0;

// Writes all of `text` to a descriptor; there is nowhere to report a failure.
void WriteText(int fd, const std::string& text) {
  // One write may take only part of the text, as on a pipe: if 4096 of 10000 bytes go out, the
  // next round offers the remaining 5904 from offset 4096.
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void OnInterrupt(int) { g_interrupted = 1; }

// The command line after ParseArguments. Names keep their leading dashes, and neither an option
// nor a flag can occur twice, so a lookup by name has at most one answer.
struct Arguments {
  std::string command;
  std::vector<std::pair<std::string, std::string>> options;
  std::vector<std::string> flags;  // options without a value, as "--force"
  // In the order given, which update relies on for its dailies and edit for the call that comes
  // before its fields.
  std::vector<std::string> positional;
  bool help = false;
};

// Returns the exit status, so that a caller can log the mistake and leave in one statement. Status
// 2 tells a script that the command line was wrong, as opposed to work that failed.
int UsageError(const std::string& message) {
  Log(kLogError, message);
  WriteText(STDERR_FILENO, "Try 'samd --help'.\n");
  return 2;
}

// Like UsageError, but for work that failed. RunFetch also calls it only to log, since it still
// has to clean up before it returns.
int Failure(const std::string& message) {
  Log(kLogError, message);
  return 1;
}

// Splits the arguments after the command. `valued` lists the options that
// take a value, and `flags` those that take none, as "--name".
bool ParseArguments(int argc, char** argv, const std::vector<std::string>& valued,
                    const std::vector<std::string>& flags, Arguments* args, std::string* error) {
  // Starts at 2 because argv[0] is the program and argv[1] the command, which SamdMain has already
  // stored in args.
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    // Help is only noted here and the loop goes on, so a bad option elsewhere on the line is still
    // reported as a usage error before any help is printed.
    if (arg == "--help" || arg == "-h") {
      args->help = true;
      continue;
    }
    // Anything without two leading dashes is positional, a single-dash word such as "-x" included;
    // each command decides whether it takes positional arguments.
    if (arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
      args->positional.push_back(arg);
      continue;
    }
    // Only the first '=' splits, so "--db=a=b" is the option --db with the value "a=b". Without
    // one, eq is npos and substr returns the whole argument as the name.
    const std::size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    bool flag = false;
    for (const std::string& f : flags) flag = flag || f == name;
    if (flag) {
      for (const std::string& f : args->flags) {
        if (f == name) {
          *error = name + " given twice";
          return false;
        }
      }
      // "--force=yes" is refused rather than read as "--force", since the value would otherwise be
      // dropped silently.
      if (eq != std::string::npos) {
        *error = name + " takes no value";
        return false;
      }
      args->flags.push_back(name);
      continue;
    }
    bool known = false;
    for (const std::string& v : valued) known = known || v == name;
    if (!known) {
      *error = "unknown option " + name + " for samd " + args->command;
      return false;
    }
    std::string value;
    // "--db=" counts as given with an empty value; commands for which that makes no sense test for
    // it themselves, as NeedDatabase does.
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
    } else if (i + 1 < argc) {
      // Takes the next word whatever it looks like, so in "--db --force" the database is named
      // "--force" and the flag is not set. The increment keeps the loop from reading the value
      // again as an argument.
      value = argv[++i];
    } else {
      *error = name + " needs a value";
      return false;
    }
    for (const auto& [n, v] : args->options) {
      if (n == name) {
        *error = name + " given twice";
        return false;
      }
    }
    args->options.emplace_back(name, value);
  }
  return true;
}

bool Flag(const Arguments& args, const std::string& name) {
  for (const std::string& f : args.flags)
    if (f == name) return true;
  return false;
}

// Returns null when the option was not given, which differs from a pointer to an empty string when
// it was given empty. The pointer leads into args and must not outlive it.
const std::string* Option(const Arguments& args, const std::string& name) {
  for (const auto& [n, v] : args.options)
    if (n == name) return &v;
  return nullptr;
}

// Shared first step of the commands. It only checks that a name was given, not that the file
// exists, because import may be about to create it.
bool NeedDatabase(const Arguments& args, std::string* path, std::string* error) {
  const std::string* db = Option(args, "--db");
  if (db == nullptr || db->empty()) {
    *error = "samd " + args.command + " needs --db FILE";
    return false;
  }
  *path = *db;
  return true;
}

// A writer on a terminal waits for another to finish, and says so; one
// started by a script or a timer fails at once.
WriterOptions WriterFor(const Arguments& args, const std::string& databasePath,
                        const volatile std::sig_atomic_t* cancel) {
  // The returned options hold the cancel pointer as it is, so the flag must outlive the writer.
  // RunEdit passes null, as it installs no handlers and an interrupt simply ends the process.
  WriterOptions writer;
  writer.databasePath = databasePath;
  writer.writer = args.command;
  writer.wait = ::isatty(STDERR_FILENO) == 1;
  writer.noticeFd = STDERR_FILENO;
  writer.cancel = cancel;
  return writer;
}

// SIGINT and SIGTERM end a long import or update as a failure.
void CatchInterrupts() {
  // The empty initializer leaves sa_flags at 0, without SA_RESTART, so a blocking system call such
  // as read returns with EINTR on a signal instead of carrying on, and the flag can be noticed
  // soon.
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // Retry loops in the shared library watch the same flag, as they would otherwise keep trying
  // after an interrupt.
  kestro::StopRetriesWhen(&g_interrupted);
}

// The --ised form of import, reached from RunImport. It checks the arguments, then runs
// ImportCanadianList as the body of a writer and prints the summary only when the whole run
// succeeded.
int RunCanadianImport(const Arguments& args, const std::string& list) {
  CanadaImportOptions options;
  std::string error;
  if (!NeedDatabase(args, &options.databasePath, &error)) return UsageError(error);
  // ParseArguments accepts these for every import, since both forms share one option list, so the
  // combination has to be refused here.
  if (Option(args, "--uls") != nullptr || Option(args, "--counties") != nullptr ||
      Option(args, "--edition") != nullptr)
    return UsageError("samd import --ised takes no --uls, --counties or --edition");
  if (!args.positional.empty()) return UsageError("unexpected argument " + args.positional[0]);
  options.listPath = list;
  options.force = Flag(args, "--force");
  options.cancel = &g_interrupted;
  CatchInterrupts();
  CanadaImportSummary summary;
  // Set inside the writer's callback to tell two failures apart. If RunWriter fails while this is
  // true, the licences did go in and a later step failed, so the message must not claim that the
  // database is unchanged.
  bool imported = false;
  bool busy = false;
  WriterOptions writer = WriterFor(args, options.databasePath, &g_interrupted);
  writer.busy = &busy;
  std::vector<std::string> changed;
  writer.changedCalls = &changed;
  if (!RunWriter(
          writer,
          [&](std::string* why) {
            imported = ImportCanadianList(options, &summary, why);
            // Filled before the callback returns, because the writer holds a pointer to this list
            // and can use it only once the import has named the calls. The list is moved, as a
            // large one would be costly to copy.
            changed = std::move(summary.changedCalls);
            return imported;
          },
          &error)) {
    if (imported || busy) return Failure(error);
    return Failure("import failed: " + error + "; " + options.databasePath + " is unchanged");
  }
  WriteText(STDOUT_FILENO, CanadaSummaryText(summary));
  return 0;
}

// Builds or replaces the database from the FCC's weekly data, unless --ised is present, which
// hands the whole command over to RunCanadianImport before any other check.
int RunImport(const Arguments& args) {
  if (const std::string* list = Option(args, "--ised")) {
    if (list->empty()) return UsageError("--ised needs a value");
    return RunCanadianImport(args, *list);
  }
  ImportOptions options;
  std::string error;
  if (!NeedDatabase(args, &options.databasePath, &error)) return UsageError(error);
  const std::string* uls = Option(args, "--uls");
  if (uls == nullptr || uls->empty())
    return UsageError("samd import needs --uls ZIP|DIR or --ised ZIP|TXT");
  if (!args.positional.empty()) return UsageError("unexpected argument " + args.positional[0]);
  options.ulsPath = *uls;
  if (const std::string* c = Option(args, "--counties")) options.countiesPath = *c;
  if (const std::string* e = Option(args, "--edition")) {
    // The separate flag lets the import tell an edition given as empty text from one not given at
    // all, which is to be derived from the file.
    options.edition = *e;
    options.editionGiven = true;
  }
  options.force = Flag(args, "--force");
  options.showProgress = ::isatty(STDERR_FILENO) == 1;
  options.cancel = &g_interrupted;
  CatchInterrupts();
  ImportSummary summary;
  bool imported = false;
  bool busy = false;
  // changedCalls stays unset here, unlike in the update and the Canadian import: a full import can
  // change every call, so there is no short list to offer.
  WriterOptions writer = WriterFor(args, options.databasePath, &g_interrupted);
  writer.busy = &busy;
  if (!RunWriter(
          writer,
          [&](std::string* why) { return imported = ImportDatabase(options, &summary, why); },
          &error)) {
    // The error stands alone when the import itself went through, or when the writer reported
    // itself busy. In the other cases the message adds that the old database is still as it was.
    if (imported || busy) return Failure(error);
    return Failure("import failed: " + error + "; " + options.databasePath + " is unchanged");
  }
  const std::string text = SummaryText(summary);
  WriteText(STDOUT_FILENO, text);
  return 0;
}

// Applies the daily files inside one writer run. The pattern is that of RunImport, with the
// addition of a list of the calls that changed.
int RunUpdate(const Arguments& args) {
  UpdateOptions options;
  std::string error;
  if (!NeedDatabase(args, &options.databasePath, &error)) return UsageError(error);
  if (args.positional.empty()) return UsageError("samd update needs DAILY... (zips or folders)");
  // Kept in the order typed, which the usage text asks to be oldest first; nothing is sorted here.
  options.dailies = args.positional;
  options.force = Flag(args, "--force");
  options.showProgress = ::isatty(STDERR_FILENO) == 1;
  options.cancel = &g_interrupted;
  CatchInterrupts();
  UpdateSummary summary;
  bool updated = false;
  bool busy = false;
  std::vector<std::string> changed;
  WriterOptions writer = WriterFor(args, options.databasePath, &g_interrupted);
  writer.busy = &busy;
  writer.changedCalls = &changed;
  if (!RunWriter(
          writer,
          [&](std::string* why) {
            updated = UpdateDatabase(options, &summary, why);
            // Copied rather than moved, so the summary is still whole when UpdateSummaryText reads
            // it after the writer is done.
            changed = summary.changedCalls;
            return updated;
          },
          &error)) {
    // Applied, but the answer table failed: the error says so.
    if (updated || busy) return Failure(error);
    return Failure("update failed: " + error + "; " + options.databasePath + " is unchanged");
  }
  WriteText(STDOUT_FILENO, UpdateSummaryText(summary));
  return 0;
}

// What a fetch that did not get everything says last: the first failure,
// how many more there were, and what became of the database.
std::string FetchFailureText(const FetchOptions& options, const FetchPlan& plan) {
  // The fallback covers a plan that is marked incomplete but carries no failure text.
  std::string text = plan.failures.empty() ? "a download failed" : plan.failures.front();
  // With three failures the text is the first one followed by "(and 2 more failures)"; with just
  // one, nothing is added.
  if (plan.failures.size() > 1)
    text += " (and " + CountText(plan.failures.size() - 1, "more failure", "more failures") + ")";
  struct stat st;
  if (::stat(options.databasePath.c_str(), &st) != 0)
    return "fetch failed: " + text + "; no database was made";
  // Tells "incomplete" from "failed": if the plan held a weekly, a daily or a Canadian list,
  // RunFetch has applied it by the time it asks for this text, since it asks only after a
  // successful run.
  const bool applied = !plan.weekly.empty() || !plan.dailies.empty() || !plan.ised.empty();
  return applied ? "fetch incomplete: " + text + "; the rest was applied"
                 : "fetch failed: " + text + "; nothing changed";
}

// A writer that made no database leaves no lock file in its place. It
// holds the lock, and a writer that waits on the removed file looks
// again (RunWriter), so the removal locks nobody out.
void ForgetLockOfNoDatabase(const std::string& databasePath) {
  // Only ENOENT counts as no database. Another stat error, such as a directory that may not be
  // searched, does not prove that the file is absent, so the lock file is then kept.
  struct stat st;
  if (::stat(databasePath.c_str(), &st) != 0 && errno == ENOENT)
    ::unlink(WriterLockPath(databasePath).c_str());
}

// Downloads first, without a writer, and opens one only if there is something to apply. Whatever
// the outcome after the argument checks, the downloaded files are removed and the record of the
// run is written before returning.
int RunFetch(const Arguments& args) {
  FetchOptions options;
  std::string error;
  if (!NeedDatabase(args, &options.databasePath, &error)) return UsageError(error);
  if (!args.positional.empty()) return UsageError("unexpected argument " + args.positional[0]);
  if (const std::string* url = Option(args, "--url")) {
    // A text shorter than the scheme compares unequal, so an empty or cut-off value is refused
    // here as well.
    if (url->compare(0, 7, "http://") != 0 && url->compare(0, 8, "https://") != 0)
      return UsageError("--url takes an http:// or https:// address");
    options.baseUrl = *url;
    while (!options.baseUrl.empty() && options.baseUrl.back() == '/') options.baseUrl.pop_back();
  }
  // The default is set before the option is read, so that "none" can clear it; an empty URL is how
  // the fetch is told to leave Canada's list out.
  options.isedUrl = kIsedListUrl;
  if (const std::string* url = Option(args, "--ised-url")) {
    if (*url == "none") {
      options.isedUrl.clear();
    } else if (url->compare(0, 7, "http://") != 0 && url->compare(0, 8, "https://") != 0) {
      return UsageError("--ised-url takes an http:// or https:// address, or none");
    } else {
      options.isedUrl = *url;
    }
  }
  // Taken once, so that a run which passes midnight judges all files by the same date.
  options.today = Today();
  options.showProgress = ::isatty(STDERR_FILENO) == 1;
  options.cancel = &g_interrupted;
  CatchInterrupts();
  FetchPlan plan;
  FetchRecord record;
  record.time = std::time(nullptr);
  // The record of the run lies beside a database, never in its place.
  const auto keepRecord = [&] {
    // The existence test happens when the record is kept, not when the lambda is made, so a
    // database that this very run created gets its record too. Failing to write it is a warning
    // and leaves the exit status alone.
    struct stat st;
    std::string why;
    if (::stat(options.databasePath.c_str(), &st) == 0 &&
        !WriteFetchRecord(options.databasePath, record, &why))
      Log(kLogWarning, why);
  };
  if (!FetchDownloads(options, &plan, &error)) {
    // A fetch that failed may already have left files behind, so the plan is cleaned up on this
    // path too. The record names the database itself, as no single download stands for the
    // failure.
    RemoveFetched(plan);
    record.files.push_back({options.databasePath, "failed: " + error});
    keepRecord();
    return Failure("fetch failed: " + error);
  }
  std::string report;
  bool ok = true;
  const bool applies = !plan.weekly.empty() || !plan.dailies.empty() || !plan.ised.empty();
  // Three cases follow from here: nothing new and nothing missing, which is a success; something
  // to apply; and downloads that failed with nothing to apply, which skips both branches and is
  // reported at the end.
  if (!applies && !plan.incomplete) {
    Log(kLogInfo, "nothing new for " + options.databasePath);
  } else if (applies) {
    // Dailies alone change some calls; a weekly, every call.
    std::vector<std::string> changed;
    WriterOptions writer = WriterFor(args, options.databasePath, &g_interrupted);
    // Without this pointer the writer knows of no limit to what changed, which is what a weekly
    // needs. ApplyFetched gets the list either way.
    if (plan.weekly.empty()) writer.changedCalls = &changed;
    ok = RunWriter(
        writer,
        [&](std::string* why) {
          const bool applied = ApplyFetched(options, plan, &report, why, &changed);
          // Must run inside the callback, while the writer still holds its lock; once RunWriter
          // has returned, the lock file could belong to another writer.
          if (!applied) ForgetLockOfNoDatabase(options.databasePath);
          return applied;
        },
        &error);
    // Logs only and does not return, because the files still have to be removed and the record
    // kept. The exit status follows from ok at the end.
    if (!ok) Failure("fetch failed: " + error);
  }
  // Only after the writer is done, since ApplyFetched works from the downloaded files.
  RemoveFetched(plan);
  // kToApply marks a file whose fate was open after the download; it now becomes "applied" or "not
  // applied" with the reason. Other results were final already and are kept word for word.
  for (const auto& [url, result] : plan.results)
    record.files.push_back({url, result != kToApply ? result
                                 : ok               ? "applied"
                                                    : "not applied: " + error});
  keepRecord();
  WriteText(STDOUT_FILENO, report);
  // Asked only when the writer succeeded, as its failure has been logged above and would otherwise
  // be reported twice.
  if (ok && plan.incomplete) return Failure(FetchFailureText(options, plan));
  return ok ? 0 : 1;
}

int RunStatus(const Arguments& args) {
  std::string path, error;
  if (!NeedDatabase(args, &path, &error)) return UsageError(error);
  if (!args.positional.empty()) return UsageError("unexpected argument " + args.positional[0]);
  int maxAge = kDefaultMaxAgeDays;
  if (const std::string* days = Option(args, "--max-age")) {
    // Checking for one to four digits first keeps signs, spaces and overflow away from ReadNumber.
    // "0030" gives 30, while "12a" leaves n at 0 and is refused by the same test as "0".
    bool digits = !days->empty() && days->size() <= 4;
    for (char c : *days) digits = digits && c >= '0' && c <= '9';
    const std::int64_t n = digits ? kestro::ReadNumber(*days) : 0;
    if (n < 1) return UsageError("--max-age takes a number of days, 1 to 9999");
    maxAge = static_cast<int>(n);
  }
  Status status;
  if (!ReadStatus(path, Today(), maxAge, &status, &error)) return Failure(error);
  WriteText(STDOUT_FILENO, Flag(args, "--json") ? StatusJson(status) : StatusText(status));
  // The report is printed whether or not the data is fresh, so a monitoring script gets both the
  // text and the status.
  return status.ok ? 0 : 1;
}

// Works out threads, multiplex id and paths, then prepares the signals and blocks in Serve until
// it returns. The signal setup must come before Serve, which starts threads that inherit the mask.
int RunServe(const Arguments& args) {
  ServerConfig config;
  std::string error;
  if (!NeedDatabase(args, &config.databasePath, &error)) return UsageError(error);
  if (!args.positional.empty()) return UsageError("unexpected argument " + args.positional[0]);
  const unsigned cores = std::thread::hardware_concurrency();
  // hardware_concurrency returns 0 when the number is unknown, which becomes 1 thread. Otherwise 2
  // cores give 2 threads, and 16 cores give the cap of 4, which --threads can exceed.
  config.threads = static_cast<int>(cores == 0 ? 1 : cores < 4 ? cores : 4);
  if (const std::string* t = Option(args, "--threads")) {
    bool digits = !t->empty() && t->size() <= 2;
    for (char c : *t) digits = digits && c >= '0' && c <= '9';
    const std::int64_t n = digits ? kestro::ReadNumber(*t) : 0;
    if (n < 1 || n > 64) return UsageError("--threads takes 1 to 64");
    config.threads = static_cast<int>(n);
  }
  config.multiplexId = kestro::SamMultiplexIdFromText(kestro::EnvironmentText("SAMAPI"));
  // Socket and table link are named from the same id, so that a Kestro with the same SAMAPI
  // setting finds both.
  config.socketPath = samapi::SocketPath(config.multiplexId);
  config.tableLinkPath = samapi::TablePath(config.multiplexId);

  // SIGTERM and SIGINT arrive on a descriptor that Serve watches; every
  // thread started from here on has them blocked.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  // Without the block, the default action would end the process before the signal could be read
  // from the descriptor.
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  struct sigaction ignore {};
  // With SIGPIPE ignored, writing to a client that has hung up returns EPIPE instead of killing
  // the daemon.
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, nullptr);
  const int stopFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
  if (stopFd < 0) return Failure("cannot watch for signals");
  const bool ok = Serve(config, stopFd, &error);
  ::close(stopFd);
  if (!ok) return Failure(error);
  return 0;
}

// Serves both edit and add, which differ only in the flag passed on. Call and fields are parsed in
// full before the writer is set up, so a typing mistake never takes the lock.
int RunEdit(const Arguments& args, bool add) {
  std::string path, error;
  if (!NeedDatabase(args, &path, &error)) return UsageError(error);
  if (args.positional.empty())
    return UsageError("samd " + args.command + " needs CALL FIELD=VALUE...");
  LocalEdit edit;
  if (!ParseCallArgument(args.positional[0], &edit.call, &error)) return UsageError(error);
  const std::vector<std::string> fields(args.positional.begin() + 1, args.positional.end());
  if (!ParseEditFields(fields, &edit, &error)) return UsageError(error);
  std::string done;
  if (!EditThroughWriter(WriterFor(args, path, nullptr), edit, add, &done, &error))
    return Failure(error);
  Log(kLogInfo, done + " in " + path);
  return 0;
}

int RunSearch(const Arguments& args) {
  std::string path, error;
  if (!NeedDatabase(args, &path, &error)) return UsageError(error);
  std::size_t limit = kestro::kInteractiveSearchLimit;
  if (const std::string* text = Option(args, "--limit")) {
    char* end = nullptr;
    // strtoul reports overflow through errno but does not reset it on success, so an old value
    // would make a good number look bad. The test of end refuses trailing text: "20x" stops at the
    // x.
    errno = 0;
    const unsigned long n = std::strtoul(text->c_str(), &end, 10);
    if (text->empty() || *end != '\0' || errno != 0 || n < 1 || n > kestro::kMaxSearchLimit)
      return UsageError("--limit takes 1 to " + std::to_string(kestro::kMaxSearchLimit));
    limit = n;
  }
  std::string words;
  // Joins the words with single spaces, so an unquoted search whose city has two words arrives as
  // one request.
  for (const std::string& word : args.positional) words += (words.empty() ? "" : " ") + word;
  if (words.empty()) return UsageError("samd search needs what to search for");
  // The same request as a user's: the words are fields unless they are a
  // pattern.
  kestro::SearchQuery query = kestro::ParseSearchRequest(words);
  // Bare words that the parser does not know as a request are tried again as fields: "SMITH,JOHN"
  // becomes "S SMITH,JOHN".
  if (query.kind == kestro::SearchKind::kNone) query = kestro::ParseSearchRequest("S " + words);
  if (query.kind == kestro::SearchKind::kHelp)
    return UsageError("\"" + words + "\" is no usable search (see samd --help)");
  Database db;
  if (!OpenForLookups(path, &db, &error)) return Failure(error);
  CallList calls;
  // Only a pattern needs the list of all calls, so the other kinds skip reading it and pass it on
  // empty.
  if (query.kind == kestro::SearchKind::kPattern && !ReadCallList(db, &calls, &error)) {
    CloseDatabase(&db);
    return Failure(error);
  }
  SearchResult result;
  SearchFailure failure = SearchFailure::kNone;
  const bool ok = samd::RunSearch(db, &calls, query, limit, &result, &failure, &error);
  // Closed before ok is looked at, so both outcomes release it; error and result no longer depend
  // on the connection.
  CloseDatabase(&db);
  if (!ok) return Failure(error);
  WriteText(STDOUT_FILENO, Flag(args, "--json") ? SearchJson(result) : SearchAnswerText(result));
  return 0;
}

// Prints one call's column. A call that is not there exits with 1, like a failed read, but the
// message names the new call when the database knows one.
int RunLookup(const Arguments& args) {
  std::string path, error, call;
  if (!NeedDatabase(args, &path, &error)) return UsageError(error);
  if (args.positional.size() != 1) return UsageError("samd lookup needs one CALL");
  if (!ParseCallArgument(args.positional[0], &call, &error)) return UsageError(error);
  std::string column, newCall;
  bool found = false;
  if (!LookupColumn(path, call, &column, &found, &newCall, &error)) return Failure(error);
  if (!found && !newCall.empty())
    return Failure(call + " is not in " + path + "; its new call is " + newCall);
  if (!found) return Failure(call + " is not in " + path);
  WriteText(STDOUT_FILENO, column);
  return 0;
}

}  // namespace

// Runs in two passes over the command name: the first picks which options are legal and rejects
// unknown commands, the second dispatches. A new command must be entered in both, or it ends up in
// RunEdit at the bottom.
int SamdMain(int argc, char** argv) {
  if (argc < 2) return UsageError("no command given");
  Arguments args;
  args.command = argv[1];
  if (args.command == "--help" || args.command == "-h" || args.command == "help") {
    WriteText(STDOUT_FILENO, kUsage);
    return 0;
  }
  if (args.command == "--version") {
    WriteText(STDOUT_FILENO, kestro::VersionText("samd"));
    return 0;
  }
  std::vector<std::string> valued, flags;
  if (args.command == "import") {
    valued = {"--db", "--uls", "--ised", "--counties", "--edition"};
    flags = {"--force"};
  } else if (args.command == "update") {
    valued = {"--db"};
    flags = {"--force"};
  } else if (args.command == "fetch") {
    valued = {"--db", "--url", "--ised-url"};
  } else if (args.command == "status") {
    valued = {"--db", "--max-age"};
    flags = {"--json"};
  } else if (args.command == "serve") {
    valued = {"--db", "--threads"};
  } else if (args.command == "search") {
    valued = {"--db", "--limit"};
    flags = {"--json"};
  } else if (args.command == "edit" || args.command == "add" || args.command == "lookup") {
    valued = {"--db"};
  } else {
    return UsageError("unknown command " + args.command);
  }
  std::string error;
  if (!ParseArguments(argc, argv, valued, flags, &args, &error)) return UsageError(error);
  // Looked at before any Run function, so help works without --db.
  if (args.help) {
    WriteText(STDOUT_FILENO, kUsage);
    return 0;
  }
  if (args.command == "import") return RunImport(args);
  if (args.command == "update") return RunUpdate(args);
  if (args.command == "fetch") return RunFetch(args);
  if (args.command == "status") return RunStatus(args);
  if (args.command == "serve") return RunServe(args);
  if (args.command == "lookup") return RunLookup(args);
  if (args.command == "search") return RunSearch(args);
  // Only edit and add can get this far, because the first pass has turned unknown names away.
  return RunEdit(args, args.command == "add");
}

}  // namespace samd
