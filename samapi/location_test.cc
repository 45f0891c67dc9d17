/*
 * Checks how the SAMAPI text becomes a multiplex id, and how ids and SAMAPI_DIR become names and
 * paths. The parser and the name functions are called directly with tables of inputs. The
 * functions that depend on the environment run while a SamClientEnvironment with the case's values
 * is in scope, so it has to be built before the call under test.
 */
#include "samapi/location.h"

#include <gtest/gtest.h>

#include "testing/sam_standin.h"

namespace samapi {
namespace {

using kestro::testing::SamClientEnvironment;
using kestro::testing::SamEnvValues;

TEST(MultiplexIdTest, FromSamapiText) {
  struct Case {
    const char* text;
    int want;
  };
  // Signs, tabs and a blank after the & are not skipped, so those texts hold no number and give
  // the default. 0.4 and 0.5 expect id 0, being above zero before they are rounded.
  const Case cases[] = {
      {"", 0x99},
      {"0", 0x99},
      {"abc", 0x99},
      {"-5", 0x99},
      {"+5", 0x99},
      {"200", 200},
      {"&HC8", 200},
      {"&hc8", 200},
      {"&Hc8", 200},
      {"   200", 200},
      {" &HC8", 200},
      {"\t200", 0x99},
      {"153", 153},
      {"1", 1},
      {"255", 255},
      {"12abc", 12},
      {"&HC8Z", 200},
      {"&H", 0x99},
      {"&H0", 0x99},
      {"&HFF", 255},
      {"& HC8", 0x99},
      {"0x10", 0x99},
      {"2.5", 2},
      {"3.5", 4},
      {"2.51", 3},
      {"2.49", 2},
      {"2.500", 2},
      {"2.5001", 3},
      {"7.9", 8},
      {"0.6", 1},
      {".7", 1},
      {"0.4", 0},
      {"0.5", 0},
      {"1.5", 2},
      {"254.5", 254},
      {"0.0", 0x99},
      {"0.", 0x99},
      {"200.", 200},
      {"20 0", 20},
      // Values that do not fit the one-byte register give the default.
      {"256", 0x99},
      {"255.5", 0x99},
      {"1000", 0x99},
      {"&H100", 0x99},
      {"99999999999999999999", 0x99},
      {"&HFFFFFFFFFFFF", 0x99},
  };
  // The loop runs on after a mismatch, so the message carries the text to tell which case failed.
  for (const Case& c : cases) EXPECT_EQ(MultiplexIdFromText(c.text), c.want) << "SAMAPI=" << c.text;
}

// The id is SAMAPI's, read at each call; unset or empty gives 99h.
TEST(MultiplexIdTest, FromTheEnvironment) {
  struct Case {
    SamEnvValues env;
    int want;
  };
  const Case cases[] = {
      {{{"SAMAPI", "&HC8"}}, 0xC8},
      {{{"SAMAPI", "17"}}, 17},
      {{{"SAMAPI", ""}}, 0x99},
      {{}, 0x99},
  };
  for (const Case& c : cases) {
    SamClientEnvironment env(c.env);
    // A case without variables has no first element, so emptiness is tested before begin() is
    // used.
    EXPECT_EQ(ApiMultiplexId(), c.want) << (c.env.empty() ? "unset" : c.env.begin()->second);
  }
}

TEST(SamSocketPathTest, DirectoryAndId) {
  {
    // The braces end this environment before the next block builds its own.
    SamClientEnvironment env(SamEnvValues{{"SAMAPI_DIR", "/tmp/x"}});
    EXPECT_EQ(SocketPath(0x99), "/tmp/x/samapi-99.sock");
    EXPECT_EQ(SocketPath(0xC8), "/tmp/x/samapi-C8.sock");
    EXPECT_EQ(SocketPath(0x0A), "/tmp/x/samapi-0A.sock");
    EXPECT_EQ(SocketPath(0x00), "/tmp/x/samapi-00.sock");
    EXPECT_EQ(SocketPath(0xFF), "/tmp/x/samapi-FF.sock");
    EXPECT_EQ(TablePath(0x99), "/tmp/x/samapi-99.table");
    EXPECT_EQ(TablePath(0x0A), "/tmp/x/samapi-0A.table");
    EXPECT_EQ(ApiDirectory(), "/tmp/x");
  }
  {
    // A variable that is set but empty must act like one that is unset, which the next block
    // covers.
    SamClientEnvironment env(SamEnvValues{{"SAMAPI_DIR", ""}});
    EXPECT_EQ(SocketPath(0x99), "/run/samapi/samapi-99.sock");
    EXPECT_EQ(TablePath(0xFF), "/run/samapi/samapi-FF.table");
  }
  {
    SamClientEnvironment env(SamEnvValues{});
    EXPECT_EQ(SocketPath(0xC8), "/run/samapi/samapi-C8.sock");
    EXPECT_EQ(ApiDirectory(), "/run/samapi");
  }
}

TEST(SamSocketPathTest, NamesAreTwoUpperCaseHexDigitsOfTheId) {
  struct Case {
    std::uint8_t id;
    const char* socket;
    const char* table;
  };
  const Case cases[] = {
      {0x99, "samapi-99.sock", "samapi-99.table"}, {0x00, "samapi-00.sock", "samapi-00.table"},
      {0x0A, "samapi-0A.sock", "samapi-0A.table"}, {0xC8, "samapi-C8.sock", "samapi-C8.table"},
      {0xFF, "samapi-FF.sock", "samapi-FF.table"},
  };
  for (const Case& c : cases) {
    // As an int the id prints as a number; a std::uint8_t would be streamed as a character.
    EXPECT_EQ(SocketName(c.id), c.socket) << int{c.id};
    EXPECT_EQ(TableName(c.id), c.table) << int{c.id};
  }
}

}  // namespace
}  // namespace samapi
