#include "samd/table.h"

#include <fcntl.h>
#include <unistd.h>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "common/crc32.h"
#include "kestro/sam/sam.h"
#include "kestro/sam/sam_api.h"
#include "kestro/state.h"
#include "samapi/answer.h"
#include "samd/database.h"
#include "samd/edit.h"
#include "samd/filename.h"
#include "samd/samd_testing.h"
#include "samd/update.h"
#include "testing/sam_requests.h"

namespace samd {
namespace {

using kestro::testing::WireCallField;
using kestro::testing::WireCountyRequest;
using kestro::testing::WireNewCallRequest;
using kestro::testing::WireOldCallRequest;
using samapi::AnswerFromTable;
using samapi::TableReader;
using testing::RecordRequest;
using testing::SampleDatabase;
using testing::TempDir;

class AnswerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    path_ = SampleDatabase(dir_);
    ASSERT_TRUE(OpenAnswerTable(path_, &table_, &error)) << error;
  }
  // The buffer after one request exchange (AX 9901h).
  std::string Answer(const std::string& request, std::string buffer) {
    std::uint16_t ax = 0x9901;
    EXPECT_TRUE(AnswerFromTable(table_, 0x99, &ax, request, &buffer));
    EXPECT_EQ(ax, 0x9901);
    return buffer;
  }

  TempDir dir_;
  std::string path_;
  TableReader table_;
};

TEST_F(AnswerTest, PresenceCheck) {
  struct Case {
    std::uint16_t ax;
    std::uint16_t want;
  };
  // Only this id's AL = 00h answers; another id or AL is left as it came.
  const Case cases[] = {{0x9900, 0x9901}, {0xC800, 0xC800}, {0x9902, 0x9902}, {0x0000, 0x0000}};
  for (const Case& c : cases) {
    std::uint16_t ax = c.ax;
    std::string buffer;
    ASSERT_TRUE(AnswerFromTable(table_, 0x99, &ax, "", &buffer));
    EXPECT_EQ(ax, c.want) << std::hex << c.ax;
    EXPECT_EQ(buffer, "");
  }
  std::uint16_t ax = 0xC800;
  std::string buffer;
  ASSERT_TRUE(AnswerFromTable(table_, 0xC8, &ax, "", &buffer));
  EXPECT_EQ(ax, 0xC801);
}

TEST_F(AnswerTest, StatusCarriesTheEdition) {
  std::string want(100, ' ');
  want[0] = '\0';
  want.replace(3, 11, " 02 Jan 20 ");
  EXPECT_EQ(Answer("\x03", std::string(100, ' ')), want);
}

TEST_F(AnswerTest, FeatureByteAtPositionFive) {
  // The sample holds expiry dates (04h) and a previous call (08h), and no
  // birth or first-licensed dates.
  std::string want(100, ' ');
  want[0] = '\0';
  want[4] = '\x0C';
  const std::string after02 = Answer("\x02", std::string(100, ' '));
  EXPECT_EQ(Answer("\x16", after02), want);
}

TEST_F(AnswerTest, RecordOfACall) {
  SamRecord r;
  r.call = "QA1AAA";
  r.licenceClass = "E";
  r.firstName = "ADA";
  r.middleInitial = "Q";
  r.lastName = "EXAMPLE";
  r.street = "100 SAMPLE STREET";
  r.city = "TESTVILLE";
  r.state = "ZQ";
  r.zip = "000110001";
  r.expires = 20310704;
  std::string want(600, ' ');
  want.replace(40, kRecordSize, RecordBytes(r));
  // Case and blanks around the call do not matter.
  for (const char* call : {"QA1AAA", "qa1aaa", "QA1AAA ", "  Qa1aAa  "}) {
    EXPECT_EQ(Answer(RecordRequest(call), std::string(600, ' ')), want) << call;
  }
  // A request without the blanks after the call is answered too.
  EXPECT_EQ(Answer(std::string("\x04\0\0\0\0?QA1AAA", 12), std::string(600, ' ')), want);
}

