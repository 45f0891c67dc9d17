/*
 * Fetches licence files over HTTP into temporary files, decides which of them the database still
 * needs, and applies those. FetchDownloads fills a FetchPlan without writing to the database: it
 * reads the chain of files already applied, downloads and checks candidates, and records a result
 * for each URL. ApplyFetched then hands the chosen paths to the importers, the weekly first, then
 * the dailies, then the Canadian list. The plan is the shared state, so the temporaries it lists
 * must stay on disk until ApplyFetched returns, and RemoveFetched comes last. A cancel flag in the
 * options is consulted throughout and ends the run early.
 */
#include "samd/fetch.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <mutex>

#include "common/version.h"
#include "samd/canada.h"
#include "samd/database.h"
#include "samd/error.h"
#include "samd/filename.h"
#include "samd/import.h"
#include "samd/ised.h"
#include "samd/log.h"
#include "samd/uls.h"
#include "samd/update.h"
#include "samd/writer.h"

namespace samd {

namespace {

// The order carries no meaning: FetchDownloads tries all seven names and sorts what it finds by
// creation date.
const char* const kDailyNames[7] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

// A download that moves less than this many bytes a second for this long
// has stalled.
constexpr long kStallBytesPerSecond = 100;
constexpr long kStallSeconds = 60;

// How often a download looks at its cancel flag while it waits.
constexpr long kCancelCheckMs = 100;

// State that one transfer shares with its callbacks. The two flags let Download tell a full or
// failing disk from an oversized file, since libcurl reports both as the same write error.
struct Sink {
  int fd;
  const DownloadBounds* bounds;
  std::uint64_t written = 0;
  bool failed = false;
  bool tooLarge = false;
};

// A null flag means that the run cannot be cancelled.
bool Cancelled(const DownloadBounds& bounds) {
  return bounds.cancel != nullptr && *bounds.cancel != 0;
}

// libcurl's write callback. Returning fewer bytes than were offered makes libcurl end the
// transfer, so both failure paths return 0 after setting their flag.
std::size_t WriteToFile(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  // Written as a subtraction so that the check cannot overflow. It cannot wrap below zero either,
  // because `written` grows only after passing this check and so never exceeds maxBytes. A file of
  // exactly maxBytes is accepted.
  if (n > sink->bounds->maxBytes - sink->written) {
    sink->tooLarge = true;
    return 0;
  }
  sink->written += n;
  std::size_t done = 0;
  while (done < n) {
    // write() may take only part of the buffer, so the loop carries on from `done`; an interrupted
    // call is simply repeated.
    const ssize_t w = ::write(sink->fd, data + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      sink->failed = true;
      return 0;
    }
    done += static_cast<std::size_t>(w);
  }
  return n;
}

// Ends the transfer once the run is cancelled.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // Any nonzero value makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, the same code that
  // Perform gives when it notices the flag itself.
  return Cancelled(*static_cast<const Sink*>(user)->bounds) ? 1 : 0;
}

// Runs the transfer, looking at the cancel flag and the time at least
// every kCancelCheckMs while it waits: CURLE_ABORTED_BY_CALLBACK when
// cancelled, CURLE_OPERATION_TIMEDOUT with `*late` set past the time limit.
CURLcode Perform(CURL* curl, const DownloadBounds& bounds, bool* late) {
  // The steady clock keeps the limit right when the system time is changed during a download.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(bounds.maxSeconds);
  *late = false;
  CURLM* multi = curl_multi_init();
  if (multi == nullptr || curl_multi_add_handle(multi, curl) != CURLM_OK) {
    if (multi != nullptr) curl_multi_cleanup(multi);
    return CURLE_OUT_OF_MEMORY;
  }
  CURLcode rc = CURLE_OK;
  // `running` starts at 1 so that the loop is entered; curl_multi_perform then sets it to the
  // number of unfinished transfers, which is 0 once this single one has succeeded or failed.
  for (int running = 1; running != 0;) {
    if (Cancelled(bounds)) {
      rc = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      *late = true;
      rc = CURLE_OPERATION_TIMEDOUT;
      break;
    }
    CURLMcode mc = curl_multi_perform(multi, &running);
    // The poll returns early when the socket has activity, so kCancelCheckMs bounds the wait
    // without slowing the transfer. It is skipped once nothing is running.
    if (mc == CURLM_OK && running != 0)
      mc = curl_multi_poll(multi, nullptr, 0, kCancelCheckMs, nullptr);
    if (mc != CURLM_OK) {
      rc = CURLE_OUT_OF_MEMORY;
      break;
    }
    // The multi interface reports the transfer's own outcome only through this message queue.
    // Without reading it, a failed download would leave rc at CURLE_OK.
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left))
      if (msg->msg == CURLMSG_DONE) rc = msg->data.result;
  }
  // The handle must leave the multi handle before either is cleaned up; Download cleans up the
  // easy handle afterwards.
  curl_multi_remove_handle(multi, curl);
  curl_multi_cleanup(multi);
  return rc;
}

