#include "samd/licence_files.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/text.h"
#include "samd/clock.h"
#include "samd/database.h"

namespace samd {

const char kUlsTableColumns[] =
    "usi, call, granted, class, last_name, first_name, middle, street, city, state, zip, "
    "expires, previous";

std::string LicenceRowsSql(const std::string& where) {
  return "INSERT INTO licence SELECT call, class, last_name, first_name, middle, street, city, "
         "state, zip, 0, expires, 0, previous, 0, search_key(last_name), search_key(first_name), "
         "search_key(city), search_key(state), search_key(zip) FROM (SELECT *, row_number() OVER "
         "(PARTITION BY call ORDER BY granted DESC, usi DESC) AS n FROM uls WHERE " +
         where + ") WHERE n = 1 ORDER BY call";
}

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

constexpr std::size_t kCallsNamed = 5;

// One active licence, as HD.dat gives it.
struct Licence {
  std::int64_t usi = 0;
  Date grant = 0;
  Date expires = 0;
  std::uint32_t order = 0;  // the row's place in HD.dat
  char call[7] = {};
  char previous[7] = {};
  char licenceClass = 0;
  bool haveAm = false;
  std::uint8_t entity = 0;  // 0 none yet, 1 another entity's, 2 the licensee's
  // With licenceRows: where its row's texts are kept (RowTexts).
  std::uint32_t rowBlock = 0;
  std::uint32_t rowAt = 0;
};

// A row's texts one after another, each its length (one byte, or FFh and
// four) and its bytes.
std::size_t EncodedSize(const std::string* texts, std::size_t n) {
  std::size_t size = 0;
  for (std::size_t i = 0; i < n; ++i) size += 5 + texts[i].size();
  return size;
}

void EncodeTexts(const std::string* texts, std::size_t n, std::string* out) {
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t length = texts[i].size();
    if (length < 0xFF) {
      *out += static_cast<char>(length);
    } else {
      *out += '\xFF';
      for (int b = 0; b < 4; ++b) *out += static_cast<char>(length >> (8 * b) & 0xFF);
    }
    *out += texts[i];
  }
}

// The n texts encoded at `at` of `bytes`, as views into it.
void DecodeTexts(std::string_view bytes, std::size_t at, std::string_view* texts, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t length = static_cast<unsigned char>(bytes[at++]);
    if (length == 0xFF) {
      length = 0;
      for (int k = 0; k < 4; ++k)
        length |= std::size_t{static_cast<unsigned char>(bytes[at++])} << (8 * k);
    }
    texts[i] = bytes.substr(at, length);
    at += length;
  }
}

// The texts of the rows of a weekly, kept for the licence table, in blocks
// that are never moved once written.
struct RowTexts {
  static constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
  std::vector<std::string> blocks;

  void Add(Licence* l, const std::string* texts, std::size_t n) {
    const std::size_t size = EncodedSize(texts, n);
    if (blocks.empty() || blocks.back().size() + size > blocks.back().capacity()) {
      blocks.emplace_back();
      blocks.back().reserve(std::max(kBlockBytes, size));
    }
    std::string& block = blocks.back();
    l->rowBlock = static_cast<std::uint32_t>(blocks.size() - 1);
    l->rowAt = static_cast<std::uint32_t>(block.size());
    EncodeTexts(texts, n, &block);
  }

  // The n texts of the row at `at` of block `b`, as views into it.
  void Get(std::uint32_t b, std::uint32_t at, std::string_view* texts, std::size_t n) const {
    DecodeTexts(blocks[b], at, texts, n);
  }

  void Prefetch(std::uint32_t b, std::uint32_t at) const {
    const char* p = blocks[b].data() + at;
    __builtin_prefetch(p);
    __builtin_prefetch(p + 64);
  }
};

// The texts of a row in the order of the licence table's columns: call,
// class, last name, first name, middle, street, city, state, ZIP code and
// previous call.
constexpr std::size_t kRowTexts = 10;

// Rows of the uls table, made as EN.dat is read and stored by another
// thread: each row's texts (in the order of kRowTexts) encoded in `texts`.
struct UlsRows {
  static constexpr std::size_t kRows = 2048;
  struct Row {
    std::int64_t usi;
    Date grant;
    Date expires;
    std::size_t at;
  };
  std::vector<Row> rows;
  std::string texts;
};

