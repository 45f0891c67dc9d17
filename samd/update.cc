/*
 * Brings a samd database up to date from daily licence files: each file is read into temporary
 * tables, its licences replace those with the same identifiers in uls, and the calls involved are
 * collected in temp.touched. Once the last daily is in, the licence rows of those calls are
 * derived again from uls and the local edits, and the counts are corrected by the difference.
 * UpdateDatabase drives the steps through one UpdateRun, which shares the connection, the summary
 * and the error text between them. The file kinds are checked before the database is opened, and
 * the chain of dates before the transaction begins. From there a failure in any step skips the
 * rest and ends in a rollback.
 */
#include "samd/update.h"

#include <sqlite3.h>

#include <algorithm>
#include <iterator>

#include "common/text.h"
#include "samd/database.h"
#include "samd/edit.h"
#include "samd/import.h"
#include "samd/licence_files.h"
#include "samd/search.h"
#include "samd/uls.h"

namespace samd {

namespace {

std::string DailyName(const DailyFile& d) {
  return d.created ? d.path + " (the daily of " + DayText(d.created) + ")" : d.path;
}

// The licence rows of the calls the dailies touched.
const char kTouched[] = "call IN (SELECT call FROM temp.touched)";

// The state of one update. The references are to the caller's own objects, so what a method writes
// to summary or error reaches the caller directly. The methods return false with the error set,
// and they need the temporary tables that UpdateDatabase makes after BEGIN.
struct UpdateRun {
  const UpdateOptions& options;
  UpdateSummary& summary;
  std::string& error;
  Progress progress;
  Database database;
  sqlite3* db = nullptr;
  std::uint64_t touchedBefore = 0, touchedAfter = 0;  // licence rows of the touched calls

  // Returns false so that a caller can set the message and fail in one expression, as in `return
  // Fail(...)` or `ok || Fail(...)`.
  bool Fail(const std::string& message) {
    error = message;
    return false;
  }
  bool Sql(const std::string& sql) { return ExecSql(db, sql.c_str(), &error); }

