/*
 * Turns the words a user typed into one kind of request and produces the text sent back.
 * ClassifyRequest joins and screens the words, tries help, info, goodbye and search in turn, and
 * leaves the rest to BaseCall, which gives a bare call or an empty string. AnswerRequest takes the
 * result to kestro, a help file or the search; when kestro or the help file fails, the user gets a
 * fixed line and SysopLine the reason. The settings' samd values travel through this process's
 * environment, so they are set before samd is asked.
 */
#include <string>
#include <vector>

#include <cstdlib>

#include "adapter/adapter.h"
#include "adapter/samd.h"
#include "adapter/search.h"
#include "common/text.h"

namespace kestro::adapter {
namespace {

constexpr std::size_t kMaxHelpBytes = std::size_t{32} * 1024;
constexpr std::size_t kMaxCallBytes = 10;

// The tail must leave something in front of it: "/P" alone does not end with "/P" here, so a mark
// is never cut down to an empty call.
bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() > tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The call without "-0" to "-15".
std::string WithoutSsid(const std::string& call) {
  const std::size_t dash = call.rfind('-');
  if (dash == std::string::npos) return call;
  const std::string ssid = call.substr(dash + 1);
  if (ssid.empty() || ssid.size() > 2 || !IsDigit(ssid[0]) ||
      (ssid.size() == 2 && !IsDigit(ssid[1])))
    return call;
  // Two digits must be 10 to 15: "-15" goes, while "-16" fails on its second digit and "-01" on
  // its first, and the call comes back whole.
  if (ssid.size() == 2 && (ssid[0] != '1' || ssid[1] > '5')) return call;
  return call.substr(0, dash);
}

// The call without one portable mark: /P, /M, /MM, /QRP or /digit.
std::string WithoutPortable(const std::string& call) {
  for (const char* mark : {"/P", "/M", "/MM", "/QRP"}) {
    if (EndsWith(call, mark)) return call.substr(0, call.size() - std::string(mark).size());
  }
  if (call.size() > 2 && call[call.size() - 2] == '/' && IsDigit(call.back()))
    return call.substr(0, call.size() - 2);
  return call;
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t begin = text.find_first_not_of(' ', at);
    if (begin == std::string::npos) break;
    std::size_t end = text.find(' ', begin);
    if (end == std::string::npos) end = text.size();
    words.push_back(text.substr(begin, end - begin));
    at = end;
  }
  return words;
}

// samd's socket as kestro finds it, with the settings' SAMAPI.
void UseSettingsSamapi(const AdapterSettings& settings) {
  // Overwrites the variable for the whole process; an empty setting leaves the inherited value in
  // force.
  if (!settings.samapi.empty()) ::setenv("SAMAPI", settings.samapi.c_str(), 1);
  if (!settings.samapiDir.empty()) ::setenv("SAMAPI_DIR", settings.samapiDir.c_str(), 1);
}

// The line that tells the user a call's answer has no licence data, when
// samd does not answer; empty when it does.
std::string NoLicenceDataNotice(const AdapterSettings& settings, const char* program) {
  UseSettingsSamapi(settings);
  std::string error;
  if (SamdAnswers(&error)) return std::string();
  SysopLine(program, "lookups have no licence data: " + error);
  return std::string(kNoLicenceDataLine) + "\r\n";
}

}  // namespace

std::string BaseCall(const std::string& word) {
  std::string call = UpperCased(word);
  // The SSID goes first because it stands last: "Q1ABC/P-5" becomes "Q1ABC/P", and only then is
  // "/P" at the end.
  call = WithoutSsid(call);
  // Every portable mark, so that a base call is its own base call.
  for (std::string bare = WithoutPortable(call); bare != call; bare = WithoutPortable(call))
    call = bare;
  // Measured after the cuts, so "Q1ABC/QRP-15" passes with 12 bytes typed and 5 left.
  if (call.size() > kMaxCallBytes || !UpperCaseCall(&call)) return std::string();
  if (call.front() == '/' || call.back() == '/') return std::string();
  const bool digit = call.find_first_of("0123456789") != std::string::npos;
  const bool letter = call.find_first_not_of("0123456789/") != std::string::npos;
  return digit && letter ? call : std::string();
}

