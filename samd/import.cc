#include "samd/import.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "common/text.h"
#include "samd/canada.h"
#include "samd/counties.h"
#include "samd/database.h"
#include "samd/edit.h"
#include "samd/error.h"
#include "samd/filename.h"
#include "samd/journal.h"
#include "samd/licence_files.h"
#include "samd/record.h"
#include "samd/search.h"
#include "samd/table.h"
#include "samd/uls.h"
#include "samd/writer.h"

namespace samd {

namespace {

bool SyncPath(const std::string& path, bool directory) {
  const int flags = directory ? O_RDONLY | O_DIRECTORY : O_RDWR;
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// The state of one import.
struct ImportRun {
  ImportRun(const ImportOptions& o, ImportSummary* s, std::string* e)
      : options(o), summary(*s), error(*e) {}

  const ImportOptions& options;
  ImportSummary& summary;
  std::string& error;
  Progress progress;
  UlsSource source;

  sqlite3* db = nullptr;
  std::string tempPath;  // the new database, until it is renamed into place
  BuiltTable table;      // its answer table, until it is placed
  Database old;          // the database being replaced, while it is
  std::uint64_t oldLicences = 0;
  LicenceFilesRead read;

  // Carried over from the database being replaced.
  std::vector<LocalEdit> oldEdits;
  std::vector<std::pair<std::string, std::string>> oldCounties;
  CanadianRows oldCanadian;
  std::uint64_t countyBadZip = 0, countyNoName = 0, countyDuplicate = 0;

  bool Fail(const std::string& message) {
    error = message;
    return false;
  }
  bool Sql(const char* sql) { return ExecSql(db, sql, &error); }

  // The download: a weekly file, or one whose kind is not known.
  bool OpenSource() {
    if (!OpenUlsSource(options.ulsPath, &source, &error)) return false;
    if (source.haveCounts && source.counts.kind == UlsKind::kDaily) {
      error = options.ulsPath + " is a daily file (so says its counts member): apply it with " +
              "samd update --db " + options.databasePath + " " + options.ulsPath;
      CloseUlsSource(&source);
      return false;
    }
    return true;
  }

  // A database that cannot be read is replaced only when forced: nothing
  // of it carries over.
  bool ReplaceDamaged(const std::string& why) {
    if (!options.force)
      return Fail(why +
                  "; samd import --force replaces it, and nothing of it (local edits, counties, "
                  "Canadian licences) is kept");
    oldEdits.clear();
    oldCounties.clear();
    oldCanadian = CanadianRows();
    oldLicences = 0;
    summary.damaged = why;
    return true;
  }

  // Reads what carries over from the database being replaced, and keeps
  // it open with its read lock held until the new one is in place, so
  // that a local edit made meanwhile fails instead of being lost.
  bool ReadOldDatabase() {
    struct stat st;
    if (::stat(options.databasePath.c_str(), &st) != 0) return true;
    std::string why;
    ErrorKind kind = ErrorKind::kOther;
    if (!OpenForLookups(options.databasePath, &old, &why, &kind)) {
      if (kind == ErrorKind::kDamagedDatabase) return ReplaceDamaged(why);
      if (kind != ErrorKind::kNotSamdDatabase) return Fail(why);
      return Fail(options.databasePath + " exists and is not a samd database; it is left as it is");
    }
    std::string count;
    bool ok = RenewSnapshot(old, &error) && ReadLocalEdits(old.handle, &oldEdits, &error) &&
              ReadCanadianRows(old.handle, &oldCanadian, &error) &&
              ReadMeta(old, "licences", &count, &error);
    if (!ok && (sqlite3_extended_errcode(old.handle) & 0xFF) == SQLITE_CORRUPT) {
      CloseDatabase(&old);
      return ReplaceDamaged(error);
    }
    oldLicences = static_cast<std::uint64_t>(std::max<std::int64_t>(kestro::ReadNumber(count), 0));
    if (ok && options.countiesPath.empty()) {
      sqlite3_stmt* stmt = nullptr;
      ok = sqlite3_prepare_v2(old.handle, "SELECT zip, name FROM county", -1, &stmt, nullptr) ==
           SQLITE_OK;
      auto text = [&](int column) {
        const unsigned char* t = sqlite3_column_text(stmt, column);
        return t ? std::string(reinterpret_cast<const char*>(t),
                               static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)))
                 : std::string();
      };
      while (ok && sqlite3_step(stmt) == SQLITE_ROW) oldCounties.emplace_back(text(0), text(1));
      sqlite3_finalize(stmt);
      if (!ok) error = SqliteError(old.handle, "cannot read the old counties");
    }
    if (!ok) CloseDatabase(&old);
    return ok;
  }

