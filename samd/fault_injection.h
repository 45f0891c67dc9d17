// samd's fault injection, for tests: the samd operations (samd/ops.h)
// wrapped to count and fail samd's kinds (SamdFault), under the plan and
// counts of platform/fault_injection.h; and, for kDatabaseWrite, a VFS over
// SQLite's default one, made the default, that counts the writes,
// truncations, syncs and removals of every database, journal and
// write-ahead log the process opens.
#ifndef KESTRO_SAMD_FAULT_INJECTION_H_
#define KESTRO_SAMD_FAULT_INJECTION_H_

#include "platform/fault_injection.h"

namespace samd {

// What is counted, and named in a plan ("database-open", "table-read"...):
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
// The plan's code is an SQLite result code for kDatabaseOpen and kQuery.
enum class SamdFault {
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
using SamdFaultPlan = kestro::FaultPlan<SamdFault>;

// "database-open"...; "none" for kCount.
const char* FaultKindName(SamdFault kind);

// Puts the plan in force and wraps the samd operations in force (call it
// while no server runs); RestoreRealOps() undoes it. The failing operation
// does nothing but fail. An accept or read that would find nothing fails
// with EAGAIN uncounted, as it would on the server's non-blocking sockets,
// so that the counts of a run do not depend on its timing.
void InstallSamdFaults(const SamdFaultPlan& plan);

}  // namespace samd

#endif  // KESTRO_SAMD_FAULT_INJECTION_H_
