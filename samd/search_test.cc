/*
 * Tests the licence search at three levels: in-process calls on an open database, requests over a
 * running server's socket, and runs of the samd program. The fixture builds a fresh database for
 * each of its tests by an import, then an edit and an addition through the writer, and only then
 * opens it and reads the call list. Tests that change the file with raw SQL close the fixture's
 * handle first and open it again afterwards. The table of field searches serves twice: for the
 * calls each line finds, and as whole answer texts to compare a database before and after its
 * search keys are added.
 */
#include "samd/search.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/text.h"
#include "samapi/frame.h"
#include "samd/samd_testing.h"
#include "samd/update.h"

namespace samd {
namespace {

using testing::TempDir;
using testing::UlsLicence;

// The street is the same for each licensee and appears in no expected answer. The default class
// "E" is the one that answers show as Extra; "T" and "G" show as Technician and General.
UlsLicence Licensee(const std::string& usi, const std::string& call, const std::string& first,
                    const std::string& middle, const std::string& last, const std::string& city,
                    const std::string& state, const std::string& zip,
                    const std::string& operatorClass = "E") {
  UlsLicence l;
  l.usi = usi;
  l.call = call;
  l.first = first;
  l.middle = middle;
  l.last = last;
  l.street = "1 HIDDEN STREET";
  l.city = city;
  l.state = state;
  l.zip = zip;
  l.operatorClass = operatorClass;
  return l;
}

// Searches by name and place and the calls that they find ("HELP" for a
// line that is no field search), over SearchTest's licences.
const struct FieldCase {
  const char* line;
  // Calls stand in ascending order, since the result is compared as one string: K9ZZZ comes before
  // Q2ABC. An empty string means a valid search that finds nothing, which is not the same as HELP.
  const char* calls;
} kFieldCases[] = {
    {"S SAMP", "Q1ABC Q1ABD"},
    {"S sample", "Q1ABC"},
    {"S SAMPLE,ANN", "Q1ABC"},
    {"S SAMPLE,BOB", ""},
    {"S SA,b", "Q1ABD"},
    {"S SM", "K9ZZZ Q2ABC"},
    {"S ,,springf", "Q1ABD Q2ABC"},
    {"S ,,SPRING", "K9ZZZ Q1ABD Q2ABC"},
    {"S ,,SPRINGFIELD,IL", "Q1ABD"},
    {"S ,,SPRINGFIELD,m", "Q2ABC"},
    {"S ,,,,627", "Q1ABD"},
    {"S ,,,,6", "HELP"},
    {"S ,,PORTLAND", "Q3XYZ Q4VDK Q7NEW"},
    {"S ,,PORTLAND,OR", "Q3XYZ Q7NEW"},
    {"S O'BRIEN", "Q3XYZ"},
    {"S O'", "Q3XYZ"},
    {"S van dyke", "Q4VDK"},
    {"S VAN D,EDDY", "Q4VDK"},
    {"S VANDYKE", ""},
    {"S DYKE", ""},
    {"S S,,S", "K9ZZZ Q1ABC Q1ABD Q2ABC"},
    {"S CARLO", ""},
    {"S SMITH,CARLO", "Q2ABC"},
    {"S M\xE9", "Q7NEW"},
    {"S M\xC9", ""},  // only a-z fold
    {"S ME", ""},
    {"S ,lea,portland", "Q7NEW"},
    {"S 50%", "Q5PCT"},
    {"S 50", "Q5PCT Q5PCU"},
    {"S A_", "Q6UND"},
    {"S A_B", "Q6UND"},
    {"S ' OR 1=1 --", ""},
    {"S \"; DROP TABLE licence; --", ""},
    {"S %", "HELP"},
    {"S %,,O", ""},
    {"S __", ""},
    {"S a_b", "Q6UND"},
    {"S axb", "Q6UNE"},
    {"S samPSON", "Q1ABD"},
    {"S ,,portlanD,Or", "Q3XYZ Q7NEW"},
    {"S ,,,,1111", "Q5PCT Q5PCU Q6UND Q6UNE"},
};

// A dozen licensees, 30 more in CAPTOWN for the caps, one local edit and
// one local addition.
class SearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Names with % and _ have a neighbour that would match too if these were taken as SQL
    // wildcards: 50%OFF beside 50XOFF, A_B beside AXB. So "S 50%" must find Q5PCT alone, while "S
    // 50" finds both.
    std::vector<UlsLicence> v = {
        Licensee("1", "Q1ABC", "ANN", "E", "SAMPLE", "SAMPLEVILLE", "QX", "12345"),
        Licensee("2", "Q1ABD", "BOB", "", "SAMPSON", "SPRINGFIELD", "IL", "62701", "T"),
        Licensee("3", "Q2ABC", "CARL", "", "SMITH", "SPRINGFIELD", "MO", "65801", "G"),
        Licensee("4", "Q3XYZ", "DORA", "", "O'BRIEN", "PORTLAND", "OR", "97201"),
        Licensee("5", "Q4VDK", "EDDY", "", "VAN DYKE", "PORTLAND", "ME", "04101"),
        Licensee("6", "Q5PCT", "FAY", "", "50%OFF", "ODDTOWN", "QX", "11111"),
        Licensee("7", "Q5PCU", "GUS", "", "50XOFF", "ODDTOWN", "QX", "11112"),
        Licensee("8", "Q6UND", "HAL", "", "A_B", "ODDTOWN", "QX", "11113"),
        Licensee("9", "Q6UNE", "IDA", "", "AXB", "ODDTOWN", "QX", "11114"),
        Licensee("10", "K9ZZZ", "JO", "", "SMALL", "SPRINGDALE", "AR", "72762"),
    };
    const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    for (int i = 0; i < 30; ++i) {
      // The two letters count in base 26: i = 0 gives Q8AA, 25 gives Q8AZ, 26 gives Q8BA and 29
      // gives Q8BD. So 26 calls start with Q8A and four with Q8B, which the expected "+N" counts
      // rest on.
      const std::string call = std::string("Q8") + kLetters[i / 26] + kLetters[i % 26];
      v.push_back(
          Licensee(std::to_string(100 + i), call, "CAP", "", "TOWNSEND", "CAPTOWN", "QY", "55555"));
    }
    std::filesystem::create_directory(dir_.File("uls"));
    testing::WriteUls(dir_.File("uls"), v);
    db_ = dir_.File("sam.db");
    testing::ImportOrDie(dir_.File("uls"), db_);
    std::string done, error;
    LocalEdit edit;
    edit.call = "Q2ABC";
    // Mixed case on purpose: the import wrote SPRINGFIELD, and searches must still find this row
    // after the edit, whose texts are stored as typed. The state is left unset and stays MO.
    edit.city = "Springfield";
    edit.firstName = "Carlo";
    ASSERT_TRUE(testing::EditThroughWriter(db_, edit, false, &done, &error)) << error;
    LocalEdit add;
    add.call = "Q7NEW";
    add.kind = kAddedMark;
    // One Latin-1 byte, not UTF-8. The hex escape ends before N because N is not a hexadecimal
    // digit; a letter from A to F there would be read as part of it.
    add.lastName = "M\xE9NARD";
    add.firstName = "Lea";
    add.city = "Portland";
    add.state = "OR";
    ASSERT_TRUE(testing::EditThroughWriter(db_, add, true, &done, &error)) << error;
    ASSERT_TRUE(OpenForLookups(db_, &database_, &error)) << error;
    // Read after the addition, because the list is filled once here and not by later writes: one
    // read earlier would lack Q7NEW, and the pattern "q7n*" would miss it.
    ASSERT_TRUE(ReadCallList(database_, &calls_, &error)) << error;
  }
  // Also runs when SetUp stopped at a failed assertion, or when a test closed the database itself
  // and its last open failed, so closing has to accept a handle that is not open.
  void TearDown() override { CloseDatabase(&database_); }