TEST_F(AnswerTest, SixLetterCallAskedWithATrailingBlankIsFound) {
  const std::string got = Answer(RecordRequest("QB2NEW "), std::string(600, ' '));
  EXPECT_EQ(got.substr(40, 7), "QB2NEW ");
  const std::string shortCall = Answer(RecordRequest("Q1X "), std::string(600, ' '));
  EXPECT_EQ(shortCall.substr(40, 7), "Q1X    ");
}

TEST_F(AnswerTest, CallNotInTheDatabaseLeavesTheBuffer) {
  const std::string blanks(600, ' ');
  for (const std::string& request :
       {RecordRequest("QZ9ZZZ"), RecordRequest("QA1AA"), RecordRequest("QA1AAAX"),
        RecordRequest("QA1 AAA"), RecordRequest(""), std::string("\x04\0\0", 3),
        std::string("\x04\0\0\0\0?", 6), RecordRequest(std::string("QA1\0AAA", 7))}) {
    const std::string got = Answer(request, blanks);
    EXPECT_EQ(got, blanks);
  }
  // A call that another call begins with is not found through it.
  EXPECT_EQ(Answer(RecordRequest("QA1AA"), blanks).find("QA1AA"), std::string::npos);
}

TEST_F(AnswerTest, RecordCutToAShortBuffer) {
  const std::string full = Answer(RecordRequest("QA1AAA"), std::string(600, ' '));
  for (std::size_t size : {0u, 40u, 45u, 100u}) {
    EXPECT_EQ(Answer(RecordRequest("QA1AAA"), std::string(size, ' ')), full.substr(0, size))
        << size;
  }
}

TEST_F(AnswerTest, County) {
  struct Case {
    std::string zip;
    std::string county;  // empty: none known
  };
  const Case cases[] = {
      {"00011", "Imaginary County"},
      {"00011 ", "Imaginary County"},  // the client's ZIP text, blank and all
      {"00012", "Placeholder, East"},
      {"00099", ""},
      {"", ""},
      {"1", ""},
  };
  for (const Case& c : cases) {
    std::string want(100, ' ');
    want[0] = '\0';
    if (!c.county.empty()) {
      want.replace(4, c.county.size(), c.county);
      want[4 + c.county.size()] = '\0';
    }
    EXPECT_EQ(Answer(WireCountyRequest(c.zip), std::string(100, ' ')), want) << c.zip;
  }
  // A county longer than the buffer ends in 00h at its last byte.
  std::string small(12, ' ');
  EXPECT_EQ(Answer(WireCountyRequest("00011"), small),
            std::string("\0   Imaginar\0", 12 + 1).substr(0, 11) + std::string(1, '\0'));
}

TEST_F(AnswerTest, NewAndOldCalls) {
  std::string changed(100, ' ');
  changed[0] = '\0';
  changed.replace(4, 6, "QB2NEW");
  EXPECT_EQ(Answer(WireNewCallRequest("QC3OLD"), std::string(100, ' ')), changed);
  EXPECT_EQ(Answer(WireNewCallRequest("qc3old"), std::string(100, ' ')), changed);

  std::string none(100, ' ');
  none[0] = '\x01';
  for (const char* call : {"QA1AAA", "QB2NEW", "QZ9ZZZ", "", "Q"}) {
    EXPECT_EQ(Answer(WireNewCallRequest(call), std::string(100, ' ')), none) << call;
    if (std::string(call) != "QB2NEW") {
      EXPECT_EQ(Answer(WireOldCallRequest(call), std::string(100, ' ')), none) << call;
    }
  }

  std::string old(100, ' ');
  old[0] = '\0';
  old.replace(8, 6, "QC3OLD");
  EXPECT_EQ(Answer(WireOldCallRequest("QB2NEW"), std::string(100, ' ')), old);
  // Seven letters reach the client's call field as the first six.
  EXPECT_EQ(Answer(WireOldCallRequest("QB2NEWX"), std::string(100, ' ')), old);
}

