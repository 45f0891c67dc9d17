#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestro/sam/sam_api.h"
#include "kestro/sam/sam_client.h"
#include "kestro/state.h"
#include "platform/platform.h"
#include "testing/sam_standin.h"

namespace kestro {
namespace {

using testing::SamClientEnvironment;
using testing::SamFrame;
using testing::SamRecordReply;
using testing::SamStandIn;
using testing::SamStandInRecord;
using testing::SamStandInTable;

// Built by count, because a string made from a plain literal would end at its first 00h.
std::string Nul(std::size_t n) { return std::string(n, '\0'); }
std::string Spaces(std::size_t n) { return std::string(n, ' '); }

// --- Request bytes -------------------------------------------------------------

TEST(SamRequestBytesTest, CallField) {
  struct Case {
    std::string call;
    std::string want;
  };
  // The calls step across the six-byte limit. Up to two letters all four 00h fit; "K1A" makes
  // seven bytes and loses one 00h to the cut; "K1ABCDE" loses its own last letter.
  const Case cases[] = {
      {"", Nul(4)},
      {"K", "K" + Nul(4)},
      {"K1", "K1" + Nul(4)},
      {"K1A", "K1A" + Nul(3)},
      {"K1AB", "K1AB" + Nul(2)},
      {"K1ABC", "K1ABC" + Nul(1)},
      {"K1ABCD", "K1ABCD"},
      {"K1ABCDE", "K1ABCD"},
  };
  for (const Case& c : cases) EXPECT_EQ(SamCallField(c.call), c.want) << c.call;
}

TEST(SamRequestBytesTest, CallLookup) {
  EXPECT_EQ(SamCallLookupRequest("K1ABC"),
            std::string("\x04", 1) + Nul(4) + "?" + "K1ABC" + Spaces(500) + Nul(1));
  // The call starts at offset 6, behind the code, four 00h and the mark, and keeps the case it was
  // passed in.
  EXPECT_EQ(SamCallLookupRequest("k1abc").substr(6, 5), "k1abc");
  // 507 is everything but the call: 1 code, 4 zero bytes, 1 mark, 500 blanks and the closing 00h.
  // The ten-letter call shows that nothing is cut.
  for (const std::string call : {"", "K", "K1ABC", "K1ABCDEFGH"})
    EXPECT_EQ(SamCallLookupRequest(call).size(), 507 + call.size()) << call;
  EXPECT_EQ(SamCallLookupRequest(""), std::string("\x04", 1) + Nul(4) + "?" + Spaces(500) + Nul(1));
}

TEST(SamRequestBytesTest, County) {
  const std::string head = std::string("\x15", 1) + Nul(3);
  const std::string tail = Nul(4) + Spaces(50) + Nul(1);
  // The ZIP field of a record may carry a blank or further digits after the first five; neither
  // may reach the request.
  EXPECT_EQ(SamCountyRequest("12345 "), head + "12345" + tail);
  EXPECT_EQ(SamCountyRequest("123456789"), head + "12345" + tail);
  EXPECT_EQ(SamCountyRequest("123"), head + "123" + tail);
  EXPECT_EQ(SamCountyRequest(""), head + tail);
  // 1 + 3 + 5 + 4 + 50 + 1 = 64. Without a ZIP the five digits are simply missing, which leaves
  // 59.
  EXPECT_EQ(SamCountyRequest("12345 ").size(), 64u);
  EXPECT_EQ(SamCountyRequest("").size(), 59u);
}

TEST(SamRequestBytesTest, CallChange) {
  const std::string head = std::string("\x17", 1) + Nul(3);
  const std::string tail = Nul(1) + Spaces(50) + Nul(1);
  EXPECT_EQ(SamCallChangeRequest("K1AB"), head + "K1AB" + Nul(2) + tail);
  EXPECT_EQ(SamCallChangeRequest("K1ABCDE"), head + "K1ABCD" + tail);
  EXPECT_EQ(SamCallChangeRequest("K"), head + "K" + Nul(4) + tail);
  // 4 bytes of head, 6 of call field, 52 of tail. The one-letter call has a field of only five
  // bytes, so its request is one byte shorter.
  EXPECT_EQ(SamCallChangeRequest("K1AB").size(), 62u);
  EXPECT_EQ(SamCallChangeRequest("K1ABCDE").size(), 62u);
  EXPECT_EQ(SamCallChangeRequest("K").size(), 61u);
}

TEST(SamRequestBytesTest, OldCall) {
  const std::string head = std::string("\x18", 1) + Nul(3) + "10";
  const std::string tail = Nul(1) + Spaces(50) + Nul(1);
  EXPECT_EQ(SamOldCallRequest("K1AB"), head + "K1AB" + Nul(2) + tail);
  EXPECT_EQ(SamOldCallRequest("K1ABCDE"), head + "K1ABCD" + tail);
  EXPECT_EQ(SamOldCallRequest("K"), head + "K" + Nul(4) + tail);
  // Two bytes more than the call-change request for the same call, for the "10" in the head.
  EXPECT_EQ(SamOldCallRequest("K1AB").size(), 64u);
  EXPECT_EQ(SamOldCallRequest("K").size(), 63u);
}

// --- Exchanges with the stand-in -------------------------------------------------

SamStandInRecord Alice() {
  SamStandInRecord r;
  r.call = "Q1USR";
  r.firstName = "ALICE";
  r.lastName = "SMITH";
  return r;
}

class SamClientTest : public ::testing::Test {
 protected:
  SamClientTest() : env_({{"SAMAPI_DIR", sam_.dir}}) {
    FillMonthTable(state_);
    table_.records["Q1USR"] = SamRecordReply(Alice());
    sam_.SetTable(table_);
  }

