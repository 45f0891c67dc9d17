// A fault-injecting wrapper around the samd operations, for tests: it
// counts the database and socket operations of `samd serve` and can fail
// the n-th one of a kind.
#ifndef KESTRO_SAMD_FAULT_INJECTION_H_
#define KESTRO_SAMD_FAULT_INJECTION_H_

#include <string>

namespace samd {

// What is counted:
//   kOpen    every database open;
//   kQuery   every step of a lookup;
//   kAccept  every accept made while a connection waits;
//   kRecv    every read made while bytes (or the peer's end) wait;
//   kSend    every write;
//   kTableOpen  every open of the answer table;
//   kTableRead  every read of the answer table;
//   kTableStep  every step of a writer between its commit and its answer
//               table's stamp (SamdOps::tableStep), where the process is
//               killed with the signal CODE.
// An accept or read that would find nothing fails with EAGAIN uncounted,
// as it would on the server's non-blocking sockets, so that the counts of
// a run do not depend on its timing.
enum class FaultKind {
  kOpen,
  kQuery,
  kAccept,
  kRecv,
  kSend,
  kTableOpen,
  kTableRead,
  kTableStep,
  kCount
};

struct FaultPlan {
  FaultKind kind = FaultKind::kCount;  // kCount: fail nothing, only count
  int nth = 0;                         // 1-based
  // An SQLite result code for kOpen and kQuery, else an errno value.
  int code = 0;
};

// Wraps the operations in force (call it while no server runs). The
// failing operation does nothing but fail.
void InstallFaults(const FaultPlan& plan);
// How many operations of a kind ran since InstallFaults.
int FaultCount(FaultKind kind);

// Reads a plan written as "KIND:N:CODE" (KIND one of open, query, accept,
// recv, send, table-open, table-read, table-step; N and CODE numbers). False for any other text.
bool ParseFaultPlan(const std::string& text, FaultPlan* plan);
const char* FaultKindName(FaultKind kind);

}  // namespace samd

#endif  // KESTRO_SAMD_FAULT_INJECTION_H_