TEST_F(AnswerTest, OtherFunctionsLeaveTheBuffer) {
  std::string buffer(100, 'x');
  for (const std::string& request :
       {std::string(1, '\x00'), std::string(1, '\x01'), std::string(1, '\x05'),
        std::string(1, '\x14'), std::string(1, '\x19'), std::string(1, '\xFF'), std::string()}) {
    EXPECT_EQ(Answer(request, buffer), buffer);
  }
  // AL other than 00h and 01h, and another id, are not this API's.
  for (std::uint16_t ax : {0x9902, 0x9903, 0xC801}) {
    std::uint16_t got = ax;
    std::string b = buffer;
    ASSERT_TRUE(AnswerFromTable(table_, 0x99, &got, "\x03", &b));
    EXPECT_EQ(got, ax);
    EXPECT_EQ(b, buffer);
  }
}

// Requests and buffers of any bytes and any length within the frame
// bounds are answered without harm, and buffers keep their size.
TEST_F(AnswerTest, AnyBytesAreSafe) {
  std::uint32_t seed = 12345;
  auto next = [&seed]() {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  const unsigned char functions[] = {0x02, 0x03, 0x04, 0x15, 0x16, 0x17, 0x18, 0x05};
  for (int i = 0; i < 20000; ++i) {
    std::string request(next() % (samapi::kMaxRequestBytes + 1), '\0');
    for (char& c : request) c = static_cast<char>(next());
    if (!request.empty()) request[0] = static_cast<char>(functions[next() % 8]);
    // Some calls that the database holds, some near misses.
    if (request.size() > 12 && next() % 4 == 0) request.replace(6, 6, "QA1AAA");
    std::string buffer(next() % (samapi::kMaxBufferBytes + 1), ' ');
    const std::size_t size = buffer.size();
    std::uint16_t ax = next() % 2 ? 0x9901 : static_cast<std::uint16_t>(next());
    ASSERT_TRUE(AnswerFromTable(table_, 0x99, &ax, request, &buffer));
    ASSERT_EQ(buffer.size(), size);
  }
}

// A call named as a previous call but licensed to someone now has no new
// call: its holder is the one asked about.
TEST(AnswerNewCall, HeldCallHasNoNewCall) {
  TempDir dir;
  std::vector<testing::UlsLicence> licences = testing::SampleLicences();
  testing::UlsLicence reissued = licences[0];
  reissued.usi = "900";
  reissued.call = "QX9NEW";
  reissued.previous = "QA1AAA";
  licences.push_back(reissued);
  std::filesystem::create_directory(dir.File("uls"));
  testing::WriteUls(dir.File("uls"), licences);
  testing::ImportOrDie(dir.File("uls"), dir.File("sam.db"));
  Database db;
  std::string error, newCall;
  ASSERT_TRUE(OpenForLookups(dir.File("sam.db"), &db, &error)) << error;
  ASSERT_TRUE(FindNewCall(db, "QA1AAA", &newCall, &error));
  EXPECT_EQ(newCall, "");
  ASSERT_TRUE(FindNewCall(db, "QC3OLD", &newCall, &error));
  EXPECT_EQ(newCall, "QB2NEW");
  CloseDatabase(&db);
  // The table says the same.
  TableReader table;
  ASSERT_TRUE(OpenAnswerTable(dir.File("sam.db"), &table, &error)) << error;
  samapi::TableCall entry;
  bool found = false;
  ASSERT_TRUE(table.FindCall("QA1AAA", &entry, &found));
  EXPECT_TRUE(found && entry.licensed && entry.newCall.empty());
  ASSERT_TRUE(table.FindCall("QC3OLD", &entry, &found));
  EXPECT_TRUE(found && !entry.licensed);
  EXPECT_EQ(entry.newCall, "QB2NEW");
}

// Every answer from the table is the one the database gives: records of
// every call held, new and old calls, counties, and misses.
TEST_F(AnswerTest, TableAgreesWithTheDatabase) {
  Database db;
  std::string error;
  ASSERT_TRUE(OpenForLookups(path_, &db, &error)) << error;
  std::vector<std::string> calls = {"QZ9ZZZ", "Q", "QC3OLD", "QA1AAB", "ZZZZZZ", "0"};
  std::vector<std::string> zips = {"00011", "00012", "99999", "0001", ""};
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(
      sqlite3_prepare_v2(db.handle, "SELECT call, zip, previous FROM licence", -1, &stmt, nullptr),
      SQLITE_OK);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    for (int column = 0; column < 3; ++column) {
      const unsigned char* text = sqlite3_column_text(stmt, column);
      const std::string value = text ? reinterpret_cast<const char*>(text) : "";
      (column == 1 ? zips : calls).push_back(column == 1 ? value.substr(0, 5) : value);
    }
  }
  sqlite3_finalize(stmt);
  for (const std::string& call : calls) {
    SamRecord record;
    bool found = false;
    ASSERT_TRUE(FindRecord(db, call, &record, &found, &error));
    std::string want(600, ' ');
    if (found) WriteRecord(record, &want);
    EXPECT_EQ(Answer(RecordRequest(call), std::string(600, ' ')), want) << call;
    std::string newCall;
    ASSERT_TRUE(FindNewCall(db, call, &newCall, &error));
    std::string wantNew(20, ' ');
    wantNew[0] = newCall.empty() ? '\x01' : '\x00';
    if (!newCall.empty()) wantNew.replace(4, 6, (newCall + "      ").substr(0, 6));
    EXPECT_EQ(Answer(WireNewCallRequest(call), std::string(20, ' ')), wantNew) << call;
    std::string wantOld(20, ' ');
    wantOld[0] = found && !record.previousCall.empty() ? '\x00' : '\x01';
    if (wantOld[0] == '\x00') wantOld.replace(8, 6, (record.previousCall + "      ").substr(0, 6));
    EXPECT_EQ(Answer(WireOldCallRequest(call), std::string(20, ' ')), wantOld) << call;
  }
  for (const std::string& zip : zips) {
    std::string county;
    if (!zip.empty()) {
      ASSERT_TRUE(FindCounty(db, zip, &county, &error));
    }
    std::string want(40, ' ');
    want[0] = '\0';
    if (!county.empty()) {
      county.resize(std::min<std::size_t>(county.size(), 35));
      want.replace(4, county.size(), county);
      if (4 + county.size() < want.size()) want[4 + county.size()] = '\0';
    }
    EXPECT_EQ(Answer(WireCountyRequest(zip), std::string(40, ' ')), want) << zip;
  }
  CloseDatabase(&db);
}

