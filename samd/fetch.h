// `samd fetch`: keeps a database current from the FCC's published files.
// It downloads the weekly l_amat.zip when the database has none or its
// weekly is a week old, and the seven dailies l_am_sun.zip ... l_am_sat.zip
// (each name is reused every week, so a daily is known by the date in its
// counts member), verifies each zip, and applies what continues the chain
// through import and update. A failed download or a bad zip changes
// nothing and is logged.
#ifndef KESTRO_SAMD_FETCH_H_
#define KESTRO_SAMD_FETCH_H_

#include <csignal>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "samd/record.h"

namespace samd {

inline constexpr char kFccUlsUrl[] = "https://data.fcc.gov/download/pub/uls";
// Canada's list of amateur certificates, republished daily.
inline constexpr char kIsedListUrl[] = "https://apc-cap.ic.gc.ca/datafiles/amateur_delim.zip";

inline constexpr char kToApply[] = "to apply";

// The bounds of one download: no more bytes than `maxBytes`, the whole
// transfer (connection included) within `maxSeconds`, and an end within a
// tenth of a second once `*cancel` is non-zero (SIGTERM, SIGINT, the
// writer's cancel). A download that breaks one fails and keeps nothing.
struct DownloadBounds {
  std::uint64_t maxBytes;
  long maxSeconds;
  const volatile std::sig_atomic_t* cancel = nullptr;
};
// Well above the FCC's files (the weekly zip is under 200 MB, a daily a few
// MB), and time for them at 30 KB/s.
inline constexpr DownloadBounds kWeeklyBounds{std::uint64_t{1} << 30, 2L * 3600};
inline constexpr DownloadBounds kDailyBounds{std::uint64_t{64} << 20, 15L * 60};
// Canada's list: a zip of some 2.3 MB.
inline constexpr DownloadBounds kIsedBounds{std::uint64_t{64} << 20, 15L * 60};

struct FetchOptions {
  std::string databasePath;
  std::string baseUrl = kFccUlsUrl;  // BASE/complete/l_amat.zip, BASE/daily/l_am_mon.zip
  std::string isedUrl;               // Canada's list (kIsedListUrl); empty: none
  Date today = 0;                    // the day of the run
  bool showProgress = false;
  // Ends the downloads at once and the run with them, and the import or
  // update as a failure.
  const volatile std::sig_atomic_t* cancel = nullptr;
  DownloadBounds weekly = kWeeklyBounds;  // its `cancel` is `cancel` above
  DownloadBounds daily = kDailyBounds;
  DownloadBounds ised = kIsedBounds;
};

// What was downloaded and verified, in temporary files beside the database.
struct FetchPlan {
  std::string weekly;  // empty: keep the database's weekly
  std::vector<std::string> dailies;
  std::string ised;  // Canada's list, when it changed; empty: keep the database's
  std::vector<std::string> temporaries;                   // every file downloaded, to remove
  std::vector<std::pair<std::string, std::string>> urls;  // temporary file, its URL
  bool incomplete = false;            // something failed or is missing, and was logged
  std::vector<std::string> failures;  // what failed or is missing, with why, in order
  // What became of each file, by URL: "unchanged", "failed: ...", or
  // kToApply for what the plan holds.
  std::vector<std::pair<std::string, std::string>> results;
};

// Downloads what is missing; needs no lock. False when the database
// cannot be read, or when `cancel` ended the run ("interrupted ...").
bool FetchDownloads(const FetchOptions& options, FetchPlan* plan, std::string* error);
// Applies the plan (import, then update); run it holding the writer lock.
// `report` gets the summaries; `changedCalls`, when given, the calls whose
// licences the dailies and the Canadian list changed.
bool ApplyFetched(const FetchOptions& options, const FetchPlan& plan, std::string* report,
                  std::string* error, std::vector<std::string>* changedCalls = nullptr);
void RemoveFetched(const FetchPlan& plan);

// Downloads URL into `path` (http and https only), within `bounds`.
bool Download(const std::string& url, const std::string& path, std::string* error,
              const DownloadBounds& bounds = kDailyBounds);

// Today's date (UTC), YYYYMMDD.
Date Today();

}  // namespace samd

#endif  // KESTRO_SAMD_FETCH_H_
