/*
 * Checks the answer text for a call at two levels. The layout tests pass hand-made records and SAM
 * outputs straight to LayoutCallAnswer and compare whole answers or single rows, character by
 * character. The BuildCallAnswer tests write small White Pages files into a temporary directory
 * and run the real lookup, first without SAM and then with FakeSam put in place of the SAM API.
 * Platform functions, the SAM exchange and FakeSam's static members are shared by the whole
 * process, so the fixtures set them up before each test and restore the replaced functions after
 * it.
 */
#include <cerrno>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/text.h"
#include "kestro/errors/errors.h"
#include "kestro/sam/sam_api.h"
#include "kestro/sam/sam_record.h"
#include "kestro/whitepages/build_answer.h"
#include "kestro/whitepages/find_record.h"
#include "platform/platform.h"
#include "samapi/api.h"
#include "samapi/record.h"
#include "testing/testing.h"

namespace kestro {
namespace {

using testing::MakeDirectory;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Each value is shorter than 28 characters, so in the two-column answer none is cut and each is
// followed by blanks. Tests change single fields to reach the limits.
WpRecord SampleRecord() {
  WpRecord r;
  r.call = "Q1ABC";
  r.homeBbs = "Q1BBS.#QX.NOAM";
  r.updated = "940312";
  r.expires = "950312";
  r.name = "Ann";
  r.zipcode = "99901";
  r.location = "Sample Town QX";
  return r;
}

// Every SAM output set, as for a call that SAM knows with all its data.
SamDescription FullSam() {
  SamDescription s;
  s.SamName = "ANN Q SAMPLE ";
  s.SamLocation = "1 EXAMPLE RD SAMPLETOWN QX ";
  s.SamLicenceClass = "Extra";
  s.SamZip = "99901 ";
  // The layout reads these slots by number: 1 is the Born row, 2 First on, 3 the right-hand
  // Expires, 5 the old call, 6 the county and 7 the edit mark. Slot 4 is not shown, so it stays
  // unset.
  s.SamDetails[1] = "Mar 5, 1945";
  s.SamDetails[2] = "Jan 5, 1985";
  s.SamDetails[3] = "Feb 1, 2001";
  s.SamDetails[5] = "Q9OLD";
  s.SamDetails[6] = "SAMPLE ";
  s.SamDetails[7] = " 1";
  // In the two-column answer this text only switches the layout on; its rows are printed only in
  // the not-found block.
  s.SamColumnText = "Call     = Q1ABC\r\nName     = ANN Q SAMPLE\r\n";
  return s;
}

// SAM knows the call but gave nothing beside the column.
SamDescription BareSam() {
  SamDescription s;
  // One non-empty column text is enough to choose the two-column layout, with all the other SAM
  // values empty.
  s.SamColumnText = "Call     = Q1ABC\r\n";
  return s;
}

ProgramState SampleState() {
  ProgramState state;
  state.UserName = "Q1USR";
  // The blanks belong to the value: they part the edition from "the" before it and "SAM" after it.
  state.SamEdition = " JUL 1994  ";
  return state;
}

// Splits an answer at each CR LF and drops the pair. A lone CR stays in its line, so "Q1BBS\r\r\n"
// gives "Q1BBS\r". An empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find("\r\n", start);
    if (end == std::string::npos) break;
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  // Reached once no further CR LF is found; `start` then equals the size only if the answer ended
  // with one. Each test that uses Lines thus checks the line ending too.
  EXPECT_EQ(start, text.size()) << "text after the last CR LF";
  return lines;
}

std::string Layout(const WpRecord& record, const SamDescription& sam,
                   WpLookupOutcome outcome = WpLookupOutcome::kFound,
                   const std::string& call = "Q1ABC") {
  // The text already there shows whether an outcome replaces the answer or leaves it alone.
  std::string answer = "earlier text\r\n";
  LayoutCallAnswer(SampleState(), outcome, record, call, sam, &answer);
  return answer;
}

// --- The two-column answer --------------------------------------------------

TEST(WpLayoutTest, TwoColumnAnswerEveryRow) {
  EXPECT_EQ(Layout(SampleRecord(), FullSam()),
            "Wpage data                             SAM CallSign data\r\n"
            "==========                             =================\r\n"
            "Call     = Q1ABC                       Old call = Q9OLD\r\n"
            "Name     = Ann                         ANN Q SAMPLE \r\n"
            "Home BBS = Q1BBS.#QX.NOAM              { SAMPLE  County }\r\n"
            "Zipcode  = 99901                       99901 \r\n"
            "Location = Sample Town QX              1 EXAMPLE RD SAMPLETOWN QX \r\n"
            "Updated  = 940312                      First on = Jan 5, 1985\r\n"
            "Expires  = 950312                      Expires  = Feb 1, 2001\r\n"
            "                                       Class    = Extra\r\n"
            "                                       Born     = Mar 5, 1945\r\n"
            "\r\n"
            "The SAM CallSign data has been edited at this BBS\r\n");
  const std::vector<std::string> lines = Lines(Layout(SampleRecord(), FullSam()));
  // Two heading lines, seven rows, Class, Born, the blank line before the note and the note itself
  // make 13.
  ASSERT_EQ(lines.size(), 13u);
  // The left column's 39 characters and the 17 of "SAM CallSign data".
  EXPECT_EQ(lines[0].size(), 56u);
  // The last character of the left column is blank in every row from Call to Born, because no
  // value here fills its 28 characters.
  for (std::size_t i = 2; i < 11; ++i)
    EXPECT_EQ(lines[i][kLeftColumnWidth - 1], ' ') << "line " << i + 1;
}

// Shows what each row does with an empty right side: the Call row repeats the call, Home BBS ends
// right after its value, and the other rows keep the blanks that fill the left column. Class, Born
// and the closing note are missing.
TEST(WpLayoutTest, TwoColumnAnswerWithOnlyTheSamColumn) {
  EXPECT_EQ(Layout(SampleRecord(), BareSam()),
            "Wpage data                             SAM CallSign data\r\n"
            "==========                             =================\r\n"
            "Call     = Q1ABC                       Q1ABC\r\n"
            "Name     = Ann                         \r\n"
            "Home BBS = Q1BBS.#QX.NOAM\r\n"
            "Zipcode  = 99901                       \r\n"
            "Location = Sample Town QX              \r\n"
            "Updated  = 940312                      \r\n"
            "Expires  = 950312                      \r\n");
  // Empty WP values still fill their column.
  WpRecord empty;
  // Has no effect on the answer, as the layout takes the call from its own argument, here the
  // default of Layout.
  empty.call = "Q1ABC";
  const std::vector<std::string> lines = Lines(Layout(empty, BareSam()));
  ASSERT_EQ(lines.size(), 9u);
  // Without a county the Home BBS row gets no filler, so only the 11-character label is left.
  EXPECT_EQ(lines[4], "Home BBS = ");
  // Index 2 is left out because the Call row carries the call on its right, and index 4 because it
  // is the Home BBS row.
  for (std::size_t i : {3u, 5u, 6u, 7u, 8u})
    EXPECT_EQ(lines[i].size(), kLeftColumnWidth) << "line " << i + 1;
}

TEST(WpLayoutTest, LeftValuesAreCutTo28Characters) {
  WpRecord record = SampleRecord();
  // The cut falls after 28 characters, so both the "!" and the "X" are lost in the two-column
  // answer.
  record.location = "Thirty Characters Long Place!";  // 29
  record.location += "X";                             // 30
  ASSERT_EQ(record.location.size(), 30u);
  // 34 characters, of which the last six, "SATALL", are cut.
  record.name = "AVERYLONGNAMEWITHOUTANYBLANKSATALL";
  record.zipcode = "1234567890123456789012345678";  // exactly 28
  record.updated = "";
  const std::vector<std::string> lines = Lines(Layout(record, FullSam()));
  ASSERT_GE(lines.size(), 9u);
  // A value that fills the column leaves no blank before the SAM value, so the two run together.
  // The layout adds no separator of its own.
  EXPECT_EQ(lines[3], "Name     = AVERYLONGNAMEWITHOUTANYBLANKANN Q SAMPLE ");
  EXPECT_EQ(lines[5], "Zipcode  = 123456789012345678901234567899901 ");
  EXPECT_EQ(lines[6], "Location = Thirty Characters Long Place1 EXAMPLE RD SAMPLETOWN QX ");
  EXPECT_EQ(lines[7], "Updated  =                             First on = Jan 5, 1985");
  // The White Pages answer shows the same values whole.
  const std::vector<std::string> whole = Lines(Layout(record, SamDescription()));
  ASSERT_EQ(whole.size(), 9u);
  EXPECT_EQ(whole[3], "Name     = AVERYLONGNAMEWITHOUTANYBLANKSATALL");
  EXPECT_EQ(whole[6], "Location = Thirty Characters Long Place!X");
}

// The call on the left is fitted to 28 characters, the one on the right is not. The third call has
// 32 characters, so it loses "0123" on the left only. With both values empty, the row is the label
// and 28 blanks.
TEST(WpLayoutTest, CallRowShowsOldCallOrTheCall) {
  const struct {
    std::string call, oldCall, row;
  } cases[] = {
      {"Q1ABC", "", "Call     = Q1ABC                       Q1ABC"},
      {"Q1ABC", "Q9OLD", "Call     = Q1ABC                       Old call = Q9OLD"},
      {"Q1ABCDEFGHIJKLMNOPQRSTUVWXYZ0123", "",
       "Call     = Q1ABCDEFGHIJKLMNOPQRSTUVWXYZQ1ABCDEFGHIJKLMNOPQRSTUVWXYZ0123"},
      {"", "", "Call     =                             "},
  };
  for (const auto& c : cases) {
    SamDescription sam = BareSam();
    // Slot 5 alone decides between "Old call = " and the plain call.
    sam.SamDetails[5] = c.oldCall;
    std::string answer;
    LayoutCallAnswer(SampleState(), WpLookupOutcome::kFound, SampleRecord(), c.call, sam, &answer);
    const std::vector<std::string> lines = Lines(answer);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[2], c.row) << c.call << " / " << c.oldCall;
  }
}