  // The touched calls, for the answer table.
  bool ReadTouched() {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT call FROM temp.touched", -1, &stmt, nullptr) != SQLITE_OK)
      return Fail(SqliteError(db, "cannot read the calls changed"));
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      // The text is fetched before its byte count: sqlite3_column_bytes then gives the length of
      // that same UTF-8 text. A NULL column becomes an empty string.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      summary.changedCalls.emplace_back(text == nullptr ? "" : text,
                                        static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0)));
    }
    sqlite3_finalize(stmt);
    // The loop ends on any result but a row; SQLITE_DONE alone means that the list is whole.
    return rc == SQLITE_DONE || Fail(SqliteError(db, "cannot read the calls changed"));
  }

  // Counts what is left in temp.daily_uls; ApplyOne calls it after dropping the rows of licences
  // that are kept, and works out from it how many ended.
  bool CountRows(std::uint64_t* rows) {
    sqlite3_stmt* stmt = nullptr;
    const bool ok = sqlite3_prepare_v2(db, "SELECT count(*) FROM temp.daily_uls", -1, &stmt,
                                       nullptr) == SQLITE_OK &&
                    sqlite3_step(stmt) == SQLITE_ROW;
    if (ok) *rows = static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 0));
    sqlite3_finalize(stmt);
    return ok || Fail(SqliteError(db, "cannot count the daily's rows"));
  }

  bool StoreIds(const std::vector<std::int64_t>& ids) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO temp.daily_ids(usi) VALUES(?1)", -1, &stmt,
                           nullptr) != SQLITE_OK)
      return Fail(SqliteError(db, "cannot prepare the update"));
    bool ok = true;
    for (std::int64_t id : ids) {
      // A statement that has been stepped must be reset before it takes a new binding. OR IGNORE
      // lets a repeated identifier pass.
      sqlite3_reset(stmt);
      sqlite3_bind_int64(stmt, 1, id);
      if (sqlite3_step(stmt) != SQLITE_DONE) {
        ok = Fail(SqliteError(db, "cannot store an identifier"));
        break;
      }
    }
    sqlite3_finalize(stmt);
    return ok;
  }

  bool RecordDaily(const DailyFile& daily) {
    // A daily of unknown date, which gets this far only with --force, leaves no row here, so later
    // chain checks know nothing of it.
    if (daily.created == 0) return true;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db,
                           "INSERT OR REPLACE INTO applied_daily(created, source) VALUES(?1, ?2)",
                           -1, &stmt, nullptr) != SQLITE_OK)
      return Fail(SqliteError(db, "cannot record the daily"));
    sqlite3_bind_int(stmt, 1, daily.created);
    sqlite3_bind_text(stmt, 2, daily.path.data(), static_cast<int>(daily.path.size()),
                      SQLITE_TRANSIENT);
    const bool ok = sqlite3_step(stmt) == SQLITE_DONE;
    sqlite3_finalize(stmt);
    return ok || Fail(SqliteError(db, "cannot record the daily"));
  }

  // Replaces the uls rows of every licence the daily holds, and notes the
  // calls they had and have.
  bool ApplyOne(const DailyFile& daily, LicenceFilesRead* read) {
    UlsSource source;
    if (!OpenUlsSource(daily.path, &source, &error)) return false;
    progress.Phase("Applying " + DailyName(daily));
    LicenceFilesOptions files;
    // The rows go to a temporary table first, because uls may change only once it is settled which
    // licences this daily replaces.
    files.table = "temp.daily_uls";
    files.filesMayBeMissing = true;
    files.cancel = options.cancel;
    files.progress = &progress;
    // Both tables are shared by the dailies of a run, so rows of the one before must go first.
    // temp.touched is not emptied: it gathers calls over the whole run.
    bool ok = Sql("DELETE FROM temp.daily_uls; DELETE FROM temp.daily_ids") &&
              ReadLicenceFiles(db, source, files, read, &error);
    CloseUlsSource(&source);
    UpdateSummary::Daily done;
    done.path = daily.path;
    done.created = daily.created;
    // A licence read without one of its records keeps its row: it is no
    // change, and must not read as one that ended.
    std::vector<std::int64_t> ids;
    // set_difference needs both ranges sorted. With headers {1, 2} and licence 1 over the limit,
    // ids becomes {2}: one kept, one changed.
    std::set_difference(read->headerIds.begin(), read->headerIds.end(), read->overlongIds.begin(),
                        read->overlongIds.end(), std::back_inserter(ids));
    done.kept = read->headerIds.size() - ids.size();
    done.changed = ids.size();
    std::uint64_t rows = 0;
    const std::string columns = kUlsTableColumns;
    // The identifiers must be stored before the DELETE, which drops the rows of licences not among
    // them. Otherwise the row of a kept licence, read without one of its records, would go into
    // uls.
    ok = ok && StoreIds(ids) &&
         Sql("DELETE FROM temp.daily_uls WHERE usi NOT IN (SELECT usi FROM temp.daily_ids)") &&
         CountRows(&rows);
    // A licence that is no longer active has an identifier but no row: six identifiers and four
    // rows make two ended. The min keeps the unsigned subtraction from wrapping.
    done.ended = done.changed - std::min<std::uint64_t>(done.changed, rows);
    // The old calls must be noted before their uls rows are deleted. A licence that moves from
    // QD4DDD to QD4VAN thus touches both, the first through uls and the second through the daily.
    // An ended licence is deleted and has no row to insert. Naming the columns on both sides pairs
    // them whatever their order in the tables.
    ok = ok &&
         Sql("INSERT OR IGNORE INTO temp.touched SELECT call FROM uls "
             "WHERE usi IN (SELECT usi FROM temp.daily_ids); "
             "INSERT OR IGNORE INTO temp.touched SELECT call FROM temp.daily_uls; "
             "DELETE FROM uls WHERE usi IN (SELECT usi FROM temp.daily_ids)") &&
         Sql("INSERT INTO uls(" + columns + ") SELECT " + columns + " FROM temp.daily_uls") &&
         RecordDaily(daily);
    // The summary is outside the transaction and is not rolled back, so it counts only when
    // UpdateDatabase returns true.
    if (ok) summary.applied.push_back(done);
    return ok;
  }

  // The answers of the touched calls, from the uls rows and local edits.
  bool Rederive() {
    // The old rows are counted before they are deleted, as Finish needs that number. The same
    // condition bounds the count, the delete and the rebuild, so rows of other calls stay. Running
    // once after the last daily, it derives a call touched by several dailies one time.
    if (!CountLicences(db, kTouched, &touchedBefore, &error) ||
        !Sql(std::string("DELETE FROM licence WHERE ") + kTouched) ||
        !Sql(LicenceRowsSql(kTouched)))
      return false;
    // Deleting the licence rows also took away the edits made to them, so those are applied again
    // on the new rows. Edits of untouched calls are still in place and are passed over below.
    std::vector<LocalEdit> edits;
    if (!ReadLocalEdits(db, &edits, &error)) return false;
    sqlite3_stmt* touched = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT 1 FROM temp.touched WHERE call = ?1", -1, &touched,
                           nullptr) != SQLITE_OK)
      return Fail(SqliteError(db, "cannot prepare the update"));
    bool ok = true;
    for (const LocalEdit& edit : edits) {
      sqlite3_reset(touched);
      sqlite3_bind_text(touched, 1, edit.call.data(), static_cast<int>(edit.call.size()),
                        SQLITE_TRANSIENT);
      if (sqlite3_step(touched) != SQLITE_ROW) continue;
      bool applied = false;
      if (!ApplyLocalEdit(db, edit, &applied, &error)) {
        ok = false;
        break;
      }
      ++summary.localEdits;
    }
    sqlite3_finalize(touched);
    // Counted after the edits, so that a row an edit adds is in the total.
    return ok && CountLicences(db, kTouched, &touchedAfter, &error);
  }

  // The counts and features, from the touched calls alone: the rest of
  // the licences did not change.
  bool Finish(Date newest) {
    std::string editionSource, licences;
    std::uint8_t features = 0;
    if (!ReadMeta(database, "edition-source", &editionSource, &error) ||
        !ReadMeta(database, "edition", &summary.edition, &error) ||
        !ReadMeta(database, "licences", &licences, &error))
      return false;
    // The stored total is raised to at least touchedBefore so that the unsigned subtraction cannot
    // wrap. With 4 licences, of which one touched call had a row and has none now, the new total
    // is 4 - 1 + 0 = 3.
    const auto before = static_cast<std::uint64_t>(std::max<std::int64_t>(
        kestro::ReadNumber(licences), static_cast<std::int64_t>(touchedBefore)));
    summary.licences = before - touchedBefore + touchedAfter;
    // An edition that was given stays as it is, and so does the old one when no daily of the run
    // has a date.
    if (editionSource != "given" && newest != 0) {
      summary.edition = EditionForDate(newest);
      if (!WriteMeta(db, "edition", summary.edition, &error)) return false;
    }
    return UpdateFeatures(db, &features, &error, "SELECT call FROM temp.touched") &&
           ForgetAnswerTableStamp(db, &error) &&
           WriteMeta(db, "licences", std::to_string(summary.licences), &error);
  }
};