  // The frames of one function code.
  std::vector<SamFrame> FramesOf(int function) const {
    std::vector<SamFrame> out;
    for (const SamFrame& f : sam_.Frames())
      if (f.Function() == function) out.push_back(f);
    return out;
  }

  // Sets the call anew each time, since the greeting overwrites UserName with the first name or
  // clears it. This lets a test greet repeatedly in a loop.
  void Greet() {
    state_.UserName = user_;
    SamDetectAndGreet(state_);
  }

  // Must stay declared before env_, whose initializer reads sam_.dir: members are built in the
  // order of their declaration.
  SamStandIn sam_;
  SamClientEnvironment env_;
  SamStandInTable table_;
  ProgramState state_;
  std::string user_ = "Q1USR";
};

TEST_F(SamClientTest, PresenceCheckFrameAndReturnedAx) {
  struct Case {
    std::uint16_t returned;
    bool present;
  };
  // AL must be exactly 01h: 9911h also ends in the digit 1 and is refused. AH only has to differ
  // from 0, so 0001h fails, while 0101h and C801h pass although id 99h was asked.
  const Case cases[] = {
      {0x9901, true}, {0x9900, false}, {0x99FF, false}, {0x0001, false}, {0x0101, true},
      {0xC801, true}, {0x9911, false}, {0x0000, false}, {0xFF01, true},  {0x9902, false},
  };
  for (const Case& c : cases) {
    table_.presenceAx = c.returned;
    sam_.SetTable(table_);
    sam_.ClearFrames();
    state_ = ProgramState{};
    // Starts as the opposite of the expected result, so a check that leaves the flag unset fails
    // the test.
    state_.SamPresent = !c.present;
    Greet();
    EXPECT_EQ(state_.SamPresent, c.present) << std::hex << c.returned;
    const std::vector<SamFrame> frames = sam_.Frames();
    ASSERT_FALSE(frames.empty());
    // Id 99h in AH and 00h in AL; the presence check carries neither request nor buffer.
    EXPECT_EQ(frames[0].ax, 0x9900);
    EXPECT_EQ(frames[0].request, "");
    EXPECT_EQ(frames[0].buffer, "");
    // Absent: nothing more is asked, and the texts stay.
    if (!c.present) {
      EXPECT_EQ(frames.size(), 1u);
      EXPECT_EQ(state_.UserName, "Q1USR");
      EXPECT_EQ(state_.SamEdition, "");
    }
  }
}

TEST_F(SamClientTest, GreetingExchangesAndFirstName) {
  user_ = "q1usr";
  Greet();
  EXPECT_TRUE(state_.SamPresent);
  EXPECT_EQ(state_.UserName, "Alice");
  EXPECT_EQ(state_.SamEdition, "JAN 1994 ED");
  const std::vector<SamFrame> frames = sam_.Frames();
  // One frame each for the presence check, the status request and the record lookup, in that
  // order.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[1].ax, 0x9901);
  EXPECT_EQ(frames[1].request, "\x03");
  EXPECT_EQ(frames[1].buffer, Spaces(100));
  EXPECT_EQ(frames[2].ax, 0x9901);
  // The user's call goes out upper-cased.
  EXPECT_EQ(frames[2].request, SamCallLookupRequest("Q1USR"));
  EXPECT_EQ(frames[2].buffer, Spaces(600));
}

TEST_F(SamClientTest, EditionIsCopiedAsItStands) {
  struct Case {
    std::string edition;
    std::string want;
  };
  // The edition is eleven bytes wide: a longer one is cut and a shorter one keeps the blanks
  // behind it. The 01h stays, as only CR and LF are replaced in reply texts.
  const Case cases[] = {
      {" ED 1994 \x01Z", " ED 1994 \x01Z"},
      {"ABC", "ABC" + Spaces(8)},
      {"", Spaces(11)},
      {"12345678901234", "12345678901"},
  };
  for (const Case& c : cases) {
    table_.edition = c.edition;
    sam_.SetTable(table_);
    Greet();
    EXPECT_EQ(state_.SamEdition, c.want) << c.edition;
  }
}

TEST_F(SamClientTest, FirstNameRules) {
  struct Case {
    std::string field;  // the 12 bytes at positions 71-82
    std::string want;
  };
  // What follows the first 00h is ignored, and only the very first letter stays a capital, even
  // after a blank or hyphen. The byte C9h passes through both case changes untouched. Eleven
  // letters and a 00h are the longest name; twelve letters leave no room for the 00h and give
  // none.
  const Case cases[] = {
      {"ALICE" + Nul(7), "Alice"},
      {"alice" + Nul(1) + "XXXXXX", "Alice"},
      {"JOHN" + Nul(8), "John"},
      {"MARY ANN" + Nul(4), "Mary ann"},
      {"JEAN-LUC" + Nul(1) + "   ", "Jean-luc"},
      {"\xC9MILE\xC9" + Nul(6), "\xC9mile\xC9"},
      {"A" + Nul(11), "A"},
      {"ABCDEFGHIJK" + Nul(1), "Abcdefghijk"},
      {"ABCDEFGHIJKL", ""},
      {Nul(1) + "ALICE" + Nul(6), ""},
      {Spaces(12), ""},
  };
  for (const Case& c : cases) {
    std::string reply = SamRecordReply(Alice());
    // Position 71 is offset 70. Each field is exactly 12 bytes, so the rest of the record, with
    // the call in it, stays in place; an empty name therefore comes from the field and not from a
    // failed lookup.
    reply.replace(70, 12, c.field);
    table_.records["Q1USR"] = reply;
    sam_.SetTable(table_);
    Greet();
    EXPECT_EQ(state_.UserName, c.want) << c.field;
  }
}

TEST_F(SamClientTest, UnknownUserGivesEmptyName) {
  user_ = "Q9NOBODY";
  Greet();
  EXPECT_TRUE(state_.SamPresent);
  // The call must not remain as if it were a first name.
  EXPECT_EQ(state_.UserName, "");
}

TEST_F(SamClientTest, UserCallFoundAnywhereInTheReply) {
  sam_.SetHandler([](SamFrame* f) {
    if (f->Function() != 0x04) return false;
    f->answer.replace(70, 6, std::string("BOB\0\0\0", 6));
    f->answer.replace(400, 9, "xxq1usrxx");  // lower case, far from 41
    return true;
  });
  Greet();
  EXPECT_EQ(state_.UserName, "Bob");
}

TEST_F(SamClientTest, EmptyUserNameIsNotLookedUp) {
  user_ = "";
  Greet();
  EXPECT_TRUE(state_.SamPresent);
  EXPECT_EQ(state_.UserName, "");
  // -1 stands for the presence check, whose request is empty. No 04h follows the status request,
  // so no record was asked for.
  EXPECT_EQ(sam_.Functions(), (std::vector<int>{-1, 0x03}));
}

TEST_F(SamClientTest, FeatureQueryReusesTheFirstBuffer) {
  SamReadFeatures(state_);
  const std::vector<SamFrame> frames = sam_.Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].ax, 0x9901);
  EXPECT_EQ(frames[0].request, "\x02");
  EXPECT_EQ(frames[0].buffer, Spaces(100));
  EXPECT_EQ(frames[1].ax, 0x9901);
  EXPECT_EQ(frames[1].request, "\x16");
  // "FQ" is the answer to 02h and the 98 blanks are left from the first filling. A fresh buffer
  // for 16h would show 100 blanks here.
  EXPECT_EQ(frames[1].buffer, "FQ" + Spaces(98));
  EXPECT_EQ(frames[1].buffer, frames[0].answer);
}

