// Fault injection for tests. The fault-injecting builds (kestro_faults,
// samd_faults, and the tests that install faults in process) count the
// operations of a run by kind and can fail the n-th one of a kind. The
// kinds, the plan and the counts are kept here for both programs; each
// wraps its own operations: kestro's platform here (InstallFaults), samd's
// in samd/fault_injection.h.
#ifndef KESTRO_PLATFORM_FAULT_INJECTION_H_
#define KESTRO_PLATFORM_FAULT_INJECTION_H_

#include <span>
#include <string>

namespace kestro {

// What is counted, and named in a plan ("open", "table-read"...).
// kestro's platform operations:
//   kOpen    every open;
//   kRead    every read and pread;
//   kWrite   every write;
//   kClose   every close;
//   kSocket  every socket, connect, send, recv and poll.
// samd's operations:
//   kDatabaseOpen  every database open;
//   kQuery   every step of a lookup;
//   kAccept  every accept made while a connection waits;
//   kRecv    every read made while bytes (or the peer's end) wait;
//   kSend    every write;
//   kTableOpen  every open of the answer table;
//   kTableRead  every read of the answer table;
//   kTableStep  every step of a writer between its commit and its answer
//               table's stamp, where the process is killed with the
//               signal CODE;
//   kDatabaseWrite  every write, truncation, sync or removal that SQLite
//               makes of a database, its journal or its write-ahead log,
//               where the process is killed with the signal CODE before
//               it is made.
enum class FaultKind {
  kOpen,
  kRead,
  kWrite,
  kClose,
  kSocket,
  kDatabaseOpen,
  kQuery,
  kAccept,
  kRecv,
  kSend,
  kTableOpen,
  kTableRead,
  kTableStep,
  kDatabaseWrite,
  kCount
};

// The kinds each program counts, in order.
inline constexpr FaultKind kPlatformFaultKinds[] = {
    FaultKind::kOpen, FaultKind::kRead, FaultKind::kWrite, FaultKind::kClose, FaultKind::kSocket};
inline constexpr FaultKind kSamdFaultKinds[] = {
    FaultKind::kDatabaseOpen, FaultKind::kQuery,     FaultKind::kAccept,
    FaultKind::kRecv,         FaultKind::kSend,      FaultKind::kTableOpen,
    FaultKind::kTableRead,    FaultKind::kTableStep, FaultKind::kDatabaseWrite};

struct FaultPlan {
  FaultKind kind = FaultKind::kCount;  // kCount: fail nothing, only count
  int nth = 0;                         // 1-based
  // The errno value the operation fails with; an SQLite result code for
  // kDatabaseOpen and kQuery, a signal for kTableStep and kDatabaseWrite.
  int code = 0;
};

// Reads a plan written as "KIND:N:CODE": KIND the name of one of `kinds`,
// N and CODE positive numbers of at most 9 digits. False for any other
// text.
bool ParseFaultPlan(const std::string& text, std::span<const FaultKind> kinds, FaultPlan* plan);
// "open", "table-read"...; "none" for kCount.
const char* FaultKindName(FaultKind kind);

// Puts the plan in force and sets every count to 0 (while nothing counts).
void SetFaultPlan(const FaultPlan& plan);
const FaultPlan& CurrentFaultPlan();
// Counts one operation of `kind` (from any thread); true when it is the
// one the plan fails.
bool CountFault(FaultKind kind);
// How many operations of a kind ran since SetFaultPlan.
int FaultCount(FaultKind kind);

// Puts the plan in force and wraps kestro's platform operations in force
// (kPlatformFaultKinds); a failing operation sets errno to the plan's
// code. The first recv after a send waits (up to 1 s) until there is
// something to read, so that a run makes the same operations however
// loaded the machine is.
void InstallFaults(const FaultPlan& plan);

}  // namespace kestro

#endif  // KESTRO_PLATFORM_FAULT_INJECTION_H_
