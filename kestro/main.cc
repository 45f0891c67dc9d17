/*
 * Prints the answer to a command-line option and stops there, or else sets up signals and hands
 * the command tail to RunKestro.
 */
#include <csignal>
#include <string>

#include "common/text.h"
#include "kestro/errors/errors.h"
#include "kestro/startup/startup.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
  const std::string answer = kestro::ProgramOptionText(argc, argv);
  if (!answer.empty()) {
    kestro::Platform().consoleWrite(answer.data(), answer.size());
    return 0;
  }
  // Broken pipes and oversized files must come back as errors.
  (void)std::signal(SIGPIPE, SIG_IGN);
  (void)std::signal(SIGXFSZ, SIG_IGN);
  // Must come before RunKestro, so that EndRun ends the process instead of throwing.
  kestro::EndRunsEndTheProcess();
  return kestro::RunKestro(kestro::CommandTail(argc, argv));
}
