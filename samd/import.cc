#include "samd/import.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>

#include "common/text.h"
#include "samd/counties.h"
#include "samd/database.h"
#include "samd/edit.h"
#include "samd/record.h"
#include "samd/uls.h"
#include "samd/writer.h"

namespace samd {

namespace {

// The highest field number that samd reads in each file.
constexpr std::size_t kEnFields = 24;
constexpr std::size_t kAmFields = 16;
constexpr std::size_t kHdFields = 9;

// The fields of a fixed shape (state, ZIP code, applicant type, dates) and
// the free-text fields where a stray "|" may sit.
const RowLayout kEnLayout = {{{17, FieldShape::kState},
                              {18, FieldShape::kZip},
                              {23, FieldShape::kLetter},
                              {26, FieldShape::kDate}},
                             {7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 19, 20, 21, 22},
                             true};
const RowLayout kHdLayout = {{{5, FieldShape::kLetter},
                              {7, FieldShape::kDate},
                              {8, FieldShape::kDate},
                              {9, FieldShape::kDate}},
                             {},
                             false};
const RowLayout kAmLayout = {};

// Calls named in the summary for each kind of odd row.
constexpr std::size_t kCallsNamed = 5;

// Rows of one file that were out of shape: skipped, or repaired.
struct OddRows {
  std::uint64_t count = 0;
  std::vector<std::string> calls;
  void Add(std::string_view call) {
    ++count;
    if (calls.size() < kCallsNamed) calls.push_back(FieldText(call));
  }
  std::string Named(const std::string& what) const {
    std::string text = what + " (";
    for (std::size_t i = 0; i < calls.size(); ++i) text += (i ? ", " : "") + calls[i];
    return text + (count > calls.size() ? ", ...)" : ")");
  }
};

// A PO box (EN field 20) as "PO BOX n": alone where the street is empty,
// after the street otherwise, which gives way so that both fit the record's
// street field.
std::string StreetWithBox(const std::string& street, std::string box) {
  static const char* const kPrefixes[] = {"P.O. BOX", "P. O. BOX", "P O BOX", "PO BOX", "BOX"};
  std::string upper = kestro::UpperCased(box);
  for (const char* prefix : kPrefixes) {
    const std::size_t n = std::strlen(prefix);
    if (upper.compare(0, n, prefix) == 0) {
      box.erase(0, n);
      kestro::TrimBlanks(box);
      break;
    }
  }
  if (box.empty()) return street;
  std::string text = "PO BOX " + box;
  if (street.empty() || text.size() + 2 >= kStreetMax) return text.substr(0, kStreetMax);
  std::string head = street.substr(0, kStreetMax - text.size() - 2);
  while (!head.empty() && (head.back() == ' ' || head.back() == ',')) head.pop_back();
  return head.empty() ? text : head + ", " + text;
}

// One active licence, as chosen from HD.dat.
struct Licence {
  std::int64_t usi = 0;
  Date grant = 0;
  Date expires = 0;
  std::uint32_t order = 0;  // the row's place in HD.dat
  std::uint32_t id = 0;     // the staging row, once chosen
  char call[7] = {};
  char previous[7] = {};
  char licenceClass = 0;
  bool haveAm = false;
  std::uint8_t entity = 0;  // 0 none yet, 1 another entity's, 2 the licensee's
};

struct Tally {
  std::vector<std::pair<std::string, std::uint64_t>>* list;
  void Add(const std::string& what, std::uint64_t n) {
    if (n > 0) list->emplace_back(what, n);
  }
};

std::int64_t NowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct Progress {
  bool on = false;
  std::int64_t startMs = 0;
  std::int64_t lastMs = 0;
};

void ShowProgress(Progress& p, const UlsFile& file, bool done) {
  if (!p.on) return;
  const std::int64_t now = NowMs();
  if (!done && now - p.lastMs < 100) return;
  p.lastMs = now;
  // A file that grows while it is read must not take the bar past 100 %.
  const std::uint64_t percent =
      file.size ? std::min<std::uint64_t>(file.consumed * 100 / file.size, 100) : 100;
  const auto elapsed = static_cast<std::uint64_t>(std::max<std::int64_t>(now - p.startMs, 1));
  const std::string bar =
      std::string(percent * 30 / 100, '#') + std::string(30 - percent * 30 / 100, '.');
  auto padded = [](std::string text, std::size_t width) {
    if (text.size() < width) text.insert(0, width - text.size(), ' ');
    return text;
  };
  const std::string rateText = padded(std::to_string(file.records * 1000 / elapsed), 10);
  const std::string percentText = padded(std::to_string(percent), 3);
  std::string label = file.label;
  label.resize(std::max<std::size_t>(label.size(), 7), ' ');
  const std::string line = "\r" + label + " [" + bar + "] " + percentText + "% " + rateText +
                           " rows/s" + (done ? "\n" : "");
  const std::size_t n = line.size();
  if (::write(STDERR_FILENO, line.data(), n) < 0) p.on = false;
}

bool Cancelled(const ImportOptions& options) {
  return options.cancel != nullptr && *options.cancel != 0;
}

bool ParseUsi(std::string_view field, std::int64_t* usi) {
  const std::string text = FieldText(field);
  if (text.empty() || text.size() > 18) return false;
  std::int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *usi = v;
  return true;
}

// An optional MM/DD/YYYY field; an unreadable date counts and reads as none.
Date DateField(std::string_view field, std::uint64_t* unreadable) {
  const std::string text = FieldText(field);
  Date date = 0;
  if (text.empty()) return 0;
  if (!ParseDate(text, &date)) {
    ++*unreadable;
    return 0;
  }
  return date;
}

std::string CallText(const char (&call)[7]) { return std::string(call); }

void SetCall(char (&dest)[7], const std::string& call) {
  std::memset(dest, 0, sizeof dest);
  std::memcpy(dest, call.data(), std::min<std::size_t>(call.size(), 6));
}

// DIR/NAME, or the one entry of DIR whose name matches NAME without regard
// to the case of a-z.
bool FindUlsFile(const std::string& dir, const std::string& name, std::string* path,
                 std::string* error) {
  struct stat st;
  const std::string exact = dir + "/" + name;
  if (::stat(exact.c_str(), &st) == 0) {
    *path = exact;
    return true;
  }
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    *error = "cannot read the folder " + dir + ": " + std::strerror(errno);
    return false;
  }
  const std::string wanted = kestro::UpperCased(name);
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    if (kestro::UpperCased(e->d_name) == wanted) {
      *path = dir + "/" + e->d_name;
      found = true;
      break;
    }
  }
  ::closedir(d);
  if (!found) *error = dir + " holds no " + name;
  return found;
}