TEST(WpLayoutTest, HomeBbsRow) {
  // With the 11-character label this makes exactly 39, the widest row whose brace still stands in
  // the right column. One more character moves the row to the other form, where a single blank
  // comes before the brace.
  const std::string bbs28 = "Q1BBS.#QX.QQ.NOAM.EXAMPLE.AB";
  const std::string bbs29 = bbs28 + "C";
  ASSERT_EQ(bbs28.size(), 28u);
  // The filler is 39 less the width of label and value: 23 blanks for "Q1BBS", 28 for an empty
  // value and 22 for "Q1BBS\r", since the CR counts as a character. "SAMPLE " brings its own
  // blank, which is why two stand before "County".
  const struct {
    std::string homeBbs, county, row;
  } cases[] = {
      {bbs28, "SAMPLE ", "Home BBS = Q1BBS.#QX.QQ.NOAM.EXAMPLE.AB{ SAMPLE  County }"},
      {bbs29, "SAMPLE ", "Home BBS = Q1BBS.#QX.QQ.NOAM.EXAMPLE.ABC { SAMPLE  County }"},
      {bbs29 + "DEFGHIJ", "SAMPLE ",
       "Home BBS = Q1BBS.#QX.QQ.NOAM.EXAMPLE.ABCDEFGHIJ { SAMPLE  County }"},
      {"Q1BBS", "X", "Home BBS = Q1BBS                       { X County }"},
      {"", "X", "Home BBS =                             { X County }"},
      // Without a county the home BBS stands alone, in full.
      {bbs29 + "DEFGHIJ", "", "Home BBS = Q1BBS.#QX.QQ.NOAM.EXAMPLE.ABCDEFGHIJ"},
      {"Q1BBS", "", "Home BBS = Q1BBS"},
      {"Q1BBS\r", "", "Home BBS = Q1BBS\r"},
      {"Q1BBS\r", "X", "Home BBS = Q1BBS\r                      { X County }"},
  };
  for (const auto& c : cases) {
    WpRecord record = SampleRecord();
    record.homeBbs = c.homeBbs;
    SamDescription sam = BareSam();
    sam.SamDetails[6] = c.county;
    const std::vector<std::string> lines = Lines(Layout(record, sam));
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[4], c.row) << c.homeBbs;
  }
  // H of exactly 39 characters: "{" is character 40.
  WpRecord record = SampleRecord();
  record.homeBbs = bbs28;
  SamDescription sam = BareSam();
  sam.SamDetails[6] = "X";
  EXPECT_EQ(Lines(Layout(record, sam))[4].find('{'), 39u);
}

