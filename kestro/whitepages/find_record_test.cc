/*
 * Checks the White Pages lookup from the inside out: first the file name built from a call, then
 * the cutting of one record and its tagged fields from text in memory, then whole lookups against
 * files in a temporary directory. The in-memory tests are table driven and compare the one-piece
 * cut with cuts made at other borders. The file tests share a fixture that creates the directory
 * and puts the real platform calls back, since several of them swap `Platform()` entries for
 * failing or counting ones. Outputs preset to "untouched" or "kept" show that a lookup without a
 * result leaves the caller's data alone.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestro/errors/errors.h"
#include "kestro/whitepages/find_record.h"
#include "platform/platform.h"
#include "testing/testing.h"

namespace kestro {
namespace {

using testing::MakeDirectory;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Makes failure messages readable when the text holds controls, NULs or high bytes. The backslash
// is escaped as well, so a real backslash can't be confused with the start of an escape. The loop
// variable is unsigned because its upper half indexes `hex`: byte E9h gives index 14 and then 9,
// shown as \xE9, where a signed char could give a negative index.
std::string Shown(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      static const char* hex = "0123456789ABCDEF";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// A literal's bytes, embedded NULs included.
template <std::size_t N>
std::string Bytes(const char (&literal)[N]) {
  // The length is passed explicitly because a constructor taking only the pointer would stop at
  // the first NUL. N counts the literal's own closing NUL, which the subtraction leaves out.
  return std::string(literal, N - 1);
}

// Sets the two settings that WpFileName reads. The empty default mode means normal naming, since
// only "S" replaces the group digit with 0.
Settings WpSettings(const std::string& path, const std::string& mode = "") {
  Settings s;
  s.WpPath = path;
  s.WpFileMode = mode;
  return s;
}

// --- File names -----------------------------------------------------------

struct NameCase {
  // Passed on exactly as written, blanks included, because a trailing blank changes the file name.
  std::string call;
  std::string normal;  // file name in the normal mode; empty for kNoAnswer
  std::string single;  // file name in mode "S"; empty for kNoAnswer
};

TEST(WpFileNameTest, CallsGiveTheirFileNames) {
  // In "Q9ASK" the second-to-last character S lies in the group R to T, so the digit is 7 and the
  // name is 7K.WP; mode "S" puts 0 in its place. The group check comes before the mode is looked
  // at, so a call such as "Q1-P" is refused in both modes, and the two expected names in a row are
  // either both filled or both empty.
  const std::vector<NameCase> cases = {
      {"Q1ABC", "WP/1C.WP", "WP/0C.WP"},
      {"Q9ASK", "WP/7K.WP", "WP/0K.WP"},
      {"AB10", "WP/00.WP", "WP/00.WP"},
      {"K9Z", "WP/0Z.WP", "WP/0Z.WP"},
      {"Q1XA", "WP/9A.WP", "WP/0A.WP"},
      {"Q1YB", "WP/9B.WP", "WP/0B.WP"},
      {"Q1ZZ", "WP/9Z.WP", "WP/0Z.WP"},
      {"Q1[A", "WP/9A.WP", "WP/0A.WP"},
      {"Q1\\A", "WP/9A.WP", "WP/0A.WP"},
      {"Q1]A", "WP/9A.WP", "WP/0A.WP"},
      {"Q1^A", "WP/9A.WP", "WP/0A.WP"},
      {"Q1_A", "WP/9A.WP", "WP/0A.WP"},
      {"Q1`A", "WP/9A.WP", "WP/0A.WP"},
      {"Q1aB", "WP/9B.WP", "WP/0B.WP"},
      {"Q1zB", "WP/9B.WP", "WP/0B.WP"},
      {"Q1{B", "", ""},
      {"Q1\x80"
       "A",
       "", ""},
      {"Q1\xFF"
       "A",
       "", ""},
      {"Q1@A", "", ""},
      {"Q1:A", "", ""},
      {"Q1/P", "", ""},
      {"Q1-P", "", ""},
      // Trailing blank: the digit from the call without it, no letter.
      {"Q1ABC ", "WP/1.WP", "WP/0.WP"},
      {"Q1AC  ", "WP/1.WP", "WP/0.WP"},
      {"5 ", "WP/0.WP", "WP/0.WP"},
      // Leading blank: naming looks at the end of the call only.
      {" Q1ABC", "WP/1C.WP", "WP/0C.WP"},
      {" 5", "", ""},
      // One character: it is both the group character and the letter.
      {"5", "WP/05.WP", "WP/05.WP"},
      {"A", "WP/1A.WP", "WP/0A.WP"},
      {"W", "WP/8W.WP", "WP/0W.WP"},
      {"/", "", ""},
      {"", "", ""},
      {" ", "", ""},
      {"   ", "", ""},
      // The letter is used as passed, whatever its value...
      {"Q1Ab", "WP/1b.WP", "WP/0b.WP"},
      {"Q1A\xE9", "WP/1\xE9.WP", "WP/0\xE9.WP"},
      {"Q1A.", "WP/1..WP", "WP/0..WP"},
      {"Q1A\t", "WP/1\t.WP", "WP/0\t.WP"},
      // ...unless it leads out of the directory or no name can hold it.
      {"Q1A/", "", ""},
      {"Q1A\\", "", ""},
      {"Q1A:", "", ""},
      {"Q1A*", "", ""},
      {"Q1A?", "", ""},
      {Bytes("Q1A\0"), "", ""},
  };
  for (const NameCase& c : cases) {
    for (const bool single : {false, true}) {
      const std::string& want = single ? c.single : c.normal;
      std::string name = "untouched";
      const bool named = WpFileName(WpSettings("WP/", single ? "S" : ""), c.call, &name);
      // An empty expected name stands for a refusal, so this one comparison covers calls wrongly
      // refused as well as calls wrongly named.
      EXPECT_EQ(named, !want.empty())
          << "call \"" << Shown(c.call) << "\" mode " << (single ? "S" : "-");
      if (named) {
        EXPECT_EQ(Shown(name), Shown(want)) << "call \"" << Shown(c.call) << "\"";
      }
    }
  }
}

// Every byte as the second-to-last character, against the group table.
TEST(WpFileNameTest, EveryByteGetsItsGroupDigit) {
  // Digits for 30h to 7Ah; '-' marks a byte in no group.
  const std::string groups =
      "0000000000"                   // 0-9
      "-------"                      // : ; < = > ? @
      "11222333444555666777888999"   // A-Z
      "999999"                       // [ \ ] ^ _ `
      "99999999999999999999999999";  // a-z
  // Guards the hand-written table: 10 + 7 + 26 + 6 + 26 is 75 entries, which is 7Bh - 30h. With
  // one character too few or too many, later bytes would be checked against the wrong group.
  ASSERT_EQ(groups.size(), 0x7Bu - 0x30u);
  for (int b = 0; b < 256; ++b) {
    const char want = (b >= 0x30 && b <= 0x7A) ? groups[static_cast<std::size_t>(b - 0x30)] : '-';
    // The closing R is a plain letter, neither blank nor refused, so trimming removes nothing and
    // the tested byte stays second to last even when it is a blank or a NUL. Any refusal must then
    // come from the group check.
    const std::string call = std::string("Q") + static_cast<char>(b) + "R";
    // "E" stands for a mode that is neither empty nor "S" and has to behave like the normal one.
    for (const std::string mode : {"", "S", "E"}) {
      std::string name;
      const bool named = WpFileName(WpSettings("", mode), call, &name);
      if (want == '-') {
        EXPECT_FALSE(named) << "byte " << b << " mode \"" << mode << "\"";
      } else {
        ASSERT_TRUE(named) << "byte " << b;
        const char digit = mode == "S" ? '0' : want;
        EXPECT_EQ(name, std::string(1, digit) + "R.WP") << "byte " << b;
      }
    }
  }
}

// WpPath is joined to the name as it stands, with no separator added: "/VAR/BBS/WP" gives
// "/VAR/BBS/WP1C.WP". A setting that means a directory must therefore end in its own slash.
TEST(WpFileNameTest, PathIsAPlainPrefix) {
  std::string name;
  ASSERT_TRUE(WpFileName(WpSettings(""), "Q1ABC", &name));
  EXPECT_EQ(name, "1C.WP");
  ASSERT_TRUE(WpFileName(WpSettings("/VAR/BBS/WP"), "Q1ABC", &name));
  EXPECT_EQ(name, "/VAR/BBS/WP1C.WP");
  // Backslash and colon are refused only as the last character of a call. In the path they pass
  // through unchanged.
  ASSERT_TRUE(WpFileName(WpSettings("C:\\BBS\\WP\\"), "Q1ABC", &name));
  EXPECT_EQ(name, "C:\\BBS\\WP\\1C.WP");
  // Only "S" itself selects the shared naming.
  ASSERT_TRUE(WpFileName(WpSettings("WP/", "s"), "Q1ABC", &name));
  EXPECT_EQ(name, "WP/1C.WP");
  ASSERT_TRUE(WpFileName(WpSettings("WP/", " "), "Q1ABC", &name));
  EXPECT_EQ(name, "WP/1C.WP");
  // A NUL in the path would name some other file.
  EXPECT_FALSE(WpFileName(WpSettings(Bytes("WP\0/")), "Q1ABC", &name));
}

// --- Fields of a record text ------------------------------------------------

TEST(WpRecordParsingTest, TakeTaggedFieldFollowsTheFieldRules) {
  // The second N~ has a value, but the search stops at the first one, which a blank follows at
  // once. The carriage return after "Words" stays in the L~ result because trimming is a separate
  // step, done by TakeWpFields.
  const std::string record = "C~Q1ABC Q~Q1BBS N~ N~ANN L~Two Words\r ";
  EXPECT_EQ(TakeTaggedField(record, "C~"), "Q1ABC");
  EXPECT_EQ(TakeTaggedField(record, "Q~"), "Q1BBS");
  EXPECT_EQ(TakeTaggedField(record, "N~"), "");  // first one, blank at once
  EXPECT_EQ(TakeTaggedField(record, "Z~"), "");  // absent
  EXPECT_EQ(TakeTaggedField(record, "L~"), "Two Words\r ");
  // A tag is found anywhere, even inside another field's value.
  EXPECT_EQ(TakeTaggedField("C~Q1ABC L~AZ~9 Z~12345 ", "Z~"), "9");
  // Without a closing blank the value runs to the end.
  EXPECT_EQ(TakeTaggedField("C~Q1ABC N~ANN", "N~"), "ANN");
}

TEST(WpRecordParsingTest, TrimTrailingControlsRemovesCodesUpTo32) {
  // Only the end of the text is trimmed, so leading and inner blanks survive. 21h is the lowest
  // code that stays, and bytes from 80h up must count as large values, not as negative ones, or
  // "\xA0" and "\xFF" would be cut off.
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {" ", ""},
      {"ANN", "ANN"},
      {"ANN \r", "ANN"},
      {Bytes("ANN\t\0\x1F \x01"), "ANN"},
      {"A B  ", "A B"},
      {" \rANN", " \rANN"},
      {"ANN\x7F", "ANN\x7F"},
      {"ANN\xA0", "ANN\xA0"},
      {"ANN\xFF\r", "ANN\xFF"},
      {"\x21", "\x21"},
      {"\r\n\t ", ""},
  };
  for (const auto& c : cases) {
    std::string text = c.in;
    TrimTrailingControls(&text);
    EXPECT_EQ(Shown(text), Shown(c.out)) << "from \"" << Shown(c.in) << "\"";
  }
}

TEST(WpRecordParsingTest, CutRecordTextRunsFromMatchToLineFeed) {
  std::string record = "untouched";
  // The match may start in mid-line. The line feed is dropped and one blank is added, while the
  // carriage return before it stays, so the result ends in "\r ".
  EXPECT_EQ(CutRecordText("x C~Q1ABC N~ANN\r\nC~Q1XYZ\r\n", "Q1ABC", &record),
            WpLookupOutcome::kFound);
  EXPECT_EQ(record, "C~Q1ABC N~ANN\r ");
  EXPECT_EQ(CutRecordText("C~Q1ABC N~ANN\nrest", "Q1ABC", &record), WpLookupOutcome::kFound);
  EXPECT_EQ(record, "C~Q1ABC N~ANN ");

  record = "untouched";
  // The call is found, but the text ends before a line feed, so the record may be cut short. That
  // is reported as no answer, not as a call that isn't on file.
  EXPECT_EQ(CutRecordText("C~Q1ABC N~ANN", "Q1ABC", &record), WpLookupOutcome::kNoAnswer);
  EXPECT_EQ(CutRecordText("C~Q1ABD N~ANN\n", "Q1ABC", &record), WpLookupOutcome::kNotFound);
  EXPECT_EQ(CutRecordText("C~q1abc N~ANN\n", "Q1ABC", &record),
            WpLookupOutcome::kNotFound);  // case counts
  // These three bytes do contain the match, yet the length is under kMinWpFileSize, and that check
  // comes first. The result is therefore kNotFound, where a longer text without a line feed would
  // give kNoAnswer.
  EXPECT_EQ(CutRecordText("C~5", "5", &record), WpLookupOutcome::kNotFound);
  EXPECT_EQ(CutRecordText("", "5", &record), WpLookupOutcome::kNotFound);
  // Covers all the unsuccessful cuts since the reset above: none of them may write to the output.
  EXPECT_EQ(record, "untouched");
  EXPECT_EQ(CutRecordText("C~5\n", "5", &record), WpLookupOutcome::kFound);
  EXPECT_EQ(record, "C~5 ");
}

// The cut made piece by piece gives what the cut of the whole text gives,
// wherever the pieces end: a match or a line feed astride two pieces, a
// record over several, pieces shorter than the needle.
TEST(WpRecordParsingTest, CutInPiecesMatchesTheWholeCut) {
  // The texts are chosen for false starts. "CC~~C~Q1ABC" begins the needle several times before
  // the real match, and the call "C~Q1ABC" makes the needle "C~C~Q1ABC", which overlaps itself and
  // matches at offset 2. An empty call leaves the two-byte needle "C~", the shortest there is, so
  // only one byte is carried from piece to piece.
  const struct {
    std::string text;
    std::string call;
  } cases[] = {
      {"x C~Q1ABC N~ANN\r\nC~Q1XYZ\r\n", "Q1ABC"},
      {"C~Q1ABD N~X\nC~Q1AB\nC~Q1ABC N~ANN L~Far Away\nC~Q1ABC N~Second\n", "Q1ABC"},
      {"CC~~C~Q1ABC\n", "Q1ABC"},
      {"C~Q1AXC C~Q1ABC\n", "Q1ABC"},  // first and last byte alike, the middle not
      {"C~Q1ABC N~ANN", "Q1ABC"},
      {"C~Q1ABD N~ANN\n", "Q1ABC"},
      {"C~5", "5"},
      {"C~5\n", "5"},
      {"C~5 ", "5"},
      {"", "5"},
      {"\nC~\n", ""},
      {"C~C~C~Q1ABC", "C~Q1ABC"},
  };
  for (const auto& c : cases) {
    std::string want;
    // The reference is a cut made with a single piece. Its tail is still empty when that piece
    // arrives, so the joining of tail and piece is exercised only by the split cuts below.
    const WpLookupOutcome wantOutcome = CutRecordText(c.text, c.call, &want);
    // Two pieces, split at every position.
    for (std::size_t at = 0; at <= c.text.size(); ++at) {
      WpRecordCut cut;
      BeginRecordCut(c.call, &cut);
      // The first and last split positions make one of the two pieces empty, which must not
      // disturb the search or a record already begun.
      AddToRecordCut(&cut, std::string_view(c.text).substr(0, at));
      AddToRecordCut(&cut, std::string_view(c.text).substr(at));
      std::string got = "untouched";
      EXPECT_EQ(FinishRecordCut(cut, &got), wantOutcome) << Shown(c.text) << " at " << at;
      EXPECT_EQ(got, wantOutcome == WpLookupOutcome::kFound ? want : "untouched")
          << Shown(c.text) << " at " << at;
    }
    // One byte a piece, an empty piece between.
    WpRecordCut cut;
    BeginRecordCut(c.call, &cut);
    // With a seven-byte needle the tail holds at most six bytes, so each match here is completed
    // by joining the tail with a single new byte. The view points at the loop variable, which is
    // enough because AddToRecordCut copies what it keeps.
    for (const char byte : c.text) {
      AddToRecordCut(&cut, std::string_view(&byte, 1));
      // An empty piece must change nothing in any state. Once the record is complete this rests on
      // the early return in AddToRecordCut: without it, a piece lacking a line feed would set
      // `complete` back to false.
      AddToRecordCut(&cut, std::string_view());
    }
    std::string got;
    EXPECT_EQ(FinishRecordCut(cut, &got), wantOutcome) << Shown(c.text);
    if (wantOutcome == WpLookupOutcome::kFound) {
      EXPECT_EQ(got, want) << Shown(c.text);
    }
  }
}

// A record in a file of several pieces, its match astride their border.
TEST(WpRecordParsingTest, CutInPiecesFindsTheRecordAfterManyPieces) {
  const std::string record = "C~Q1ABC N~Ann L~Far Away";
  // The pieces are 8192 bytes long and the needle has seven. Starting at 8186 leaves only its last
  // byte for the second piece, 8191 leaves only its first byte in the first piece, and 8192 starts
  // exactly on the border. 16380 puts four bytes before the next border and three after it.
  for (const std::size_t before : {8186u, 8190u, 8191u, 8192u, 16380u}) {
    // The filler is the needle's first byte, and also its last, so nearly every position is a
    // candidate that only the full comparison can reject. The later record for the same call must
    // not be the one returned.
    const std::string text = std::string(before, 'C') + record + "\r\nC~Q1ABC N~Later\n";
    WpRecordCut cut;
    BeginRecordCut("Q1ABC", &cut);
    for (std::size_t at = 0; at < text.size(); at += 8192)
      AddToRecordCut(&cut, std::string_view(text).substr(at, 8192));
    std::string got;
    ASSERT_EQ(FinishRecordCut(cut, &got), WpLookupOutcome::kFound) << before;
    EXPECT_EQ(got, record + "\r ") << before;
  }
}

struct ParseCase {
  // Names the row in failure messages.
  const char* what;
  std::string fileText;
  std::string call;
  // The rows fill this by position: call, homeBbs, updated, expires, name, zipcode, location.
  // Reordering the members of WpRecord would silently shift the expected values, as they are all
  // strings.
  WpRecord want;
};

TEST(WpRecordParsingTest, RecordsGiveTheirFields) {
  // The needle is a plain prefix, so "C~Q1ABC" also matches a stored "C~Q1ABCD"; asking for "Q1ABC
  // " with a blank rules that out, but also passes over "C~Q1ABC\r". L~ runs to the end of the
  // record and takes in any tags after it. TakeWpFields trims five of the fields but not the call
  // or the home BBS, which is why those two keep a carriage return when they come last.
  const std::vector<ParseCase> cases = {
      {"typical record",
       "C~Q1ABC Q~Q1BBS.#QX.NOAM O~940312 E~950312 N~Ann Z~99901 "
       "L~Sample Town QX\r\n",
       "Q1ABC",
       {"Q1ABC", "Q1BBS.#QX.NOAM", "940312", "950312", "Ann", "99901", "Sample Town QX"}},
      {"fields in another order",
       "C~Q1ABC L~Far Away Z~99901 N~Ann Q~Q1BBS\r\n",
       "Q1ABC",
       {"Q1ABC", "Q1BBS\r", "", "", "Ann", "99901", "Far Away Z~99901 N~Ann Q~Q1BBS"}},
      {"call, home BBS and a two-word place",
       "C~Q1ABC Q~Q1BBS L~Two Words\r\n",
       "Q1ABC",
       {"Q1ABC", "Q1BBS", "", "", "", "", "Two Words"}},
      {"home BBS last keeps its carriage return",
       "C~Q1ABC Q~Q1BBS\r\n",
       "Q1ABC",
       {"Q1ABC", "Q1BBS\r", "", "", "", "", ""}},
      {"call alone keeps its carriage return",
       "C~Q1ABC\r\n",
       "Q1ABC",
       {"Q1ABC\r", "", "", "", "", "", ""}},
      {"updated last is trimmed",
       "C~Q1ABC O~940312\r\n",
       "Q1ABC",
       {"Q1ABC", "", "940312", "", "", "", ""}},
      {"expires last is trimmed",
       "C~Q1ABC E~950312\r\n",
       "Q1ABC",
       {"Q1ABC", "", "", "950312", "", "", ""}},
      {"name last is trimmed", "C~Q1ABC N~Ann\r\n", "Q1ABC", {"Q1ABC", "", "", "", "Ann", "", ""}},
      {"zipcode last is trimmed",
       "C~Q1ABC Z~99901\r\n",
       "Q1ABC",
       {"Q1ABC", "", "", "", "", "99901", ""}},
      {"LF-only line ends",
       "C~Q1XYZ N~Bo\nC~Q1ABC Q~Q1BBS N~Ann L~Two Words\n",
       "Q1ABC",
       {"Q1ABC", "Q1BBS", "", "", "Ann", "", "Two Words"}},
      {"longer stored call first wins",
       "C~Q1ABCD N~Dora L~First\r\nC~Q1ABC N~Ann L~Second\r\n",
       "Q1ABC",
       {"Q1ABCD", "", "", "", "Dora", "", "First"}},
      {"first of two exact matches wins",
       "C~Q1ABC N~Ann\r\nC~Q1ABC N~Bo\r\n",
       "Q1ABC",
       {"Q1ABC", "", "", "", "Ann", "", ""}},
      {"repeated tags: the first gives the value",
       "C~Q1ABC N~Ann N~Bo Q~ONE Q~TWO Z~1 Z~2 L~Here L~There\r\n",
       "Q1ABC",
       {"Q1ABC", "ONE", "", "", "Ann", "1", "Here L~There"}},
      {"match in mid-line, text before it ignored",
       "junk here C~Q1ABC N~Ann\r\n",
       "Q1ABC",
       {"Q1ABC", "", "", "", "Ann", "", ""}},
      {"unknown tags and stray text ignored",
       "C~Q1ABC X~what ever Y~9 N~Ann\r\n",
       "Q1ABC",
       {"Q1ABC", "", "", "", "Ann", "", ""}},
      {"tags followed by a blank give empty values",
       "C~Q1ABC N~ Z~ O~940312 L~\r\n",
       "Q1ABC",
       {"Q1ABC", "", "940312", "", "", "", ""}},
      {"a tag found inside another value",
       "C~Q1ABC L~AN~X N~Ann\r\n",
       "Q1ABC",
       {"Q1ABC", "", "", "", "X", "", "AN~X N~Ann"}},
      {"controls and high bytes in values",
       Bytes("C~Q1ABC N~J\xE9r\xF4me\t Z~\x7F L~Ort\t\x01\0 \r\n"),
       "Q1ABC",
       {"Q1ABC", "", "", "", "J\xE9r\xF4me", "\x7F", "Ort"}},
      {"requested with a trailing blank: exact call only",
       "C~Q1ABCD N~Dora\r\nC~Q1ABC\r\nC~Q1ABC N~Ann\r\n",
       "Q1ABC ",
       {"Q1ABC", "", "", "", "Ann", "", ""}},
      {"requested with a leading blank: blank after the tag",
       "C~Q1ABC N~Ann\r\nC~ Q1ABC N~Bo\r\n",
       " Q1ABC",
       {"", "", "", "", "Bo", "", ""}},
      {"last line with its line feed",
       "C~Q1XYZ\r\nC~Q1ABC N~Ann\n",
       "Q1ABC",
       {"Q1ABC", "", "", "", "Ann", "", ""}},
  };
  for (const ParseCase& c : cases) {
    std::string recordText;
    // A failed cut ends the test here, as the fields of an empty record text would only add
    // misleading failures.
    ASSERT_EQ(CutRecordText(c.fileText, c.call, &recordText), WpLookupOutcome::kFound) << c.what;
    WpRecord got;
    TakeWpFields(recordText, &got);
    EXPECT_EQ(Shown(got.call), Shown(c.want.call)) << c.what;
    EXPECT_EQ(Shown(got.homeBbs), Shown(c.want.homeBbs)) << c.what;
    EXPECT_EQ(Shown(got.updated), Shown(c.want.updated)) << c.what;
    EXPECT_EQ(Shown(got.expires), Shown(c.want.expires)) << c.what;
    EXPECT_EQ(Shown(got.name), Shown(c.want.name)) << c.what;
    EXPECT_EQ(Shown(got.zipcode), Shown(c.want.zipcode)) << c.what;
    EXPECT_EQ(Shown(got.location), Shown(c.want.location)) << c.what;
  }
}

TEST(WpRecordParsingTest, RecordsThatGiveNoRecord) {
  // A carriage return alone doesn't end a record, so that row gives no answer although the call
  // matched. With a blank at either end of the requested call, the blank is part of the needle and
  // must be in the file too. The tag and the call must also be contiguous: a line feed between C
  // and ~ prevents the match.
  const struct {
    const char* what;
    std::string fileText;
    std::string call;
    WpLookupOutcome want;
  } cases[] = {
      {"last line without its line feed", "C~Q1XYZ\r\nC~Q1ABC N~Ann", "Q1ABC",
       WpLookupOutcome::kNoAnswer},
      {"last line ends in CR alone", "C~Q1ABC N~Ann\r", "Q1ABC", WpLookupOutcome::kNoAnswer},
      {"leading blank, record without one", "C~Q1ABC N~Ann\r\n", " Q1ABC",
       WpLookupOutcome::kNotFound},
      {"trailing blank, only longer calls stored", "C~Q1ABCD N~Ann\r\nC~Q1ABC\r\n", "Q1ABC ",
       WpLookupOutcome::kNotFound},
      {"call in another field only", "C~Q1XYZ N~Q1ABC\r\n", "Q1ABC", WpLookupOutcome::kNotFound},
      {"tag split by a line end", "C\n~Q1ABC\n", "Q1ABC", WpLookupOutcome::kNotFound},
  };
  for (const auto& c : cases) {
    std::string recordText;
    EXPECT_EQ(CutRecordText(c.fileText, c.call, &recordText), c.want) << c.what;
  }
}

// Every prefix of a file, as if the file were cut off at that length.
TEST(WpRecordParsingTest, TruncatedAtEveryLength) {
  const std::string full =
      "Q~no call here\r\n"
      "C~Q1XYZ Q~Q1BBS N~Bo L~Elsewhere\r\n"
      "C~Q1ABC Q~Q1BBS O~940312 E~950312 N~Ann Z~99901 L~Two Words\r\n"
      "C~Q1ABC N~Later\r\n";
  const std::string call = "Q1ABC";
  // This finds the third line, at offset 50. The lines before it contain Q~ and another C~ record,
  // so the search has to pass over both.
  const std::size_t match = full.find("C~" + call);
  const std::size_t lineFeed = full.find('\n', match);
  std::string fullRecord;
  ASSERT_EQ(CutRecordText(full, call, &fullRecord), WpLookupOutcome::kFound);
  WpRecord want;
  TakeWpFields(fullRecord, &want);
  EXPECT_EQ(want.location, "Two Words");

  for (std::size_t n = 0; n <= full.size(); ++n) {
    const std::string text = full.substr(0, n);
    std::string recordText;
    const WpLookupOutcome got = CutRecordText(text, call, &recordText);
    WpLookupOutcome expected = WpLookupOutcome::kFound;
    // In numbers: the match starts at 50 and its seven bytes are complete at length 57, so lengths
    // 0 to 56 find nothing. The line feed is at offset 110, so lengths 57 to 110 have the match
    // without its end, and from 111 on the record is whole.
    if (n < kMinWpFileSize || n < match + 2 + call.size())
      expected = WpLookupOutcome::kNotFound;
    else if (n <= lineFeed)
      expected = WpLookupOutcome::kNoAnswer;
    ASSERT_EQ(got, expected) << "length " << n;
    if (got != WpLookupOutcome::kFound) continue;
    WpRecord record;
    TakeWpFields(recordText, &record);
    // Whatever follows the record's line feed must make no difference, so each longer prefix has
    // to give the same fields as the full text.
    EXPECT_EQ(record.call, want.call) << n;
    EXPECT_EQ(record.homeBbs, want.homeBbs) << n;
    EXPECT_EQ(record.updated, want.updated) << n;
    EXPECT_EQ(record.expires, want.expires) << n;
    EXPECT_EQ(record.name, want.name) << n;
    EXPECT_EQ(record.zipcode, want.zipcode) << n;
    EXPECT_EQ(record.location, want.location) << n;
  }

  // Every prefix of the record line alone, given a line feed: the fields
  // follow the rules on whatever is left, without reading past the text.
  const std::string line = full.substr(match, lineFeed - match);
  // Starts at seven bytes, the shortest prefix that still holds the whole needle. Shorter ones
  // would not be found at all.
  for (std::size_t n = 2 + call.size(); n <= line.size(); ++n) {
    std::string recordText;
    ASSERT_EQ(CutRecordText(line.substr(0, n) + "\n", call, &recordText), WpLookupOutcome::kFound);
    WpRecord record;
    TakeWpFields(recordText, &record);
    // These are the five fields that TakeWpFields trims, so a value that isn't empty must end in a
    // code above 32. The call and the home BBS are left out because they aren't trimmed.
    for (const std::string* v :
         {&record.updated, &record.expires, &record.name, &record.zipcode, &record.location}) {
      if (!v->empty()) {
        EXPECT_GT(static_cast<unsigned char>(v->back()), 0x20);
      }
      // A value must be a contiguous part of the line that was given. An empty value passes, as an
      // empty string is found at offset 0.
      EXPECT_NE(line.substr(0, n).find(*v), std::string::npos) << n;
    }
    // Location is missing here on purpose: it is the one field that may contain blanks, as in "Two
    // Words".
    for (const std::string* v : {&record.call, &record.homeBbs, &record.updated, &record.expires,
                                 &record.name, &record.zipcode}) {
      EXPECT_EQ(v->find(' '), std::string::npos) << n;
    }
  }
}

// --- Reading real files -----------------------------------------------------

class WpFindRecordFilesTest : public ::testing::Test {
 protected:
  // Tests below replace entries of `Platform()`. GoogleTest runs TearDown even after a failed
  // ASSERT, so a replaced call can't leak into the next test.
  void TearDown() override { RestoreLinuxPlatform(); }
  // The closing slash is needed because WpPath is only a prefix. Without it, "1C.WP" would become
  // "WP1C.WP" in the parent directory.
  std::string Path() const { return dir_.path + "/WP/"; }
  // The directory exists but starts out empty, so a lookup in an untouched fixture means a missing
  // file, not a missing directory.
  void SetUp() override { MakeDirectory(dir_.path + "/WP"); }
  WpLookupOutcome Find(const std::string& call, WpRecord* record,
                       const std::string& mode = "") const {
    return FindWpRecord(WpSettings(Path(), mode), call, record);
  }
  TempDir dir_;
};

TEST_F(WpFindRecordFilesTest, FindsTheRecordInItsFile) {
  const std::string bytes = "C~Q1XYZ N~Bo\r\nC~Q1ABC Q~Q1BBS O~940312 N~Ann L~Two Words\r\n";
  WriteFile(Path() + "1C.WP", bytes);
  // The same call is stored under the shared name with a different value, so the name that comes
  // back tells which of the two files was read.
  WriteFile(Path() + "0C.WP", "C~Q1ABC N~Shared\r\n");
  WpRecord record;
  ASSERT_EQ(Find("Q1ABC", &record), WpLookupOutcome::kFound);
  EXPECT_EQ(record.call, "Q1ABC");
  EXPECT_EQ(record.homeBbs, "Q1BBS");
  EXPECT_EQ(record.updated, "940312");
  EXPECT_EQ(record.name, "Ann");
  EXPECT_EQ(record.location, "Two Words");
  // Reuses the filled record: a successful lookup replaces it as a whole, so no field of the
  // earlier result remains.
  ASSERT_EQ(Find("Q1ABC", &record, "S"), WpLookupOutcome::kFound);
  EXPECT_EQ(record.name, "Shared");
  EXPECT_EQ(ReadFile(Path() + "1C.WP"), bytes);
}

TEST_F(WpFindRecordFilesTest, TrailingBlankReadsTheDigitOnlyFile) {
  // A decoy: the digit comes from the trimmed call, but the last character is taken untrimmed.
  // "Q1ABC " therefore leads to 1.WP, and this file must not be read.
  WriteFile(Path() + "1C.WP", "C~Q1ABC N~Wrong\r\n");
  WriteFile(Path() + "1.WP", "C~Q1ABCD N~Dora\r\nC~Q1ABC N~Ann\r\n");
  WpRecord record;
  ASSERT_EQ(Find("Q1ABC ", &record), WpLookupOutcome::kFound);
  EXPECT_EQ(record.name, "Ann");
}

TEST_F(WpFindRecordFilesTest, NamesResolveWithoutRegardToCase) {
  // A separate directory is used because the fixture's own already holds an upper-case WP, which
  // would match the path exactly and hide the lower-case one.
  TempDir lower;
  MakeDirectory(lower.path + "/wp");
  const Settings settings = WpSettings(lower.path + "/WP/");
  WriteFile(lower.path + "/wp/1c.wp", "C~Q1ABC N~Ann\r\n");
  WpRecord record;
  ASSERT_EQ(FindWpRecord(settings, "Q1ABC", &record), WpLookupOutcome::kFound);
  EXPECT_EQ(record.name, "Ann");
  // Of several case variants, the first in byte order.
  WriteFile(lower.path + "/wp/1C.wp", "C~Q1ABC N~Bo\r\n");
  // Upper-case C (43h) sorts before lower-case c (63h), so 1C.wp now comes ahead of 1c.wp.
  ASSERT_EQ(FindWpRecord(settings, "Q1ABC", &record), WpLookupOutcome::kFound);
  EXPECT_EQ(record.name, "Bo");
  // An exact match wins.
  MakeDirectory(lower.path + "/WP");
  WriteFile(lower.path + "/WP/1C.WP", "C~Q1ABC N~Exact\r\n");
  ASSERT_EQ(FindWpRecord(settings, "Q1ABC", &record), WpLookupOutcome::kFound);
  EXPECT_EQ(record.name, "Exact");
  // A missing file in a lower-case directory is simply not on file.
  EXPECT_EQ(FindWpRecord(WpSettings(lower.path + "/WP/"), "Q1ABD", &record),
            WpLookupOutcome::kNotFound);
  EXPECT_EQ(testing::ListDirectory(lower.path + "/wp"),
            (std::vector<std::string>{"1C.wp", "1c.wp"}));
}

TEST_F(WpFindRecordFilesTest, FileSizeLimits) {
  // The record on the last line of a file of exactly `size` bytes.
  auto fileOf = [](std::size_t size) {
    const std::string record = "C~Q1ABC N~Ann\r\n";
    std::string text;
    // Adds 16-byte lines while there is room and then one shorter line that fills the rest
    // exactly. The condition guarantees at least one byte of room, so `room - 1` can't wrap. For
    // 8200 bytes the 15-byte record leaves 8185 to fill: 511 full lines and a last one of 9 bytes.
    while (text.size() + record.size() < size) {
      const std::size_t room = size - record.size() - text.size();
      text += room >= 16 ? std::string(14, 'x') + "\r\n" : std::string(room - 1, 'x') + "\n";
    }
    return text + record;
  };
  // The limit is inclusive: 32767 bytes are searched, 32768 are not. In a file over the limit the
  // record is present all the same, but FindWpRecord gives no answer before it looks at the cut.
  const struct {
    std::size_t size;
    WpLookupOutcome want;
  } cases[] = {
      {15, WpLookupOutcome::kFound},
      {8200, WpLookupOutcome::kFound},  // the record astride the file's first 8192 bytes
      {kMaxWpFileSize - 1, WpLookupOutcome::kFound},
      {kMaxWpFileSize, WpLookupOutcome::kFound},
      {kMaxWpFileSize + 1, WpLookupOutcome::kNoAnswer},
      {100000, WpLookupOutcome::kNoAnswer},
  };
  for (const auto& c : cases) {
    const std::string text = fileOf(c.size);
    // Checks the helper itself, since a file one byte off would test the wrong side of the limit.
    ASSERT_EQ(text.size(), c.size);
    WriteFile(Path() + "1C.WP", text);
    WpRecord record;
    EXPECT_EQ(Find("Q1ABC", &record), c.want) << c.size << " bytes";
    if (c.want == WpLookupOutcome::kFound) {
      EXPECT_EQ(record.name, "Ann");
    }
    EXPECT_EQ(ReadFile(Path() + "1C.WP"), text);
  }
}

TEST_F(WpFindRecordFilesTest, ShortFilesHoldNoRecord) {
  const struct {
    std::string text;
    WpLookupOutcome want;
  } cases[] = {
      {"", WpLookupOutcome::kNotFound},     {"C~", WpLookupOutcome::kNotFound},
      {"C~5", WpLookupOutcome::kNotFound},   // 3 bytes, not searched
      {"C~5\n", WpLookupOutcome::kFound},    // 4 bytes
      {"C~5 ", WpLookupOutcome::kNoAnswer},  // 4 bytes, no line feed
  };
  for (const auto& c : cases) {
    // The call "5" supplies both parts of the name: group digit 0 and letter 5.
    WriteFile(Path() + "05.WP", c.text);
    WpRecord record;
    EXPECT_EQ(Find("5", &record), c.want) << Shown(c.text);
    if (c.want == WpLookupOutcome::kFound) {
      EXPECT_EQ(record.call, "5");
    }
  }
}

TEST_F(WpFindRecordFilesTest, MissingFileAndMissingDirectoryDiffer) {
  WpRecord record;
  record.name = "kept";
  // The file is missing but its directory can be listed, which is what makes this a definite "not
  // found". In the two lookups that follow, the directory itself is absent and nothing can be said
  // about the call.
  EXPECT_EQ(Find("Q1ABC", &record), WpLookupOutcome::kNotFound);
  EXPECT_EQ(record.name, "kept");
  EXPECT_EQ(FindWpRecord(WpSettings(dir_.path + "/NOWHERE/"), "Q1ABC", &record),
            WpLookupOutcome::kNoAnswer);
  EXPECT_EQ(FindWpRecord(WpSettings(dir_.path + "/WP/DEEPER/"), "Q1ABC", &record),
            WpLookupOutcome::kNoAnswer);
  // A plain file where a directory should be.
  WriteFile(dir_.path + "/FLAT", "C~Q1ABC\r\n");
  EXPECT_EQ(FindWpRecord(WpSettings(dir_.path + "/FLAT/"), "Q1ABC", &record),
            WpLookupOutcome::kNoAnswer);
  // Nothing is created by a lookup.
  EXPECT_TRUE(testing::ListDirectory(Path()).empty());
  EXPECT_EQ(testing::ListDirectory(dir_.path), (std::vector<std::string>{"FLAT", "WP"}));
}

TEST_F(WpFindRecordFilesTest, FilesThatCannotBeReadGiveNoAnswer) {
  WpRecord record;
  // The name differs in case from 1C.WP but still resolves to this directory. FindWpRecord then
  // refuses it by its file type, before any attempt to open it.
  MakeDirectory(Path() + "1c.wp");
  EXPECT_EQ(Find("Q1ABC", &record), WpLookupOutcome::kNoAnswer);

  WriteFile(Path() + "1D.WP", "C~Q1ABD N~Ann\r\n");
  // Shows that the file is readable to begin with, so the failures below can only come from the
  // replaced calls.
  ASSERT_EQ(Find("Q1ABD", &record), WpLookupOutcome::kFound);
  Platform().read = [](int, void*, size_t) -> ssize_t {
    errno = EIO;
    return -1;
  };
  EXPECT_EQ(Find("Q1ABD", &record), WpLookupOutcome::kNoAnswer);
  // The real read comes back before open is broken, so that each failure is tested by itself.
  Platform().read = LinuxPlatform().read;
  Platform().open = [](const char*, int, mode_t) -> int {
    errno = EACCES;
    return -1;
  };
  EXPECT_EQ(Find("Q1ABD", &record), WpLookupOutcome::kNoAnswer);
}

TEST_F(WpFindRecordFilesTest, ListingFailureIsNoAnswerForMissingFile) {
  WpRecord record;
  // This call returns the error number itself instead of -1 with errno. Any nonzero result means a
  // variant of the name could exist unseen, so absence can't be reported.
  Platform().listDirectory = [](const char*, std::vector<std::string>*) -> int { return EACCES; };
  EXPECT_EQ(Find("Q1ABC", &record), WpLookupOutcome::kNoAnswer);
  Platform().listDirectory = LinuxPlatform().listDirectory;
  // With the listing restored the same lookup gives "not found", so the listing alone made the
  // difference.
  EXPECT_EQ(Find("Q1ABC", &record), WpLookupOutcome::kNotFound);
}

TEST_F(WpFindRecordFilesTest, FailuresThrownInsideStayInside) {
  WriteFile(Path() + "1C.WP", "C~Q1ABC N~Ann\r\n");
  WpRecord record;
  // Two unrelated types are thrown, here a standard exception and below the program's own
  // RunTimeError, because FindWpRecord has to stop both with its catch-all.
  Platform().read = [](int, void*, size_t) -> ssize_t { throw std::bad_alloc(); };
  EXPECT_EQ(Find("Q1ABC", &record), WpLookupOutcome::kNoAnswer);
  Platform().read = [](int, void*, size_t) -> ssize_t { throw RunTimeError{kDeviceIoError}; };
  EXPECT_EQ(Find("Q1ABC", &record), WpLookupOutcome::kNoAnswer);
  Platform().read = LinuxPlatform().read;
  // The file was closed on the way out: nothing is left open.
  EXPECT_EQ(CloseAllFiles(), 0);
  EXPECT_EQ(Find("Q1ABC", &record), WpLookupOutcome::kFound);
}

TEST_F(WpFindRecordFilesTest, OpensReadOnlyAndNeverWrites) {
  const std::string bytes = "C~Q1ABC N~Ann\r\n";
  WriteFile(Path() + "1C.WP", bytes);
  // Static because the replacement lambda has no captures. It keeps its contents if the test is
  // repeated in one process, hence the clear.
  static std::vector<int> flagsSeen;
  flagsSeen.clear();
  Platform().open = [](const char* path, int flags, mode_t mode) -> int {
    flagsSeen.push_back(flags);
    return LinuxPlatform().open(path, flags, mode);
  };
  Platform().write = [](int, const void*, size_t) -> ssize_t {
    ADD_FAILURE() << "write during a lookup";
    errno = EBADF;
    return -1;
  };
  WpRecord record;
  EXPECT_EQ(Find("Q1ABC", &record), WpLookupOutcome::kFound);
  // This call leads to 1X.WP, which doesn't exist. The attempt to open it is the second entry in
  // `flagsSeen`, so a miss is checked for its flags too.
  EXPECT_EQ(Find("Q1ABX", &record), WpLookupOutcome::kNotFound);
  ASSERT_EQ(flagsSeen.size(), 2u);
  for (int flags : flagsSeen) {
    // The access mode is a small number, not a set of bits, and O_RDONLY is 0 on Linux. It has to
    // be masked out and compared, as testing for a bit could not detect it.
    EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
    EXPECT_EQ(flags & (O_CREAT | O_TRUNC | O_APPEND), 0);
  }
  EXPECT_EQ(ReadFile(Path() + "1C.WP"), bytes);
  EXPECT_EQ(testing::ListDirectory(Path()), std::vector<std::string>{"1C.WP"});
}

TEST_F(WpFindRecordFilesTest, RefusedCallsOpenNothing) {
  static int opens;
  opens = 0;
  Platform().open = [](const char* path, int flags, mode_t mode) -> int {
    ++opens;
    return LinuxPlatform().open(path, flags, mode);
  };
  // Counted together with the opens, because a refused call must be turned away on its characters
  // alone, before the file system is asked about a name.
  Platform().stat = [](const char* path, struct stat* st) -> int {
    ++opens;
    return LinuxPlatform().stat(path, st);
  };
  WpRecord record;
  // "Q1/P" and "Q1-P" fail on the group character, the next five on the last character, and the
  // empty and blank calls because nothing is left after trimming.
  for (const std::string call :
       {"Q1/P", "Q1-P", "Q1A/", "Q1A*", "Q1A?", "Q1A:", "Q1A\\", "", " "}) {
    EXPECT_EQ(Find(call, &record), WpLookupOutcome::kNoAnswer) << call;
    // Mode "S" would not need the group digit, but a call without one is refused before the mode
    // is applied.
    EXPECT_EQ(Find(call, &record, "S"), WpLookupOutcome::kNoAnswer) << call;
  }
  EXPECT_EQ(opens, 0);
}

}  // namespace
}  // namespace kestro
