/*
 * Sorts a request line into a field search, a call pattern, a help answer or no search, and
 * matches calls against patterns. ParseSearchRequest trims the line and looks at its first word:
 * after "S" or "SEARCH" the rest is tried as a pattern and then as fields, while other lines can
 * only be patterns. The parsers share no state and return a fresh query, with its text copied and
 * upper-cased.
 */
#include "search/query.h"

#include "common/text.h"

namespace kestro {

// The minimum lengths are written out here, so a change of kMinAloneField or kMinPatternFixed
// needs a change of this text too.
const char kSearchHelp[] =
    "Search by name and place: S LAST,FIRST,CITY,STATE,ZIP\n"
    "  Each field matches the start of the whole name or place, in any case\n"
    "  (S VAN D finds VAN DYKE, S DYKE does not); leave fields empty\n"
    "  (S ,,SPRINGFIELD,IL). Give LAST, CITY or ZIP; a field alone\n"
    "  needs 2 characters.\n"
    "Search by call: ? for one character, * at the end for the rest,\n"
    "  at least 3 letters or digits (Q1AB?, Q?ABC, Q1A*).\n";

namespace {

bool IsControl(char c) {
  // Where char is signed, bytes above 7Fh are negative and would pass for control bytes without
  // the cast.
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7F;
}

bool IsLetterOrDigit(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && text.front() == kBlank) text.remove_prefix(1);
  while (!text.empty() && text.back() == kBlank) text.remove_suffix(1);
  return text;
}

SearchQuery Help() {
  SearchQuery query;
  query.kind = SearchKind::kHelp;
  return query;
}

SearchQuery FieldSearch(std::string_view rest) {
  for (char c : rest)
    if (IsControl(c)) return Help();
  SearchQuery query;
  std::size_t field = 0;
  std::size_t given = 0;
  for (;;) {
    const std::size_t comma = rest.find(',');
    const std::string_view part = Trimmed(rest.substr(0, comma));
    // The count is tested before the array is indexed. Five fields may hold four commas; a fifth
    // comma, even at the very end, starts a sixth part and gives help.
    if (field == kSearchFields || part.size() > kMaxSearchField) return Help();
    query.fields[field] = std::string(part);
    UpperCase(&query.fields[field]);
    if (!part.empty()) ++given;
    ++field;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  const auto& f = query.fields;
  if (f[kLast].empty() && f[kCity].empty() && f[kZip].empty()) return Help();
  // "S ,,,,6" gives one field of one character and gets help, but "S D,,,IL" gives two and passes.
  if (given == 1) {
    for (const std::string& text : f)
      if (!text.empty() && text.size() < kMinAloneField) return Help();
  }
  query.kind = SearchKind::kFields;
  return query;
}

// A pattern is one word of letters, digits, "?" and "*"; kNone for any
// other text.
SearchQuery PatternSearch(std::string_view text) {
  // kNone leaves the text to other handling, so the tests for it come before those that answer
  // with help.
  if (text.empty() || text.find(kBlank) != std::string_view::npos) return SearchQuery();
  std::size_t fixed = 0;
  std::size_t wild = 0;
  for (char c : text) {
    if (IsLetterOrDigit(c)) {
      ++fixed;
    } else if (c == '?' || c == '*') {
      ++wild;
    } else {
      return SearchQuery();
    }
  }
  // A call sign, or "?" and the like, which are no searches.
  if (wild == 0 || fixed == 0) return SearchQuery();
  const std::size_t star = text.find('*');
  // The first "*" must be the last character: "Q1*A" and "Q1A**" both get help.
  if (star != std::string_view::npos && star + 1 != text.size()) return Help();
  // The final "*" does not count towards the length: "Q1AB?*" has length 5 with 4 fixed characters
  // and passes, while "Q?A*" has only 2 fixed and gets help.
  const std::size_t length = text.size() - (star == std::string_view::npos ? 0 : 1);
  if (length > kMaxPatternLength || fixed < kMinPatternFixed) return Help();
  SearchQuery query;
  query.kind = SearchKind::kPattern;
  query.pattern = std::string(text);
  UpperCase(&query.pattern);
  return query;
}

}  // namespace

SearchQuery ParseSearchRequest(std::string_view text) {
  text = Trimmed(text);
  const std::size_t blank = text.find(kBlank);
  std::string word(text.substr(0, blank));
  UpperCase(&word);
  if (word == "S" || word == "SEARCH") {
    const std::string_view rest =
        blank == std::string_view::npos ? std::string_view() : Trimmed(text.substr(blank));
    // "S Q1A*" becomes a pattern, but "S Q1A" has no wildcard and is searched as a last name. "S"
    // alone leaves an empty rest, which FieldSearch answers with help.
    const SearchQuery pattern = PatternSearch(rest);
    return pattern.kind != SearchKind::kNone ? pattern : FieldSearch(rest);
  }
  return PatternSearch(text);
}

bool CallMatchesPattern(std::string_view pattern, std::string_view call) {
  const bool rest = !pattern.empty() && pattern.back() == '*';
  if (rest) pattern.remove_suffix(1);
  // The length test also keeps the loop inside the call. "Q1A*" accepts "Q1A" itself, since the
  // rest may be empty; "Q1AB?" needs exactly five characters.
  if (rest ? call.size() < pattern.size() : call.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i)
    if (pattern[i] != '?' && pattern[i] != call[i]) return false;
  return true;
}

}  // namespace kestro
