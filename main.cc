#include <csignal>

#include "errors/errors.h"
#include "platform/platform.h"
#include "startup/startup.h"

int main(int argc, char** argv) {
  // Broken pipes and oversized files must come back as errors.
  (void)std::signal(SIGPIPE, SIG_IGN);
  (void)std::signal(SIGXFSZ, SIG_IGN);
  kestro::EndRunsEndTheProcess();
  return kestro::RunKestro(kestro::CommandTail(argc, argv));
}
