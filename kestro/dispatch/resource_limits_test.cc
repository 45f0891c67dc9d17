// Runs under tight resource limits and with inputs that never deliver.
#include <gtest/gtest.h>

#include "testing/sam_standin.h"
#include "testing/testing.h"

namespace kestro {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

class ResourceLimits : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::MakeDirectory(dir_.File("wp"));
    testing::WriteFile(dir_.File("KESTRO.CFG"), " \r\nwp/\r\nN\r\nNote\r\n");
    testing::WriteFile(dir_.File("wp/1C.WP"), "C~Q1ABC Q~Q1BBS N~Ann L~Sampleville QX\r\n");
    testing::SamStandInTable table;
    testing::SamStandInRecord call;
    call.call = "Q1ABC";
    call.firstName = "ANN";
    call.lastName = "SAMPLE";
    call.zip = "99901";
    table.records["Q1ABC"] = testing::SamRecordReply(call);
    table.counties["99901"] = {0, "EXAMPLE"};
    sam_.SetTable(table);
  }

  // The reply to a call-sign request with SAM present, with `options`.
  std::string Reply(testing::RunOptions options) {
    for (const auto& entry : sam_.Env()) options.env.push_back(entry);
    const testing::RunResult r = testing::Run(dir_.path, {"@R17", "<Q1USR>", "*Q1ABC"}, options);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_LT(r.seconds, 3.0);
    EXPECT_FALSE(testing::PathExists(dir_.File("ERROR.LOG")));
    return testing::ReadFile(dir_.File("R17.OUT"));
  }

  testing::TempDir dir_;
  testing::SamStandIn sam_;
};

TEST_F(ResourceLimits, SameReplyUnderLimitsAndNeverDeliveringInputs) {
  const std::string expected = Reply({});
  ASSERT_NE(expected.find("SAM CallSign data"), std::string::npos) << expected;

  testing::RunOptions fewDescriptors;
  fewDescriptors.descriptorLimit = 32;
  EXPECT_EQ(Reply(fewDescriptors), expected);

  if (!kSanitized) {  // the sanitizers' shadow memory needs far more
    testing::RunOptions smallAddressSpace;
    smallAddressSpace.addressSpaceLimit = 64L * 1024 * 1024;
    EXPECT_EQ(Reply(smallAddressSpace), expected);
  }

  testing::RunOptions openPipe;
  openPipe.input = testing::RunOptions::Input::kOpenPipe;
  EXPECT_EQ(Reply(openPipe), expected);

  // A terminal that never answers the cursor query costs at most its wait.
  testing::RunOptions terminal;
  terminal.input = testing::RunOptions::Input::kTerminal;
  EXPECT_EQ(Reply(terminal), expected);
}

TEST_F(ResourceLimits, TerminalGetsCursorQueryAndRestore) {
  testing::RunOptions terminal;
  terminal.input = testing::RunOptions::Input::kTerminal;
  const testing::RunResult r =
      testing::Run(dir_.path, {"@NODIR/R17", "<Q1USR>", "*Q1ABC"}, terminal);
  EXPECT_EQ(r.exitStatus, 0);
  // The query, then the cleared screen and the error line at row 12.
  EXPECT_EQ(r.screen.compare(0, 4, "\x1b[6n"), 0) << r.screen;
  EXPECT_NE(r.screen.find("\x1b[2J\x1b[H\x1b[12;12HExecution Error # 76  Path not found"),
            std::string::npos)
      << r.screen;
}

}  // namespace
}  // namespace kestro
