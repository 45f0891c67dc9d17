#include "samd/table.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "common/text.h"
#include "samd/database.h"
#include "samd/filename.h"
#include "samd/licence_record.h"
#include "samd/ops.h"

namespace samd {

namespace {

const char kAllRecordsSql[] = "SELECT " SAMD_RECORD_COLUMNS " FROM licence ORDER BY call";
// The new call of each unlicensed previous call, best first, as
// FindNewCall chooses it.
const char kNewCallsSql[] =
    "SELECT previous, call FROM licence AS l WHERE previous <> '' "
    "AND NOT EXISTS (SELECT 1 FROM licence WHERE call = l.previous) "
    "ORDER BY previous, edit_mark <> 0 DESC, expires DESC, call";
const char kCountiesSql[] = "SELECT zip, name FROM county ORDER BY zip";

// Runs a query, calling `row` for each row until it returns false.
template <typename RowFn>
bool EachRow(Database& db, const char* sql, RowFn row, std::string* error) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db.handle, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    *error = SqliteError(db.handle, "cannot read the database for the answer table");
    return false;
  }
  int rc = SQLITE_ROW;
  bool ok = true;
  while (ok && (rc = Ops().stepLookup(stmt)) == SQLITE_ROW) ok = row(stmt);
  if (ok && rc != SQLITE_DONE) {
    *error = SqliteFailure(db.handle, rc, "cannot read the database for the answer table");
    ok = false;
  }
  sqlite3_finalize(stmt);
  return ok;
}

// The entry of a licence; false when its call is no call sign, which the
// table leaves out.
bool LicensedEntry(const SamRecord& record, samapi::TableCall* entry) {
  if (!samapi::IsCallSign(record.call)) return false;
  entry->call = record.call;
  entry->licensed = true;
  entry->record = RecordBytes(record);
  entry->previous = samapi::IsCallSign(record.previousCall) ? record.previousCall : "";
  return true;
}

// The counties and the header, after the calls.
bool FinishTable(Database& db, samapi::TableBuilder& builder, std::string* error,
                 const std::uint8_t* features = nullptr) {
  bool ok = EachRow(
      db, kCountiesSql,
      [&](sqlite3_stmt* s) {
        const std::string zip = ColumnText(s, 0);
        // No 15h request can ask for a longer ZIP.
        if (zip.empty() || zip.size() > 5) return true;
        return builder.AddCounty(zip, ColumnText(s, 1));
      },
      error);
  std::string edition, stored;
  ok = ok && ReadMeta(db, "edition", &edition, error) &&
       (features != nullptr || ReadMeta(db, "features", &stored, error));
  ok = ok &&
       builder.Finish(
           features != nullptr ? *features : static_cast<std::uint8_t>(kestro::ReadNumber(stored)),
           edition);
  if (!builder.Error().empty()) *error = builder.Error();
  return ok && builder.Error().empty();
}

// The whole table from the database; with `features`, that feature byte
// in place of the stored one.
bool BuildTable(Database& db, samapi::TableBuilder& builder, std::string* error,
                const std::uint8_t* features = nullptr) {
  std::vector<std::pair<std::string, std::string>> links;  // old call, new call
  if (!EachRow(
          db, kNewCallsSql,
          [&](sqlite3_stmt* s) {
            std::string previous = ColumnText(s, 0);
            if (samapi::IsCallSign(previous) && (links.empty() || links.back().first != previous))
              links.emplace_back(std::move(previous), ColumnText(s, 1));
            return true;
          },
          error))
    return false;

  std::size_t next = 0;
  const auto addLinksBefore = [&](const std::string* call) {
    for (; next < links.size() && (call == nullptr || links[next].first < *call); ++next) {
      samapi::TableCall link;
      link.call = links[next].first;
      link.newCall = links[next].second;
      if (!builder.AddCall(link)) return false;
    }
    return true;
  };
  SamRecord record;
  samapi::TableCall entry;
  const bool ok = EachRow(
      db, kAllRecordsSql,
      [&](sqlite3_stmt* s) {
        ReadRecordRow(s, &record);
        if (!LicensedEntry(record, &entry)) return true;
        return addLinksBefore(&record.call) && builder.AddCall(entry);
      },
      error);
  return ok && addLinksBefore(nullptr) && FinishTable(db, builder, error, features);
}

