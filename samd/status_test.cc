/*
 * Checks how the state of a database is judged and reported: its age against a limit, its answer
 * table, its counts, the server's socket and the record of the last fetch. Apart from the fetch
 * record, which is written and read back directly, a test fills a database in a temporary
 * directory, has the fixture read a Status for a chosen day, and compares the fields or the
 * rendered text and JSON. Days are plain YYYYMMDD numbers, so most ages do not depend on the
 * clock. The environment set by the fixture decides which socket the status looks at, so a server
 * in a test must listen on that same path.
 */
#include "samd/status.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "samd/canada.h"
#include "samd/database.h"
#include "samd/fetch.h"
#include "samd/filename.h"
#include "samd/samd_testing.h"
#include "samd/table.h"

namespace samd {
namespace {

using testing::CountsText;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// The socket directory of the test, so that no samd serve of the machine
// answers.
class StatusTest : public ::testing::Test {
 protected:
  // The id is given in decimal but names the socket in hex: 153 is 9 * 16 + 9, hence the
  // samapi-99.sock that the tests expect.
  void SetUp() override {
    ::setenv("SAMAPI_DIR", run_.path.c_str(), 1);
    ::setenv("SAMAPI", "153", 1);
  }
  // The environment belongs to the whole process, so without this a later test would inherit the
  // path of this test's directory.
  void TearDown() override {
    ::unsetenv("SAMAPI_DIR");
    ::unsetenv("SAMAPI");
  }

  // A US weekly created on 2 Sep 2026 with the sample licences.
  void ImportWeekly() {
    WriteUlsZip(dir_.File("l_amat.zip"), testing::SampleLicences(),
                CountsText("Wed Sep  2 08:00:10 EDT 2026", false));
    testing::ImportOrDie(dir_.File("l_amat.zip"), db_);
  }
  // The import runs inside RunWriter, as a change to the database. The ASSERT leaves only this
  // helper when it fails; the calling test carries on.
  void ImportList() {
    CanadaImportOptions options;
    options.databasePath = db_;
    options.listPath = SAMD_SOURCE_DIR "/samd/testdata/amateur_delim.txt";
    CanadaImportSummary summary;
    std::string error;
    WriterOptions writer;
    writer.databasePath = db_;
    writer.writer = "import";
    ASSERT_TRUE(RunWriter(
        writer, [&](std::string* why) { return ImportCanadianList(options, &summary, why); },
        &error))
        << error;
  }
  // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. After a failed
  // read the caller still gets a Status, and its own checks run on that.
  Status Read(Date today, int maxAge = kDefaultMaxAgeDays) {
    Status s;
    std::string error;
    EXPECT_TRUE(ReadStatus(db_, today, maxAge, &s, &error)) << error;
    return s;
  }

