// Callbook searches over the licence table: by name and place, through
// the search indexes (kSearchIndexSql), and by call pattern, over a list
// of every call kept in memory. Read-only; every text of the query is a
// bound parameter, compared as bytes (case folded over a-z alone), never a
// LIKE or GLOB pattern.
#ifndef KESTRO_SAMD_SEARCH_H_
#define KESTRO_SAMD_SEARCH_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "samd/database.h"
#include "search/query.h"

namespace samd {

// The search indexes on the licence table's search keys. An import makes
// them; a writer meeting a database of kDatabaseFormatBeforeKeys adds the
// keys where it has none, fills them, makes the indexes and marks it
// kDatabaseFormat (EnsureSearchIndexes, in the writer's transaction). A
// database without the keys, read-only, is searched over its texts.
extern const char kSearchIndexSql[];
bool EnsureSearchIndexes(sqlite3* handle, std::string* error);
// Whether the database is of kDatabaseFormat, its search keys set.
bool HasSearchKeys(sqlite3* handle);

// One match as the answer line shows it.
struct SearchRow {
  std::string call;
  std::string licenceClass;  // the class letter
  std::string firstName, middleInitial, lastName;
  std::string city, state, zip;
  std::uint8_t editMark = 0;  // 1 edited here, 3 added here
};

struct SearchResult {
  std::vector<SearchRow> rows;  // sorted by call, at most the limit
  std::uint64_t total = 0;      // every match
};

// Every licensed call in call order, for pattern searches; made anew when
// the database changed. A call of up to kPackedCallBytes bytes is packed
// into one word: its bytes from the lowest byte on, zeros after them, and
// its length in the top byte, so that a pattern is matched with one mask
// and compare. Longer calls (none are licensed today) are kept as text.
inline constexpr std::size_t kPackedCallBytes = 7;
struct CallList {
  std::vector<std::uint64_t> packed;  // in call order
  std::vector<std::string> longer;    // in call order
};

enum class SearchFailure {
  kNone,
  kTooWide,   // ran past its time: the user is to narrow the search
  kDatabase,  // the database could not be read
  kStopped,   // its caller stopped it (SearchLimits::stop)
};

// How long one search may take before it gives up as too wide.
inline constexpr int kSearchTimeLimitMs = 1500;

// What bounds one search: its running time, and a test that its caller
// wants it stopped, asked every few thousand steps of SQLite's virtual
// machine (empty: never), so that a search stops within a millisecond or
// so of either.
struct SearchLimits {
  int budgetMs = kSearchTimeLimitMs;
  std::function<bool()> stop;
};

// Reads every call of the database into `list`.
bool ReadCallList(Database& db, CallList* list, std::string* error);

// Runs a kFields or kPattern query (kPattern needs `calls`). At most
// `limit` rows; `total` counts them all.
bool RunSearch(Database& db, const CallList* calls, const kestro::SearchQuery& query,
               std::size_t limit, SearchResult* result, SearchFailure* failure, std::string* error,
               const SearchLimits& limits = SearchLimits());

// One answer line, without its line end:
// "Q1ABC  Extra     ANN E SAMPLE          SAMPLEVILLE QX", then " (edited
// here)" or " (added here)" for a local edit or addition.
std::string SearchLine(const SearchRow& row);

// The user's answer, lines ended by LF: the matches, then "N more: narrow
// the search" when there were more; "No call matches" when none did.
std::string SearchAnswerText(const SearchResult& result);

// The text for a failed search: "Search too wide: narrow it" or
// kSearchNotAvailableLine, ended by LF.
std::string SearchFailureText(SearchFailure failure);

// {"total":N,"rows":[{"call":...},...]} and LF; bytes above 7Eh and
// control bytes as \u00XX.
std::string SearchJson(const SearchResult& result);

// Answers one search request line as a user typed it (classified again
// here): the text of SearchAnswerText, the search help, or the failure
// text. A `limit` of 0 lists kInteractiveSearchLimit matches, one above
// kMaxSearchLimit that many. `calls` is asked for only by a pattern search: it returns the
// list, or null when it cannot be read. `*error` is set when the database
// failed (a search too wide is no failure), else left empty. A search
// that `limits.stop` stopped has no answer: it returns an empty text and
// sets `*stopped`, when given.
std::string AnswerSearchRequest(Database& db, const std::function<const CallList*()>& calls,
                                const std::string& request, std::size_t limit, std::string* error,
                                const SearchLimits& limits = SearchLimits(),
                                bool* stopped = nullptr);

}  // namespace samd

#endif  // KESTRO_SAMD_SEARCH_H_
