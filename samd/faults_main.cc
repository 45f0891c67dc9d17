// samd with fault injection, for tests only. SAMD_FAULT="KIND:N:CODE"
// fails the n-th operation of a kind (see samd/fault_injection.h).
#include <cstdlib>

#include "samd/cli.h"
#include "samd/fault_injection.h"

int main(int argc, char** argv) {
  samd::SamdFaultPlan plan;
  if (const char* text = std::getenv("SAMD_FAULT")) kestro::ParseFaultPlan(text, &plan);
  samd::InstallSamdFaults(plan);
  return samd::SamdMain(argc, argv);
}
