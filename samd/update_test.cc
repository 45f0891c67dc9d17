/*
 * Tests the chain check by itself and then whole updates on real database files in a temporary
 * folder. The update tests write small licence zips, import a weekly, apply dailies and look at
 * the outcome through the same lookups that answer calls. The central one compares two routes to
 * the same state: a weekly with two dailies, and a newer weekly imported over a copy of the
 * database. Others check refusals, where the database file must stay the same byte for byte, and a
 * database that lacks the uls table.
 */
#include "samd/update.h"

#include <gtest/gtest.h>

#include "samd/database.h"
#include "samd/edit.h"
#include "samd/samd_testing.h"
#include "samd/uls.h"

namespace samd {
namespace {

using testing::CountsText;
using testing::ImportOrDie;
using testing::ReadFile;
using testing::TempDir;
using testing::UlsLicence;
using testing::WriteFile;
using testing::WriteUlsZip;

// A licensee with a full address.
UlsLicence Person(const std::string& usi, const std::string& call) {
  // The qualified name is needed: a plain Person would find this function itself and recurse
  // without end.
  UlsLicence l = testing::Person(usi, call);
  l.street = usi + " SAMPLE ST";
  l.city = "TESTVILLE";
  l.state = "ZQ";
  // Answers asks for the county of this zip, and the county file in the two-dailies test has a
  // line for it.
  l.zip = "00011";
  return l;
}

// Four days in a row, in the form of a counts member's date. After the weekly of the 11th the
// chain takes Monday next, while Wednesday straight after it leaves a gap.
const char kWeekly[] = "Sun Jan 11 12:01:02 EST 2026";
const char kMonday[] = "Mon Jan 12 08:00:10 EST 2026";
const char kTuesday[] = "Tue Jan 13 08:00:09 EST 2026";
const char kWednesday[] = "Wed Jan 14 08:00:11 EST 2026";

// The chain stands at a weekly of the 11th with the 12th applied, so the 13th is the one date that
// can come next.
TEST(DailyChain, OrderAndChecks) {
  const DailyChain chain{20260111, {20260112}};
  struct Case {
    std::vector<DailyFile> dailies;
    bool force;
    std::string error;               // empty: accepted
    std::vector<std::string> order;  // the paths, as they are to be applied
  };
  const std::string forced = "; --force applies it all the same";
  // In the tue and tue2 case neither date is in the chain at first; the second file fails because
  // the first has moved the last day on to the 13th. In the forced case the date 0 sorts first,
  // which puts x ahead of sun and wed.
  const Case cases[] = {
      {{{"wed", 20260114}, {"tue", 20260113}}, false, "", {"tue", "wed"}},
      {{{"tue", 20260113}}, false, "", {"tue"}},
      {{{"wed", 20260114}},
       false,
       "the daily of Tue 13 Jan 2026 is missing before wed (the daily of Wed 14 Jan 2026)" + forced,
       {}},
      {{{"mon", 20260112}},
       false,
       "mon (the daily of Mon 12 Jan 2026) is applied already" + forced,
       {}},
      {{{"tue", 20260113}, {"tue2", 20260113}},
       false,
       "tue2 (the daily of Tue 13 Jan 2026) is applied already" + forced,
       {}},
      {{{"sun", 20260111}},
       false,
       "sun (the daily of Sun 11 Jan 2026) is not newer than the weekly file of Sun 11 Jan 2026 "
       "that the database stands on" +
           forced,
       {}},
      {{{"x", 0}}, false, "x has no counts member, so its date is not known" + forced, {}},
      {{{"wed", 20260114}, {"sun", 20260111}, {"x", 0}}, true, "", {"x", "sun", "wed"}},
  };
  for (const Case& c : cases) {
    std::vector<DailyFile> dailies = c.dailies;
    std::string error;
    // An empty expected text stands for acceptance, so the table needs no separate result. The
    // comparison below it also shows that an accepted list leaves no message behind.
    EXPECT_EQ(CheckDailyChain(chain, c.force, &dailies, &error), c.error.empty()) << c.error;
    EXPECT_EQ(error, c.error);
    // A refused case has no order to check; its list in the table is left empty.
    if (!c.error.empty()) continue;
    std::vector<std::string> order;
    for (const DailyFile& d : dailies) order.push_back(d.path);
    EXPECT_EQ(order, c.order);
  }
  std::vector<DailyFile> one = {{"tue", 20260113}};
  std::string error;
  // A weekly date of 0 needs a chain of its own, so this case is outside the table. The daily
  // itself has a date, which gets it past the earlier check for a missing one.
  EXPECT_FALSE(CheckDailyChain(DailyChain{0, {}}, false, &one, &error));
  EXPECT_EQ(error,
            "the database stands on a weekly file of unknown date (imported without its counts "
            "member), so the chain of dailies cannot be checked" +
                forced);
}

// Every call's record and new call, for comparing two databases.
std::string Answers(const std::string& db, const std::vector<std::string>& calls) {
  // Failures are noted with EXPECT because gtest's ASSERT macros return without a value and cannot
  // be used in a function that returns a string. A call without a record gives "-", so a row
  // missing on one side shows up in the comparison as well.
  Database d;
  std::string error, out;
  EXPECT_TRUE(OpenForLookups(db, &d, &error)) << error;
  for (const std::string& call : calls) {
    SamRecord r;
    bool found = false;
    std::string newCall;
    EXPECT_TRUE(FindRecord(d, call, &r, &found, &error)) << error;
    EXPECT_TRUE(FindNewCall(d, call, &newCall, &error)) << error;
    out += call + ": " + (found ? RecordBytes(r) : "-") + " new " + newCall + "\n";
  }
  std::string county;
  // The county goes into the text too, so a county table lost in an update would make two
  // databases differ.
  EXPECT_TRUE(FindCounty(d, "00011", &county, &error));
  out += "county " + county + "\n";
  CloseDatabase(&d);
  return out;
}

void Edit(const std::string& db, LocalEdit edit, bool add) {
  std::string done, error;
  // ASSERT leaves only this helper; the test that called it is marked as failed but runs on.
  ASSERT_TRUE(EditDatabase(db, edit, add, &done, &error)) << error;
}

// Three edits that an update must treat differently. QA1AAA is in neither daily of the test, so
// its edited row has to be left alone. QB2BBB is replaced by both dailies and needs its city put
// back. QX0ADD is added with no licence behind it and gets one on Monday.
void LocalChanges(const std::string& db) {
  LocalEdit a;
  a.call = "QA1AAA";
  a.firstName = "ADELAIDE";
  a.birth = 19610215;
  Edit(db, a, false);
  LocalEdit b;
  b.call = "QB2BBB";
  b.city = "ELSEWHERE";
  Edit(db, b, false);
  LocalEdit x;
  x.call = "QX0ADD";
  x.lastName = "ADDED HERE";
  Edit(db, x, true);
}

// Leaves force off, so the dailies passed in must continue the database's chain. In spite of the
// name a failed update does not stop the test: the failure is noted and the summary returned.
UpdateSummary UpdateOrDie(const std::string& db, const std::vector<std::string>& dailies) {
  UpdateOptions options;
  options.databasePath = db;
  options.dailies = dailies;
  UpdateSummary summary;
  std::string error;
  EXPECT_TRUE(UpdateDatabase(options, &summary, &error)) << error;
  return summary;
}

// A licence whose EN.dat record in a daily runs over the record limit is
// read without it: it keeps the row it had, counted in the summary, while
// the daily's other licences change.
TEST(Update, ALicenceWhoseRecordIsOverTheLimitKeepsItsRow) {
  TempDir dir;
  const UlsLicence a = Person("1", "QA1AAA"), b = Person("2", "QB2BBB");
  WriteUlsZip(dir.File("l_amat.zip"), {a, b}, CountsText(kWeekly, false));
  const std::string db = dir.File("sam.db");
  ImportOrDie(dir.File("l_amat.zip"), db);
  const std::string before = Answers(db, {"QA1AAA"});
  UlsLicence a1 = a, b1 = b;
  // The street alone is as long as the limit, so the other fields of the record take it over.
  a1.street = std::string(kMaxUlsRecordBytes, 'X');
  b1.city = "MONDAY";
  WriteUlsZip(dir.File("l_am_mon.zip"), {a1, b1}, CountsText(kMonday, true));
  const UpdateSummary s = UpdateOrDie(db, {dir.File("l_am_mon.zip")});
  const std::string text = UpdateSummaryText(s);
  // Only the first line is compared. Two licences are read and one is over the limit, which leaves
  // one changed; its row is still there, so none ended.
  EXPECT_EQ(text.substr(0, text.find('\n') + 1),
            "Applied the daily of Mon 12 Jan 2026 (" + dir.File("l_am_mon.zip") +
                "): 1 licence changed, 0 of them no longer active; 1 licence kept as it was, its "
                "record over 65536 bytes.\n");
  EXPECT_EQ(s.licences, 2u);
  EXPECT_EQ(Answers(db, {"QA1AAA"}), before);
  // Shows that the update did run: the unchanged answer of QA1AAA would prove nothing if the whole
  // daily had been passed over.
  EXPECT_NE(Answers(db, {"QB2BBB"}).find("MONDAY"), std::string::npos);
}

// A weekly followed by two dailies gives the answers of a weekly with
// those changes in it; local edits, additions and counties stay.
TEST(Update, TwoDailiesGiveTheAnswersOfTheNewWeekly) {
  TempDir dir;
  UlsLicence a = Person("10", "QA1AAA"), b = Person("20", "QB2BBB"), c = Person("30", "QC3CCC");
  UlsLicence d = Person("40", "QD4DDD"), e = Person("50", "QE5EEE"), f = Person("60", "QF6FFF");
  UlsLicence older = Person("5", "QF6FFF");  // an older active licence of the same call
  // The earlier grant puts this licence behind F while both are active, so it answers for the call
  // only after F expires.
  older.grant = "01/02/2010";
  WriteUlsZip(dir.File("l_amat.zip"), {older, a, b, c, d, e, f}, CountsText(kWeekly, false));
  WriteFile(dir.File("c.csv"), "zip,county\n00011,Imaginary\n");
  const std::string db = dir.File("sam.db");
  ImportOrDie(dir.File("l_amat.zip"), db, dir.File("c.csv"));
  LocalChanges(db);

  // Monday: B moves, C is cancelled, D takes a vanity call (its identifier
  // keeps the licence, the old call becomes its previous call), G is new,
  // and F's newer licence expires so that the older one answers again.
  UlsLicence b1 = b;
  b1.street = "1 NEW ROAD";
  b1.poBox = "9";
  UlsLicence c1 = c;
  c1.status = "C";
  UlsLicence d1 = d;
  // The identifier stays 40 while the call changes. The old call is found through the uls row that
  // is being replaced, the new one through the daily.
  d1.call = "QD4VAN";
  d1.previous = "QD4DDD";
  UlsLicence f1 = f;
  f1.status = "E";
  UlsLicence g = Person("70", "QG7GGG");
  UlsLicence x = Person("80", "QX0ADD");  // the call added here is now licensed
  // Six licences, of which C and F are not active any more: the summary must say six changed and
  // two ended.
  WriteUlsZip(dir.File("l_am_mon.zip"), {b1, c1, d1, f1, g, x}, CountsText(kMonday, true));
  // Tuesday: B moves again, E expires, G's name changes.
  UlsLicence b2 = b1;
  b2.street = "2 NEWER ROAD";
  // The box set on Monday is empty again on Tuesday. Rows are replaced whole, so nothing of
  // Monday's address may remain.
  b2.poBox = "";
  UlsLicence e2 = e;
  e2.status = "E";
  UlsLicence g2 = g;
  g2.last = "RENAMED";
  WriteUlsZip(dir.File("l_am_tue.zip"), {b2, e2, g2}, CountsText(kTuesday, true));

  // The file's bytes are kept from before the update, local edits and counties included, as the
  // starting point for the second route.
  const std::string before = ReadFile(db);
  // Tuesday is given first on purpose. Applied in that order, B would end with Monday's street.
  const UpdateSummary s = UpdateOrDie(db, {dir.File("l_am_tue.zip"), dir.File("l_am_mon.zip")});
  // The six licences left are QA1AAA, QB2BBB, QD4VAN, QF6FFF by its older licence, QG7GGG and
  // QX0ADD. The two local edits are those of QB2BBB and QX0ADD, as QA1AAA was not touched. The
  // skipped lines are listed daily by daily: three files with 2 lines each and three with 1 make
  // 9.
  EXPECT_EQ(UpdateSummaryText(s), "Applied the daily of Mon 12 Jan 2026 (" +
                                      dir.File("l_am_mon.zip") +
                                      "): 6 licences changed, 2 of them no longer active.\n"
                                      "Applied the daily of Tue 13 Jan 2026 (" +
                                      dir.File("l_am_tue.zip") +
                                      "): 3 licences changed, 1 of them no longer active.\n"
                                      "Now 6 licences, edition \" 13 Jan 26 \".\n"
                                      "Local edits: 2 of the calls changed applied again.\n"
                                      "Skipped 9 lines:\n"
                                      "  2  HD.dat: licences not active\n"
                                      "  2  AM.dat: records of no active licence\n"
                                      "  2  EN.dat: records of no active licence\n"
                                      "  1  HD.dat: licences not active\n"
                                      "  1  AM.dat: records of no active licence\n"
                                      "  1  EN.dat: records of no active licence\n");

  // The weekly that a week later holds the same changes, imported over the
  // database as it stood before the update.
  WriteUlsZip(dir.File("next.zip"), {older, a, b2, c1, d1, e2, f1, g2, x},
              CountsText("Sun Jan 18 12:01:02 EST 2026", false));
  const std::string fresh = dir.File("fresh.db");
  // Starting from the saved bytes gives both databases the same local edits, so a difference in
  // the answers can come only from the update or the import.
  WriteFile(fresh, before);
  ImportOrDie(dir.File("next.zip"), fresh);
  // The calls that ended and the one D gave up are asked for as well, so a row left behind would
  // show.
  const std::vector<std::string> calls = {"QA1AAA", "QB2BBB", "QC3CCC", "QD4DDD", "QD4VAN",
                                          "QE5EEE", "QF6FFF", "QG7GGG", "QX0ADD"};
  EXPECT_EQ(Answers(db, calls), Answers(fresh, calls));

  Database check;
  std::string error;
  ASSERT_TRUE(OpenForLookups(db, &check, &error)) << error;
  SamRecord r;
  bool found = false;
  ASSERT_TRUE(FindRecord(check, "QB2BBB", &r, &found, &error));
  EXPECT_EQ(r.street, "2 NEWER ROAD");
  EXPECT_EQ(r.city, "ELSEWHERE");  // the local edit
  EXPECT_EQ(r.editMark, 1);
  ASSERT_TRUE(FindRecord(check, "QF6FFF", &r, &found, &error));
  // LAST5 is the name on licence 5, the older one: F's expiry has brought it back.
  EXPECT_EQ(r.lastName, "LAST5");
  ASSERT_TRUE(FindRecord(check, "QA1AAA", &r, &found, &error));
  EXPECT_EQ(r.firstName, "ADELAIDE");
  ASSERT_TRUE(FindRecord(check, "QX0ADD", &r, &found, &error));
  EXPECT_EQ(r.lastName, "ADDED HERE");
  // The first name comes from licence 80 and the last name from the local entry, so the entry now
  // lies over a real licence.
  EXPECT_EQ(r.firstName, "FIRST80");
  std::string newCall;
  ASSERT_TRUE(FindNewCall(check, "QD4DDD", &newCall, &error));
  EXPECT_EQ(newCall, "QD4VAN");
  ASSERT_TRUE(FindRecord(check, "QC3CCC", &r, &found, &error));
  EXPECT_FALSE(found);
  std::string value;
  ASSERT_TRUE(ReadMeta(check, "licences", &value, &error));
  // The stored total is reckoned from the touched calls alone, so it is checked apart from the
  // answers.
  EXPECT_EQ(value, "6");
  CloseDatabase(&check);

  DailyChain chain;
  ASSERT_TRUE(ReadDailyChain(db, &chain, &error)) << error;
  // The weekly's date stays that of the import; the dailies are recorded beside it, oldest first.
  EXPECT_EQ(chain.weekly, 20260111);
  EXPECT_EQ(chain.applied, (std::vector<Date>{20260112, 20260113}));
}

// A daily that cancels one licence takes that one out and nothing else; a
// refused update changes nothing.
TEST(Update, ADailyReplacesOnlyItsLicences) {
  TempDir dir;
  std::vector<UlsLicence> all;
  for (int i = 1; i <= 4; ++i)
    all.push_back(Person(std::to_string(i), "QA" + std::to_string(i) + "AAA"));
  WriteUlsZip(dir.File("l_amat.zip"), all, CountsText(kWeekly, false));
  const std::string db = dir.File("sam.db");
  ImportOrDie(dir.File("l_amat.zip"), db);
  UlsLicence cancelled = all[2];
  cancelled.status = "C";
  // The daily holds the cancelled licence and nothing else. The other three must stay because they
  // are absent from it, not because it repeats them.
  WriteUlsZip(dir.File("l_am_mon.zip"), {cancelled}, CountsText(kMonday, true));
  WriteUlsZip(dir.File("l_am_wed.zip"), {all[0]}, CountsText(kWednesday, true));
  WriteUlsZip(dir.File("weekly.zip"), all, CountsText(kWeekly, false));
  // A daily with a counts member and no licence files, as for a day without changes. It must still
  // be accepted and take its place in the chain.
  testing::WriteZip(dir.File("l_am_tue.zip"), {{"counts", CountsText(kTuesday, true)}});

  struct Refusal {
    std::vector<std::string> dailies;
    std::string error;
  };
  // The refusals come at different points: the gap is found after the database is opened, the
  // weekly and the missing file before that.
  const Refusal refusals[] = {
      {{dir.File("l_am_wed.zip")},
       "the daily of Mon 12 Jan 2026 is missing before " + dir.File("l_am_wed.zip") +
           " (the daily of Wed 14 Jan 2026); --force applies it all the same"},
      {{dir.File("weekly.zip")},
       dir.File("weekly.zip") +
           " is a weekly file (so says its counts member): import it "
           "with samd import --db " +
           db + " --uls " + dir.File("weekly.zip")},
      {{dir.File("none.zip")},
       "cannot read " + dir.File("none.zip") + ": No such file or directory"},
  };
  const std::string before = ReadFile(db);
  for (const Refusal& r : refusals) {
    UpdateOptions options;
    options.databasePath = db;
    options.dailies = r.dailies;
    UpdateSummary s;
    std::string error;
    EXPECT_FALSE(UpdateDatabase(options, &s, &error));
    EXPECT_EQ(error, r.error);
    // The whole file is compared, so even a change that no lookup shows would be caught.
    EXPECT_EQ(ReadFile(db), before);
  }

  const UpdateSummary s = UpdateOrDie(db, {dir.File("l_am_mon.zip"), dir.File("l_am_tue.zip")});
  // Four licences less the cancelled one.
  EXPECT_EQ(s.licences, 3u);
  EXPECT_EQ(s.applied.size(), 2u);
  // Monday is the first entry and Tuesday the second, as the dailies are applied oldest first.
  EXPECT_EQ(s.applied[1].changed, 0u);  // the empty daily
  const std::vector<std::string> calls = {"QA1AAA", "QA2AAA", "QA3AAA", "QA4AAA"};
  const std::string answers = Answers(db, calls);
  // "-" in place of a record, followed by the new call, means that the call has no answer. The
  // loop below looks for the same mark to show that the other three still have theirs.
  EXPECT_NE(answers.find("QA3AAA: - new"), std::string::npos);
  for (const char* kept : {"QA1AAA: ", "QA2AAA: ", "QA4AAA: "})
    EXPECT_EQ(answers.find(std::string(kept) + "-"), std::string::npos) << kept;

  // Applied already: refused, and taken again with --force.
  UpdateOptions again;
  again.databasePath = db;
  again.dailies = {dir.File("l_am_mon.zip")};
  UpdateSummary s2;
  std::string error;
  // The chain has reached Tuesday by now, so Monday's file is not later than its last day.
  EXPECT_FALSE(UpdateDatabase(again, &s2, &error));
  EXPECT_EQ(error, dir.File("l_am_mon.zip") +
                       " (the daily of Mon 12 Jan 2026) is applied already; --force applies it "
                       "all the same");
  again.force = true;
  EXPECT_TRUE(UpdateDatabase(again, &s2, &error)) << error;
  // Licences are replaced by identifier, so the same daily applied twice leaves the same answers.
  EXPECT_EQ(Answers(db, calls), answers);
}

// Dropping uls from a freshly imported database stands in for one built without identifiers. The
// daily itself is the right next one, so the missing table is the sole reason to refuse.
TEST(Update, NeedsADatabaseWithIdentifiers) {
  TempDir dir;
  const std::string db = dir.File("sam.db");
  WriteUlsZip(dir.File("l_amat.zip"), {Person("1", "QA1AAA")}, CountsText(kWeekly, false));
  ImportOrDie(dir.File("l_amat.zip"), db);
  std::string error;
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  ASSERT_TRUE(ExecSql(h, "DROP TABLE uls", &error)) << error;
  // The test's own connection is closed before UpdateDatabase opens the same file, so that it
  // cannot hold a lock on it.
  sqlite3_close(h);
  WriteUlsZip(dir.File("l_am_mon.zip"), {Person("1", "QA1AAA")}, CountsText(kMonday, true));
  UpdateOptions options;
  options.databasePath = db;
  options.dailies = {dir.File("l_am_mon.zip")};
  UpdateSummary s;
  EXPECT_FALSE(UpdateDatabase(options, &s, &error));
  EXPECT_EQ(error, db + " was built by an older samd, without the licences' identifiers: import a "
                        "weekly file into it once");
  DailyChain chain;
  // Starts as another kind, so the expected value can come only from the call.
  ErrorKind kind = ErrorKind::kOther;
  EXPECT_FALSE(ReadDailyChain(db, &chain, &error, &kind));
  EXPECT_EQ(kind, ErrorKind::kOlderDatabase);
}

}  // namespace
}  // namespace samd
