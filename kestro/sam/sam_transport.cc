// The socket transport of the SAM client (sam/sam_api.h): the run's budget,
// its kept connection and the frames of samapi/frame.h.
#include <cstdint>
#include <string>

#include "kestro/sam/sam_api.h"
#include "platform/local_socket.h"
#include "platform/platform.h"
#include "samapi/frame.h"
#include "samapi/location.h"

namespace kestro {
namespace {

// The time all the exchanges of one run may take together.
constexpr std::int64_t kRunBudgetMs = 2000;

bool g_timedOut = false;
// The socket found missing in this run; empty when none was.
std::string g_missingSocket;
std::int64_t g_budgetEnd = -1;  // -1 until the run's first exchange
// The connection kept for the run, and the socket it goes to; -1 when none
// is open.
int g_connection = -1;
std::string g_connectionPath;
// The directory check of this run: 0 not made, 1 trusted, -1 refused.
int g_directoryTrust = 0;

// Opens a new connection into g_connection.
SocketStep OpenConnection(const std::string& path, std::int64_t deadline) {
  int fd = -1;
  const SocketStep step = ConnectLocalSocket(path, deadline, &fd);
  if (step != SocketStep::kDone) return step;
  g_connection = fd;
  g_connectionPath = path;
  return SocketStep::kDone;
}

void DropConnection() {
  if (g_connection >= 0) Platform().close(g_connection);
  g_connection = -1;
}

SocketStep Exchange(const std::string& path, const std::string& frame, std::string* answer,
                    std::int64_t deadline) {
  if (g_connection >= 0 && g_connectionPath != path) DropConnection();
  const bool kept = g_connection >= 0;
  if (!kept) {
    const SocketStep opened = OpenConnection(path, deadline);
    if (opened != SocketStep::kDone) return opened;
  }
  SocketStep step = SendAll(g_connection, frame, deadline);
  if (step == SocketStep::kDone) step = ReceiveAll(g_connection, answer, deadline);
  if (step == SocketStep::kUndelivered && kept) {
    // The kept connection had been closed by the peer: once more, afresh.
    DropConnection();
    step = OpenConnection(path, deadline);
    if (step == SocketStep::kDone) step = SendAll(g_connection, frame, deadline);
    if (step == SocketStep::kDone) step = ReceiveAll(g_connection, answer, deadline);
  }
  return step;
}

bool DirectoryTrustedThisRun() {
  if (g_directoryTrust == 0) g_directoryTrust = DirectoryTrusted(samapi::ApiDirectory()) ? 1 : -1;
  return g_directoryTrust > 0;
}

}  // namespace

void SamSocketInterrupt(std::uint16_t* ax, const std::string& request, std::string* buffer) {
  if (g_timedOut) return;
  const std::int64_t now = Platform().monotonicMs();
  if (g_budgetEnd < 0) g_budgetEnd = now + kRunBudgetMs;
  if (now >= g_budgetEnd) {
    g_timedOut = true;
    return;
  }
  const std::int64_t deadline = g_budgetEnd;
  if (request.size() > samapi::kMaxFieldBytes || buffer->size() > samapi::kMaxFieldBytes) return;
  if (!DirectoryTrustedThisRun()) return;
  const std::string path = samapi::SocketPath(static_cast<std::uint8_t>(*ax >> 8));
  if (path == g_missingSocket) return;

  const std::string frame = samapi::EncodeRequestFrame({*ax, request, *buffer});
  std::string answer(2 + buffer->size(), '\0');
  const SocketStep step = Exchange(path, frame, &answer, deadline);
  if (step == SocketStep::kTimedOut) g_timedOut = true;
  if (step == SocketStep::kMissing) g_missingSocket = path;
  if (step != SocketStep::kDone) {
    DropConnection();
    return;
  }
  std::size_t used = 0;
  samapi::ParseAnswerFrame(answer.data(), answer.size(), buffer->size(), ax, buffer, &used);
}

void CloseSamConnection() { DropConnection(); }

void ResetSamSocket() {
  DropConnection();
  g_timedOut = false;
  g_missingSocket.clear();
  g_budgetEnd = -1;
  g_directoryTrust = 0;
}

}  // namespace kestro
