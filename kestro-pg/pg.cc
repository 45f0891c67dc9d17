#include "kestro-pg/pg.h"

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "adapter/adapter.h"
#include "adapter/search.h"
#include "common/version.h"

namespace kestro::adapter {
namespace {

constexpr char kProgram[] = "kestro-pg";

constexpr char kHelp[] =
    "Usage: kestro-pg CALL LEVEL FLAGS RECORD [WORD...]\n"
    "The White Pages PG program for FBB and LinBPQ: asks kestro the words\n"
    "the user typed and prints its reply.\n"
    "Settings: $KESTRO_PG_CONF, else the build-time default.\n"
    "\n"
    "--help     print this help and exit\n"
    "--version  print the version and exit\n";

void Print(const std::string& bytes) { (void)WriteAll(STDOUT_FILENO, bytes); }

}  // namespace

int PgMain(int argc, char** argv) {
  PrepareProcess();
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    Print(kHelp);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    Print(VersionText(kProgram));
    return 0;
  }
  if (argc < 2) {
    (void)WriteAll(STDERR_FILENO, kHelp);
    return 2;
  }

  Settings settings;
  std::string error;
  if (!LoadSettings(SettingsPath(), &settings, &error)) {
    SysopLine(kProgram, error);
    Print(std::string(kNotConfiguredLine) + "\r\n");
    return 0;
  }
  const std::string call = CutUserCall(argv[1]);
  std::vector<std::string> words;
  for (int i = 5; i < argc; ++i) words.emplace_back(argv[i]);
  const std::string request = CutRequest(words);

  std::string reply;
  if (IsSearchRequest(request)) {
    reply = SearchReply(request, kInteractiveSearchLimit, &error);
    if (!error.empty()) SysopLine(kProgram, error);
  } else if (!AskKestro(settings, call, request, &reply, &error)) {
    SysopLine(kProgram, error);
    reply = std::string(kNotAvailableLine) + "\r\n";
  }
  Print(settings.host == Host::kFbb ? FbbPgOutput(reply) : CrLineEnds(reply));
  return 0;
}

}  // namespace kestro::adapter
