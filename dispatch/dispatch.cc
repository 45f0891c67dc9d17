/*
 * Answers one request with one reply file and then ends the run. DispatchRequest checks memory,
 * settles the empty request, asks SAM for its presence and features, and picks one of the four
 * reply writers by the request text. The writers create the file through OpenReply and end each
 * line with CR LF through WriteLine. A failing create or write is handed to CheckIo at the spot.
 */
#include "dispatch/dispatch.h"

#include "common/text.h"
#include "errors/errors.h"
#include "platform/platform.h"
#include "sam/sam.h"
#include "whitepages/whitepages.h"

namespace kestro {
namespace {

// The reply file's name as built; only its directory part is resolved.
// Start-up has deleted whatever stood under the name, so every reply is a
// new file, and one that appeared meanwhile (a planted link) is refused.
int OpenReply(const ProgramState& state) {
  int fd = -1;
  CheckIo(OpenFile(ResolveDirectoryOf(state.ReplyFileName), FileMode::kCreate, &fd));
  return fd;
}

void WriteLine(int fd, const std::string& text) { CheckIo(WriteBytes(fd, text + CRLF)); }

}  // namespace

void DispatchRequest(ProgramState& state) {
  // Comes before any file or SAM access, so this path leaves no reply file behind.
  if (FreeMemory() < MinFreeMemory) {
    ConsoleBell();
    ConsoleLine(" Insufficient memory available, aborting ");
    QuitRun(state);
  }
  // An empty request is answered without asking SAM. No return follows FinishRun, so it must not
  // come back: the code below would write a second reply.
  if (state.RequestText.empty()) {
    WriteWhatReply(state);
    FinishRun(state);
  }
  // The greeting step gets UserName itself to write to. If it leaves the name empty, the one from
  // the command line is put back, so the reply can still address the user.
  const std::string savedUserName = state.UserName;
  SamDetectAndGreet(state, state.UserName, state.SamEdition);
  if (state.UserName.empty()) state.UserName = savedUserName;
  SamReadFeatures(state);

  const std::string& request = state.RequestText;
  // The help and info words hold no digit, so they must be compared before the ContainsDigit test,
  // which would answer them with "What ?".
  if (request == "?" || request == "H" || request == "HELP") {
    WriteHelpReply(state);
  } else if (request == "I" || request == "INFO") {
    WriteInfoReply(state);
  } else if (!ContainsDigit(request)) {
    WriteWhatReply(state);
  } else {
    WriteLookupReply(state);
  }
  FinishRun(state);
}

void WriteWhatReply(ProgramState& state) {
  const int fd = OpenReply(state);
  WriteLine(fd, "*** What ?");
  WriteLine(fd, "WP ? for help");
  CheckIo(CloseFile(fd));
}

// Asks SAM first whether the call has been replaced. If so, the answer for the old call is built
// before RequestText is overwritten with the new one, and the reply shows both, old first.
// RequestText keeps the new call afterwards. Both answers are complete before the reply file is
// created.
void WriteLookupReply(ProgramState& state) {
  std::string NewCall;
  if (state.SamFeatures.SamCallChangeFeature)
    SamLookupCallChange(state, state.RequestText, NewCall);
  std::string OldCallAnswer;
  if (!NewCall.empty()) {
    BuildCallAnswer(state, state.RequestText, OldCallAnswer);
    state.RequestText = NewCall;
  }
  std::string CallAnswer;
  BuildCallAnswer(state, state.RequestText, CallAnswer);

  // Set after the lookups and before the create, so it already names the reply file if the create
  // fails.
  state.LastFileOpened = state.ReplyFileName;
  const int fd = OpenReply(state);
  if (!OldCallAnswer.empty()) {
    WriteLine(fd, OldCallAnswer);
    WriteLine(fd, "This call has been updated and the current data is:");
    WriteLine(fd, "");
  }
  WriteLine(fd, CallAnswer);
  if (!state.settings.SysopNote.empty()) WriteLine(fd, state.settings.SysopNote);
  CheckIo(CloseFile(fd));
}

void WriteHelpReply(ProgramState& state) {
  const int reply = OpenReply(state);
  struct stat st {};
  // st starts zeroed, and a zero mode is not a regular file, so a help file that was not found
  // leads to the "not provided" text. A directory of that name does too.
  const std::string helpName = ResolveName(state.settings.HelpPath + "KESTRO.REP", &st);
  if (S_ISREG(st.st_mode)) {
    int help = -1;
    CheckIo(OpenFile(helpName, FileMode::kRead, &help));
    LineReader reader;
    reader.fd = help;
    reader.stopAtEndMark = true;
    for (;;) {
      std::string line;
      bool got = false;
      CheckIo(ReadLine(reader, &line, &got));
      if (!got) break;
      WriteLine(reply, line);
    }
    CheckIo(CloseFile(help));
    WriteLine(reply, VersionLine);
    CheckIo(CloseFile(reply));
    return;
  }
  WriteLine(reply, "The help file has not been provided by the sysop at this time");
  WriteLine(reply, "");
  if (!state.settings.SysopNote.empty()) WriteLine(reply, state.settings.SysopNote);
  WriteLine(reply, VersionLine);
}

void WriteInfoReply(ProgramState& state) {
  state.LastFileOpened = state.ReplyFileName;
  const int fd = OpenReply(state);
  static const char* const kLines[] = {
      "Your sysop  has provided this Vantor server for your",
      nullptr,  // the greeting with UserName
      "Please direct any suggestions to him or her in a message to SP SYSOP ",
      "Or contact:",
      "  October to May: the Kestro project, by message through your sysop",
      "  June to September: the Kestro project, by message through your sysop",
      "Kestro White Pages server, written by the Kestro project",
      "Provided at no cost to the Amateur Radio Community",
      "Developed for the packet-radio network served by this BBS",
      "Answering for the host BBS, which keeps the White Pages files",
      "For operating instructions use the command WP ?",
      "Information source is the Local Wpage database, updated daily",
  };
  // The null entry marks the place of the one line that depends on the run; the others are fixed.
  for (const char* line : kLines)
    WriteLine(fd, line != nullptr ? std::string(line) : "enjoyment and use, " + state.UserName);
  if (state.SamPresent) {
    // substr throws when its start lies past the end, so short editions give an empty text. One of
    // 11 characters gives its last 7.
    const std::string edition =
        state.SamEdition.size() > 4 ? state.SamEdition.substr(4, 9) : std::string();
    WriteLine(fd, "which is supplemented with the " + edition + " SAM CallSign database");
    if (!state.settings.SysopNote.empty()) WriteLine(fd, state.settings.SysopNote);
    WriteLine(fd, VersionLine);
  }
  CheckIo(CloseAllFiles());
}

}  // namespace kestro
