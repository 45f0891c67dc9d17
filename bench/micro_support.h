// Shared inputs of the micro-benchmarks: a 32,767-byte White Pages file
// with the benchmark call on its last record, a scratch directory, and an
// in-process SAM API for SamApi().exchange.
#ifndef KESTRO_BENCH_MICRO_SUPPORT_H_
#define KESTRO_BENCH_MICRO_SUPPORT_H_

#include <cstdint>
#include <string>

#include "kestro/state.h"

namespace kestro::bench {

inline const std::string kMicroCall = "KD7XQZ";

// The text of a White Pages file of exactly kMaxWpFileSize bytes: filler
// records, then the record of `call`.
std::string WpFileText(const std::string& call);

// A fresh directory under $TMPDIR, removed with its files.
struct MicroDirectory {
  MicroDirectory();
  ~MicroDirectory();
  MicroDirectory(const MicroDirectory&) = delete;
  MicroDirectory& operator=(const MicroDirectory&) = delete;
  // Writes `text` as the White Pages file of `call` under wp/ and returns
  // settings that name it.
  Settings WriteWpFile(const std::string& call, const std::string& text);
  std::string path;
};

// While it lives, SamApi().exchange answers in process: presence,
// status, features 0Fh, the record of kMicroCall (edited here, with every
// date), its county and its old call; any other call is unknown. The Linux
// platform and the default SAM API are put back afterwards.
struct InProcessSam {
  InProcessSam();
  ~InProcessSam();
  InProcessSam(const InProcessSam&) = delete;
  InProcessSam& operator=(const InProcessSam&) = delete;
  // Exchanges answered so far.
  static std::uint64_t exchanges;
};

// A program state as a run has it after the SAM start-up steps against
// InProcessSam: month table filled, SAM present, every feature on.
ProgramState SamReadyState();

}  // namespace kestro::bench

#endif  // KESTRO_BENCH_MICRO_SUPPORT_H_
