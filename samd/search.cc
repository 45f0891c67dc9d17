/*
 * Answers licence searches by field prefix or by call pattern, as text or JSON.
 * AnswerSearchRequest parses a request and hands it to RunSearch, which sets a progress handler
 * with one deadline for the whole search and passes on to FieldSearch or PatternSearch. Field
 * searches turn each prefix into a range over a column, so that an index can serve it; pattern
 * searches test a list of calls held in memory, read beforehand by ReadCallList, and then fetch
 * the matching rows. EnsureSearchIndexes adds the key columns and indexes for field searches;
 * without the keys the original texts are searched.
 */
#include "samd/search.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "common/text.h"
#include "kestro/sam/sam.h"
#include "samd/clock.h"
#include "samd/ops.h"

namespace samd {

const char kSearchIndexSql[] =
    "CREATE INDEX IF NOT EXISTS search_key_last ON licence(last_key, first_key);"
    "CREATE INDEX IF NOT EXISTS search_key_city ON licence(city_key, state_key);"
    "CREATE INDEX IF NOT EXISTS search_key_zip ON licence(zip_key);";

namespace {

// The search keys of a database made before them: added where the
// columns are missing, and filled from the texts (also where an older
// samd wrote rows without them); the indexes that compared the texts
// themselves give way.
const char kAddSearchKeysSql[] =
    "ALTER TABLE licence ADD COLUMN last_key TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE licence ADD COLUMN first_key TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE licence ADD COLUMN city_key TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE licence ADD COLUMN state_key TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE licence ADD COLUMN zip_key TEXT NOT NULL DEFAULT '';";
// search_key is no SQLite built-in: it must have been registered on the connection, or the update
// fails.
const char kFillSearchKeysSql[] =
    "UPDATE licence SET last_key = search_key(last_name), first_key = search_key(first_name), "
    "city_key = search_key(city), state_key = search_key(state), zip_key = search_key(zip);"
    "DROP INDEX IF EXISTS search_last;"
    "DROP INDEX IF EXISTS search_city;"
    "DROP INDEX IF EXISTS search_zip;";

bool HasKeyColumns(sqlite3* handle) {
  sqlite3_stmt* stmt = nullptr;
  bool found = false;
  if (sqlite3_prepare_v2(handle,
                         "SELECT 1 FROM pragma_table_info('licence') WHERE name = 'last_key'", -1,
                         &stmt, nullptr) == SQLITE_OK)
    found = sqlite3_step(stmt) == SQLITE_ROW;
  sqlite3_finalize(stmt);
  return found;
}

}  // namespace

// The format value tells that the keys were filled and the column check that they exist;
// FieldSearch relies on both before it searches the keys.
bool HasSearchKeys(sqlite3* handle) {
  sqlite3_stmt* stmt = nullptr;
  bool found = false;
  if (sqlite3_prepare_v2(handle, "SELECT 1 FROM meta WHERE key = 'format' AND value = ?1", -1,
                         &stmt, nullptr) == SQLITE_OK &&
      sqlite3_bind_text(stmt, 1, kDatabaseFormat, -1, SQLITE_STATIC) == SQLITE_OK)
    found = sqlite3_step(stmt) == SQLITE_ROW;
  sqlite3_finalize(stmt);
  return found && HasKeyColumns(handle);
}

// Columns are added where they are missing, then filled, and the format is recorded only after the
// fill succeeded, as it marks the keys as usable. The indexes come last, so that the update of
// every row does not have to maintain new ones. With the keys in place just the index statements
// run, which do nothing for an index that exists.
bool EnsureSearchIndexes(sqlite3* handle, std::string* error) {
  if (!HasSearchKeys(handle) &&
      (!(HasKeyColumns(handle) || ExecSql(handle, kAddSearchKeysSql, error)) ||
       !ExecSql(handle, kFillSearchKeysSql, error) ||
       !WriteMeta(handle, "format", kDatabaseFormat, error)))
    return false;
  return ExecSql(handle, kSearchIndexSql, error);
}

namespace {

using kestro::SearchField;

// This array and kKeyColumns are indexed by SearchField and must keep the same order: a field's
// number picks its column as well as its two parameters.
constexpr const char* kFieldColumns[kestro::kSearchFields] = {"last_name", "first_name", "city",
                                                              "state", "zip"};
constexpr const char* kKeyColumns[kestro::kSearchFields] = {"last_key", "first_key", "city_key",
                                                            "state_key", "zip_key"};
// ReadRow takes these columns by number, so the two must change together.
#define SEARCH_ROW_COLUMNS "call, class, first_name, middle, last_name, city, state, zip, edit_mark"

// Searches that drive through each index: the first of these fields given.
// `index` over the search keys; `textIndex` over the texts, in a database
// made before the keys.
struct Driver {
  SearchField field;
  const char* index;
  const char* textIndex;
};
// Last name is tried before city, and city before zip. First name and state are not drivers: a
// query with just those ends in an empty result.
constexpr Driver kDrivers[] = {{kestro::kLast, "search_key_last", "search_last"},
                               {kestro::kCity, "search_key_city", "search_city"},
                               {kestro::kZip, "search_key_zip", "search_zip"}};

// A scan in call order, which stops at the limit, is chosen where it is
// expected to read fewer rows than this.
constexpr std::uint64_t kCallOrderRows = 20000;
// Progress callbacks (every kProgressOps virtual machine steps) before the
// scan in call order gives way to the index.
constexpr int kProgressOps = 1000;
constexpr std::uint64_t kCallOrderCallbacks = 4000;

// Shared between the progress handler, which counts and sets the flags, and the search, which
// reads them to learn why a statement ended. The callbacks are counted on through all statements
// of a search. The handler follows stop without a null check, so it must point to a function
// object, though that may be empty.
struct Progress {
  std::int64_t deadline = 0;
  std::uint64_t callbacks = 0;
  std::uint64_t budget = 0;  // 0: none
  const std::function<bool()>* stop = nullptr;
  bool timedOut = false;
  bool stopped = false;
};

int OnProgress(void* arg) {
  auto* p = static_cast<Progress*>(arg);
  ++p->callbacks;
  if (*p->stop && (*p->stop)()) {
    p->stopped = true;
    return 1;
  }
  // Sets no flag, which is how FieldSearch tells a spent budget, after which it goes on, from a
  // stop or a timeout.
  if (p->budget != 0 && p->callbacks > p->budget) return 1;
  if (NowMs() > p->deadline) {
    p->timedOut = true;
    return 1;
  }
  return 0;
}

// Why a statement was interrupted.
SearchFailure Interrupted(const Progress& progress) {
  return progress.stopped ? SearchFailure::kStopped : SearchFailure::kTooWide;
}

// The least text above every text that begins with `prefix`, in byte
// order (`keyed`: the prefix is a search key) or in NOCASE order (A-Z
// folded to a-z). False when there is none.
bool UpperBound(const std::string& prefix, bool keyed, std::string* bound) {
  // For Smith over the texts, folding gives smith and raising the last byte gives smiti, so the
  // range from smith up to smiti holds that beginning in upper or lower case. Trailing FFh bytes
  // cannot be raised and are dropped first.
  std::string b = prefix;
  if (!keyed) kestro::LowerCase(&b);
  while (!b.empty() && static_cast<unsigned char>(b.back()) == 0xFF) b.pop_back();
  if (b.empty()) return false;
  auto c = static_cast<unsigned char>(static_cast<unsigned char>(b.back()) + 1);
  // A-Z never occur once folded: the next text after "@" is "[".
  if (!keyed && c >= 'A' && c <= 'Z') c = '[';
  b.back() = static_cast<char>(c);
  *bound = b;
  return true;
}

void BindText(sqlite3_stmt* stmt, int index, const std::string& text) {
  // SQLite makes its own copy, as BindQuery binds strings that end with their loop pass; the
  // length is given so that a NUL does not cut the text.
  sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// Binds the prefix bounds of every given field (parameters 2i+1, 2i+2),
// as search keys where `keyed`, and the limit (parameter 20).
void BindQuery(sqlite3_stmt* stmt, const kestro::SearchQuery& query, bool keyed,
               std::size_t limit) {
  // Numbers follow the field, not the count of fields given: city is field 2 and has ?5 and ?6
  // whether or not a name is given. WhereClause skips empty fields and numbers the rest the same
  // way.
  for (std::size_t i = 0; i < kestro::kSearchFields; ++i) {
    if (query.fields[i].empty()) continue;
    std::string buffer;
    const std::string prefix =
        keyed ? std::string(SearchKey(query.fields[i], &buffer)) : query.fields[i];
    const int low = static_cast<int>(2 * i + 1);
    BindText(stmt, low, prefix);
    std::string high;
    // An empty prefix has no upper bound either; the blob then leaves the range open, so that
    // every text matches.
    if (UpperBound(prefix, keyed, &high)) {
      BindText(stmt, low + 1, high);
    } else {
      // Every text sorts below a blob.
      sqlite3_bind_zeroblob(stmt, low + 1, 0);
    }
  }
  if (sqlite3_bind_parameter_index(stmt, "?20") > 0)
    sqlite3_bind_int64(stmt, 20, static_cast<sqlite3_int64>(limit));
}

// `keyed`: over the search keys, else over the texts with NOCASE; `scan`:
// terms no index serves ("+column"), for a scan in call order.
std::string WhereClause(const kestro::SearchQuery& query, bool keyed, bool scan = false) {
  // A city prefix over the keys gives city_key >= ?5 AND city_key < ?6, a plain range that an
  // index can serve. Over the texts the comparison must use NOCASE, to agree with the folding in
  // UpperBound.
  std::string where;
  const char* collation = keyed ? "" : " COLLATE NOCASE";
  for (std::size_t i = 0; i < kestro::kSearchFields; ++i) {
    if (query.fields[i].empty()) continue;
    const std::string column =
        std::string(scan ? "+" : "") + (keyed ? kKeyColumns[i] : kFieldColumns[i]);
    const std::string low = "?" + std::to_string(2 * i + 1);
    const std::string high = "?" + std::to_string(2 * i + 2);
    if (!where.empty()) where += " AND ";
    where += column + " >= " + low + collation + " AND " + column + " < " + high + collation;
  }
  return where;
}

void ReadRow(sqlite3_stmt* s, SearchRow* row) {
  row->call = ColumnText(s, 0);
  row->licenceClass = ColumnText(s, 1);
  row->firstName = ColumnText(s, 2);
  row->middleInitial = ColumnText(s, 3);
  row->lastName = ColumnText(s, 4);
  row->city = ColumnText(s, 5);
  row->state = ColumnText(s, 6);
  row->zip = ColumnText(s, 7);
  row->editMark = static_cast<std::uint8_t>(sqlite3_column_int(s, 8));
}

struct Statement {
  sqlite3_stmt* stmt = nullptr;
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt); }
};

// Asked first because INDEXED BY with an index that does not exist makes the prepare fail.
bool HasIndex(sqlite3* handle, const char* name) {
  Statement s;
  if (sqlite3_prepare_v2(handle, "SELECT 1 FROM sqlite_schema WHERE type = 'index' AND name = ?1",
                         -1, &s.stmt, nullptr) != SQLITE_OK)
    return false;
  sqlite3_bind_text(s.stmt, 1, name, -1, SQLITE_STATIC);
  return sqlite3_step(s.stmt) == SQLITE_ROW;
}

// Runs one statement of the search; `row` is called for each row. A
// statement stopped by the progress handler gives SQLITE_INTERRUPT.
template <typename RowFn>
int RunStatement(Database& db, const std::string& sql, const kestro::SearchQuery& query, bool keyed,
                 std::size_t limit, RowFn row, std::string* error) {
  Statement s;
  if (sqlite3_prepare_v2(db.handle, sql.c_str(), -1, &s.stmt, nullptr) != SQLITE_OK) {
    *error = SqliteError(db.handle, "cannot prepare a search");
    return SQLITE_ERROR;
  }
  BindQuery(s.stmt, query, keyed, limit);
  int rc;
  while ((rc = Ops().stepLookup(s.stmt)) == SQLITE_ROW) row(s.stmt);
  if (rc == SQLITE_DONE) return SQLITE_DONE;
  // The low byte of an extended code is the primary one. An interrupt leaves error alone, as the
  // caller words it from the progress flags.
  if ((rc & 0xFF) != SQLITE_INTERRUPT) *error = SqliteFailure(db.handle, rc, "a search failed");
  return rc & 0xFF;
}

// Counts the matches first, since the total is reported and decides how the rows are read. With
// many matches it walks the licences in call order and tests each one, which can end early at the
// limit. If that spends its budget, or with fewer matches, it collects them through the driver's
// index, where there is one, and sorts by call.
bool FieldSearch(Database& db, const kestro::SearchQuery& query, std::size_t limit,
                 Progress* progress, SearchResult* result, SearchFailure* failure,
                 std::string* error) {
  const Driver* driver = nullptr;
  for (const Driver& d : kDrivers) {
    if (!query.fields[d.field].empty()) {
      driver = &d;
      break;
    }
  }
  if (driver == nullptr) return true;
  // A database made before the search keys is searched over its texts,
  // and one made before the search indexes all the same, only slower.
  const bool keyed = HasSearchKeys(db.handle);
  const char* index = keyed ? driver->index : driver->textIndex;
  const std::string from =
      std::string("FROM licence ") +
      (HasIndex(db.handle, index) ? std::string("INDEXED BY ") + index + " " : std::string());
  const std::string where = "WHERE " + WhereClause(query, keyed);
  auto fail = [&](int rc) {
    *failure = rc == SQLITE_INTERRUPT ? Interrupted(*progress) : SearchFailure::kDatabase;
    if (rc == SQLITE_INTERRUPT)
      *error = progress->stopped ? "the search was stopped" : "the search ran past its time";
    return false;
  };

  int rc = RunStatement(
      db, "SELECT count(*) " + from + where, query, keyed, limit,
      [&](sqlite3_stmt* s) {
        result->total = static_cast<std::uint64_t>(sqlite3_column_int64(s, 0));
      },
      error);
  if (rc != SQLITE_DONE) return fail(rc);
  if (result->total == 0 || limit == 0) return true;

  auto addRow = [&](sqlite3_stmt* s) {
    SearchRow row;
    ReadRow(s, &row);
    result->rows.push_back(std::move(row));
  };
  // Many matches: the licences in call order reach the limit soonest.
  std::string licences, ignored;
  (void)ReadMeta(db, "licences", &licences, &ignored);
  // A missing or unreadable count gives 0, which rules the scan out.
  const std::uint64_t all = std::strtoull(licences.c_str(), nullptr, 10);
  // Expects matches to be spread evenly: with 800000 licences, 8000 matches and a limit of 50 it
  // is 100 x 50 = 5000 rows, so the scan is tried; with 1000 matches it is 800 x 50 = 40000 and
  // the index is used. As the total is above the limit, the division is not by zero.
  if (result->total > limit && all > 0 && all / result->total * limit <= kCallOrderRows) {
    progress->budget = progress->callbacks + kCallOrderCallbacks;
    rc = RunStatement(db,
                      "SELECT " SEARCH_ROW_COLUMNS " FROM licence WHERE " +
                          WhereClause(query, keyed, true) + " ORDER BY call LIMIT ?20",
                      query, keyed, limit, addRow, error);
    progress->budget = 0;
    if (rc == SQLITE_DONE) return true;
    // An interrupt with neither flag set is the spent budget, the one case that falls through to
    // the index.
    if (rc != SQLITE_INTERRUPT || progress->timedOut || progress->stopped) return fail(rc);
    // The scan may have found some rows already, which the next statement will find again.
    result->rows.clear();
  }
  rc =
      RunStatement(db, "SELECT " SEARCH_ROW_COLUMNS " " + from + where + " ORDER BY call LIMIT ?20",
                   query, keyed, limit, addRow, error);
  if (rc != SQLITE_DONE) return fail(rc);
  return true;
}

// K1A becomes 030000000041314Bh: the length in the top byte and the first character in the lowest,
// with room for seven characters. The numbers do not sort as the calls do, so the list's order
// comes from the query that filled it.
std::uint64_t Pack(std::string_view call) {
  std::uint64_t word = static_cast<std::uint64_t>(call.size()) << 56;
  for (std::size_t i = 0; i < call.size(); ++i)
    word |= static_cast<std::uint64_t>(static_cast<unsigned char>(call[i])) << (8 * i);
  return word;
}

std::string Unpack(std::uint64_t word) {
  std::string call(static_cast<std::size_t>(word >> 56), '\0');
  for (std::size_t i = 0; i < call.size(); ++i)
    call[i] = static_cast<char>((word >> (8 * i)) & 0xFF);
  return call;
}

// The calls that begin with `start`, by halving: [first, last).
void PrefixRange(const CallList& list, std::string_view start, std::size_t* first,
                 std::size_t* last) {
  // Compares as many leading bytes as start has, which needs the list in byte order of the calls.
  auto below = [&](std::uint64_t word) {
    return std::string_view(Unpack(word)).substr(0, start.size()) < start;
  };
  auto within = [&](std::uint64_t word) {
    return std::string_view(Unpack(word)).substr(0, start.size()) <= start;
  };
  std::size_t lo = 0, hi = list.packed.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (below(list.packed[mid]))
      lo = mid + 1;
    else
      hi = mid;
  }
  *first = lo;
  // The end cannot lie before the first match, so the second halving goes on from lo. An empty
  // start gives the whole list.
  hi = list.packed.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (within(list.packed[mid]))
      lo = mid + 1;
    else
      hi = mid;
  }
  *last = lo;
}