// The batches between the thread that reads EN.dat and the one that
// stores them, a few at most: Push waits for room, Pop for a batch.
struct UlsRowQueue {
  static constexpr std::size_t kDepth = 4;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<UlsRows> ready;
  bool closed = false;   // no more batches come
  bool stopped = false;  // none is taken any more

  // False when the batches are no longer taken.
  bool Push(UlsRows&& rows) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return stopped || ready.size() < kDepth; });
    if (stopped) return false;
    ready.push_back(std::move(rows));
    changed.notify_all();
    return true;
  }
  // False once the batches are all taken and no more come.
  bool Pop(UlsRows* rows) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return closed || !ready.empty(); });
    if (ready.empty()) return false;
    *rows = std::move(ready.front());
    ready.pop_front();
    changed.notify_all();
    return true;
  }
  void Close() {
    std::lock_guard<std::mutex> lock(mutex);
    closed = true;
    changed.notify_all();
  }
  void Stop() {
    std::lock_guard<std::mutex> lock(mutex);
    stopped = true;
    changed.notify_all();
  }
};

void WriteProgress(Progress* p, const std::string& text) {
  if (::write(STDERR_FILENO, text.data(), text.size()) < 0) p->on = false;
}

void ShowProgress(Progress* p, const UlsFile& file, bool done) {
  if (p == nullptr || !p->on) return;
  const std::int64_t now = NowMs();
  if (!done && now - p->lastMs < 100) return;
  p->lastMs = now;
  // A file that grows while it is read must not take the bar past 100 %.
  const std::uint64_t percent =
      file.size ? std::min<std::uint64_t>(file.consumed * 100 / file.size, 100) : 100;
  const auto elapsed = static_cast<std::uint64_t>(std::max<std::int64_t>(now - p->startMs, 1));
  const std::string bar =
      std::string(percent * 30 / 100, '#') + std::string(30 - percent * 30 / 100, '.');
  auto padded = [](std::string text, std::size_t width) {
    if (text.size() < width) text.insert(0, width - text.size(), ' ');
    return text;
  };
  std::string label = file.label;
  label.resize(std::max<std::size_t>(label.size(), 7), ' ');
  WriteProgress(p, "\r" + label + " [" + bar + "] " + padded(std::to_string(percent), 3) + "% " +
                       padded(std::to_string(file.records), 9) + " rows " +
                       padded(std::to_string(file.records * 1000 / elapsed), 9) + " rows/s" +
                       (done ? "\n" : ""));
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

void SetCall(char (*dest)[7], const std::string& call) {
  std::memset(*dest, 0, sizeof *dest);
  std::memcpy(*dest, call.data(), std::min<std::size_t>(call.size(), 6));
}

// What reading one file gave: kept apart from the whole read while another
// file is read at the same time, and added to it (Keep) in the files' order.
struct FileRead {
  LicenceFilesRead::PerFile counts;
  std::vector<std::int64_t> overlongIds;
  std::string error;
};

// One AM record as read, before its licence is found.
struct AmRow {
  std::int64_t usi;
  char licenceClass;  // A-Z, or NUL
  // The previous call: none, a call sign (in `previous`), or no call sign.
  enum : std::uint8_t { kNone, kCall, kUnreadable } previousKind;
  char previous[7];
};

// AM.dat, read on a thread of its own while HD.dat is read: its rows
// are kept and applied to the licences once HD.dat is in, in their order.
struct AmateurRead {
  FileRead file;
  std::vector<AmRow> rows;
  std::uint64_t badIds = 0;
  bool present = false;
  bool ok = true;
};

// One reading of the licence files: HD.dat gives the active licences,
// AM.dat their classes and previous calls, EN.dat their entities, each a
// row of the uls table (and, with licenceRows, of the licence table).
struct Reader {
  sqlite3* db;
  const UlsSource& source;
  const LicenceFilesOptions& options;
  LicenceFilesRead& read;
  std::string& error;
  sqlite3_stmt* insert = nullptr;
  // By identifier once HD.dat is read. A deque grows without the copies,
  // and the doubled peak, of a vector.
  std::deque<Licence> licences;
  std::size_t found = 0;  // where Find found the last licence
  RowTexts rowTexts;      // with licenceRows
};

// A reader's steps, one file after another. Each file is opened (Open:
// *present is false for a missing file that may be missing), read record
// by record (ReadAll: `each` handles one that has its shape; the progress
// bar shows the file where `progress` is set), and its counts kept (Keep:
// false with the file's error when it failed).
bool Fail(Reader* r, const std::string& message);
bool Open(Reader* r, UlsFile* file, const std::string& name, const char* type,
          std::size_t minFields, bool* present, std::string* failure, bool progress = true);
template <typename Each>
bool ReadAll(Reader* r, UlsFile* file, const RowLayout& layout, Each each, FileRead* out,
             bool progress = true);
bool Keep(Reader* r, FileRead* file, bool ok);

// HD.dat and AM.dat at the same time, from a folder (libzip reads one
// archive on one thread at a time); then EN.dat, read on a thread of its
// own while this one stores its rows (Store); each EN record (Entity) gives
// its licence's row (AddRow), unless it is passed over. Find looks a
// licence up by identifier: the files come in identifier order, so the
// licence after the one found last is tried before the search.
bool ReadHeadersAndAmateurRecords(Reader* r);
bool ReadHeaders(Reader* r);
void SortHeaders(Reader* r);
void ReadAmateurFile(Reader* r, AmateurRead* am);
bool ApplyAmateurRecords(Reader* r, AmateurRead* am);
bool ReadEntities(Reader* r);
bool Entity(Reader* r, const UlsFile& f, UlsRows* rows);
void AddRow(Reader* r, Licence* l, const UlsFile& f, UlsRows* rows);
bool Store(Reader* r, const UlsRows& rows, std::string* failure);
Licence* Find(Reader* r, std::int64_t usi);

// The licence rows, as LicenceRowsSql("1") chooses them from the uls
// rows: per call, the row with the latest grant, the higher identifier
// on a tie; stored in call order.
bool StoreLicenceRows(Reader* r);

bool Fail(Reader* r, const std::string& message) {
  r->error = message;
  return false;
}

bool Open(Reader* r, UlsFile* file, const std::string& name, const char* type,
          std::size_t minFields, bool* present, std::string* failure, bool progress) {
  *present = true;
  if (r->options.filesMayBeMissing && !HasUlsMember(r->source, name)) {
    *present = false;
    return true;
  }
  if (!OpenUlsFile(r->source, name, type, minFields, file, failure)) return false;
  if (progress && r->options.progress != nullptr) {
    r->options.progress->startMs = NowMs();
    r->options.progress->lastMs = 0;
  }
  return true;
}

template <typename Each>
bool ReadAll(Reader* r, UlsFile* file, const RowLayout& layout, Each each, FileRead* out,
             bool progress) {
  Progress* shown = progress ? r->options.progress : nullptr;
  LicenceFilesRead::PerFile& counts = out->counts;
  counts.label = file->label;
  bool ok = true;
  for (std::uint64_t n = 0;; ++n) {
    bool got = false;
    if (!NextUlsRecord(file, &got, &out->error)) {
      ok = false;
      break;
    }
    if (!got) break;
    if ((n & 4095) == 0) {
      if (Cancelled(r->options.cancel)) {
        out->error = "interrupted";
        ok = false;
        break;
      }
      ShowProgress(shown, *file, false);
    }
    const RowState state = CheckRow(layout, &file->fields);
    if (state == RowState::kShifted) {
      counts.shifted.Add(file->fields[4]);
      continue;
    }
    if (state == RowState::kRepaired) counts.repaired.Add(file->fields[4]);
    if (!each(*file)) {
      ok = false;
      break;
    }
  }
  if (ok) ShowProgress(shown, *file, true);
  counts.malformed = file->malformed;
  counts.overlong = file->overlong;
  if (file->type != "HD") out->overlongIds = file->overlongIds;
  counts.rejoined = file->rejoined;
  counts.emptyLines = file->emptyLines;
  CloseUlsFile(file);
  return ok;
}

bool Keep(Reader* r, FileRead* file, bool ok) {
  r->read.files.push_back(std::move(file->counts));
  r->read.overlongIds.insert(r->read.overlongIds.end(), file->overlongIds.begin(),
                             file->overlongIds.end());
  if (!ok && !file->error.empty()) r->error = file->error;
  return ok;
}

Licence* Find(Reader* r, std::int64_t usi) {
  for (std::size_t i = r->found; i < r->found + 2 && i < r->licences.size(); ++i) {
    if (r->licences[i].usi == usi) {
      r->found = i;
      return &r->licences[i];
    }
  }
  auto it = std::lower_bound(r->licences.begin(), r->licences.end(), usi,
                             [](const Licence& l, std::int64_t u) { return l.usi < u; });
  if (it == r->licences.end() || it->usi != usi) return nullptr;
  r->found = static_cast<std::size_t>(it - r->licences.begin());
  return &*it;
}

bool ReadHeaders(Reader* r) {
  UlsFile file;
  bool present = false;
  if (!Open(r, &file, "HD.dat", "HD", kHdFields, &present, &r->error)) return false;
  if (!present) return true;
  std::uint32_t order = 0;
  FileRead hd;
  const bool ok = ReadAll(
      r, &file, kHdLayout,
      [&](const UlsFile& f) {
        Licence l;
        if (!ParseUsi(f.fields[1], &l.usi)) {
          ++r->read.badId[2];
          return true;
        }
        r->read.headerIds.push_back(l.usi);
        if (FieldText(f.fields[5]) != "A") {
          ++r->read.notActive;
          return true;
        }
        std::string call = FieldText(f.fields[4]);
        kestro::UpperCase(&call);
        if (!IsCallSign(call)) {
          ++r->read.badCall;
          return true;
        }
        SetCall(&l.call, call);
        l.grant = DateField(f.fields[7], &r->read.unreadableDates);
        l.expires = DateField(f.fields[8], &r->read.unreadableDates);
        l.order = order++;
        r->licences.push_back(l);
        return true;
      },
      &hd);
  if (!Keep(r, &hd, ok)) return false;
  SortHeaders(r);
  return true;
}

// Puts the identifiers and the licences in identifier order (HD.dat comes
// in it: sorted only where it is not); of the active rows of one
// identifier, the first is kept.
void SortHeaders(Reader* r) {
  if (!std::is_sorted(r->read.headerIds.begin(), r->read.headerIds.end()))
    std::sort(r->read.headerIds.begin(), r->read.headerIds.end());
  r->read.headerIds.erase(std::unique(r->read.headerIds.begin(), r->read.headerIds.end()),
                          r->read.headerIds.end());
  const auto before = [](const Licence& a, const Licence& b) {
    if (a.usi != b.usi) return a.usi < b.usi;
    return a.order < b.order;
  };
  if (!std::is_sorted(r->licences.begin(), r->licences.end(), before))
    std::sort(r->licences.begin(), r->licences.end(), before);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < r->licences.size(); ++i) {
    if (kept > 0 && r->licences[kept - 1].usi == r->licences[i].usi) {
      ++r->read.duplicateId;
      continue;
    }
    r->licences[kept++] = r->licences[i];
  }
  r->licences.resize(kept);
  r->licences.shrink_to_fit();
}

