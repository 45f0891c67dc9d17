/*
 * Checks the list reader from text to finished rows, mostly by flattening rows and reports into
 * strings and comparing those. The cases cover how fields map to a row, which rows are refused and
 * under what heading, and lines cut short. Others feed the same text in different pieces, or read
 * it from real files in a temporary directory, as text and as a zip. The last test covers the byte
 * check that decides which rows are noted as odd.
 */
#include "samd/ised.h"

#include <gtest/gtest.h>

#include "samd/ascii.h"
#include "samd/samd_testing.h"

namespace samd {
namespace {

using testing::TempDir;
using testing::WriteFile;
using testing::WriteZip;

// The 18 column names with a CR LF end. The reader knows this line by its first field, "callsign",
// and drops it uncounted.
const char kHeader[] =
    "callsign;first_name;surname;address_line;city;prov_cd;postal_code;qual_a;qual_b;qual_c;"
    "qual_d;qual_e;club_name;club_name_2;club_address;club_city;club_prov_cd;club_postal_code\r\n";

// Puts the first name before the last, unlike the order in IsedRow, and adds "|club" only for a
// club, so a personal row that turned into a club row shows in a comparison.
std::string Describe(const IsedRow& r) {
  return r.call + "|" + r.licenceClass + "|" + r.firstName + "|" + r.lastName + "|" + r.street +
         "|" + r.city + "|" + r.state + "|" + r.zip + (r.club ? "|club" : "");
}

// One line per non-zero count, with notes marked as such. An empty string therefore means that
// nothing was passed over and nothing was read in a tolerant way.
std::string Report(const IsedList& list) {
  std::vector<std::pair<std::string, std::uint64_t>> skipped, notes;
  IsedListReport(list, &skipped, &notes);
  std::string out;
  for (const auto& [what, n] : skipped) out += std::to_string(n) + " " + what + "\n";
  for (const auto& [what, n] : notes) out += "note " + std::to_string(n) + " " + what + "\n";
  return out;
}

TEST(IsedList, RowsBecomeLicenceRows) {
  struct Case {
    const char* line;
    const char* row;
  };
  // Each line must hold exactly 17 separators, or it would be refused for its number of fields
  // before its content was looked at. The loop below adds the line end.
  const Case cases[] = {
      {"VA3QAA;Alice;Sample;12 Example Street;Ottawa;ON;K1A0B1;A;;;;;;;;;;",
       "VA3QAA|B|ALICE|SAMPLE|12 EXAMPLE STREET|OTTAWA|ON|K1A0B1"},
      // Advanced wins over Honours, Honours over Basic; Morse alone is no class.
      {"VE3QAB;Bruno;Exemple;45 Rue Fictive;Gatineau;QC;J8X3X4;A;B;;D;;;;;;;",
       "VE3QAB|D|BRUNO|EXEMPLE|45 RUE FICTIVE|GATINEAU|QC|J8X3X4"},
      {"VE7QAE;Evan;Testcase;1 Mock Ave;Vancouver;BC;V6B1A1;A;;;;E;;;;;;",
       "VE7QAE|H|EVAN|TESTCASE|1 MOCK AVE|VANCOUVER|BC|V6B1A1"},
      {"VE7QAX;Old;Timer;;;BC;;;B;C;;;;;;;;", "VE7QAX||OLD|TIMER|||BC|"},
      // Latin-1 and UTF-8 accents fold as ULS names do.
      {"VE2QAC;H\xe9l\xe8ne;C\xf4t\xe9;7 Chemin du Lac;Qu\xe9"
       "bec;QC;G1R4S9;A;;;;E;;;;;;",
       "VE2QAC|H|HELENE|COTE|7 CHEMIN DU LAC|QUEBEC|QC|G1R4S9"},
      {"VE2QAD;Fran\xc3\xa7ois;L\xc3\xa9vesque;;Montr\xc3\xa9"
       "al;QC;H2X 1Y4;A;;;;;;;;;;",
       "VE2QAD|B|FRANCOIS|LEVESQUE||MONTREAL|QC|H2X1Y4"},
      // A club: its name (both parts), address, city, province, code.
      {"ve6qaf;;;;;;;A;;;;;Fictional Amateur Radio Club;of Calgary;200 Club Road;Calgary;AB;"
       "t2p 1j9",
       "VE6QAF|B||FICTIONAL AMATEUR RADIO CLUB OF CALGARY|200 CLUB ROAD|CALGARY|AB|T2P1J9|club"},
      {" VO1QAG ; Grace ;Dummy;3 Harbour Lane;St. John's;NL;A1C5M2;A;;;;;;;;;;",
       "VO1QAG|B|GRACE|DUMMY|3 HARBOUR LANE|ST. JOHN'S|NL|A1C5M2"},
  };
  for (const Case& c : cases) {
    IsedList list;
    ParseIsedList(std::string(kHeader) + c.line + "\r\n", 20261225, &list);
    // ASSERT rather than EXPECT, because the next check indexes row 0, which must exist.
    ASSERT_EQ(list.rows.size(), 1u) << c.line;
    EXPECT_EQ(Describe(list.rows[0]), c.row);
    // An empty report also shows that the header was not counted as a bad call.
    EXPECT_EQ(Report(list), "") << c.line;
  }
}

TEST(IsedList, BadRowsAreCountedAndNamed) {
  // Eight lines after the header: six are passed over, each for a different reason, and two are
  // kept. The second VA3QAA is a good row by itself and is dropped only when the rows are sorted.
  const std::string text = std::string(kHeader) +
                           "VA3QAA;Alice;Sample;12 Example Street;Ottawa;ON;K1A0B1;A;;;;;;;;;;\n"
                           "VE3CUT;Cut;Short;1 Road;Ottawa;ON\n"
                           "VE3MNY;Too;Many;1 Road;Ottawa;ON;K1A0B1;A;;;;;;;;;;;extra\n"
                           ";Nobody;Here;1 Road;Ottawa;ON;K1A0B1;A;;;;;;;;;;\n"
                           "VE3TOOLONG;Long;Call;1 Road;Ottawa;ON;K1A0B1;A;;;;;;;;;;\n"
                           "VA3QAA;Second;Holder;2 Road;Ottawa;ON;K1A0B2;A;;;;;;;;;;\n"
                           "\n"
                           "VE3ODD;Od\x81;Byte;1 Road;Ottawa;ON;K1A0B1;A;;;;;;;;;;\n";
  IsedList list;
  ParseIsedList(text, 0, &list);
  ASSERT_EQ(list.rows.size(), 2u);
  // The first row of a call repeated wins; the odd byte reads as "?".
  EXPECT_EQ(Describe(list.rows[0]), "VA3QAA|B|ALICE|SAMPLE|12 EXAMPLE STREET|OTTAWA|ON|K1A0B1");
  EXPECT_EQ(Describe(list.rows[1]), "VE3ODD|B|OD?|BYTE|1 ROAD|OTTAWA|ON|K1A0B1");
  EXPECT_EQ(Report(list),
            "1 amateur_delim.txt: rows of fewer than 18 fields (VE3CUT)\n"
            "1 amateur_delim.txt: rows of more than 18 fields (VE3MNY)\n"
            "1 amateur_delim.txt: rows without a call sign\n"
            "1 amateur_delim.txt: unusable call signs (VE3TOOLONG)\n"
            "1 amateur_delim.txt: calls given again (VA3QAA)\n"
            "1 amateur_delim.txt: empty lines\n"
            "note 1 amateur_delim.txt: rows with bytes neither UTF-8 nor Latin-1, read as \"?\" "
            "(VE3ODD)\n");
}

// A row cut at any byte is either refused for too few fields or read with its first 17 fields
// whole; only the postal code at the end can come out shorter.
TEST(IsedList, CutAtEveryLengthNeverShiftsAField) {
  const std::string row =
      "VE2QAC;H\xe9l\xe8ne;C\xf4t\xe9;7 Chemin;Qu\xe9"
      "bec;QC;G1R4S9;A;;;;E;Club;Two;Addr;City;QC;G1R4S9";
  for (std::size_t n = 0; n <= row.size(); ++n) {
    IsedList list;
    ParseIsedList(std::string(kHeader) + row.substr(0, n), 0, &list);
    // The separators left in the cut row plus one, the same count the reader makes. "VE2QAC;H" has
    // one separator and so two fields.
    const std::size_t fields =
        static_cast<std::size_t>(
            std::count(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(n), ';')) +
        1;
    if (fields < kIsedFields) {
      EXPECT_TRUE(list.rows.empty()) << n;
      // At n == 0 nothing follows the header's line end, so there is no line to count. From one
      // byte on there is a single unfinished line, which Finish parses.
      EXPECT_EQ(list.fewFields.count, n == 0 ? 0u : 1u) << n;
    } else {
      ASSERT_EQ(list.rows.size(), 1u) << n;
      EXPECT_EQ(list.rows[0].call, "VE2QAC");
      // The row names both a person and a club. Once all 18 fields are there, the club's two name
      // parts win over the surname.
      EXPECT_EQ(list.rows[0].lastName, "CLUB TWO");
    }
  }
}

// Everything the list holds, to compare two readings.
std::string Whole(const IsedList& list) {
  // The digest is part of the comparison, so a piece digested twice or left out would show even
  // where the rows came out equal.
  std::string out = std::to_string(list.date) + " " + std::to_string(list.digest) + "\n";
  for (std::size_t i = 0; i < list.rows.size(); ++i) out += Describe(list.rows[i]) + "\n";
  return out + Report(list);
}

// The text in pieces reads as the whole text does, wherever it is cut:
// within a field, a CR LF, a UTF-8 accent, the header.
TEST(IsedList, PiecesReadAsTheWholeText) {
  // The text mixes CR LF with a bare LF and holds a short row, an empty line and a repeated call.
  // Its last row has no line end, so that row depends on Finish.
  const std::string text = std::string(kHeader) +
                           "VE2QAC;H\xc3\xa9l\xc3\xa8ne;C\xf4t\xe9;7 Chemin;Qu\xe9"
                           "bec;QC;G1R4S9;A;;;;E;;;;;;\r\n"
                           "VE3CUT;Cut\r\n"
                           "\r\n"
                           "VA3QAA;Alice;Sample;12 Example Street;Ottawa;ON;K1A 0B1;A;;;;;;;;;;\n"
                           "VE2QAC;Second;Holder;;;QC;;A;;;;;;;;;;\r\n"
                           "VE6QAF;;;;;;;A;;;;;Club;Two;Addr;City;AB;T2P1J9";
  IsedList whole;
  ParseIsedList(text, 20261225, &whole);
  // VA3QAA, the first VE2QAC and VE6QAF remain; VE3CUT is too short and the second VE2QAC is a
  // repeat.
  ASSERT_EQ(whole.rows.size(), 3u);
  const std::string expected = Whole(whole);
  // Both ends are included, so the first or the second piece is empty once each.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    IsedList list;
    // `cut` is passed as the size, which is wrong for all but the last cut: the size must affect
    // only the room reserved, not the result.
    IsedListReader reader(20261225, cut, &list);
    reader.Add(std::string_view(text).substr(0, cut));
    reader.Add(std::string_view(text).substr(cut));
    reader.Finish();
    EXPECT_EQ(Whole(list), expected) << "cut at " << cut;
  }
  IsedList bytes;
  IsedListReader reader(20261225, 0, &bytes);
  // One byte a piece is the hardest cut: every line is gathered in the reader's partial line, and
  // none is parsed straight from a piece.
  for (char c : text) reader.Add(std::string_view(&c, 1));
  reader.Finish();
  EXPECT_EQ(Whole(bytes), expected);
}

TEST(IsedList, ReadsTheZipOrTheText) {
  TempDir dir;
  const std::string text = std::string(kHeader) + "VA3QAA;A;B;;;ON;K1A0B1;A;;;;;;;;;;\r\n";
  WriteFile(dir.File("amateur_delim.txt"), text);
  // The list is the second member here, so it has to be found by name and not by place.
  WriteZip(dir.File("amateur_delim.zip"),
           {{"readme_amat_delim.txt", "fields"}, {"amateur_delim.txt", text}});
  WriteZip(dir.File("other.zip"), {{"readme_amat_delim.txt", "fields"}});
  // Starts with the zip signature, so it takes the zip path and fails there instead of being read
  // as a text list.
  WriteFile(dir.File("broken.zip"), "PK\x03\x04 and no more");
  for (const char* name : {"amateur_delim.txt", "amateur_delim.zip"}) {
    IsedList list;
    std::string error;
    ASSERT_TRUE(ReadIsedList(dir.File(name), &list, &error)) << error;
    ASSERT_EQ(list.rows.size(), 1u) << name;
    EXPECT_EQ(list.rows[0].call, "VA3QAA");
    // Only the presence of a date is checked, since its value comes from the files just written.
    EXPECT_NE(list.date, 0);
  }
  IsedList list;
  std::string error;
  EXPECT_FALSE(ReadIsedList(dir.File("other.zip"), &list, &error));
  EXPECT_EQ(error, dir.File("other.zip") +
                       " holds no amateur_delim.txt (is it ISED's amateur_delim.zip?)");
  EXPECT_FALSE(ReadIsedList(dir.File("broken.zip"), &list, &error));
  // Only the fixed part of the message is compared; the reason in brackets after it is libzip's
  // own wording.
  EXPECT_NE(error.find("is not a whole zip file"), std::string::npos) << error;
  EXPECT_FALSE(ReadIsedList(dir.File("missing.txt"), &list, &error));
}

TEST(IsUtf8OrLatin1, TellsControlBytesFromText) {
  EXPECT_TRUE(IsUtf8OrLatin1("plain"));
  // Not valid UTF-8, since F4h would need continuation bytes after it, but both high bytes are
  // letters in Latin-1.
  EXPECT_TRUE(IsUtf8OrLatin1("C\xf4t\xe9"));          // Latin-1
  EXPECT_TRUE(IsUtf8OrLatin1("C\xc3\xb4t\xc3\xa9"));  // UTF-8
  // 81h cannot stand alone in UTF-8, and in Latin-1 it falls among the control codes 80h to 9Fh.
  EXPECT_FALSE(IsUtf8OrLatin1("a\x81z"));
  // The upper end of that control range.
  EXPECT_FALSE(IsUtf8OrLatin1("\x9f"));
  EXPECT_FALSE(IsUtf8OrLatin1("\xe2\x82"));  // a cut UTF-8 sequence leaves 82h alone
}

}  // namespace
}  // namespace samd