  // The answer's calls, blank-separated, then "+N" for the more line.
  std::string Calls(const std::string& line, std::size_t limit = 20) {
    const kestro::SearchQuery query = kestro::ParseSearchRequest(line);
    // A line that only earns the help is a mistake in the calling test. EXPECT is used here and
    // below because ASSERT returns without a value, which a function that returns a string cannot
    // do.
    EXPECT_TRUE(query.kind == kestro::SearchKind::kFields ||
                query.kind == kestro::SearchKind::kPattern)
        << line;
    SearchResult result;
    SearchFailure failure = SearchFailure::kNone;
    std::string error;
    EXPECT_TRUE(RunSearch(database_, &calls_, query, limit, &result, &failure, &error)) << error;
    std::string out;
    for (const SearchRow& row : result.rows) out += (out.empty() ? "" : " ") + row.call;
    // The total counts all matches and the rows stop at the limit: 26 matches at limit 20 add
    // "+6". The comparison also keeps the unsigned subtraction from wrapping.
    if (result.total > result.rows.size())
      out += " +" + std::to_string(result.total - result.rows.size());
    return out;
  }

  TempDir dir_;
  std::string db_;
  Database database_;
  CallList calls_;
};

TEST_F(SearchTest, FieldsPrefixesAndCase) {
  for (const auto& c : kFieldCases) {
    // The kind is checked before Calls, which expects a searchable line. The table is held to both
    // ways: a HELP line that parses as a field search goes on to Calls and fails there, as no
    // result reads "HELP".
    if (kestro::ParseSearchRequest(c.line).kind != kestro::SearchKind::kFields) {
      EXPECT_STREQ(c.calls, "HELP") << c.line;
      continue;
    }
    EXPECT_EQ(Calls(c.line), c.calls) << c.line;
  }
  // The licence table is still whole.
  EXPECT_EQ(Calls("S SAMPLE"), "Q1ABC");
}

