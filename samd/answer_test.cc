#include "samd/answer.h"

#include <gtest/gtest.h>

#include "samd/samd_testing.h"

namespace samd {
namespace {

using testing::SampleDatabase;
using testing::TempDir;

// Requests laid out byte for byte as the client sends them.
std::string RecordRequest(const std::string& call) {
  return std::string("\x04\0\0\0\0?", 6) + call + std::string(500, ' ') + std::string(1, '\0');
}
std::string CallField(const std::string& call) {
  return (call + std::string(4, '\0')).substr(0, 6);
}
std::string CountyRequest(const std::string& zip) {
  return std::string("\x15\0\0\0", 4) + zip.substr(0, 5) + std::string(4, '\0') +
         std::string(50, ' ') + std::string(1, '\0');
}
std::string NewCallRequest(const std::string& call) {
  return std::string("\x17\0\0\0", 4) + CallField(call) + std::string(1, '\0') +
         std::string(50, ' ') + std::string(1, '\0');
}
std::string OldCallRequest(const std::string& call) {
  return std::string("\x18\0\0\0", 4) + "10" + CallField(call) + std::string(1, '\0') +
         std::string(50, ' ') + std::string(1, '\0');
}

class AnswerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(OpenForLookups(SampleDatabase(dir_), &db_, &error)) << error;
  }
  void TearDown() override { CloseDatabase(&db_); }

  // The buffer after one request exchange (AX 9901h).
  std::string Answer(const std::string& request, std::string buffer) {
    std::uint16_t ax = 0x9901;
    std::string error;
    EXPECT_TRUE(AnswerExchange(db_, 0x99, &ax, request, &buffer, &error)) << error;
    EXPECT_EQ(ax, 0x9901);
    return buffer;
  }

  TempDir dir_;
  Database db_;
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
    std::string error;
    ASSERT_TRUE(AnswerExchange(db_, 0x99, &ax, "", &buffer, &error));
    EXPECT_EQ(ax, c.want) << std::hex << c.ax;
    EXPECT_EQ(buffer, "");
  }
  std::uint16_t ax = 0xC800;
  std::string buffer, error;
  ASSERT_TRUE(AnswerExchange(db_, 0xC8, &ax, "", &buffer, &error));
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
    EXPECT_EQ(Answer(CountyRequest(c.zip), std::string(100, ' ')), want) << c.zip;
  }
  // A county longer than the buffer ends in 00h at its last byte.
  std::string small(12, ' ');
  EXPECT_EQ(Answer(CountyRequest("00011"), small),
            std::string("\0   Imaginar\0", 12 + 1).substr(0, 11) + std::string(1, '\0'));
}

TEST_F(AnswerTest, NewAndOldCalls) {
  std::string changed(100, ' ');
  changed[0] = '\0';
  changed.replace(4, 6, "QB2NEW");
  EXPECT_EQ(Answer(NewCallRequest("QC3OLD"), std::string(100, ' ')), changed);
  EXPECT_EQ(Answer(NewCallRequest("qc3old"), std::string(100, ' ')), changed);

  std::string none(100, ' ');
  none[0] = '\x01';
  for (const char* call : {"QA1AAA", "QB2NEW", "QZ9ZZZ", "", "Q"}) {
    EXPECT_EQ(Answer(NewCallRequest(call), std::string(100, ' ')), none) << call;
    if (std::string(call) != "QB2NEW") {
      EXPECT_EQ(Answer(OldCallRequest(call), std::string(100, ' ')), none) << call;
    }
  }

  std::string old(100, ' ');
  old[0] = '\0';
  old.replace(8, 6, "QC3OLD");
  EXPECT_EQ(Answer(OldCallRequest("QB2NEW"), std::string(100, ' ')), old);
  // Seven letters reach the client's call field as the first six.
  EXPECT_EQ(Answer(OldCallRequest("QB2NEWX"), std::string(100, ' ')), old);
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
    std::string b = buffer, error;
    ASSERT_TRUE(AnswerExchange(db_, 0x99, &got, "\x03", &b, &error));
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
    std::string request(next() % (kMaxRequestBytes + 1), '\0');
    for (char& c : request) c = static_cast<char>(next());
    if (!request.empty()) request[0] = static_cast<char>(functions[next() % 8]);
    // Some calls that the database holds, some near misses.
    if (request.size() > 12 && next() % 4 == 0) request.replace(6, 6, "QA1AAA");
    std::string buffer(next() % (kMaxBufferBytes + 1), ' ');
    const std::size_t size = buffer.size();
    std::uint16_t ax = next() % 2 ? 0x9901 : static_cast<std::uint16_t>(next());
    std::string error;
    ASSERT_TRUE(AnswerExchange(db_, 0x99, &ax, request, &buffer, &error)) << error;
    ASSERT_EQ(buffer.size(), size);
  }
}

TEST(AnswerCalls, TakenFromTheRequests) {
  EXPECT_EQ(CallOfRecordRequest(RecordRequest(" qa1aaa ")), "QA1AAA");
  EXPECT_EQ(CallOfRecordRequest(std::string("\x04\0\0\0\0?Q1X", 9)), "Q1X");
  EXPECT_EQ(CallOfRecordRequest(std::string("\x04\0\0\0\0?", 6)), "");
  EXPECT_EQ(CallOfCallField(NewCallRequest("Q"), 4), "Q");
  EXPECT_EQ(CallOfCallField(NewCallRequest("qb2new"), 4), "QB2NEW");
  EXPECT_EQ(CallOfCallField(OldCallRequest("QC3OLD"), 6), "QC3OLD");
  EXPECT_EQ(CallOfCallField(std::string("\x17\0\0", 3), 4), "");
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
}

}  // namespace
}  // namespace samd