// The answers a table gives to a fixed set of exchanges; "broken" when one
// of them failed.
std::string AnswersOf(TableReader& table) {
  const std::string requests[] = {std::string("\x16", 1),       std::string("\x03", 1),
                                  RecordRequest("QA1AAA"),      RecordRequest("QB2NEW"),
                                  RecordRequest("QZ9ZZZ"),      WireCountyRequest("00011"),
                                  WireCountyRequest("99999"),   WireNewCallRequest("QC3OLD"),
                                  WireOldCallRequest("QB2NEW"), WireOldCallRequest("QA1AAA")};
  std::string all;
  for (const std::string& request : requests) {
    std::uint16_t ax = 0x9901;
    std::string buffer(600, ' ');
    if (!AnswerFromTable(table, 0x99, &ax, request, &buffer)) return "broken";
    all += buffer;
  }
  return all;
}

std::string TableBytes(const std::string& db) { return testing::ReadFile(AnswerTablePath(db)); }

// Opens a table of these bytes; false when it does not check out.
bool OpenBytes(const TempDir& dir, const std::string& bytes, TableReader* table) {
  const std::string path = dir.File("fuzzed.table");
  testing::WriteFile(path, bytes);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  return fd >= 0 && table->Open(fd);
}

TEST_F(AnswerTest, TruncatedAtEveryLengthIsNoTable) {
  const std::string bytes = TableBytes(path_);
  ASSERT_GT(bytes.size(), samapi::kTableHeaderSize);
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    TableReader table;
    ASSERT_FALSE(OpenBytes(dir_, bytes.substr(0, n), &table)) << n;
  }
  TableReader table;
  ASSERT_TRUE(OpenBytes(dir_, bytes, &table));
  EXPECT_EQ(AnswersOf(table), AnswersOf(table_));
}

