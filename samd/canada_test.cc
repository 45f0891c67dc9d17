/*
 * Runs Canadian imports against databases in a temporary directory and checks what a user would
 * see: the SAM column of a call, the closing report and the counts. ImportList writes the list
 * text to a file and imports it through RunWriter, handing over the changed calls so that the
 * answer table follows the database; Column then reads the answer back. The cases cover replacing
 * one list by another, refusing a short one, living beside US licences, keeping local edits, and
 * the memory the samd binary takes.
 */
#include "samd/canada.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "samd/database.h"
#include "samd/filename.h"
#include "samd/lookup.h"
#include "samd/samd_testing.h"
#include "samd/table.h"

namespace samd {
namespace {

using testing::ReadFile;
using testing::SampleDatabase;
using testing::TempDir;
using testing::WriteFile;

// Names 18 fields, so a full row has 17 semicolons. Lists written out in these tests start with
// it.
const char kHeader[] =
    "callsign;first_name;surname;address_line;city;prov_cd;postal_code;qual_a;qual_b;qual_c;"
    "qual_d;qual_e;club_name;club_name_2;club_address;club_city;club_prov_cd;club_postal_code\r\n";

// Found through the source directory set at build time, so the tests do not depend on the
// directory they run in.
std::string SampleList() { return ReadFile(SAMD_SOURCE_DIR "/samd/testdata/amateur_delim.txt"); }

// Imports the list text through the writer, as `samd import --ised` does.
bool ImportList(const TempDir& dir, const std::string& db, const std::string& text, bool force,
                CanadaImportSummary* summary, std::string* error) {
  // Each import in the same directory overwrites the previous list file.
  WriteFile(dir.File("amateur_delim.txt"), text);
  CanadaImportOptions options;
  options.databasePath = db;
  options.listPath = dir.File("amateur_delim.txt");
  options.force = force;
  WriterOptions writer;
  writer.databasePath = db;
  writer.writer = "import";
  std::vector<std::string> changed;
  // The writer gets a pointer to this vector, which the callback fills only after the import has
  // run; it has to stay alive until RunWriter returns.
  writer.changedCalls = &changed;
  return RunWriter(
      writer,
      [&](std::string* why) {
        const bool ok = ImportCanadianList(options, summary, why);
        // Copied after a failure too. A refused list leaves it empty, because the import clears
        // the summary first and gives up before it collects any calls.
        changed = summary->changedCalls;
        return ok;
      },
      error);
}

// Despite the name, a failed import does not end the test: EXPECT records it with the error text,
// and the summary is returned as it is.
CanadaImportSummary ImportOrDie(const TempDir& dir, const std::string& db,
                                const std::string& text) {
  CanadaImportSummary summary;
  std::string error;
  EXPECT_TRUE(ImportList(dir, db, text, false, &summary, &error)) << error;
  return summary;
}

// The SAM column of a call, from the answer table; "(none)" when not found.
std::string Column(const std::string& db, const std::string& call) {
  // A call that is not found is no error for the lookup, so absence can be compared like any other
  // answer.
  std::string column, newCall, error;
  bool found = false;
  EXPECT_TRUE(LookupColumn(db, call, &column, &found, &newCall, &error)) << error;
  return found ? column : "(none)";
}

TEST(CanadaImport, TheSampleRowsAnswerThroughTheSamColumn) {
  TempDir dir;
  const std::string db = dir.File("sam.db");
  const CanadaImportSummary s = ImportOrDie(dir, db, SampleList());
  EXPECT_EQ(s.licences, 10u);
  EXPECT_EQ(s.clubs, 1u);
  const std::string text = CanadaSummaryText(s);
  // Cuts the report before the list's date, so only the counts are compared.
  EXPECT_EQ(text.substr(0, text.find(" from ")), "Loaded 10 Canadian licences, 1 club station,");
  EXPECT_NE(text.find("Skipped 0 lines.\n"), std::string::npos) << text;
  // Name first, then surname; accents folded; postal code whole; class as a
  // word; no Expires, County, Born or First-on line.
  EXPECT_EQ(Column(db, "VE2QAC"),
            "Call     = VE2QAC\n"
            "Name     = HELENE COTE \n"
            "Address  = 7 CHEMIN DU LAC \n"
            "City     = QUEBEC QC G1R4S9 \n"
            "Class    = Basic with Honours\n");
  // A club: its name, over both name fields, and address.
  EXPECT_EQ(Column(db, "VE6QAF"),
            "Call     = VE6QAF\n"
            "Name     = FICTIONAL AMATEUR RADIO CLUB OF \n"
            "Address  = 200 CLUB ROAD \n"
            "City     = CALGARY AB T2P1J9 \n"
            "Class    = Basic\n");
  // Long fields cut to the record's widths; a blank inside the code dropped.
  EXPECT_EQ(Column(db, "VA7QAJ"),
            "Call     = VA7QAJ\n"
            "Name     = JO SAMPLETON-LONGNAME-EX \n"
            "Address  = 9 VERY LONG STREET NAME THAT RUNS P \n"
            "City     = PORT COQUITLAM BC V3B7Y5 \n"
            "Class    = Basic\n");
  EXPECT_EQ(Column(db, "VE1QAI"),
            "Call     = VE1QAI\n"
            "Name     = IRIS FAUXNAME \n"
            "Address  = 22 SHORE DRIVE \n"
            "City     = HALIFAX NS B3H1A1 \n"
            "Class    = Basic with Honours\n");
  // Empty fields keep their lines: the address line has no text, and the city line shows the
  // province alone.
  EXPECT_EQ(Column(db, "VE9QAH"),
            "Call     = VE9QAH\n"
            "Name     = HANK NOTREAL \n"
            "Address  = \n"
            "City     = NB \n"
            "Class    = Basic\n");
  // Takes the answer from its last "Class" to the end, which also shows that no line follows the
  // class.
  EXPECT_EQ(Column(db, "VE3QAB").substr(Column(db, "VE3QAB").rfind("Class")),
            "Class    = Advanced\n");
  EXPECT_EQ(Column(db, "VE3ZZZ"), "(none)");
}

TEST(CanadaImport, ACutShortRowIsNamedAndTheRestLoads) {
  TempDir dir;
  const std::string db = dir.File("sam.db");
  // The middle row breaks off in its fourth field of 18. A whole row stands on each side of it, so
  // the test sees that reading goes on after the bad one.
  const std::string list =
      std::string(kHeader) +
      "VA3QAA;Alice;Sample;12 Example Street;Ottawa;ON;K1A0B1;A;;;;;;;;;;\r\n"
      "VE3CUT;Cut;Short;1 Ro\r\n"
      "VE3QAB;Bruno;Exemple;45 Rue Fictive;Gatineau;QC;J8X3X4;A;B;;D;;;;;;;\r\n";
  const CanadaImportSummary s = ImportOrDie(dir, db, list);
  const std::string text = CanadaSummaryText(s);
  EXPECT_NE(text.find("Skipped 1 line:\n  1  amateur_delim.txt: rows of fewer than 18 fields "
                      "(VE3CUT)\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(Column(db, "VE3CUT"), "(none)");
  EXPECT_NE(Column(db, "VE3QAB"), "(none)");
}

TEST(CanadaImport, ASecondListReplacesTheFirst) {
  TempDir dir;
  const std::string db = dir.File("sam.db");
  ImportOrDie(dir, db, SampleList());
  // VA3QAA and VE9QAH are gone; VE7QAE has moved.
  std::string second = SampleList();
  for (const char* call : {"VA3QAA;", "VE9QAH;"}) {
    // Removes a whole row, from its call through its line feed; the + 1 takes in the line feed
    // itself.
    const std::size_t at = second.find(call);
    second.erase(at, second.find('\n', at) + 1 - at);
  }
  // The piece replaced is 32 characters long, street and city with the semicolon between them. The
  // postal code after it stays, which is why the answer below has VICTORIA with V6B1A1.
  const std::size_t at = second.find("1000 Mock Avenue Apt 5;Vancouver");
  second.replace(at, 32, "8 New Road;Victoria");
  const CanadaImportSummary s = ImportOrDie(dir, db, second);
  // Two of ten rows were taken out. Eight is well over half of ten, so the import needs no force.
  EXPECT_EQ(s.licences, 8u);
  EXPECT_EQ(s.before, 10u);
  EXPECT_EQ(s.gone, 2u);
  EXPECT_NE(CanadaSummaryText(s).find("Replaced 10 Canadian licences; 2 calls are no longer "
                                      "listed.\n"),
            std::string::npos);
  EXPECT_EQ(Column(db, "VA3QAA"), "(none)");
  EXPECT_EQ(Column(db, "VE9QAH"), "(none)");
  EXPECT_NE(Column(db, "VE7QAE").find("City     = VICTORIA BC V6B1A1 \n"), std::string::npos);

  // A list of under half is refused, and nothing changes.
  const std::string before = ReadFile(db);
  const std::string tableBefore = ReadFile(AnswerTablePath(db));
  // One call against the eight now stored: 1 * 2 is less than 8, so this list is refused unless
  // forced.
  const std::string third = std::string(kHeader) + "VA3NEW;A;B;;;ON;;A;;;;;;;;;;\r\n";
  CanadaImportSummary refused;
  std::string error;
  EXPECT_FALSE(ImportList(dir, db, third, false, &refused, &error));
  EXPECT_EQ(error, "the list holds 1 call, under half of the 8 Canadian licences in " + db +
                       " (a partial file? --force replaces them all the same)");
  // Compares the files byte by byte: the refusal must leave the database and its answer table
  // exactly as they were.
  EXPECT_EQ(ReadFile(db), before);
  EXPECT_EQ(ReadFile(AnswerTablePath(db)), tableBefore);
  // The same list goes through with force. The summary used for the refusal can serve again, since
  // an import resets it at the start.
  EXPECT_TRUE(ImportList(dir, db, third, true, &refused, &error)) << error;
  EXPECT_EQ(Column(db, "VE3QAB"), "(none)");
  EXPECT_NE(Column(db, "VA3NEW"), "(none)");
}

TEST(CanadaImport, UsAnswersStayByteIdentical) {
  TempDir dir;
  const std::string db = SampleDatabase(dir);
  const std::vector<std::string> calls = {"QA1AAA", "QB2NEW", "QA1CLB", "Q1X", "QC3OLD"};
  auto answers = [&] {
    std::string all;
    for (const std::string& call : calls) all += Column(db, call) + "--\n";
    return all;
  };
  // The US answers are taken before any Canadian row exists, and both later imports are measured
  // against this text.
  const std::string us = answers();
  ImportOrDie(dir, db, SampleList());
  EXPECT_EQ(answers(), us);
  EXPECT_NE(Column(db, "VE2QAC"), "(none)");

  // A US import keeps the Canadian rows; a Canadian import, the US ones.
  const ImportSummary weekly = testing::ImportOrDie(dir.File("uls"), db);
  // The weekly import reads only US files, so these 10 were carried over; with the 4 US licences
  // they make the 14 below.
  EXPECT_EQ(weekly.canadian, 10u);
  EXPECT_EQ(weekly.licences, 14u);
  EXPECT_NE(SummaryText(weekly).find("Loaded 4 licences, 1 club station, 1 previous call, 2 "
                                     "counties.\nKept 10 Canadian licences.\n"),
            std::string::npos)
      << SummaryText(weekly);
  EXPECT_EQ(answers(), us);
  // The first 40 characters are the call line, 18 with its line feed, and 22 of the name line.
  EXPECT_EQ(Column(db, "VE2QAC").substr(0, 40), "Call     = VE2QAC\nName     = HELENE COTE");
}

// A call that holds a US licence and a Canadian certificate answers its
// US licence after every Canadian import.
TEST(CanadaImport, AUsLicenceOfAListedCallAnswersAfterEachImport) {
  struct Case {
    const char* what;
    bool withoutUlsRows;  // a database of an older samd
  };
  // The two cases reach the two ways of deleting old Canadian rows: by the uls table, or by class
  // and expiry when that table is gone.
  for (const Case c : {Case{"the US licences' rows", false}, Case{"no uls table", true}}) {
    TempDir dir;
    const std::string db = SampleDatabase(dir);
    if (c.withoutUlsRows) {
      sqlite3* h = nullptr;
      std::string error;
      ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
      EXPECT_TRUE(ExecSql(h, "DROP TABLE uls", &error)) << error;
      sqlite3_close(h);
    }
    const std::string us = Column(db, "QA1AAA");
    ASSERT_NE(us, "(none)");
    const std::string list =
        SampleList() + "QA1AAA;Twin;Holder;1 Border Road;Ottawa;ON;K1A0B1;A;;;;;;;;;;\r\n";
    // The first import finds no Canadian rows to drop. From the second on, ised already names
    // QA1AAA, and the delete has to spare its US row.
    for (int run = 1; run <= 3; ++run) {
      const CanadaImportSummary s = ImportOrDie(dir, db, list);
      // The list has 11 calls, the sample's 10 and QA1AAA. That one is held by a US licence, so 10
      // Canadian licence rows are made.
      EXPECT_EQ(s.fccToo, 1u) << c.what << ", import " << run;
      EXPECT_EQ(s.licences, 10u) << c.what << ", import " << run;
      EXPECT_EQ(Column(db, "QA1AAA"), us) << c.what << ", import " << run;
    }
  }
}

// Runs samd to its end with its output thrown away; its peak resident
// size in bytes, or 0 when it failed.
std::uint64_t PeakMemoryOfSamd(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {SAMD_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> pointers;
  // The pointers are taken once argv is complete: adding a string could move the others and leave
  // pointers to freed memory.
  for (std::string& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  const pid_t pid = ::fork();
  // The child only redirects its output and starts samd. If execv returns, it has failed, and the
  // exit status 127 makes the parent return 0.
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::execv(pointers[0], pointers.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0)
    return 0;
  // Linux gives ru_maxrss in units of 1024 bytes.
  return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

#if defined(__SANITIZE_ADDRESS__)
// GCC defines __SANITIZE_ADDRESS__, while Clang answers through __has_feature. That test is nested
// because a compiler without __has_feature could not parse it in the same condition.
#define SAMD_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SAMD_SANITIZED 1
#endif
#endif

// A list of the shortest rows, hundreds of thousands of them, takes memory
// in proportion to its size: its rows compact, its text never whole.
TEST(CanadaImport, AListOfShortRowsTakesMemoryInProportionToIt) {
#ifdef SAMD_SANITIZED
  GTEST_SKIP() << "the sanitizers' shadow memory hides what samd itself takes";
#endif
  std::string text;
  // 8 MiB of text, which puts the bound at the end of the test at some 56 MiB.
  const std::size_t size = 8u << 20;
  for (int n = 0; text.size() < size; ++n) {
    std::string call = "VA0AAA";
    // Counts n in base 26 over the three letters, with the digit above them: 0 gives VA0AAA, 27
    // gives VA0ABB and 17576 gives VA1AAA.
    call[2] = static_cast<char>('0' + n / 17576 % 10);
    call[3] = static_cast<char>('A' + n / 676 % 26);
    call[4] = static_cast<char>('A' + n / 26 % 26);
    call[5] = static_cast<char>('A' + n % 26);
    // The VA calls are used up after 10 * 17576 = 175760 rows, and VE takes over. At 25 bytes a
    // row the text needs about 335,500 calls, fewer than the 351,520 of both prefixes, so none
    // repeats.
    if (n >= 175760) call[1] = 'E';
    text += call + ";;;;;;;;;;;;;;;;;\r\n";
  }
  TempDir dir;
  testing::WriteZip(dir.File("amateur_delim.zip"), {{"amateur_delim.txt", text}});
  const std::uint64_t peak = PeakMemoryOfSamd(
      {"import", "--db", dir.File("sam.db"), "--ised", dir.File("amateur_delim.zip")});
  // A peak of 0 stands for a failed run and would pass the upper bound below, so the test stops
  // here.
  ASSERT_NE(peak, 0u) << "samd import --ised failed";
  EXPECT_EQ(Column(dir.File("sam.db"), "VA0AAA").substr(0, 18), "Call     = VA0AAA\n");
  // The program itself, SQLite and the answer table's writer take some
  // 12 MB and the list's rows about twice its size: the bound is generous.
  EXPECT_LT(peak, 4 * text.size() + (24u << 20)) << "a list of " << text.size() << " bytes";
}

TEST(CanadaImport, LocalEditsOfCanadianCallsCarryOver) {
  TempDir dir;
  const std::string db = dir.File("sam.db");
  ImportOrDie(dir, db, SampleList());
  LocalEdit edit;
  edit.call = "VE2QAC";
  // Only the city is set. The answer after the next import must combine it with the list's
  // province and postal code.
  edit.city = "LEVIS";
  std::string done, error;
  ASSERT_TRUE(testing::EditThroughWriter(db, edit, false, &done, &error)) << error;
  LocalEdit added;
  // This call is on no list yet, so it is added whole, with a last name and no first name.
  added.call = "VE3NEW";
  added.lastName = "ADDED HERE";
  ASSERT_TRUE(testing::EditThroughWriter(db, added, true, &done, &error)) << error;

  // The next list holds the added call.
  const std::string list =
      SampleList() + "VE3NEW;New;Holder;1 Road;Ottawa;ON;K1A0B1;A;;;;;;;;;;\r\n";
  const CanadaImportSummary s = ImportOrDie(dir, db, list);
  // Both edits are counted: VE2QAC was in the old rows and the new list, VE3NEW only in the new
  // list.
  EXPECT_EQ(s.localEdits, 2u);
  EXPECT_NE(Column(db, "VE2QAC").find("City     = LEVIS QC G1R4S9 \n"), std::string::npos);
  const std::string added2 = Column(db, "VE3NEW");
  // NEW is the first name from the list's row and ADDED HERE the last name from the local edit, so
  // the edit lies over the list's row and replaces only what it sets.
  EXPECT_NE(added2.find("Name     = NEW ADDED HERE \n"), std::string::npos) << added2;
  EXPECT_NE(added2.find("This call's data has been edited at this BBS"), std::string::npos);
}

}  // namespace
}  // namespace samd