TEST_F(SamClientTest, FeatureBitsOneByOne) {
  struct Case {
    int byte;
    bool birth, first, expiry, change;
  };
  // The low four bits switch one flag each. 15h is 10h + 04h + 01h, so birth date and expiry come
  // on and the 10h is ignored, as are 20h and the whole upper half in F0h.
  const Case cases[] = {
      {0x01, true, false, false, false},  {0x02, false, true, false, false},
      {0x04, false, false, true, false},  {0x08, false, false, false, true},
      {0x2F, true, true, true, true},     {0x20, false, false, false, false},
      {0xF0, false, false, false, false}, {0x00, false, false, false, false},
      {0xFF, true, true, true, true},     {0x15, true, false, true, false},
      {-1, false, false, false, false},  // buffer position 5 left as a space
  };
  for (const Case& c : cases) {
    table_.featureByte.reset();
    if (c.byte >= 0) table_.featureByte = static_cast<std::uint8_t>(c.byte);
    sam_.SetTable(table_);
    // The flags are only ever turned on, so those of the case before would survive without a fresh
    // state.
    state_ = ProgramState{};
    SamReadFeatures(state_);
    EXPECT_EQ(state_.SamFeatures.SamBirthDateFeature, c.birth) << c.byte;
    EXPECT_EQ(state_.SamFeatures.SamFirstLicensedFeature, c.first) << c.byte;
    EXPECT_EQ(state_.SamFeatures.SamExpiryFeature, c.expiry) << c.byte;
    EXPECT_EQ(state_.SamFeatures.SamCallChangeFeature, c.change) << c.byte;
  }
}