// The entry that the database gives `call` now: its licence, or the link
// to the licence that names it as its previous call. False in `*exists`
// when it has neither.
bool FreshEntry(Database& db, const std::string& call, samapi::TableCall* entry, bool* exists,
                std::string* error) {
  SamRecord record;
  *entry = samapi::TableCall();
  if (!FindRecord(db, call, &record, exists, error)) return false;
  if (*exists) {
    *exists = LicensedEntry(record, entry);
    return true;
  }
  std::string newCall;
  if (!FindNewCall(db, call, &newCall, error)) return false;
  *exists = !newCall.empty();
  if (*exists) {
    entry->call = call;
    entry->newCall = std::move(newCall);
  }
  return true;
}

// "COUNT DIGEST HEADER": the stamp of a table, its call entries' count and
// digest and its header's CRC-32 (which covers the sections' sizes, the
// features and the edition).
std::string StampOf(std::uint64_t count, std::uint64_t digest, std::uint32_t headerCrc) {
  return std::to_string(count) + " " + std::to_string(digest) + " " + std::to_string(headerCrc);
}

// The table from `old`, the table of the database before the change whose
// entries have the stamp `stamp`: its entries as they stand, but for the
// calls of `changed` and the calls that were or are now their previous
// calls, which come from the database. False when `old` does not check
// out or is not the table of that stamp, as when anything else fails.
bool MergeTable(Database& db, samapi::TableReader& old, const std::string& stamp,
                const std::vector<std::string>& changed, samapi::TableBuilder& builder,
                std::string* error) {
  std::set<std::string> keys;
  for (const std::string& call : changed) {
    bool found = false;
    if (samapi::IsCallSign(call)) {
      keys.insert(call);
      samapi::TableCall was;
      if (!old.FindCall(call, &was, &found)) {
        *error = "the old answer table does not check out";
        return false;
      }
      if (found && !was.previous.empty()) keys.insert(was.previous);
    }
    SamRecord record;
    if (!FindRecord(db, call, &record, &found, error)) return false;
    if (found && samapi::IsCallSign(record.previousCall)) keys.insert(record.previousCall);
  }
  std::vector<samapi::TableCall> fresh;  // in call order, as `keys`
  for (const std::string& k : keys) {
    samapi::TableCall entry;
    bool exists = false;
    if (!FreshEntry(db, k, &entry, &exists, error)) return false;
    if (exists) fresh.push_back(std::move(entry));
  }

  auto key = keys.begin();
  auto next = fresh.begin();
  const auto addFreshBefore = [&](const std::string* call) {
    for (; next != fresh.end() && (call == nullptr || next->call < *call); ++next)
      if (!builder.AddCall(*next)) return false;
    return true;
  };
  std::uint64_t digest = 0;
  const bool ok = old.EachEntry(
      [&](const char* entry) {
        std::string call(entry, 6);
        kestro::TrimTrailingBlanks(&call);
        while (key != keys.end() && *key < call) ++key;
        if (key == keys.end() || *key != call)
          return addFreshBefore(&call) && builder.AddEntry(entry);
        // Made anew, or gone.
        return addFreshBefore(&call) &&
               (next == fresh.end() || next->call != call || builder.AddCall(*next++));
      },
      &digest);
  if (!ok) {
    *error = builder.Error().empty() ? "the old answer table does not check out" : builder.Error();
    return false;
  }
  if (StampOf(old.CallCount(), digest, old.HeaderCrc()) != stamp) {
    *error = "the old answer table is not that of the database";
    return false;
  }
  return addFreshBefore(nullptr) && FinishTable(db, builder, error);
}

// Records the stamp of the table now in place. Without it the next writer
// rewrites the table whole, so a failure only costs time.
void RecordStamp(const std::string& databasePath, const std::string& stamp) {
  Database db;
  std::string ignored;
  if (OpenForEdits(databasePath, &db, &ignored))
    WriteMeta(db.handle, kAnswerTableStampKey, stamp, &ignored);
  CloseDatabase(&db);
}

