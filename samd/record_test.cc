/*
 * Pins down samd's dates, call signs and fixed-width licence record by comparing results with
 * values worked out by hand. The table tests run their cases through one loop and print the input
 * on a failure. The record tests build a SamRecord, turn it into bytes with RecordBytes and
 * compare slices at fixed offsets, so a field that moves or changes its padding shows up.
 * WriteRecord is then held to the same bytes, placed at offset 40 of a larger buffer.
 */
#include "samd/record.h"

#include <gtest/gtest.h>

namespace samd {
namespace {

TEST(Dates, NextDayAndDayText) {
  EXPECT_EQ(NextDay(20260111), 20260112);
  EXPECT_EQ(NextDay(20260131), 20260201);
  EXPECT_EQ(NextDay(20240228), 20240229);
  EXPECT_EQ(NextDay(20250228), 20250301);
  EXPECT_EQ(NextDay(20261231), 20270101);
  EXPECT_EQ(DayText(20260902), "Wed 2 Sep 2026");
  EXPECT_EQ(DayText(20260111), "Sun 11 Jan 2026");
  EXPECT_EQ(DayText(20000229), "Tue 29 Feb 2000");
}

TEST(Dates, ParseDate) {
  struct Case {
    const char* text;
    bool ok;
    Date want;
  };
  const Case cases[] = {
      {"05/14/2024", true, 20240514}, {"5/4/2024", true, 20240504}, {"02/29/2024", true, 20240229},
      {"02/29/2023", false, 0},       {"02/29/1900", false, 0},     {"02/29/2000", true, 20000229},
      {"13/01/2024", false, 0},       {"00/10/2024", false, 0},     {"12/32/2024", false, 0},
      {"12/31/24", false, 0},         {"12/31/2024 ", false, 0},    {"", false, 0},
      {"2024-05-14", false, 0},       {"123/1/2024", false, 0},
  };
  for (const Case& c : cases) {
    // For a refused text just the return value is checked; what d holds then is left open.
    Date d = -1;
    EXPECT_EQ(ParseDate(c.text, &d), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(d, c.want) << c.text;
    }
  }
}

TEST(Dates, DayOfYear) {
  struct Case {
    Date date;
    int want;
  };
  // Days count from 1: 1 March is 31 + 28 + 1 = 60 in 1900, which is no leap year, and 31 + 29 + 1
  // = 61 in 2000. Dates without a month and day give 0.
  const Case cases[] = {
      {20240101, 1},   {20240229, 60}, {20230301, 60}, {20240301, 61}, {20231231, 365},
      {20241231, 366}, {19000301, 60}, {20000301, 61}, {19450000, 0},  {0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(DayOfYear(c.date), c.want) << c.date;
}

TEST(Calls, IsCallSign) {
  EXPECT_TRUE(IsCallSign("K"));
  EXPECT_TRUE(IsCallSign("KA1ABC"));
  EXPECT_TRUE(IsCallSign("W9Z"));
  EXPECT_FALSE(IsCallSign(""));
  EXPECT_FALSE(IsCallSign("KA1ABCD"));
  EXPECT_FALSE(IsCallSign("k1abc"));
  EXPECT_FALSE(IsCallSign("K1 AB"));
  EXPECT_FALSE(IsCallSign("K1/AB"));
  // The explicit length keeps the NUL and the AB behind it; a plain literal would end at the NUL
  // and test K1 instead.
  EXPECT_FALSE(IsCallSign(std::string("K1\0AB", 5)));
}

SamRecord FullRecord() {
  SamRecord r;
  r.call = "KX9ZZ";
  r.licenceClass = "E";
  r.lastName = "Quillfeather";
  r.firstName = "Ambrose";
  r.middleInitial = "T";
  r.street = "12 Imaginary Lane";
  r.city = "Nowhereville";
  r.state = "ZZ";
  // Nine digits, of which the record holds the first five.
  r.zip = "987651234";
  r.birth = 19610215;
  r.expires = 20310704;
  r.licensed = 19790301;
  r.editMark = 1;
  return r;
}

// The record laid out byte by byte, from reply position 41 on.
TEST(Record, LayoutOfEveryField) {
  // Pieces that contain 00h are built with a length or a fill count, since a plain literal would
  // stop at its first NUL.
  std::string want;
  want += "KX9ZZ ";                                                  // 0-5 call, blank pad
  want += " ";                                                       // 6
  want += "E";                                                       // 7 class
  want += " ";                                                       // 8
  want += std::string("Quillfeather") + std::string(9, '\0');        // 9-29
  want += std::string("Ambrose") + std::string(5, '\0');             // 30-41
  want += "T";                                                       // 42 middle initial
  want += " ";                                                       // 43
  want += std::string("12 Imaginary Lane") + std::string(19, '\0');  // 44-79
  want += std::string("Nowhereville") + std::string(9, '\0');        // 80-100
  want += std::string("ZZ") + std::string(1, '\0');                  // 101-103
  want += std::string("98765") + std::string(1, '\0');               // 104-109
  want += "61";                                                      // 110-111 birth year
  want += " ";                                                       // 112
  // Day numbers take two bytes, low byte first: 15 February is 31 + 15 = 46, or 2Eh 00h. The year
  // after a day number is one byte with the last two digits, so 2031 gives 31, or 1Fh.
  want += std::string("\x2E\x00", 2);                                // 113 day 46
  want += std::string("\xB9\x00", 2);                                // 115 day 185
  want += std::string("\x1F", 1);                                    // 117 year 31
  want += std::string("\x3C\x00", 2);                                // 118 day 60
  want += std::string("\x4F", 1);                                    // 120 year 79
  want += std::string("\x01", 1);                                    // 121 edit mark
  // A slip in the expected text itself stops the test here, before the bytes are compared.
  ASSERT_EQ(want.size(), kRecordSize);
  EXPECT_EQ(RecordBytes(FullRecord()), want);
}

// Fields differ in whether they keep room for a closing 00h: the last name may use all of its 21
// bytes, while first name, street, city and state stop one byte short of their widths.
TEST(Record, FieldsCutToTheirWidths) {
  SamRecord r;
  r.call = "KA1ABC";
  r.lastName = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  r.firstName = "ABCDEFGHIJKLMN";
  r.street = std::string(50, 'S');
  r.city = std::string(30, 'C');
  r.state = "ZZZ";
  r.zip = "1234";
  const std::string b = RecordBytes(r);
  EXPECT_EQ(b.substr(0, 7), "KA1ABC ");
  EXPECT_EQ(b.substr(9, 21), "ABCDEFGHIJKLMNOPQRSTU");  // no 00h: fills it
  EXPECT_EQ(b.substr(30, 12), std::string("ABCDEFGHIJK") + '\0');
  EXPECT_EQ(b.substr(44, 36), std::string(35, 'S') + '\0');
  EXPECT_EQ(b.substr(80, 21), std::string(20, 'C') + '\0');
  EXPECT_EQ(b.substr(101, 3), std::string("ZZ") + '\0');
  EXPECT_EQ(b.substr(104, 6), std::string("1234") + std::string(2, '\0'));
  // Without dates: blank birth year, zero day numbers and years.
  EXPECT_EQ(b.substr(110, 2), "  ");
  // Nine bytes from 113 run through the edit mark at 121, so its default of zero is covered as
  // well.
  EXPECT_EQ(b.substr(113, 9), std::string(9, '\0'));
  EXPECT_EQ(b[42], ' ');
}

// A licence without a first name lays a long name over both name fields,
// at a word boundary, as the name shows: first name, a blank, last name.
TEST(Record, ALongNameWithoutAFirstNameTakesBothFields) {
  struct Case {
    const char* first;
    const char* last;
    const char* firstField;  // what each field holds
    const char* lastField;
  };
  // For FICTIONAL RADIO CLUB OF TESTVILLE, adding RADIO to the first field would make 15 bytes,
  // over its 11, and adding TESTVILLE to the last would make 23, over its 21. So the fields get
  // FICTIONAL and RADIO CLUB OF.
  const Case cases[] = {
      // A first name: the names as they stand, cut by RecordBytes.
      {"ADA", "FICTIONAL RADIO CLUB OF TESTVILLE", "ADA", "FICTIONAL RADIO CLUB OF TESTVILLE"},
      // Within the last-name field: there alone, whole.
      {"", "FICTIONAL RADIO CLUB", "", "FICTIONAL RADIO CLUB"},
      {"", "TWENTY ONE BYTES NAME", "", "TWENTY ONE BYTES NAME"},
      {"", "  FICTIONAL RADIO CLUB  ", "", "FICTIONAL RADIO CLUB"},
      // Over both, whole: the most words that fit the first-name field.
      {"", "IMAGINARY REPEATER SOCIETY", "IMAGINARY", "REPEATER SOCIETY"},
      {"", "NORTH SHORE AMATEUR RADIO CLUB", "NORTH SHORE", "AMATEUR RADIO CLUB"},
      {"", "ELEVENBYTES TWENTYONEBYTESINAWORD", "ELEVENBYTES", "TWENTYONEBYTESINAWORD"},
      {"", "ABCDE FGHIJ  KLMNOPQRSTUVWXYZ01234", "ABCDE FGHIJ", "KLMNOPQRSTUVWXYZ01234"},
      // Longer than fits: cut after the last word that does.
      {"", "FICTIONAL RADIO CLUB OF TESTVILLE", "FICTIONAL", "RADIO CLUB OF"},
      {"", "FICTIONAL AMATEUR RADIO CLUB OF CALGARY", "FICTIONAL", "AMATEUR RADIO CLUB OF"},
      // A first word longer than the first-name field: all in the last.
      {"", "TWELVEBYTESX AMATEUR RADIO CLUB", "", "TWELVEBYTESX AMATEUR"},
      // A word longer than the last-name field: cut where it ends.
      {"", "QUITE ABCDEFGHIJKLMNOPQRSTUVWXYZ", "QUITE", "ABCDEFGHIJKLMNOPQRSTU"},
      {"", "ABCDEFGHIJKLMNOPQRSTUVWXYZ CLUB", "", "ABCDEFGHIJKLMNOPQRSTU"},
  };
  for (const Case& c : cases) {
    SamRecord r;
    r.call = "QA1CLB";
    r.firstName = c.first;
    r.lastName = c.last;
    std::string first, last;
    NameFields(r, &first, &last);
    EXPECT_EQ(first, c.firstField) << c.last;
    EXPECT_EQ(last, c.lastField) << c.last;
  }
}

TEST(Record, NameFieldsInTheRecordBytes) {
  SamRecord r;
  r.call = "QA1CLB";
  r.lastName = "ELEVENBYTES TWENTYONEBYTESINAWORD";
  const std::string b = RecordBytes(r);
  EXPECT_EQ(b.substr(9, 21), "TWENTYONEBYTESINAWORD");  // no 00h: fills it
  EXPECT_EQ(b.substr(30, 12), std::string("ELEVENBYTES") + '\0');
  // AMATEUR RADIO CLUB is 18 bytes, so three 00h fill the field of 21; NORTH SHORE has 11 and
  // leaves room for just the closing one.
  r.lastName = "NORTH SHORE AMATEUR RADIO CLUB";
  const std::string c = RecordBytes(r);
  EXPECT_EQ(c.substr(9, 21), std::string("AMATEUR RADIO CLUB") + std::string(3, '\0'));
  EXPECT_EQ(c.substr(30, 12), std::string("NORTH SHORE") + '\0');
}

TEST(Record, BirthYearAloneHasNoDayNumber) {
  SamRecord r;
  r.call = "K1A";
  // Month and day 00 mean that just the year is given: its two digits are written and the day
  // number stays zero.
  r.birth = 19450000;
  const std::string b = RecordBytes(r);
  EXPECT_EQ(b.substr(110, 2), "45");
  EXPECT_EQ(b.substr(113, 2), std::string(2, '\0'));
}

TEST(Record, WriteRecordKeepsTheBufferSize) {
  const SamRecord r = FullRecord();
  std::string full(600, ' ');
  WriteRecord(r, &full);
  ASSERT_EQ(full.size(), 600u);
  EXPECT_EQ(full.substr(0, 40), std::string(40, ' '));
  EXPECT_EQ(full.substr(40, kRecordSize), RecordBytes(r));
  // The 40 bytes before the record and its own 122 make 162, where the untouched blanks begin
  // again.
  EXPECT_EQ(full.substr(162), std::string(600 - 162, ' '));

  // Sizes before the record, inside it, one byte short of its end and exactly at its end: the
  // buffer must not grow, and it holds the matching start of the full result.
  for (std::size_t size : {0u, 10u, 40u, 41u, 100u, 161u, 162u}) {
    std::string buffer(size, ' ');
    WriteRecord(r, &buffer);
    ASSERT_EQ(buffer.size(), size);
    EXPECT_EQ(buffer, full.substr(0, size)) << size;
  }
}

}  // namespace
}  // namespace samd