bool PatternSearch(Database& db, const CallList& list, const std::string& pattern,
                   std::size_t limit, const Progress& progress, SearchResult* result,
                   SearchFailure* failure, std::string* error) {
  // The pattern as a mask and value over packed calls: its fixed bytes,
  // and the length unless it ends in "*" (then the length is at least
  // that of the rest).
  const bool rest = !pattern.empty() && pattern.back() == '*';
  const std::string_view body(pattern.data(), pattern.size() - (rest ? 1 : 0));
  // K?A* gives the mask FF00FFh and the value 41004Bh, with the length byte left out of both; K?A
  // adds FFh and 03h at the top.
  std::uint64_t mask = rest ? 0 : std::uint64_t{0xFF} << 56;
  std::uint64_t value = rest ? 0 : static_cast<std::uint64_t>(body.size()) << 56;
  for (std::size_t i = 0; i < body.size() && i < kPackedCallBytes; ++i) {
    if (body[i] == '?') continue;
    mask |= std::uint64_t{0xFF} << (8 * i);
    value |= static_cast<std::uint64_t>(static_cast<unsigned char>(body[i])) << (8 * i);
  }
  const std::uint64_t least = static_cast<std::uint64_t>(body.size()) << 56;
  // Fixed characters before the first ? narrow the list by halving; a pattern that begins with ?
  // goes through all of it.
  const std::string_view start(body.data(), std::min(body.find('?'), body.size()));
  std::size_t first = 0, last = 0;
  PrefixRange(list, start, &first, &last);
  std::vector<std::string> matches;
  if (body.size() <= kPackedCallBytes) {
    for (std::size_t i = first; i < last; ++i) {
      const std::uint64_t word = list.packed[i];
      if ((word & mask) != value || (word & (std::uint64_t{0xFF} << 56)) < least) continue;
      ++result->total;
      // The list is in call order, so the ones kept are the lowest; the total goes on counting
      // past the limit.
      if (matches.size() < limit) matches.push_back(Unpack(word));
    }
  }
  // The few longer calls, merged in call order.
  for (const std::string& call : list.longer) {
    if (!kestro::CallMatchesPattern(pattern, call)) continue;
    ++result->total;
    matches.push_back(call);
  }
  // Longer calls were added without regard to the limit, since they may sort before the packed
  // ones, so the cut comes after the merge.
  std::sort(matches.begin(), matches.end());
  if (matches.size() > limit) matches.resize(limit);
  Statement s;
  if (sqlite3_prepare_v2(db.handle, "SELECT " SEARCH_ROW_COLUMNS " FROM licence WHERE call = ?1",
                         -1, &s.stmt, nullptr) != SQLITE_OK) {
    *error = SqliteError(db.handle, "cannot prepare a search");
    *failure = SearchFailure::kDatabase;
    return false;
  }
  for (const std::string& call : matches) {
    // A statement that has been stepped must be reset before it takes a new binding.
    sqlite3_reset(s.stmt);
    BindText(s.stmt, 1, call);
    const int rc = Ops().stepLookup(s.stmt);
    if (rc == SQLITE_ROW) {
      SearchRow row;
      ReadRow(s.stmt, &row);
      result->rows.push_back(std::move(row));
    } else if (rc == SQLITE_DONE) {
      // Gone since the list was read.
      --result->total;
    } else {
      *error = SqliteFailure(db.handle, rc, "a search failed");
      *failure = (rc & 0xFF) == SQLITE_INTERRUPT ? Interrupted(progress) : SearchFailure::kDatabase;
      return false;
    }
  }
  return true;
}

