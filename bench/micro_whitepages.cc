// Micro-benchmarks of the White Pages lookup on a file of the largest size
// Kestro reads (32,767 bytes), with the call on its last record: cutting the
// record out of the text, taking its fields, and the whole FindWpRecord
// with the file on disk.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "kestro/whitepages/find_record.h"
#include "micro_support.h"

namespace kestro::bench {
namespace {

void BM_WpCutRecordText(benchmark::State& bm) {
  const std::string text = WpFileText(kMicroCall);
  std::string record;
  for (auto _ : bm) {
    record.clear();
    const WpLookupOutcome outcome = CutRecordText(text, kMicroCall, &record);
    benchmark::DoNotOptimize(outcome);
    benchmark::DoNotOptimize(record.data());
  }
  bm.SetBytesProcessed(static_cast<std::int64_t>(bm.iterations()) *
                       static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_WpCutRecordText);

void BM_WpTakeFields(benchmark::State& bm) {
  std::string record;
  CutRecordText(WpFileText(kMicroCall), kMicroCall, &record);
  for (auto _ : bm) {
    WpRecord fields;
    TakeWpFields(record, &fields);
    benchmark::DoNotOptimize(fields.location.data());
  }
}
BENCHMARK(BM_WpTakeFields);

void BM_WpSearchAndTake(benchmark::State& bm) {
  const std::string text = WpFileText(kMicroCall);
  for (auto _ : bm) {
    std::string record;
    if (CutRecordText(text, kMicroCall, &record) != WpLookupOutcome::kFound) {
      bm.SkipWithError("record not found");
      break;
    }
    WpRecord fields;
    TakeWpFields(record, &fields);
    benchmark::DoNotOptimize(fields.location.data());
  }
}
BENCHMARK(BM_WpSearchAndTake);

// FindWpRecord with the file in a fresh directory: name, stat, open, read,
// cut and take, as a run does it.
void BM_FindWpRecord(benchmark::State& bm) {
  MicroDirectory dir;
  const Settings settings = dir.WriteWpFile(kMicroCall, WpFileText(kMicroCall));
  for (auto _ : bm) {
    WpRecord record;
    if (FindWpRecord(settings, kMicroCall, &record) != WpLookupOutcome::kFound) {
      bm.SkipWithError("record not found");
      break;
    }
    benchmark::DoNotOptimize(record.location.data());
  }
}
BENCHMARK(BM_FindWpRecord);

}  // namespace
}  // namespace kestro::bench