// Writes a table made by `build` from the database at `sourcePath` under a
// temporary name beside `databasePath`, and syncs it.
template <typename BuildFn>
bool MakeTable(const std::string& sourcePath, const std::string& databasePath, BuildFn build,
               BuiltTable* made, std::string* error) {
  *made = BuiltTable();
  Database db;
  if (!OpenForLookups(sourcePath, &db, error)) return false;
  // One read transaction: the table is of one state of the database.
  bool ok = ExecSql(db.handle, "BEGIN", error);
  std::string temp = TemporaryFileTemplate(databasePath, "table");
  const int fd = ok ? ::mkstemp(temp.data()) : -1;
  if (ok && fd < 0) {
    *error = "cannot create " + temp + ": " + std::strerror(errno);
    ok = false;
  }
  if (ok) Ops().tableStep();
  samapi::TableBuilder builder(fd);
  ok = ok && build(db, builder);
  if (ok) Ops().tableStep();
  if (ok && (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0)) {
    *error = "cannot write " + temp + ": " + std::strerror(errno);
    ok = false;
  }
  if (fd >= 0 && ::close(fd) != 0 && ok) {
    *error = "cannot write " + temp + ": " + std::strerror(errno);
    ok = false;
  }
  if (!ok && fd >= 0) ::unlink(temp.c_str());
  std::string ignored;
  if (db.handle != nullptr && !sqlite3_get_autocommit(db.handle))
    ExecSql(db.handle, "COMMIT", &ignored);
  CloseDatabase(&db);
  if (ok) {
    made->path = temp;
    made->stamp = StampOf(builder.CallCount(), builder.EntryDigest(), builder.HeaderCrc());
  }
  return ok;
}

// Writes a table made by `build` under a temporary name, syncs it,
// renames it into place and records its stamp.
template <typename BuildFn>
bool InstallTable(const std::string& databasePath, BuildFn build, std::string* error) {
  BuiltTable made;
  return MakeTable(databasePath, databasePath, build, &made, error) &&
         PlaceAnswerTable(databasePath, &made, error);
}

}  // namespace

bool WriteAnswerTable(const std::string& databasePath, std::string* error) {
  return InstallTable(
      databasePath,
      [&](Database& db, samapi::TableBuilder& builder) { return BuildTable(db, builder, error); },
      error);
}

bool MakeAnswerTable(const std::string& sourcePath, const std::string& databasePath,
                     BuiltTable* made, std::string* error, const TableFeaturesFn& features) {
  return MakeTable(
      sourcePath, databasePath,
      [&](Database& db, samapi::TableBuilder& builder) {
        std::uint8_t byte = 0;
        if (features && !features(db.handle, &byte, error)) return false;
        return BuildTable(db, builder, error, features ? &byte : nullptr);
      },
      made, error);
}

bool PlaceAnswerTable(const std::string& databasePath, BuiltTable* made, std::string* error) {
  const std::string path = AnswerTablePath(databasePath);
  Ops().tableStep();
  if (::rename(made->path.c_str(), path.c_str()) != 0) {
    *error = "cannot rename " + made->path + " to " + path + ": " + std::strerror(errno);
    DiscardAnswerTable(made);
    return false;
  }
  made->path.clear();
  Ops().tableStep();
  RecordStamp(databasePath, made->stamp);
  return true;
}

void DiscardAnswerTable(BuiltTable* made) {
  if (!made->path.empty()) ::unlink(made->path.c_str());
  made->path.clear();
}

bool ReadAnswerTableStamp(const std::string& databasePath, std::string* stamp) {
  stamp->clear();
  Database db;
  std::string ignored;
  const bool ok = OpenForLookups(databasePath, &db, &ignored) &&
                  ReadMeta(db, kAnswerTableStampKey, stamp, &ignored) && !stamp->empty();
  CloseDatabase(&db);
  if (!ok) stamp->clear();
  return ok;
}

bool UpdateAnswerTable(const std::string& databasePath, const std::string& stamp,
                       const std::vector<std::string>& changed, std::string* error, bool* merged) {
  if (merged != nullptr) *merged = false;
  samapi::TableReader old;
  std::string why;
  if (!stamp.empty() && OpenAnswerTable(databasePath, &old, &why)) {
    const bool made = InstallTable(
        databasePath,
        [&](Database& db, samapi::TableBuilder& builder) {
          return MergeTable(db, old, stamp, changed, builder, &why);
        },
        &why);
    old.Close();
    if (made) {
      if (merged != nullptr) *merged = true;
      return true;
    }
  }
  return WriteAnswerTable(databasePath, error);
}

