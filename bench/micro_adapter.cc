// Micro-benchmarks of the adapters' probe after a call lookup (SamdAnswers):
// from samd's answer table, from a presence answer on its socket, and with
// samd stopped (no socket).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "adapter/samd.h"
#include "micro_support.h"
#include "samapi/frame.h"
#include "samapi/table.h"

namespace kestro::bench {
namespace {

// SAMAPI_DIR for the benchmark's time.
struct SamdDirectory {
  // The member dir is constructed before this body runs, so its path already exists here. On
  // destruction the variable is unset first, and only then is the directory taken away.
  SamdDirectory() { ::setenv("SAMAPI_DIR", dir.path.c_str(), 1); }
  ~SamdDirectory() { ::unsetenv("SAMAPI_DIR"); }
  SamdDirectory(const SamdDirectory&) = delete;
  SamdDirectory& operator=(const SamdDirectory&) = delete;
  MicroDirectory dir;
};

void BM_SamdAnswersFromTheTable(benchmark::State& bm) {
  SamdDirectory samd;
  const int fd = ::open((samd.dir.path + "/samapi-99.table").c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  samapi::TableBuilder builder(fd);
  if (!builder.Finish(0, "EDITION    ")) bm.SkipWithError("cannot make the table");
  ::close(fd);
  for (auto _ : bm) {
    // A fresh error string for each probe keeps text from one iteration out of the next; its
    // construction is part of the measured time.
    std::string error;
    benchmark::DoNotOptimize(adapter::SamdAnswers(&error));
  }
}
BENCHMARK(BM_SamdAnswersFromTheTable);

// A socket that answers every presence check as samd does, one
// connection at a time.
void BM_SamdAnswersOnTheSocket(benchmark::State& bm) {
  SamdDirectory samd;
  const std::string path = samd.dir.path + "/samapi-99.sock";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // Listening starts before the thread and the timed loop, so a probe that connects before the
  // first accept waits in the backlog instead of being refused.
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0)
    bm.SkipWithError("cannot listen");
  std::atomic<bool> stop{false};
  std::thread server([&] {
    // Encoded once, outside the loop, so that the measured exchange does not include building the
    // answer.
    const std::string answer = samapi::EncodeAnswerFrame(0x9901, "");
    while (!stop) {
      pollfd p{listener, POLLIN, 0};
      // The 50 ms limit brings the thread back to test stop when no connection comes. A bare
      // accept would block after the last probe and the join would never return.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      char frame[64];
      // Whatever bytes arrive in one recv count as the request; they are not examined.
      // MSG_NOSIGNAL turns a client that has already closed into a failed send, where SIGPIPE
      // would end the whole benchmark.
      if (::recv(fd, frame, sizeof frame, 0) > 0)
        (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(fd);
    }
  });
  for (auto _ : bm) {
    std::string error;
    benchmark::DoNotOptimize(adapter::SamdAnswers(&error));
  }
  // The flag must be set before the join, and the listener closed after it, because the thread
  // polls that descriptor until it ends.
  stop = true;
  server.join();
  ::close(listener);
}
BENCHMARK(BM_SamdAnswersOnTheSocket);

// The directory is fresh and empty, so the probe has neither a table to open nor a socket to
// connect to.
void BM_SamdAnswersWithSamdStopped(benchmark::State& bm) {
  SamdDirectory samd;
  for (auto _ : bm) {
    std::string error;
    benchmark::DoNotOptimize(adapter::SamdAnswers(&error));
  }
}
BENCHMARK(BM_SamdAnswersWithSamdStopped);

}  // namespace
}  // namespace kestro::bench
