// Callbook searches as a user types them: by name and place
// ("S LAST,FIRST,CITY,STATE,ZIP") or by call pattern ("Q1AB?", "Q1A*").
// One classification serves every host path and samd, so that what is a
// search and what is a call lookup never differs between them.
#ifndef KESTRO_SEARCH_QUERY_H_
#define KESTRO_SEARCH_QUERY_H_

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace kestro {

enum class SearchKind {
  kNone,     // not a search: a lookup or another request, as ever
  kHelp,     // "S" alone or an unusable search: answered with kSearchHelp
  kFields,   // a search by name and place
  kPattern,  // a search by call pattern
};

// The fields of "S LAST,FIRST,CITY,STATE,ZIP", in that order.
enum SearchField : std::size_t { kLast, kFirst, kCity, kState, kZip, kSearchFields };

struct SearchQuery {
  SearchKind kind = SearchKind::kNone;
  // kFields: each field upper-cased (a-z only), blanks trimmed; empty when
  // not given. Each is matched as a prefix of the whole text of its
  // field, never of a later word in it.
  std::array<std::string, kSearchFields> fields;
  // kPattern: the call pattern upper-cased; "?" one character, a final
  // "*" any rest.
  std::string pattern;
};

// Bounds of a usable search.
inline constexpr std::size_t kMaxSearchField = 40;
inline constexpr std::size_t kMinAloneField = 2;
inline constexpr std::size_t kMinPatternFixed = 3;
inline constexpr std::size_t kMaxPatternLength = 6;

// Matches shown before the "N more" line.
inline constexpr std::size_t kInteractiveSearchLimit = 20;
inline constexpr std::size_t kMailSearchLimit = 50;
inline constexpr std::size_t kMaxSearchLimit = 200;

// The user's lines, ended by LF.
extern const char kSearchHelp[];
inline constexpr char kSearchNotAvailableLine[] = "Search not available";
inline constexpr char kNoMatchLine[] = "No call matches";

// Classifies one request line: "S" or "SEARCH" (any case) as its first
// word makes a search by fields (five at most, comma-separated, each at
// most kMaxSearchField bytes; at least one of LAST, CITY, ZIP; a field
// given alone at least kMinAloneField bytes). One word of letters, digits
// and "?" with at least one "?" or a final "*", and at least one letter or
// digit, is a pattern: at most kMaxPatternLength characters before the
// "*", at least kMinPatternFixed of them letters or digits; so is such a
// word after "S" or "SEARCH" (the form a mail line takes). Anything that
// breaks those bounds, or holds a control byte, is kHelp; anything else,
// call signs among it, is kNone.
SearchQuery ParseSearchRequest(std::string_view text);

// True when the call matches the (upper-case) pattern.
bool CallMatchesPattern(std::string_view pattern, std::string_view call);

}  // namespace kestro

#endif  // KESTRO_SEARCH_QUERY_H_