// Every version before, whose records may hold a long name cut in the
// last-name field (version 1), and a later one, each under a header CRC
// that checks out.
static_assert(samapi::kTableVersion > 1, "version 1 tables hold long names cut short");
TEST_F(AnswerTest, OtherVersionIsNoTable) {
  const auto withVersion = [&](std::uint32_t version) {
    std::string bytes = TableBytes(path_);
    for (std::size_t i = 0; i < 4; ++i) bytes[8 + i] = static_cast<char>(version >> (8 * i));
    const std::uint32_t crc = kestro::Crc32(bytes.data(), 60);
    for (std::size_t i = 0; i < 4; ++i) bytes[60 + i] = static_cast<char>(crc >> (8 * i));
    return bytes;
  };
  TableReader same;
  EXPECT_TRUE(OpenBytes(dir_, withVersion(samapi::kTableVersion), &same));
  for (std::uint32_t version = 0; version <= samapi::kTableVersion + 1; ++version) {
    if (version == samapi::kTableVersion) continue;
    TableReader table;
    EXPECT_FALSE(OpenBytes(dir_, withVersion(version), &table)) << version;
  }
}

// Any one byte changed: the table does not open, or answers as before, or
// fails its answers; it never answers wrongly from a damaged entry, and
// never crashes.
TEST_F(AnswerTest, DamagedByteNeverGivesAWrongAnswer) {
  const std::string bytes = TableBytes(path_);
  const std::string good = AnswersOf(table_);
  int refused = 0, broken = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::string damaged = bytes;
    damaged[i] = static_cast<char>(damaged[i] ^ 0x5A);
    TableReader table;
    if (!OpenBytes(dir_, damaged, &table)) {
      ++refused;
      continue;
    }
    const std::string got = AnswersOf(table);
    if (got == "broken") {
      ++broken;
      continue;
    }
    // Slots of keys that are not asked for, and entries not asked for.
    EXPECT_EQ(got, good) << "byte " << i;
  }
  EXPECT_GT(refused, 0);
  EXPECT_GT(broken, 0);
}

// The SAM column that Kestro shows for `call`, answered in process from
// `table` as a run is (SamTableOrSocketInterrupt): an exchange that fails
// goes unanswered.
std::string ColumnFrom(TableReader& table, const std::string& call) {
  const kestro::SamRunOnTable answers(table);
  kestro::ProgramState state;
  kestro::FillMonthTable(state);
  state.SamMultiplexId = 0x99;
  state.SamPresent = true;
  kestro::SamReadFeatures(state);
  std::string text = call;
  kestro::SamDescription sam;
  kestro::SamDescribeCall(state, &text, &sam);
  return sam.SamColumnText;
}

// Any one byte changed, as Kestro shows each call: the whole SAM block as
// before, or none; never one without its County, Expires or Old Call
// lines.
TEST_F(AnswerTest, DamagedByteGivesTheWholeBlockOrNone) {
  const std::string bytes = TableBytes(path_);
  const std::vector<std::string> calls = {"QA1AAA", "QB2NEW", "QC3OLD", "QA1CLB", "Q1X"};
  std::vector<std::string> good;
  for (const std::string& call : calls) good.push_back(ColumnFrom(table_, call));
  ASSERT_NE(good[0].find("County   = Imaginary County"), std::string::npos) << good[0];
  ASSERT_NE(good[1].find("Old Call = QC3OLD"), std::string::npos) << good[1];
  int none = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::string damaged = bytes;
    damaged[i] = static_cast<char>(damaged[i] ^ 0x5A);
    const std::string path = dir_.File("damaged.table");
    testing::WriteFile(path, damaged);
    for (std::size_t c = 0; c < calls.size(); ++c) {
      TableReader table;  // each run opens the table anew
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || !table.Open(fd)) break;
      const std::string got = ColumnFrom(table, calls[c]);
      if (got.empty()) {
        ++none;
      } else {
        EXPECT_EQ(got, good[c]) << "byte " << i << ", " << calls[c];
      }
    }
  }
  EXPECT_GT(none, 0);
}