// Slots 2 and 3 are shown whenever they are not empty, so a single blank still brings its label.
// The Class and Born rows follow a stricter rule. Each side of the table is set on its own to show
// that the two rows do not depend on each other.
TEST(WpLayoutTest, UpdatedAndExpiresRows) {
  const struct {
    std::string firstOn, expires, updatedRow, expiresRow;
  } cases[] = {
      {"", "", "Updated  = 940312                      ",
       "Expires  = 950312                      "},
      {"Jan 5, 1985", "", "Updated  = 940312                      First on = Jan 5, 1985",
       "Expires  = 950312                      "},
      {"", "Before 1981", "Updated  = 940312                      ",
       "Expires  = 950312                      Expires  = Before 1981"},
      {" ", " ", "Updated  = 940312                      First on =  ",
       "Expires  = 950312                      Expires  =  "},
  };
  for (const auto& c : cases) {
    SamDescription sam = BareSam();
    sam.SamDetails[2] = c.firstOn;
    sam.SamDetails[3] = c.expires;
    const std::vector<std::string> lines = Lines(Layout(SampleRecord(), sam));
    // Empty dates change the ends of rows, not their number.
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[7], c.updatedRow);
    EXPECT_EQ(lines[8], c.expiresRow);
  }
}

TEST(WpLayoutTest, ClassAndBornRowsNeedTextAfterABlank) {
  // Written as a number and not as kLeftColumnWidth, so a change of that constant shows up here.
  const std::string pad(39, ' ');
  // The cases follow a byte-wise comparison with one blank. An empty text and a single blank do
  // not sort after it, and a tab is a lower byte; two blanks do, being longer with the same start.
  // "\xE9" must count as 233, not as a negative char, to be shown.
  const struct {
    std::string value;
    bool shown;
  } cases[] = {
      {"", false},  {" ", false},  {"X", true},    {" X", true},
      {"  ", true}, {"\t", false}, {"\xE9", true}, {"Technician", true},
  };
  for (const auto& c : cases) {
    SamDescription sam = BareSam();
    sam.SamLicenceClass = c.value;
    std::vector<std::string> lines = Lines(Layout(SampleRecord(), sam));
    if (c.shown) {
      ASSERT_EQ(lines.size(), 10u) << "class \"" << c.value << "\"";
      EXPECT_EQ(lines[9], pad + "Class    = " + c.value);
    } else {
      EXPECT_EQ(lines.size(), 9u) << "class \"" << c.value << "\"";
    }
    sam = BareSam();
    sam.SamDetails[1] = c.value;
    lines = Lines(Layout(SampleRecord(), sam));
    if (c.shown) {
      ASSERT_EQ(lines.size(), 10u) << "born \"" << c.value << "\"";
      EXPECT_EQ(lines[9], pad + "Born     = " + c.value);
    } else {
      EXPECT_EQ(lines.size(), 9u) << "born \"" << c.value << "\"";
    }
  }
  // With both values set, Class comes before Born, and both follow the nine lines that are there
  // anyway.
  SamDescription sam = BareSam();
  sam.SamLicenceClass = "X";
  sam.SamDetails[1] = "1945";
  EXPECT_EQ(Layout(SampleRecord(), sam),
            Layout(SampleRecord(), BareSam()) +
                "                                       Class    = X\r\n"
                "                                       Born     = 1945\r\n");
}