// Downloads one file and checks that it is a whole zip of the expected
// kind; `counts` gets its counts member. Failures are logged.
bool FetchOne(const FetchOptions& options, const std::string& url, UlsKind kind, FetchPlan* plan,
              std::string* path, UlsCounts* counts) {
  // A copy, so that the run's cancel flag can be added to the limits for this kind of file.
  DownloadBounds bounds = kind == UlsKind::kWeekly ? options.weekly : options.daily;
  bounds.cancel = options.cancel;
  std::string error;
  if (!MakeTemporaryFile(options.databasePath, "fetch", path, &error)) {
    Log(kLogError, error);
    plan->results.emplace_back(url, "failed: " + error);
    plan->failures.push_back(error);
    return false;
  }
  // Recorded before the download starts, so that RemoveFetched also deletes the file of a failed
  // one.
  plan->temporaries.push_back(*path);
  plan->urls.emplace_back(*path, url);
  if (!Download(url, *path, &error, bounds)) {
    // A cancelled run ends with one message, from FetchDownloads.
    if (!Cancelled(bounds)) Log(kLogError, error + "; nothing changed");
    plan->results.emplace_back(url, "failed: " + error);
    plan->failures.push_back(error);
    return false;
  }
  UlsSource source;
  bool ok = OpenUlsSource(*path, &source, &error) && VerifyUlsSource(source, &error);
  // The counts member supplies the creation date by which FetchDownloads orders the files, so a
  // zip without it is refused even if it is intact.
  if (ok && !source.haveCounts) {
    error = "it has no counts member";
    ok = false;
  }
  // An unknown kind is let through; only a file that states the other kind is refused.
  if (ok && source.counts.kind != UlsKind::kUnknown && source.counts.kind != kind) {
    error = kind == UlsKind::kWeekly ? "it is a daily file" : "it is a weekly file";
    ok = false;
  }
  if (ok) *counts = source.counts;
  CloseUlsSource(&source);
  if (!ok) {
    // The temporary file's name means nothing to the sysop; the URL does.
    const std::size_t at = error.find(*path);
    if (at != std::string::npos) error.replace(at, path->size(), "the file");
    Log(kLogError, url + " is not a whole ULS zip (" + error + "); nothing changed");
    plan->results.emplace_back(url, "failed: not a whole ULS zip (" + error + ")");
    plan->failures.push_back(url + " is not a whole ULS zip (" + error + ")");
  }
  return ok;
}

// Sets the result of the file downloaded into `path`.
void SetResult(FetchPlan* plan, const std::string& path, const std::string& result) {
  for (const auto& [p, url] : plan->urls)
    if (p == path)
      for (auto& [u, r] : plan->results)
        if (u == url) r = result;
}

