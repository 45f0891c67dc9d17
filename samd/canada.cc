/*
 * Replaces a database's Canadian rows with those of a list, and moves such rows between databases
 * for a US import. ImportCanadianList reads the list before it touches a database; CanadaRun then
 * changes an existing database inside one transaction, or builds a temporary file and moves it
 * into place. Both ways go through Fill, which drops the old licence rows while the ised table
 * still names them, refills ised, derives licence rows from it and lays the local edits over them
 * last. StoreCanadianRows relies on the same insert that skips taken calls, so the US licences
 * must be in the table before it runs.
 */
#include "samd/canada.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "samd/database.h"
#include "samd/edit.h"
#include "samd/filename.h"
#include "samd/import.h"
#include "samd/journal.h"
#include "samd/search.h"
#include "samd/writer.h"

namespace samd {

namespace {

// InsertRows binds by position: its array of eight texts fills ?1 to ?8 in this column order, and
// the club flag is ?9. A change here must be made there too.
const char kInsertIsedSql[] =
    "INSERT INTO ised(call, class, last_name, first_name, street, city, state, zip, club) "
    "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
// ReadCanadianRows picks the columns by index, 0 for call up to 8 for club, so this order and that
// code change together.
const char kReadIsedSql[] =
    "SELECT call, class, last_name, first_name, street, city, state, zip, club FROM ised "
    "ORDER BY call";
// A US licence of the same call keeps its row.
const char kCanadianLicenceRowsSql[] =
    "INSERT OR IGNORE INTO licence(call, class, last_name, first_name, middle, street, city, "
    "state, zip, birth, expires, licensed, previous, edit_mark, " SAMD_SEARCH_KEY_COLUMNS
    ") SELECT call, class, last_name, first_name, '', street, city, state, zip, 0, 0, 0, '', 0, "
    "search_key(last_name), search_key(first_name), search_key(city), search_key(state), "
    "search_key(zip) FROM ised ORDER BY call";

// The licence rows made from the ised table: those of its calls that no
// US licence holds. A database of an older samd, without the US licences'
// rows, tells them by what only a Canadian row has.
const char kDropCanadianRowsSql[] =
    "DELETE FROM licence WHERE call IN (SELECT call FROM ised) "
    "AND NOT EXISTS (SELECT 1 FROM uls WHERE uls.call = licence.call)";
// Used when there is no uls table to ask. A row of class 'B' with expires 0 is dropped, while one
// with an expiry date stays even if its call is in ised.
const char kDropCanadianRowsWithoutUlsSql[] =
    "DELETE FROM licence WHERE call IN (SELECT call FROM ised) "
    "AND class IN ('', 'B', 'H', 'D') AND expires = 0";

// A meta entry of a handle; empty when unset.
bool MetaValue(sqlite3* h, const char* key, std::string* value, std::string* error) {
  value->clear();
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(h, "SELECT value FROM meta WHERE key = ?1", -1, &stmt, nullptr) !=
      SQLITE_OK) {
    *error = SqliteError(h, "cannot read the database");
    return false;
  }
  sqlite3_bind_text(stmt, 1, key, -1, SQLITE_STATIC);
  const int rc = sqlite3_step(stmt);
  // No row (SQLITE_DONE) is an unset entry and no failure: the value stays empty and the result is
  // true.
  if (rc == SQLITE_ROW) *value = ColumnText(stmt, 0);
  sqlite3_finalize(stmt);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    *error = SqliteError(h, "cannot read the database");
    return false;
  }
  return true;
}

// Stores the rows through one prepared statement and stops at the first failure. It opens no
// transaction, so undoing the rows stored before the failure is up to the caller.
bool InsertRows(sqlite3* h, const IsedRows& rows, std::string* error) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(h, kInsertIsedSql, -1, &stmt, nullptr) != SQLITE_OK) {
    *error = SqliteError(h, "cannot prepare the Canadian rows");
    return false;
  }
  bool ok = true;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The texts are bound as SQLITE_STATIC, which means SQLite keeps only the pointers; r must
    // therefore live until the step below is done.
    const IsedRow r = rows[i];
    const std::string* texts[] = {&r.call,   &r.licenceClass, &r.lastName, &r.firstName,
                                  &r.street, &r.city,         &r.state,    &r.zip};
    // A statement that has been stepped takes no new bindings until it is reset; on the first
    // round this does nothing.
    sqlite3_reset(stmt);
    for (int i = 0; i < 8; ++i)
      sqlite3_bind_text(stmt, i + 1, texts[i]->data(), static_cast<int>(texts[i]->size()),
                        SQLITE_STATIC);
    sqlite3_bind_int(stmt, 9, r.club ? 1 : 0);
    if (sqlite3_step(stmt) != SQLITE_DONE) {
      *error = SqliteError(h, "cannot store a Canadian licence");
      ok = false;
      break;
    }
  }
  sqlite3_finalize(stmt);
  return ok;
}