  bool LoadCounties() {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "INSERT OR IGNORE INTO county(zip, name) VALUES(?1, ?2)", -1, &stmt,
                           nullptr) != SQLITE_OK)
      return Fail(SqliteError(db, "cannot prepare the counties"));
    std::vector<std::pair<std::string, std::string>>* rows = &oldCounties;
    CountyList list;
    if (!options.countiesPath.empty()) {
      if (!ReadCountyFile(options.countiesPath, &list, &error)) {
        sqlite3_finalize(stmt);
        return false;
      }
      rows = &list.counties;
      countyBadZip = list.badZip;
      countyNoName = list.noName;
      countyDuplicate = list.duplicate;
    }
    bool ok = true;
    for (const auto& [zip, name] : *rows) {
      sqlite3_reset(stmt);
      sqlite3_bind_text(stmt, 1, zip.data(), static_cast<int>(zip.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 2, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(stmt) != SQLITE_DONE) {
        ok = Fail(SqliteError(db, "cannot store a county"));
        break;
      }
    }
    sqlite3_finalize(stmt);
    summary.counties = ok ? rows->size() : 0;
    return ok;
  }

  bool ApplyEdits() {
    for (const LocalEdit& edit : oldEdits) {
      bool applied = false;
      if (!StoreLocalEdit(db, edit, &error) || !ApplyLocalEdit(db, edit, &applied, &error))
        return false;
      ++summary.localEdits;
      if (!applied) ++summary.localEditsWaiting;
    }
    return true;
  }

  // Sets the journal mode; false with the mode kept when it cannot be had.
  bool JournalMode(const char* mode) {
    const std::string sql = std::string("PRAGMA journal_mode=") + mode;
    sqlite3_stmt* stmt = nullptr;
    bool ok = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
              sqlite3_step(stmt) == SQLITE_ROW && ColumnText(stmt, 0) == mode;
    sqlite3_finalize(stmt);
    return ok;
  }

  // The rows, then the indexes. The answer table is made from the rows as
  // committed, on a thread of its own, while this connection builds the
  // indexes: in WAL mode that reader sees the file as it was at the commit.
  // Where WAL cannot be had, the table is made after the indexes.
  bool Build() {
    if (!Sql("PRAGMA page_size=4096; PRAGMA journal_mode=OFF; "
             "PRAGMA synchronous=OFF; PRAGMA cache_size=-32768; "
             "PRAGMA temp_store=FILE; PRAGMA threads=4") ||
        !Sql(kSchemaSql) || !Sql(kIsedTableSql) || !Sql("BEGIN"))
      return false;
    LicenceFilesOptions files;
    files.table = "uls";
    files.licenceRows = true;
    files.cancel = options.cancel;
    files.progress = &progress;
    if (!ReadLicenceFiles(db, source, files, &read, &error)) return false;
    if (Cancelled(options.cancel)) return Fail("interrupted");
    read.superseded = read.rows - read.licences;
    std::uint64_t fccToo = 0;
    if (!StoreCanadianRows(db, oldCanadian, &fccToo, &error)) return false;
    summary.canadian = oldCanadian.rows.size() - fccToo;
    oldCanadian = CanadianRows();
    if (!LoadCounties() || !ApplyEdits()) return false;
    std::string editionSource = "given";
    if (options.editionGiven) {
      summary.edition = options.edition;
    } else if (source.haveCounts) {
      summary.edition = EditionForDate(source.counts.created);
      editionSource = "counts";
    } else {
      summary.edition = EditionForDate(read.newestGrant);
      editionSource = "grant";
    }
    summary.edition.resize(kEditionSize, ' ');
    summary.weekly = source.haveCounts ? source.counts.created : 0;
    if (!WriteMeta(db, "format", kDatabaseFormat, &error) ||
        !WriteMeta(db, "edition", summary.edition, &error) ||
        !WriteMeta(db, "edition-source", editionSource, &error) ||
        !WriteMeta(db, "weekly", std::to_string(summary.weekly), &error))
      return false;
    if (Cancelled(options.cancel)) return Fail("interrupted");
    if (!Sql("COMMIT")) return false;

    progress.Phase("Sorting and indexing " + std::to_string(read.rows) + " licences...");
    std::string tableError;
    bool tableMade = false;
    std::thread tableThread;
    // The counts and the feature byte, from the rows as committed, where
    // the table is made; stored once it is.
    const auto counted = [&](sqlite3* rows, std::uint8_t* features, std::string* why) {
      if (!CountRows(rows, &summary, why) || !ReadFeatures(rows, features, why)) return false;
      summary.features = *features;
      return true;
    };
    // This connection opens the WAL and holds the write lock before the
    // reader opens the file, so neither waits for the other.
    const bool wal = JournalMode("wal");
    if (wal) sqlite3_busy_timeout(db, 5000);
    if (!Sql("BEGIN IMMEDIATE")) return false;
    if (wal) {
      try {
        tableThread = std::thread([&] {
          tableMade = MakeAnswerTable(tempPath, options.databasePath, &table, &tableError, counted);
          // The rows' pages, which the indexes leave as they are (they go
          // to the WAL), are written out meanwhile; the file is synced
          // whole before it is renamed.
          SyncPath(tempPath, false);
        });
      } catch (const std::system_error&) {
        // No thread to be had: the table comes after the indexes.
      }
    }
    // The sorts of the index builds hold runs of the cache's size: small
    // runs, sorted on the worker threads while the table is read, and
    // merged, take less time than a few large ones. Six workers, this
    // thread and the table's make the import's eight.
    const bool indexed = Sql("PRAGMA cache_size=-4096; PRAGMA threads=6") &&
                         Sql("CREATE INDEX uls_call ON uls(call)") &&
                         Sql("CREATE INDEX licence_previous ON licence(previous) "
                             "WHERE previous <> ''") &&
                         Sql(kSearchIndexSql);
    const bool threaded = tableThread.joinable();
    if (threaded) tableThread.join();
    if (!indexed) return false;
    if (!threaded) {
      tableMade = Sql("COMMIT") &&
                  MakeAnswerTable(tempPath, options.databasePath, &table, &tableError, counted);
      if (tableMade && !Sql("BEGIN")) return false;
    }
    if (!tableMade) return Fail(tableError.empty() ? error : tableError);
    if (!WriteMeta(db, "features", std::to_string(summary.features), &error) ||
        !WriteMeta(db, "licences", std::to_string(summary.licences), &error))
      return false;
    if (oldLicences > 0 && summary.licences * 2 < oldLicences && !options.force)
      return Fail("the new database would hold " + std::to_string(summary.licences) +
                  (summary.licences == 1 ? " licence" : " licences") + ", under half of the " +
                  std::to_string(oldLicences) + " in " + options.databasePath +
                  " (a partial file? --force replaces it all the same)");
    if (Cancelled(options.cancel)) return Fail("interrupted");
    if (!Sql("COMMIT")) return false;
    if (!JournalMode("delete")) return Fail(SqliteError(db, "cannot write the new database"));
    return true;
  }