// Downloads Canada's list into the plan when it differs from the one the
// database holds.
void FetchList(const FetchOptions& options, FetchPlan* plan) {
  const std::string& url = options.isedUrl;
  std::string path, error;
  if (!MakeTemporaryFile(options.databasePath, "fetch", &path, &error)) {
    Log(kLogError, error);
    plan->results.emplace_back(url, "failed: " + error);
    plan->failures.push_back(error);
    plan->incomplete = true;
    return;
  }
  plan->temporaries.push_back(path);
  plan->urls.emplace_back(path, url);
  IsedList list;
  DownloadBounds bounds = options.ised;
  bounds.cancel = options.cancel;
  if (!Download(url, path, &error, bounds) || !ReadIsedList(path, &list, &error)) {
    // The reader's message may name the temporary file, so the URL is put in its place.
    const std::size_t at = error.find(path);
    if (at != std::string::npos) error.replace(at, path.size(), url);
    if (!Cancelled(bounds)) Log(kLogError, error + "; the Canadian licences are unchanged");
    plan->results.emplace_back(url, "failed: " + error);
    plan->failures.push_back(error);
    plan->incomplete = true;
    return;
  }
  std::string digest;
  struct stat st;
  if (::stat(options.databasePath.c_str(), &st) == 0) {
    Database db;
    std::string why;
    if (OpenForLookups(options.databasePath, &db, &why)) ReadMeta(db, "ised-digest", &digest, &why);
    CloseDatabase(&db);
  }
  // Without a database the digest stays empty, which never equals a decimal number, so the list is
  // then taken as new.
  if (digest == std::to_string(list.digest)) {
    plan->results.emplace_back(url, "unchanged");
    return;
  }
  plan->ised = path;
  plan->results.emplace_back(url, kToApply);
}

}  // namespace

// Today's date in UTC, packed as a decimal number: 5 March 2024 has tm_year 124, tm_mon 2 and
// tm_mday 5, giving 20240305. Packed dates compare in calendar order, but their differences are
// not days: 20240301 - 20240229 is 72.
Date Today() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  return (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
}

bool Download(const std::string& url, const std::string& path, std::string* error,
              const DownloadBounds& bounds) {
  static std::once_flag once;
  // libcurl's global setup must run before any handle is made, and only once, even if several
  // threads download.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // There is no O_CREAT, so the file must exist already; the callers here make it with
  // MakeTemporaryFile.
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    ::close(fd);
    *error = "cannot download " + url + ": libcurl did not start";
    return false;
  }
  // The sink, the message buffer and the caller's bounds are handed over as pointers and must
  // outlive the transfer.
  Sink sink{fd, &bounds};
  char message[CURL_ERROR_SIZE] = {};
  const std::string agent = std::string("samd/") + kestro::kPackageVersion + " (Kestro)";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  // Makes an HTTP status of 400 or above a failure, so that a server's error page is not saved as
  // the file.
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, kStallBytesPerSecond);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  // This acts on the size the server announces; WriteToFile enforces the same limit when no size
  // is given.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(bounds.maxBytes));
  // libcurl does not call the progress function unless this is switched off.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &sink);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
  // Keeps libcurl from using signals for its timeouts, which is unsuitable in a program with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, message);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteToFile);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  bool late = false;
  const CURLcode rc = Perform(curl, bounds, &late);
  curl_easy_cleanup(curl);
  const bool closed = ::fsync(fd) == 0 && ::close(fd) == 0;
  if (rc != CURLE_OK) {
    // Later lines override earlier ones, so the most specific cause wins over libcurl's general
    // text. The limit is shown in whole MiB: 536870912 >> 20 is 512.
    std::string why = message[0] ? message : curl_easy_strerror(rc);
    if (sink.failed) why = "cannot write " + path;
    if (sink.tooLarge || rc == CURLE_FILESIZE_EXCEEDED)
      why = "larger than " + std::to_string(bounds.maxBytes >> 20) + " MiB";
    if (late) why = "not done within " + std::to_string(bounds.maxSeconds) + " s";
    if (rc == CURLE_ABORTED_BY_CALLBACK && Cancelled(bounds)) why = "interrupted";
    *error = "cannot download " + url + ": " + why;
    // What came of it is no use to anyone.
    if (::truncate(path.c_str(), 0) != 0) {
      // The caller removes the file all the same.
    }
    return false;
  }
  if (!closed) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// Returns false only when the run must end, because the database cannot be read or the run was
