/*
 * Cuts the command tail into a request, reads the settings and drives one run to its exit status.
 * RunKestro owns the ProgramState; StartUp fills it from the command tail and KESTRO.CFG before
 * DispatchRequest uses it. The three cutters walk one line from left to right, and the later ones
 * start where the one before stopped, so text that an earlier cutter has passed is lost to a later
 * one. A run that ends early does so by a RunEnded exception, which RunKestro absorbs.
 */
#include "kestro/startup/startup.h"

#include <new>

#include "common/text.h"
#include "common/version.h"
#include "kestro/dispatch/dispatch.h"
#include "kestro/errors/errors.h"
#include "platform/platform.h"

namespace kestro {
namespace {

// kArmed stands between meeting a mark and collecting, which is what keeps the mark itself out of
// the text.
enum class CutState { kOff, kArmed, kCollecting };

bool ContainsByte(const std::string& text, char c) { return text.find(c) != std::string::npos; }

// Step A: the reply file's base name, from position 0 to the first blank.
std::size_t CutReplyName(const std::string& line, std::string* name) {
  CutState state = CutState::kOff;
  std::size_t pos = 0;
  for (; pos < line.size(); ++pos) {
    const char c = line[pos];
    if (c == '@') state = CutState::kArmed;
    // Comes before the step to kCollecting, so the "@" is not copied. A second "@" arms again and
    // drops out too: "@R17@X" gives "R17X".
    if (state == CutState::kCollecting) *name += c;
    if (state == CutState::kArmed) state = CutState::kCollecting;
    // Ends the walk with or without an "@", so an "@" in a later word names nothing. The blank may
    // already be in the name; CutCommandLine trims it.
    if (c == kBlank) break;
  }
  return pos;
}

// Step B: the user's call sign between "<" or "[" and ">" or "]".
std::size_t CutUserName(const std::string& line, std::size_t pos, std::string* user) {
  CutState state = CutState::kOff;
  for (; pos < line.size(); ++pos) {
    const char c = line[pos];
    if (state == CutState::kArmed) state = CutState::kCollecting;
    // A further opener while collecting arms again and is dropped: "<A<B>" gives "AB".
    if (c == '<' || c == '[') state = CutState::kArmed;
    // A closer ends the walk even before an opener: ">X <Q1USR>" gives an empty name.
    if (c == '>' || c == ']') break;
    if (state == CutState::kCollecting) *user += c;
  }
  return pos;
}

// Step C: the request after "*", up to and including the next blank.
void CutRequest(const std::string& line, std::size_t pos, std::string* request) {
  CutState state = CutState::kOff;
  for (; pos < line.size(); ++pos) {
    const char c = line[pos];
    if (c == '*') {
      state = CutState::kArmed;
      continue;
    }
    // The character after "*" is added while still armed, so a blank there does not end the
    // request: "*  X" gives two blanks.
    if (state != CutState::kOff) *request += c;
    if (state == CutState::kCollecting && c == kBlank) break;
    if (state == CutState::kArmed) state = CutState::kCollecting;
  }
}

}  // namespace

void CutCommandLine(ProgramState& state, const std::string& commandTail) {
  std::string line = commandTail;
  TrimLeadingBlanks(&line);
  // A DOS command tail could hold no line feed; an argument can.
  const std::size_t stop = line.find_first_of(std::string("\r\n\0", 3));
  if (stop != std::string::npos) line.resize(stop);
  UpperCase(&line);
  state.CommandLine = line;

  std::string name;
  std::size_t pos = CutReplyName(line, &name);
  TrimTrailingBlanks(&name);
  state.ReplyFileName = name.empty() ? "LO.OUT" : name + ".OUT";

  // The cutters append, so what the state held before has to go first.
  state.UserName.clear();
  state.RequestText.clear();
  // Without an opener the walk could run to the end of the line and leave CutRequest nothing. An
  // opener inside the first word passes this test as well: "<Q1USR>@R17 *Q9ASK" gives neither name
  // nor request.
  if (ContainsByte(line, '<') || ContainsByte(line, '['))
    pos = CutUserName(line, pos, &state.UserName);
  CutRequest(line, pos, &state.RequestText);
}

void ParseCommandLine(ProgramState& state, const std::string& commandTail) {
  CutCommandLine(state, commandTail);
  const std::string reply = ResolveDirectoryOf(state.ReplyFileName);
  // Stands before the test for the marks, so a line that lacks them still removes the old reply.
  if (ExactNameExists(reply)) CheckIo(DeleteFile(reply));
  if (!ContainsByte(state.CommandLine, '*') || !ContainsByte(state.CommandLine, '@'))
    QuitRun(state);
}

bool ParseConfiguration(const std::vector<std::string>& lines, Settings* settings) {
  std::size_t next = 0;
  // Lines 1 to 3 skip empty lines; line 4 is taken as it comes.
  std::string taken[3];
  for (std::string& value : taken) {
    while (next < lines.size() && lines[next].empty()) ++next;
    if (next >= lines.size()) return false;
    value = lines[next++];
  }
  if (next >= lines.size()) return false;
  std::string note = lines[next];

  // Settings are written from here on, after all four lines were found, so a false return leaves
  // them as they were.
  settings->HelpPath = taken[0];
  UpperCase(&settings->HelpPath);
  TrimBlanks(&settings->HelpPath);
  settings->WpPath = taken[1];
  UpperCase(&settings->WpPath);
  TrimBlanks(&settings->WpPath);
  std::string mode = taken[2];
  UpperCase(&mode);
  TrimLeadingBlanks(&mode);
  // The last character counts, even a trailing blank: "single" gives "E", "s " gives " ", and a
  // line of blanks gives an empty mode.
  settings->WpFileMode = mode.empty() ? std::string() : mode.substr(mode.size() - 1);
  TrimLeadingBlanks(&note);
  settings->SysopNote = note;
  return true;
}

void ReadConfiguration(ProgramState& state) {
  // Set first because SetupError prints this name.
  state.LastFileOpened = "KESTRO.CFG";
  // Zeroed, so that a result left unfilled does not pass as a regular file.
  struct stat st {};
  const std::string name = ResolveName(state.LastFileOpened, &st);
  if (!S_ISREG(st.st_mode)) SetupError(state);
  int fd = -1;
  CheckIo(OpenFile(name, FileMode::kRead, &fd));
  LineReader reader;
  reader.fd = fd;
  // Read no further than the fourth setting: three non-empty lines, then one.
  std::vector<std::string> lines;
  int nonEmpty = 0;
  for (bool complete = false; !complete;) {
    std::string line;
    bool got = false;
    CheckIo(ReadLine(reader, &line, &got));
    if (!got) break;
    // Tested before this line is counted: with three non-empty lines behind it, this one is the
    // fourth setting even when it is empty.
    complete = nonEmpty == 3;
    if (!line.empty()) ++nonEmpty;
    lines.push_back(std::move(line));
  }
  CheckIo(CloseFile(fd));
  if (!ParseConfiguration(lines, &state.settings)) SetupError(state);
}

void SetupError(ProgramState& state) {
  ConsoleBell();
  ConsoleLine("*** Kestro ERROR *** Bad or missing setup file, have you edited " +
              state.LastFileOpened + " ?");
  EndRun();
}

void StartUp(ProgramState& state, const std::string& commandTail) {
  int row = 0, column = 0;
  ConsoleReadCursor(&row, &column);
  // Saved before the steps that can end the run. Row 24 is stored as 25; other rows stay as read,
  // 0 included.
  state.SavedCursor = {row == 24 ? 25 : row, column};
  ParseCommandLine(state, commandTail);
  FillMonthTable(state);
  ReadConfiguration(state);
}

std::string ProgramOptionText(int argc, const char* const* argv) {
  // Also keeps argv[1] from being read when there is no argument.
  if (argc != 2) return {};
  const std::string option = argv[1];
  if (option == "--version") return VersionText("kestro");
  if (option != "--help") return {};
  return "Usage: kestro @NAME <CALL> *REQUEST\n"
         "       kestro --help | --version\n"
         "\n"
         "Answers one White Pages or SAM CallSign request of a packet BBS user:\n"
         "writes the reply to NAME.OUT (LO.OUT without a name) in the working\n"
         "directory and exits 0. CALL is the user's call sign; REQUEST is a call\n"
         "sign, HELP, ? or H, INFO or I. KESTRO.CFG in the working directory names\n"
         "the help file, the White Pages files and the sysop's note; failures are\n"
         "logged to ERROR.LOG there.\n"
         "\n"
         "Options:\n"
         "  --help     print this help and exit\n"
         "  --version  print the version and exit\n"
         "\n"
         "Environment:\n"
         "  SAMAPI      SAM multiplex id, decimal or &H hexadecimal (default 99h)\n"
         "  SAMAPI_DIR  SAM socket directory (default /run/samapi)\n";
}

int RunKestro(const std::string& commandTail) {
  ProgramState state;
  try {
    // The inner try turns failures into error numbers; the outer one also catches what
    // HandleRunTimeError throws while it reports them.
    try {
      StartUp(state, commandTail);
      DispatchRequest(state);
    } catch (const RunEnded&) {
      // Passed on to the outer try, since the catch-all below would otherwise report an ordinary
      // end of the run as an internal error.
      throw;
    } catch (const RunTimeError& error) {
      HandleRunTimeError(state, error.number);
    } catch (const std::bad_alloc&) {
      HandleRunTimeError(state, kOutOfMemory);
    } catch (...) {
      HandleRunTimeError(state, kInternalError);
    }
  } catch (const RunEnded&) {
  } catch (...) {
    // Nothing may change the exit status.
  }
  return 0;
}

}  // namespace kestro