  void Report() {
    LicenceFilesReport(read, &summary.skipped, &summary.notes);
    auto skip = [&](const char* what, std::uint64_t n) {
      if (n > 0) summary.skipped.emplace_back(what, n);
    };
    skip("counties: lines without a 5-digit ZIP code", countyBadZip);
    skip("counties: lines without a county name", countyNoName);
    skip("counties: ZIP codes given again", countyDuplicate);
  }
};

}  // namespace

std::string EditionForDate(std::int32_t date) {
  const int month = date / 100 % 100;
  if (date <= 0 || month < 1 || month > 12) return " FCC ULS   ";
  // Blank at both ends: the not-found answer sets the edition between
  // "from the" and "SAM"; the information reply shows it from its fifth
  // byte on, "Mon YY".
  auto twoDigits = [](int v) {
    return std::string{static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10)};
  };
  const std::string text = " " + twoDigits(date % 100) + " " + kMonthNames[month - 1] + " " +
                           twoDigits(date / 10000 % 100) + " ";
  std::string edition(text);
  edition.resize(kEditionSize, ' ');
  return edition;
}

bool CountLicences(sqlite3* db, const std::string& where, std::uint64_t* n, std::string* error) {
  sqlite3_stmt* stmt = nullptr;
  const std::string sql = "SELECT count(*) FROM licence WHERE " + where;
  const bool ok = sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
                  sqlite3_step(stmt) == SQLITE_ROW;
  if (ok) *n = static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 0));
  sqlite3_finalize(stmt);
  if (!ok) *error = SqliteError(db, "cannot count the licences");
  return ok;
}

bool CountRows(sqlite3* db, ImportSummary* summary, std::string* error) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db,
                         "SELECT count(*), total(class = 'C'), "
                         "total(previous <> '') FROM licence",
                         -1, &stmt, nullptr) != SQLITE_OK ||
      sqlite3_step(stmt) != SQLITE_ROW) {
    sqlite3_finalize(stmt);
    *error = SqliteError(db, "cannot count the licences");
    return false;
  }
  summary->licences = static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 0));
  summary->clubs = static_cast<std::uint64_t>(sqlite3_column_double(stmt, 1));
  summary->previousCalls = static_cast<std::uint64_t>(sqlite3_column_double(stmt, 2));
  sqlite3_finalize(stmt);
  return true;
}