// A table renamed over the one a reader has open leaves the reader with
// the file it opened; a new open sees the new one.
TEST_F(AnswerTest, ReplacedWhileOpenKeepsTheOldFile) {
  const std::string before = AnswersOf(table_);
  LocalEdit edit;
  edit.call = "QA1AAA";
  edit.firstName = "ADELAIDE";
  std::string done, error;
  ASSERT_TRUE(testing::EditThroughWriter(path_, edit, false, &done, &error)) << error;
  EXPECT_EQ(AnswersOf(table_), before);
  TableReader fresh;
  ASSERT_TRUE(OpenAnswerTable(path_, &fresh, &error)) << error;
  const std::string after = AnswersOf(fresh);
  EXPECT_NE(after, before);
  EXPECT_NE(after.find("ADELAIDE"), std::string::npos);
}

// --- The table remade after a change to some calls ------------------------

testing::UlsLicence Licensee(const std::string& usi, const std::string& call,
                             const std::string& previous = "") {
  testing::UlsLicence l;
  l.usi = usi;
  l.call = call;
  l.first = "FIRST" + usi;
  l.last = "LAST" + usi;
  l.street = usi + " SAMPLE ST";
  l.city = "TESTVILLE";
  l.state = "ZQ";
  l.zip = "00011";
  l.previous = previous;
  return l;
}

class TableUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // QP1NEW names QP1OLD, itself licensed, as its previous call; QQ2NEW
    // and QQ2TOO both name QQ2OLD, which nobody holds.
    weekly_ = {Licensee("10", "QA1AAA"),           Licensee("20", "QB2BBB"),
               Licensee("30", "QC3CCC"),           Licensee("40", "QD4DDD"),
               Licensee("50", "QP1OLD"),           Licensee("60", "QP1NEW", "QP1OLD"),
               Licensee("70", "QQ2NEW", "QQ2OLD"), Licensee("80", "QQ2TOO", "QQ2OLD")};
    weekly_[7].expires = "01/02/2031";  // the better new call of QQ2OLD
    testing::WriteUlsZip(dir_.File("l_amat.zip"), weekly_,
                         testing::CountsText("Sun Jan 11 12:01:02 EST 2026", false));
    testing::WriteFile(dir_.File("c.csv"), "zip,county\n00011,Imaginary\n");
    db_ = dir_.File("sam.db");
    testing::ImportOrDie(dir_.File("l_amat.zip"), db_, dir_.File("c.csv"));
  }

  // Runs `write`, which changes the licences of `changed`, as a writer
  // does, and expects the table made from the old one (or, `merge` false,
  // written whole) to be the very file a full rewrite makes.
  template <typename WriteFn>
  void ExpectSameAsFull(const std::vector<std::string>& changed, WriteFn write, bool merge = true) {
    std::string stamp, error;
    EXPECT_EQ(ReadAnswerTableStamp(db_, &stamp), merge);
    write();
    bool merged = false;
    ASSERT_TRUE(UpdateAnswerTable(db_, stamp, changed, &error, &merged)) << error;
    EXPECT_EQ(merged, merge);
    const std::string made = testing::ReadFile(AnswerTablePath(db_));
    ASSERT_TRUE(WriteAnswerTable(db_, &error)) << error;
    EXPECT_EQ(made, testing::ReadFile(AnswerTablePath(db_)));
  }

  std::vector<std::string> Update(const std::vector<std::string>& dailies) {
    UpdateOptions options;
    options.databasePath = db_;
    options.dailies = dailies;
    UpdateSummary summary;
    std::string error;
    EXPECT_TRUE(UpdateDatabase(options, &summary, &error)) << error;
    return summary.changedCalls;
  }

  void Edit(const LocalEdit& edit, bool add) {
    std::string done, error;
    EXPECT_TRUE(EditDatabase(db_, edit, add, &done, &error)) << error;
  }

  // The entry of a call in the table in place.
  samapi::TableCall Entry(const std::string& call, bool* found) {
    TableReader table;
    std::string error;
    samapi::TableCall entry;
    EXPECT_TRUE(OpenAnswerTable(db_, &table, &error)) << error;
    EXPECT_TRUE(table.FindCall(call, &entry, found));
    return entry;
  }

  TempDir dir_;
  std::string db_;
  std::vector<testing::UlsLicence> weekly_;
};

