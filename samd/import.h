// Building a samd database from the FCC ULS amateur files EN.dat, AM.dat
// and HD.dat, in the weekly zip or a folder it was unpacked into. A daily
// file is refused (samd update applies those). The database is built in a temporary file beside the
// target and renamed into place, so that a failed or interrupted import leaves the old database
// whole; its answer table is made meanwhile, and placed after it. Local edits, and counties when no
// county list is given, are carried over from the database being replaced.
#ifndef KESTRO_SAMD_IMPORT_H_
#define KESTRO_SAMD_IMPORT_H_

#include <csignal>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "samapi/api.h"
#include "samd/record.h"

namespace samd {

// The edition's bytes in the 03h reply.
using samapi::kEditionSize;

struct ImportOptions {
  std::string databasePath;
  std::string ulsPath;       // the FCC's zip (l_amat.zip), or a folder it was unpacked into
  std::string countiesPath;  // empty: keep the old database's counties
  std::string edition;       // used when editionGiven
  bool editionGiven = false;
  bool showProgress = false;  // a progress bar on standard error
  // Replace the database even with one of less than half its licences.
  bool force = false;
  // When it becomes non-zero the import stops, as a failure.
  const volatile std::sig_atomic_t* cancel = nullptr;
};

struct ImportSummary {
  std::uint64_t licences = 0;
  std::uint64_t clubs = 0;
  std::uint64_t previousCalls = 0;
  std::uint64_t counties = 0;
  std::uint64_t localEdits = 0;
  std::uint64_t localEditsWaiting = 0;  // edits of calls no longer licensed
  std::uint64_t canadian = 0;           // Canadian licences carried over
  std::string edition;
  Date weekly = 0;  // the creation date of the weekly file, when its counts tell
  std::uint8_t features = 0;
  // Why the database replaced could not be read, when it could not (and
  // `force` replaced it all the same).
  std::string damaged;
  // What was passed over and why, and what was read in a tolerant way;
  // only non-zero counts.
  std::vector<std::pair<std::string, std::uint64_t>> skipped;
  std::vector<std::pair<std::string, std::uint64_t>> notes;
};

bool ImportDatabase(const ImportOptions& options, ImportSummary* summary, std::string* error);

// Counts the licence rows that `where` selects ("1" for all).
bool CountLicences(sqlite3* db, const std::string& where, std::uint64_t* n, std::string* error);
// Counts the licence rows, club stations and previous calls.
bool CountRows(sqlite3* db, ImportSummary* summary, std::string* error);

// The edition for a date (the weekly's creation date, or the newest grant): " 14 May 24 ", always
// 11 bytes.
std::string EditionForDate(std::int32_t date);

// "1 licence", "2 licences".
std::string CountText(std::uint64_t n, const char* one, const char* many);
// The lines of a closing report for what was skipped, when anything was,
// and for the notes.
std::string SkippedText(const std::vector<std::pair<std::string, std::uint64_t>>& skipped,
                        const std::vector<std::pair<std::string, std::uint64_t>>& notes);

// The closing lines every import report ends with: the edition, the local
// edits carried over, and what was skipped (none listed is none skipped).
std::string SummaryTail(const std::string& edition, std::uint64_t localEdits,
                        std::uint64_t localEditsWaiting,
                        const std::vector<std::pair<std::string, std::uint64_t>>& skipped,
                        const std::vector<std::pair<std::string, std::uint64_t>>& notes);

// The closing report of an import, lines ended by LF.
std::string SummaryText(const ImportSummary& summary);

}  // namespace samd

#endif  // KESTRO_SAMD_IMPORT_H_
