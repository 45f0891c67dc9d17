// kestro with fault injection, for tests only. KESTRO_FAULT="KIND:N:ERRNO"
// fails the n-th operation of a kind; KESTRO_FAULT_COUNTS names a file that
// gets the operation counts of the run, one "KIND N" line each.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "common/text.h"
#include "kestro/startup/startup.h"
#include "platform/fault_injection.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  (void)std::signal(SIGPIPE, SIG_IGN);
  (void)std::signal(SIGXFSZ, SIG_IGN);
  kestro::FaultPlan<kestro::PlatformFault> plan;
  if (const char* text = std::getenv("KESTRO_FAULT")) kestro::ParseFaultPlan(text, &plan);
  kestro::InstallFaults(plan);
  const int status = kestro::RunKestro(kestro::CommandTail(argc, argv));
  kestro::RestoreLinuxPlatform();
  if (const char* path = std::getenv("KESTRO_FAULT_COUNTS")) {
    if (std::FILE* f = std::fopen(path, "w")) {
      for (int k = 0; k < static_cast<int>(kestro::PlatformFault::kCount); ++k) {
        const auto kind = static_cast<kestro::PlatformFault>(k);
        (void)std::fprintf(f, "%s %d\n", kestro::FaultKindName(kind), kestro::FaultCount(kind));
      }
      (void)std::fclose(f);
    }
  }
  return status;
}