  // dir_ must stay declared before db_, whose initializer calls it: members are built in the order
  // of declaration.
  TempDir dir_, run_;
  std::string db_ = dir_.File("sam.db");
};

TEST_F(StatusTest, CurrentAndStale) {
  ImportWeekly();
  const Status current = Read(20260905);
  EXPECT_TRUE(current.ok);
  EXPECT_EQ(StatusText(current),
            "Database:      " + db_ +
                "\n"
                "Edition:       \" 02 Sep 26 \"\n"
                "US weekly:     Wed 2 Sep 2026, 0 dailies applied since\n"
                "Canadian list: none\n"
                "Licences:      4 US, 0 Canadian, 1 club; 0 local edits, 0 local additions\n"
                "Answer table:  matches the database\n"
                "Last fetch:    none recorded\n"
                "samd serve:    not answering on " +
                run_.path +
                "/samapi-99.sock\n"
                "Current: the newest data, of Wed 2 Sep 2026, is 3 days old (--max-age 8).\n");
  // What the text calls "none" is null here, and dates are in ISO form.
  EXPECT_EQ(StatusJson(current),
            "{\"database\":\"" + db_ +
                "\",\"edition\":\" 02 Sep 26 \",\"us_weekly\":\"2026-09-02\","
                "\"dailies_applied\":0,\"newest_daily\":null,\"canadian_list\":null,"
                "\"licences\":{\"us\":4,\"canadian\":0,\"clubs\":1,\"local_edits\":0,"
                "\"local_additions\":0},\"answer_table_current\":true,\"last_fetch\":null,"
                "\"socket\":\"" +
                run_.path +
                "/samapi-99.sock\",\"serve_answering\":false,\"newest_data\":\"2026-09-02\","
                "\"age_days\":3,\"max_age_days\":8,\"current\":true}\n");

  // Eight days on, and with a shorter --max-age, it is stale.
  Status stale = Read(20260910);
  // The limit is exclusive: from 2 to 10 Sep is 8 days, which is not younger than the default 8.
  EXPECT_FALSE(stale.ok);
  std::string text = StatusText(stale);
  // The verdict comes last, so the last capital "NOT" starts it; the lower-case "not answering"
  // does not match. Were there no "NOT", substr would throw.
  EXPECT_EQ(text.substr(text.rfind("NOT")),
            "NOT CURRENT: the newest data, of Wed 2 Sep 2026, is 8 days old (--max-age 8).\n");
  // The same edge from both sides: at 3 days old, a limit of 3 fails and one of 4 passes.
  EXPECT_FALSE(Read(20260905, 3).ok);
  EXPECT_TRUE(Read(20260905, 4).ok);

  // A newer Canadian list makes the data current again, and counts.
  ImportList();
  LocalEdit edit;
  edit.call = "VE2QAC";
  edit.city = "LEVIS";
  std::string done, error;
  ASSERT_TRUE(testing::EditThroughWriter(db_, edit, false, &done, &error)) << error;
  LocalEdit added;
  added.call = "QX0NEW";
  added.lastName = "NEWCOMER";
  ASSERT_TRUE(testing::EditThroughWriter(db_, added, true, &done, &error)) << error;
  stale = Read(Today());
  // The added QX0NEW counts as neither US nor Canadian, so these stay at 10 and 4. The 2 clubs are
  // one from each source.
  EXPECT_EQ(stale.canadianLicences, 10u);
  EXPECT_EQ(stale.usLicences, 4u);
  EXPECT_EQ(stale.clubs, 2u);
  EXPECT_EQ(stale.localEdits, 1u);
  EXPECT_EQ(stale.localAdditions, 1u);
  EXPECT_NE(stale.canadianList, 0);
  text = StatusText(stale);
  EXPECT_NE(text.find("Licences:      4 US, 10 Canadian, 2 clubs; 1 local edit, 1 local "
                      "addition\n"),
            std::string::npos)
      << text;
}

TEST_F(StatusTest, AFreshDatabaseOfTheListAlone) {
  ImportList();
  const Status s = Read(Today());
  // With no US weekly, the list's own date has to serve as the newest.
  EXPECT_TRUE(s.ok) << StatusText(s);
  const std::string text = StatusText(s);
  EXPECT_NE(text.find("US weekly:     none\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Licences:      0 US, 10 Canadian, 1 club;"), std::string::npos) << text;
}

TEST_F(StatusTest, AStaleTableOrNoDates) {
  ImportWeekly();
  // A writer that committed and was stopped before it rewrote the table.
  Database db;
  std::string error;
  ASSERT_TRUE(OpenForEdits(db_, &db, &error)) << error;
  // The table file stays as it was; only its stamp in the database goes, and a table without a
  // stamp is never taken as current.
  ASSERT_TRUE(ForgetAnswerTableStamp(db.handle, &error)) << error;
  CloseDatabase(&db);
  // One day after the weekly, age cannot be the reason, so the verdict must name the table.
  Status s = Read(20260903);
  EXPECT_FALSE(s.ok);
  std::string text = StatusText(s);
  EXPECT_NE(text.find("Answer table:  does not match the database"), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.rfind("NOT")),
            "NOT CURRENT: the answer table does not match the database.\n");
  // Another table in its place.
  ASSERT_TRUE(WriteAnswerTable(db_, &error)) << error;
  // Writing the table also records its stamp, which is what makes it current again.
  EXPECT_TRUE(Read(20260903).ok);
  // Now the stamp is there but the file does not open as a table.
  WriteFile(AnswerTablePath(db_), "not a table");
  EXPECT_FALSE(Read(20260903).tableCurrent);
}

// Licence files without the FCC's "counts" file, as the sample data has
// none: no date, and what to do about it.
TEST_F(StatusTest, UndatedDataSaysWhatItMeansAndWhatToDo) {
  testing::WriteUls(dir_.path, testing::SampleLicences());
  testing::ImportOrDie(dir_.path, db_);
  const Status s = Read(20260903);
  EXPECT_FALSE(s.ok);
  EXPECT_EQ(s.newest, 0);
  const std::string text = StatusText(s);
  EXPECT_NE(text.find("US weekly:     none\n"), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.rfind("NOT")),
            "NOT CURRENT: the data has no date, so its age is unknown. Its licences answer all\n"
            "  the same; the licence files they came from had no \"counts\" file, which the\n"
            "  FCC's zips hold to date them (the sample data has none). To date them, run\n"
            "  samd fetch, or import the FCC's l_amat.zip, or its folder with its counts file.\n");
}

