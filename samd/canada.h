// Canadian certificates in a samd database: `samd import --ised` replaces
// every Canadian row with those of ISED's list, and keeps the US licences,
// local edits and counties. Canadian rows live in the ised table, and their
// answers in the licence table beside the US ones (class letters of
// samd/ised.h, no dates, no previous call).
#ifndef KESTRO_SAMD_CANADA_H_
#define KESTRO_SAMD_CANADA_H_

#include <sqlite3.h>

#include <csignal>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "samd/ised.h"
#include "samd/record.h"

namespace samd {

struct CanadaImportOptions {
  std::string databasePath;  // made when missing, with the Canadian rows alone
  std::string listPath;      // amateur_delim.zip, or the amateur_delim.txt it holds
  // Replace the Canadian rows even with a list of less than half of them.
  bool force = false;
  const volatile std::sig_atomic_t* cancel = nullptr;
};

struct CanadaImportSummary {
  std::uint64_t licences = 0;  // Canadian licence rows now
  std::uint64_t clubs = 0;
  std::uint64_t before = 0;  // Canadian rows before
  std::uint64_t gone = 0;    // calls of those that the list no longer holds
  std::uint64_t fccToo = 0;  // calls of the list that a US licence holds, which wins
  std::uint64_t localEdits = 0;
  std::uint64_t localEditsWaiting = 0;
  Date date = 0;  // of the list
  std::string edition;
  std::vector<std::pair<std::string, std::uint64_t>> skipped;
  std::vector<std::pair<std::string, std::uint64_t>> notes;
  // The calls whose answers may have changed: those of the old rows and
  // the new; none for a new database, whose answer table is made whole.
  std::vector<std::string> changedCalls;
};

bool ImportCanadianList(const CanadaImportOptions& options, CanadaImportSummary* summary,
                        std::string* error);
// The closing report, lines ended by LF.
std::string CanadaSummaryText(const CanadaImportSummary& summary);

// What a US import carries over from the database it replaces.
struct CanadianRows {
  IsedRows rows;             // in call order
  std::string date, digest;  // the "ised" and "ised-digest" entries
};
// Reads them; none from a database without Canadian rows.
bool ReadCanadianRows(sqlite3* handle, CanadianRows* rows, std::string* error);
// Stores them, with a licence row for each call that has none yet (a US
// licence wins); `*fccToo` gets how many had one.
bool StoreCanadianRows(sqlite3* handle, const CanadianRows& rows, std::uint64_t* fccToo,
                       std::string* error);

// The number of Canadian rows, and of those club stations; 0 for a
// database without them.
bool CountCanadianRows(sqlite3* handle, std::uint64_t* rows, std::uint64_t* clubs,
                       std::string* error);

}  // namespace samd

#endif  // KESTRO_SAMD_CANADA_H_