// cancelled. A failed or missing download still returns true, with plan->incomplete set and the
// reason in plan->failures, so that the rest can be applied.
bool FetchDownloads(const FetchOptions& options, FetchPlan* plan, std::string* error) {
  *plan = FetchPlan();
  DailyChain chain;
  struct stat st;
  if (::stat(options.databasePath.c_str(), &st) == 0) {
    std::string why;
    ErrorKind kind = ErrorKind::kOther;
    if (!ReadDailyChain(options.databasePath, &chain, &why, &kind)) {
      // A database of an older samd is rebuilt from the weekly; any other
      // failure to read it ends the fetch.
      if (kind != ErrorKind::kOlderDatabase) {
        *error = why;
        return false;
      }
      chain = DailyChain();
    }
  }
  // DayNumber turns packed dates into day counts: a weekly of 20240303 is looked for again from
  // 20240310 on.
  const bool needWeekly =
      chain.weekly == 0 || DayNumber(options.today) - DayNumber(chain.weekly) >= 7;
  // SIGTERM ends the run: nothing more is downloaded, nothing applied.
  const auto interrupted = [&](const std::string& url) {
    // Checked after each download and before its outcome is used, so a cancelled transfer is
    // reported as an interruption.
    if (options.cancel == nullptr || *options.cancel == 0) return false;
    *error = "interrupted while downloading " + url + "; nothing changed";
    return true;
  };
  if (!options.isedUrl.empty()) {
    FetchList(options, plan);
    if (interrupted(options.isedUrl)) return false;
  }
  if (needWeekly) {
    std::string path;
    UlsCounts counts;
    const std::string url = options.baseUrl + "/complete/l_amat.zip";
    const bool fetched = FetchOne(options, url, UlsKind::kWeekly, plan, &path, &counts);
    if (interrupted(url)) return false;
    if (!fetched) {
      plan->incomplete = true;
      // With an older weekly in the database, the dailies that continue its chain are still worth
      // trying.
      if (chain.weekly == 0) return true;  // no dailies without a weekly
    } else if (counts.created > chain.weekly) {
      plan->weekly = path;
      plan->results.emplace_back(url, kToApply);
      // A new weekly starts a new chain, so the dailies applied on top of the old one no longer
      // count.
      chain = DailyChain{counts.created, {}};
    } else {
      Log(kLogInfo, url + " is still the weekly file of " + DayText(counts.created));
      plan->results.emplace_back(url, "unchanged (the weekly of " + DayText(counts.created) + ")");
    }
  }
  // `last` is the newest day that the database will cover, from the weekly or the latest daily
  // after it.
  Date last = chain.weekly;
  for (Date d : chain.applied) last = std::max(last, d);
  std::vector<DailyFile> found;
  for (const char* name : kDailyNames) {
    std::string path;
    UlsCounts counts;
    const std::string url = options.baseUrl + "/daily/l_am_" + name + ".zip";
    const bool fetched = FetchOne(options, url, UlsKind::kDaily, plan, &path, &counts);
    if (interrupted(url)) return false;
    if (!fetched) {
      plan->incomplete = true;
      continue;
    }
    if (counts.created > last) {
      found.push_back({path, counts.created});
      plan->results.emplace_back(url, kToApply);
    } else {
      plan->results.emplace_back(
          url, "unchanged (the daily of " + DayText(counts.created) + ", applied already)");
    }
  }
  // The files were fetched in weekday order, but they must be applied by date.
  std::sort(found.begin(), found.end(),
            [](const DailyFile& a, const DailyFile& b) { return a.created < b.created; });
  for (const DailyFile& daily : found) {
    // Dailies build on one another, so the chain stops at the first gap. With `last` at 20240303
    // and files of the 4th, 5th and 7th, the first two are queued, the 6th is reported missing,
    // and 3 - 2 = 1 later daily waits.
    if (daily.created != NextDay(last)) {
      const std::string missing = "the daily of " + DayText(NextDay(last)) + " is missing from " +
                                  options.baseUrl + "/daily";
      Log(kLogError, missing + "; " + std::to_string(found.size() - plan->dailies.size()) +
                         " later dailies wait for it");
      plan->failures.push_back(missing);
      plan->incomplete = true;
      for (const DailyFile& later : found)
        if (later.created >= daily.created)
          SetResult(plan, later.path, "waiting for the daily of " + DayText(NextDay(last)));
      break;
    }
    plan->dailies.push_back(daily.path);
    last = daily.created;
  }
  return true;
}

