#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestro/sam/sam_client.h"
#include "kestro/sam/sam_record.h"
#include "kestro/state.h"
#include "testing/sam_standin.h"

namespace kestro {
namespace {

using testing::SamClientEnvironment;
using testing::SamCountyAnswer;
using testing::SamFrame;
using testing::SampleSamRecord;
using testing::SamRecordReply;
using testing::SamStandIn;
using testing::SamStandInRecord;
using testing::SamStandInTable;

// A std::string made from a plain literal ends at its first 00h, so test bytes are joined from
// pieces with an explicit count.
std::string Nul(std::size_t n) { return std::string(n, '\0'); }

TEST(SamFieldTextTest, CutAtTheFirstNul) {
  struct Case {
    std::string bytes;
    std::string want;
  };
  const Case cases[] = {
      {"ABC" + Nul(1) + "XY", "ABC "},
      {"A" + Nul(1), "A "},
      {Nul(1) + "ABC", ""},
      {"ABC", ""},
      {"", ""},
      {"A B" + Nul(2), "A B "},
      {"  " + Nul(1), "   "},
  };
  for (const Case& c : cases) EXPECT_EQ(SamFieldText(c.bytes), c.want) << c.bytes;
}

TEST(SamBirthTextTest, CenturyAroundTodaysShortYear) {
  struct Case {
    const char* chars;
    int year;
    const char* want;
  };
  // The comparison with today's short year is strict: in 1994, 93 gives 1993 but 94 gives 1894. In
  // 2000 the short year is 0, nothing lies below it, and "00" becomes 1900.
  const Case cases[] = {
      {"45", 1994, "1945"},
      {"93", 1994, "1993"},
      {"94", 1994, "1894"},
      {"99", 1994, "1899"},
      {"00", 2001, "2000"},
      {"45", 2001, "1945"},
      {"01", 2001, "1901"},
      {"00", 2000, "1900"},
      {"23", 2024, "2023"},
      {"24", 2024, "1924"},
      {"25", 2024, "1925"},
      {"00", 2024, "2000"},
      {"99", 2099, "1999"},
      {"98", 2099, "2098"},
      // Blanks are skipped and reading stops at a non-digit; the
      // characters themselves are kept.
      {" 5", 2024, "20 5"},
      {"5A", 2024, "205A"},
      {"A5", 2024, "20A5"},
      {"5 ", 2024, "205 "},
      // No digit: no birth year at all.
      {"  ", 2024, ""},
      {"AB", 1994, ""},
      {"\0\0", 1994, ""},
  };
  // The length of 2 makes the "\0\0" case arrive as two 00h bytes; built from the pointer alone it
  // would be an empty string.
  for (const Case& c : cases)
    EXPECT_EQ(SamBirthText(std::string(c.chars, 2), c.year), c.want) << c.chars << " " << c.year;
}

// Starts with SAM present, the four feature flags on, and a sample record with a county and an old
// call, so a plain Describe gives a full answer. Tests then switch off or replace just what they
// examine.
class SamRecordTest : public ::testing::Test {
 protected:
  SamRecordTest() : env_({{"SAMAPI_DIR", sam_.dir}}, 1994) {
    FillMonthTable(state_);
    state_.SamPresent = true;
    state_.SamFeatures = {true, true, true, true};
    table_.counties["02134"] = SamCountyAnswer{0, "SUFFOLK"};
    table_.oldCalls["K1ABC"] = "WA1OLD";
    SetRecord(SampleSamRecord());
  }

  void SetRecord(const SamStandInRecord& r) { SetReply(r.call, SamRecordReply(r)); }
  void SetReply(const std::string& call, const std::string& reply) {
    table_.records[call] = reply;
    sam_.SetTable(table_);
  }