TEST_F(TableUpdateTest, TwoDailiesGiveTheFullTable) {
  // Monday: B moves and names a previous call, C is cancelled, D takes a
  // vanity call, QQ2TOO's licence ends so that QQ2NEW becomes QQ2OLD's
  // new call, G is new.
  std::vector<testing::UlsLicence> monday = {weekly_[1], weekly_[2], weekly_[3], weekly_[7],
                                             Licensee("90", "QG7GGG")};
  monday[0].street = "1 NEW ROAD";
  monday[0].previous = "QZ8OLD";
  monday[1].status = "C";
  monday[2].call = "QD4VAN";
  monday[2].previous = "QD4DDD";
  monday[3].status = "E";
  testing::WriteUlsZip(dir_.File("l_am_mon.zip"), monday,
                       testing::CountsText("Mon Jan 12 08:00:10 EST 2026", true));
  // Tuesday: G renames and names QA1AAA's call, which A still holds, as
  // its previous call.
  testing::UlsLicence g = monday[4];
  g.last = "RENAMED";
  g.previous = "QA1AAA";
  testing::WriteUlsZip(dir_.File("l_am_tue.zip"), {g},
                       testing::CountsText("Tue Jan 13 08:00:09 EST 2026", true));
  bool found = false;
  EXPECT_EQ(Entry("QQ2OLD", &found).newCall, "QQ2TOO");
  std::vector<std::string> changed;
  ExpectSameAsFull(changed, [&] {
    changed = Update({dir_.File("l_am_mon.zip"), dir_.File("l_am_tue.zip")});
  });
  // The update fills `changed` before the table is made.
  EXPECT_EQ(changed.size(), 6u);
  EXPECT_EQ(Entry("QZ8OLD", &found).newCall, "QB2BBB");
  EXPECT_EQ(Entry("QD4DDD", &found).newCall, "QD4VAN");
  EXPECT_TRUE(found);
  EXPECT_EQ(Entry("QQ2OLD", &found).newCall, "QQ2NEW");
  Entry("QC3CCC", &found);
  EXPECT_FALSE(found);
}

TEST_F(TableUpdateTest, CancellingThePreviousCallOfAnotherLeavesItsLink) {
  testing::UlsLicence old = weekly_[4];
  old.status = "C";
  testing::WriteUlsZip(dir_.File("l_am_mon.zip"), {old},
                       testing::CountsText("Mon Jan 12 08:00:10 EST 2026", true));
  std::vector<std::string> changed;
  ExpectSameAsFull({"QP1OLD"}, [&] { changed = Update({dir_.File("l_am_mon.zip")}); });
  EXPECT_EQ(changed, std::vector<std::string>{"QP1OLD"});
  bool found = false;
  const samapi::TableCall entry = Entry("QP1OLD", &found);
  EXPECT_TRUE(found);
  EXPECT_FALSE(entry.licensed);
  EXPECT_EQ(entry.newCall, "QP1NEW");
}

TEST_F(TableUpdateTest, EditsAndAdditionsGiveTheFullTable) {
  struct Case {
    const char* what;
    LocalEdit edit;
    bool add;
  };
  std::vector<Case> cases(5);
  cases[0] = {"a new city", {}, false};
  cases[0].edit.call = "QA1AAA";
  cases[0].edit.city = "ELSEWHERE";
  cases[1] = {"a previous call that nobody holds", {}, false};
  cases[1].edit.call = "QB2BBB";
  cases[1].edit.previousCall = "QZ9OLD";
  cases[2] = {"the previous call moved on", {}, false};
  cases[2].edit.call = "QB2BBB";
  cases[2].edit.previousCall = "QQ2OLD";
  cases[3] = {"an added call", {}, true};
  cases[3].edit.call = "QX0ADD";
  cases[3].edit.lastName = "ADDED HERE";
  cases[4] = {"an added call that takes over a previous call", {}, true};
  cases[4].edit.call = "QQ2OLD";
  cases[4].edit.lastName = "HOLDER";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectSameAsFull({c.edit.call}, [&] { Edit(c.edit, c.add); });
  }
  bool found = false;
  EXPECT_EQ(Entry("QZ9OLD", &found).newCall, "");
  EXPECT_FALSE(found);
  EXPECT_TRUE(Entry("QQ2OLD", &found).licensed);
}