bool OpenAnswerTable(const std::string& databasePath, samapi::TableReader* table,
                     std::string* error, bool* checkedOut) {
  if (checkedOut != nullptr) *checkedOut = true;
  const std::string path = AnswerTablePath(databasePath);
  const int fd = Ops().openTable(path.c_str());
  if (fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!table->Open(fd)) {
    if (checkedOut != nullptr) *checkedOut = false;
    *error = "cannot read " + path + ", or it is not an answer table of this version";
    return false;
  }
  return true;
}

}  // namespace samd

namespace samd {

// The count and the header's CRC-32 must agree; the digest would need every
// entry read, and the header names the sections' sizes, the features and
// the edition.
bool StampIsOf(const std::string& stamp, const samapi::TableReader& table) {
  const std::size_t first = stamp.find(' ');
  const std::size_t last = stamp.rfind(' ');
  if (first == std::string::npos || last == first) return false;
  return stamp.substr(0, first) == std::to_string(table.CallCount()) &&
         stamp.substr(last + 1) == std::to_string(table.HeaderCrc());
}

bool AnswerTableIsCurrent(const std::string& databasePath) {
  std::string stamp, ignored;
  samapi::TableReader table;
  return ReadAnswerTableStamp(databasePath, &stamp) &&
         OpenAnswerTable(databasePath, &table, &ignored) && StampIsOf(stamp, table);
}

bool RepairAnswerTable(const std::string& databasePath, bool* rebuilt, std::string* error) {
  *rebuilt = false;
  // Nothing to repair where there is no samd database yet.
  Database db;
  std::string why;
  const bool exists = OpenForLookups(databasePath, &db, &why);
  CloseDatabase(&db);
  if (!exists || AnswerTableIsCurrent(databasePath)) return true;
  *rebuilt = WriteAnswerTable(databasePath, error);
  return *rebuilt;
}

bool AnswerTableOfCalls(const std::string& databasePath, const std::vector<std::string>& calls,
                        samapi::TableReader* table, std::string* error) {
  Database db;
  if (!OpenForLookups(databasePath, &db, error)) return false;
  std::set<std::string> keys;
  bool ok = ExecSql(db.handle, "BEGIN", error);
  for (std::size_t i = 0; ok && i < calls.size(); ++i) {
    if (!samapi::IsCallSign(calls[i])) continue;
    keys.insert(calls[i]);
    SamRecord record;
    bool found = false;
    std::string newCall;
    ok = FindRecord(db, calls[i], &record, &found, error) &&
         FindNewCall(db, calls[i], &newCall, error);
    if (ok && found && samapi::IsCallSign(record.previousCall)) keys.insert(record.previousCall);
    if (ok && samapi::IsCallSign(newCall)) keys.insert(newCall);
  }
  const int fd = ok ? ::memfd_create("samd-answers", MFD_CLOEXEC) : -1;
  if (ok && fd < 0) {
    *error = std::string("cannot make an answer table in memory: ") + std::strerror(errno);
    ok = false;
  }
  samapi::TableBuilder builder(fd);
  for (auto k = keys.begin(); ok && k != keys.end(); ++k) {
    samapi::TableCall entry;
    bool exists = false;
    ok = FreshEntry(db, *k, &entry, &exists, error) && (!exists || builder.AddCall(entry));
    if (!ok && !builder.Error().empty()) *error = builder.Error();
  }
  ok = ok && FinishTable(db, builder, error);
  std::string ignored;
  if (db.handle != nullptr && !sqlite3_get_autocommit(db.handle))
    ExecSql(db.handle, "COMMIT", &ignored);
  CloseDatabase(&db);
  if (!ok) {
    if (fd >= 0) ::close(fd);
    return false;
  }
  if (!table->Open(fd)) {
    *error = "cannot read the answer table made in memory";
    return false;
  }
  return true;
}

}  // namespace samd