TEST_F(SamClientTest, FeatureFlagsAreOnlyTurnedOn) {
  // None of the four flag bits is set in 20h, yet flags that are already on must stay on.
  table_.featureByte = 0x20;
  sam_.SetTable(table_);
  state_.SamFeatures = {true, true, true, true};
  SamReadFeatures(state_);
  EXPECT_TRUE(state_.SamFeatures.SamBirthDateFeature);
  EXPECT_TRUE(state_.SamFeatures.SamFirstLicensedFeature);
  EXPECT_TRUE(state_.SamFeatures.SamExpiryFeature);
  EXPECT_TRUE(state_.SamFeatures.SamCallChangeFeature);
}

TEST_F(SamClientTest, CallChange) {
  struct Case {
    std::string answer5to10;  // positions 5-10
    char status;
    std::string want;
    bool changed;
  };
  // Blanks are trimmed on both sides of the call. The last case has a blank as status, as in a
  // buffer nobody answered, and counts as no change even though a call is there.
  const Case cases[] = {
      {" K1XYZ", '\0', "K1XYZ", true},  {"K1XYZ ", '\0', "K1XYZ", true},
      {"K1WXYZ", '\0', "K1WXYZ", true}, {"  K1  ", '\0', "K1", true},
      {" K1XYZ", '\x01', "", false},    {" K1XYZ", ' ', "", false},
  };
  for (const Case& c : cases) {
    sam_.SetHandler([&c](SamFrame* f) {
      f->answer[0] = c.status;
      // Positions 5-10 are offsets 4-9.
      f->answer.replace(4, 6, c.answer5to10);
      return true;
    });
    sam_.ClearFrames();
    // The flag starts wrong and the text stale, so both the found and the refused branch have to
    // write them.
    state_.CallChanged = !c.changed;
    std::string newCall = "stale";
    SamLookupCallChange(state_, "Q9ASK", &newCall);
    EXPECT_EQ(newCall, c.want) << c.answer5to10;
    EXPECT_EQ(state_.CallChanged, c.changed) << c.answer5to10;
    const std::vector<SamFrame> frames = sam_.Frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].ax, 0x9901);
    EXPECT_EQ(frames[0].request, SamCallChangeRequest("Q9ASK"));
    EXPECT_EQ(frames[0].buffer, Spaces(100));
  }
}