void ReadAmateurFile(Reader* r, AmateurRead* am) {
  UlsFile file;
  if (!Open(r, &file, "AM.dat", "AM", kAmFields, &am->present, &am->file.error, false)) {
    am->ok = false;
    return;
  }
  if (!am->present) return;
  am->ok = ReadAll(
      r, &file, kAmLayout,
      [&](const UlsFile& f) {
        AmRow row{};
        if (!ParseUsi(f.fields[1], &row.usi)) {
          ++am->badIds;
          return true;
        }
        std::string cls = FieldText(f.fields[5]);
        kestro::UpperCase(&cls);
        row.licenceClass = cls.size() == 1 && cls[0] >= 'A' && cls[0] <= 'Z' ? cls[0] : '\0';
        std::string previous = FieldText(f.fields[15]);
        kestro::UpperCase(&previous);
        row.previousKind = previous.empty()       ? AmRow::kNone
                           : IsCallSign(previous) ? AmRow::kCall
                                                  : AmRow::kUnreadable;
        if (row.previousKind == AmRow::kCall) SetCall(&row.previous, previous);
        am->rows.push_back(row);
        return true;
      },
      &am->file, false);
}

bool ApplyAmateurRecords(Reader* r, AmateurRead* am) {
  if (!am->present) return true;
  r->read.badId[1] += am->badIds;
  if (!Keep(r, &am->file, am->ok)) return false;
  for (const AmRow& row : am->rows) {
    Licence* l = Find(r, row.usi);
    if (l == nullptr) {
      ++r->read.noLicence[1];
      continue;
    }
    if (l->haveAm) ++r->read.extraAm;
    l->haveAm = true;
    l->licenceClass = row.licenceClass;
    std::memset(l->previous, 0, sizeof l->previous);
    // A call sign that is the licence's own call is none; anything else
    // that is no call sign reads as none, and is counted.
    if (row.previousKind == AmRow::kCall && std::strcmp(row.previous, l->call) != 0) {
      std::memcpy(l->previous, row.previous, sizeof l->previous);
    } else if (row.previousKind == AmRow::kUnreadable) {
      ++r->read.unreadablePrevious;
    }
  }
  am->rows = std::vector<AmRow>();
  return true;
}