// The longest name shown.
constexpr std::size_t kNameWidth = 21;

void Append(std::string* out, const std::string& text) {
  if (text.empty()) return;
  if (!out->empty()) *out += ' ';
  *out += text;
}

// Bytes outside 20h to 7Eh are written one by one as u escapes of four digits, so E9h becomes 00e9
// and the output is plain ASCII. The unsigned value keeps such a byte from giving a negative index
// into kHex.
void JsonString(std::string* out, const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  *out += '"';
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      *out += '\\';
      *out += c;
    } else if (u < 0x20 || u > 0x7E) {
      *out += "\\u00";
      *out += kHex[u >> 4];
      *out += kHex[u & 15];
    } else {
      *out += c;
    }
  }
  *out += '"';
}

}  // namespace

bool ReadCallList(Database& db, CallList* list, std::string* error) {
  *list = CallList();
  Statement s;
  if (sqlite3_prepare_v2(db.handle, "SELECT call FROM licence ORDER BY call", -1, &s.stmt,
                         nullptr) != SQLITE_OK) {
    *error = SqliteError(db.handle, "cannot read the calls");
    return false;
  }
  int rc;
  while ((rc = Ops().stepLookup(s.stmt)) == SQLITE_ROW) {
    const std::string call = ColumnText(s.stmt, 0);
    // Calls that do not fit a word, or hold a NUL, stay whole in longer, where PatternSearch tests
    // them one by one.
    if (call.size() <= kPackedCallBytes && call.find('\0') == std::string::npos) {
      list->packed.push_back(Pack(call));
    } else {
      list->longer.push_back(call);
    }
  }
  if (rc != SQLITE_DONE) {
    *error = SqliteFailure(db.handle, rc, "cannot read the calls");
    *list = CallList();
    return false;
  }
  list->packed.shrink_to_fit();
  return true;
}