TEST_F(SamClientTest, CallChangeFromTable) {
  table_.newCalls["Q9AB"] = "Q9NEW";
  sam_.SetTable(table_);
  std::string newCall;
  SamLookupCallChange(state_, "Q9AB", &newCall);
  EXPECT_EQ(newCall, "Q9NEW");
  EXPECT_TRUE(state_.CallChanged);
  // The second call is not in the table, so the result of the first lookup must be wiped, text and
  // flag alike.
  SamLookupCallChange(state_, "Q9CD", &newCall);
  EXPECT_EQ(newCall, "");
  EXPECT_FALSE(state_.CallChanged);
}

TEST_F(SamClientTest, OldCall) {
  struct Case {
    char status;
    std::string answer9to14;
    std::string want;
  };
  // Six blanks with status 00h are trimmed to nothing, the same outcome as a status that refuses
  // the call.
  const Case cases[] = {
      {'\0', "WA1OLD", "WA1OLD"}, {'\0', " K1OLD", "K1OLD"}, {'\0', "K1OLD ", "K1OLD"},
      {'\0', Spaces(6), ""},      {'\x02', "WA1OLD", ""},    {' ', "WA1OLD", ""},
  };
  for (const Case& c : cases) {
    sam_.SetHandler([&c](SamFrame* f) {
      f->answer[0] = c.status;
      f->answer.replace(4, 4, "JUNK");  // positions 5-8 are not read
      f->answer.replace(8, 6, c.answer9to14);
      return true;
    });
    sam_.ClearFrames();
    std::string oldCall = "stale";
    // Seven letters, one more than the call field holds, so the request carries "Q9ASKX".
    SamLookupOldCall(state_, "Q9ASKXY", &oldCall);
    EXPECT_EQ(oldCall, c.want) << c.answer9to14;
    const std::vector<SamFrame> frames = sam_.Frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].request, SamOldCallRequest("Q9ASKXY"));
    EXPECT_EQ(frames[0].buffer, Spaces(100));
  }
}

TEST_F(SamClientTest, County) {
  struct Case {
    std::string answer;  // from position 1; the rest stays spaces
    bool status;
    std::string want;
  };
  // The lengths are given so that the 00h bytes inside count: 4 + 9 + 1 = 14 for the first. The
  // last byte of the name always turns into a blank, which costs "ABC" its C. Four 00h alone are a
  // success without a name; a fifth is taken for the end of an empty name and gives one blank.
  const Case cases[] = {
      {std::string("\0\x07\x08\x09"
                   "MIDDLESEX\0",
                   14),
       true, "MIDDLESEX "},
      {std::string("\0\0\0\0"
                   "ST. LOUIS CITY\0",
                   19),
       true, "ST. LOUIS CITY "},
      {std::string("\0\0\0\0"
                   "ABC",
                   7),
       true, "AB "},
      {std::string("\0\0\0\0", 4), true, ""},
      {std::string("\0\0\0\0\0", 5), true, " "},
      {std::string("\x01\0\0\0"
                   "MIDDLESEX\0",
                   14),
       false, ""},
      {std::string(" "), false, ""},
  };
  for (const Case& c : cases) {
    sam_.SetHandler([&c](SamFrame* f) {
      f->answer.replace(0, c.answer.size(), c.answer);
      return true;
    });
    sam_.ClearFrames();
    std::string county = "stale";
    EXPECT_EQ(SamFetchCounty(state_, "01234 ", &county), c.status);
    EXPECT_EQ(county, c.want);
    const std::vector<SamFrame> frames = sam_.Frames();
    ASSERT_EQ(frames.size(), 1u);
    // The blank after the five digits was dropped, so both ZIP texts give the same request.
    EXPECT_EQ(frames[0].request, SamCountyRequest("01234"));
    EXPECT_EQ(frames[0].buffer, Spaces(100));
  }
}

