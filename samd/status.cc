/*
 * Gathers what is known about the licence database's age and contents, and about the answer table,
 * the last fetch and the running server, then renders it as text or JSON. ReadStatus does the
 * gathering and settles the verdict in s->ok; StatusText and StatusJson only format the filled
 * Status, so both reports agree on whether the data is current. WriteFetchRecord and
 * ReadFetchRecord are the two ends of one small text format: a "time" line, then one line per file
 * with a tab between URL and result. A change to that format has to be made in both.
 */
#include "samd/status.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/text.h"
#include "kestro/sam/sam.h"
#include "kestro/sam/sam_api.h"
#include "platform/platform.h"
#include "samapi/api.h"
#include "samapi/location.h"
#include "samd/canada.h"
#include "samd/database.h"
#include "samd/filename.h"
#include "samd/table.h"
#include "samd/writer.h"

namespace samd {

namespace {

// The reader takes no more than this from the record; the line that the limit cuts through has no
// newline and is dropped.
constexpr std::size_t kMaxFetchRecordBytes = 65536;

// Blanks for the bytes that would break a line of the record.
std::string OneLine(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  return text;
}

// A query that gives no row counts as a failure too, and *value is then 0. The message is built
// before the finalize, which is a further call on the same handle.
bool Scalar(sqlite3* h, const char* sql, std::int64_t* value, std::string* error) {
  sqlite3_stmt* stmt = nullptr;
  const bool ok = sqlite3_prepare_v2(h, sql, -1, &stmt, nullptr) == SQLITE_OK &&
                  sqlite3_step(stmt) == SQLITE_ROW;
  *value = ok ? sqlite3_column_int64(stmt, 0) : 0;
  if (!ok) *error = SqliteError(h, "cannot read the database");
  sqlite3_finalize(stmt);
  return ok;
}

// A Date holds its day as the decimal number yyyymmdd: 20200102 splits into 2020, 1 and 2 and
// gives "2020-01-02". Zero or less means no date and gives an empty string.
std::string DateIso(Date d) {
  if (d <= 0) return std::string();
  char text[16];
  (void)std::snprintf(text, sizeof text, "%04d-%02d-%02d", d / 10000, d / 100 % 100, d % 100);
  return text;
}

std::string TimeText(std::time_t t, bool iso) {
  std::tm tm{};
  if (gmtime_r(&t, &tm) == nullptr) return std::string();
  char text[32];
  (void)std::strftime(text, sizeof text, iso ? "%Y-%m-%dT%H:%M:%SZ" : "%Y-%m-%d %H:%M:%S UTC", &tm);
  return text;
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c < 0x20 || c >= 0x7F) {
      // Bytes above 7Fh as the Latin-1 characters of their values.
      char escape[8];
      (void)std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out.push_back(ch);
    }
  }
  return out + "\"";
}

// An unset date becomes the bare word null, not an empty string.
std::string JsonDate(Date d) { return d > 0 ? JsonString(DateIso(d)) : "null"; }