// Fills the chain from the stored weekly date and the applied_daily rows, oldest first. `kind` may
// be null, as when UpdateDatabase calls it, and is set here only for a database without the uls
// table.
bool ReadChain(Database& db, const std::string& path, DailyChain* chain, std::string* error,
               ErrorKind* kind = nullptr) {
  *chain = DailyChain();
  if (!HasTable(db.handle, "uls")) {
    if (kind != nullptr) *kind = ErrorKind::kOlderDatabase;
    *error = path + " was built by an older samd, without the licences' identifiers: " +
             "import a weekly file into it once";
    return false;
  }
  std::string weekly;
  if (!ReadMeta(db, "weekly", &weekly, error)) return false;
  chain->weekly = static_cast<Date>(kestro::ReadNumber(weekly));
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db.handle, "SELECT created FROM applied_daily ORDER BY created", -1, &stmt,
                         nullptr) != SQLITE_OK) {
    *error = SqliteError(db.handle, "cannot read the applied dailies");
    return false;
  }
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW)
    chain->applied.push_back(static_cast<Date>(sqlite3_column_int(stmt, 0)));
  sqlite3_finalize(stmt);
  // A list cut short by an error would lack dates, and CheckDailyChain would then reckon from the
  // wrong last day.
  if (rc != SQLITE_DONE) {
    *error = SqliteError(db.handle, "cannot read the applied dailies");
    return false;
  }
  return true;
}

}  // namespace