TEST(WpLayoutTest, ClosingNoteFollowsTheEditMark) {
  const std::string edited = "\r\nThe SAM CallSign data has been edited at this BBS\r\n";
  const std::string added = "\r\nThis call was added to the SAM CallSign database at this BBS\r\n";
  // Only a reading of exactly 1 or 3 gives a note. "03" reads as 3 and "   1x" stops at the x with
  // 1, while " 13" is 13 and not its first digit. A sign or letter in front leaves no digits and
  // reads as 0. The long run of nines is held at 9999.
  const struct {
    std::string slot7, note;
  } cases[] = {
      {" 0", ""},    {" 1", edited},
      {" 3", added}, {"", ""},
      {"1", edited}, {"3", added},
      {"03", added}, {"   1x", edited},
      {" 2", ""},    {" 13", ""},
      {"-1", ""},    {"+3", ""},
      {"x1", ""},    {" 99999999999999999999999", ""},
  };
  // The answer without a note. Comparing against it plus the note proves that slot 7 changes
  // nothing else.
  const std::string body = Layout(SampleRecord(), BareSam());
  for (const auto& c : cases) {
    SamDescription sam = BareSam();
    sam.SamDetails[7] = c.slot7;
    EXPECT_EQ(Layout(SampleRecord(), sam), body + c.note) << "\"" << c.slot7 << "\"";
  }
  // After the Born row when there is one.
  SamDescription sam = BareSam();
  // Slot 1 adds a row, so this checks that the note still closes the answer.
  sam.SamDetails[1] = "1945";
  sam.SamDetails[7] = " 3";
  const std::string answer = Layout(SampleRecord(), sam);
  EXPECT_EQ(answer, body + "                                       Born     = 1945\r\n" + added);
}

// --- The White Pages answer -------------------------------------------------

TEST(WpLayoutTest, WhitePagesAnswerShowsValuesWhole) {
  // A default SamDescription has no column text, which is what selects this layout. Empty rows end
  // right after the label, with no filler.
  EXPECT_EQ(Layout(SampleRecord(), SamDescription()),
            "Wpage data\r\n"
            "==========\r\n"
            "Call     = Q1ABC\r\n"
            "Name     = Ann\r\n"
            "Home BBS = Q1BBS.#QX.NOAM\r\n"
            "Zipcode  = 99901\r\n"
            "Location = Sample Town QX\r\n"
            "Updated  = 940312\r\n"
            "Expires  = 950312\r\n");
  WpRecord record;
  // A CR held in a value is written as it is, so the row ends in CR CR LF. Nothing in the layout
  // trims values.
  record.call = "Q1ABC\r";
  record.homeBbs = "Q1BBS\r";
  record.location = "A place with a name longer than the left column";
  // The call is passed in full here because the default argument of Layout would show "Q1ABC"
  // without the CR.
  EXPECT_EQ(Layout(record, SamDescription(), WpLookupOutcome::kFound, record.call),
            "Wpage data\r\n"
            "==========\r\n"
            "Call     = Q1ABC\r\r\n"
            "Name     = \r\n"
            "Home BBS = Q1BBS\r\r\n"
            "Zipcode  = \r\n"
            "Location = A place with a name longer than the left column\r\n"
            "Updated  = \r\n"
            "Expires  = \r\n");
}

// Names, dates and the edit mark are ignored as long as the column text is empty, even when all of
// them are set.
TEST(WpLayoutTest, SamOutputsWithoutColumnGiveWhitePagesAnswer) {
  SamDescription sam = FullSam();
  sam.SamColumnText.clear();
  EXPECT_EQ(Layout(SampleRecord(), sam), Layout(SampleRecord(), SamDescription()));
}

// --- The not-found answer ---------------------------------------------------

