/*
 * Exercises the import from source files to finished database. The tests write small EN, AM and HD
 * files into a temporary folder or zip, import them, then read records back through Lookup or the
 * answer table and compare the summary counts, report text and error messages exactly. Several
 * import again over the same path, where the order matters: the first import supplies the edits,
 * counties or bytes that the second has to keep. One test swaps the openDatabase entry of Ops() to
 * force a failure and puts it back after each case.
 */
#include "samd/import.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "samapi/table.h"
#include "samd/canada.h"
#include "samd/counties.h"
#include "samd/database.h"
#include "samd/edit.h"
#include "samd/lookup.h"
#include "samd/ops.h"
#include "samd/samd_testing.h"
#include "samd/table.h"
#include "samd/writer.h"

namespace samd {
namespace {

using testing::AmLine;
using testing::EnLine;
using testing::HdLine;
using testing::ImportOrDie;
using testing::Person;
using testing::ReadFile;
using testing::TempDir;
using testing::UlsLicence;
using testing::WriteFile;
using testing::WriteUls;

// The record for a call, or an empty call when it is not in the database.
SamRecord Lookup(const std::string& db, const std::string& call) {
  // The database is opened anew on each call, so a lookup after a second import reads the file now
  // at that path and not the one that was replaced.
  Database d;
  std::string error;
  SamRecord r;
  EXPECT_TRUE(OpenForLookups(db, &d, &error)) << error;
  bool found = false;
  EXPECT_TRUE(FindRecord(d, call, &r, &found, &error)) << error;
  CloseDatabase(&d);
  // Resetting the record gives an absent call one plain form, whatever the search left in it, so
  // tests can compare `call` with "".
  if (!found) r = SamRecord();
  return r;
}

// Each applicant code takes its own path to a name and class. The individual's name is built from
// its parts, with the middle name cut to "Q" and the suffix joined to the last name. The others
// take the entity name as the last name and leave the first name and initial blank. The lower-case
// call and class letter have to come back in capitals.
TEST(ImportMapping, IndividualsClubsAndStations) {
  TempDir dir;
  UlsLicence person = Person("1", "qa1aaa");
  person.first = "ADA";
  person.middle = "QUINCY";
  person.last = "EXAMPLE";
  person.suffix = "III";
  person.operatorClass = "g";
  person.street = "12 SAMPLE ST, APT 3";
  person.city = "TESTVILLE";
  person.state = "ZQ";
  person.zip = "00011-2222";
  person.expires = "12/31/2030";
  UlsLicence club = Person("2", "QA1CLB");
  // Applicant code "B" turns into licence class "C", and CountRows counts clubs by that class. The
  // corporate entry below has applicant code "C" but keeps its own class, "X", so the number of
  // clubs stays at one.
  club.applicant = "B";
  club.entityName = "FICTIONAL RADIO CLUB";
  club.operatorClass = "";
  UlsLicence military = Person("3", "QE5MIL");
  military.applicant = "M";
  military.entityName = "CAMP NOWHERE";
  UlsLicence races = Person("4", "QF6RAC");
  races.applicant = "R";
  races.entityName = "IMAGINARY RACES";
  UlsLicence corporate = Person("5", "QG7COR");
  corporate.applicant = "C";
  // The two assignments clear the personal names Person filled in, so here the entity name is the
  // one name the row offers. The military and races entries keep theirs, and the entity name still
  // has to win.
  corporate.first = corporate.last = "";
  corporate.entityName = "PRETEND HOLDINGS";
  corporate.operatorClass = "x";
  WriteUls(dir.path, {person, club, military, races, corporate});
  const ImportSummary s = ImportOrDie(dir.path, dir.File("sam.db"));
  EXPECT_EQ(s.licences, 5u);
  EXPECT_EQ(s.clubs, 1u);

  struct Want {
    std::string call, cls, first, middle, last;
  };
  const Want wants[] = {
      {"QA1AAA", "G", "ADA", "Q", "EXAMPLE III"},  {"QA1CLB", "C", "", "", "FICTIONAL RADIO CLUB"},
      {"QE5MIL", "M", "", "", "CAMP NOWHERE"},     {"QF6RAC", "R", "", "", "IMAGINARY RACES"},
      {"QG7COR", "X", "", "", "PRETEND HOLDINGS"},
  };
  for (const Want& w : wants) {
    const SamRecord r = Lookup(dir.File("sam.db"), w.call);
    EXPECT_EQ(r.call, w.call);
    EXPECT_EQ(r.licenceClass, w.cls) << w.call;
    EXPECT_EQ(r.firstName, w.first) << w.call;
    EXPECT_EQ(r.middleInitial, w.middle) << w.call;
    EXPECT_EQ(r.lastName, w.last) << w.call;
    // The licence files supply no birth date or first-licensed date to these records, and no local
    // edit was made, so all three fields have to stay zero.
    EXPECT_EQ(r.birth, 0);
    EXPECT_EQ(r.licensed, 0);
    EXPECT_EQ(r.editMark, 0);
  }
  const SamRecord r = Lookup(dir.File("sam.db"), "QA1AAA");
  EXPECT_EQ(r.street, "12 SAMPLE ST, APT 3");
  EXPECT_EQ(r.city, "TESTVILLE");
  EXPECT_EQ(r.state, "ZQ");
  // The nine-digit ZIP code is stored without its hyphen: "00011-2222" becomes "000112222".
  EXPECT_EQ(r.zip, "000112222");
  EXPECT_EQ(r.expires, 20301231);
}

// The name line of the SAM column, as kestro shows it from the answer
// table: a club's long name over both name fields reads whole, and a
// person's names as before.
TEST(ImportMapping, LongClubNamesShowWholeWhereTheyFit) {
  // The expected texts fit a first field of 11 bytes and a last field of 21, split at a space. Two
  // of the club names are 33 bytes long: "ELEVENBYTES TWENTYONEBYTESINAWORD" divides into 11 and
  // 21 and fits, while "FICTIONAL RADIO CLUB OF TESTVILLE" can only break after 9 bytes, which
  // leaves 23, so its last word is dropped. The person's last name is cut in mid-word at 21 bytes.
  TempDir dir;
  const struct {
    const char* call;
    const char* entity;  // a club's name; empty for the person
    const char* shown;
  } cases[] = {
      {"QA1CLB", "NORTH SHORE AMATEUR RADIO CLUB", "NORTH SHORE AMATEUR RADIO CLUB "},
      {"QA2CLB", "ELEVENBYTES TWENTYONEBYTESINAWORD", "ELEVENBYTES TWENTYONEBYTESINAWORD "},
      {"QA3CLB", "FICTIONAL RADIO CLUB", "FICTIONAL RADIO CLUB "},
      {"QA4CLB", "FICTIONAL RADIO CLUB OF TESTVILLE", "FICTIONAL RADIO CLUB OF "},
      {"QA5AAA", "", "ADA Q SAMPLETON-LONGNAME-EX "},
  };
  std::vector<UlsLicence> licences;
  int id = 1;
  for (const auto& c : cases) {
    // Each licence needs an identifier of its own, since the identifier is what ties its EN, AM
    // and HD rows together.
    UlsLicence l = Person(std::to_string(id++), c.call);
    if (*c.entity != 0) {
      l.applicant = "B";
      l.entityName = c.entity;
      l.operatorClass = "";
    } else {
      l.first = "ADA";
      l.middle = "Q";
      l.last = "SAMPLETON-LONGNAME-EXAMPLE";
    }
    licences.push_back(l);
  }
  WriteUls(dir.path, licences);
  ImportOrDie(dir.path, dir.File("sam.db"));
  for (const auto& c : cases) {
    std::string column, newCall, error;
    bool found = false;
    ASSERT_TRUE(LookupColumn(dir.File("sam.db"), c.call, &column, &found, &newCall, &error))
        << error;
    const std::size_t at = column.find("Name     = ");
    // Without this stop a missing name line would leave `at` at npos, and the offsets computed
    // from it below would wrap round.
    ASSERT_NE(at, std::string::npos) << column;
    // The label "Name     = " is 11 bytes long, hence the offset, and the text runs up to the line
    // break. The space after the name is part of what is compared.
    EXPECT_EQ(column.substr(at + 11, column.find('\n', at) - at - 11), c.shown) << c.call;
  }
}

// Several header rows compete for one call. The active row with the latest grant wins, a tie goes
// to the row with the higher identifier (here also the later one), and a row without an EN record
// cannot win at all. A call with no active row is left out.
TEST(ImportMapping, HeaderRowsOfACall) {
  TempDir dir;
  std::vector<UlsLicence> v;
  UlsLicence expired = Person("10", "QA1AAA");
  expired.status = "E";
  // This is the latest grant of the call, yet the row is expired, so it may neither supply the
  // record nor set the edition.
  expired.grant = "01/01/2024";
  UlsLicence older = Person("11", "QA1AAA");
  older.grant = "01/01/2010";
  UlsLicence latest = Person("12", "QA1AAA");
  latest.grant = "06/01/2020";
  UlsLicence tieFirst = Person("20", "QB2BBB");
  UlsLicence tieSecond = Person("21", "QB2BBB");
  UlsLicence cancelled = Person("30", "QC3CCC");
  cancelled.status = "C";
  UlsLicence badGrant = Person("40", "QD4DDD");
  // There is no month 31, so the date reads as none. The licence is still imported, and the date
  // shows up in the notes instead of the skipped lines.
  badGrant.grant = "31/31/2020";
  // The latest grant has no entity, so the one before it is the licence.
  UlsLicence withEntity = Person("50", "QE5EEE");
  withEntity.grant = "01/01/2015";
  UlsLicence noEntity = Person("51", "QE5EEE");
  noEntity.grant = "01/01/2021";
  const std::vector<UlsLicence> all = {expired,   older,    latest,     tieFirst, tieSecond,
                                       cancelled, badGrant, withEntity, noEntity};
  WriteUls(dir.path, all);
  // EN.dat is written again without the row of identifier 51, while HD.dat and AM.dat keep theirs.
  // That makes 51 an active licence with no name or address, and QE5EEE falls back to identifier
  // 50.
  std::string en;
  for (const UlsLicence& l : all)
    if (l.usi != noEntity.usi) en += EnLine(l) + "\r\n";
  WriteFile(dir.File("EN.dat"), en);
  const ImportSummary s = ImportOrDie(dir.path, dir.File("sam.db"));
  // Nine header rows come down to four licences: two are not active (10 and 30), two are older
  // rows of a call (11 and 20), and one has no EN record (51). That leaves 12, 21, 40 and 50.
  EXPECT_EQ(s.licences, 4u);
  EXPECT_EQ(Lookup(dir.File("sam.db"), "QE5EEE").lastName, "LAST50");
  EXPECT_EQ(Lookup(dir.File("sam.db"), "QA1AAA").lastName, "LAST12");
  EXPECT_EQ(Lookup(dir.File("sam.db"), "QB2BBB").lastName, "LAST21");
  EXPECT_EQ(Lookup(dir.File("sam.db"), "QC3CCC").call, "");
  EXPECT_EQ(Lookup(dir.File("sam.db"), "QD4DDD").lastName, "LAST40");
  // The edition comes from the newest grant of an imported licence.
  EXPECT_EQ(s.edition, " 01 Jun 20 ");
  // The counts tell the reasons apart. The AM and EN rows of 10 and 30 are reported because their
  // licence is not active, but those of the superseded 11 and 20 are not. Identifier 51 is counted
  // under its missing EN record and not as an older row.
  const std::vector<std::pair<std::string, std::uint64_t>> skipped = {
      {"HD.dat: licences not active", 2},
      {"HD.dat: older active rows of a call", 2},
      {"AM.dat: records of no active licence", 2},
      {"EN.dat: records of no active licence", 2},
      {"HD.dat: active licences without an EN record", 1},
  };
  EXPECT_EQ(s.skipped, skipped);
  const std::vector<std::pair<std::string, std::uint64_t>> notes = {
      {"unreadable dates, read as none", 1}};
  EXPECT_EQ(s.notes, notes);
}

// HD.dat out of identifier order is read all the same; of the rows that
// repeat an identifier, the first counts.
TEST(ImportMapping, HeaderRowsOutOfOrder) {
  // HD.dat lists the identifiers as 3, 2, 2, 1, while EN.dat and AM.dat stay in the order 1, 2, 3.
  // The second row of identifier 2 carries another call, so QD4DDD turning up would show that the
  // wrong row was used.
  TempDir dir;
  const UlsLicence a = Person("1", "QA1AAA"), b = Person("2", "QB2BBB"), c = Person("3", "QC3CCC");
  WriteUls(dir.path, {a, b, c});
  const UlsLicence again = Person("2", "QD4DDD");
  WriteFile(dir.File("HD.dat"), testing::HdLine(c) + "\r\n" + testing::HdLine(b) + "\r\n" +
                                    testing::HdLine(again) + "\r\n" + testing::HdLine(a) + "\r\n");
  const ImportSummary s = ImportOrDie(dir.path, dir.File("sam.db"));
  EXPECT_EQ(s.licences, 3u);
  EXPECT_EQ(Lookup(dir.File("sam.db"), "QA1AAA").lastName, "LAST1");
  EXPECT_EQ(Lookup(dir.File("sam.db"), "QB2BBB").lastName, "LAST2");
  EXPECT_EQ(Lookup(dir.File("sam.db"), "QC3CCC").lastName, "LAST3");
  EXPECT_EQ(Lookup(dir.File("sam.db"), "QD4DDD").call, "");
  // The repeated row is the one thing reported; the order by itself costs nothing and leaves no
  // entry.
  const std::vector<std::pair<std::string, std::uint64_t>> skipped = {
      {"HD.dat: rows repeating an identifier", 1}};
  EXPECT_EQ(s.skipped, skipped);
}

// A previous call is kept when it is a usable call sign other than the licence's own, and it is
// stored in capitals. A call naming itself, or text that is no call, becomes an empty field, and
// the licence is imported all the same.
TEST(ImportMapping, PreviousCalls) {
  TempDir dir;
  UlsLicence a = Person("1", "QB2NEW");
  a.previous = "qc3old";
  UlsLicence self = Person("2", "QD4SLF");
  self.previous = "QD4SLF";
  UlsLicence junk = Person("3", "QE5JNK");
  junk.previous = "NOT A CALL";
  WriteUls(dir.path, {a, self, junk});
  const ImportSummary s = ImportOrDie(dir.path, dir.File("sam.db"));
  EXPECT_EQ(s.previousCalls, 1u);
  EXPECT_EQ(Lookup(dir.File("sam.db"), "QB2NEW").previousCall, "QC3OLD");
  EXPECT_EQ(Lookup(dir.File("sam.db"), "QD4SLF").previousCall, "");
  EXPECT_EQ(Lookup(dir.File("sam.db"), "QE5JNK").previousCall, "");
  // One kept previous call is enough to set the call-change feature. The birth-date feature stays
  // off because no record has a birth date.
  EXPECT_EQ(s.features, kExpiryFeature | kCallChangeFeature);
}

// Three EN rows share one identifier, and the licensee's row (type "L") stands between two contact
// rows (type "CL"). Taking simply the first row or the last one would therefore give the wrong
// name.
TEST(ImportMapping, TheLicenseeEntityIsPreferred) {
  TempDir dir;
  UlsLicence contact = Person("1", "QA1CLB");
  contact.entityType = "CL";
  contact.last = "CONTACT";
  UlsLicence licensee = contact;
  licensee.entityType = "L";
  licensee.last = "LICENSEE";
  UlsLicence later = contact;
  later.last = "LATER CONTACT";
  WriteFile(dir.File("EN.dat"),
            EnLine(contact) + "\n" + EnLine(licensee) + "\n" + EnLine(later) + "\n");
  WriteFile(dir.File("AM.dat"), AmLine(contact) + "\n");
  WriteFile(dir.File("HD.dat"), HdLine(contact) + "\n");
  const ImportSummary s = ImportOrDie(dir.path, dir.File("sam.db"));
  EXPECT_EQ(s.licences, 1u);
  EXPECT_EQ(Lookup(dir.File("sam.db"), "QA1CLB").lastName, "LICENSEE");
}

// Each kind of unusable line is put in once, so that the report has to name every reason on its
// own line and add them up to six. The two good licences come through beside them.
TEST(ImportMapping, BadLinesAreSkippedAndCounted) {
  TempDir dir;
  const UlsLicence a = Person("1", "QA1AAA");
  const UlsLicence b = Person("2", "QB2BBB");
  // The short row of identifier 2 comes before the full one and must not take its place. The row
  // starting "EN|0" has enough fields to pass the length check but is refused for its contents; it
  // holds no call, so the parentheses in the report are empty.
  WriteFile(dir.File("EN.dat"), EnLine(a) + "\r\n" + "EN|2|||QB2BBB|L\r\n" + EnLine(b) +
                                    "\r\n\r\n" + "EN|0" + std::string(30, '|') + "\r\n");
  // The last AM line has no line break at its end, and the expected report counts no fault for
  // that.
  WriteFile(dir.File("AM.dat"), AmLine(a) + "\r\n" + "AM|1|\r\n" + AmLine(b));
  // "QA1/P" is refused as a call sign although its row is complete, while the row of identifier 4
  // ends right after the call and counts as malformed.
  WriteFile(dir.File("HD.dat"), HdLine(a) + "\r\n" + HdLine(b) + "\r\n" +
                                    "HD|3|||QA1/P|A|HA|01/01/2020|01/01/2030\r\n" +
                                    "HD|4|||QC3\r\n");
  const ImportSummary s = ImportOrDie(dir.path, dir.File("sam.db"));
  EXPECT_EQ(s.licences, 2u);
  EXPECT_EQ(SummaryText(s),
            "Loaded 2 licences, 0 club stations, 0 previous calls, 0 counties.\n"
            "Edition \" 02 Jan 20 \".\n"
            "Skipped 6 lines:\n"
            "  1  HD.dat: malformed lines (fewer fields)\n"
            "  1  AM.dat: malformed lines (fewer fields)\n"
            "  1  EN.dat: malformed lines (fewer fields)\n"
            "  1  EN.dat: rows with fields out of place ()\n"
            "  1  HD.dat: unusable call signs\n"
            "  1  empty lines\n");
}

// The faults of real files: line breaks inside fields that leave a state
// code at the start of a line, a "|" inside a name, PO boxes, and names in
// other character sets.
TEST(ImportMapping, RealFilesFaults) {
  TempDir dir;
  UlsLicence broken = Person("1", "QA1AAA");
  broken.street = "52527 849TH RD";
  broken.city = "LINCOLN";
  broken.state = "NE";
  broken.zip = "68501";
  UlsLicence bar = broken;
  bar.usi = "2";
  bar.call = "QB2BBB";
  // The "|" in the name adds a field and moves everything after it one place to the right. The
  // import can put this row right, and lists it as a note with its call.
  bar.entityName = "HURD |, GAIL E";
  bar.first = "GAIL";
  bar.middle = "E";
  bar.last = "HURD";
  UlsLicence ambiguous = broken;
  ambiguous.usi = "3";
  ambiguous.call = "QC3CCC";
  // A "|" in the street shifts the row as well, but this one is dropped instead of repaired. The
  // licence then has no EN record, so it accounts for both skipped lines in the report.
  ambiguous.street = "12 | MAIN ST";
  UlsLicence box = Person("4", "QD4DDD");
  box.poBox = "1838";
  UlsLicence streetAndBox = Person("5", "QE5EEE");
  streetAndBox.street = "4166 MAIN ST";
  streetAndBox.poBox = "PO Box 77";
  UlsLicence longStreet = Person("6", "QF6FFF");
  longStreet.street = "1234 EXCEEDINGLY LONG NAMED BOULEVARD NORTHWEST";
  longStreet.poBox = "12";
  UlsLicence accents = Person("7", "QG7GGG");
  accents.first = "J\xC9R\xD4ME";  // Latin-1
  // The literal is split because a hexadecimal escape takes in every hexadecimal digit that
  // follows: "\x91EZ" in one piece would read the E as part of the number.
  accents.last =
      "NU\xC3\x91"
      "EZ STRA\xC3\x9F"
      "E";  // UTF-8
  accents.city =
      "S\x8A"
      "O \x93PAULO\x94";  // Windows-1252
  WriteUls(dir.path, {broken, bar, ambiguous, box, streetAndBox, longStreet, accents});
  // QA1AAA's EN record breaks after its city, and the state code "NE"
  // begins the next line.
  std::string en = ReadFile(dir.File("EN.dat"));
  // The 11 bytes replaced are "LINCOLN|NE|". The find stops at the first match, which is the row
  // of QA1AAA because it was written first; the later rows with the same city stay whole.
  en.replace(en.find("LINCOLN|NE|"), 11, "LINCOLN|\r\nNE|");
  WriteFile(dir.File("EN.dat"), en);

  const ImportSummary s = ImportOrDie(dir.path, dir.File("sam.db"));
  EXPECT_EQ(s.licences, 6u);
  const std::string db = dir.File("sam.db");
  // The joined row and the repaired one started from the same address, so both have to give the
  // same four fields, with nothing shifted or lost.
  for (const char* call : {"QA1AAA", "QB2BBB"}) {
    const SamRecord r = Lookup(db, call);
    EXPECT_EQ(r.street, "52527 849TH RD") << call;
    EXPECT_EQ(r.city, "LINCOLN") << call;
    EXPECT_EQ(r.state, "NE") << call;
    EXPECT_EQ(r.zip, "68501") << call;
  }
  const SamRecord hurd = Lookup(db, "QB2BBB");
  EXPECT_EQ(hurd.firstName, "GAIL");
  EXPECT_EQ(hurd.middleInitial, "E");
  EXPECT_EQ(hurd.lastName, "HURD");
  EXPECT_EQ(Lookup(db, "QC3CCC").call, "");
  // A box number alone gets "PO BOX " before it, while one that already says "PO Box" is not given
  // the words twice. When street and box are too long together, the street is cut and the box
  // stays whole: 24 bytes of street and 11 of ", PO BOX 12" make 35.
  EXPECT_EQ(Lookup(db, "QD4DDD").street, "PO BOX 1838");
  EXPECT_EQ(Lookup(db, "QE5EEE").street, "4166 MAIN ST, PO BOX 77");
  EXPECT_EQ(Lookup(db, "QF6FFF").street, "1234 EXCEEDINGLY LONG NA, PO BOX 12");
  const SamRecord a = Lookup(db, "QG7GGG");
  // Accented letters from all three character sets become plain capitals, and a sharp s becomes
  // "SS". The curly quotation marks in the city have no such letter and turn into "?".
  EXPECT_EQ(a.firstName, "JEROME");
  EXPECT_EQ(a.lastName, "NUNEZ STRASSE");
  EXPECT_EQ(a.city, "SSO ?PAULO?");

  // Joined and repaired rows were imported after all, so they appear as notes and are not part of
  // the total of skipped lines.
  EXPECT_EQ(SummaryText(s),
            "Loaded 6 licences, 0 club stations, 0 previous calls, 0 counties.\n"
            "Edition \" 02 Jan 20 \".\n"
            "Skipped 2 lines:\n"
            "  1  EN.dat: rows with fields out of place (QC3CCC)\n"
            "  1  HD.dat: active licences without an EN record\n"
            "Note: 1 records joined across stray line breaks.\n"
            "Note: 1 EN.dat: rows shifted by a \"|\" in a field, repaired (QB2BBB).\n");
}

// The three names are spelled in three different ways, so on a file system that tells case apart
// the files are found only if the folder is searched without regard to case.
TEST(ImportMapping, FileNamesInAnyCase) {
  TempDir dir;
  const UlsLicence a = Person("1", "QA1AAA");
  WriteFile(dir.File("en.dat"), EnLine(a) + "\n");
  WriteFile(dir.File("Am.Dat"), AmLine(a) + "\n");
  WriteFile(dir.File("HD.DAT"), HdLine(a) + "\n");
  EXPECT_EQ(ImportOrDie(dir.path, dir.File("sam.db")).licences, 1u);
}

// An edition is 11 bytes in every case. EditionForDate takes 20240514 apart into day 14, month 5
// and year 24 and sets blanks at both ends; a date of zero gives a fixed text of the same length.
TEST(ImportEdition, GivenOrBuilt) {
  EXPECT_EQ(EditionForDate(20240514), " 14 May 24 ");
  EXPECT_EQ(EditionForDate(19991201), " 01 Dec 99 ");
  EXPECT_EQ(EditionForDate(0), " FCC ULS   ");
  struct Case {
    std::string given, want;
  };
  // A given edition takes precedence over the grant date and is padded or cut to 11 bytes. "Spring
  // 2024" fits exactly, "V1" gets nine blanks, and "A very long edition" loses everything after
  // its eleventh byte.
  for (const Case& c : {Case{"Spring 2024", "Spring 2024"}, Case{"V1", "V1         "},
                        Case{"A very long edition", "A very long"}}) {
    TempDir dir;
    WriteUls(dir.path, {Person("1", "QA1AAA")});
    ImportOptions options;
    options.databasePath = dir.File("sam.db");
    options.ulsPath = dir.path;
    options.edition = c.given;
    options.editionGiven = true;
    ImportSummary s;
    std::string error;
    ASSERT_TRUE(ImportDatabase(options, &s, &error)) << error;
    EXPECT_EQ(s.edition, c.want);
  }
}

// The sample mixes what spreadsheets write: a byte order mark, a third column that is ignored,
// quoted fields with doubled quotation marks, blanks around a name and both kinds of line end. Of
// two rows for one ZIP code the first is kept.
TEST(Counties, ReadsTheCsv) {
  TempDir dir;
  WriteFile(dir.File("c.csv"),
            "\xEF\xBB\xBFZIP,County,State\r\n"
            "00011,Imaginary County,ZQ\r\n"
            "00012,\"Placeholder, \"\"East\"\"\"\r\n"
            "\r\n"
            "1234,Short Zip\r\n"
            "00013,\r\n"
            "00011,Second Entry\r\n"
            "abcde,Letters\r\n"
            "00014, Padded  \n");
  CountyList list;
  std::string error;
  ASSERT_TRUE(ReadCountyFile(dir.File("c.csv"), &list, &error)) << error;
  const std::vector<std::pair<std::string, std::string>> want = {
      {"00011", "Imaginary County"}, {"00012", "Placeholder, \"East\""}, {"00014", "Padded"}};
  EXPECT_EQ(list.counties, want);
  // "1234" is too short and "abcde" has no digits. Rows without a usable ZIP code, rows without a
  // name, repeated codes and empty lines are counted apart, and none of them makes the reading
  // fail.
  EXPECT_EQ(list.badZip, 2u);
  EXPECT_EQ(list.noName, 1u);
  EXPECT_EQ(list.duplicate, 1u);
  EXPECT_EQ(list.emptyLines, 1u);
}

TEST(Counties, NeedsTheHeader) {
  TempDir dir;
  struct Case {
    std::string content, error;
  };
  const std::string path = dir.File("c.csv");
  for (const Case& c : {Case{"00011,Foo\n", path + " line 1: expected the header zip,county"},
                        Case{"\n\nzip;county\n", path + " line 3: expected the header zip,county"},
                        Case{"", path + " is empty: expected the header zip,county"}}) {
    WriteFile(path, c.content);
    CountyList list;
    std::string error;
    EXPECT_FALSE(ReadCountyFile(path, &list, &error));
    EXPECT_EQ(error, c.error);
  }
}

int RefuseNewDatabases(const char* path, sqlite3** handle, int flags) {
  // A new database is recognised by the ".import-" in its temporary name; other paths go on to the
  // real call. ImportDatabase opens its own connection with sqlite3_open_v2 directly, so this
  // refusal reaches the opening for the answer table and leaves the building of the rows alone.
  if (std::strstr(path, ".import-") == nullptr) return RealOps().openDatabase(path, handle, flags);
  *handle = nullptr;
  return SQLITE_CANTOPEN;
}

// An import that fails at any point leaves the old database and its table
// as they were, and no temporary files behind.
TEST(ImportFailure, LeavesTheOldDatabaseWhole) {
  TempDir dir;
  // The source files get a folder of their own, which keeps the listing of the outer directory
  // down to the database and the files beside it.
  std::filesystem::create_directory(dir.File("uls"));
  WriteUls(dir.File("uls"), {Person("1", "QA1AAA")});
  ImportOrDie(dir.File("uls"), dir.File("sam.db"));
  const std::string before = ReadFile(dir.File("sam.db"));
  const std::string tableBefore = ReadFile(dir.File("sam.db.table"));

  std::string goodEn;
  // These 3000 well-formed rows have the identifiers 100 to 3099, none of which is in HD.dat,
  // where only 1 and 2 are listed. They give EN.dat some bulk without adding a licence.
  for (int i = 0; i < 3000; ++i)
    goodEn += EnLine(Person(std::to_string(100 + i), "QB" + std::to_string(i % 10) + "A")) + "\n";
  struct Case {
    std::string what;
    std::string en;  // EN.dat content; HD and AM stay good, but for `am`
    bool removeHd = false;
    bool cancel = false;
    std::string error;
    bool tableFails = false;  // the new database cannot be read for its answer table
    std::string am{};         // AM.dat content, where given
  };
  // The case without an answer table has an empty error because its message contains a temporary
  // name that differs from run to run. In the last case both HD.dat and AM.dat are wrong and are
  // read at the same time; the message must still be the one about HD.dat, whichever thread fails
  // first.
  const Case cases[] = {
      {"a file of another kind", "AM|1|||QA1AAA|E\n" + goodEn, false, false,
       "EN.dat line 1: not an EN record (is this the ULS EN file?)"},
      {"missing file", goodEn, true, false, dir.File("uls") + " holds no HD.dat"},
      {"interrupted", goodEn, false, true, "interrupted"},
      {"no answer table",
       EnLine(Person("1", "QA1AAA")) + "\n" + EnLine(Person("2", "QC3CCC")) + "\n", false, false,
       "", true},
      // AM.dat is read on a thread of its own while HD.dat is read.
      {"an AM.dat of another kind", goodEn, false, false,
       "AM.dat line 1: not an AM record (is this the ULS AM file?)", false, "EN|1|||QA1AAA|L\n"},
      {"both of another kind", goodEn, false, false,
       "HD.dat line 1: not an HD record (is this the ULS HD file?)", false, "EN|1|||QA1AAA|L\n"},
  };
  for (const Case& c : cases) {
    // The table is made on a thread of its own, from the new database.
    Ops().openDatabase = c.tableFails ? RefuseNewDatabases : RealOps().openDatabase;
    // All three files are written afresh for each case, so a removed HD.dat or a wrong AM.dat does
    // not carry over into the next one.
    WriteUls(dir.File("uls"), {Person("1", "QA1AAA"), Person("2", "QC3CCC")});
    WriteFile(dir.File("uls/EN.dat"), c.en);
    if (c.removeHd) std::filesystem::remove(dir.File("uls/HD.dat"));
    if (!c.am.empty()) WriteFile(dir.File("uls/AM.dat"), c.am);
    if (c.what == std::string("both of another kind"))
      WriteFile(dir.File("uls/HD.dat"), "AM|1|||QA1AAA|E\n");
    // The flag is already set when the import starts, so the import has to stop at one of its own
    // checks; no signal is needed.
    volatile std::sig_atomic_t cancel = c.cancel ? 1 : 0;
    ImportOptions options;
    options.databasePath = dir.File("sam.db");
    options.ulsPath = dir.File("uls");
    options.cancel = &cancel;
    ImportSummary s;
    std::string error;
    EXPECT_FALSE(ImportDatabase(options, &s, &error)) << c.what;
    // The real calls are put back before the results are checked, so the checks do not run with
    // the refusal in place.
    RestoreRealOps();
    if (c.tableFails) {
      // The temporary name ends in the process number and six random characters. Only the part
      // before them and the reason after them can be compared.
      const std::string temp = "cannot open " + dir.File(".sam.db.import-");
      EXPECT_EQ(error.compare(0, temp.size(), temp), 0) << error;
      EXPECT_NE(error.find(": unable to open database file"), std::string::npos) << error;
    } else {
      EXPECT_EQ(error, c.error) << c.what;
    }
    EXPECT_EQ(ReadFile(dir.File("sam.db")), before) << c.what;
    EXPECT_EQ(ReadFile(dir.File("sam.db.table")), tableBefore) << c.what;
    // On failure ImportDatabase unlinks the temporary database together with its -journal, -wal
    // and -shm files and discards the answer table, so these four names are all that may remain.
    EXPECT_EQ(testing::ListDirectory(dir.path),
              (std::vector<std::string>{"sam.db", "sam.db.lock", "sam.db.table", "uls"}))
        << c.what;
    EXPECT_EQ(Lookup(dir.File("sam.db"), "QA1AAA").lastName, "LAST1");
  }
}

// A file that is no samd database is left alone. ReadOldDatabase refuses it before any temporary
// file is made and without looking at `force`, since forcing is meant for damaged databases of
// samd's own.
TEST(ImportFailure, RefusesToReplaceAnotherFile) {
  TempDir dir;
  WriteUls(dir.path, {Person("1", "QA1AAA")});
  WriteFile(dir.File("notes.txt"), "the sysop's notes\n");
  ImportOptions options;
  options.databasePath = dir.File("notes.txt");
  options.ulsPath = dir.path;
  ImportSummary s;
  std::string error;
  EXPECT_FALSE(ImportDatabase(options, &s, &error));
  EXPECT_EQ(error,
            dir.File("notes.txt") + " exists and is not a samd database; it is left as it is");
  EXPECT_EQ(ReadFile(dir.File("notes.txt")), "the sysop's notes\n");
}

// A database that SQLite finds damaged, where the import opens it or where
// it reads what carries over: refused without --force, replaced with it.
TEST(ImportFailure, ADamagedDatabaseIsReplacedOnlyWhenForced) {
  struct Case {
    const char* what;
    int firstPage, pages;  // overwritten, of 4096 bytes each, counted from 1
    bool force;
    const char* why;  // after "cannot read DB: " or the like
  };
  // The two places fail at different points. With pages 2 to 4 overwritten, OpenForLookups already
  // reports the damage; with page 7 alone, the database opens and ReadLocalEdits runs into it.
  // Page 1, which holds the file header and the schema, stays intact. Which page holds which table
  // depends on the schema, so a change there may call for other numbers here.
  const Case cases[] = {
      {"its named values", 2, 3, false, "cannot read DB: database disk image is malformed"},
      {"its named values", 2, 3, true, "cannot read DB: database disk image is malformed"},
      {"its local edits", 7, 1, false,
       "cannot read the local edits: database disk image is malformed"},
      {"its local edits", 7, 1, true,
       "cannot read the local edits: database disk image is malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + (c.force ? ", forced" : ""));
    TempDir dir;
    std::filesystem::create_directory(dir.File("uls"));
    WriteUls(dir.File("uls"), {Person("1", "QA1AAA"), Person("2", "QB2BBB")});
    const std::string db = dir.File("sam.db");
    ImportOrDie(dir.File("uls"), db);
    {
      // The mode "r+b" overwrites in place and keeps the rest of the file, where "wb" would empty
      // it first. Page numbers start at 1, so page 7 begins at byte 4096 * 6 = 24576.
      std::FILE* f = std::fopen(db.c_str(), "r+b");
      ASSERT_NE(f, nullptr);
      const std::string junk(4096 * static_cast<std::size_t>(c.pages), '\xff');
      ASSERT_EQ(std::fseek(f, 4096L * (c.firstPage - 1), SEEK_SET), 0);
      ASSERT_EQ(std::fwrite(junk.data(), 1, junk.size(), f), junk.size());
      ASSERT_EQ(std::fclose(f), 0);
    }
    const std::string damaged = ReadFile(db);
    // The program itself is run here, because the exit status and the full message, including the
    // closing words that the database is unchanged, are part of what is checked.
    std::vector<std::string> argv = {SAMD_BINARY, "import", "--db", db, "--uls", dir.File("uls")};
    if (c.force) argv.push_back("--force");
    const testing::ProcessResult r = testing::RunProgram(argv, {"JOURNAL_STREAM="});
    std::string why = c.why;
    // The path differs on each run, so the table of cases writes DB for it. The message about the
    // local edits has no such mark and is used as it stands.
    if (why.find("DB") != std::string::npos) why.replace(why.find("DB"), 2, db);
    if (!c.force) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err,
                "samd: import failed: " + why +
                    "; samd import --force replaces it, and nothing of it (local edits, counties, "
                    "Canadian licences) is kept; " +
                    db + " is unchanged\n");
      // A refusal must leave even the damaged bytes as they were, so that they can still be
      // examined or recovered.
      EXPECT_EQ(ReadFile(db), damaged);
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(
        r.out.substr(0, r.out.find('\n') + 1),
        "Replaced a database that could not be read (" + why + "); nothing of it was kept.\n");
    EXPECT_EQ(Lookup(db, "QB2BBB").lastName, "LAST2");
  }
}

// Local edits and counties outlive the import that replaces the database.
TEST(ImportReplace, KeepsLocalEditsAndCounties) {
  TempDir dir;
  std::filesystem::create_directory(dir.File("uls"));
  WriteUls(dir.File("uls"), {Person("1", "QA1AAA"), Person("2", "QB2BBB"), Person("3", "QC3CCC")});
  WriteFile(dir.File("c.csv"), "zip,county\n00011,Imaginary County\n");
  const std::string db = dir.File("sam.db");
  ImportOrDie(dir.File("uls"), db, dir.File("c.csv"));

  // An edit holds only the fields that are set. The last name is left empty here, which is why the
  // new last name from the next import shows through while the first name stays as edited.
  LocalEdit edit;
  edit.call = "QA1AAA";
  edit.firstName = "ADELAIDE";
  edit.birth = 19610215;
  std::string done, error;
  ASSERT_TRUE(EditDatabase(db, edit, false, &done, &error)) << error;
  LocalEdit added;
  added.call = "QX0ADD";
  added.lastName = "ADDED HERE";
  // The third argument is true for a call that is being added and false for an edit of a record
  // already there.
  ASSERT_TRUE(EditDatabase(db, added, true, &done, &error)) << error;
  LocalEdit gone;
  gone.call = "QC3CCC";
  gone.city = "ELSEWHERE";
  ASSERT_TRUE(EditDatabase(db, gone, false, &done, &error)) << error;

  // The new data changes QA1AAA's last name, drops QC3CCC and now licenses
  // the call added here.
  UlsLicence a = Person("1", "QA1AAA");
  a.last = "RENAMED";
  UlsLicence nowLicensed = Person("4", "QX0ADD");
  WriteUls(dir.File("uls"), {a, Person("2", "QB2BBB"), nowLicensed});
  const ImportSummary s = ImportOrDie(dir.File("uls"), db);
  // No county list is passed to this second import, so the one county can only have come from the
  // old database.
  EXPECT_EQ(s.counties, 1u);
  EXPECT_EQ(s.localEdits, 3u);
  // All three edits are carried over, and the one for QC3CCC finds no licence to apply to. It is
  // stored even so, which the third import below depends on.
  EXPECT_EQ(s.localEditsWaiting, 1u);
  EXPECT_EQ(s.features, kBirthDateFeature | kExpiryFeature);

  const SamRecord r = Lookup(db, "QA1AAA");
  EXPECT_EQ(r.firstName, "ADELAIDE");
  EXPECT_EQ(r.lastName, "RENAMED");
  EXPECT_EQ(r.birth, 19610215);
  EXPECT_EQ(r.editMark, 1);
  EXPECT_EQ(Lookup(db, "QB2BBB").editMark, 0);
  const SamRecord x = Lookup(db, "QX0ADD");
  // The call added by hand now has a licence as well. The edited last name covers the licence's
  // own, the fields the edit left empty come from the licence, and the mark is 1, as for an
  // ordinary edit.
  EXPECT_EQ(x.lastName, "ADDED HERE");
  EXPECT_EQ(x.firstName, "FIRST4");
  EXPECT_EQ(x.editMark, 1);
  EXPECT_EQ(Lookup(db, "QC3CCC").call, "");

  // The waiting edit applies again once its call is back.
  WriteUls(dir.File("uls"), {a, Person("3", "QC3CCC")});
  ImportOrDie(dir.File("uls"), db);
  EXPECT_EQ(Lookup(db, "QC3CCC").city, "ELSEWHERE");
  EXPECT_EQ(Lookup(db, "QC3CCC").editMark, 1);
  // Added calls that the data no longer holds come back as added.
  EXPECT_EQ(Lookup(db, "QX0ADD").editMark, 3);
  EXPECT_EQ(Lookup(db, "QX0ADD").lastName, "ADDED HERE");
  // The first name seen under the licence is gone again, which shows that the stored edit still
  // holds just what was entered and took nothing from the licence it was once laid over.
  EXPECT_EQ(Lookup(db, "QX0ADD").firstName, "");
}

// The answer table an import makes beside the new database, from its rows
// on a thread of its own, is the table the writers make from the database
// itself: with local edits, Canadian rows, counties, superseded licences
// and changed calls.
TEST(ImportTable, IsTheTableOfTheDatabase) {
  TempDir dir;
  std::filesystem::create_directory(dir.File("uls"));
  const std::string db = dir.File("sam.db");
  UlsLicence older = Person("10", "QB2BBB");
  older.grant = "01/01/2010";
  UlsLicence latest = Person("11", "QB2BBB");
  latest.grant = "06/01/2020";
  UlsLicence changed = Person("3", "QC3NEW");
  // QC3OLD is given as the previous call here and again by the call added below, so the table has
  // to settle on one of the two.
  changed.previous = "QC3OLD";
  UlsLicence club = Person("4", "QD4CLB");
  club.applicant = "B";
  club.entityName = "THE CLUB";
  club.zip = "00012";
  const std::vector<UlsLicence> licences = {Person("1", "QA1AAA"), older, latest, changed, club};
  WriteUls(dir.File("uls"), licences);
  WriteFile(dir.File("c.csv"), testing::kSampleCounties);
  ImportOrDie(dir.File("uls"), db, dir.File("c.csv"));

  WriteFile(dir.File("amateur_delim.txt"),
            ReadFile(SAMD_SOURCE_DIR "/samd/testdata/amateur_delim.txt"));
  CanadaImportOptions list;
  list.databasePath = db;
  list.listPath = dir.File("amateur_delim.txt");
  WriterOptions writer;
  writer.databasePath = db;
  writer.writer = "import";
  std::string done, error;
  CanadaImportSummary canada;
  // The Canadian list goes in through RunWriter, which ImportCanadianList is wrapped in here,
  // before the edits are made, so that the edit of VE3QAB has a record to change.
  ASSERT_TRUE(RunWriter(
      writer, [&](std::string* why) { return ImportCanadianList(list, &canada, why); }, &error))
      << error;
  // With no Canadian rows loaded, the later comparison of the two counts would hold at zero and
  // prove nothing.
  ASSERT_GT(canada.licences, 0u);
  LocalEdit edit;
  edit.call = "QA1AAA";
  edit.firstName = "ADELAIDE";
  edit.previousCall = "QA1OLD";
  edit.birth = 19610215;
  LocalEdit added;
  added.call = "QX0ADD";
  added.lastName = "ADDED HERE";
  added.previousCall = "QC3OLD";
  added.expires = 20401231;
  // Build stores the Canadian rows before it applies the local edits, and this edit relies on that
  // order to find its record in the new database.
  LocalEdit canadian;
  canadian.call = "VE3QAB";
  canadian.city = "ELSEWHERE";
  ASSERT_TRUE(EditDatabase(db, edit, false, &done, &error)) << error;
  ASSERT_TRUE(EditDatabase(db, added, true, &done, &error)) << error;
  ASSERT_TRUE(EditDatabase(db, canadian, false, &done, &error)) << error;

  // Imported alone, without the writer that would make the table after it.
  ImportOptions options;
  options.databasePath = db;
  options.ulsPath = dir.File("uls");
  ImportSummary summary;
  ASSERT_TRUE(ImportDatabase(options, &summary, &error)) << error;
  EXPECT_EQ(summary.localEdits, 3u);
  // The summary leaves out Canadian calls that also have an FCC licence. The counts are equal
  // because no call here is in both.
  EXPECT_EQ(summary.canadian, canada.licences);
  EXPECT_EQ(summary.counties, 2u);
  EXPECT_EQ(summary.features, kBirthDateFeature | kExpiryFeature | kCallChangeFeature);
  // ImportDatabase ignores a failure to place the table and still returns true, so its success
  // alone does not show that a current table is there.
  EXPECT_TRUE(AnswerTableIsCurrent(db));
  EXPECT_EQ(testing::ListDirectory(dir.path),
            (std::vector<std::string>{"amateur_delim.txt", "c.csv", "sam.db", "sam.db.lock",
                                      "sam.db.table", "uls"}));
  // A database in rollback mode, as every reader expects (bytes 18 and 19).
  EXPECT_EQ(ReadFile(db).substr(18, 2), std::string("\x01\x01"));

  samapi::TableReader table;
  ASSERT_TRUE(OpenAnswerTable(db, &table, &error)) << error;
  EXPECT_EQ(table.Features(), summary.features);
  samapi::TableCall entry;
  bool found = false;
  ASSERT_TRUE(table.FindCall("QC3OLD", &entry, &found) && found);
  // Of the two calls that name QC3OLD, the table leads to QX0ADD, the one set to expire in 2040.
  EXPECT_EQ(entry.newCall, "QX0ADD");
  ASSERT_TRUE(table.FindCall("QA1OLD", &entry, &found) && found);
  EXPECT_EQ(entry.newCall, "QA1AAA");
  ASSERT_TRUE(table.FindCall("VE3QAB", &entry, &found) && found);
  EXPECT_NE(entry.record.find("ELSEWHERE"), std::string::npos);
  ASSERT_TRUE(table.FindCall("QB2BBB", &entry, &found) && found);
  EXPECT_NE(entry.record.find("LAST11"), std::string::npos);
  std::string county;
  ASSERT_TRUE(table.FindCounty("00012", &county));
  EXPECT_EQ(county, "Placeholder, East");
  table.Close();

  // The table made during the import is read into memory first, because WriteAnswerTable puts its
  // own in the same place. Comparing every byte also covers the order and layout of the entries,
  // which the lookups above do not.
  const std::string imported = ReadFile(db + ".table");
  ASSERT_TRUE(WriteAnswerTable(db, &error)) << error;
  EXPECT_EQ(ReadFile(db + ".table"), imported);
}

// The FCC's zip reads as its unpacked folder; the edition comes from the
// creation date in its counts member.
TEST(ImportZip, TheZipAsItsFolder) {
  TempDir dir;
  std::filesystem::create_directory(dir.File("uls"));
  std::vector<UlsLicence> all = {Person("1", "QA1AAA"), Person("2", "QB2BBB")};
  all[1].poBox = "12";
  WriteUls(dir.File("uls"), all);
  testing::WriteUlsZip(dir.File("l_amat.zip"), all,
                       testing::CountsText("Sun Jan 11 12:01:02 EST 2026", false));
  // The folder has no counts file yet, so its edition falls back to the newest grant, 2 January
  // 2020, while the zip takes the date of its counts member, 11 January 2026. The records have to
  // match all the same.
  const ImportSummary folder = ImportOrDie(dir.File("uls"), dir.File("folder.db"));
  const ImportSummary zip = ImportOrDie(dir.File("l_amat.zip"), dir.File("zip.db"));
  EXPECT_EQ(folder.edition, " 02 Jan 20 ");
  EXPECT_EQ(zip.edition, " 11 Jan 26 ");
  EXPECT_EQ(zip.weekly, 20260111);
  EXPECT_EQ(zip.licences, 2u);
  for (const char* call : {"QA1AAA", "QB2BBB"}) {
    const SamRecord a = Lookup(dir.File("folder.db"), call);
    const SamRecord b = Lookup(dir.File("zip.db"), call);
    EXPECT_EQ(RecordBytes(a), RecordBytes(b)) << call;
    EXPECT_EQ(b.call, call);
  }
  EXPECT_EQ(Lookup(dir.File("zip.db"), "QB2BBB").street, "PO BOX 12");
  // An unpacked folder with its counts file reads the same.
  WriteFile(dir.File("uls/counts"), testing::CountsText("Sun Jan 11 12:01:02 EST 2026", false));
  EXPECT_EQ(ImportOrDie(dir.File("uls"), dir.File("folder.db")).edition, " 11 Jan 26 ");
}

// The 34 licences of the real weekly file: cancelled and expired rows stay
// out, PO boxes show, club stations and previous calls come through.
TEST(ImportZip, TheFccSample) {
  TempDir dir;
  const std::string db = dir.File("sam.db");
  const ImportSummary s = ImportOrDie(std::string(SAMD_SOURCE_DIR) + "/samd/testdata/fcc", db);
  // The 34 licences divide into 19 that are active and 15 that are not, and the same 15 are passed
  // over in each of the three files.
  EXPECT_EQ(s.licences, 19u);
  EXPECT_EQ(s.clubs, 1u);
  EXPECT_EQ(s.previousCalls, 5u);
  EXPECT_EQ(s.skipped, (std::vector<std::pair<std::string, std::uint64_t>>{
                           {"HD.dat: licences not active", 15},
                           {"AM.dat: records of no active licence", 15},
                           {"EN.dat: records of no active licence", 15}}));
  EXPECT_TRUE(s.notes.empty());
  for (const char* gone : {"KC2F", "W0GG", "A1YWL", "KD3AQ", "AD3CI", "AJ8NP"})
    EXPECT_EQ(Lookup(db, gone).call, "") << gone;
  const SamRecord kk = Lookup(db, "KK9HIU");
  EXPECT_EQ(kk.firstName, "LINDA");
  EXPECT_EQ(kk.middleInitial, "Q");
  EXPECT_EQ(kk.lastName, "MILLER");
  EXPECT_EQ(kk.street, "885 MAIN ST");
  EXPECT_EQ(kk.city, "RIVERSIDE");
  EXPECT_EQ(kk.state, "OH");
  EXPECT_EQ(kk.zip, "91474");
  EXPECT_EQ(kk.licenceClass, "E");
  EXPECT_EQ(kk.expires, 20330427);
  EXPECT_EQ(Lookup(db, "W6ZEA").expires, 20241104);  // active in its grace period
  EXPECT_EQ(Lookup(db, "NI7T").street, "PO BOX 1332");
  // This row has both a street and a box number, and the two together are short enough to be shown
  // without a cut.
  EXPECT_EQ(Lookup(db, "A5KV").street, "4166 MAIN ST, PO BOX 1838");
  const SamRecord club = Lookup(db, "WF4JNK");
  EXPECT_EQ(club.licenceClass, "C");
  EXPECT_EQ(club.lastName, "TAYLOR, PATRICIA R");
  EXPECT_EQ(club.firstName, "");
  EXPECT_EQ(Lookup(db, "K6TEN").previousCall, "KF6QZN");
  Database d;
  std::string error, newCall;
  ASSERT_TRUE(OpenForLookups(db, &d, &error)) << error;
  // The change of call is followed from the other side here: K6TEN's record names KF6QZN as its
  // previous call, and looking up the old call leads to K6TEN. A call that no licence in the
  // database names gives success with an empty result.
  EXPECT_TRUE(FindNewCall(d, "KF6QZN", &newCall, &error));
  EXPECT_EQ(newCall, "K6TEN");
  EXPECT_TRUE(FindNewCall(d, "KM4YGS", &newCall, &error));  // KD3AQ's licence is cancelled
  EXPECT_EQ(newCall, "");
  CloseDatabase(&d);
}

// import refuses a daily, and a new database of less than half the
// licences of the old one; either way the old one stays whole.
TEST(ImportZip, Guards) {
  TempDir dir;
  const std::string db = dir.File("sam.db");
  std::vector<UlsLicence> all;
  // Five licences put the limit between two and three: 2 * 2 = 4 is less than 5 and is refused,
  // while 3 * 2 = 6 would pass.
  for (int i = 1; i <= 5; ++i)
    all.push_back(Person(std::to_string(i), "QA" + std::to_string(i) + "AAA"));
  testing::WriteUlsZip(dir.File("l_amat.zip"), all,
                       testing::CountsText("Sun Jan 11 12:01:02 EST 2026", false));
  ImportOrDie(dir.File("l_amat.zip"), db);
  const std::string before = ReadFile(db);

  // This file would also fall under the limit with its single licence. The message about the daily
  // file has to come first, because the kind is checked as soon as the source is opened.
  testing::WriteUlsZip(dir.File("l_am_mon.zip"), {all[0]},
                       testing::CountsText("Mon Jan 12 08:00:10 EST 2026", true));
  testing::WriteUlsZip(dir.File("small.zip"), {all[0], all[1]},
                       testing::CountsText("Sun Jan 18 12:01:02 EST 2026", false));
  const std::string whole = ReadFile(dir.File("l_amat.zip"));
  // A zip file ends with a record of at least 22 bytes that locates its directory. Cutting 30
  // bytes removes it, as a broken-off download would.
  WriteFile(dir.File("short.zip"), whole.substr(0, whole.size() - 30));
  struct Case {
    std::string source;
    std::string error;
  };
  const Case cases[] = {
      {dir.File("l_am_mon.zip"),
       dir.File("l_am_mon.zip") + " is a daily file (so says its counts member): apply it with " +
           "samd update --db " + db + " " + dir.File("l_am_mon.zip")},
      {dir.File("small.zip"), "the new database would hold 2 licences, under half of the 5 in " +
                                  db + " (a partial file? --force replaces it all the same)"},
      {dir.File("short.zip"),
       dir.File("short.zip") + " is neither a folder nor a whole zip file (Not a zip archive)"},
  };
  for (const Case& c : cases) {
    ImportOptions options;
    options.databasePath = db;
    options.ulsPath = c.source;
    ImportSummary s;
    std::string error;
    EXPECT_FALSE(ImportDatabase(options, &s, &error)) << c.source;
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(ReadFile(db), before) << c.source;
    EXPECT_EQ(testing::ListDirectory(dir.path),
              (std::vector<std::string>{"l_am_mon.zip", "l_amat.zip", "sam.db", "sam.db.lock",
                                        "sam.db.table", "short.zip", "small.zip"}));
  }
  // The same small file goes through once forced, so it was the number of licences, and nothing
  // else about the file, that stopped it above.
  EXPECT_EQ(ImportOrDie(dir.File("small.zip"), db, "", true).licences, 2u);
}

}  // namespace
}  // namespace samd