// Walks the sorted dailies with `last` as the newest day reached. For a weekly of the 11th, the
// 12th applied, and files of the 14th and 13th, `last` starts at the 12th, and the 13th and then
// the 14th each follow it by a day. An empty list passes.
bool CheckDailyChain(const DailyChain& chain, bool force, std::vector<DailyFile>* dailies,
                     std::string* error) {
  // Sorted before the --force exit too, because UpdateDatabase applies the files in this order and
  // a later one replaces rows of an earlier one. Unknown dates, being 0, come first, and files of
  // the same date keep the order given.
  std::stable_sort(dailies->begin(), dailies->end(),
                   [](const DailyFile& a, const DailyFile& b) { return a.created < b.created; });
  if (force) return true;
  const std::string forced = "; --force applies it all the same";
  Date last = chain.weekly;
  for (Date d : chain.applied) last = std::max(last, d);
  for (const DailyFile& daily : *dailies) {
    if (daily.created == 0) {
      *error = daily.path + " has no counts member, so its date is not known" + forced;
      return false;
    }
    if (chain.weekly == 0) {
      *error =
          "the database stands on a weekly file of unknown date (imported without its "
          "counts member), so the chain of dailies cannot be checked" +
          forced;
      return false;
    }
    if (daily.created <= chain.weekly) {
      *error = DailyName(daily) + " is not newer than the weekly file of " + DayText(chain.weekly) +
               " that the database stands on" + forced;
      return false;
    }
    // `last` moves along with the loop, so the second test also catches two files of the same day
    // within one run.
    if (std::find(chain.applied.begin(), chain.applied.end(), daily.created) !=
            chain.applied.end() ||
        daily.created <= last) {
      *error = DailyName(daily) + " is applied already" + forced;
      return false;
    }
    // The date is later than `last` here, so anything but the next day is a gap. The message names
    // the first missing day.
    if (daily.created != NextDay(last)) {
      *error = "the daily of " + DayText(NextDay(last)) + " is missing before " + DailyName(daily) +
               forced;
      return false;
    }
    last = daily.created;
  }
  return true;
}

bool ReadDailyChain(const std::string& databasePath, DailyChain* chain, std::string* error,
                    ErrorKind* kind) {
  Database db;
  if (!OpenForLookups(databasePath, &db, error, kind)) return false;
  const bool ok = ReadChain(db, databasePath, chain, error, kind);
  CloseDatabase(&db);
  return ok;
}