bool RunSearch(Database& db, const CallList* calls, const kestro::SearchQuery& query,
               std::size_t limit, SearchResult* result, SearchFailure* failure, std::string* error,
               const SearchLimits& limits) {
  *result = SearchResult();
  *failure = SearchFailure::kNone;
  Progress progress;
  progress.deadline = NowMs() + limits.budgetMs;
  progress.stop = &limits.stop;
  // The connection keeps a pointer to the local progress, so the handler has to be taken off again
  // before the return, after a failure as well.
  sqlite3_progress_handler(db.handle, kProgressOps, OnProgress, &progress);
  bool ok = true;
  if (query.kind == kestro::SearchKind::kFields) {
    ok = FieldSearch(db, query, limit, &progress, result, failure, error);
  } else if (query.kind == kestro::SearchKind::kPattern) {
    if (calls == nullptr) {
      *failure = SearchFailure::kDatabase;
      *error = "no call list for a pattern search";
      ok = false;
    } else {
      ok = PatternSearch(db, *calls, query.pattern, limit, progress, result, failure, error);
    }
  }
  sqlite3_progress_handler(db.handle, 0, nullptr, nullptr);
  // Rows or a total from a search that failed midway are not handed out.
  if (!ok) *result = SearchResult();
  return ok;
}

