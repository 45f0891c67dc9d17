// Reading the licence files of a ULS download (HD.dat, AM.dat and EN.dat)
// into rows of the uls table: one row for each active licence that has an
// entity, keyed by the FCC's unique system identifier. import reads a
// weekly file into the new database's uls table, and update each daily
// into a temporary one.
#ifndef KESTRO_SAMD_LICENCE_FILES_H_
#define KESTRO_SAMD_LICENCE_FILES_H_

#include <sqlite3.h>

#include <csignal>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "samd/licence_record.h"
#include "samd/uls.h"

namespace samd {

// The columns of the uls table, as the licence rows are made from them.
extern const char kUlsTableColumns[];

// The licence rows from the uls rows of the calls that `where` selects
// ("1" for all): per call, the row with the latest grant, the higher
// identifier on a tie. Local edits are applied afterwards.
std::string LicenceRowsSql(const std::string& where);

// Progress on standard error, for a terminal.
struct Progress {
  bool on = false;
  std::int64_t startMs = 0;
  std::int64_t lastMs = 0;
  void Phase(const std::string& text);
};

struct LicenceFilesOptions {
  std::string table;  // where the rows go: "uls" or "temp.daily_uls"
  // The licence table is filled too, with the rows that LicenceRowsSql("1")
  // chooses, chosen from the rows as they are read (a weekly's import).
  bool licenceRows = false;
  bool filesMayBeMissing = false;  // a daily may lack a file: no rows of it changed
  const volatile std::sig_atomic_t* cancel = nullptr;
  Progress* progress = nullptr;
};

// Rows of one file that were out of shape: skipped, or repaired; the
// first few calls are named.
struct OddRows {
  std::uint64_t count = 0;
  std::vector<std::string> calls;
  void Add(std::string_view call);
  std::string Named(const std::string& what) const;
};

// What was read, and the counts for the summary.
struct LicenceFilesRead {
  // Every identifier that HD.dat holds a row for, active or not, sorted.
  std::vector<std::int64_t> headerIds;
  std::uint64_t rows = 0;      // rows written to the table
  std::uint64_t licences = 0;  // with licenceRows: rows written to the licence table
  // The identifiers of EN.dat and AM.dat records over kMaxUlsRecordBytes,
  // sorted: their licences are read without them.
  std::vector<std::int64_t> overlongIds;
  Date newestGrant = 0;
  // Set by the caller before LicenceFilesReport: active rows of a call
  // that lost to a later grant.
  std::uint64_t superseded = 0;

  struct PerFile {
    std::string label;
    std::uint64_t malformed = 0, overlong = 0, rejoined = 0, emptyLines = 0;
    OddRows shifted, repaired;
  };
  std::vector<PerFile> files;
  std::uint64_t notActive = 0, duplicateId = 0, badCall = 0, badId[3] = {}, noLicence[2] = {};
  std::uint64_t extraAm = 0, extraEntity = 0, noEntity = 0;
  std::uint64_t unreadableDates = 0, unreadablePrevious = 0;
};

bool ReadLicenceFiles(sqlite3* db, const UlsSource& source, const LicenceFilesOptions& options,
                      LicenceFilesRead* read, std::string* error);

// Appends what was passed over, and what was read in a tolerant way, as
// (what, count) lines of the summary; only non-zero counts.
void LicenceFilesReport(const LicenceFilesRead& read,
                        std::vector<std::pair<std::string, std::uint64_t>>* skipped,
                        std::vector<std::pair<std::string, std::uint64_t>>* notes);

// A PO box (EN field 20) as "PO BOX n": alone where the street is empty,
// after the street otherwise, which gives way so that both fit the
// record's street field.
std::string StreetWithBox(const std::string& street, std::string box);

bool Cancelled(const volatile std::sig_atomic_t* cancel);

}  // namespace samd

#endif  // KESTRO_SAMD_LICENCE_FILES_H_
