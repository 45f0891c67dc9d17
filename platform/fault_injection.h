// A fault-injecting wrapper around the platform operations, for tests: it
// counts the file and socket operations of a run and can fail the n-th one
// of a kind with a chosen errno.
#ifndef KESTRO_PLATFORM_FAULT_INJECTION_H_
#define KESTRO_PLATFORM_FAULT_INJECTION_H_

#include <string>

namespace kestro {

enum class FaultKind { kOpen, kRead, kWrite, kClose, kSocket, kCount };

struct FaultPlan {
  FaultKind kind = FaultKind::kCount;  // kCount: fail nothing, only count
  int nth = 0;                         // 1-based
  int err = 0;
};

// Wraps the operations in force. Reads are read and pread together;
// socket operations are socket, connect, send, recv and poll together.
// The first recv after a send waits (up to 1 s) until there is something
// to read, so that a run makes the same operations however loaded the
// machine is.
void InstallFaults(const FaultPlan& plan);
// How many operations of a kind ran since InstallFaults.
int FaultCount(FaultKind kind);

// Reads a plan written as "KIND:N:ERRNO" (KIND one of open, read, write,
// close, socket; ERRNO a number). False for any other text.
bool ParseFaultPlan(const std::string& text, FaultPlan* plan);
const char* FaultKindName(FaultKind kind);

}  // namespace kestro

#endif  // KESTRO_PLATFORM_FAULT_INJECTION_H_