bool MakeTempFile(const std::string& databasePath, const char* kind, std::string* path,
                  std::string* error) {
  const std::string templ = TemporaryFileTemplate(databasePath, kind);
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  const int fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot create a temporary file in " + DatabaseDirectory(databasePath) + ": " +
             std::strerror(errno);
    return false;
  }
  ::close(fd);
  *path = buf.data();
  return true;
}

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
  ImportRun(const ImportOptions& o, ImportSummary& s, std::string& e)
      : options(o), summary(s), error(e) {}

  const ImportOptions& options;
  ImportSummary& summary;
  std::string& error;
  Progress progress;

  sqlite3* db = nullptr;
  sqlite3_stmt* insertEntity = nullptr;
  Database old;  // the database being replaced, while it is
  // By USI once HD.dat is read. A deque grows without the copies, and the
  // doubled peak, of a vector.
  std::deque<Licence> licences;
  Date newestGrant = 0;

  // Carried over from the database being replaced.
  std::vector<LocalEdit> oldEdits;
  std::vector<std::pair<std::string, std::string>> oldCounties;

  // Counts for the summary.
  std::uint64_t notActive = 0, superseded = 0, duplicateUsi = 0;
  std::uint64_t badUsi[3] = {}, badCall = 0, noLicence[2] = {};
  std::uint64_t extraAm = 0, extraEntity = 0, noEntity = 0;
  std::uint64_t unreadableDates = 0, unreadablePrevious = 0;
  std::uint64_t countyBadZip = 0, countyNoName = 0, countyDuplicate = 0;
  std::uint64_t rejoined = 0, emptyLines = 0;
  std::vector<std::pair<std::string, std::uint64_t>> malformed, overlong;
  std::vector<std::pair<std::string, OddRows>> shifted, repaired;

  bool Fail(const std::string& message) {
    error = message;
    return false;
  }
  bool Sql(const char* sql) { return ExecSql(db, sql, &error); }

  bool Open(UlsFile* file, const std::string& name, const char* type, std::size_t minFields) {
    std::string path;
    if (!FindUlsFile(options.ulsDirectory, name, &path, &error)) return false;
    if (!OpenUlsFile(path, name, type, minFields, file, &error)) return false;
    progress.startMs = NowMs();
    progress.lastMs = 0;
    return true;
  }

  // Reads records until the end; `each` handles one.
  template <typename Each>
  bool ReadAll(UlsFile* file, const RowLayout& layout, Each each) {
    OddRows shiftedRows, repairedRows;
    bool ok = true;
    for (std::uint64_t n = 0;; ++n) {
      bool got = false;
      if (!NextUlsRecord(file, &got, &error)) {
        ok = false;
        break;
      }
      if (!got) break;
      if ((n & 4095) == 0) {
        if (Cancelled(options)) {
          ok = Fail("interrupted");
          break;
        }
        ShowProgress(progress, *file, false);
      }
      const RowState state = CheckRow(layout, &file->fields);
      if (state == RowState::kShifted) {
        shiftedRows.Add(file->fields[4]);
        continue;
      }
      if (state == RowState::kRepaired) repairedRows.Add(file->fields[4]);
      if (!each(*file)) {
        ok = false;
        break;
      }
    }
    if (ok) ShowProgress(progress, *file, true);
    malformed.emplace_back(file->label, file->malformed);
    overlong.emplace_back(file->label, file->overlong);
    shifted.emplace_back(file->label, shiftedRows);
    repaired.emplace_back(file->label, repairedRows);
    rejoined += file->rejoined;
    emptyLines += file->emptyLines;
    CloseUlsFile(file);
    return ok;
  }

  Licence* Find(std::int64_t usi) {
    auto it = std::lower_bound(licences.begin(), licences.end(), usi,
                               [](const Licence& l, std::int64_t u) { return l.usi < u; });
    return it != licences.end() && it->usi == usi ? &*it : nullptr;
  }

  // Reads what carries over from the database being replaced, and keeps
  // it open with its read lock held until the new one is in place, so
  // that a local edit made meanwhile fails instead of being lost.
  bool ReadOldDatabase() {
    struct stat st;
    if (::stat(options.databasePath.c_str(), &st) != 0) return true;
    std::string why;
    if (!OpenForLookups(options.databasePath, &old, &why)) {
      if (why.find("is not a samd database") == std::string::npos) return Fail(why);
      return Fail(options.databasePath + " exists and is not a samd database; it is left as it is");
    }
    bool ok = RenewSnapshot(old, &error) && ReadLocalEdits(old.handle, &oldEdits, &error);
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

  bool ReadHeaders() {
    UlsFile file;
    if (!Open(&file, "HD.dat", "HD", kHdFields)) return false;
    std::uint32_t order = 0;
    const bool ok = ReadAll(&file, kHdLayout, [&](UlsFile& f) {
      Licence l;
      if (!ParseUsi(f.fields[1], &l.usi)) {
        ++badUsi[2];
        return true;
      }
      if (FieldText(f.fields[5]) != "A") {
        ++notActive;
        return true;
      }
      std::string call = FieldText(f.fields[4]);
      kestro::UpperCase(call);
      if (!IsCallSign(call)) {
        ++badCall;
        return true;
      }
      SetCall(l.call, call);
      l.grant = DateField(f.fields[7], &unreadableDates);
      l.expires = DateField(f.fields[8], &unreadableDates);
      l.order = order++;
      licences.push_back(l);
      return true;
    });
    if (!ok) return false;
    // Per call, the active row with the latest grant (the later row on a
    // tie).
    std::sort(licences.begin(), licences.end(), [](const Licence& a, const Licence& b) {
      const int c = std::strcmp(a.call, b.call);
      if (c != 0) return c < 0;
      if (a.grant != b.grant) return a.grant < b.grant;
      return a.order < b.order;
    });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < licences.size(); ++i) {
      if (i + 1 < licences.size() && std::strcmp(licences[i].call, licences[i + 1].call) == 0) {
        ++superseded;
        continue;
      }
      licences[kept++] = licences[i];
    }
    licences.resize(kept);
    std::sort(licences.begin(), licences.end(), [](const Licence& a, const Licence& b) {
      if (a.usi != b.usi) return a.usi < b.usi;
      return a.order < b.order;
    });
    kept = 0;
    for (std::size_t i = 0; i < licences.size(); ++i) {
      if (kept > 0 && licences[kept - 1].usi == licences[i].usi) {
        ++duplicateUsi;
        continue;
      }
      licences[kept++] = licences[i];
    }
    licences.resize(kept);
    licences.shrink_to_fit();
    for (std::size_t i = 0; i < licences.size(); ++i) licences[i].id = i + 1;
    for (const Licence& l : licences) newestGrant = std::max(newestGrant, l.grant);
    return true;
  }

  bool ReadAmateurRecords() {
    UlsFile file;
    if (!Open(&file, "AM.dat", "AM", kAmFields)) return false;
    return ReadAll(&file, kAmLayout, [&](UlsFile& f) {
      std::int64_t usi = 0;
      if (!ParseUsi(f.fields[1], &usi)) {
        ++badUsi[1];
        return true;
      }
      Licence* l = Find(usi);
      if (l == nullptr) {
        ++noLicence[1];
        return true;
      }
      if (l->haveAm) ++extraAm;
      l->haveAm = true;
      std::string cls = FieldText(f.fields[5]);
      kestro::UpperCase(cls);
      l->licenceClass = cls.size() == 1 && cls[0] >= 'A' && cls[0] <= 'Z' ? cls[0] : '\0';
      std::string previous = FieldText(f.fields[15]);
      kestro::UpperCase(previous);
      std::memset(l->previous, 0, sizeof l->previous);
      if (!previous.empty() && previous != l->call) {
        if (IsCallSign(previous)) {
          SetCall(l->previous, previous);
        } else {
          ++unreadablePrevious;
        }
      }
      return true;
    });
  }

  bool ReadEntities() {
    UlsFile file;
    if (!Open(&file, "EN.dat", "EN", kEnFields)) return false;
    if (sqlite3_prepare_v2(db,
                           "INSERT OR REPLACE INTO stage.en(id, call, class, last_name, "
                           "first_name, middle, street, city, state, zip, expires, previous) "
                           "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
                           -1, &insertEntity, nullptr) != SQLITE_OK)
      return Fail(SqliteError(db, "cannot prepare the import"));
    return ReadAll(&file, kEnLayout, [&](UlsFile& f) {
      std::int64_t usi = 0;
      if (!ParseUsi(f.fields[1], &usi)) {
        ++badUsi[0];
        return true;
      }
      Licence* l = Find(usi);
      if (l == nullptr) {
        ++noLicence[0];
        return true;
      }
      const bool licensee = FieldText(f.fields[5]) == "L";
      if (l->entity == 2 || (l->entity == 1 && !licensee)) {
        ++extraEntity;
        return true;
      }
      if (l->entity == 1) ++extraEntity;
      l->entity = licensee ? 2 : 1;
      return InsertEntity(*l, f);
    });
  }

  bool InsertEntity(const Licence& l, const UlsFile& f) {
    const std::string applicant = FieldText(f.fields[23]);
    std::string cls, last, first, middle;
    if (applicant == "B" || applicant == "M" || applicant == "R") {
      cls = applicant == "B" ? "C" : applicant;
      last = FieldText(f.fields[7]);
    } else {
      if (l.licenceClass) cls.assign(1, l.licenceClass);
      first = FieldText(f.fields[8]);
      middle = FieldText(f.fields[9]).substr(0, 1);
      last = FieldText(f.fields[10]);
      const std::string suffix = FieldText(f.fields[11]);
      if (!suffix.empty()) last += (last.empty() ? "" : " ") + suffix;
      if (first.empty() && last.empty()) last = FieldText(f.fields[7]);
    }
    std::string zip;
    for (char c : FieldText(f.fields[18]))
      if (c != '-') zip.push_back(c);
    const std::string texts[] = {CallText(l.call),
                                 cls,
                                 last,
                                 first,
                                 middle,
                                 StreetWithBox(FieldText(f.fields[15]), FieldText(f.fields[19])),
                                 FieldText(f.fields[16]),
                                 FieldText(f.fields[17]),
                                 zip};
    sqlite3_stmt* s = insertEntity;
    sqlite3_reset(s);
    sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(l.id));
    for (int i = 0; i < 9; ++i)
      sqlite3_bind_text(s, i + 2, texts[i].data(), static_cast<int>(texts[i].size()),
                        SQLITE_TRANSIENT);
    sqlite3_bind_int(s, 11, l.expires);
    sqlite3_bind_text(s, 12, l.previous, static_cast<int>(std::strlen(l.previous)),
                      SQLITE_TRANSIENT);
    if (sqlite3_step(s) != SQLITE_DONE) return Fail(SqliteError(db, "cannot store a licence"));
    return true;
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

  bool CountRows() {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT count(*), total(class = 'C'), "
                           "total(previous <> '') FROM licence",
                           -1, &stmt, nullptr) != SQLITE_OK ||
        sqlite3_step(stmt) != SQLITE_ROW) {
      sqlite3_finalize(stmt);
      return Fail(SqliteError(db, "cannot count the licences"));
    }
    summary.licences = static_cast<std::uint64_t>(sqlite3_column_int64(stmt, 0));
    summary.clubs = static_cast<std::uint64_t>(sqlite3_column_double(stmt, 1));
    summary.previousCalls = static_cast<std::uint64_t>(sqlite3_column_double(stmt, 2));
    sqlite3_finalize(stmt);
    return true;
  }

  bool Build(const std::string& stagePath) {
    if (!Sql("PRAGMA page_size=4096; PRAGMA journal_mode=OFF; "
             "PRAGMA synchronous=OFF; PRAGMA cache_size=-32768; "
             "PRAGMA temp_store=FILE"))
      return false;
    sqlite3_stmt* attach = nullptr;
    if (sqlite3_prepare_v2(db, "ATTACH DATABASE ?1 AS stage", -1, &attach, nullptr) != SQLITE_OK)
      return Fail(SqliteError(db, "cannot attach the staging file"));
    sqlite3_bind_text(attach, 1, stagePath.c_str(), -1, SQLITE_TRANSIENT);
    const int rc = sqlite3_step(attach);
    sqlite3_finalize(attach);
    if (rc != SQLITE_DONE) return Fail(SqliteError(db, "cannot attach the staging file"));
    if (!Sql("PRAGMA stage.journal_mode=OFF; PRAGMA stage.synchronous=OFF; "
             "PRAGMA stage.cache_size=-16384") ||
        !Sql(kSchemaSql) ||
        !Sql("CREATE TABLE stage.en(id INTEGER PRIMARY KEY, call TEXT, "
             "class TEXT, last_name TEXT, first_name TEXT, middle TEXT, "
             "street TEXT, city TEXT, state TEXT, zip TEXT, expires INTEGER, "
             "previous TEXT)") ||
        !Sql("BEGIN"))
      return false;
    if (!ReadHeaders() || !ReadAmateurRecords() || !ReadEntities()) return false;
    sqlite3_finalize(insertEntity);
    insertEntity = nullptr;
    for (const Licence& l : licences)
      if (l.entity == 0) ++noEntity;
    if (progress.on) {
      const std::string line =
          "Sorting and indexing " + std::to_string(licences.size() - noEntity) + " licences...\n";
      if (::write(STDERR_FILENO, line.data(), line.size()) < 0) progress.on = false;
    }
    licences.clear();
    licences.shrink_to_fit();
    if (Cancelled(options)) return Fail("interrupted");
    if (!Sql("INSERT INTO licence SELECT call, class, last_name, first_name, "
             "middle, street, city, state, zip, 0, expires, 0, previous, 0 "
             "FROM stage.en ORDER BY call") ||
        !Sql("CREATE INDEX licence_previous ON licence(previous) "
             "WHERE previous <> ''"))
      return false;
    if (!LoadCounties() || !ApplyEdits() || !CountRows()) return false;
    summary.edition = options.editionGiven ? options.edition : EditionForDate(newestGrant);
    summary.edition.resize(kEditionSize, ' ');
    if (!UpdateFeatures(db, &summary.features, &error) ||
        !WriteMeta(db, "format", kDatabaseFormat, &error) ||
        !WriteMeta(db, "edition", summary.edition, &error) ||
        !WriteMeta(db, "licences", std::to_string(summary.licences), &error))
      return false;
    if (Cancelled(options)) return Fail("interrupted");
    return Sql("COMMIT") && Sql("DETACH DATABASE stage");
  }

  void Report() {
    Tally skipped{&summary.skipped};
    for (const auto& [label, n] : malformed)
      skipped.Add(label + ": malformed lines (fewer fields)", n);
    for (const auto& [label, n] : overlong)
      skipped.Add(label + ": records over " + std::to_string(kMaxUlsRecordBytes) + " bytes", n);
    for (const auto& [label, rows] : shifted)
      skipped.Add(rows.Named(label + ": rows with fields out of place"), rows.count);
    skipped.Add("HD.dat: licences not active", notActive);
    skipped.Add("HD.dat: older active rows of a call", superseded);
    skipped.Add("HD.dat: rows repeating an identifier", duplicateUsi);
    skipped.Add("HD.dat: unusable call signs", badCall);
    skipped.Add("HD.dat: unusable identifiers", badUsi[2]);
    skipped.Add("AM.dat: unusable identifiers", badUsi[1]);
    skipped.Add("EN.dat: unusable identifiers", badUsi[0]);
    skipped.Add("AM.dat: records of no active licence", noLicence[1]);
    skipped.Add("EN.dat: records of no active licence", noLicence[0]);
    skipped.Add("AM.dat: further records of a licence", extraAm);
    skipped.Add("EN.dat: further entities of a licence", extraEntity);
    skipped.Add("HD.dat: active licences without an EN record", noEntity);
    skipped.Add("empty lines", emptyLines);
    skipped.Add("counties: lines without a 5-digit ZIP code", countyBadZip);
    skipped.Add("counties: lines without a county name", countyNoName);
    skipped.Add("counties: ZIP codes given again", countyDuplicate);
    Tally notes{&summary.notes};
    notes.Add("records joined across stray line breaks", rejoined);
    for (const auto& [label, rows] : repaired)
      notes.Add(rows.Named(label + ": rows shifted by a \"|\" in a field, repaired"), rows.count);
    notes.Add("unreadable dates, read as none", unreadableDates);
    notes.Add("AM.dat: unreadable previous calls, read as none", unreadablePrevious);
  }
};

}  // namespace

