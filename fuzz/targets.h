// Fuzz targets: one entry per parser. Each runs the parser on arbitrary
// bytes and aborts when an invariant breaks. The libFuzzer executables and
// the regression replay test both call these.
#ifndef KESTRO_FUZZ_TARGETS_H_
#define KESTRO_FUZZ_TARGETS_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace kestro::fuzz {

// Command-tail cutting: ReplyFileName, UserName and RequestText.
void FuzzCommandTail(const std::uint8_t* data, std::size_t size);
// KESTRO.CFG reading, through the platform seam with the bytes as the file.
void FuzzConfiguration(const std::uint8_t* data, std::size_t size);

struct FuzzTarget {
  const char* name;
  void (*run)(const std::uint8_t* data, std::size_t size);
};
// Every target, by name (the names of the corpus directories).
extern const FuzzTarget kFuzzTargets[];
extern const std::size_t kFuzzTargetCount;

// Aborts with a message when `condition` is false.
void Require(bool condition, const char* what);

}  // namespace kestro::fuzz

#endif  // KESTRO_FUZZ_TARGETS_H_