// The help says what a field matches, and a search matches just that:
// the start of the whole name or place, never a later word of it. The
// help's example holds over Q4VDK (EDDY VAN DYKE, PORTLAND ME).
TEST_F(SearchTest, HelpSaysWhatMatches) {
  const std::string help = kestro::kSearchHelp;
  EXPECT_NE(help.find("  Each field matches the start of the whole name or place, in any case\n"
                      "  (S VAN D finds VAN DYKE, S DYKE does not);"),
            std::string::npos)
      << help;
  const struct {
    const char* line;
    const char* calls;
  } cases[] = {
      // The start of the last name, and of its second word.
      {"S VAN D", "Q4VDK"},
      {"S van dyke,eddy", "Q4VDK"},
      {"S DYKE", ""},
      {"S DYKE,EDDY", ""},
      // The start of the city, and a part within it.
      {"S ,,PORT", "Q3XYZ Q4VDK Q7NEW"},
      {"S ,,LAND", ""},
      {"S ,,FIELD", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Calls(c.line), c.calls) << c.line;
}

// A question mark stands for exactly one character, so "K9Z?" misses K9ZZZ, which has two more. A
// star stands for any rest, even none, so "Q1ABC*" finds Q1ABC. "Q8A*" matches 26 calls: the
// default limit lists Q8AA to Q8AT and leaves six.
TEST_F(SearchTest, Patterns) {
  const struct {
    const char* line;
    const char* calls;
  } cases[] = {
      {"Q1AB?", "Q1ABC Q1ABD"},
      {"?1ABC", "Q1ABC"},
      {"Q?ABC", "Q1ABC Q2ABC"},
      {"Q1?BC", "Q1ABC"},
      {"Q1A?C", "Q1ABC"},
      {"Q6UN?", "Q6UND Q6UNE"},
      {"Q5PC*", "Q5PCT Q5PCU"},
      {"q7n*", "Q7NEW"},
      {"??ABC", "Q1ABC Q2ABC"},
      {"Q1ABC*", "Q1ABC"},
      {"X?ZZ", ""},
      {"K9Z?", ""},
      {"Q8A*",
       "Q8AA Q8AB Q8AC Q8AD Q8AE Q8AF Q8AG Q8AH Q8AI Q8AJ Q8AK Q8AL Q8AM Q8AN Q8AO "
       "Q8AP Q8AQ Q8AR Q8AS Q8AT +6"},
  };
  for (const auto& c : cases) EXPECT_EQ(Calls(c.line), c.calls) << c.line;
}

// A call too long to pack (none is licensed today) is matched all the
// same, in its place in call order.
TEST_F(SearchTest, LongCallsInPatterns) {
  CloseDatabase(&database_);
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db_.c_str(), &h), SQLITE_OK);
  std::string error;
  // Copies Q1ABC's row with its keys, changing only the call. The INSERT names no columns, so the
  // SELECT must list them in the table's own order. SAMD_SEARCH_KEY_COLUMNS is a string literal
  // that the compiler joins to its neighbours.
  ASSERT_TRUE(ExecSql(h,
                      "INSERT INTO licence SELECT 'Q1ABCDEFG', class, last_name, first_name, "
                      "middle, street, city, state, zip, birth, expires, licensed, previous, "
                      "edit_mark, " SAMD_SEARCH_KEY_COLUMNS " FROM licence WHERE call = 'Q1ABC'",
                      &error))
      << error;
  sqlite3_close(h);
  ASSERT_TRUE(OpenForLookups(db_, &database_, &error)) << error;
  // The list read in SetUp does not know the new row, so it is read again before any pattern is
  // tried.
  ASSERT_TRUE(ReadCallList(database_, &calls_, &error)) << error;
  EXPECT_EQ(calls_.longer, std::vector<std::string>{"Q1ABCDEFG"});
  EXPECT_EQ(Calls("Q1AB*"), "Q1ABC Q1ABCDEFG Q1ABD");
  // The limit applies after the long call is merged into place: of three matches the first two are
  // listed, the long one among them, and one is left over.
  EXPECT_EQ(Calls("Q1AB*", 2), "Q1ABC Q1ABCDEFG +1");
  // The long call has five characters where the pattern allows one, so it must stay out.
  EXPECT_EQ(Calls("Q1AB?"), "Q1ABC Q1ABD");
}