bool UpdateDatabase(const UpdateOptions& options, UpdateSummary* summary, std::string* error) {
  *summary = UpdateSummary();
  // The values follow the order of UpdateRun's fields, the last two being the touched counts; a
  // field added or moved there must be matched here.
  UpdateRun run{options, *summary, *error, {}, {}, nullptr, 0, 0};
  run.progress.on = options.showProgress;

  // Each daily's kind and date, before anything changes.
  std::vector<DailyFile> dailies;
  for (const std::string& path : options.dailies) {
    UlsSource source;
    if (!OpenUlsSource(path, &source, error)) return false;
    // Without counts the kind cannot be told, so such a file passes here and is left to
    // CheckDailyChain, which refuses it unless forced.
    const bool weekly = source.haveCounts && source.counts.kind == UlsKind::kWeekly;
    dailies.push_back({path, source.haveCounts ? source.counts.created : 0});
    CloseUlsSource(&source);
    if (weekly) {
      *error = path + " is a weekly file (so says its counts member): import it with samd " +
               "import --db " + options.databasePath + " --uls " + path;
      return false;
    }
  }
  if (!OpenForEdits(options.databasePath, &run.database, error)) return false;
  run.db = run.database.handle;
  DailyChain chain;
  // BEGIN IMMEDIATE takes the write lock at once, so a database in use by another writer fails
  // here and not halfway through. The primary key of temp.touched keeps a call once, however many
  // dailies name it.
  bool ok = ReadChain(run.database, options.databasePath, &chain, error) &&
            CheckDailyChain(chain, options.force, &dailies, error) && run.Sql("BEGIN IMMEDIATE") &&
            EnsureSearchIndexes(run.db, error) &&
            run.Sql(
                "CREATE TEMP TABLE daily_uls(usi INTEGER PRIMARY KEY, call, granted, class, "
                "last_name, first_name, middle, street, city, state, zip, expires, previous); "
                "CREATE TEMP TABLE daily_ids(usi INTEGER PRIMARY KEY); "
                "CREATE TEMP TABLE touched(call TEXT PRIMARY KEY) WITHOUT ROWID");
  Date newest = 0;
  for (std::size_t i = 0; ok && i < dailies.size(); ++i) {
    LicenceFilesRead read;
    ok = run.ApplyOne(dailies[i], &read);
    if (ok) {
      LicenceFilesReport(read, &summary->skipped, &summary->notes);
      newest = std::max(newest, dailies[i].created);
    }
  }
  if (ok) {
    run.progress.Phase("Working out the answers again...");
    // The order matters: Finish uses the counts taken by Rederive, and ReadTouched needs the
    // temporary table, which goes when the connection is closed.
    ok = run.Rederive() && run.Finish(newest) && run.ReadTouched();
  }
  // The last look at the cancel flag; an interrupt after this point no longer stops the commit.
  if (ok && Cancelled(options.cancel)) ok = run.Fail("interrupted");
  ok = ok && run.Sql("COMMIT");
  if (!ok) {
    // The low byte is the primary code, so extended forms count as busy too: SQLITE_BUSY_SNAPSHOT
    // is 517, and 517 & 0xFF is 5, SQLITE_BUSY. It must be read before ROLLBACK runs, which sets
    // the connection's error code anew.
    if ((sqlite3_extended_errcode(run.db) & 0xFF) == SQLITE_BUSY)
      *error = options.databasePath + " is busy; nothing was changed";
    // The rollback gets its own error string so that the first failure's message survives. When no
    // transaction was begun it merely fails.
    std::string ignored;
    ExecSql(run.db, "ROLLBACK", &ignored);
  }
  CloseDatabase(&run.database);
  return ok;
}

// Writes one line for each applied daily, then the new total and edition. The clause on kept
// licences and the line on local edits appear only when their counts are above zero, and a daily
// without a date is named by its path alone.
std::string UpdateSummaryText(const UpdateSummary& s) {
  std::string out;
  for (const UpdateSummary::Daily& d : s.applied) {
    out += "Applied " +
           (d.created ? "the daily of " + DayText(d.created) + " (" + d.path + ")" : d.path) +
           ": " + CountText(d.changed, "licence", "licences") + " changed, " +
           std::to_string(d.ended) + " of them no longer active" +
           (d.kept > 0 ? "; " + CountText(d.kept, "licence", "licences") +
                             " kept as it was, its record over " +
                             std::to_string(kMaxUlsRecordBytes) + " bytes"
                       : std::string()) +
           ".\n";
  }
  out +=
      "Now " + CountText(s.licences, "licence", "licences") + ", edition \"" + s.edition + "\".\n";
  if (s.localEdits > 0)
    out +=
        "Local edits: " + std::to_string(s.localEdits) + " of the calls changed applied again.\n";
  return out + SkippedText(s.skipped, s.notes);
}

}  // namespace samd
