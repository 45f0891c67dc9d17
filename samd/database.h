// The samd database: licences with the local edits applied, counties, the
// local edits themselves, and a few named values. Lookups bind their
// inputs as parameters; no SQL is ever built from input.
#ifndef KESTRO_SAMD_DATABASE_H_
#define KESTRO_SAMD_DATABASE_H_

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "samapi/api.h"
#include "samd/error.h"
#include "samd/record.h"

namespace samd {

// The values of the "format" entry that mark a samd database.
// kDatabaseFormat: the licence table holds search keys that every writer
// sets; a samd that does not know them does not open it. A database of
// kDatabaseFormatBeforeKeys is read as it is and upgraded by the first
// writer (EnsureSearchIndexes).
inline constexpr char kDatabaseFormat[] = "samd-2";
inline constexpr char kDatabaseFormatBeforeKeys[] = "samd-1";

// Feature bits of the 16h reply.
using samapi::kBirthDateFeature;
using samapi::kCallChangeFeature;
using samapi::kExpiryFeature;
using samapi::kFirstLicensedFeature;

// The tables, created empty by an import. licence holds the answers: per
// call, the uls row with the latest grant, and the local edits over it. uls
// holds the FCC's active licences by unique system identifier, as the
// weekly file and the dailies applied since give them; applied_daily the
// creation dates of those dailies. Each licence row holds the search keys
// of its last and first name, city, state and ZIP code (SearchKey), which
// every writer of the row sets.
extern const char kSchemaSql[];

// The licence table's search keys, in the order of its columns.
#define SAMD_SEARCH_KEY_COLUMNS "last_key, first_key, city_key, state_key, zip_key"

// A text's search key: a-z upper-cased, every other byte as it is. The
// text itself where it holds no a-z, else `*buffer` made from it.
std::string_view SearchKey(std::string_view text, std::string* buffer);

// Adds the SQL function search_key(text) to a connection: SearchKey of the
// text, NULL of NULL. Every connection that OpenForLookups and OpenForEdits
// make has it.
bool AddSearchKeyFunction(sqlite3* handle, std::string* error);
// The Canadian certificates, as ISED's list gives them, by call: their
// licence rows are made from them as US licences are from the uls rows.
// Created where missing (a database made before it), so run it after
// kSchemaSql and before reading or writing Canadian rows.
extern const char kIsedTableSql[];

struct Database {
  sqlite3* handle = nullptr;
  sqlite3_stmt* findCall = nullptr;
  sqlite3_stmt* findNewCall = nullptr;
  sqlite3_stmt* findCounty = nullptr;
  sqlite3_stmt* readMeta = nullptr;
  bool inSnapshot = false;
};

// Opens a samd database read-only, for one thread's lookups. A file that
// cannot be read is told apart from one that is not a samd database: where
// `kind` is set, it becomes kNotSamdDatabase for the latter,
// kDamagedDatabase for a damaged one, else kOther. A hot journal that a
// killed writer left is rolled back first (RollBackForReader), or the
// error says what repairs it.
bool OpenForLookups(const std::string& path, Database* db, std::string* error,
                    ErrorKind* kind = nullptr);
// Opens an existing samd database for local edits.
bool OpenForEdits(const std::string& path, Database* db, std::string* error);
void CloseDatabase(Database* db);

// Keeps one read transaction across the lookups that follow, which spares
// each of them the file lock and change check. Each call ends the one
// before, so that changes committed since are seen and writers get their
// turn; call it often (the server does, ten times a second).
bool RenewSnapshot(Database& db, std::string* error);

bool FindRecord(Database& db, const std::string& call, SamRecord* record, bool* found,
                std::string* error);
// The bytes of a text column of the current row; empty for NULL.
std::string ColumnText(sqlite3_stmt* stmt, int column);
// The licence columns in the order ReadRecordRow takes them.
#define SAMD_RECORD_COLUMNS                                                \
  "call, class, last_name, first_name, middle, street, city, state, zip, " \
  "birth, expires, licensed, previous, edit_mark"
// A record from a row of the columns SAMD_RECORD_COLUMNS names.
void ReadRecordRow(sqlite3_stmt* stmt, SamRecord* record);
// The call that names `call` as its previous call; empty when none does, or
// when `call` itself is licensed (its holder wins).
bool FindNewCall(Database& db, const std::string& call, std::string* newCall, std::string* error);
// The county of a 5-digit ZIP code; empty when none is known.
bool FindCounty(Database& db, const std::string& zip, std::string* county, std::string* error);
// A named value ("format", "edition", "features", "licences"...); empty
// when unset.
bool ReadMeta(Database& db, const std::string& key, std::string* value, std::string* error);

// Helpers for the writers (import and edits).
bool ExecSql(sqlite3* handle, const char* sql, std::string* error);
// Whether the database holds a table of this name.
bool HasTable(sqlite3* handle, const char* name);
// The meta key under which the answer table's stamp is kept (see
// samd/table.h).
extern const char kAnswerTableStampKey[];
// Drops the answer table's stamp: every transaction that changes licences
// does, so that a table it leaves behind is never taken for current.
bool ForgetAnswerTableStamp(sqlite3* handle, std::string* error);

bool WriteMeta(sqlite3* handle, const std::string& key, const std::string& value,
               std::string* error);
// Works out the feature byte from the licence rows. Where only the rows
// of `changedCalls` (an SQL query of calls) changed, a feature that was
// off (in the stored byte) is looked for in those rows alone.
bool ReadFeatures(sqlite3* handle, std::uint8_t* features, std::string* error,
                  const std::string& changedCalls = "");
// ReadFeatures, and stores the byte.
bool UpdateFeatures(sqlite3* handle, std::uint8_t* features, std::string* error,
                    const std::string& changedCalls = "");
// "what: sqlite message" for the handle's last failure.
std::string SqliteError(sqlite3* handle, const std::string& what);
// "what: sqlite message" for a call that returned `rc`: the handle's
// message when it holds this failure, else the text of the code.
std::string SqliteFailure(sqlite3* handle, int rc, const std::string& what);

}  // namespace samd

#endif  // KESTRO_SAMD_DATABASE_H_
