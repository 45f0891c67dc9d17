/*
 * Finds samd through the environment, connects to its local socket and probes whether it answers.
 * ConnectSamd checks the directory before it tries the socket, and the probe looks at the answer
 * table first, so the socket counts only when the table has not settled the matter. Failed socket
 * steps are worded by SamdStepError, which reads errno, so errno is zeroed before each step to
 * keep a stale cause out of the message.
 */
#include "adapter/samd.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "kestro/sam/sam.h"
#include "platform/platform.h"
#include "samapi/api.h"
#include "samapi/frame.h"
#include "samapi/location.h"
#include "samapi/table.h"

namespace kestro::adapter {

std::uint8_t SamdMultiplexId() { return SamMultiplexIdFromText(EnvironmentText("SAMAPI")); }

std::string SamdStepError(SocketStep step, const std::string& what, const std::string& path) {
  if (step == SocketStep::kTimedOut) return "samd took too long on " + path;
  // A read that found nothing yet before the peer closed is no cause.
  const bool cause = errno != 0 && errno != EAGAIN && errno != EWOULDBLOCK;
  return what + " " + path + (cause ? std::string(": ") + std::strerror(errno) : "");
}

bool ConnectSamd(std::int64_t deadline, int* fd, std::string* error) {
  const std::string dir = samapi::ApiDirectory();
  const std::string path = samapi::SocketPath(SamdMultiplexId());
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = "no samd directory " + dir + " for " + path;
    return false;
  }
  if (!OwnerTrusted(st, SamTrustedOwners())) {
    *error = dir + " is not trusted (its owner is neither root, samd nor this user)";
    return false;
  }
  errno = 0;
  const SocketStep step = ConnectLocalSocket(path, deadline, fd);
  if (step == SocketStep::kDone) return true;
  *error = SamdStepError(step, "cannot connect to", path);
  return false;
}

bool SamdAnswers(std::string* error, int timeoutMs) {
  // One absolute deadline covers connecting, sending and receiving, so a slow step leaves less
  // time for the next.
  const std::int64_t deadline = Platform().monotonicMs() + timeoutMs;
  const std::uint8_t id = SamdMultiplexId();
  samapi::TableReader table;
  // Zero or EINVAL ends the probe here; another error, such as a missing file, falls through to
  // the socket.
  const int opened = samapi::OpenTrustedTable(samapi::TablePath(id), &table);
  if (opened == 0) return true;
  if (opened == EINVAL) {
    *error = "samd's answer table " + samapi::TablePath(id) + " does not check out";
    return false;
  }
  int fd = -1;
  if (!ConnectSamd(deadline, &fd, error)) return false;
  // The id fills the high byte: id 99h asks with AX 9900h.
  const auto asked = static_cast<std::uint16_t>(id << 8 | samapi::kPresenceCheck);
  std::string answer(2, '\0');
  errno = 0;
  SocketStep step =
      SendAll(fd, samapi::EncodeRequestFrame({asked, std::string(), std::string()}), deadline);
  const char* what = "cannot send to samd on";
  if (step == SocketStep::kDone) {
    what = "samd closed the connection unanswered on";
    errno = 0;
    step = ReceiveAll(fd, &answer, deadline);
  }
  Platform().close(fd);
  const std::string path = samapi::SocketPath(id);
  if (step != SocketStep::kDone) {
    *error = SamdStepError(step, what, path);
    return false;
  }
  // AX 9901h passes, while 9900h fails on its low byte and 0001h on its high byte.
  const std::uint16_t ax = samapi::ReadWord(answer.data());
  if ((ax & 0xFF) == samapi::kPresent && (ax >> 8) != 0) return true;
  *error = "samd on " + path + " does not pass the presence check";
  return false;
}

}  // namespace kestro::adapter
