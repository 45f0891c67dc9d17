// kestro as clients were before a run kept its SAM connection: every
// exchange goes to the socket on a connection of its own, and no answer
// table is read. For tests and benchmarks that compare the paths.
#include <csignal>
#include <cstdint>
#include <string>

#include "common/text.h"
#include "kestro/errors/errors.h"
#include "kestro/sam/sam_api.h"
#include "kestro/startup/startup.h"

namespace {

void OneConnectionPerExchange(std::uint16_t* ax, const std::string& request, std::string* buffer) {
  kestro::SamSocketInterrupt(ax, request, buffer);
  kestro::CloseSamConnection();
}

}  // namespace

int main(int argc, char** argv) {
  (void)std::signal(SIGPIPE, SIG_IGN);
  (void)std::signal(SIGXFSZ, SIG_IGN);
  kestro::EndRunsEndTheProcess();
  kestro::SamApi().exchange = OneConnectionPerExchange;
  return kestro::RunKestro(kestro::CommandTail(argc, argv));
}
