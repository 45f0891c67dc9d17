// Replays every seed and every regression input through its fuzz target.
#include <gtest/gtest.h>

#include "fuzz/targets.h"
#include "testing/testing.h"

namespace kestro::fuzz {
namespace {

// Runs the targets of kFuzzTargets one after another in one process, so a target must take back
// the hooks it installs. A broken rule aborts through Require.
TEST(FuzzReplay, SeedsAndRegressions) {
  std::size_t inputs = 0;
  for (std::size_t t = 0; t < kFuzzTargetCount; ++t) {
    const FuzzTarget& target = kFuzzTargets[t];
    std::size_t seeds = 0;
    for (const char* kind : {"corpus", "regressions"}) {
      const std::string dir = testing::SourceDir() + "/fuzz/" + kind + "/" + target.name;
      for (const std::string& name : testing::ListDirectory(dir)) {
        const std::string bytes = testing::ReadFile(dir + "/" + name);
        SCOPED_TRACE(dir + "/" + name);
        target.run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        ++inputs;
        if (std::string(kind) == "corpus") ++seeds;
      }
    }
    // Seeds are counted per target and apart from regressions, so a target whose corpus directory
    // is empty or misnamed fails here instead of passing without input.
    EXPECT_GT(seeds, 0u) << "no seed corpus for " << target.name;
  }
  EXPECT_GT(inputs, 0u);
}

}  // namespace
}  // namespace kestro::fuzz