// Appends the calls in the order of the query. Fill depends on that order twice: for its binary
// search and for the merge in ChangedCalls.
bool ReadCalls(sqlite3* h, std::vector<std::string>* calls, std::string* error) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(h, "SELECT call FROM ised ORDER BY call", -1, &stmt, nullptr) !=
      SQLITE_OK) {
    *error = SqliteError(h, "cannot read the Canadian rows");
    return false;
  }
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) calls->push_back(ColumnText(stmt, 0));
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) {
    *error = SqliteError(h, "cannot read the Canadian rows");
    return false;
  }
  return true;
}

bool CountAll(sqlite3* h, std::uint64_t* n, std::string* error) {
  return CountLicences(h, "1", n, error);
}

// One import's state. It refers to the caller's options, summary and error text instead of owning
// them, so it must not outlive the call that made it; only the list is its own.
struct CanadaRun {
  const CanadaImportOptions& options;
  CanadaImportSummary& summary;
  std::string& error;
  IsedList list;

  // Returns false so that a caller can set the message and give up in one statement.
  bool Fail(const std::string& message) {
    error = message;
    return false;
  }
  bool Sql(sqlite3* h, const char* sql) { return ExecSql(h, sql, &error); }

  bool Listed(const std::string& call) const { return list.rows.Holds(call); }

  // The calls of the old rows and the new, in order, once each.
  void ChangedCalls(const std::vector<std::string>& oldCalls) {
    std::vector<std::string>& out = summary.changedCalls;
    out.reserve(oldCalls.size() + list.rows.size());
    std::size_t i = 0, j = 0;
    // A merge of two sorted sequences. Old calls A, C and listed calls B, C give A, B, C.
    while (i < oldCalls.size() || j < list.rows.size()) {
      // Below 0 the old call comes first, above 0 the listed one, and 0 is the same call in both.
      // A side that has run out loses to the other, so its index is never read past the end.
      const int order = i == oldCalls.size() ? 1
                        : j == list.rows.size()
                            ? -1
                            : std::string_view(oldCalls[i]).compare(list.rows.Call(j));
      if (order <= 0) {
        out.push_back(oldCalls[i++]);
        // The call is in both, so the list's copy is stepped over as well and the call goes out
        // once.
        if (order == 0) ++j;
      } else {
        out.emplace_back(list.rows.Call(j++));
      }
    }
  }