bool ReadHeadersAndAmateurRecords(Reader* r) {
  AmateurRead am;
  std::thread reader;
  try {
    if (r->source.zip == nullptr) reader = std::thread([&] { ReadAmateurFile(r, &am); });
  } catch (const std::system_error&) {
    // Without a thread, one after the other.
  }
  const bool headers = ReadHeaders(r);
  if (reader.joinable()) {
    reader.join();
  } else if (headers) {
    ReadAmateurFile(r, &am);
  }
  return headers && ApplyAmateurRecords(r, &am);
}

bool ReadEntities(Reader* r) {
  UlsFile file;
  bool present = false;
  if (!Open(r, &file, "EN.dat", "EN", kEnFields, &present, &r->error)) return false;
  if (!present) return true;
  const std::string sql = "INSERT OR REPLACE INTO " + r->options.table + "(" + kUlsTableColumns +
                          ") VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)";
  if (sqlite3_prepare_v2(r->db, sql.c_str(), -1, &r->insert, nullptr) != SQLITE_OK) {
    CloseUlsFile(&file);
    return Fail(r, SqliteError(r->db, "cannot prepare the licence rows"));
  }
  UlsRowQueue queue;
  std::string storeError;
  bool threaded = false;
  // Without a thread of its own, each batch is stored as it is made.
  const auto deliver = [&](UlsRows* rows) {
    const bool ok = threaded ? queue.Push(std::move(*rows)) : Store(r, *rows, &storeError);
    *rows = UlsRows();
    return ok;
  };
  bool parsed = false;
  FileRead en;
  const auto parse = [&] {
    UlsRows rows;
    parsed = ReadAll(
        r, &file, kEnLayout,
        [&](const UlsFile& f) {
          return Entity(r, f, &rows) && (rows.rows.size() < UlsRows::kRows || deliver(&rows));
        },
        &en);
    parsed = parsed && (rows.rows.empty() || deliver(&rows));
    queue.Close();
  };
  std::thread reader;
  threaded = true;
  try {
    reader = std::thread(parse);
  } catch (const std::system_error&) {
    threaded = false;
    parse();
  }
  bool stored = storeError.empty();
  UlsRows rows;
  while (threaded && stored && queue.Pop(&rows)) stored = Store(r, rows, &storeError);
  if (!stored) queue.Stop();
  if (reader.joinable()) reader.join();
  const bool ok = Keep(r, &en, parsed && stored);
  if (!stored) return Fail(r, storeError);
  return ok;
}