TEST(WpLayoutTest, NotFoundAnswerAlone) {
  // A filled record is passed on purpose: the not-found line uses only the user name and the call,
  // in the spelling given.
  EXPECT_EQ(Layout(SampleRecord(), SamDescription(), WpLookupOutcome::kNotFound, "Q9ASK"),
            "Sorry, Q1USR, no Wpage data on file for Q9ASK\r\n");
  EXPECT_EQ(Layout(WpRecord(), SamDescription(), WpLookupOutcome::kNotFound, "Q9ASK "),
            "Sorry, Q1USR, no Wpage data on file for Q9ASK \r\n");
  // A state with no user name keeps both commas around the gap, and the blank before the call is
  // kept as well.
  ProgramState state;
  std::string answer = "earlier";
  LayoutCallAnswer(state, WpLookupOutcome::kNotFound, WpRecord(), " Q9ASK", SamDescription(),
                   &answer);
  EXPECT_EQ(answer, "Sorry, , no Wpage data on file for  Q9ASK\r\n");
}

TEST(WpLayoutTest, NotFoundAnswerWithSamBlock) {
  SamDescription sam = FullSam();
  // Of all the values in FullSam, only the column text appears. It ends with CR LF and gets
  // another when it is added as a line, which makes the blank line at the end.
  EXPECT_EQ(Layout(WpRecord(), sam, WpLookupOutcome::kNotFound, "Q9ASK"),
            "Sorry, Q1USR, no Wpage data on file for Q9ASK\r\n"
            "The following data was obtained from the JUL 1994  SAM CallSign database\r\n"
            "SAM CallSign data\r\n"
            "=================\r\n"
            "Call     = Q1ABC\r\n"
            "Name     = ANN Q SAMPLE\r\n"
            "\r\n");
  // The edition stands exactly as held, even when empty.
  ProgramState state = SampleState();
  state.SamEdition.clear();
  std::string answer;
  // Called directly, since Layout always uses SampleState and this case needs an edition of its
  // own.
  LayoutCallAnswer(state, WpLookupOutcome::kNotFound, WpRecord(), "Q9ASK", BareSam(), &answer);
  EXPECT_EQ(answer,
            "Sorry, Q1USR, no Wpage data on file for Q9ASK\r\n"
            "The following data was obtained from theSAM CallSign database\r\n"
            "SAM CallSign data\r\n"
            "=================\r\n"
            "Call     = Q1ABC\r\n"
            "\r\n");
}

TEST(WpLayoutTest, NoAnswerLeavesTheTextAlone) {
  // Both record and SAM outputs are filled, so the outcome alone must keep them out of the answer.
  EXPECT_EQ(Layout(SampleRecord(), FullSam(), WpLookupOutcome::kNoAnswer), "earlier text\r\n");
}

TEST(WpLayoutTest, FitColumn) {
  // The result has 28 characters whatever goes in: short values are filled, 30 are cut to 28, and
  // CR and LF count like any other character, so "a\r\n" gets 25 blanks.
  EXPECT_EQ(FitColumn(""), std::string(28, ' '));
  EXPECT_EQ(FitColumn("Ann"), "Ann" + std::string(25, ' '));
  EXPECT_EQ(FitColumn(std::string(28, 'x')), std::string(28, 'x'));
  EXPECT_EQ(FitColumn(std::string(29, 'x') + "y"), std::string(28, 'x'));
  EXPECT_EQ(FitColumn("a\r\n"), "a\r\n" + std::string(25, ' '));
}

// --- BuildCallAnswer on real files, SAM absent ------------------------------

class WpBuildCallAnswerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory is made as "wp" while the setting says "WP", so these tests also need the
    // lookup to find names on disk that differ in case.
    MakeDirectory(dir_.path + "/wp");
    state_ = SampleState();
    state_.settings.WpPath = dir_.path + "/WP/";
  }
  // Puts the real functions back even when a test that replaced one stopped early, so that a later
  // test does not read through the fault.
  void TearDown() override { RestoreLinuxPlatform(); }
  TempDir dir_;
  ProgramState state_;
};

TEST_F(WpBuildCallAnswerTest, FoundGivesTheWhitePagesAnswerForTheStoredCall) {
  // The first line already matches, because its call begins with the requested "Q1ABC"; the exact
  // call on the second line is not reached. That is why `call` comes back as "Q1ABCD".
  const std::string bytes = "C~Q1ABCD Q~Q1BBS N~Dora Z~99902 L~Far Away\r\nC~Q1ABC N~Ann\r\n";
  WriteFile(dir_.path + "/wp/1c.wp", bytes);
  std::string call = "Q1ABC";
  std::string answer = "earlier text\r\n";
  BuildCallAnswer(state_, &call, &answer);
  EXPECT_EQ(call, "Q1ABCD");
  EXPECT_EQ(answer,
            "Wpage data\r\n"
            "==========\r\n"
            "Call     = Q1ABCD\r\n"
            "Name     = Dora\r\n"
            "Home BBS = Q1BBS\r\n"
            "Zipcode  = 99902\r\n"
            "Location = Far Away\r\n"
            "Updated  = \r\n"
            "Expires  = \r\n");
  // The lookup must leave the file's bytes as they were.
  EXPECT_EQ(ReadFile(dir_.path + "/wp/1c.wp"), bytes);
}

