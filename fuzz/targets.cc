#include "fuzz/targets.h"

#include <cstdio>
#include <cstdlib>

#include "common/state.h"
#include "errors/errors.h"
#include "fuzz/memory_file.h"
#include "platform/platform.h"
#include "startup/startup.h"

namespace kestro::fuzz {
namespace {

std::string Bytes(const std::uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

bool HasLowerCase(const std::string& text) {
  for (char c : text)
    if (c >= 'a' && c <= 'z') return true;
  return false;
}

}  // namespace

void Require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

void FuzzCommandTail(const std::uint8_t* data, std::size_t size) {
  const std::string tail = Bytes(data, size);
  ProgramState state;
  CutCommandLine(state, tail);
  const std::string& reply = state.ReplyFileName;
  Require(reply.size() >= 5 && reply.compare(reply.size() - 4, 4, ".OUT") == 0,
          "reply name ends in .OUT");
  Require(reply.find(' ') == std::string::npos, "reply name has no blank");
  Require(reply.find('@') == std::string::npos, "reply name has no @");
  Require(state.RequestText.find('*') == std::string::npos, "request has no *");
  Require(state.UserName.find('>') == std::string::npos &&
              state.UserName.find(']') == std::string::npos,
          "user name has no closing mark");
  Require(!HasLowerCase(state.CommandLine) && !HasLowerCase(state.UserName) &&
              !HasLowerCase(state.RequestText),
          "command line is upper case");
  Require(state.CommandLine.size() <= tail.size(), "command line only shrinks");
  Require(state.CommandLine.find('\r') == std::string::npos &&
              state.CommandLine.find('\0') == std::string::npos,
          "command line stops at CR and NUL");
  Require(state.RequestText.size() + state.UserName.size() <= state.CommandLine.size(),
          "request and user name come from distinct parts of the line");
}

void FuzzConfiguration(const std::uint8_t* data, std::size_t size) {
  ServeMemoryFile(Bytes(data, size));
  ProgramState state;
  bool ended = false;
  try {
    ReadConfiguration(state);
  } catch (const RunEnded&) {
    ended = true;  // SetupError: the file ended too early
  }
  RestoreLinuxPlatform();
  Require(state.LastFileOpened == "KESTRO.CFG", "config is the last file opened");
  if (ended) return;
  const Settings& s = state.settings;
  Require(!HasLowerCase(s.HelpPath) && !HasLowerCase(s.WpPath) && !HasLowerCase(s.WpFileMode),
          "paths and mode are upper case");
  Require(s.WpFileMode.size() <= 1, "mode is one character at most");
  Require(s.HelpPath.empty() || (s.HelpPath.front() != ' ' && s.HelpPath.back() != ' '),
          "help path is trimmed");
  Require(s.SysopNote.empty() || s.SysopNote.front() != ' ', "note has no leading blank");
  for (const std::string* text : {&s.HelpPath, &s.WpPath, &s.SysopNote})
    Require(text->find('\n') == std::string::npos, "settings hold no line feed");
  Require(CloseAllFiles() == 0, "config file closed");
}

const FuzzTarget kFuzzTargets[] = {
    {"command_tail", FuzzCommandTail},
    {"config", FuzzConfiguration},
};
const std::size_t kFuzzTargetCount = sizeof kFuzzTargets / sizeof kFuzzTargets[0];

}  // namespace kestro::fuzz
