#include "fuzz/targets.h"

#include <cstdio>
#include <cstdlib>

#include "common/state.h"
#include "errors/errors.h"
#include "fuzz/memory_file.h"
#include "platform/platform.h"
#include "sam/sam.h"
#include "startup/startup.h"
#include "whitepages/whitepages.h"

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

// Every line feed ends a line with CR LF, and a non-empty text ends with one.
bool LinesEndInCrLf(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
  return text.empty() || (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0);
}

// Takes bytes up to the first line feed (at most `limit` of them) as a
// short text, and the rest as the payload.
void SplitInput(const std::string& input, std::size_t limit, std::string& head, std::string& rest) {
  std::size_t lf = input.find('\n');
  if (lf == std::string::npos || lf > limit) lf = input.size() < limit ? input.size() : limit;
  head = input.substr(0, lf);
  rest = lf < input.size() ? input.substr(lf + 1) : std::string();
}

// The SAM replies the fuzzer hands out, by function code.
std::string g_recordReply, g_countyReply, g_oldCallReply;
std::uint8_t g_featureByte = 0;

void Serve(std::string* buffer, const std::string& reply) {
  for (std::size_t i = 0; i < buffer->size() && i < reply.size(); ++i) (*buffer)[i] = reply[i];
}

void FuzzedSam(std::uint16_t* ax, const std::string& request, std::string* buffer) {
  if (request.empty()) {
    *ax = static_cast<std::uint16_t>((*ax & 0xff00) | 0x01);
    return;
  }
  switch (static_cast<unsigned char>(request[0])) {
    case 0x04:
      Serve(buffer, g_recordReply);
      break;
    case 0x15:
      Serve(buffer, g_countyReply);
      break;
    case 0x18:
      Serve(buffer, g_oldCallReply);
      break;
    case 0x16:
      if (buffer->size() > 4) (*buffer)[4] = static_cast<char>(g_featureByte);
      break;
    default:
      break;
  }
}

int FixedYear() { return 2026; }

WpRecord SampleRecord() {
  WpRecord record;
  record.call = "Q1ABC";
  record.homeBbs = "Q1BBS.#QX.QQ.NOAM";
  record.name = "Ann";
  record.zipcode = "99901";
  record.location = "Sampleville QX";
  record.updated = "940312";
  record.expires = "950312";
  return record;
}

}  // namespace

void Require(bool condition, const char* what) {
  if (condition) return;
  (void)std::fprintf(stderr, "invariant broken: %s\n", what);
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

void FuzzWhitePages(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const bool singleFile = (data[0] & 1) != 0;
  std::string call, file;
  SplitInput(Bytes(data + 1, size - 1), 16, call, file);

  // The pure steps: cutting the record and taking its fields.
  std::string recordText;
  const WpLookupOutcome cut = CutRecordText(file, call, recordText);
  WpRecord record;
  if (cut == WpLookupOutcome::Found) {
    Require(recordText.compare(0, 2 + call.size(), "C~" + call) == 0, "record starts C~call");
    Require(recordText.back() == ' ' && recordText.find('\n') == std::string::npos,
            "record text is one line plus a blank");
    TakeWpFields(recordText, record);
    // The stored call: the record's text after "C~" up to its first blank.
    Require(record.call == recordText.substr(2, recordText.find(' ', 2) - 2),
            "found call is the stored call");
    if (call.find(' ') == std::string::npos)
      Require(record.call.compare(0, call.size(), call) == 0, "stored call begins with the call");
  }

  // The same through the file reader, naming included.
  ServeMemoryFile(file);
  Settings settings;
  settings.WpPath = "WP/";
  settings.WpFileMode = singleFile ? "S" : "N";
  WpRecord found;
  const WpLookupOutcome outcome = FindWpRecord(settings, call, &found);
  RestoreLinuxPlatform();
  std::string name;
  if (!WpFileName(settings, call, &name)) {
    Require(outcome == WpLookupOutcome::NoAnswer, "unnamed call gives no answer");
  } else if (file.size() <= MaxWpFileSize) {
    Require(outcome == cut, "reader agrees with the cut");
    if (outcome == WpLookupOutcome::Found) Require(found.call == record.call, "same record");
  } else {
    Require(outcome == WpLookupOutcome::NoAnswer, "oversized file gives no answer");
  }
  Require(CloseAllFiles() == 0, "file closed");

  ProgramState state;
  state.UserName = "Q1USR";
  SamDescription sam;
  std::string answer;
  LayoutCallAnswer(state, outcome, found, outcome == WpLookupOutcome::Found ? found.call : call,
                   sam, answer);
  if (outcome == WpLookupOutcome::NoAnswer) Require(answer.empty(), "no answer text");
  // Values cannot hold a line feed, so every line of the answer is whole.
  Require(LinesEndInCrLf(answer), "answer lines end in CR LF");
}

void FuzzSamReplies(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const std::uint8_t flags = data[0];
  std::string call, rest;
  SplitInput(Bytes(data + 1, size - 1), 12, call, rest);
  rest.resize(800, ' ');
  g_recordReply = rest.substr(0, 600);
  g_countyReply = rest.substr(600, 100);
  g_oldCallReply = rest.substr(700, 100);
  g_featureByte = flags;

  Platform().samInterrupt = FuzzedSam;
  Platform().currentYear = FixedYear;
  ProgramState state;
  FillMonthTable(state);
  state.UserName = "Q1USR";
  SamDetectAndGreet(state, state.UserName, state.SamEdition);
  SamReadFeatures(state);
  state.CallChanged = (flags & 0x10) != 0;
  Require(state.SamPresent, "the fuzzed API is present");

  for (const WpLookupOutcome outcome : {WpLookupOutcome::Found, WpLookupOutcome::NotFound}) {
    std::string described = call;
    SamDescription sam;
    SamDescribeCall(state, described, sam);
    Require(described.size() == call.size(), "call keeps its length");
    for (char c : described) Require(c < 'a' || c > 'z', "call is upper-cased");
    if (!sam.SamColumnText.empty()) {
      Require(LinesEndInCrLf(sam.SamColumnText), "SAM column lines end in CR LF");
      const std::string& mark = sam.SamDetails[7];
      Require(mark.size() >= 2 && mark[0] == ' ', "edit mark is number text");
    }
    std::string answer;
    LayoutCallAnswer(state, outcome, SampleRecord(), described, sam, answer);
    Require(!answer.empty(), "an answer for Found and NotFound");
    Require(LinesEndInCrLf(answer), "answer lines end in CR LF");
  }
  RestoreLinuxPlatform();
}

const FuzzTarget kFuzzTargets[] = {
    {"command_tail", FuzzCommandTail},
    {"config", FuzzConfiguration},
    {"white_pages", FuzzWhitePages},
    {"sam_replies", FuzzSamReplies},
};
const std::size_t kFuzzTargetCount = sizeof kFuzzTargets / sizeof kFuzzTargets[0];

}  // namespace kestro::fuzz