  // Replaces the Canadian rows, inside the caller's transaction.
  bool Fill(sqlite3* h, bool fresh) {
    // Read before the ised table is emptied, since afterwards nothing tells which calls were
    // Canadian.
    std::vector<std::string> oldCalls;
    if (!Sql(h, kIsedTableSql) || !EnsureSearchIndexes(h, &error) ||
        !ReadCalls(h, &oldCalls, &error))
      return false;
    summary.before = oldCalls.size();
    const std::uint64_t listed = list.rows.size();
    // Exactly half is enough: with 8 rows before, a list of 4 passes and one of 3 is refused. With
    // no rows before, any list passes. The test stands ahead of the deletes.
    if (!options.force && listed * 2 < summary.before)
      return Fail("the list holds " + CountText(listed, "call", "calls") + ", under half of the " +
                  std::to_string(summary.before) + " Canadian licences in " + options.databasePath +
                  " (a partial file? --force replaces them all the same)");
    // The old list's rows go, but a US licence of the same call keeps
    // its row. An added call that the list now holds is made from the
    // list, with the local edit over it.
    if (!Sql(h, HasTable(h, "uls") ? kDropCanadianRowsSql : kDropCanadianRowsWithoutUlsSql) ||
        !Sql(h, "DELETE FROM ised") || !InsertRows(h, list.rows, &error) ||
        !Sql(h, "DELETE FROM licence WHERE edit_mark = 3 AND call IN (SELECT call FROM ised)") ||
        !Sql(h, kCanadianLicenceRowsSql))
      return false;
    // sqlite3_changes counts the rows of the latest insert, without the ignored ones, so it must
    // be read before another statement changes rows. Of 11 listed calls with 10 inserted, 1 has a
    // US licence.
    summary.fccToo = listed - static_cast<std::uint64_t>(sqlite3_changes(h));
    summary.licences = listed - summary.fccToo;
    for (std::size_t i = 0; i < list.rows.size(); ++i) summary.clubs += list.rows[i].club ? 1 : 0;
    for (const std::string& call : oldCalls) summary.gone += Listed(call) ? 0 : 1;

    std::vector<LocalEdit> edits;
    // The licence rows were made anew from the list and have lost their edits, so these are
    // applied again.
    if (!ReadLocalEdits(h, &edits, &error)) return false;
    for (const LocalEdit& edit : edits) {
      // An edit of a call in neither the old rows nor the list belongs to a row this import left
      // alone, so it is not applied or counted here.
      if (!Listed(edit.call) && !std::binary_search(oldCalls.begin(), oldCalls.end(), edit.call))
        continue;
      bool applied = false;
      if (!ApplyLocalEdit(h, edit, &applied, &error)) return false;
      // Counts each edit that was tried; those that could not be applied are counted as waiting
      // too, so the waiting ones are a part of this number.
      ++summary.localEdits;
      if (!applied) ++summary.localEditsWaiting;
    }

    std::uint8_t features = 0;
    std::uint64_t all = 0;
    std::string editionSource;
    summary.date = list.date;
    if (!UpdateFeatures(h, &features, &error, "SELECT call FROM local_edit") ||
        !ForgetAnswerTableStamp(h, &error) || !CountAll(h, &all, &error) ||
        !WriteMeta(h, "licences", std::to_string(all), &error) ||
        !WriteMeta(h, "ised", std::to_string(list.date), &error) ||
        !WriteMeta(h, "ised-digest", std::to_string(list.digest), &error) ||
        !MetaValue(h, "edition-source", &editionSource, &error) ||
        !MetaValue(h, "edition", &summary.edition, &error))
      return false;
    // A database of Canadian rows alone takes its edition from the list.
    if (fresh || editionSource == "ised") {
      // The source is recorded with the edition, so that the next Canadian import knows it may
      // move the edition on. An edition from another source stays as MetaValue read it.
      summary.edition = EditionForDate(list.date);
      if (!WriteMeta(h, "edition", summary.edition, &error) ||
          !WriteMeta(h, "edition-source", "ised", &error))
        return false;
    }
    // A new database's answer table is made whole.
    if (!fresh) ChangedCalls(oldCalls);
    // The last point at which a cancel counts: the caller has not committed yet and undoes
    // everything on false.
    if (Cancelled(options.cancel)) return Fail("interrupted");
    return true;
  }

  bool IntoExisting() {
    Database db;
    if (!OpenForEdits(options.databasePath, &db, &error)) return false;
    sqlite3* h = db.handle;
    // IMMEDIATE takes the write lock at the start, so another writer shows up as busy here and not
    // halfway through Fill.
    bool ok = Sql(h, "BEGIN IMMEDIATE") && Fill(h, false) && Sql(h, "COMMIT");
    // The low byte of an extended code is its primary code: 517 (SQLITE_BUSY_SNAPSHOT) gives 5,
    // SQLITE_BUSY. This has to be asked before the ROLLBACK, which sets a code of its own.
    if (!ok && (sqlite3_extended_errcode(h) & 0xFF) == SQLITE_BUSY)
      error = options.databasePath + " is busy; nothing was changed";
    if (!ok) {
      std::string ignored;
      // The rollback reports into a string of its own, so the message of the first failure
      // survives. It fails harmlessly when BEGIN itself did not succeed.
      ExecSql(h, "ROLLBACK", &ignored);
    }
    CloseDatabase(&db);
    return ok;
  }