Request ClassifyRequest(const std::vector<std::string>& words) {
  std::string joined;
  for (const std::string& word : words) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  std::string line;
  for (const char c : joined) {
    const auto byte = static_cast<unsigned char>(c);
    // Line ends are dropped without a blank in their place; another control byte refuses the whole
    // request.
    if (byte == '\r' || byte == '\n') continue;
    if (byte < 0x20 || byte == 0x7F) return {RequestKind::kOther, std::string()};
    line += c;
  }
  if (line.size() > kMaxRequestBytes) return {RequestKind::kOther, std::string()};
  TrimBlanks(&line);
  std::vector<std::string> parts = Words(UpperCased(line));
  if (parts.empty()) return {RequestKind::kEmpty, std::string()};
  // Only a WP with something after it is skipped. It is taken from both forms: parts, in upper
  // case, is compared below, while line keeps the user's case for the search.
  if (parts.size() > 1 && parts[0] == "WP") {
    parts.erase(parts.begin());
    line.erase(0, 2);
    TrimBlanks(&line);
  }
  const std::string& first = parts[0];
  if (first == "?" || first == "H" || first == "HELP") return {RequestKind::kHelp, "?"};
  if (first == "I" || first == "INFO") return {RequestKind::kInfo, "I"};
  if (parts.size() == 1 && (first == "B" || first == "BYE" || first == "Q"))
    return {RequestKind::kGoodbye, std::string()};
  // Needs the whole line, so it comes before the step that looks at the first word only.
  if (ParseSearchRequest(line).kind != SearchKind::kNone) return {RequestKind::kSearch, line};
  std::string call = BaseCall(first);
  if (call.empty()) return {RequestKind::kOther, std::string()};
  return {RequestKind::kCall, std::move(call)};
}

bool ReadHelpText(const AdapterSettings& settings, UserPath path, std::string* text,
                  std::string* error) {
  // Read into a local first, so a failed read leaves the caller's text as it was.
  std::string bytes;
  if (!ReadRegularFile(settings.help[static_cast<int>(path)], kMaxHelpBytes, &bytes, error))
    return false;
  text->clear();
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The CR of a CR LF pair is skipped and its LF writes both bytes; a lone CR or LF also becomes
    // a full pair.
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    if (bytes[i] == '\r' || bytes[i] == '\n') {
      *text += "\r\n";
    } else {
      *text += bytes[i];
    }
  }
  if (!text->empty() && text->back() != '\n') *text += "\r\n";
  return true;
}

std::string AnswerRequest(const AdapterSettings& settings, const char* program, UserPath path,
                          const std::string& call, const Request& request) {
  std::string reply;
  std::string error;
  bool ok = false;
  switch (request.kind) {
    case RequestKind::kHelp:
      ok = settings.help[static_cast<int>(path)].empty()
               ? AskKestro(settings, call, request.text, &reply, &error)
               : ReadHelpText(settings, path, &reply, &error);
      break;
    case RequestKind::kCall:
      // samd is asked only once kestro has replied; a failure falls through to the common error
      // path with ok still false.
      if (AskKestro(settings, call, request.text, &reply, &error))
        return NoLicenceDataNotice(settings, program) + reply;
      break;
    case RequestKind::kInfo:
      ok = AskKestro(settings, call, request.text, &reply, &error);
      break;
    case RequestKind::kSearch:
      UseSettingsSamapi(settings);
      reply =
          SearchReply(request.text,
                      path == UserPath::kMail ? kMailSearchLimit : kInteractiveSearchLimit, &error);
      // Its own line when samd did not answer.
      if (!error.empty()) SysopLine(program, error);
      // A search's text is returned even with an error set, so it does not pass through the fixed
      // line below.
      return reply;
    case RequestKind::kGoodbye:
    case RequestKind::kEmpty:
    case RequestKind::kOther:
      ok = AskKestro(settings, call, std::string(), &reply, &error);
      break;
  }
  if (ok) return reply;
  SysopLine(program, error);
  return std::string(kNotAvailableLine) + "\r\n";
}

Host PgHostOfCall(const std::string& hostCall, Host configured) {
  if (configured != Host::kAuto) return configured;
  const std::size_t dash = hostCall.rfind('-');
  // Digits alone after the last dash, of whatever value: "Q1USR-99" counts, "Q1USR-" does not.
  const bool ssid = dash != std::string::npos && dash + 1 < hostCall.size() &&
                    hostCall.find_first_not_of("0123456789", dash + 1) == std::string::npos;
  return ssid ? Host::kFbb : Host::kLinBpq;
}

}  // namespace kestro::adapter