TEST_F(WpBuildCallAnswerTest, NotFoundGivesTheSorryLine) {
  // Q1ABC is looked up in this file too, but "Q1ABD" does not begin with it, so the outcome is not
  // found.
  WriteFile(dir_.path + "/wp/1c.wp", "C~Q1ABD N~Bo\r\n");
  const struct {
    std::string call, line;
  } cases[] = {
      {"Q1ABC", "Sorry, Q1USR, no Wpage data on file for Q1ABC\r\n"},  // not in file
      {"Q1ABE", "Sorry, Q1USR, no Wpage data on file for Q1ABE\r\n"},  // no file
      {"Q1ABD ", "Sorry, Q1USR, no Wpage data on file for Q1ABD \r\n"},
      {"5", "Sorry, Q1USR, no Wpage data on file for 5\r\n"},
  };
  for (const auto& c : cases) {
    std::string call = c.call;
    std::string answer = "earlier text\r\n";
    // A missing file counts as not found and gives the line, unlike the broken files and calls of
    // the next test. The earlier text is replaced.
    BuildCallAnswer(state_, &call, &answer);
    EXPECT_EQ(answer, c.line);
    // Without SAM nothing upper-cases the call, and a call that was not found is not replaced by a
    // stored one.
    EXPECT_EQ(call, c.call);
  }
  // Asking for calls that have no file must not create one.
  EXPECT_EQ(testing::ListDirectory(dir_.path + "/wp"), std::vector<std::string>{"1c.wp"});
}

TEST_F(WpBuildCallAnswerTest, NoAnswerLeavesAnswerAndCallAlone) {
  // Three files that exist but cannot give an outcome: one without a line feed, one a single byte
  // over the size limit, and a directory standing where the file should be.
  WriteFile(dir_.path + "/wp/1d.wp", "C~Q1ABD N~Bo");  // no line feed
  WriteFile(dir_.path + "/wp/1e.wp", std::string(kMaxWpFileSize + 1, '\n'));
  MakeDirectory(dir_.path + "/wp/1f.wp");
  // The first three cases meet those files. The others have a call that cannot be looked up, or a
  // White Pages directory that does not exist.
  const struct {
    std::string wpPath, call;
  } cases[] = {
      {dir_.path + "/WP/", "Q1ABD"},      {dir_.path + "/WP/", "Q1ABE"},
      {dir_.path + "/WP/", "Q1ABF"},      {dir_.path + "/WP/", "Q1-B"},
      {dir_.path + "/WP/", "Q1A/"},       {dir_.path + "/WP/", ""},
      {dir_.path + "/NOWHERE/", "Q1ABC"},
  };
  for (const auto& c : cases) {
    state_.settings.WpPath = c.wpPath;
    std::string call = c.call;
    std::string answer;
    BuildCallAnswer(state_, &call, &answer);
    EXPECT_EQ(answer, "") << c.wpPath << " " << c.call;
    EXPECT_EQ(call, c.call);
  }
}

TEST_F(WpBuildCallAnswerTest, FailuresDoNotEscape) {
  WriteFile(dir_.path + "/wp/1c.wp", "C~Q1ABC N~Ann\r\n");
  using ReadOp = ssize_t (*)(int, void*, size_t);
  // Each entry replaces the platform's read: two throw from inside the lookup, the third fails the
  // way a system call does, with -1 and errno. The lambdas capture nothing, so they convert to
  // plain function pointers.
  const ReadOp faults[] = {
      [](int, void*, size_t) -> ssize_t { throw std::bad_alloc(); },
      [](int, void*, size_t) -> ssize_t { throw RunTimeError{kDeviceIoError}; },
      [](int, void*, size_t) -> ssize_t {
        errno = EIO;
        return -1;
      },
  };
  for (const ReadOp fault : faults) {
    Platform().read = fault;
    std::string call = "Q1ABC";
    std::string answer = "earlier text\r\n";
    EXPECT_NO_THROW(BuildCallAnswer(state_, &call, &answer));
    // The lookup reads before anything is written, so both the answer and the call must be just as
    // they went in.
    EXPECT_EQ(answer, "earlier text\r\n");
    EXPECT_EQ(call, "Q1ABC");
  }
  RestoreLinuxPlatform();
  EXPECT_EQ(CloseAllFiles(), 0);
}

