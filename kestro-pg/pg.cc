#include "kestro-pg/pg.h"

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "adapter/adapter.h"
#include "common/version.h"

namespace kestro::adapter {
namespace {

constexpr char kProgram[] = "kestro-pg";

constexpr char kHelp[] =
    "Usage: kestro-pg CALL LEVEL FLAGS RECORD [WORD...]\n"
    "The White Pages PG program for FBB and LinBPQ: asks kestro the words\n"
    "the user typed and prints its reply. Under LinBPQ a dialogue: level 0\n"
    "prints a prompt, each later line is one request, B ends it.\n"
    "Settings: $KESTRO_PG_CONF, else the build-time default.\n"
    "\n"
    "--help     print this help and exit\n"
    "--version  print the version and exit\n";

void Print(const std::string& bytes) { (void)WriteAll(STDOUT_FILENO, bytes); }

// LinBPQ reads a PG program's pipe only after the program has ended: more
// than the pipe holds (64 KiB) would stall it into LinBPQ's 5 s kill.
constexpr std::size_t kMaxLinBpqOutput = std::size_t{32} * 1024;

std::string HostForm(Host host, const std::string& reply) {
  if (host != Host::kLinBpq) return FbbPgOutput(reply);
  std::string out = CrLineEnds(reply);
  if (out.size() > kMaxLinBpqOutput) out.resize(kMaxLinBpqOutput);
  return out;
}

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

  AdapterSettings settings;
  std::string error;
  if (!LoadSettings(SettingsPath(), &settings, &error)) {
    SysopLine(kProgram, error);
    Print(HostForm(PgHostOfCall(argv[1], Host::kAuto), std::string(kNotConfiguredLine) + "\r\n"));
    return 0;
  }
  const Host host = PgHostOfCall(argv[1], settings.host);
  const std::string call = CutUserCall(argv[1]);
  std::vector<std::string> words;
  for (int i = 5; i < argc; ++i) words.emplace_back(argv[i]);

  if (host == Host::kLinBpq) {
    // LinBPQ cuts the first line of a PG session: its words are never
    // asked, and a user who typed some is asked again. The dialogue stays
    // (exit 1) until a goodbye or an empty line.
    if (argc < 3 || std::strcmp(argv[2], "0") == 0) {
      const bool typed = ClassifyRequest(words).kind != RequestKind::kEmpty;
      Print(std::string(kDialogueLine) + "\r" + (typed ? std::string(kRetypeLine) + "\r" : ""));
      return 1;
    }
    const Request request = ClassifyRequest(words);
    if (request.kind == RequestKind::kGoodbye || request.kind == RequestKind::kEmpty) return 0;
    Print(HostForm(host, AnswerRequest(settings, kProgram, UserPath::kLinBpqPg, call, request)));
    return 1;
  }
  Print(HostForm(
      host, AnswerRequest(settings, kProgram, UserPath::kFbbPg, call, ClassifyRequest(words))));
  return 0;
}

}  // namespace kestro::adapter