bool Entity(Reader* r, const UlsFile& f, UlsRows* rows) {
  std::int64_t usi = 0;
  if (!ParseUsi(f.fields[1], &usi)) {
    ++r->read.badId[0];
    return true;
  }
  Licence* l = Find(r, usi);
  if (l == nullptr) {
    ++r->read.noLicence[0];
    return true;
  }
  const bool licensee = FieldText(f.fields[5]) == "L";
  if (l->entity == 2 || (l->entity == 1 && !licensee)) {
    ++r->read.extraEntity;
    return true;
  }
  if (l->entity == 1) ++r->read.extraEntity;
  l->entity = licensee ? 2 : 1;
  AddRow(r, l, f, rows);
  return true;
}

void AddRow(Reader* r, Licence* l, const UlsFile& f, UlsRows* rows) {
  const std::string applicant = FieldText(f.fields[23]);
  std::string cls, last, first, middle;
  if (applicant == "B" || applicant == "M" || applicant == "R") {
    cls = applicant == "B" ? "C" : applicant;
    last = FieldText(f.fields[7]);
  } else {
    if (l->licenceClass) cls.assign(1, l->licenceClass);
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
  const std::string texts[] = {std::string(l->call),
                               cls,
                               last,
                               first,
                               middle,
                               StreetWithBox(FieldText(f.fields[15]), FieldText(f.fields[19])),
                               FieldText(f.fields[16]),
                               FieldText(f.fields[17]),
                               zip,
                               std::string(l->previous)};
  if (r->options.licenceRows) r->rowTexts.Add(l, texts, kRowTexts);
  rows->rows.push_back({l->usi, l->grant, l->expires, rows->texts.size()});
  EncodeTexts(texts, kRowTexts, &rows->texts);
}

bool Store(Reader* r, const UlsRows& rows, std::string* failure) {
  sqlite3_stmt* s = r->insert;
  std::string_view texts[kRowTexts];
  constexpr int kTextColumns[kRowTexts] = {2, 4, 5, 6, 7, 8, 9, 10, 11, 13};
  for (const UlsRows::Row& row : rows.rows) {
    DecodeTexts(rows.texts, row.at, texts, kRowTexts);
    sqlite3_reset(s);
    sqlite3_bind_int64(s, 1, static_cast<sqlite3_int64>(row.usi));
    sqlite3_bind_int(s, 3, row.grant);
    sqlite3_bind_int(s, 12, row.expires);
    // The texts outlive the step; every later step binds its own.
    for (std::size_t i = 0; i < kRowTexts; ++i)
      sqlite3_bind_text(s, kTextColumns[i], texts[i].data(), static_cast<int>(texts[i].size()),
                        SQLITE_STATIC);
    if (sqlite3_step(s) != SQLITE_DONE) {
      *failure = SqliteError(r->db, "cannot store a licence");
      return false;
    }
  }
  return true;
}

// A licence row to store: its call's bytes as a big-endian number,
// NUL-padded (its order is the byte order of the calls), what chooses
// among the rows of a call, and where its texts are kept.
struct LicenceKey {
  std::uint64_t call;
  std::int64_t usi;
  Date grant;
  Date expires;
  std::uint32_t rowBlock;
  std::uint32_t rowAt;
};

// The licences with an entity, in call order; among the rows of a call,
// the latest grant first, the higher identifier on a tie.
std::vector<LicenceKey> SortedLicenceKeys(const std::deque<Licence>& licences) {
  std::vector<LicenceKey> keys;
  keys.reserve(licences.size());
  for (const Licence& l : licences) {
    if (l.entity == 0) continue;
    std::uint64_t call = 0;
    for (std::size_t b = 0; b < 6; ++b) call = call << 8 | static_cast<unsigned char>(l.call[b]);
    keys.push_back({call, l.usi, l.grant, l.expires, l.rowBlock, l.rowAt});
  }
  std::sort(keys.begin(), keys.end(), [](const LicenceKey& a, const LicenceKey& b) {
    if (a.call != b.call) return a.call < b.call;
    if (a.grant != b.grant) return a.grant > b.grant;
    return a.usi > b.usi;
  });
  return keys;
}

// The texts with search keys (last and first name, city, state, ZIP
// code), in the order of the key columns.
constexpr std::size_t kKeyed[] = {2, 3, 6, 7, 8};

// Stores licence rows from their texts. Where no text holds a-z, its
// search keys are the texts themselves, bound once.
struct LicenceInsert {
  sqlite3_stmt* keyed = nullptr;
  sqlite3_stmt* plain = nullptr;
  std::string keyBuffers[std::size(kKeyed)];
  std::string_view searchKeys[std::size(kKeyed)];

  LicenceInsert() = default;
  LicenceInsert(const LicenceInsert&) = delete;
  LicenceInsert& operator=(const LicenceInsert&) = delete;
  ~LicenceInsert() {
    sqlite3_finalize(keyed);
    sqlite3_finalize(plain);
  }

  bool Prepare(sqlite3* db) {
    return sqlite3_prepare_v2(db,
                              "INSERT INTO licence VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 0, "
                              "?11, 0, ?10, 0, ?12, ?13, ?14, ?15, ?16)",
                              -1, &keyed, nullptr) == SQLITE_OK &&
           sqlite3_prepare_v2(db,
                              "INSERT INTO licence VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 0, "
                              "?11, 0, ?10, 0, ?3, ?4, ?7, ?8, ?9)",
                              -1, &plain, nullptr) == SQLITE_OK;
  }

  // The row of the kRowTexts texts; false when it could not be stored.
  bool Insert(const std::string_view* texts, Date expires) {
    bool folded = true;
    for (std::size_t t = 0; t < std::size(kKeyed); ++t) {
      searchKeys[t] = SearchKey(texts[kKeyed[t]], &keyBuffers[t]);
      folded = folded && searchKeys[t].data() == texts[kKeyed[t]].data();
    }
    sqlite3_stmt* s = folded ? plain : keyed;
    sqlite3_reset(s);
    for (std::size_t t = 0; t < kRowTexts; ++t)
      sqlite3_bind_text(s, static_cast<int>(t + 1), texts[t].data(),
                        static_cast<int>(texts[t].size()), SQLITE_STATIC);
    for (std::size_t t = 0; !folded && t < std::size(kKeyed); ++t)
      sqlite3_bind_text(s, static_cast<int>(12 + t), searchKeys[t].data(),
                        static_cast<int>(searchKeys[t].size()), SQLITE_STATIC);
    sqlite3_bind_int(s, 11, expires);
    return sqlite3_step(s) == SQLITE_DONE;
  }
};

bool StoreLicenceRows(Reader* r) {
  const std::vector<LicenceKey> keys = SortedLicenceKeys(r->licences);
  LicenceInsert insert;
  if (!insert.Prepare(r->db)) return Fail(r, SqliteError(r->db, "cannot prepare the licences"));
  std::string_view texts[kRowTexts];
  // The rows lie in the order of the files, not of the calls: each is
  // asked for a few rows ahead of its use.
  constexpr std::size_t kAhead = 8;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i + kAhead < keys.size())
      r->rowTexts.Prefetch(keys[i + kAhead].rowBlock, keys[i + kAhead].rowAt);
    if (i > 0 && keys[i - 1].call == keys[i].call) continue;
    const LicenceKey& k = keys[i];
    if ((i & 4095) == 0 && Cancelled(r->options.cancel)) return Fail(r, "interrupted");
    r->rowTexts.Get(k.rowBlock, k.rowAt, texts, kRowTexts);
    if (!insert.Insert(texts, k.expires))
      return Fail(r, SqliteError(r->db, "cannot store a licence"));
    ++r->read.licences;
  }
  return true;
}

}  // namespace

