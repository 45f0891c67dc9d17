/*
 * Checks ParseSearchRequest and CallMatchesPattern against tables of inputs and expected results.
 * Many rows pair an input just inside a bound with one just outside it, and the last test cuts
 * sample lines at each length to see that whatever is still taken for a search keeps the parser's
 * bounds. In the loops a failed expectation prints the line, pattern or length it belongs to, and
 * the next case still runs.
 */
#include "search/query.h"

#include <gtest/gtest.h>

#include <string>

namespace kestro {
namespace {

// One line and what it should give; the five texts are compared only for kFields and stay empty in
// the other rows.
struct FieldCase {
  const char* line;
  SearchKind kind;
  const char* last;
  const char* first;
  const char* city;
  const char* state;
  const char* zip;
};

// S s,,s passes with one-letter fields because two are given, while S S does not. S,SMITH is no
// search because its first word, up to a blank, is the whole line.
TEST(SearchQuery, FieldSearches) {
  const FieldCase cases[] = {
      {"S SMITH", SearchKind::kFields, "SMITH", "", "", "", ""},
      {"s smith,john", SearchKind::kFields, "SMITH", "JOHN", "", "", ""},
      {"SEARCH sm", SearchKind::kFields, "SM", "", "", "", ""},
      {"search ,,Springfield,il", SearchKind::kFields, "", "", "SPRINGFIELD", "IL", ""},
      {"  S  van dyke , e ,  ", SearchKind::kFields, "VAN DYKE", "E", "", "", ""},
      {"S O'BRIEN", SearchKind::kFields, "O'BRIEN", "", "", "", ""},
      {"S ,,,,627", SearchKind::kFields, "", "", "", "", "627"},
      {"S s,,s", SearchKind::kFields, "S", "", "S", "", ""},
      {"S \xE9t\xE9", SearchKind::kFields, "\xE9T\xE9", "", "", "", ""},
      {"S 50%,a_b", SearchKind::kFields, "50%", "A_B", "", "", ""},
      // Unusable: the help.
      {"S", SearchKind::kHelp, "", "", "", "", ""},
      {"search   ", SearchKind::kHelp, "", "", "", "", ""},
      {"S S", SearchKind::kHelp, "", "", "", "", ""},
      {"S ,,X", SearchKind::kHelp, "", "", "", "", ""},
      {"S ,JOHN", SearchKind::kHelp, "", "", "", "", ""},
      {"S ,,,IL", SearchKind::kHelp, "", "", "", "", ""},
      {"S ,JOHN,,IL", SearchKind::kHelp, "", "", "", "", ""},
      {"S A,B,C,D,E,F", SearchKind::kHelp, "", "", "", "", ""},
      {"S ,,,,,", SearchKind::kHelp, "", "", "", "", ""},
      {"S SMI\tTH", SearchKind::kHelp, "", "", "", "", ""},
      {"S SMITH\x7F", SearchKind::kHelp, "", "", "", "", ""},
      // Not a search at all.
      {"SMITH", SearchKind::kNone, "", "", "", "", ""},
      {"Q1ABC", SearchKind::kNone, "", "", "", "", ""},
      {"q1abc", SearchKind::kNone, "", "", "", "", ""},
      {"S,SMITH", SearchKind::kNone, "", "", "", "", ""},
      {"", SearchKind::kNone, "", "", "", "", ""},
  };
  for (const FieldCase& c : cases) {
    const SearchQuery q = ParseSearchRequest(c.line);
    EXPECT_EQ(q.kind, c.kind) << c.line;
    // Help and kNone rows end here, with nothing claimed about their fields.
    if (c.kind != SearchKind::kFields) continue;
    EXPECT_EQ(q.fields[kLast], c.last) << c.line;
    EXPECT_EQ(q.fields[kFirst], c.first) << c.line;
    EXPECT_EQ(q.fields[kCity], c.city) << c.line;
    EXPECT_EQ(q.fields[kState], c.state) << c.line;
    EXPECT_EQ(q.fields[kZip], c.zip) << c.line;
  }
}

TEST(SearchQuery, FieldBounds) {
  // kMaxSearchField is 40, so 40 letters pass and 41 get the help.
  const std::string longest(kMaxSearchField, 'A');
  EXPECT_EQ(ParseSearchRequest("S " + longest).kind, SearchKind::kFields);
  EXPECT_EQ(ParseSearchRequest("S " + longest + "A").kind, SearchKind::kHelp);
  // LAST is valid here and two fields are given, so only the length of FIRST can cause the help.
  EXPECT_EQ(ParseSearchRequest("S A," + longest + "A").kind, SearchKind::kHelp);
}

// Q?A* gets the help because only Q and A are fixed, one short of three; Q1ABCD* passes because
// its star is not counted in the six. Q1AB?/P is kNone, not help, because the slash ends the scan
// before a bound is tested.
TEST(SearchQuery, Patterns) {
  const struct {
    const char* line;
    SearchKind kind;
    const char* pattern;
  } cases[] = {
      {"Q1AB?", SearchKind::kPattern, "Q1AB?"},
      {"q?abc", SearchKind::kPattern, "Q?ABC"},
      {"?1ABC", SearchKind::kPattern, "?1ABC"},
      {"Q1?BC", SearchKind::kPattern, "Q1?BC"},
      {"Q1A?C", SearchKind::kPattern, "Q1A?C"},
      {"???ABC", SearchKind::kPattern, "???ABC"},
      {"Q1A*", SearchKind::kPattern, "Q1A*"},
      {"Q?AB*", SearchKind::kPattern, "Q?AB*"},
      {"Q?A*", SearchKind::kHelp, ""},
      {"Q1ABCD*", SearchKind::kPattern, "Q1ABCD*"},
      {"SEARCH q1ab?", SearchKind::kPattern, "Q1AB?"},
      {"S Q?ABC", SearchKind::kPattern, "Q?ABC"},
      {"S Q1?", SearchKind::kHelp, ""},
      // Too few fixed, too long, a star inside: the help.
      {"Q1??", SearchKind::kHelp, ""},
      {"Q1*", SearchKind::kHelp, ""},
      {"??A?", SearchKind::kHelp, ""},
      {"Q1ABCD?", SearchKind::kHelp, ""},
      {"Q1*BC", SearchKind::kHelp, ""},
      {"Q1AB**", SearchKind::kHelp, ""},
      // Not patterns: kestro's own requests and words.
      {"?", SearchKind::kNone, ""},
      {"??", SearchKind::kNone, ""},
      {"*", SearchKind::kNone, ""},
      {"? Q1ABC", SearchKind::kNone, ""},
      {"Q1AB?/P", SearchKind::kNone, ""},
      {"Q1ABC", SearchKind::kNone, ""},
  };
  for (const auto& c : cases) {
    const SearchQuery q = ParseSearchRequest(c.line);
    EXPECT_EQ(q.kind, c.kind) << c.line;
    // Only a usable pattern carries text; for the rest the kind is all that is compared.
    if (c.kind == SearchKind::kPattern) {
      EXPECT_EQ(q.pattern, c.pattern) << c.line;
    }
  }
}

TEST(SearchQuery, PatternMatching) {
  const struct {
    const char* pattern;
    const char* call;
    bool matches;
  } cases[] = {
      {"Q1AB?", "Q1ABC", true},   {"Q1AB?", "Q1AB", false},   {"Q1AB?", "Q1ABCD", false},
      {"?1ABC", "Q1ABC", true},   {"?1ABC", "Q2ABC", false},  {"Q?ABC", "Q9ABC", true},
      {"Q1?BC", "Q1XBC", true},   {"Q1A?C", "Q1AXD", false},  {"Q1A*", "Q1A", true},
      {"Q1A*", "Q1AZZZ", true},   {"Q1A*", "Q1B", false},     {"Q?A*", "QXAB", true},
      {"???ABC", "KA1ABC", true}, {"???ABC", "K1ABC", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CallMatchesPattern(c.pattern, c.call), c.matches) << c.pattern << " " << c.call;
}

// Every prefix of a line is classified, and what is a search stays within
// its bounds.
TEST(SearchQuery, TruncatedAtEveryLength) {
  // S Q?ABC* changes kind as it grows: S Q?A is help with two fixed characters, S Q?AB is a
  // pattern.
  for (const std::string line :
       {"SEARCH van dyke,e,Springfield,IL,62701", "S ,,,,,", "Q1AB?", "S Q?ABC*", "???ABC"}) {
    // n runs up to the full size, so the empty line and the whole line are both tried.
    for (std::size_t n = 0; n <= line.size(); ++n) {
      const SearchQuery q = ParseSearchRequest(line.substr(0, n));
      if (q.kind == SearchKind::kPattern) {
        // One more than the bound, since a final star is kept in the text but not counted: Q?ABC*
        // is six bytes for a length of five.
        EXPECT_LE(q.pattern.size(), kMaxPatternLength + 1) << n;
        // A letter or digit must remain, as a bare ? is no search.
        EXPECT_NE(q.pattern.find_first_not_of("?*"), std::string::npos) << n;
      }
      if (q.kind == SearchKind::kFields) {
        // This holds for a line cut in mid-word too: SEARCH va already gives VA as LAST.
        EXPECT_FALSE(q.fields[kLast].empty() && q.fields[kCity].empty() && q.fields[kZip].empty())
            << n;
      }
    }
  }
}

}  // namespace
}  // namespace kestro
