#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "adapter/adapter.h"

namespace kestro::adapter {
namespace {

// Facility daemon (3), priority err (3).
constexpr int kPriority = 3 * 8 + 3;
constexpr std::size_t kMaxLogText = 900;

// The text with control bytes as "?" and at most kMaxLogText bytes: one
// line of the journal, whatever a user or a file put in it.
std::string LogText(const std::string& text) {
  std::string out;
  for (const char c : text.substr(0, kMaxLogText)) {
    const auto byte = static_cast<unsigned char>(c);
    out += byte < 0x20 || byte == 0x7F ? '?' : c;
  }
  return out;
}

}  // namespace

void SysopLine(const std::string& program, const std::string& text) {
  const std::string line = LogText(text);
  if (::isatty(STDERR_FILENO) == 1) (void)WriteAll(STDERR_FILENO, program + ": " + line + "\n");
  // The classic syslog form; the C locale (never changed here) names the
  // month in English.
  char stamp[32] = "";
  const time_t now = ::time(nullptr);
  tm local{};
  if (::localtime_r(&now, &local) != nullptr)
    (void)::strftime(stamp, sizeof stamp, "%b %e %T ", &local);
  const std::string message = "<" + std::to_string(kPriority) + ">" + stamp + program + "[" +
                              std::to_string(::getpid()) + "]: " + line;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(kSysopLogSocket);
  if (length >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, kSysopLogSocket, length);
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  // Never waits: a stalled log must not hold up the BBS.
  (void)::sendto(fd, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::close(fd);
}

}  // namespace kestro::adapter