void Progress::Phase(const std::string& text) {
  if (on) WriteProgress(this, text + "\n");
}

void OddRows::Add(std::string_view call) {
  ++count;
  if (calls.size() < kCallsNamed) calls.push_back(FieldText(call));
}

std::string OddRows::Named(const std::string& what) const {
  std::string text = what + " (";
  for (std::size_t i = 0; i < calls.size(); ++i) text += (i ? ", " : "") + calls[i];
  return text + (count > calls.size() ? ", ...)" : ")");
}

bool Cancelled(const volatile std::sig_atomic_t* cancel) {
  return cancel != nullptr && *cancel != 0;
}

std::string StreetWithBox(const std::string& street, std::string box) {
  static const char* const kPrefixes[] = {"P.O. BOX", "P. O. BOX", "P O BOX", "PO BOX", "BOX"};
  const std::string upper = kestro::UpperCased(box);
  for (const char* prefix : kPrefixes) {
    const std::size_t n = std::strlen(prefix);
    if (upper.compare(0, n, prefix) == 0) {
      box.erase(0, n);
      kestro::TrimBlanks(&box);
      break;
    }
  }
  if (box.empty()) return street;
  const std::string text = "PO BOX " + box;
  if (street.empty() || text.size() + 2 >= kStreetMax) return text.substr(0, kStreetMax);
  std::string head = street.substr(0, kStreetMax - text.size() - 2);
  while (!head.empty() && (head.back() == ' ' || head.back() == ',')) head.pop_back();
  return head.empty() ? text : head + ", " + text;
}