TEST_F(WpBuildCallAnswerTest, TwoCallsInOneRunAreIndependent) {
  WriteFile(dir_.path + "/wp/1c.wp", "C~Q1ABC N~Ann L~Here\r\n");
  std::string oldCall = "Q1ABC";
  std::string oldAnswer;
  BuildCallAnswer(state_, &oldCall, &oldAnswer);
  std::string newCall = "Q1ABD";
  std::string newAnswer;
  BuildCallAnswer(state_, &newCall, &newAnswer);
  EXPECT_EQ(newAnswer, "Sorry, Q1USR, no Wpage data on file for Q1ABD\r\n");
  // Asks for the first call once more after a different one, so text or state carried over from
  // either lookup would show as a difference.
  std::string again = "Q1ABC";
  std::string againAnswer;
  BuildCallAnswer(state_, &again, &againAnswer);
  EXPECT_EQ(againAnswer, oldAnswer);
  // All three answers start empty, so two lookups that both gave up would also compare equal. This
  // proves that the compared text is a real answer.
  EXPECT_NE(oldAnswer.find("Location = Here\r\n"), std::string::npos);
}

// --- BuildCallAnswer with a SAM API that answers ----------------------------

// A resident API that knows the calls in `known` (upper case, matched
// without regard to case); every call lookup is
// recorded in `asked`. County requests fail, so no dates are fetched.
struct FakeSam {
  static std::vector<std::string> known;
  static std::vector<std::string> asked;
  static bool failLookups;

  // Field positions count from 1, string offsets from 0. As many characters are replaced as are
  // written, so the fields behind keep their places.
  static void Put(std::string* buffer, std::size_t position, const std::string& bytes) {
    buffer->replace(position - 1, bytes.size(), bytes);
  }
  // Static, because it is installed as the exchange function and has no object to work on. That is
  // also why the lists and the flag it uses are static and must be reset for each test.
  static void Interrupt(std::uint16_t* ax, const std::string& request, std::string* buffer) {
    if (request.empty()) {  // presence check
      *ax = static_cast<std::uint16_t>((*ax & 0xFF00) | 0x01);
      return;
    }
    const auto function = static_cast<std::uint8_t>(request[0]);
    // The first byte of the reply marks the county request as failed.
    if (function == samapi::kCountyFunction) {
      (*buffer)[0] = '\x01';
      return;
    }
    if (function != samapi::kCallLookupFunction) return;
    // Thrown before the call is recorded, so a failed lookup does not appear in `asked`.
    if (failLookups) throw RunTimeError{kDeviceIoError};
    // The call starts at offset 6 of the request and runs to the next blank. If there is none, the
    // length is still far beyond the end and substr takes the rest.
    const std::size_t end = request.find(' ', 6);
    const std::string call = request.substr(6, end - 6);
    // Recorded in the spelling received, before the comparison ignores case, so tests can tell
    // "Q1ABcd" from "Q1ABCD".
    asked.push_back(call);
    // For a call that is not known the loop leaves the buffer as it came.
    for (const std::string& k : known) {
      if (k != UpperCased(call)) continue;
      std::string& b = *buffer;
      // The reply starts as blanks in the full record size, so fields not set below read as blank
      // and each Put falls inside the buffer.
      b.assign(samapi::kRecordReplySize, ' ');
      Put(&b, samapi::kCallField.position, k);
      Put(&b, samapi::kClassField.position, "E");
      // The length is given because the text holds its closing NUL; without it, the string would
      // end before that byte.
      Put(&b, samapi::kLastNameField.position, std::string("SAMPLE\0", 7));
      Put(&b, samapi::kFirstNameField.position, std::string("ANN\0", 4));
      Put(&b, samapi::kStreetField.position, std::string("1 EXAMPLE RD\0", 13));
      Put(&b, samapi::kCityField.position, std::string("SAMPLETOWN\0", 11));
      Put(&b, samapi::kStateField.position, std::string("QX\0", 3));
      Put(&b, samapi::kZipField.position, std::string("99901\0", 6));
      b[samapi::kEditMarkField.position - 1] = static_cast<char>(samapi::kEditedHere);
    }
  }
};
std::vector<std::string> FakeSam::known;
std::vector<std::string> FakeSam::asked;
bool FakeSam::failLookups = false;

class WpBuildCallAnswerSamTest : public WpBuildCallAnswerTest {
 protected:
  void SetUp() override {
    // Must come first: it assigns a new state_, which would undo the SamPresent set below.
    WpBuildCallAnswerTest::SetUp();
    // Q1ABC is left out, so a call can be on file in the White Pages and yet unknown to SAM. These
    // static members keep their values between tests, so each is set again here.
    FakeSam::known = {"Q1ABCD", "Q1ABX"};
    FakeSam::asked.clear();
    FakeSam::failLookups = false;
    SamApi().exchange = &FakeSam::Interrupt;
    state_.SamPresent = true;
    WriteFile(dir_.path + "/wp/1c.wp", "C~Q1ABcd N~Dora Q~Q1BBS\r\nC~Q1ABC N~Ann\r\n");
  }
  // Takes down in the reverse order of SetUp: the SAM API first, then the platform.
  void TearDown() override {
    RestoreSamApi();
    WpBuildCallAnswerTest::TearDown();
  }
};

