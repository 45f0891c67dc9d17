// Load for kestro-web (bench/web_bench.py): CLIENTS threads each send
// REQUESTS GETs of TARGET to 127.0.0.1:PORT, one connection a request, as
// a browser or a logger script without keep-alive does, and time each from
// connect to the server's close. Prints one line of JSON: the count, the
// failures (no connection, or an answer other than 200), and p50, p99 and
// the longest, in ms.
//   kestro_web_load PORT TARGET CLIENTS REQUESTS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

double NowMs() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One request; false when it failed or was not answered 200.
bool Ask(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size());
  std::string answer;
  char buffer[16384];
  while (ok) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ok && answer.rfind("HTTP/1.1 200 ", 0) == 0;
}

double Percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto at = static_cast<std::size_t>(std::lround(p * static_cast<double>(sorted.size() - 1)));
  return sorted[std::min(at, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    (void)std::fputs("usage: kestro_web_load PORT TARGET CLIENTS REQUESTS\n", stderr);
    return 2;
  }
  const int port = static_cast<int>(std::strtol(argv[1], nullptr, 10));
  const std::string target = argv[2];
  const int clients = static_cast<int>(std::strtol(argv[3], nullptr, 10));
  const int requests = static_cast<int>(std::strtol(argv[4], nullptr, 10));
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::vector<std::vector<double>> times(static_cast<std::size_t>(clients));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  const double start = NowMs();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      for (int i = 0; i < requests; ++i) {
        const double t0 = NowMs();
        if (!Ask(port, request)) ++failures;
        times[static_cast<std::size_t>(c)].push_back(NowMs() - t0);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const double seconds = (NowMs() - start) / 1000;
  std::vector<double> all;
  for (const auto& t : times) all.insert(all.end(), t.begin(), t.end());
  std::sort(all.begin(), all.end());
  (void)std::printf(
      "{\"target\":\"%s\",\"clients\":%d,\"requests\":%zu,\"failures\":%d,\"per_second\":%.0f,"
      "\"p50_ms\":%.2f,\"p99_ms\":%.2f,\"max_ms\":%.2f}\n",
      target.c_str(), clients, all.size(), failures.load(),
      static_cast<double>(all.size()) / seconds, Percentile(all, 0.5), Percentile(all, 0.99),
      all.empty() ? 0 : all.back());
  return failures.load() == 0 ? 0 : 1;
}
