// `samd status`: whether a database is current, for a sysop (one screen)
// and for a monitor (JSON, and the exit status).
#ifndef KESTRO_SAMD_STATUS_H_
#define KESTRO_SAMD_STATUS_H_

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "samd/licence_record.h"

namespace samd {

inline constexpr int kDefaultMaxAgeDays = 8;

// What the last `samd fetch` did, kept beside the database in DB.fetch:
// a line "time SECONDS", then one line a file, "URL<TAB>RESULT".
struct FetchRecord {
  std::time_t time = 0;
  struct File {
    std::string url;
    std::string result;  // "applied", "unchanged", "failed: why"...
  };
  std::vector<File> files;
};

// Writes the record under a temporary name and renames it into place.
bool WriteFetchRecord(const std::string& databasePath, const FetchRecord& record,
                      std::string* error);
// False when there is none (no fetch yet) or it cannot be read.
bool ReadFetchRecord(const std::string& databasePath, FetchRecord* record);

struct Status {
  std::string databasePath;
  std::string edition;
  Date weekly = 0;  // the US weekly's creation date; 0 for none
  std::uint64_t dailies = 0;
  Date newestDaily = 0;
  Date canadianList = 0;
  std::uint64_t usLicences = 0, canadianLicences = 0, clubs = 0, localEdits = 0, localAdditions = 0;
  bool tableCurrent = false;  // AnswerTableIsCurrent
  bool haveFetch = false;
  FetchRecord fetch;
  std::uint8_t multiplexId = 0;  // SAMAPI's, whose socket socketPath names
  std::string socketPath;
  bool serveAnswering = false;  // set by CheckServe (samd/serve_check.h)
  Date newest = 0;              // the newest of the dates above
  std::int64_t ageDays = -1;
  int maxAgeDays = kDefaultMaxAgeDays;
  bool ok = false;  // the newest data is younger than maxAgeDays and the table is current
};

// Reads the status of the database as of `today`; false when it cannot be
// read at all.
bool ReadStatus(const std::string& databasePath, Date today, int maxAgeDays, Status* status,
                std::string* error);

std::string StatusText(const Status& status);
std::string StatusJson(const Status& status);

}  // namespace samd

#endif  // KESTRO_SAMD_STATUS_H_