  // Runs SamDescribeCall the way the answer builder does.
  SamDescription Describe(std::string call = "K1ABC") {
    SamDescription out;
    // Markers in slots 0 and 4 let the full-record test show that SamDescribeCall leaves them as
    // they were.
    out.SamDetails[0] = "slot0";
    out.SamDetails[4] = "slot4";
    // Dropping earlier frames makes Frames and Functions cover this run alone, so a loop can check
    // the exact sequence for each case.
    sam_.ClearFrames();
    SamDescribeCall(state_, &call, &out);
    describedCall_ = call;
    return out;
  }

  // Must stay ahead of env_: members are built in the order they are declared, and env_ takes
  // sam_.dir.
  SamStandIn sam_;
  SamClientEnvironment env_;
  SamStandInTable table_;
  ProgramState state_;
  std::string describedCall_;
};

// The dates come from day numbers counted within the year: day 45 of 1945 is 31 + 14, February 14;
// day 200 of 1985 is 181 + 19, July 19; day 100 of 1997 is 90 + 10, April 10. The blank after
// SMITH, ST and 02134 is the one SamFieldText adds.
TEST_F(SamRecordTest, FullRecordWithEveryFeature) {
  const SamDescription d = Describe();
  EXPECT_EQ(d.SamColumnText,
            "Call     = K1ABC\r\n"
            "Old Call = WA1OLD\r\n"
            "Name     = JOHN Q SMITH \r\n"
            "Address  = 12 MAIN ST \r\n"
            "City     = BOSTON MA 02134 \r\n"
            "County   = SUFFOLK \r\n"
            "Class    = General\r\n"
            "Born     = February 14, 1945\r\n"
            "First on = July 19, 1985\r\n"
            "Expires  = April 10, 1997\r\n");
  EXPECT_EQ(d.SamName, "JOHN Q SMITH ");
  EXPECT_EQ(d.SamLocation, "12 MAIN ST BOSTON MA ");
  EXPECT_EQ(d.SamZip, "02134 ");
  EXPECT_EQ(d.SamLicenceClass, "General");
  EXPECT_EQ(d.SamDetails[0], "slot0");
  EXPECT_EQ(d.SamDetails[1], "February 14, 1945");
  EXPECT_EQ(d.SamDetails[2], "July 19, 1985");
  EXPECT_EQ(d.SamDetails[3], "April 10, 1997");
  EXPECT_EQ(d.SamDetails[4], "slot4");
  EXPECT_EQ(d.SamDetails[5], "WA1OLD");
  EXPECT_EQ(d.SamDetails[6], "SUFFOLK ");
  EXPECT_EQ(d.SamDetails[7], " 0");
}

TEST_F(SamRecordTest, ExchangesInOrderWithExactRequests) {
  Describe("k1abc");
  const std::vector<SamFrame> frames = sam_.Frames();
  // Record, county, old call, in that order; the old call is asked for only after the county
  // lookup succeeds. Asserting the count keeps the indexing below in range.
  ASSERT_EQ(frames.size(), 3u);
  // The record request carries the call as passed; the others the
  // upper-cased call and the ZIP text.
  EXPECT_EQ(frames[0].request, SamCallLookupRequest("k1abc"));
  EXPECT_EQ(frames[0].buffer, std::string(600, ' '));
  EXPECT_EQ(frames[1].request, SamCountyRequest("02134"));
  EXPECT_EQ(frames[1].buffer, std::string(100, ' '));
  EXPECT_EQ(frames[2].request, SamOldCallRequest("K1ABC"));
  EXPECT_EQ(frames[2].buffer, std::string(100, ' '));
  for (const SamFrame& f : frames) EXPECT_EQ(f.ax, 0x9901);
  EXPECT_EQ(describedCall_, "K1ABC");
}

// Without a record only the column text and the call change: stale column text is cleared and the
// call is upper-cased. SamDescribeCall is run directly because Describe starts from a fresh
// description and could not show that old values survive.
TEST_F(SamRecordTest, NotFoundLeavesTheOutputsAlone) {
  SamDescription d;
  d.SamName = "keep";
  d.SamLicenceClass = "keep";
  d.SamDetails[1] = "keep";
  d.SamDetails[7] = "keep";
  d.SamColumnText = "stale";
  std::string call = "q9none";
  SamDescribeCall(state_, &call, &d);
  EXPECT_EQ(call, "Q9NONE");
  EXPECT_EQ(d.SamColumnText, "");
  EXPECT_EQ(d.SamName, "keep");
  EXPECT_EQ(d.SamLicenceClass, "keep");
  EXPECT_EQ(d.SamDetails[1], "keep");
  EXPECT_EQ(d.SamDetails[7], "keep");
  EXPECT_EQ(sam_.Functions(), (std::vector<int>{0x04}));
}

// An empty call (a White Pages record with a blank after its call tag)
// would match any reply; it is not asked for and counts as unknown.
TEST_F(SamRecordTest, EmptyCallIsUnknown) {
  SamDescription d = Describe("");
  EXPECT_EQ(d.SamColumnText, "");
  EXPECT_TRUE(sam_.Functions().empty());
}

TEST_F(SamRecordTest, FoundAnywhereButReadFromPosition41) {
  // The reply holds another call at 41; the requested one sits inside a
  // longer call far away.
  SamStandInRecord other = SampleSamRecord();
  other.call = "W2XYZ";
  other.firstName = "OTTO";
  std::string reply = SamRecordReply(other);
  reply.replace(500, 8, "AK1ABCDE");
  sam_.SetHandler([reply](SamFrame* f) {
    if (f->Function() != 0x04) return false;
    f->answer = reply;
    return true;
  });
  const SamDescription d = Describe();
  // The Call line prints the call that was asked for, not the W2XYZ in the record, while the name
  // does come from the record.
  EXPECT_EQ(d.SamColumnText.substr(0, 18), "Call     = K1ABC\r\n");
  EXPECT_EQ(d.SamName, "OTTO Q SMITH ");
}

TEST_F(SamRecordTest, NameFields) {
  struct Case {
    std::string first, last;
    char middle;
    std::string name;  // SamName
    std::string line;  // the Name line's value
  };
  const std::string last21 = "ABCDEFGHIJKLMNOPQRSTU";
  // An empty first name adds no blank of its own, so "Q SMITH " starts at the initial. With " JO"
  // the two results part: SamName keeps the leading blank, the Name line has it trimmed.
  const Case cases[] = {
      {"JOHN", "SMITH", 'Q', "JOHN Q SMITH ", "JOHN Q SMITH "},
      {"JOHN", "SMITH", ' ', "JOHN SMITH ", "JOHN SMITH "},
      {"", "SMITH", 'Q', "Q SMITH ", "Q SMITH "},
      {"", "SMITH", ' ', "SMITH ", "SMITH "},
      {"JOHN", "", ' ', "JOHN ", "JOHN "},
      {" JO", "SMITH", ' ', " JO SMITH ", "JO SMITH "},
      {"jo", "smith", 'q', "JO Q SMITH ", "JO Q SMITH "},
  };
  for (const Case& c : cases) {
    SamStandInRecord r = SampleSamRecord();
    r.firstName = c.first;
    r.lastName = c.last;
    r.middleInitial = c.middle;
    SetRecord(r);
    const SamDescription d = Describe();
    EXPECT_EQ(d.SamName, c.name) << c.first << "|" << c.last;
    EXPECT_NE(d.SamColumnText.find("\r\nName     = " + c.line + "\r\n"), std::string::npos)
        << d.SamColumnText;
  }
}

// Offsets are indexes from 0: last name 49, first name 70, street 84, city 120, state 141, ZIP
// 144. The last name survives without a 00h because SamDescribeCall appends one before cutting.
TEST_F(SamRecordTest, FieldWidths) {
  std::string reply = SamRecordReply(SampleSamRecord());
  // Last name fills all 21 bytes: kept whole. First name fills all 12: empty.
  reply.replace(49, 21, "ABCDEFGHIJKLMNOPQRSTU");
  reply.replace(70, 12, "ABCDEFGHIJKL");
  SetReply("K1ABC", reply);
  SamDescription d = Describe();
  EXPECT_EQ(d.SamName, "Q ABCDEFGHIJKLMNOPQRSTU ");

  // A 00h first byte empties each field.
  reply = SamRecordReply(SampleSamRecord());
  for (std::size_t at : {49u, 70u, 84u, 120u, 141u, 144u}) reply[at] = '\0';
  SetReply("K1ABC", reply);
  d = Describe();
  EXPECT_EQ(d.SamName, "Q ");
  EXPECT_EQ(d.SamLocation, "");
  EXPECT_EQ(d.SamZip, "");
  EXPECT_NE(d.SamColumnText.find("Address  = \r\nCity     = \r\n"), std::string::npos);

  // Fields without a 00h in their width are empty: address 36, city 21,
  // state 3, ZIP 7 (whose last byte is the birth year's first).
  reply = SamRecordReply(SampleSamRecord());
  reply.replace(84, 36, std::string(36, 'A'));
  reply.replace(120, 21, std::string(21, 'C'));
  reply.replace(141, 3, "MAS");
  // Six bytes fill indexes 144 to 149; the ZIP's seventh, index 150, is the 4 of birth year 45.
  // The field then reads "1234564", has no 00h and comes out empty.
  reply.replace(144, 6, "123456");
  SetReply("K1ABC", reply);
  table_.counties[""] = SamCountyAnswer{0, "NOZIP"};
  sam_.SetTable(table_);
  d = Describe();
  EXPECT_EQ(d.SamLocation, "");
  EXPECT_EQ(d.SamZip, "");
  EXPECT_EQ(sam_.Frames()[1].request, SamCountyRequest(""));
  EXPECT_EQ(d.SamDetails[6], "NOZIP ");
}

TEST_F(SamRecordTest, EditMarks) {
  struct Case {
    std::uint8_t mark;
    std::string slot7;
    std::string ending;  // the column's last lines
    bool countyAsked;
  };
  // Mark 1 adds a note. Mark 3 adds another and skips the county and old-call requests, so its
  // lines go from the class straight to the note. Marks 2 and 255 act like 0 apart from slot 7.
  const Case cases[] = {
      {0, " 0", "Expires  = April 10, 1997\r\n", true},
      {1, " 1", "Expires  = April 10, 1997\r\n\r\nThis call's data has been edited at this BBS\r\n",
       true},
      {3, " 3", "Class    = General\r\n\r\nThis call was added to the database at this BBS\r\n",
       false},
      {2, " 2", "Expires  = April 10, 1997\r\n", true},
      {255, " 255", "Expires  = April 10, 1997\r\n", true},
  };
  for (const Case& c : cases) {
    SamStandInRecord r = SampleSamRecord();
    r.editMark = c.mark;
    SetRecord(r);
    const SamDescription d = Describe();
    EXPECT_EQ(d.SamDetails[7], c.slot7);
    const std::string& col = d.SamColumnText;
    ASSERT_GE(col.size(), c.ending.size());
    EXPECT_EQ(col.substr(col.size() - c.ending.size()), c.ending) << int{c.mark};
    const std::vector<int> want =
        c.countyAsked ? std::vector<int>{0x04, 0x15, 0x18} : std::vector<int>{0x04};
    // The int conversion prints the mark as a number; a std::uint8_t would be streamed as a
    // character.
    EXPECT_EQ(sam_.Functions(), want) << int{c.mark};
  }
}

// The record still holds a birth year, but with mark 3 it is not read, so there is no Born line
// and slot 1 is written as an empty text.
TEST_F(SamRecordTest, AddedHereGetsNoCountyDatesOrOldCall) {
  SamStandInRecord r = SampleSamRecord();
  r.editMark = 3;
  SetRecord(r);
  SamDescription d;
  for (int i = 1; i < 8; ++i) d.SamDetails[i] = "";
  std::string call = "K1ABC";
  SamDescribeCall(state_, &call, &d);
  EXPECT_EQ(d.SamColumnText,
            "Call     = K1ABC\r\n"
            "Name     = JOHN Q SMITH \r\n"
            "Address  = 12 MAIN ST \r\n"
            "City     = BOSTON MA 02134 \r\n"
            "Class    = General\r\n"
            "\r\n"
            "This call was added to the database at this BBS\r\n");
  EXPECT_EQ(d.SamDetails[1], "");
  EXPECT_EQ(d.SamDetails[2], "");
  EXPECT_EQ(d.SamDetails[3], "");
  EXPECT_EQ(d.SamDetails[5], "");
  EXPECT_EQ(d.SamDetails[6], "");
  EXPECT_EQ(d.SamDetails[7], " 3");
}

// A county status of 2 makes the lookup fail. The birth year, decoded before it, still appears,
// but without day and month; slots 2, 3, 5 and 6 keep their old texts, and the old-call request
// 18h is not sent.
TEST_F(SamRecordTest, CountyStatusNotZero) {
  table_.counties["02134"] = SamCountyAnswer{2, "SUFFOLK"};
  sam_.SetTable(table_);
  SamDescription d;
  d.SamDetails[2] = "keep2";
  d.SamDetails[3] = "keep3";
  d.SamDetails[5] = "keep5";
  d.SamDetails[6] = "keep6";
  std::string call = "K1ABC";
  SamDescribeCall(state_, &call, &d);
  EXPECT_EQ(d.SamColumnText,
            "Call     = K1ABC\r\n"
            "Name     = JOHN Q SMITH \r\n"
            "Address  = 12 MAIN ST \r\n"
            "City     = BOSTON MA 02134 \r\n"
            "Class    = General\r\n"
            "Born     = 1945\r\n");
  EXPECT_EQ(d.SamDetails[1], "1945");
  EXPECT_EQ(d.SamDetails[2], "keep2");
  EXPECT_EQ(d.SamDetails[3], "keep3");
  EXPECT_EQ(d.SamDetails[5], "keep5");
  EXPECT_EQ(d.SamDetails[6], "keep6");
  EXPECT_EQ(sam_.Functions(), (std::vector<int>{0x04, 0x15}));
}

TEST_F(SamRecordTest, CountyLine) {
  struct Case {
    std::string answer;  // the county reply from position 1
    std::string line;    // expected County line, or empty for none
    std::string slot6;
  };
  // The explicit lengths keep the 00h bytes in each answer. A lone blank, an empty text and one
  // starting with 01h do not sort after a blank, so they reach slot 6 but give no County line.
  const Case cases[] = {
      {std::string("\0\0\0\0"
                   "ESSEX\0",
                   10),
       "County   = ESSEX \r\n", "ESSEX "},
      {std::string("\0\0\0\0\0", 5), "", " "},
      {std::string("\0\0\0\0", 4), "", ""},
      {std::string("\0\0\0\0"
                   "\x01Z\0",
                   7),
       "", "\x01Z "},
  };
  for (const Case& c : cases) {
    sam_.SetHandler([&c](SamFrame* f) {
      if (f->Function() != 0x15) return false;
      f->answer.replace(0, c.answer.size(), c.answer);
      return true;
    });
    const SamDescription d = Describe();
    EXPECT_EQ(d.SamDetails[6], c.slot6);
    const std::size_t at = d.SamColumnText.find("County   = ");
    if (c.line.empty()) {
      EXPECT_EQ(at, std::string::npos) << d.SamColumnText;
    } else {
      EXPECT_NE(d.SamColumnText.find("02134 \r\n" + c.line + "Class    = "), std::string::npos)
          << d.SamColumnText;
    }
  }
}

TEST_F(SamRecordTest, ClassLetters) {
  struct Case {
    char letter;
    std::string word;  // SamLicenceClass
    bool classLine;
    bool born;  // Born line and slot 1 kept
  };
  // C, M and R lose the birth text but keep their Class line. X has no word and is shown as
  // itself. A blank or 00h letter gives no Class line yet still lands in SamLicenceClass.
  const Case cases[] = {
      {'T', "Technician", true, true}, {'E', "Extra", true, true},
      {'N', "Novice", true, true},     {'A', "Advanced", true, true},
      {'G', "General", true, true},    {'C', "Club", true, false},
      {'M', "Military", true, false},  {'R', "Races", true, false},
      {'X', "X", true, true},          {'e', "Extra", true, true},
      {' ', " ", false, true},         {'\0', std::string(1, '\0'), false, true},
  };
  for (const Case& c : cases) {
    SamStandInRecord r = SampleSamRecord();
    r.licenceClass = c.letter;
    SetRecord(r);
    const SamDescription d = Describe();
    EXPECT_EQ(d.SamLicenceClass, c.word) << c.letter;
    const bool hasClass =
        d.SamColumnText.find("\r\nClass    = " + c.word + "\r\n") != std::string::npos;
    EXPECT_EQ(hasClass, c.classLine) << c.letter;
    EXPECT_EQ(d.SamColumnText.find("Born     = ") != std::string::npos, c.born) << c.letter;
    EXPECT_EQ(d.SamDetails[1], c.born ? "February 14, 1945" : "") << c.letter;
  }
}

TEST_F(SamRecordTest, BirthText) {
  struct Case {
    std::string chars;
    std::int16_t day;
    bool feature;
    int year;
    std::string want;  // slot 1; a Born line exactly when it sorts after "    "
  };
  // Day 60 is February 29 in 1948 but March 1 in 1949, where January and February make 59 days.
  // Day 366 needs a leap year, so 1945 loses its date at 366 and 1944 only at 367. A day of -5 is
  // written straight after January, with no blank.
  const Case cases[] = {
      {"45", 45, true, 1994, "February 14, 1945"},
      {"45", 45, false, 1994, "1945"},
      {"48", 60, true, 1994, "February 29, 1948"},
      {"49", 60, true, 1994, "March 1, 1949"},
      {"94", 1, true, 1994, "January 1, 1894"},
      {"93", 365, true, 1994, "December 31, 1993"},
      {"01", -5, true, 2024, "January-5, 2001"},
      // A day that names no date leaves the year alone.
      {"45", 0, true, 1994, "1945"},
      {"45", 366, true, 1994, "1945"},
      {"44", 367, true, 1994, "1944"},
      // No digit in the year characters: no birth text at all.
      {"  ", 45, true, 1994, ""},
      {"  ", 45, false, 1994, ""},
      {"--", 45, true, 2024, ""},
  };
  for (const Case& c : cases) {
    // Sets the current year for this pass; under the fixture's 1994, "01" would give 1901 instead
    // of 2001.
    SamClientEnvironment year({{"SAMAPI_DIR", sam_.dir}}, c.year);
    state_.SamFeatures.SamBirthDateFeature = c.feature;
    SamStandInRecord r = SampleSamRecord();
    r.birthYear = c.chars;
    r.birthDay = c.day;
    SetRecord(r);
    const SamDescription d = Describe();
    EXPECT_EQ(d.SamDetails[1], c.want) << c.chars << " " << c.day;
    const std::size_t at = d.SamColumnText.find("Born     = ");
    if (c.want.empty()) {
      EXPECT_EQ(at, std::string::npos) << d.SamColumnText;
    } else {
      EXPECT_NE(d.SamColumnText.find("Class    = General\r\nBorn     = " + c.want + "\r\n"),
                std::string::npos)
          << d.SamColumnText;
    }
  }
}

TEST_F(SamRecordTest, FirstLicensedText) {
  struct Case {
    std::int16_t day;
    std::uint8_t year;
    bool feature;
    std::string want;
  };
  // Day 58 with year 81 is matched as a pair: 58 of 82 and 57 of 81 are ordinary dates. Zero in
  // either field gives no text. The year byte is printed whole after "19", so 105 becomes 19105.
  const Case cases[] = {
      {200, 85, true, "July 19, 1985"},
      {58, 81, true, "Before 1981"},
      {58, 82, true, "February 27, 1982"},
      {57, 81, true, "February 26, 1981"},
      {60, 88, true, "February 29, 1988"},
      {60, 87, true, "March 1, 1987"},
      {0, 85, true, ""},
      {200, 0, true, ""},
      {-5, 85, true, "January-5, 1985"},
      {366, 85, true, "1985"},  // past the year's end: the year alone
      {200, 105, true, "July 19, 19105"},
      {200, 85, false, ""},
  };
  for (const Case& c : cases) {
    state_.SamFeatures.SamFirstLicensedFeature = c.feature;
    SamStandInRecord r = SampleSamRecord();
    r.firstLicensedDay = c.day;
    r.firstLicensedYear = c.year;
    SetRecord(r);
    const SamDescription d = Describe();
    EXPECT_EQ(d.SamDetails[2], c.want) << c.day << " " << int{c.year};
    EXPECT_EQ(d.SamColumnText.find("First on = " + c.want + "\r\n") != std::string::npos,
              !c.want.empty());
  }
}

TEST_F(SamRecordTest, ExpiryText) {
  struct Case {
    std::int16_t day;
    std::uint8_t year;
    bool feature;
    std::string want;
  };
  // Bytes below 93 go to the 2000s, others to the 1900s, with their last two digits: 100 gives
  // 1900, no leap year, so day 60 is March 1. Day 100 of 2092 is 91 + 9, April 9. Where the day
  // names no date the year is dropped too, unlike in the first-licensed text.
  const Case cases[] = {
      {100, 97, true, "April 10, 1997"},
      {100, 92, true, "April 9, 2092"},  // 2092 is a leap year
      {100, 91, true, "April 10, 2091"},
      {100, 93, true, "April 10, 1993"},
      {100, 5, true, "April 10, 2005"},
      {100, 3, true, "April 10, 2003"},
      {100, 95, true, "April 10, 1995"},
      {100, 105, true, "April 10, 1905"},
      {60, 0, true, "February 29, 2000"},
      {60, 100, true, "March 1, 1900"},
      {60, 96, true, "February 29, 1996"},
      {366, 95, true, ""},
      {0, 97, true, ""},
      {100, 97, false, "keep"},
  };
  for (const Case& c : cases) {
    state_.SamFeatures.SamExpiryFeature = c.feature;
    SamStandInRecord r = SampleSamRecord();
    r.expiryDay = c.day;
    r.expiryYear = c.year;
    SetRecord(r);
    SamDescription d;
    d.SamDetails[3] = "keep";
    std::string call = "K1ABC";
    SamDescribeCall(state_, &call, &d);
    EXPECT_EQ(d.SamDetails[3], c.want) << c.day << " " << int{c.year};
    const bool line = c.feature && !c.want.empty();
    EXPECT_EQ(d.SamColumnText.find("Expires  = " + c.want + "\r\n") != std::string::npos, line);
  }
}

TEST_F(SamRecordTest, NumbersComeFromTheReplyAsReceived) {
  // Bytes 61h-7Ah would change in the upper-cased copy.
  SamStandInRecord r = SampleSamRecord();
  r.expiryYear = 0x61;          // 97, not 41h = 65
  r.expiryDay = 0x62;           // 98, not 42h = 66
  r.firstLicensedYear = 0x62;   // 98
  r.firstLicensedDay = 0x6162;  // 0x62 low, 0x61 high: 24930
  r.editMark = 0x61;
  SetRecord(r);
  const SamDescription d = Describe();
  // Day 98 of 1997 is 90 + 8, April 8. Read from the upper-cased copy, the same bytes would be day
  // 66 and year 65: March 7, 2065.
  EXPECT_EQ(d.SamDetails[3], "April 8, 1997");
  EXPECT_EQ(d.SamDetails[2], "1998");  // day 24930 is past the year's end
  EXPECT_EQ(d.SamDetails[7], " 97");
}

TEST_F(SamRecordTest, DayNumbersAreSignedLowByteFirst) {
  SamStandInRecord r = SampleSamRecord();
  r.expiryDay = -3;  // FD FF
  SetRecord(r);
  std::string reply = SamRecordReply(r);
  // Low byte first, at index 155. Read as unsigned, the pair would be 65533, far past any year's
  // end, and give no date.
  EXPECT_EQ(reply.substr(155, 2), "\xFD\xFF");
  const SamDescription d = Describe();
  EXPECT_EQ(d.SamDetails[3], "January-3, 1997");
}

TEST_F(SamRecordTest, OldCallLineAndCallChanged) {
  state_.CallChanged = true;
  SamDescription d = Describe("k1abc");
  // The 37 characters are two whole lines, 18 and 19 long with their CR LF, so this fixes their
  // order as well.
  EXPECT_EQ(d.SamColumnText.substr(0, 37), "New Call = K1ABC\r\nOld Call = WA1OLD\r\n");
  table_.oldCalls.clear();
  sam_.SetTable(table_);
  d = Describe();
  EXPECT_EQ(d.SamColumnText.substr(0, 29), "New Call = K1ABC\r\nName     = ");
  EXPECT_EQ(d.SamDetails[5], "");
  state_.SamFeatures.SamCallChangeFeature = false;
  // The entry goes back in so that the empty slot 5 comes from the feature being off, not from a
  // missing old call. Request 18h is then absent as well.
  table_.oldCalls["K1ABC"] = "WA1OLD";
  sam_.SetTable(table_);
  d = Describe();
  EXPECT_EQ(d.SamDetails[5], "");
  EXPECT_EQ(sam_.Functions(), (std::vector<int>{0x04, 0x15}));
}

TEST_F(SamRecordTest, TextFieldsAreUpperCased) {
  SamStandInRecord r = SampleSamRecord();
  r.call = "k1abc";
  r.firstName = "john";
  r.address = "12 main st";
  r.city = "boston";
  r.stateCode = "ma";
  r.licenceClass = 'g';
  // The record's own call is in lower case, so SetRecord would file it under "k1abc"; SetReply
  // files it under the call that Describe asks for.
  SetReply("K1ABC", SamRecordReply(r));
  const SamDescription d = Describe();
  EXPECT_EQ(d.SamName, "JOHN Q SMITH ");
  EXPECT_EQ(d.SamLocation, "12 MAIN ST BOSTON MA ");
  EXPECT_EQ(d.SamLicenceClass, "General");
}

TEST_F(SamRecordTest, EveryByteValueInTheRecordIsSafe) {
  // Every record byte set to each value in turn: no crash, and the call
  // line always comes first.
  for (int value = 0; value < 256; ++value) {
    std::string reply(600, static_cast<char>(value));
    // The call goes in after the fill, at index 40, so that the reply contains it and counts as
    // found; otherwise the column would be empty and the check below would fail. Only these five
    // bytes keep a fixed value.
    reply.replace(40, 5, "K1ABC");
    SetReply("K1ABC", reply);
    const SamDescription d = Describe();
    ASSERT_EQ(d.SamColumnText.substr(0, 18), "Call     = K1ABC\r\n") << value;
  }
}

}  // namespace
}  // namespace kestro