TEST_F(TableUpdateTest, AnOldTableThatDoesNotCheckOutIsWrittenWhole) {
  LocalEdit edit;
  edit.call = "QA1AAA";
  edit.city = "ELSEWHERE";
  const std::string table = AnswerTablePath(db_);
  struct Case {
    const char* what;
    std::function<void()> spoil;
  };
  const Case cases[] = {
      {"missing", [&] { ::unlink(table.c_str()); }},
      {"a damaged entry",
       [&] {
         std::string bytes = testing::ReadFile(table);
         bytes[samapi::kTableHeaderSize + samapi::kTableEntrySize + 20] ^= 1;
         testing::WriteFile(table, bytes);
       }},
      {"another version",
       [&] {
         std::string bytes = testing::ReadFile(table);
         bytes[8] = 9;
         testing::WriteFile(table, bytes);
       }},
      // The stamp of the table before this one: a table of another
      // state of the database.
      {"of another state of the database",
       [&] {
         LocalEdit other;
         other.call = "QC3CCC";
         other.city = "STALE";
         Edit(other, false);
         std::string error;
         EXPECT_TRUE(WriteAnswerTable(db_, &error)) << error;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string stamp, error;
    EXPECT_TRUE(ReadAnswerTableStamp(db_, &stamp));
    c.spoil();
    Edit(edit, false);
    bool merged = true;
    ASSERT_TRUE(UpdateAnswerTable(db_, stamp, {"QA1AAA"}, &error, &merged)) << error;
    EXPECT_FALSE(merged);
    const std::string made = testing::ReadFile(table);
    ASSERT_TRUE(WriteAnswerTable(db_, &error)) << error;
    EXPECT_EQ(made, testing::ReadFile(table));
  }
  // A change drops the stamp in its own transaction, so that a table that
  // was not remade after it is never taken for current; a refused change
  // leaves it.
  std::string stamp;
  EXPECT_TRUE(ReadAnswerTableStamp(db_, &stamp));
  LocalEdit absent;
  absent.call = "QZ9ZZZ";
  absent.city = "NOWHERE";
  std::string done, error;
  EXPECT_FALSE(EditDatabase(db_, absent, false, &done, &error));
  EXPECT_TRUE(ReadAnswerTableStamp(db_, &stamp));
  Edit(edit, false);
  EXPECT_FALSE(ReadAnswerTableStamp(db_, &stamp));
  EXPECT_EQ(stamp, "");
}

TEST_F(TableUpdateTest, WritersRemakeTheTableFromTheOldOne) {
  // Through RunWriter as samd edit and add run: the stamp is taken before
  // the change and the table made after it is that of the database.
  LocalEdit edit;
  edit.call = "QB2BBB";
  edit.previousCall = "QP1OLD";
  std::string done, error;
  WriterOptions writer;
  writer.databasePath = db_;
  writer.writer = "edit";
  ASSERT_TRUE(EditThroughWriter(writer, edit, false, &done, &error)) << error;
  const std::string made = testing::ReadFile(AnswerTablePath(db_));
  std::string stamp;
  EXPECT_TRUE(ReadAnswerTableStamp(db_, &stamp));
  ASSERT_TRUE(WriteAnswerTable(db_, &error)) << error;
  EXPECT_EQ(made, testing::ReadFile(AnswerTablePath(db_)));
  bool found = false;
  EXPECT_EQ(Entry("QB2BBB", &found).previous, "QP1OLD");
}

}  // namespace
}  // namespace samd