bool ImportDatabase(const ImportOptions& options, ImportSummary* summary, std::string* error) {
  *summary = ImportSummary();
  ImportRun run(options, summary, error);
  run.progress.on = options.showProgress;
  if (!run.OpenSource()) return false;
  if (!run.ReadOldDatabase()) {
    CloseUlsSource(&run.source);
    return false;
  }
  const std::string dir = DatabaseDirectory(options.databasePath);
  std::string& tempPath = run.tempPath;
  bool ok = MakeTemporaryFile(options.databasePath, "import", &tempPath, error);
  if (ok) {
    // Used by this thread alone: no locks on each call.
    ok = sqlite3_open_v2(tempPath.c_str(), &run.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                         nullptr) == SQLITE_OK;
    if (!ok) *error = SqliteError(run.db, "cannot open " + tempPath);
    ok = ok && AddSearchKeyFunction(run.db, error) && run.Build();
    if (sqlite3_close(run.db) != SQLITE_OK && ok) {
      *error = SqliteError(run.db, "cannot close the new database");
      ok = false;
    }
  }
  CloseUlsSource(&run.source);
  if (ok) {
    struct stat st;
    mode_t mode = 0644;
    if (::stat(options.databasePath.c_str(), &st) == 0) {
      mode = st.st_mode & 07777;
      if (::chown(tempPath.c_str(), st.st_uid, st.st_gid) != 0) {
        // Only root can hand the file to another owner; keep ours.
      }
    }
    ok = ::chmod(tempPath.c_str(), mode) == 0 && SyncPath(tempPath, false);
    if (!ok) *error = "cannot write " + tempPath + ": " + std::strerror(errno);
  }
  if (ok && Cancelled(options.cancel)) {
    *error = "interrupted";
    ok = false;
  }
  ok = ok && PlaceDatabase(tempPath, options.databasePath, error);
  CloseDatabase(&run.old);
  if (!ok) {
    DiscardAnswerTable(&run.table);
    if (!tempPath.empty()) {
      for (const char* suffix : {"", "-journal", "-wal", "-shm"})
        ::unlink((tempPath + suffix).c_str());
    }
    return false;
  }
  SyncPath(dir, true);
  // Where it cannot be placed, the writer makes it anew from the database.
  std::string ignored;
  PlaceAnswerTable(options.databasePath, &run.table, &ignored);
  run.Report();
  return true;
}

std::string CountText(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string SkippedText(const std::vector<std::pair<std::string, std::uint64_t>>& skipped,
                        const std::vector<std::pair<std::string, std::uint64_t>>& notes) {
  std::string out;
  std::uint64_t total = 0;
  for (const auto& [what, n] : skipped) total += n;
  if (total > 0) {
    out += "Skipped " + CountText(total, "line", "lines") + ":\n";
    for (const auto& [what, n] : skipped) out += "  " + std::to_string(n) + "  " + what + "\n";
  }
  for (const auto& [what, n] : notes) out += "Note: " + std::to_string(n) + " " + what + ".\n";
  return out;
}

std::string SummaryTail(const std::string& edition, std::uint64_t localEdits,
                        std::uint64_t localEditsWaiting,
                        const std::vector<std::pair<std::string, std::uint64_t>>& skipped,
                        const std::vector<std::pair<std::string, std::uint64_t>>& notes) {
  std::string out = "Edition \"" + edition + "\".\n";
  if (localEdits > 0) {
    out += "Local edits: " + std::to_string(localEdits) + " carried over";
    if (localEditsWaiting > 0)
      out += ", " + std::to_string(localEditsWaiting) +
             " of calls no longer licensed (kept for later imports)";
    out += ".\n";
  }
  // Only non-zero counts are listed, so none listed is none skipped.
  if (skipped.empty()) out += "Skipped 0 lines.\n";
  return out + SkippedText(skipped, notes);
}

std::string SummaryText(const ImportSummary& s) {
  std::string out;
  if (!s.damaged.empty())
    out +=
        "Replaced a database that could not be read (" + s.damaged + "); nothing of it was kept.\n";
  out += "Loaded " + CountText(s.licences - s.canadian, "licence", "licences") + ", " +
         CountText(s.clubs, "club station", "club stations") + ", " +
         CountText(s.previousCalls, "previous call", "previous calls") + ", " +
         CountText(s.counties, "county", "counties") + ".\n";
  if (s.canadian > 0)
    out += "Kept " + CountText(s.canadian, "Canadian licence", "Canadian licences") + ".\n";
  return out + SummaryTail(s.edition, s.localEdits, s.localEditsWaiting, s.skipped, s.notes);
}

}  // namespace samd