bool ReadLicenceFiles(sqlite3* db, const UlsSource& source, const LicenceFilesOptions& options,
                      LicenceFilesRead* read, std::string* error) {
  *read = LicenceFilesRead();
  Reader r{db, source, options, *read, *error, nullptr, {}, 0, {}};
  bool ok = ReadHeadersAndAmateurRecords(&r) && ReadEntities(&r);
  sqlite3_finalize(r.insert);
  r.insert = nullptr;
  if (ok && options.licenceRows) {
    if (options.progress != nullptr)
      options.progress->Phase("Choosing the licence of each call...");
    ok = StoreLicenceRows(&r);
  }
  if (!ok) return false;
  std::sort(read->overlongIds.begin(), read->overlongIds.end());
  read->overlongIds.erase(std::unique(read->overlongIds.begin(), read->overlongIds.end()),
                          read->overlongIds.end());
  for (const Licence& l : r.licences) {
    if (l.entity == 0) {
      ++read->noEntity;
    } else {
      ++read->rows;
      read->newestGrant = std::max(read->newestGrant, l.grant);
    }
  }
  return true;
}

void LicenceFilesReport(const LicenceFilesRead& read,
                        std::vector<std::pair<std::string, std::uint64_t>>* skipped,
                        std::vector<std::pair<std::string, std::uint64_t>>* notes) {
  auto skip = [&](const std::string& what, std::uint64_t n) {
    if (n > 0) skipped->emplace_back(what, n);
  };
  auto note = [&](const std::string& what, std::uint64_t n) {
    if (n > 0) notes->emplace_back(what, n);
  };
  std::uint64_t rejoined = 0, emptyLines = 0;
  for (const auto& f : read.files) {
    skip(f.label + ": malformed lines (fewer fields)", f.malformed);
    skip(f.label + ": records over " + std::to_string(kMaxUlsRecordBytes) + " bytes", f.overlong);
    skip(f.shifted.Named(f.label + ": rows with fields out of place"), f.shifted.count);
    rejoined += f.rejoined;
    emptyLines += f.emptyLines;
  }
  skip("HD.dat: licences not active", read.notActive);
  skip("HD.dat: older active rows of a call", read.superseded);
  skip("HD.dat: rows repeating an identifier", read.duplicateId);
  skip("HD.dat: unusable call signs", read.badCall);
  skip("HD.dat: unusable identifiers", read.badId[2]);
  skip("AM.dat: unusable identifiers", read.badId[1]);
  skip("EN.dat: unusable identifiers", read.badId[0]);
  skip("AM.dat: records of no active licence", read.noLicence[1]);
  skip("EN.dat: records of no active licence", read.noLicence[0]);
  skip("AM.dat: further records of a licence", read.extraAm);
  skip("EN.dat: further entities of a licence", read.extraEntity);
  skip("HD.dat: active licences without an EN record", read.noEntity);
  skip("empty lines", emptyLines);
  note("records joined across stray line breaks", rejoined);
  for (const auto& f : read.files)
    note(f.repaired.Named(f.label + ": rows shifted by a \"|\" in a field, repaired"),
         f.repaired.count);
  note("unreadable dates, read as none", read.unreadableDates);
  note("AM.dat: unreadable previous calls, read as none", read.unreadablePrevious);
}

}  // namespace samd
