// samd with fault injection, for tests only. SAMD_FAULT="KIND:N:CODE"
// fails the n-th operation of a kind (see platform/fault_injection.h).
#include <cstdlib>

#include "samd/cli.h"
#include "samd/fault_injection.h"

int main(int argc, char** argv) {
  kestro::FaultPlan plan;
  if (const char* text = std::getenv("SAMD_FAULT"))
    kestro::ParseFaultPlan(text, kestro::kSamdFaultKinds, &plan);
  samd::InstallSamdFaults(plan);
  return samd::SamdMain(argc, argv);
}