TEST_F(WpBuildCallAnswerSamTest, FoundAsksSamForTheStoredCall) {
  std::string call = "Q1AB";  // the stored call "Q1ABcd" begins with it
  WriteFile(dir_.path + "/wp/1b.wp", "C~Q1ABcd N~Dora Q~Q1BBS\r\n");
  std::string answer;
  BuildCallAnswer(state_, &call, &answer);
  // SAM is asked once, with the stored spelling and not with the shorter call that was requested.
  EXPECT_EQ(FakeSam::asked, std::vector<std::string>{"Q1ABcd"});
  EXPECT_EQ(call, "Q1ABCD");  // upper-cased by SAM
  const std::vector<std::string> lines = Lines(answer);
  ASSERT_GE(lines.size(), 9u) << answer;
  EXPECT_EQ(lines[0], "Wpage data                             SAM CallSign data");
  EXPECT_EQ(lines[2], "Call     = Q1ABCD                      Q1ABCD");
  EXPECT_EQ(lines[3], "Name     = Dora                        ANN SAMPLE ");
  // The home BBS is the last field on its line of the file and keeps the CR from the line ending.
  // No county was fetched, so the row ends there.
  EXPECT_EQ(lines[4], "Home BBS = Q1BBS\r");
  EXPECT_EQ(lines[5], "Zipcode  =                             99901 ");
  EXPECT_EQ(lines[6], "Location =                             1 EXAMPLE RD SAMPLETOWN QX ");
  // The note's 49 characters with a CR LF before and after make 53.
  EXPECT_EQ(answer.substr(answer.size() - 53),
            "\r\nThe SAM CallSign data has been edited at this BBS\r\n");
}

// The file's first record, "Q1ABcd", is passed over because its small c does not match the
// requested "Q1ABC", so the second one is found. SAM does not know that call and leaves the column
// text empty.
TEST_F(WpBuildCallAnswerSamTest, FoundButUnknownToSamGivesWhitePagesAnswer) {
  std::string call = "Q1ABC";
  std::string answer;
  BuildCallAnswer(state_, &call, &answer);
  EXPECT_EQ(FakeSam::asked, std::vector<std::string>{"Q1ABC"});
  // Two heading lines of 12 characters each. In the two-column answer blanks would follow "Wpage
  // data" in place of the CR LF.
  EXPECT_EQ(answer.substr(0, 24), "Wpage data\r\n==========\r\n");
  EXPECT_NE(answer.find("Name     = Ann\r\n"), std::string::npos);
}

TEST_F(WpBuildCallAnswerSamTest, NotFoundShowsTheSamBlock) {
  std::string call = "Q1ABX";
  std::string answer;
  BuildCallAnswer(state_, &call, &answer);
  EXPECT_EQ(FakeSam::asked, std::vector<std::string>{"Q1ABX"});
  // Only the start is compared, up to the first row that SAM writes; the rest of the column is
  // SAM's own text.
  const std::string head =
      "Sorry, Q1USR, no Wpage data on file for Q1ABX\r\n"
      "The following data was obtained from the JUL 1994  SAM CallSign database\r\n"
      "SAM CallSign data\r\n"
      "=================\r\n"
      "Call     = Q1ABX\r\n";
  EXPECT_EQ(answer.substr(0, head.size()), head);
  // The column text ends its last row itself, and adding it as a line brings the second CR LF.
  EXPECT_EQ(answer.substr(answer.size() - 4), "\r\n\r\n");

  // Unknown to SAM as well: the line alone.
  call = "Q1ABY";
  // The answer still holds the text from the first call, which must be replaced and not added to.
  BuildCallAnswer(state_, &call, &answer);
  EXPECT_EQ(answer, "Sorry, Q1USR, no Wpage data on file for Q1ABY\r\n");
}

TEST_F(WpBuildCallAnswerSamTest, NoAnswerAsksNoSam) {
  for (const std::string c : {"Q1-B", "Q1A?"}) {
    std::string call = c;
    std::string answer;
    BuildCallAnswer(state_, &call, &answer);
    EXPECT_EQ(answer, "");
  }
  // Q1ABX is known to the fake, so an empty `asked` below shows that the lookup's outcome kept SAM
  // out, not the call.
  state_.settings.WpPath = dir_.path + "/NOWHERE/";
  std::string call = "Q1ABX";
  std::string answer;
  BuildCallAnswer(state_, &call, &answer);
  EXPECT_EQ(answer, "");
  EXPECT_TRUE(FakeSam::asked.empty());
}

TEST_F(WpBuildCallAnswerSamTest, SamFailureKeepsTheAnswerSoFar) {
  FakeSam::failLookups = true;
  std::string call = "Q1ABX";
  std::string answer;
  // The error is thrown inside SamDescribeCall, after the not-found line was written, so that line
  // remains and no SAM block follows.
  EXPECT_NO_THROW(BuildCallAnswer(state_, &call, &answer));
  EXPECT_EQ(answer, "Sorry, Q1USR, no Wpage data on file for Q1ABX\r\n");
}

}  // namespace
}  // namespace kestro