TEST_F(SearchTest, CapsAndMore) {
  EXPECT_EQ(Calls("S ,,CAPTOWN", 3), "Q8AA Q8AB Q8AC +27");
  // At limit 30 both searches are exactly full, so neither may end in a "+N"; the next line tries
  // a limit above the total.
  EXPECT_EQ(Calls("S TOWNSEND", 30), Calls("S ,,CAPTOWN", 30));
  EXPECT_EQ(Calls("S ,,CAPTOWN", 50).find('+'), std::string::npos);
}

TEST_F(SearchTest, AnswerText) {
  std::string error;
  auto answer = [&](const std::string& line, std::size_t limit) {
    return AnswerSearchRequest(
        database_, [&]() { return &calls_; }, line, limit, &error);
  };
  // Technician is one letter longer than its column, so the name starts one place later, but the
  // padding after the name gives way and the city stays aligned.
  EXPECT_EQ(answer("S SAMP", 20),
            "Q1ABC  Extra     ANN E SAMPLE          SAMPLEVILLE QX\n"
            "Q1ABD  Technician BOB SAMPSON          SPRINGFIELD IL\n");
  // Texts are upper-cased for this answer: the edit stored Carlo and Springfield.
  EXPECT_EQ(answer("S SMITH", 20),
            "Q2ABC  General   CARLO SMITH           SPRINGFIELD MO (edited here)\n");
  // The addition has no class, so that column is blank. The byte E9 stays as it is, because only a
  // to z are upper-cased.
  EXPECT_EQ(answer("Q7NEW*", 20),
            "Q7NEW            LEA M\xE9NARD            PORTLAND OR (added here)\n");
  EXPECT_EQ(answer("S ,,CAPTOWN", 2),
            "Q8AA   Extra     CAP TOWNSEND          CAPTOWN QY\n"
            "Q8AB   Extra     CAP TOWNSEND          CAPTOWN QY\n"
            "28 more: narrow the search\n");
  EXPECT_EQ(answer("S NOBODY", 20), "No call matches\n");
  EXPECT_EQ(answer("S", 20), kestro::kSearchHelp);
  // One character in all is too little and earns the help, while "S S,,S" in the table above, with
  // one in each of two fields, is a search.
  EXPECT_EQ(answer("S X", 20), kestro::kSearchHelp);
  // Only two plain characters are left beside the wildcards; the patterns accepted above have at
  // least three.
  EXPECT_EQ(answer("Q1??", 20), kestro::kSearchHelp);
  EXPECT_EQ(answer("S " + std::string(300, 'A'), 20), kestro::kSearchHelp);
  // Help and an empty result must leave the error empty: the server's RunSearchJob takes any text
  // in it as a failed search and closes its database.
  EXPECT_EQ(error, "");
  // Lines never begin /EX, whatever a name holds.
  EXPECT_EQ(answer("S O'BRIEN", 20).substr(0, 5), "Q3XYZ");
}

TEST_F(SearchTest, Json) {
  const kestro::SearchQuery query = kestro::ParseSearchRequest("S M\xE9");
  SearchResult result;
  SearchFailure failure = SearchFailure::kNone;
  std::string error;
  ASSERT_TRUE(RunSearch(database_, &calls_, query, 20, &result, &failure, &error)) << error;
  EXPECT_EQ(SearchJson(result),
            "{\"total\":1,\"rows\":[{\"call\":\"Q7NEW\",\"class\":\"\",\"first\":\"Lea\","
            "\"middle\":\"\",\"last\":\"M\\u00e9NARD\",\"city\":\"Portland\",\"state\":\"OR\","
            "\"zip\":\"\",\"local\":\"added\"}]}\n");
}