std::string SearchLine(const SearchRow& row) {
  std::string name = row.firstName;
  Append(&name, row.middleInitial);
  Append(&name, row.lastName);
  std::string place = row.city;
  Append(&place, row.state);
  kestro::UpperCase(&name);
  kestro::UpperCase(&place);
  // Columns: the call, the class word at 7, the name at 17 and the place
  // at 39; a longer field pushes the next one on by its blank.
  std::string line = row.call;
  // A call of 6 bytes is filled to 7. A class word of 10 bytes would end at 17, so the name would
  // start at 18.
  auto column = [&line](std::size_t at) { line.resize(std::max(at, line.size() + 1), ' '); };
  column(7);
  line += kestro::SamLicenceClassWord(row.licenceClass);
  column(17);
  line += name.substr(0, kNameWidth);
  column(39);
  line += place;
  // Trimmed before the note is added, which would otherwise stand behind the blanks of an empty
  // place.
  kestro::TrimTrailingBlanks(&line);
  if (row.editMark == 1) line += " (edited here)";
  if (row.editMark == 3) line += " (added here)";
  return line;
}

std::string SearchAnswerText(const SearchResult& result) {
  if (result.total == 0) return std::string(kestro::kNoMatchLine) + "\n";
  std::string text;
  for (const SearchRow& row : result.rows) text += SearchLine(row) + "\n";
  if (result.total > result.rows.size())
    text += std::to_string(result.total - result.rows.size()) + " more: narrow the search\n";
  return text;
}

