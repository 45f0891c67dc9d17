/*
 * Checks that a multiplex id gives the expected socket and table names, and that the directory
 * comes from SAMAPI_DIR or, when that is empty or unset, from the default.
 */
#include "samapi/location.h"

#include <gtest/gtest.h>

#include "testing/sam_standin.h"

namespace samapi {
namespace {

using kestro::testing::SamClientEnvironment;
using kestro::testing::SamEnvValues;

TEST(SamSocketPathTest, DirectoryAndId) {
  {
    // Each environment has a scope of its own, so one is gone before the next is made.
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
  // The ids take in both ends of the range, a leading zero with a letter in the lower half (0Ah)
  // and a letter in the upper half (C8h).
  const Case cases[] = {
      {0x99, "samapi-99.sock", "samapi-99.table"}, {0x00, "samapi-00.sock", "samapi-00.table"},
      {0x0A, "samapi-0A.sock", "samapi-0A.table"}, {0xC8, "samapi-C8.sock", "samapi-C8.table"},
      {0xFF, "samapi-FF.sock", "samapi-FF.table"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SocketName(c.id), c.socket) << int{c.id};
    EXPECT_EQ(TableName(c.id), c.table) << int{c.id};
  }
}

}  // namespace
}  // namespace samapi