// The indexes may only affect speed. With the key columns still there but no index over them, the
// database must open and find the same calls in the same order.
TEST_F(SearchTest, DatabaseWithoutSearchIndexes) {
  CloseDatabase(&database_);
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db_.c_str(), &h), SQLITE_OK);
  std::string error;
  ASSERT_TRUE(ExecSql(
      h, "DROP INDEX search_key_last; DROP INDEX search_key_city; DROP INDEX search_key_zip",
      &error))
      << error;
  sqlite3_close(h);
  ASSERT_TRUE(OpenForLookups(db_, &database_, &error)) << error;
  EXPECT_EQ(Calls("S SAMP"), "Q1ABC Q1ABD");
  EXPECT_EQ(Calls("S ,,PORTLAND,OR"), "Q3XYZ Q7NEW");
}

// Every licence row's search keys are its texts with a-z upper-cased; the
// rows' count.
std::size_t ExpectSearchKeys(const std::string& db) {
  // Opened read-only and straight through SQLite, so that the check cannot itself bring the keys
  // up to date.
  sqlite3* h = nullptr;
  EXPECT_EQ(sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(h,
                               "SELECT call, last_name, first_name, city, state, zip, "
                               " " SAMD_SEARCH_KEY_COLUMNS " FROM licence",
                               -1, &stmt, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(h);
  std::size_t rows = 0;
  // A failed prepare leaves the statement null and EXPECT does not return, so the loop is skipped
  // and the row count of 0 fails the caller's check too.
  while (stmt != nullptr && sqlite3_step(stmt) == SQLITE_ROW) {
    ++rows;
    // Column 0 is the call, 1 to 5 are the texts and 6 to 10 their keys, so text i has its key at
    // i + 5. This needs SAMD_SEARCH_KEY_COLUMNS to list the keys in the order last, first, city,
    // state, zip.
    for (int i = 1; i <= 5; ++i)
      EXPECT_EQ(ColumnText(stmt, i + 5), kestro::UpperCased(ColumnText(stmt, i)))
          << ColumnText(stmt, 0) << " column " << i;
  }
  sqlite3_finalize(stmt);
  sqlite3_close(h);
  return rows;
}

// The database's "format" entry.
std::string FormatOf(const std::string& db) {
  sqlite3* h = nullptr;
  EXPECT_EQ(sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  std::string format;
  // A missing table or entry gives an empty string instead of a failure here, so the caller's
  // comparison reports it.
  if (sqlite3_prepare_v2(h, "SELECT value FROM meta WHERE key = 'format'", -1, &stmt, nullptr) ==
          SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW)
    format = ColumnText(stmt, 0);
  sqlite3_finalize(stmt);
  sqlite3_close(h);
  return format;
}

// The answer text of every field case, one after another.
std::string AllAnswers(Database& database) {
  std::string out, error;
  for (const FieldCase& c : kFieldCases) {
    // Each answer follows its own line, so a difference between two of these texts shows which
    // search changed.
    out += c.line;
    // The call list is given as null on purpose: field searches and help lines must be answered
    // without it and without an error.
    out += ":\n" + AnswerSearchRequest(
                       database, []() -> const CallList* { return nullptr; }, c.line, 20, &error);
    EXPECT_EQ(error, "") << c.line;
  }
  return out;
}

TEST_F(SearchTest, EveryWriterSetsTheSearchKeys) {
  // The import, a local edit and an addition.
  EXPECT_EQ(ExpectSearchKeys(db_), 41u);
  // Another local edit over an edited row, and one that clears a field.
  LocalEdit edit;
  edit.call = "Q2ABC";
  edit.lastName = "Smithers";
  // An empty string clears the city, while a field left unset keeps its value: the first name
  // Carlo from SetUp survives, as "S SMITH,CARLO" shows below. With the city's key emptied too, "S
  // ,,springf" no longer finds Q2ABC.
  edit.city = "";
  std::string done, error;
  ASSERT_TRUE(testing::EditThroughWriter(db_, edit, false, &done, &error)) << error;
  EXPECT_EQ(ExpectSearchKeys(db_), 41u);
  EXPECT_EQ(Calls("S smithe"), "Q2ABC");
  EXPECT_EQ(Calls("S SMITH,CARLO"), "Q2ABC");
  EXPECT_EQ(Calls("S ,,springf"), "Q1ABD");

  // A daily's licences.
  CloseDatabase(&database_);
  const std::string weekly = dir_.File("weekly.zip"), daily = dir_.File("daily.zip");
  UlsLicence a = Licensee("1", "QA1AAA", "Ann", "", "Ames", "Dayton", "OH", "45402");
  UlsLicence b = Licensee("2", "QA1AAB", "Bea", "", "Bell", "Dayton", "OH", "45402");
  testing::WriteUlsZip(weekly, {a, b}, testing::CountsText("Sun Jan 11 12:01:02 EST 2026", false));
  const std::string fresh = dir_.File("fresh.db");
  testing::ImportOrDie(weekly, fresh);
  // The same call comes back under a new number with a later grant and another city. The update
  // must replace the row, so the count below stays at two, and the old city must find QA1AAA
  // alone.
  b.usi = "3";
  b.city = "Kettering";
  b.grant = "01/12/2026";
  testing::WriteUlsZip(daily, {b}, testing::CountsText("Mon Jan 12 08:00:10 EST 2026", true));
  UpdateOptions options;
  options.databasePath = fresh;
  options.dailies = {daily};
  UpdateSummary summary;
  ASSERT_TRUE(UpdateDatabase(options, &summary, &error)) << error;
  EXPECT_EQ(ExpectSearchKeys(fresh), 2u);
  // From here database_ is the fresh file, while calls_ still holds the first one's calls. Only
  // field searches, which do not use the list, may follow.
  ASSERT_TRUE(OpenForLookups(fresh, &database_, &error)) << error;
  EXPECT_EQ(Calls("S ,,kett"), "QA1AAB");
  EXPECT_EQ(Calls("S ,,DAYTON,OH"), "QA1AAA");
}

// A database made before the search keys: read-only, its searches give
// the same answers over its texts; the first writer adds the keys, and
// the answers stay the same.
TEST_F(SearchTest, DatabaseBeforeTheSearchKeys) {
  // Taken while the keys are in use, as the answers that both later states of the database must
  // repeat.
  const std::string keyed = AllAnswers(database_);
  CloseDatabase(&database_);
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db_.c_str(), &h), SQLITE_OK);
  std::string error;
  // The order matters: SQLite refuses to drop a column that an index still uses, so the key
  // indexes go first. The older NOCASE indexes and format name then complete the earlier layout.
  ASSERT_TRUE(ExecSql(h,
                      "DROP INDEX search_key_last; DROP INDEX search_key_city; "
                      "DROP INDEX search_key_zip; ALTER TABLE licence DROP COLUMN last_key; "
                      "ALTER TABLE licence DROP COLUMN first_key; "
                      "ALTER TABLE licence DROP COLUMN city_key; "
                      "ALTER TABLE licence DROP COLUMN state_key; "
                      "ALTER TABLE licence DROP COLUMN zip_key; "
                      "CREATE INDEX search_last "
                      "ON licence(last_name COLLATE NOCASE, first_name COLLATE NOCASE); "
                      "CREATE INDEX search_city ON licence(city COLLATE NOCASE, state COLLATE "
                      "NOCASE); CREATE INDEX search_zip ON licence(zip COLLATE NOCASE); "
                      "UPDATE meta SET value = 'samd-1' WHERE key = 'format'",
                      &error))
      << error;
  // Makes sure that the keys are really gone; otherwise the comparison below would pass without
  // trying the search over the texts.
  ASSERT_FALSE(HasSearchKeys(h));
  sqlite3_close(h);
  ASSERT_TRUE(OpenForLookups(db_, &database_, &error)) << error;
  EXPECT_EQ(AllAnswers(database_), keyed);
  EXPECT_FALSE(HasSearchKeys(database_.handle));
  CloseDatabase(&database_);

  LocalEdit edit;
  // No line of kFieldCases finds Q8AA, so this edit makes a writer run without changing the
  // answers compared with the recorded ones.
  edit.call = "Q8AA";
  edit.firstName = "Capn";
  std::string done;
  ASSERT_TRUE(testing::EditThroughWriter(db_, edit, false, &done, &error)) << error;
  ASSERT_TRUE(OpenForLookups(db_, &database_, &error)) << error;
  EXPECT_TRUE(HasSearchKeys(database_.handle));
  EXPECT_EQ(ExpectSearchKeys(db_), 41u);
  sqlite3_stmt* stmt = nullptr;
  // The name filter also matches the older search_last, search_city and search_zip, so the
  // expected list proves both that the new indexes exist and that the old ones are gone. The inner
  // ORDER BY fixes the order in which the names are joined.
  ASSERT_EQ(sqlite3_prepare_v2(database_.handle,
                               "SELECT group_concat(name, ' ') FROM (SELECT name FROM "
                               "sqlite_schema WHERE type = 'index' AND name LIKE 'search%' "
                               "ORDER BY name)",
                               -1, &stmt, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(ColumnText(stmt, 0), "search_key_city search_key_last search_key_zip");
  sqlite3_finalize(stmt);
  EXPECT_EQ(Calls("S TOWNSEND,capn"), "Q8AA");
  // CAP is a prefix of Capn as well, so all 30 match: one listed and 29 more.
  EXPECT_EQ(Calls("S TOWNSEND,CAP", 1), "Q8AA +29");
  EXPECT_EQ(AllAnswers(database_), keyed);
  EXPECT_EQ(FormatOf(db_), kDatabaseFormat);
}

// A database with the keys that a samd before them wrote in (it knows only
// the older format): read-only, its keys are not trusted; the first writer
// fills them all again. A format neither knows is not opened.
TEST_F(SearchTest, KeysWrittenPastByAnOlderSamd) {
  CloseDatabase(&database_);
  std::string error;
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db_.c_str(), &h), SQLITE_OK);
  // The key columns stay, but Q8AA's text moves on while its key is emptied. A search by key would
  // miss the row, so finding it below shows that the texts were searched.
  ASSERT_TRUE(ExecSql(h,
                      "UPDATE meta SET value = 'samd-1' WHERE key = 'format'; "
                      "UPDATE licence SET last_name = 'Townshend', last_key = '' "
                      "WHERE call = 'Q8AA'",
                      &error))
      << error;
  sqlite3_close(h);
  ASSERT_TRUE(OpenForLookups(db_, &database_, &error)) << error;
  EXPECT_FALSE(HasSearchKeys(database_.handle));
  EXPECT_EQ(Calls("S TOWNSHEND"), "Q8AA");
  CloseDatabase(&database_);

  LocalEdit edit;
  // Another row than the stale one: a writer that renewed only the row it edits would leave Q8AA's
  // key empty and fail the key check below.
  edit.call = "Q8AB";
  edit.firstName = "Capn";
  std::string done;
  ASSERT_TRUE(testing::EditThroughWriter(db_, edit, false, &done, &error)) << error;
  EXPECT_EQ(FormatOf(db_), kDatabaseFormat);
  EXPECT_EQ(ExpectSearchKeys(db_), 41u);
  ASSERT_TRUE(OpenForLookups(db_, &database_, &error)) << error;
  EXPECT_TRUE(HasSearchKeys(database_.handle));
  EXPECT_EQ(Calls("S townsh"), "Q8AA");
  EXPECT_EQ(Calls("S TOWNSEND,CAPN"), "Q8AB");
  CloseDatabase(&database_);

  ASSERT_EQ(sqlite3_open(db_.c_str(), &h), SQLITE_OK);
  ASSERT_TRUE(ExecSql(h, "UPDATE meta SET value = 'samd-3' WHERE key = 'format'", &error));
  sqlite3_close(h);
  EXPECT_FALSE(OpenForLookups(db_, &database_, &error));
  EXPECT_EQ(error, db_ + " is not a samd database");
}

// The search exchange on samd's socket, with the frame codec's answer
// parser as a client uses it.
TEST_F(SearchTest, OverTheSocket) {
  const std::string socketPath = dir_.File("samapi-99.sock");
  testing::ServerThread server(db_, socketPath);
  // The server links its socket into place only after it listens, so once the path exists a
  // connection can be made.
  ASSERT_TRUE(testing::WaitForPath(socketPath, 3000)) << server.error;
  auto ask = [&](const std::string& line, std::uint8_t limit) {
    const int fd = testing::ConnectTo(socketPath);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(testing::SendAll(fd, samapi::EncodeSearchRequestFrame(0x99, limit, line)));
    std::string raw;
    std::uint16_t ax = 0;
    std::string text;
    std::size_t used = 0;
    // An answer may come in pieces, so bytes are gathered and parsed again until the frame is
    // whole. The break on an empty read ends the loop when the server closes or the wait runs out.
    while (samapi::ParseSearchAnswerFrame(raw.data(), raw.size(), &ax, &text, &used) !=
           samapi::FrameState::kComplete) {
      bool closed = false;
      const std::string more = testing::ReadAnswer(fd, 1, 3000, &closed);
      if (more.empty()) break;
      raw += more;
    }
    ::close(fd);
    EXPECT_FALSE(raw.empty()) << line;
    // The answer carries the id 0x99 in the high byte and the search function in the low byte.
    EXPECT_EQ(ax, 0x9953);
    // Nothing may follow the one answer frame.
    EXPECT_EQ(used, raw.size());
    return text;
  };
  EXPECT_EQ(ask("S SAMPLE", 20), "Q1ABC  Extra     ANN E SAMPLE          SAMPLEVILLE QX\n");
  EXPECT_EQ(ask("Q8A?", 1),
            "Q8AA   Extra     CAP TOWNSEND          CAPTOWN QY\n25 more: narrow the search\n");
  EXPECT_EQ(ask("s ,,captown", 1).substr(0, 4), "Q8AA");
  EXPECT_EQ(ask("S 50%", 20).substr(0, 5), "Q5PCT");
  EXPECT_EQ(ask("S", 20), kestro::kSearchHelp);
  // The explicit length of 5 keeps the zero byte and the B after it; without it the string would
  // end at A.
  EXPECT_EQ(ask(std::string("S A\0B", 5), 20), kestro::kSearchHelp);
  // A whole call without a wildcard is no search.
  EXPECT_EQ(ask("Q1ABC", 20), kestro::kSearchHelp);
  // The lookups go on as before on the same socket.
  samapi::Exchange lookup;
  // The same id with another function byte, so the server answers it from its table and not
  // through the search threads.
  lookup.ax = 0x9901;
  lookup.request = testing::RecordRequest("Q1ABC");
  lookup.buffer.assign(600, ' ');
  ASSERT_TRUE(testing::SocketExchange(socketPath, &lookup));
  EXPECT_NE(lookup.buffer.find("SAMPLE"), std::string::npos);
}

TEST(SearchCommand, PrintsLinesAndJson) {
  TempDir dir;
  const std::string db = testing::SampleDatabase(dir);
  testing::ProcessResult r = testing::RunProgram({SAMD_BINARY, "search", "--db", db, "EXAMPLE"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "QA1AAA Extra     ADA Q EXAMPLE         TESTVILLE ZQ\n");
  r = testing::RunProgram({SAMD_BINARY, "search", "--db", db, "--limit", "1", ",,testville"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "QA1AAA Extra     ADA Q EXAMPLE         TESTVILLE ZQ\n"
            "1 more: narrow the search\n");
  r = testing::RunProgram({SAMD_BINARY, "search", "--db", db, "--json", "QA1A?A"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The first 35 characters run just past the call, so the rest of the row is not compared here.
  EXPECT_EQ(r.out.substr(0, 35), "{\"total\":1,\"rows\":[{\"call\":\"QA1AAA\"");
  r = testing::RunProgram({SAMD_BINARY, "search", "--db", db, "NOBODY"});
  // Finding nothing is a success with status 0; only a request that cannot be run, as in the loop
  // below, gives 2.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "No call matches\n");
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"X"}, {"--limit", "0", "EXAMPLE"}, {"Q1??"}, {}}) {
    std::vector<std::string> argv = {SAMD_BINARY, "search", "--db", db};
    argv.insert(argv.end(), bad.begin(), bad.end());
    // The last argument names the failing case; the check for empty is needed because back() on an
    // empty vector is undefined.
    EXPECT_EQ(testing::RunProgram(argv).status, 2) << (bad.empty() ? "" : bad.back());
  }
}

// Canadian certificates sit in the same licence table: found as US calls
// are, by name, place, postal code and pattern.
TEST(SearchCommand, FindsCanadianCalls) {
  TempDir dir;
  const std::string db = dir.File("sam.db");
  // Both imports go into one database, the US files first, so the searches below run over the two
  // sources together.
  ASSERT_EQ(testing::RunProgram({SAMD_BINARY, "import", "--db", db, "--uls",
                                 std::string(SAMD_SOURCE_DIR) + "/samd/testdata/fcc"})
                .status,
            0);
  ASSERT_EQ(testing::RunProgram({SAMD_BINARY, "import", "--db", db, "--ised",
                                 std::string(SAMD_SOURCE_DIR) + "/samd/testdata/amateur_delim.txt"})
                .status,
            0);
  EXPECT_GT(ExpectSearchKeys(db), 1u);
  const std::string ottawa = "VA3QAA Basic     ALICE SAMPLE          OTTAWA ON\n";
  // Five routes to one row: name, city, the start of the postal code in the fifth field, and a
  // wildcard within or at the start of the call.
  for (const char* words : {"sample,alice", ",,Ottawa", ",,,,k1a", "VA3Q?A", "?A3QAA"}) {
    const testing::ProcessResult r =
        testing::RunProgram({SAMD_BINARY, "search", "--db", db, words});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, ottawa) << words;
  }
}

}  // namespace
}  // namespace samd