std::string Plural(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

// The record is written to a temporary file and renamed over the old one, so a reader finds either
// the old record or the new one whole.
bool WriteFetchRecord(const std::string& databasePath, const FetchRecord& record,
                      std::string* error) {
  std::string text = "time " + std::to_string(static_cast<long long>(record.time)) + "\n";
  for (const FetchRecord::File& f : record.files)
    text += OneLine(f.url) + "\t" + OneLine(f.result) + "\n";
  std::string temp;
  if (!MakeTemporaryFile(databasePath, "fetch", &temp, error)) return false;
  const int fd = ::open(temp.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  // A short write counts as a failure. The fsync comes before the rename, so that the record's
  // name is not given to data still unwritten.
  bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
  // Some file systems report a failed write only at close, so its result counts as well.
  if (fd >= 0 && ::close(fd) != 0) ok = false;
  const std::string path = FetchRecordPath(databasePath);
  ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    *error = "cannot write " + path + ": " + std::strerror(errno);
    ::unlink(temp.c_str());
  }
  return ok;
}

// True only when a complete "time" line was read; files without one leave *record at its defaults.
bool ReadFetchRecord(const std::string& databasePath, FetchRecord* record) {
  *record = FetchRecord();
  // O_NONBLOCK keeps the open from waiting for a writer should the path be a FIFO; the S_ISREG
  // test then leaves its text empty.
  const int fd = ::open(FetchRecordPath(databasePath).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    text.resize(kMaxFetchRecordBytes);
    const ssize_t n = ::read(fd, text.data(), text.size());
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  ::close(fd);
  if (text.compare(0, 5, "time ") != 0) return false;
  std::size_t at = 0;
  bool first = true;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // a line cut short
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (first) {
      // substr(5) cannot throw: the text was found to begin with "time ", which holds no newline,
      // so the first line has at least five characters.
      record->time = static_cast<std::time_t>(kestro::ReadNumber(line.substr(5)));
      first = false;
      continue;
    }
    // OneLine took the tabs out of both fields when writing, so the first tab is the separator.
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    record->files.push_back({line.substr(0, tab), line.substr(tab + 1)});
  }
  return !first;
}

// False means that the database could not be read. Stale data, a missing fetch record or a silent
// server still return true and show in the fields of *s.
bool ReadStatus(const std::string& databasePath, Date today, int maxAgeDays, Status* s,
                std::string* error) {
  *s = Status();
  s->databasePath = databasePath;
  s->maxAgeDays = maxAgeDays;
  Database db;
  if (!OpenForLookups(databasePath, &db, error)) return false;
  sqlite3* h = db.handle;
  std::string weekly, ised;
  std::int64_t dailies = 0, newestDaily = 0, all = 0, added = 0, edited = 0, usClubs = 0;
  std::uint64_t canadian = 0, canadianClubs = 0;
  // The chain stops at the first failure, so *error keeps that failure's message. With no dailies
  // applied max() is NULL, which coalesce turns into 0, the value for no date.
  bool ok = RenewSnapshot(db, error) && ReadMeta(db, "edition", &s->edition, error) &&
            ReadMeta(db, "weekly", &weekly, error) && ReadMeta(db, "ised", &ised, error) &&
            Scalar(h, "SELECT count(*) FROM applied_daily", &dailies, error) &&
            Scalar(h, "SELECT coalesce(max(created), 0) FROM applied_daily", &newestDaily, error) &&
            Scalar(h, "SELECT count(*) FROM licence", &all, error) &&
            Scalar(h, "SELECT count(*) FROM licence WHERE edit_mark = 3", &added, error) &&
            Scalar(h, "SELECT count(*) FROM local_edit WHERE kind <> 3", &edited, error) &&
            Scalar(h, "SELECT count(*) FROM licence WHERE class = 'C'", &usClubs, error) &&
            CountCanadianRows(h, &canadian, &canadianClubs, error);
  CloseDatabase(&db);
  if (!ok) return false;
  s->weekly = static_cast<Date>(kestro::ReadNumber(weekly));
  s->dailies = static_cast<std::uint64_t>(dailies);
  s->newestDaily = static_cast<Date>(newestDaily);
  s->canadianList = static_cast<Date>(kestro::ReadNumber(ised));
  s->canadianLicences = canadian;
  s->localAdditions = static_cast<std::uint64_t>(added);
  s->localEdits = static_cast<std::uint64_t>(edited);
  s->clubs = static_cast<std::uint64_t>(usClubs) + canadianClubs;
  const auto total = static_cast<std::uint64_t>(all);
  // The licence table holds US, Canadian and locally added rows together: 100 rows with 30
  // Canadian and 5 added leave 65. The min keeps the unsigned subtraction from wrapping if the
  // parts exceed the total.
  s->usLicences = total - std::min(total, canadian + s->localAdditions);

  s->tableCurrent = AnswerTableIsCurrent(databasePath);
  s->haveFetch = ReadFetchRecord(databasePath, &s->fetch);

  s->socketPath =
      samapi::SocketPath(kestro::SamMultiplexIdFromText(kestro::EnvironmentText("SAMAPI")));
  const std::uint8_t id = kestro::SamMultiplexIdFromText(kestro::EnvironmentText("SAMAPI"));
  // The id goes in the high byte and the function in the low one. For id 99h the server tests send
  // 9900h and get back 9901h.
  auto ax = static_cast<std::uint16_t>(id << 8 | samapi::kPresenceCheck);
  std::string noBuffer;
  kestro::SamSocketInterrupt(&ax, std::string(), &noBuffer);
  // AX goes in and comes out through the same variable, so an unanswered call is told apart by its
  // low byte.
  s->serveAnswering = (ax & 0xFF) == samapi::kPresent && (ax >> 8) == id;

  s->newest = std::max({s->weekly, s->newestDaily, s->canadianList});
  // Day numbers are subtracted because yyyymmdd values do not count days: 20200301 minus 20200228
  // is 73, though the dates are two days apart.
  if (s->newest > 0) s->ageDays = DayNumber(today) - DayNumber(s->newest);
  // The limit itself is already too old: with maxAgeDays 7, data 6 days old passes and data 7 days
  // old does not.
  s->ok = s->tableCurrent && s->newest > 0 && s->ageDays < maxAgeDays;
  return true;
}

std::string StatusText(const Status& s) {
  std::string out = "Database:      " + s.databasePath + "\n";
  out += "Edition:       \"" + s.edition + "\"\n";
  out += "US weekly:     ";
  if (s.weekly > 0) {
    out += DayText(s.weekly) + ", " + Plural(s.dailies, "daily", "dailies") + " applied since";
    if (s.dailies > 0) out += " (the last of " + DayText(s.newestDaily) + ")";
  } else {
    out += "none";
  }
  out += "\nCanadian list: " + (s.canadianList > 0 ? DayText(s.canadianList) : "none") + "\n";
  out += "Licences:      " + std::to_string(s.usLicences) + " US, " +
         std::to_string(s.canadianLicences) + " Canadian, " + Plural(s.clubs, "club", "clubs") +
         "; " + Plural(s.localEdits, "local edit", "local edits") + ", " +
         Plural(s.localAdditions, "local addition", "local additions") + "\n";
  out += "Answer table:  " +
         (s.tableCurrent ? std::string("matches the database")
                         : std::string("does not match the database (samd serve, or the next "
                                       "import, update or edit, rewrites it)")) +
         "\n";
  out += "Last fetch:    ";
  if (!s.haveFetch) {
    out += "none recorded\n";
  } else {
    out += TimeText(s.fetch.time, false) + "\n";
    for (const FetchRecord::File& f : s.fetch.files) out += "  " + f.url + ": " + f.result + "\n";
  }
  out +=
      "samd serve:    " + (s.serveAnswering ? "answering on " : std::string("not answering on ")) +
      s.socketPath + "\n";
  // Undated data is handled first, because ageDays was never computed for it.
  if (s.newest <= 0) {
    // Licence files without the FCC's "counts" file carry no creation date.
    out +=
        "NOT CURRENT: the data has no date, so its age is unknown. Its licences answer all\n"
        "  the same; the licence files they came from had no \"counts\" file, which the\n"
        "  FCC's zips hold to date them (the sample data has none). To date them, run\n"
        "  samd fetch, or import the FCC's l_amat.zip, or its folder with its counts file.\n";
  } else {
    // Data dated after today has a negative age; it is shown as 0 days, as the cast to unsigned
    // would otherwise make it huge.
    const std::string age =
        "the newest data, of " + DayText(s.newest) + ", is " +
        Plural(static_cast<std::uint64_t>(std::max<std::int64_t>(s.ageDays, 0)), "day", "days") +
        " old (--max-age " + std::to_string(s.maxAgeDays) + ")";
    if (s.ok) {
      out += "Current: " + age + ".\n";
    } else if (s.ageDays >= s.maxAgeDays) {
      out +=
          "NOT CURRENT: " + age + (s.tableCurrent ? "" : ", and the answer table is stale") + ".\n";
    } else {
      // Here the data is dated and young enough, so the answer table is the one condition of s.ok
      // left to fail.
      out += "NOT CURRENT: the answer table does not match the database.\n";
    }
  }
  return out;
}

std::string StatusJson(const Status& s) {
  std::string out = "{";
  out += "\"database\":" + JsonString(s.databasePath);
  out += ",\"edition\":" + JsonString(s.edition);
  out += ",\"us_weekly\":" + JsonDate(s.weekly);
  out += ",\"dailies_applied\":" + std::to_string(s.dailies);
  out += ",\"newest_daily\":" + JsonDate(s.newestDaily);
  out += ",\"canadian_list\":" + JsonDate(s.canadianList);
  out += ",\"licences\":{\"us\":" + std::to_string(s.usLicences) +
         ",\"canadian\":" + std::to_string(s.canadianLicences) +
         ",\"clubs\":" + std::to_string(s.clubs) +
         ",\"local_edits\":" + std::to_string(s.localEdits) +
         ",\"local_additions\":" + std::to_string(s.localAdditions) + "}";
  out += ",\"answer_table_current\":" + std::string(s.tableCurrent ? "true" : "false");
  out += ",\"last_fetch\":";
  if (!s.haveFetch) {
    out += "null";
  } else {
    out += "{\"time\":" + JsonString(TimeText(s.fetch.time, true)) + ",\"files\":[";
    // The comma goes before each entry but the first, so an empty list gives [].
    for (std::size_t i = 0; i < s.fetch.files.size(); ++i)
      out += std::string(i ? "," : "") + "{\"url\":" + JsonString(s.fetch.files[i].url) +
             ",\"result\":" + JsonString(s.fetch.files[i].result) + "}";
    out += "]}";
  }
  out += ",\"socket\":" + JsonString(s.socketPath);
  out += ",\"serve_answering\":" + std::string(s.serveAnswering ? "true" : "false");
  out += ",\"newest_data\":" + JsonDate(s.newest);
  // Without a date the age is null, so a script cannot take the unset number for fresh data.
  out += ",\"age_days\":" + (s.newest > 0 ? std::to_string(s.ageDays) : std::string("null"));
  out += ",\"max_age_days\":" + std::to_string(s.maxAgeDays);
  out += ",\"current\":" + std::string(s.ok ? "true" : "false");
  return out + "}\n";
}

}  // namespace samd
