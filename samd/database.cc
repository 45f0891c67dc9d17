/*
 * Holds the schema of samd's SQLite file, opens the file and answers small lookups by call,
 * previous call, ZIP code and meta key. OpenDatabase checks the format stored in meta and prepares
 * the statements kept in a Database; the Find functions and ReadMeta run them through RunLookup,
 * which leaves each one reset for its next use. The connection is opened without SQLite's own
 * mutex, so two threads must not use it at once. CloseDatabase also cleans up after an opening
 * that failed halfway. Functions that take a bare handle, such as WriteMeta and ReadFeatures, work
 * within whatever transaction their caller has open.
 */
#include "samd/database.h"

#include <string_view>

#include "samd/journal.h"
#include "samd/ops.h"

namespace samd {

// Most tables are WITHOUT ROWID, so a row lives in the tree of its own primary key and a lookup by
// call takes one search. The fields of licence are NOT NULL, with empty text or 0 for nothing,
// whereas those of local_edit may be NULL.
const char kSchemaSql[] = R"sql(
CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE licence(
  call TEXT PRIMARY KEY,
  class TEXT NOT NULL,
  last_name TEXT NOT NULL,
  first_name TEXT NOT NULL,
  middle TEXT NOT NULL,
  street TEXT NOT NULL,
  city TEXT NOT NULL,
  state TEXT NOT NULL,
  zip TEXT NOT NULL,
  birth INTEGER NOT NULL,
  expires INTEGER NOT NULL,
  licensed INTEGER NOT NULL,
  previous TEXT NOT NULL,
  edit_mark INTEGER NOT NULL,
  last_key TEXT NOT NULL,
  first_key TEXT NOT NULL,
  city_key TEXT NOT NULL,
  state_key TEXT NOT NULL,
  zip_key TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE county(zip TEXT PRIMARY KEY, name TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE uls(
  usi INTEGER PRIMARY KEY,
  call TEXT NOT NULL,
  granted INTEGER NOT NULL,
  class TEXT NOT NULL,
  last_name TEXT NOT NULL,
  first_name TEXT NOT NULL,
  middle TEXT NOT NULL,
  street TEXT NOT NULL,
  city TEXT NOT NULL,
  state TEXT NOT NULL,
  zip TEXT NOT NULL,
  expires INTEGER NOT NULL,
  previous TEXT NOT NULL);
CREATE TABLE applied_daily(created INTEGER PRIMARY KEY, source TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE local_edit(
  call TEXT PRIMARY KEY,
  kind INTEGER NOT NULL,
  class TEXT, last_name TEXT, first_name TEXT, middle TEXT, street TEXT,
  city TEXT, state TEXT, zip TEXT, birth INTEGER, expires INTEGER,
  licensed INTEGER, previous TEXT) WITHOUT ROWID;
)sql";

// Separate from the main schema and guarded by IF NOT EXISTS, so it can be run on a database that
// already has the table without touching its rows.
const char kIsedTableSql[] = R"sql(
CREATE TABLE IF NOT EXISTS ised(
  call TEXT PRIMARY KEY,
  class TEXT NOT NULL,
  last_name TEXT NOT NULL,
  first_name TEXT NOT NULL,
  street TEXT NOT NULL,
  city TEXT NOT NULL,
  state TEXT NOT NULL,
  zip TEXT NOT NULL,
  club INTEGER NOT NULL) WITHOUT ROWID;
)sql";

namespace {

const char kFindCallSql[] = "SELECT " SAMD_RECORD_COLUMNS
                            " "
                            "FROM licence WHERE call = ?1";
// Finds who now holds a licence whose previous call was the one asked for. A call that still has
// its own row gets no answer, and an empty key matches nothing. Of several candidates a locally
// edited row wins, then the latest expiry, then the first call in order, so the answer is the same
// each time.
const char kFindNewCallSql[] =
    "SELECT call FROM licence WHERE previous = ?1 AND previous <> '' "
    "AND NOT EXISTS (SELECT 1 FROM licence WHERE call = ?1) "
    "ORDER BY edit_mark <> 0 DESC, expires DESC, call LIMIT 1";
const char kFindCountySql[] = "SELECT name FROM county WHERE zip = ?1";
const char kReadMetaSql[] = "SELECT value FROM meta WHERE key = ?1";

// The SQL side of SearchKey. A null text pointer has two causes, told apart by the value's type:
// SQL NULL stays NULL, while a failed conversion is reported as out of memory.
void SearchKeyFunction(sqlite3_context* context, int, sqlite3_value** args) {
  const unsigned char* text = sqlite3_value_text(args[0]);
  if (text == nullptr) {
    if (sqlite3_value_type(args[0]) == SQLITE_NULL) {
      sqlite3_result_null(context);
    } else {
      sqlite3_result_error_nomem(context);
    }
    return;
  }
  std::string key;
  const std::string_view folded =
      SearchKey(std::string_view(reinterpret_cast<const char*>(text),
                                 static_cast<std::size_t>(sqlite3_value_bytes(args[0]))),
                &key);
  // SQLITE_TRANSIENT makes SQLite copy the text at once, which is needed because folded may point
  // into the local key.
  sqlite3_result_text(context, folded.data(), static_cast<int>(folded.size()), SQLITE_TRANSIENT);
}

// The persistent flag tells SQLite that the statement will be kept and reused, which holds for
// those stored in a Database until CloseDatabase.
bool Prepare(Database* db, const char* sql, sqlite3_stmt** stmt, std::string* error) {
  if (sqlite3_prepare_v3(db->handle, sql, -1, SQLITE_PREPARE_PERSISTENT, stmt, nullptr) !=
      SQLITE_OK) {
    *error = SqliteError(db->handle, "cannot prepare a lookup");
    return false;
  }
  return true;
}

// Runs a one-text-parameter statement; `row` is called for a row.
template <typename RowFn>
bool RunLookup(Database& db, sqlite3_stmt* stmt, const std::string& key, RowFn row,
               std::string* error) {
  // A statement that has been stepped must be reset before it can be bound again; otherwise the
  // bind fails and the old key would be looked up.
  sqlite3_reset(stmt);
  sqlite3_bind_text(stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  const int rc = Ops().stepLookup(stmt);
  bool ok = true;
  if (rc == SQLITE_ROW) {
    // The row function must copy what it needs, because column pointers become invalid with the
    // reset below.
    row(stmt);
  } else if (rc != SQLITE_DONE) {
    *error = SqliteFailure(db.handle, rc, "a database lookup failed");
    ok = false;
  }
  // The reset also ends the read transaction that the step opened, unless a snapshot is held, so
  // an idle reader does not keep a writer from committing.
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  return ok;
}

// How long a reader that met a hot journal waits for a writer holding the
// lock to roll it back.
constexpr int kRollBackWaitMs = 5000;

// Opens the file, proves that it is samd's and prepares the lookups, closing everything on
// failure. The optional kind lets a caller tell a foreign or damaged file from other trouble.
// rolledBack is true only in the one repeated call after a journal was rolled back, which stops
// the recursion at a second attempt.
bool OpenDatabase(const std::string& path, int flags, int busyTimeoutMs, Database* db,
                  std::string* error, ErrorKind* kind = nullptr, bool rolledBack = false) {
  *db = Database();
  if (kind != nullptr) *kind = ErrorKind::kOther;
  const int rc = Ops().openDatabase(path.c_str(), &db->handle, flags | SQLITE_OPEN_NOMUTEX);
  if (rc != SQLITE_OK) {
    *error = SqliteFailure(db->handle, rc, "cannot open " + path);
    CloseDatabase(db);
    return false;
  }
  sqlite3_extended_result_codes(db->handle, 1);
  if (!AddSearchKeyFunction(db->handle, error)) {
    CloseDatabase(db);
    return false;
  }
  // Before the first read: a writer committing must not make the file look
  // like something else.
  sqlite3_busy_timeout(db->handle, busyTimeoutMs);
  std::string format;
  std::string why;
  // The first statement prepared makes SQLite read the file's schema, so this is where a file that
  // is no database, or one without a meta table, shows itself.
  if (!Prepare(db, kReadMetaSql, &db->readMeta, &why)) {
    // A writer was killed midway: a connection that can write rolls its
    // journal back, and the file is read again.
    if (sqlite3_extended_errcode(db->handle) == SQLITE_READONLY_ROLLBACK && !rolledBack) {
      // Our own connection is closed first, so that it holds nothing on the file while the other
      // one rolls back.
      CloseDatabase(db);
      if (!RollBackForReader(path, kRollBackWaitMs, &why)) {
        *error = "cannot read " + path + ": " + why;
        return false;
      }
      return OpenDatabase(path, flags, busyTimeoutMs, db, error, kind, true);
    }
    // No meta table, or no SQLite file at all; anything else is a failure
    // to read the file.
    const int code = sqlite3_extended_errcode(db->handle) & 0xFF;
    const bool foreign = code == SQLITE_ERROR || code == SQLITE_NOTADB;
    *error =
        foreign ? path + " is not a samd database" : SqliteError(db->handle, "cannot read " + path);
    if (foreign && kind != nullptr) *kind = ErrorKind::kNotSamdDatabase;
    if (code == SQLITE_CORRUPT && kind != nullptr) *kind = ErrorKind::kDamagedDatabase;
    CloseDatabase(db);
    return false;
  }
  if (!ReadMeta(*db, "format", &format, &why)) {
    // Drops the general words that RunLookup puts in front: "a database lookup failed: disk I/O
    // error" ends as "cannot read PATH: disk I/O error".
    const std::size_t colon = why.find(": ");
    *error = "cannot read " + path + (colon == std::string::npos ? ": " + why : why.substr(colon));
    if ((sqlite3_extended_errcode(db->handle) & 0xFF) == SQLITE_CORRUPT && kind != nullptr)
      *kind = ErrorKind::kDamagedDatabase;
    CloseDatabase(db);
    return false;
  }
  // A missing format row leaves the text empty and is refused here as well. Two formats are
  // accepted, so code that needs the newer one has to check for itself.
  if (format != kDatabaseFormat && format != kDatabaseFormatBeforeKeys) {
    *error = path + " is not a samd database";
    if (kind != nullptr) *kind = ErrorKind::kNotSamdDatabase;
    CloseDatabase(db);
    return false;
  }
  if (!Prepare(db, kFindCallSql, &db->findCall, error) ||
      !Prepare(db, kFindNewCallSql, &db->findNewCall, error) ||
      !Prepare(db, kFindCountySql, &db->findCounty, error)) {
    CloseDatabase(db);
    return false;
  }
  return true;
}

}  // namespace

// Folds ASCII letters to upper case and leaves other bytes alone, so UTF-8 text stays intact.
// "SMITH" comes back as it is, without a copy; "McCoy" is copied into buffer and returned as
// "MCCOY". The view is therefore valid only as long as both text and buffer are.
std::string_view SearchKey(std::string_view text, std::string* buffer) {
  std::size_t i = 0;
  while (i < text.size() && !(text[i] >= 'a' && text[i] <= 'z')) ++i;
  if (i == text.size()) return text;
  buffer->assign(text);
  for (; i < buffer->size(); ++i) {
    char& c = (*buffer)[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return *buffer;
}

bool AddSearchKeyFunction(sqlite3* handle, std::string* error) {
  // Functions belong to a connection, not to the file, so each handle that runs SQL with
  // search_key needs this call. SQLITE_DETERMINISTIC is what permits its use in an index.
  if (sqlite3_create_function_v2(handle, "search_key", 1,
                                 SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                 SearchKeyFunction, nullptr, nullptr, nullptr) != SQLITE_OK) {
    *error = SqliteError(handle, "cannot set the database up");
    return false;
  }
  return true;
}

std::string SqliteError(sqlite3* handle, const std::string& what) {
  if (handle == nullptr) return what + ": out of memory";
  return what + ": " + sqlite3_errmsg(handle);
}

std::string SqliteFailure(sqlite3* handle, int rc, const std::string& what) {
  // The connection's message is used only if it belongs to rc. Otherwise it would describe some
  // other call, and the general text for the code is taken.
  if (handle != nullptr && sqlite3_extended_errcode(handle) == rc) return SqliteError(handle, what);
  return what + ": " + sqlite3_errstr(rc);
}

bool OpenForLookups(const std::string& path, Database* db, std::string* error, ErrorKind* kind) {
  // A writer committing a local edit holds readers back for a moment only.
  if (!OpenDatabase(path, SQLITE_OPEN_READONLY, 500, db, error, kind)) return false;
  // A small page cache per reader keeps the daemon's memory flat.
  std::string ignored;
  // A negative size counts KiB rather than pages, so this is 8 MiB. A failure is ignored, as the
  // reader works with the default cache too.
  ExecSql(db->handle, "PRAGMA cache_size=-8192", &ignored);
  return true;
}

bool OpenForEdits(const std::string& path, Database* db, std::string* error) {
  return OpenDatabase(path, SQLITE_OPEN_READWRITE, 5000, db, error);
}

bool RenewSnapshot(Database& db, std::string* error) {
  // If the COMMIT fails, inSnapshot stays true and the old snapshot is still in place. BEGIN alone
  // reads nothing: the new view of the data is fixed by the first lookup after it.
  if (db.inSnapshot && !ExecSql(db.handle, "COMMIT", error)) return false;
  db.inSnapshot = ExecSql(db.handle, "BEGIN", error);
  return db.inSnapshot;
}

void CloseDatabase(Database* db) {
  // Statements go before the connection, since sqlite3_close refuses to close one that still has
  // any. Null pointers are allowed in all these calls, and the final reset makes a second close
  // harmless.
  sqlite3_finalize(db->findCall);
  sqlite3_finalize(db->findNewCall);
  sqlite3_finalize(db->findCounty);
  sqlite3_finalize(db->readMeta);
  sqlite3_close(db->handle);
  *db = Database();
}

bool FindRecord(Database& db, const std::string& call, SamRecord* record, bool* found,
                std::string* error) {
  *found = false;
  // When no row matches, the call still succeeds, found stays false and record is left untouched.
  return RunLookup(
      db, db.findCall, call,
      [&](sqlite3_stmt* s) {
        *found = true;
        ReadRecordRow(s, record);
      },
      error);
}

std::string ColumnText(sqlite3_stmt* stmt, int column) {
  // The text is fetched before its length, because sqlite3_column_bytes counts the bytes of the
  // form the value was last converted to. NULL turns into an empty string.
  const unsigned char* text = sqlite3_column_text(stmt, column);
  if (text == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

// Reads by position, so the numbers 0 to 13 must follow the order of SAMD_RECORD_COLUMNS; a column
// inserted there shifts all that come after it.
void ReadRecordRow(sqlite3_stmt* s, SamRecord* record) {
  record->call = ColumnText(s, 0);
  record->licenceClass = ColumnText(s, 1);
  record->lastName = ColumnText(s, 2);
  record->firstName = ColumnText(s, 3);
  record->middleInitial = ColumnText(s, 4);
  record->street = ColumnText(s, 5);
  record->city = ColumnText(s, 6);
  record->state = ColumnText(s, 7);
  record->zip = ColumnText(s, 8);
  record->birth = static_cast<Date>(sqlite3_column_int(s, 9));
  record->expires = static_cast<Date>(sqlite3_column_int(s, 10));
  record->licensed = static_cast<Date>(sqlite3_column_int(s, 11));
  record->previousCall = ColumnText(s, 12);
  record->editMark = static_cast<std::uint8_t>(sqlite3_column_int(s, 13));
}

bool FindNewCall(Database& db, const std::string& call, std::string* newCall, std::string* error) {
  newCall->clear();
  return RunLookup(
      db, db.findNewCall, call, [&](sqlite3_stmt* s) { *newCall = ColumnText(s, 0); }, error);
}

bool FindCounty(Database& db, const std::string& zip, std::string* county, std::string* error) {
  county->clear();
  return RunLookup(
      db, db.findCounty, zip, [&](sqlite3_stmt* s) { *county = ColumnText(s, 0); }, error);
}

bool ReadMeta(Database& db, const std::string& key, std::string* value, std::string* error) {
  value->clear();
  return RunLookup(
      db, db.readMeta, key, [&](sqlite3_stmt* s) { *value = ColumnText(s, 0); }, error);
}

bool ExecSql(sqlite3* handle, const char* sql, std::string* error) {
  char* message = nullptr;
  if (sqlite3_exec(handle, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    *error = std::string("database failure: ") + (message ? message : sqlite3_errmsg(handle));
    sqlite3_free(message);
    return false;
  }
  return true;
}

// A query that fails gives false, the same as a table that is not there.
bool HasTable(sqlite3* handle, const char* name) {
  sqlite3_stmt* stmt = nullptr;
  bool found = false;
  if (sqlite3_prepare_v2(handle, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1",
                         -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_bind_text(stmt, 1, name, -1, SQLITE_STATIC) == SQLITE_OK)
    found = sqlite3_step(stmt) == SQLITE_ROW;
  sqlite3_finalize(stmt);
  return found;
}

const char kAnswerTableStampKey[] = "answer-table";

bool ForgetAnswerTableStamp(sqlite3* handle, std::string* error) {
  // The key is written out here and must stay the same as kAnswerTableStampKey. Deleting a stamp
  // that is not there also succeeds.
  return ExecSql(handle, "DELETE FROM meta WHERE key = 'answer-table'", error);
}

bool WriteMeta(sqlite3* handle, const std::string& key, const std::string& value,
               std::string* error) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(handle,
                         "INSERT INTO meta(key, value) VALUES(?1, ?2) "
                         "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                         -1, &stmt, nullptr) != SQLITE_OK) {
    *error = SqliteError(handle, "cannot write " + key);
    return false;
  }
  sqlite3_bind_text(stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(stmt, 2, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  const bool ok = sqlite3_step(stmt) == SQLITE_DONE;
  if (!ok) *error = SqliteError(handle, "cannot write " + key);
  sqlite3_finalize(stmt);
  return ok;
}

// Returns one bit for each feature that at least one licence supports. changedCalls is SQL text
// placed inside IN (...), and when it is empty the whole table is examined.
bool ReadFeatures(sqlite3* handle, std::uint8_t* features, std::string* error,
                  const std::string& changedCalls) {
  // The rows that turn each feature on. Birth dates count only with a
  // month and day: a year alone is shown without the feature.
  struct Feature {
    std::uint8_t bit;
    const char* condition;
  };
  // Dates are numbers ending in month and day: 19500704 % 10000 is 704 and counts, whereas a year
  // alone, 19500000, gives 0 and does not.
  static constexpr Feature kFeatures[] = {
      {samapi::kBirthDateFeature, "birth % 10000 <> 0"},
      {samapi::kFirstLicensedFeature, "licensed <> 0"},
      {samapi::kExpiryFeature, "expires <> 0"},
      {samapi::kCallChangeFeature, "previous <> ''"},
  };
  std::uint8_t before = 0;
  if (!changedCalls.empty()) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(handle, "SELECT value FROM meta WHERE key = 'features'", -1, &stmt,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW)
      before = static_cast<std::uint8_t>(sqlite3_column_int(stmt, 0));
    sqlite3_finalize(stmt);
  }
  // A feature that no row had can only have come with a changed row.
  std::string sql = "SELECT 0";
  for (const Feature& feature : kFeatures) {
    // A feature that was already on needs the full search, because the changed row may have been
    // the last one to have it. One that was off needs only the changed rows, which spares a scan
    // that finds nothing.
    const bool onlyChanged = !changedCalls.empty() && (before & feature.bit) == 0;
    // EXISTS yields 0 or 1, so each term adds its bit or nothing, and the sum equals the bits
    // combined because no two features share one.
    sql += std::string(" + (EXISTS(SELECT 1 FROM licence WHERE ") +
           (onlyChanged ? "call IN (" + changedCalls + ") AND " : std::string()) +
           feature.condition + ")) * " + std::to_string(feature.bit);
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(handle, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    *error = SqliteError(handle, "cannot work out the features");
    return false;
  }
  bool ok = sqlite3_step(stmt) == SQLITE_ROW;
  if (ok) {
    *features = static_cast<std::uint8_t>(sqlite3_column_int(stmt, 0));
  } else {
    *error = SqliteError(handle, "cannot work out the features");
  }
  sqlite3_finalize(stmt);
  return ok;
}

bool UpdateFeatures(sqlite3* handle, std::uint8_t* features, std::string* error,
                    const std::string& changedCalls) {
  // The order matters: ReadFeatures compares with the stored features, so the new value may be
  // written only after it is done, and not at all if it failed.
  return ReadFeatures(handle, features, error, changedCalls) &&
         WriteMeta(handle, "features", std::to_string(*features), error);
}

}  // namespace samd
