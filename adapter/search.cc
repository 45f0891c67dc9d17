/*
 * Turns a search line into reply text by way of one request and answer on samd's socket.
 * SearchReply parses the line first and hands only usable searches to AskSamd, which sends the
 * line as it came. The answer is read in two parts, because the fixed header tells how long the
 * text is.
 */
#include "adapter/search.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "adapter/samd.h"
#include "platform/local_socket.h"
#include "platform/platform.h"
#include "samapi/frame.h"
#include "samapi/location.h"
#include "search/query.h"

namespace kestro::adapter {
namespace {

// samd's answer text; false with `*error` when there is none.
bool AskSamd(const std::string& line, std::size_t limit, int timeoutMs, std::string* text,
             std::string* error) {
  const std::int64_t deadline = Platform().monotonicMs() + timeoutMs;
  const std::uint8_t id = SamdMultiplexId();
  int fd = -1;
  if (!ConnectSamd(deadline, &fd, error)) return false;
  // The limit travels in one byte, so 300 is sent as 255 instead of wrapping to 44.
  const std::string frame = samapi::EncodeSearchRequestFrame(
      id, static_cast<std::uint8_t>(std::min<std::size_t>(limit, 255)), line);
  // The answer: AX, the text's length, then the text.
  std::string answer(4, '\0');
  std::string body;
  errno = 0;
  SocketStep step = SendAll(fd, frame, deadline);
  const char* what = "cannot send to samd on";
  if (step == SocketStep::kDone) {
    what = "samd closed the connection unanswered on";
    errno = 0;
    step = ReceiveAll(fd, &answer, deadline);
  }
  if (step == SocketStep::kDone) {
    errno = 0;
    // The header's second word sizes the body, at most 65535 bytes, and the read must fill it; a
    // peer that closes early fails the step.
    body.resize(samapi::ReadWord(answer.data() + 2));
    step = ReceiveAll(fd, &body, deadline);
  }
  Platform().close(fd);
  if (step != SocketStep::kDone) {
    *error = SamdStepError(step, what, samapi::SocketPath(id));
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
  // Other kinds get the help text without contacting samd, and `*error` stays empty.
  if (query.kind != SearchKind::kFields && query.kind != SearchKind::kPattern) return kSearchHelp;
  std::string text;
  if (!AskSamd(line, limit, timeoutMs, &text, error))
    return std::string(kSearchNotAvailableLine) + "\n";
  return text;
}

}  // namespace kestro::adapter
