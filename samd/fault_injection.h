// samd's fault injection, for tests: the samd operations (samd/ops.h)
// wrapped to count and fail the kinds of kestro::kSamdFaultKinds, under
// the plan and counts of platform/fault_injection.h; and, for
// kDatabaseWrite, a VFS over SQLite's default one, made the default, that
// counts the writes, truncations, syncs and removals of every database,
// journal and write-ahead log the process opens.
#ifndef KESTRO_SAMD_FAULT_INJECTION_H_
#define KESTRO_SAMD_FAULT_INJECTION_H_

#include "platform/fault_injection.h"

namespace samd {

// Puts the plan in force and wraps the samd operations in force (call it
// while no server runs); RestoreRealOps() undoes it. The failing operation
// does nothing but fail. An accept or read that would find nothing fails
// with EAGAIN uncounted, as it would on the server's non-blocking sockets,
// so that the counts of a run do not depend on its timing.
void InstallSamdFaults(const kestro::FaultPlan& plan);

}  // namespace samd

#endif  // KESTRO_SAMD_FAULT_INJECTION_H_
