#include "adapter/search.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "kestro/sam/sam.h"
#include "platform/local_socket.h"
#include "platform/platform.h"
#include "samapi/frame.h"
#include "samapi/location.h"
#include "search/query.h"

namespace kestro::adapter {
namespace {

// What a failed step of the exchange tells the sysop.
std::string StepError(SocketStep step, const char* what) {
  if (step == SocketStep::kTimedOut) return "samd took too long";
  return std::string(what) + (errno != 0 ? std::string(": ") + std::strerror(errno) : "");
}

}  // namespace

bool ConnectSamd(std::int64_t deadline, int* fd, std::uint8_t* id, std::string* error) {
  const std::string dir = samapi::ApiDirectory();
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    *error = "no samd directory " + dir;
    return false;
  }
  if (!OwnerTrusted(st, SamTrustedOwners())) {
    *error = dir + " is not trusted (its owner is neither root, samd nor this user)";
    return false;
  }
  *id = SamMultiplexIdFromText(EnvironmentText("SAMAPI"));
  const std::string path = samapi::SocketPath(*id);
  errno = 0;
  const SocketStep step = ConnectLocalSocket(path, deadline, fd);
  if (step == SocketStep::kDone) return true;
  *error = StepError(step, ("cannot connect to " + path).c_str());
  return false;
}

namespace {

// samd's answer text; false with `*error` when there is none.
bool AskSamd(const std::string& line, std::size_t limit, int timeoutMs, std::string* text,
             std::string* error) {
  const std::int64_t deadline = Platform().monotonicMs() + timeoutMs;
  int fd = -1;
  std::uint8_t id = 0;
  if (!ConnectSamd(deadline, &fd, &id, error)) return false;
  const std::string frame = samapi::EncodeSearchRequestFrame(
      id, static_cast<std::uint8_t>(std::min<std::size_t>(limit, 255)), line);
  // The answer: AX, the text's length, then the text.
  std::string answer(4, '\0');
  std::string body;
  errno = 0;
  SocketStep step = SendAll(fd, frame, deadline);
  const char* what = "cannot send to samd";
  if (step == SocketStep::kDone) {
    what = "samd closed the connection unanswered";
    errno = 0;
    step = ReceiveAll(fd, &answer, deadline);
  }
  if (step == SocketStep::kDone) {
    errno = 0;
    body.resize(samapi::ReadWord(answer.data() + 2));
    step = ReceiveAll(fd, &body, deadline);
  }
  Platform().close(fd);
  if (step != SocketStep::kDone) {
    *error = StepError(step, what);
    return false;
  }
  answer += body;
  std::uint16_t ax = 0;
  std::size_t used = 0;
  if (samapi::ParseSearchAnswerFrame(answer.data(), answer.size(), &ax, text, &used) ==
      samapi::FrameState::kComplete)
    return true;
  *error = "samd's answer does not read as a search answer";
  return false;
}

}  // namespace

std::string SearchReply(const std::string& line, std::size_t limit, std::string* error,
                        int timeoutMs) {
  error->clear();
  const SearchQuery query = ParseSearchRequest(line);
  if (query.kind != SearchKind::kFields && query.kind != SearchKind::kPattern) return kSearchHelp;
  std::string text;
  if (!AskSamd(line, limit, timeoutMs, &text, error))
    return std::string(kSearchNotAvailableLine) + "\n";
  return text;
}

}  // namespace kestro::adapter