  // A new database, built beside the path and renamed into place.
  bool IntoNew() {
    std::string temp;
    if (!MakeTemporaryFile(options.databasePath, "import", &temp, &error)) return false;
    sqlite3* h = nullptr;
    bool ok = sqlite3_open_v2(temp.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
    if (!ok) error = SqliteError(h, "cannot open " + temp);
    // Without a journal a failed build cannot be rolled back, which is fine for a file that is
    // deleted on failure. The key function comes first because the insert of the licence rows
    // calls search_key.
    ok = ok && AddSearchKeyFunction(h, &error) &&
         Sql(h, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF") && Sql(h, kSchemaSql) &&
         Sql(h, "BEGIN") && WriteMeta(h, "format", kDatabaseFormat, &error) &&
         WriteMeta(h, "weekly", "0", &error) && WriteMeta(h, "features", "0", &error) &&
         Fill(h, true) && Sql(h, "COMMIT");
    // Closes the handle whether or not the build succeeded, and before the file is moved. A close
    // error is reported only when there is no earlier one to keep.
    if (sqlite3_close(h) != SQLITE_OK && ok) ok = Fail(SqliteError(h, "cannot close " + temp));
    if (ok && ::chmod(temp.c_str(), 0644) != 0)
      ok = Fail("cannot put " + temp + " in place as " + options.databasePath + ": " +
                std::strerror(errno));
    ok = ok && PlaceDatabase(temp, options.databasePath, &error);
    if (!ok) ::unlink(temp.c_str());
    return ok;
  }
};

}  // namespace

bool ImportCanadianList(const CanadaImportOptions& options, CanadaImportSummary* summary,
                        std::string* error) {
  *summary = CanadaImportSummary();
  CanadaRun run{options, *summary, *error, {}};
  // An unreadable list ends the import here, before any database is opened or created.
  if (!ReadIsedList(options.listPath, &run.list, error)) return false;
  struct stat st;
  const bool exists = ::stat(options.databasePath.c_str(), &st) == 0;
  if (!(exists ? run.IntoExisting() : run.IntoNew())) return false;
  IsedListReport(run.list, &summary->skipped, &summary->notes);
  return true;
}

std::string CanadaSummaryText(const CanadaImportSummary& s) {
  std::string out = "Loaded " + CountText(s.licences, "Canadian licence", "Canadian licences") +
                    ", " + CountText(s.clubs, "club station", "club stations") + ", from " +
                    (s.date != 0 ? "the list of " + DayText(s.date) : std::string("the list")) +
                    ".\n";
  // The sentences on replaced calls and on US licences appear only when there is something to
  // tell; a first import has neither a before nor a gone count.
  if (s.before > 0)
    out += "Replaced " + CountText(s.before, "Canadian licence", "Canadian licences") + "; " +
           CountText(s.gone, "call is", "calls are") + " no longer listed.\n";
  if (s.fccToo > 0)
    out += CountText(s.fccToo, "call", "calls") + " of the list also " +
           (s.fccToo == 1 ? "has" : "have") + " a US licence, which answers.\n";
  return out + SummaryTail(s.edition, s.localEdits, s.localEditsWaiting, s.skipped, s.notes);
}

bool ReadCanadianRows(sqlite3* h, CanadianRows* rows, std::string* error) {
  *rows = CanadianRows();
  // Without the table the result is true with no rows and empty texts, which StoreCanadianRows
  // takes as nothing to carry over.
  if (!HasTable(h, "ised")) return true;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(h, kReadIsedSql, -1, &stmt, nullptr) != SQLITE_OK) {
    *error = SqliteError(h, "cannot read the Canadian rows");
    return false;
  }
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    IsedRow r;
    r.call = ColumnText(stmt, 0);
    r.licenceClass = ColumnText(stmt, 1);
    r.lastName = ColumnText(stmt, 2);
    r.firstName = ColumnText(stmt, 3);
    r.street = ColumnText(stmt, 4);
    r.city = ColumnText(stmt, 5);
    r.state = ColumnText(stmt, 6);
    r.zip = ColumnText(stmt, 7);
    r.club = sqlite3_column_int(stmt, 8) != 0;
    rows->rows.Add(r);
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) {
    *error = SqliteError(h, "cannot read the Canadian rows");
    return false;
  }
  return MetaValue(h, "ised", &rows->date, error) &&
         MetaValue(h, "ised-digest", &rows->digest, error);
}

bool StoreCanadianRows(sqlite3* h, const CanadianRows& rows, std::uint64_t* fccToo,
                       std::string* error) {
  *fccToo = 0;
  if (!ExecSql(h, kIsedTableSql, error)) return false;
  // The table is made even when there is nothing to store, but the two meta entries are then left
  // unset.
  if (rows.rows.empty() && rows.date.empty()) return true;
  if (!InsertRows(h, rows.rows, error) || !ExecSql(h, kCanadianLicenceRowsSql, error)) return false;
  *fccToo = rows.rows.size() - static_cast<std::uint64_t>(sqlite3_changes(h));
  return WriteMeta(h, "ised", rows.date, error) && WriteMeta(h, "ised-digest", rows.digest, error);
}

bool CountCanadianRows(sqlite3* h, std::uint64_t* rows, std::uint64_t* clubs, std::string* error) {
  *rows = *clubs = 0;
  if (!HasTable(h, "ised")) return true;
  sqlite3_stmt* stmt = nullptr;
  // In SQLite total() gives 0.0 for an empty table where sum() gives NULL; it is a floating-point
  // value, hence the double below.
  const bool ok = sqlite3_prepare_v2(h, "SELECT count(*), total(club) FROM ised", -1, &stmt,
                                     nullptr) == SQLITE_OK &&
                  sqlite3_step(stmt) == SQLITE_ROW;
  if (ok) {
    *rows = static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 0));
    *clubs = static_cast<std::uint64_t>(sqlite3_column_double(stmt, 1));
  } else {
    *error = SqliteError(h, "cannot count the Canadian rows");
  }
  sqlite3_finalize(stmt);
  return ok;
}

}  // namespace samd
