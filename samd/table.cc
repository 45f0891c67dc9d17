#include "samd/table.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "common/text.h"
#include "samd/database.h"
#include "samd/ops.h"
#include "samd/record.h"
#include "samd/writer.h"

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

std::string Text(sqlite3_stmt* s, int column) {
  const unsigned char* text = sqlite3_column_text(s, column);
  return text == nullptr ? std::string()
                         : std::string(reinterpret_cast<const char*>(text),
                                       static_cast<std::size_t>(sqlite3_column_bytes(s, column)));
}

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

bool BuildTable(Database& db, int fd, std::string* error) {
  std::vector<std::pair<std::string, std::string>> links;  // old call, new call
  if (!EachRow(
          db, kNewCallsSql,
          [&](sqlite3_stmt* s) {
            std::string previous = Text(s, 0);
            if (kestro::IsCallSign(previous) && (links.empty() || links.back().first != previous))
              links.emplace_back(std::move(previous), Text(s, 1));
            return true;
          },
          error))
    return false;

  kestro::SamTableBuilder builder;
  kestro::BeginSamTable(fd, &builder);
  std::size_t next = 0;
  const auto addLinksBefore = [&](const std::string* call) {
    for (; next < links.size() && (call == nullptr || links[next].first < *call); ++next) {
      kestro::SamTableCall link;
      link.call = links[next].first;
      link.newCall = links[next].second;
      if (!kestro::AddSamTableCall(builder, link)) return false;
    }
    return true;
  };
  bool ok = EachRow(
      db, kAllRecordsSql,
      [&](sqlite3_stmt* s) {
        SamRecord record;
        ReadRecordRow(s, &record);
        if (!kestro::IsCallSign(record.call)) return true;
        if (!addLinksBefore(&record.call)) return false;
        kestro::SamTableCall entry;
        entry.call = record.call;
        entry.licensed = true;
        entry.record = RecordBytes(record);
        entry.previous = kestro::IsCallSign(record.previousCall) ? record.previousCall : "";
        return kestro::AddSamTableCall(builder, entry);
      },
      error);
  ok = ok && addLinksBefore(nullptr);
  ok = ok && EachRow(
                 db, kCountiesSql,
                 [&](sqlite3_stmt* s) {
                   const std::string zip = Text(s, 0);
                   // No 15h request can ask for a longer ZIP.
                   if (zip.empty() || zip.size() > 5) return true;
                   return kestro::AddSamTableCounty(builder, zip, Text(s, 1));
                 },
                 error);
  std::string edition, features;
  ok = ok && ReadMeta(db, "edition", &edition, error) && ReadMeta(db, "features", &features, error);
  ok = ok && kestro::FinishSamTable(
                 builder, static_cast<std::uint8_t>(kestro::ReadNumber(features)), edition);
  if (!builder.error.empty()) *error = builder.error;
  return ok && builder.error.empty();
}

}  // namespace

std::string AnswerTablePath(const std::string& databasePath) { return databasePath + ".table"; }

bool WriteAnswerTable(const std::string& databasePath, std::string* error) {
  Database db;
  if (!OpenForLookups(databasePath, &db, error)) return false;
  // One read transaction: the table is of one state of the database.
  bool ok = ExecSql(db.handle, "BEGIN", error);
  std::string temp = TemporaryFileTemplate(databasePath, "table");
  const int fd = ok ? ::mkstemp(temp.data()) : -1;
  if (ok && fd < 0) {
    *error = "cannot create " + temp + ": " + std::strerror(errno);
    ok = false;
  }
  ok = ok && BuildTable(db, fd, error);
  if (ok && (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0)) {
    *error = "cannot write " + temp + ": " + std::strerror(errno);
    ok = false;
  }
  if (fd >= 0 && ::close(fd) != 0 && ok) {
    *error = "cannot write " + temp + ": " + std::strerror(errno);
    ok = false;
  }
  const std::string path = AnswerTablePath(databasePath);
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    *error = "cannot rename " + temp + " to " + path + ": " + std::strerror(errno);
    ok = false;
  }
  if (!ok && fd >= 0) ::unlink(temp.c_str());
  std::string ignored;
  if (db.handle != nullptr && !sqlite3_get_autocommit(db.handle))
    ExecSql(db.handle, "COMMIT", &ignored);
  CloseDatabase(&db);
  return ok;
}

bool OpenAnswerTable(const std::string& databasePath, kestro::SamTable* table, std::string* error,
                     bool* checkedOut) {
  if (checkedOut != nullptr) *checkedOut = true;
  const std::string path = AnswerTablePath(databasePath);
  const int fd = Ops().openTable(path.c_str());
  if (fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  if (!kestro::OpenSamTable(fd, table)) {
    if (checkedOut != nullptr) *checkedOut = false;
    *error = "cannot read " + path + ", or it is not an answer table of this version";
    return false;
  }
  return true;
}

}  // namespace samd