TEST_F(SamClientTest, CountyFilledToTheEnd) {
  // A county name that runs to the buffer's end keeps all but its last byte.
  sam_.SetHandler([](SamFrame* f) {
    // 4 + 96 fills all 100 bytes, so there is no blank to trim and no 00h to replace: the last X
    // gives way to the blank and 95 remain.
    f->answer = std::string(4, '\0') + std::string(96, 'X');
    return true;
  });
  std::string county;
  EXPECT_TRUE(SamFetchCounty(state_, "1", &county));
  EXPECT_EQ(county, std::string(95, 'X') + " ");
}

TEST_F(SamClientTest, FetchRecordFindsTheCallAnywhere) {
  struct Case {
    std::string call;
    std::string placed;  // written at position 300
    bool found;
  };
  // Any occurrence counts, in either case and inside a longer call: K1ABC is found in "WK1ABCD". A
  // blank in the middle breaks the match.
  const Case cases[] = {
      {"K1ABC", "K1ABC", true},   {"K1ABC", "xk1abcx", true}, {"k1abc", "K1ABC", true},
      {"K1ABC", "WK1ABCD", true}, {"K1ABC", "K1AB C", false}, {"K1ABC", "K1ABD", false},
  };
  for (const Case& c : cases) {
    sam_.SetHandler([&c](SamFrame* f) {
      // Position 300 is offset 299, far behind the place where a record holds its own call.
      f->answer.replace(299, c.placed.size(), c.placed);
      f->answer[10] = 'q';  // a byte a-z kept as received
      return true;
    });
    sam_.ClearFrames();
    std::string reply;
    EXPECT_EQ(SamFetchRecord(state_, c.call, &reply), c.found) << c.placed;
    ASSERT_EQ(reply.size(), 600u);
    // The search works on upper-cased copies; the reply handed to the caller must keep its small
    // letters.
    EXPECT_EQ(reply[10], 'q');
    EXPECT_EQ(reply.substr(299, c.placed.size()), c.placed);
    const std::vector<SamFrame> frames = sam_.Frames();
    ASSERT_EQ(frames.size(), 1u);
    // The request carries the call as passed.
    EXPECT_EQ(frames[0].request, SamCallLookupRequest(c.call));
    EXPECT_EQ(frames[0].buffer, Spaces(600));
  }
}

TEST_F(SamClientTest, StartUpOrderAndRegistersForSamapi200) {
  // A second API in the same directory, told apart from sam_ only by its id. SAMAPI=200 below
  // selects it, as 200 is C8h.
  SamStandIn c8(0xC8, sam_.dir);
  SamStandInTable t = table_;
  // 08h is the call-change bit; without it the lookup further down would be skipped and 17h would
  // be missing from the expected list.
  t.featureByte = 0x08;
  c8.SetTable(t);
  SamClientEnvironment both({{"SAMAPI_DIR", sam_.dir}, {"SAMAPI", "200"}});
  Greet();
  SamReadFeatures(state_);
  std::string newCall;
  if (state_.SamFeatures.SamCallChangeFeature) SamLookupCallChange(state_, "Q9ASK", &newCall);
  EXPECT_EQ(state_.SamMultiplexId, 0xC8);
  EXPECT_TRUE(state_.SamPresent);
  EXPECT_EQ(c8.Functions(), (std::vector<int>{-1, 0x03, 0x04, 0x02, 0x16, 0x17}));
  const std::vector<SamFrame> frames = c8.Frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].ax, 0xC800);
  // Only the presence check has 00h in AL; every later frame is a request with 01h.
  for (std::size_t i = 1; i < frames.size(); ++i) EXPECT_EQ(frames[i].ax, 0xC801);
  EXPECT_TRUE(sam_.Frames().empty());
}

