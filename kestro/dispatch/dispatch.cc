/*
 * Picks one of four replies from the request text in the shared ProgramState and writes it to a
 * newly created reply file, after which the run ends. The request passes through a memory test, a
 * SAM detection step and a comparison with the help and info words; what is left is looked up if
 * it holds a digit and gets the hint if not. Replies are gathered in a string before writing. I/O
 * results go through CheckIo, and the error log names the file last recorded in LastFileOpened.
 */
#include "kestro/dispatch/dispatch.h"

#include "common/text.h"
#include "kestro/errors/errors.h"
#include "kestro/sam/sam_client.h"
#include "kestro/whitepages/build_answer.h"
#include "platform/platform.h"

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

// A reply is made whole and then written at once.
void AddLine(std::string* reply, const std::string& text) {
  *reply += text;
  *reply += kCrlf;
}

void WriteReply(int fd, const std::string& reply) { CheckIo(WriteBytes(fd, reply)); }

}  // namespace

void DispatchRequest(ProgramState& state) {
  if (FreeMemory() < kMinFreeMemory) {
    ConsoleBell();
    ConsoleLine(" Insufficient memory available, aborting ");
    QuitRun(state);
  }
  // The empty request is answered before any SAM work, so the hint does not depend on that
  // database.
  if (state.RequestText.empty()) {
    WriteWhatReply(state);
    FinishRun(state);
  }
  // The SAM greeting step may leave UserName empty; the name from the command line then comes
  // back, since the info reply prints it.
  const std::string savedUserName = state.UserName;
  SamDetectAndGreet(state);
  if (state.UserName.empty()) state.UserName = savedUserName;
  SamReadFeatures(state);

  // A reference, not a copy: WriteLookupReply overwrites RequestText, so request no longer holds
  // the user's text after that call.
  const std::string& request = state.RequestText;
  // Whole-text matches in upper case, so "HELP ME" is no help request. They must precede the digit
  // test, which would send these digitless words to the hint.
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
  WriteReply(fd, "*** What ?\r\nWP ? for help\r\n");
  CheckIo(CloseFile(fd));
}

void WriteLookupReply(ProgramState& state) {
  // The call asked for; a lookup sets it to the call as stored.
  std::string call = state.RequestText;
  std::string newCall;
  // With the feature off newCall stays empty and the reply holds a single answer.
  if (state.SamFeatures.SamCallChangeFeature) SamLookupCallChange(state, call, &newCall);
  std::string oldCallAnswer;
  if (!newCall.empty()) {
    // The old call's answer is built first, because call is then replaced by the new one for the
    // current data.
    BuildCallAnswer(state, &call, &oldCallAnswer);
    call = newCall;
  }
  std::string callAnswer;
  BuildCallAnswer(state, &call, &callAnswer);
  state.RequestText = call;

  // Recorded before the open, so that a failed open is logged under the reply's name.
  state.LastFileOpened = state.ReplyFileName;
  const int fd = OpenReply(state);
  std::string reply;
  if (!oldCallAnswer.empty()) {
    AddLine(&reply, oldCallAnswer);
    AddLine(&reply, "This call has been updated and the current data is:");
    AddLine(&reply, "");
  }
  AddLine(&reply, callAnswer);
  if (!state.settings.SysopNote.empty()) AddLine(&reply, state.settings.SysopNote);
  WriteReply(fd, reply);
  CheckIo(CloseFile(fd));
}

void WriteHelpReply(ProgramState& state) {
  const int reply = OpenReply(state);
  struct stat st {};
  // The path is a plain prefix with no separator added: "help" gives "helpKESTRO.REP", "help/" a
  // file inside the directory.
  const std::string helpName = ResolveName(state.settings.HelpPath + "KESTRO.REP", &st);
  std::string text;
  // st starts zeroed, and a zero mode is no regular file; a directory of that name also leads to
  // the fallback text.
  if (S_ISREG(st.st_mode)) {
    int help = -1;
    CheckIo(OpenFile(helpName, FileMode::kRead, &help));
    LineReader reader;
    reader.fd = help;
    reader.stopAtEndMark = true;
    for (;;) {
      std::string line;
      bool got = false;
      const int err = ReadLine(reader, &line, &got);
      if (err != 0) {
        // The lines read before the failure stay in the reply.
        WriteReply(reply, text);
        CheckIo(err);
      }
      if (!got) break;
      AddLine(&text, line);
    }
    CheckIo(CloseFile(help));
    AddLine(&text, kVersionLine);
    WriteReply(reply, text);
    CheckIo(CloseFile(reply));
    return;
  }
  AddLine(&text, "The help file has not been provided by the sysop at this time");
  AddLine(&text, "");
  if (!state.settings.SysopNote.empty()) AddLine(&text, state.settings.SysopNote);
  AddLine(&text, kVersionLine);
  WriteReply(reply, text);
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
  std::string reply;
  for (const char* line : kLines)
    AddLine(&reply, line != nullptr ? std::string(line) : "enjoyment and use, " + state.UserName);
  if (state.SamPresent) {
    // Takes up to nine characters after the first four. The size test keeps substr from throwing
    // on a string shorter than four.
    const std::string edition =
        state.SamEdition.size() > 4 ? state.SamEdition.substr(4, 9) : std::string();
    AddLine(&reply, "which is supplemented with the " + edition + " SAM CallSign database");
    if (!state.settings.SysopNote.empty()) AddLine(&reply, state.settings.SysopNote);
    AddLine(&reply, kVersionLine);
  }
  WriteReply(fd, reply);
  CheckIo(CloseAllFiles());
}

}  // namespace kestro
