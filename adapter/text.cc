/*
 * Small helpers for the text that passes between a host program and kestro, plus the process
 * setup. They clean a callsign, build kestro's arguments and adapt a reply's bytes to its reader.
 */
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "adapter/adapter.h"
#include "platform/platform.h"

namespace kestro::adapter {

// Works in place and stops at the first bad character, so on false the call may be partly
// upper-cased.
bool UpperCaseCall(std::string* call) {
  for (char& c : *call) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/';
    if (!ok) return false;
  }
  return !call->empty();
}

std::string CutUserCall(const std::string& hostCall) {
  // "q1abc-7" becomes "Q1ABC"; without a hyphen the whole text is taken.
  std::string call = hostCall.substr(0, hostCall.find('-'));
  if (call.size() > 10 || !UpperCaseCall(&call)) return std::string();
  return call;
}

std::vector<std::string> KestroArguments(const std::string& replyBase, const std::string& call,
                                         const std::string& request) {
  return {"@" + replyBase, "<" + call + ">", "*" + request};
}

std::string FbbPgOutput(const std::string& reply) {
  std::string out;
  out.reserve(reply.size() + 16);
  // Drops 1Ah bytes and doubles each dollar sign, so "$5" becomes "$$5".
  for (const char c : reply) {
    if (c == '\x1a') continue;
    if (c == '$') out += '$';
    out += c;
  }
  return out;
}

std::string CrLineEnds(const std::string& reply) {
  std::string out;
  out.reserve(reply.size());
  for (std::size_t i = 0; i < reply.size(); ++i) {
    // CR LF and a lone LF each become one CR, and a lone CR stays.
    if (reply[i] == '\r' && i + 1 < reply.size() && reply[i + 1] == '\n') {
      out += '\r';
      ++i;
    } else if (reply[i] == '\n') {
      out += '\r';
    } else {
      out += reply[i];
    }
  }
  return out;
}

bool WriteAll(int fd, const std::string& bytes) { return WriteBytes(fd, bytes) == 0; }

// An inherited ignored SIGCHLD would lose children's exit statuses, and an ignored SIGPIPE turns a
// broken pipe into a write error.
void PrepareProcess() {
  (void)::signal(SIGCHLD, SIG_DFL);
  (void)::signal(SIGPIPE, SIG_IGN);
  // umask can only be read by setting it; 077 ends up as 007.
  const mode_t mask = ::umask(0);
  (void)::umask(mask & ~static_cast<mode_t>(S_IRWXG));
}

}  // namespace kestro::adapter