namespace {

// The weekly goes in first because the dailies continue from it. A failure ends the sequence, but
// the report keeps the text of the steps that finished.
bool ApplyPlan(const FetchOptions& options, const FetchPlan& plan, std::string* report,
               std::vector<std::string>* changedCalls, std::string* error) {
  if (!plan.weekly.empty()) {
    ImportOptions import;
    import.databasePath = options.databasePath;
    import.ulsPath = plan.weekly;
    import.showProgress = options.showProgress;
    import.cancel = options.cancel;
    ImportSummary summary;
    if (!ImportDatabase(import, &summary, error)) return false;
    *report += SummaryText(summary);
  }
  if (plan.dailies.empty()) return true;
  UpdateOptions update;
  update.databasePath = options.databasePath;
  update.dailies = plan.dailies;
  update.showProgress = options.showProgress;
  update.cancel = options.cancel;
  UpdateSummary summary;
  if (!UpdateDatabase(update, &summary, error)) return false;
  *report += UpdateSummaryText(summary);
  if (changedCalls != nullptr) *changedCalls = summary.changedCalls;
  return true;
}

bool ApplyList(const FetchOptions& options, const FetchPlan& plan, std::string* report,
               std::vector<std::string>* changedCalls, std::string* error) {
  if (plan.ised.empty()) return true;
  CanadaImportOptions import;
  import.databasePath = options.databasePath;
  import.listPath = plan.ised;
  import.cancel = options.cancel;
  CanadaImportSummary summary;
  if (!ImportCanadianList(import, &summary, error)) return false;
  *report += CanadaSummaryText(summary);
  // Appends, whereas ApplyPlan assigns, so this must run after ApplyPlan or the list's call signs
  // would be lost.
  if (changedCalls != nullptr)
    changedCalls->insert(changedCalls->end(), summary.changedCalls.begin(),
                         summary.changedCalls.end());
  return true;
}

// The report and messages name the downloads by their URLs.
void NameByUrl(const FetchPlan& plan, std::string* text) {
  // Replaces every occurrence of each path, since one text may name the same file more than once.
  for (const auto& [path, url] : plan.urls) {
    for (std::size_t at; (at = text->find(path)) != std::string::npos;)
      text->replace(at, path.size(), url);
  }
}

}  // namespace

bool ApplyFetched(const FetchOptions& options, const FetchPlan& plan, std::string* report,
                  std::string* error, std::vector<std::string>* changedCalls) {
  report->clear();
  // The Canadian list is applied only if the weekly and daily step succeeded.
  const bool ok = ApplyPlan(options, plan, report, changedCalls, error) &&
                  ApplyList(options, plan, report, changedCalls, error);
  NameByUrl(plan, report);
  NameByUrl(plan, error);
  return ok;
}

// Call this after ApplyFetched, which still reads the files, and also when FetchDownloads returned
// false, since the plan may already list temporaries by then.
void RemoveFetched(const FetchPlan& plan) {
  for (const std::string& path : plan.temporaries) ::unlink(path.c_str());
}

}  // namespace samd
