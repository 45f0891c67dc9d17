// Fault injection for tests. The fault-injecting builds (kestro_faults,
// samd_faults, and the tests that install faults in process) count the
// operations of a run by kind and can fail the n-th one of a kind. The plan
// and the counts are kept here; each program names its own kinds, an enum
// class numbered from 0 and ending in kCount, with a FaultKindName for
// each: kestro's platform operations here (PlatformFault, InstallFaults),
// samd's in samd/fault_injection.h. A process counts one program's kinds.
#ifndef KESTRO_PLATFORM_FAULT_INJECTION_H_
#define KESTRO_PLATFORM_FAULT_INJECTION_H_

#include <string>

namespace kestro {

// The most kinds a program may have.
inline constexpr int kMaxFaultKinds = 16;

// Which operation fails. `Kind` is a program's kinds.
template <typename Kind>
struct FaultPlan {
  Kind kind = Kind::kCount;  // kCount: fail nothing, only count
  int nth = 0;               // 1-based
  // The errno value the operation fails with, or what the program's kind
  // says (an SQLite result code, a signal).
  int code = 0;
};

// The counting under kinds as numbers, which the templates below give.
namespace faults {
void SetPlan(int kind, int nth, int code);
bool Count(int kind);
int CountOf(int kind);
// N and CODE of "KIND:N:CODE", positive numbers of at most 9 digits, and
// KIND; false for any other text.
bool SplitPlan(const std::string& text, std::string* kind, int* nth, int* code);
}  // namespace faults

// Reads a plan written as "KIND:N:CODE": KIND the name of one of `Kind`'s
// kinds (FaultKindName), N and CODE positive numbers of at most 9 digits.
// False for any other text.
template <typename Kind>
bool ParseFaultPlan(const std::string& text, FaultPlan<Kind>* plan) {
  std::string name;
  int nth = 0;
  int code = 0;
  if (!faults::SplitPlan(text, &name, &nth, &code)) return false;
  for (int k = 0; k < static_cast<int>(Kind::kCount); ++k) {
    const auto kind = static_cast<Kind>(k);
    if (name != FaultKindName(kind)) continue;
    *plan = {kind, nth, code};
    return true;
  }
  return false;
}

// Puts the plan in force and sets every count to 0 (while nothing counts).
template <typename Kind>
void SetFaultPlan(const FaultPlan<Kind>& plan) {
  faults::SetPlan(plan.kind == Kind::kCount ? -1 : static_cast<int>(plan.kind), plan.nth,
                  plan.code);
}
// The code of the plan in force.
int FaultCode();
// Counts one operation of `kind` (from any thread); true when it is the
// one the plan fails.
template <typename Kind>
bool CountFault(Kind kind) {
  return faults::Count(static_cast<int>(kind));
}
// How many operations of a kind ran since SetFaultPlan.
template <typename Kind>
int FaultCount(Kind kind) {
  return kind == Kind::kCount ? 0 : faults::CountOf(static_cast<int>(kind));
}

// kestro's platform operations, named in a plan "open", "read"...:
//   kOpen    every open;
//   kRead    every read and pread;
//   kWrite   every write;
//   kClose   every close;
//   kSocket  every socket, connect, send, recv and poll.
enum class PlatformFault { kOpen, kRead, kWrite, kClose, kSocket, kCount };
// "open"...; "none" for kCount.
const char* FaultKindName(PlatformFault kind);

// Puts the plan in force and wraps kestro's platform operations in force;
// a failing operation sets errno to the plan's code. The first recv after
// a send waits (up to 1 s) until there is something to read, so that a
// run makes the same operations however loaded the machine is.
void InstallFaults(const FaultPlan<PlatformFault>& plan);

}  // namespace kestro

#endif  // KESTRO_PLATFORM_FAULT_INJECTION_H_