std::string SearchFailureText(SearchFailure failure) {
  if (failure == SearchFailure::kTooWide) return "Search too wide: narrow it\n";
  return std::string(kestro::kSearchNotAvailableLine) + "\n";
}

std::string SearchJson(const SearchResult& result) {
  std::string out = "{\"total\":" + std::to_string(result.total) + ",\"rows\":[";
  bool first = true;
  for (const SearchRow& row : result.rows) {
    if (!first) out += ',';
    first = false;
    const std::pair<const char*, const std::string*> fields[] = {
        {"call", &row.call},       {"class", &row.licenceClass},
        {"first", &row.firstName}, {"middle", &row.middleInitial},
        {"last", &row.lastName},   {"city", &row.city},
        {"state", &row.state},     {"zip", &row.zip}};
    out += '{';
    for (const auto& [key, value] : fields) {
      JsonString(&out, key);
      out += ':';
      JsonString(&out, *value);
      out += ',';
    }
    out += "\"local\":";
    out += row.editMark == 1 ? "\"edited\"" : row.editMark == 3 ? "\"added\"" : "null";
    out += '}';
  }
  out += "]}\n";
  return out;
}

std::string AnswerSearchRequest(Database& db, const std::function<const CallList*()>& calls,
                                const std::string& request, std::size_t limit, std::string* error,
                                const SearchLimits& limits, bool* stopped) {
  error->clear();
  if (stopped != nullptr) *stopped = false;
  // A limit of 0 asks for the default here, whereas FieldSearch itself takes 0 as a wish for the
  // count alone.
  if (limit == 0) limit = kestro::kInteractiveSearchLimit;
  const kestro::SearchQuery query = kestro::ParseSearchRequest(request);
  if (query.kind != kestro::SearchKind::kFields && query.kind != kestro::SearchKind::kPattern)
    return kestro::kSearchHelp;
  const CallList* list = nullptr;
  if (query.kind == kestro::SearchKind::kPattern) {
    list = calls();
    if (list == nullptr) return SearchFailureText(SearchFailure::kDatabase);
  }
  SearchResult result;
  SearchFailure failure = SearchFailure::kNone;
  std::string why;
  if (!RunSearch(db, list, query, std::min(limit, kestro::kMaxSearchLimit), &result, &failure, &why,
                 limits)) {
    // A stopped search gives no text at all, and the flag tells the caller why.
    if (failure == SearchFailure::kStopped) {
      if (stopped != nullptr) *stopped = true;
      return std::string();
    }
    // A search that is too wide is told in the answer alone; error is kept for failures of the
    // database.
    if (failure == SearchFailure::kDatabase) *error = why;
    return SearchFailureText(failure);
  }
  return SearchAnswerText(result);
}

}  // namespace samd