TEST_F(SamClientTest, AbsentApiLeavesEverythingAlone) {
  // With no such directory each exchange fails and leaves its buffer blank. The blank status is
  // not 00h and the blank feature byte sets no flag, so the lookups come out empty.
  SamClientEnvironment none({{"SAMAPI_DIR", sam_.dir + "/missing"}});
  state_.SamEdition = "before";
  Greet();
  SamReadFeatures(state_);
  EXPECT_FALSE(state_.SamPresent);
  EXPECT_EQ(state_.UserName, "Q1USR");
  EXPECT_EQ(state_.SamEdition, "before");
  EXPECT_FALSE(state_.SamFeatures.SamBirthDateFeature);
  EXPECT_FALSE(state_.SamFeatures.SamCallChangeFeature);
  std::string newCall = "stale";
  // A failed lookup still has to clear what was there before, unlike the greeting, which leaves
  // its texts alone when SAM is absent.
  state_.CallChanged = true;
  SamLookupCallChange(state_, "Q9ASK", &newCall);
  EXPECT_EQ(newCall, "");
  EXPECT_FALSE(state_.CallChanged);
  std::string county = "stale";
  EXPECT_FALSE(SamFetchCounty(state_, "12345", &county));
  EXPECT_EQ(county, "");
  EXPECT_EQ(sam_.Connections(), 0);
}

TEST_F(SamClientTest, RepliesOfTheWrongLengthKeepTheBuffersLength) {
  // An in-process API may hand back any length; the client keeps its own.
  SamApi().exchange = [](std::uint16_t*, const std::string&, std::string* buffer) {
    buffer->assign("\0", 1);
  };
  std::string reply(100, ' ');
  SamRequest(state_, "\x03", &reply);
  // The single byte received is kept and 99 blanks bring the reply back to 100.
  EXPECT_EQ(reply, std::string(1, '\0') + Spaces(99));
  SamApi().exchange = [](std::uint16_t*, const std::string&, std::string* buffer) {
    // Longer than both buffers in use, so the feature reply is cut to 100 bytes and the record to
    // 600.
    buffer->assign(700, 'K');
  };
  SamReadFeatures(state_);
  EXPECT_TRUE(state_.SamFeatures.SamBirthDateFeature);  // 'K' is 4Bh
  std::string record;
  EXPECT_TRUE(SamFetchRecord(state_, "KKK", &record));
  EXPECT_EQ(record, std::string(600, 'K'));
}

}  // namespace
}  // namespace kestro

namespace kestro {
namespace {

// A reply cannot break the lines of an answer: CR and LF in reply texts
// come out as blanks. Positions count from 1 and stop at the reply's end.
TEST(SamReplyTextTest, PositionsAndLineBreaks) {
  // The length 8 keeps the leading 00h. Counted from 1, A is at 2, CR and LF at 4 and 5, the
  // second LF at 8 and F at 10, so position 11 is the first past the end.
  const std::string reply = std::string("\0AB\r\nCD\n", 8) + "EF";
  EXPECT_EQ(SamReplyText(reply, 2, 2), "AB");
  // CR and LF become one blank each, not one for the pair, so the positions of the text behind
  // them do not shift.
  EXPECT_EQ(SamReplyText(reply, 2, 6), "AB  CD");
  EXPECT_EQ(SamReplyText(reply, 8, 100), " EF");
  EXPECT_EQ(SamReplyText(reply, 11, 1), "");
  EXPECT_EQ(SamReplyText(reply, 0, 1), "");
  EXPECT_EQ(SamReplyText(reply, 1, 1), std::string(1, '\0'));
}

}  // namespace
}  // namespace kestro