std::string EditionForDate(std::int32_t date) {
  static const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const int month = date / 100 % 100;
  if (date <= 0 || month < 1 || month > 12) return " FCC ULS   ";
  // Blank at both ends: the not-found answer sets the edition between
  // "from the" and "SAM"; the information reply shows it from its fifth
  // byte on, "Mon YY".
  auto twoDigits = [](int v) {
    return std::string{static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10)};
  };
  const std::string text = " " + twoDigits(date % 100) + " " + kMonths[month - 1] + " " +
                           twoDigits(date / 10000 % 100) + " ";
  std::string edition(text);
  edition.resize(kEditionSize, ' ');
  return edition;
}

bool ImportDatabase(const ImportOptions& options, ImportSummary* summary, std::string* error) {
  *summary = ImportSummary();
  ImportRun run(options, *summary, *error);
  run.progress.on = options.showProgress;
  if (!run.ReadOldDatabase()) return false;

  const std::string dir = DatabaseDirectory(options.databasePath);
  std::string tempPath, stagePath;
  if (!MakeTempFile(options.databasePath, "import", &tempPath, error)) {
    CloseDatabase(&run.old);
    return false;
  }
  if (!MakeTempFile(options.databasePath, "stage", &stagePath, error)) {
    ::unlink(tempPath.c_str());
    CloseDatabase(&run.old);
    return false;
  }
  bool ok = sqlite3_open_v2(tempPath.c_str(), &run.db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
  if (!ok) *error = SqliteError(run.db, "cannot open " + tempPath);
  ok = ok && run.Build(stagePath);
  sqlite3_finalize(run.insertEntity);
  if (sqlite3_close(run.db) != SQLITE_OK && ok) {
    *error = SqliteError(run.db, "cannot close the new database");
    ok = false;
  }
  ::unlink(stagePath.c_str());
  ::unlink((stagePath + "-journal").c_str());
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
  if (ok && Cancelled(options)) {
    *error = "interrupted";
    ok = false;
  }
  if (ok && ::rename(tempPath.c_str(), options.databasePath.c_str()) != 0) {
    *error =
        "cannot rename " + tempPath + " to " + options.databasePath + ": " + std::strerror(errno);
    ok = false;
  }
  CloseDatabase(&run.old);
  if (!ok) {
    ::unlink(tempPath.c_str());
    ::unlink((tempPath + "-journal").c_str());
    return false;
  }
  SyncPath(dir, true);
  run.Report();
  return true;
}

std::string SummaryText(const ImportSummary& s) {
  auto count = [](std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  std::string out;
  out += "Loaded " + count(s.licences, "licence", "licences") + ", " +
         count(s.clubs, "club station", "club stations") + ", " +
         count(s.previousCalls, "previous call", "previous calls") + ", " +
         count(s.counties, "county", "counties") + ".\n";
  out += "Edition \"" + s.edition + "\".\n";
  if (s.localEdits > 0) {
    out += "Local edits: " + std::to_string(s.localEdits) + " carried over";
    if (s.localEditsWaiting > 0)
      out += ", " + std::to_string(s.localEditsWaiting) +
             " of calls no longer licensed (kept for later imports)";
    out += ".\n";
  }
  std::uint64_t total = 0;
  for (const auto& [what, n] : s.skipped) total += n;
  out += "Skipped " + count(total, "line", "lines") + (total ? ":\n" : ".\n");
  for (const auto& [what, n] : s.skipped) out += "  " + std::to_string(n) + "  " + what + "\n";
  for (const auto& [what, n] : s.notes) out += "Note: " + std::to_string(n) + " " + what + ".\n";
  return out;
}

}  // namespace samd
