// Micro-benchmarks of the SAM column: SamDescribeCall against an in-process
// SAM API (three exchanges: record, county, old call), the two-column
// layout, and the whole BuildCallAnswer with the White Pages file on disk.
#include <benchmark/benchmark.h>

#include <string>

#include "kestro/sam/sam_record.h"
#include "kestro/whitepages/build_answer.h"
#include "kestro/whitepages/find_record.h"
#include "micro_support.h"

namespace kestro::bench {
namespace {

void BM_SamDescribeCall(benchmark::State& bm) {
  InProcessSam sam;
  ProgramState state = SamReadyState();
  const std::uint64_t before = InProcessSam::exchanges;
  for (auto _ : bm) {
    std::string call = kMicroCall;
    SamDescription description;
    SamDescribeCall(state, &call, &description);
    benchmark::DoNotOptimize(description.SamColumnText.data());
  }
  bm.counters["exchanges"] = benchmark::Counter(
      static_cast<double>(InProcessSam::exchanges - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SamDescribeCall);

void BM_LayoutCallAnswer(benchmark::State& bm) {
  SamDescription description;
  WpRecord record;
  ProgramState state = SamReadyState();
  {
    InProcessSam sam;
    std::string call = kMicroCall;
    SamDescribeCall(state, &call, &description);
    std::string text;
    CutRecordText(WpFileText(kMicroCall), kMicroCall, &text);
    TakeWpFields(text, &record);
  }
  if (description.SamColumnText.empty()) bm.SkipWithError("no SAM column");
  for (auto _ : bm) {
    std::string answer;
    LayoutCallAnswer(state, WpLookupOutcome::kFound, record, kMicroCall, description, &answer);
    benchmark::DoNotOptimize(answer.data());
  }
}
BENCHMARK(BM_LayoutCallAnswer);

void BM_SamDescribeAndLayout(benchmark::State& bm) {
  InProcessSam sam;
  ProgramState state = SamReadyState();
  WpRecord record;
  std::string text;
  CutRecordText(WpFileText(kMicroCall), kMicroCall, &text);
  TakeWpFields(text, &record);
  for (auto _ : bm) {
    std::string call = kMicroCall;
    SamDescription description;
    SamDescribeCall(state, &call, &description);
    std::string answer;
    LayoutCallAnswer(state, WpLookupOutcome::kFound, record, call, description, &answer);
    benchmark::DoNotOptimize(answer.data());
  }
}
BENCHMARK(BM_SamDescribeAndLayout);

// The whole answer for one call, as a run builds it: White Pages file read
// from disk, SAM column in process, two-column layout.
void BM_BuildCallAnswer(benchmark::State& bm) {
  MicroDirectory dir;
  InProcessSam sam;
  ProgramState state = SamReadyState();
  state.settings = dir.WriteWpFile(kMicroCall, WpFileText(kMicroCall));
  for (auto _ : bm) {
    std::string call = kMicroCall;
    std::string answer;
    BuildCallAnswer(state, &call, &answer);
    if (answer.find("SAM CallSign data") == std::string::npos) {
      bm.SkipWithError("no two-column answer");
      break;
    }
    benchmark::DoNotOptimize(answer.data());
  }
}
BENCHMARK(BM_BuildCallAnswer);

}  // namespace
}  // namespace kestro::bench