TEST_F(StatusTest, ServeAnsweringOnTheSocket) {
  ImportWeekly();
  testing::ServerThread server(db_, run_.File("samapi-99.sock"));
  const Status s = Read(20260903);
  EXPECT_TRUE(s.serveAnswering);
  EXPECT_NE(StatusText(s).find("samd serve:    answering on " + run_.File("samapi-99.sock")),
            std::string::npos);
}

TEST_F(StatusTest, TheFetchRecord) {
  FetchRecord record;
  record.time = 1788336000;  // 2026-09-02 08:00:00 UTC
  // Tab and newline separate the fields and lines of the record, so those inside a result must be
  // written as blanks.
  record.files = {{"http://x/complete/l_amat.zip", "applied"},
                  {"http://x/daily/l_am_mon.zip", "failed: cannot download\tit:\nHTTP 404"}};
  std::string error;
  ASSERT_TRUE(WriteFetchRecord(db_, record, &error)) << error;
  EXPECT_EQ(ReadFile(FetchRecordPath(db_)),
            "time 1788336000\n"
            "http://x/complete/l_amat.zip\tapplied\n"
            "http://x/daily/l_am_mon.zip\tfailed: cannot download it: HTTP 404\n");
  FetchRecord back;
  ASSERT_TRUE(ReadFetchRecord(db_, &back));
  EXPECT_EQ(back.time, record.time);
  ASSERT_EQ(back.files.size(), 2u);
  EXPECT_EQ(back.files[1].result, "failed: cannot download it: HTTP 404");
  // Cut short at every length: never more than what is whole.
  const std::string whole = ReadFile(FetchRecordPath(db_));
  for (std::size_t n = 0; n < whole.size(); ++n) {
    WriteFile(FetchRecordPath(db_), whole.substr(0, n));
    FetchRecord cut;
    const bool read = ReadFetchRecord(db_, &cut);
    // "time 1788336000" is 15 characters and its newline the 16th, so reading fails for lengths 0
    // to 15 and succeeds from 16 on, even with no files yet.
    EXPECT_EQ(read, n >= whole.find('\n') + 1) << n;
    EXPECT_LE(cut.files.size(), 2u);
    // The prefix is nine characters long, so a URL cut off within it must not be returned as a
    // file.
    for (const FetchRecord::File& f : cut.files) EXPECT_EQ(f.url.substr(0, 9), "http://x/") << n;
  }
}

}  // namespace
}  // namespace samd
