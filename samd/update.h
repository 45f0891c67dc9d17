// Applying the FCC's daily files to a samd database. A daily holds the
// full current rows of every licence that changed that day; each of those
// licences is replaced by its unique system identifier, the answers of the
// calls it touches are worked out again, and local edits and counties stay.
// All the dailies of one update go in one transaction.
#ifndef KESTRO_SAMD_UPDATE_H_
#define KESTRO_SAMD_UPDATE_H_

#include <csignal>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "samd/error.h"
#include "samd/licence_record.h"

namespace samd {

struct UpdateOptions {
  std::string databasePath;
  std::vector<std::string> dailies;  // zips or folders, in any order
  // Apply dailies that are older than the weekly, applied already, or
  // after a gap in the chain, or whose date is unknown.
  bool force = false;
  bool showProgress = false;
  const volatile std::sig_atomic_t* cancel = nullptr;
};

struct UpdateSummary {
  struct Daily {
    std::string path;
    Date created = 0;           // 0: not known (applied with --force)
    std::uint64_t changed = 0;  // licences the daily holds
    std::uint64_t ended = 0;    // of them, no longer active
    // Licences whose EN.dat or AM.dat record was over kMaxUlsRecordBytes:
    // they keep the rows they had.
    std::uint64_t kept = 0;
  };
  std::vector<Daily> applied;  // oldest first
  std::uint64_t licences = 0;
  std::string edition;
  std::uint64_t localEdits = 0;  // of the calls touched, applied again
  std::vector<std::pair<std::string, std::uint64_t>> skipped;
  std::vector<std::pair<std::string, std::uint64_t>> notes;
  // The calls whose licences were made anew, for the answer table.
  std::vector<std::string> changedCalls;
};

// Where a database stands: the creation date of its weekly file (0 when
// not known) and of the dailies applied since.
struct DailyChain {
  Date weekly = 0;
  std::vector<Date> applied;
};
// One daily to apply, by its creation date (0 when it has no counts).
struct DailyFile {
  std::string path;
  Date created = 0;
};
// Orders the dailies oldest first and checks that they continue the chain:
// none older than the weekly or applied already, and no day missing. The
// error names the file and, for a gap, the missing day. `force` passes
// every check.
bool CheckDailyChain(const DailyChain& chain, bool force, std::vector<DailyFile>* dailies,
                     std::string* error);

bool UpdateDatabase(const UpdateOptions& options, UpdateSummary* summary, std::string* error);
// Where `kind` is set it tells a database of an older samd (kOlderDatabase)
// and one that is not a samd database (kNotSamdDatabase) from other failures.
bool ReadDailyChain(const std::string& databasePath, DailyChain* chain, std::string* error,
                    ErrorKind* kind = nullptr);

// The closing report of an update, lines ended by LF.
std::string UpdateSummaryText(const UpdateSummary& summary);

}  // namespace samd

#endif  // KESTRO_SAMD_UPDATE_H_
