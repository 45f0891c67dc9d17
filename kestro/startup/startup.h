// Start-up: the command line, the stale reply file and KESTRO.CFG.
#ifndef KESTRO_KESTRO_STARTUP_STARTUP_H_
#define KESTRO_KESTRO_STARTUP_STARTUP_H_

#include <string>
#include <vector>

#include "kestro/state.h"

namespace kestro {

// Cuts CommandLine, ReplyFileName, UserName and RequestText out of the
// command tail. Touches no file.
void CutCommandLine(ProgramState& state, const std::string& commandTail);

// CutCommandLine, then deletes a stale reply file and ends the run quietly
// (QuitRun) when the command line lacks "*" or "@".
void ParseCommandLine(ProgramState& state, const std::string& commandTail);

// Processes KESTRO.CFG's lines (without their line ends) into `settings`.
// Returns false when the lines end before the fourth setting.
bool ParseConfiguration(const std::vector<std::string>& lines, Settings* settings);

// Sets Settings from KESTRO.CFG in the current directory, or ends the run
// through SetupError.
void ReadConfiguration(ProgramState& state);

// Beep, the set-up error line, and the end of the run.
[[noreturn]] void SetupError(ProgramState& state);

// Everything before dispatch: cursor, command line, month table, settings.
void StartUp(ProgramState& state, const std::string& commandTail);

// What `kestro --help` or `kestro --version` prints, or an empty text for
// any other command line. Only these two words given alone are taken: a
// BBS's command tail always has "@" and "*", so it is never one of them.
std::string ProgramOptionText(int argc, const char* const* argv);

// The whole run; returns the exit status (always 0).
int RunKestro(const std::string& commandTail);

}  // namespace kestro

#endif  // KESTRO_KESTRO_STARTUP_STARTUP_H_
