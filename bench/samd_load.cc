// Load client for bench/samd_bench.sh.
//
//   samd_load exchange SOCKET CALLS CLIENTS SECONDS [kept]
//       CLIENTS threads, each doing whole exchanges (connect, one 04h
//       request, read the answer, close) for SECONDS; prints exchanges a
//       second and latency percentiles. With `kept` each client keeps one
//       connection and sends its exchanges on it one after another.
//   samd_load crowd SOCKET CALLS HOSTILE SECONDS
//       HOSTILE threads, each on a connection of its own, send batches of
//       ten of the widest searches in one write and read their answers,
//       while one client does lookups and another narrow searches
//       ("S SAMPLE"), each on a fresh connection, for SECONDS after a
//       second of warming up; prints the probes' latency percentiles and
//       the hostile answers.
//   samd_load lookup DATABASE CALLS COUNT
//       COUNT record requests answered in process from the database's
//       answer table; prints microseconds a lookup.
//   samd_load search SOCKET COUNT LINE
//       COUNT callbook searches of LINE, one after another, each on a
//       connection of its own as an adapter makes it; prints latency
//       percentiles and the answer's number of lines.
//   samd_load update DATABASE DAILY...
//       Applies the dailies in process (samd update's transaction, without
//       the writer lock), then remakes the answer table from the old one as
//       samd update does, then writes it whole as an import does; prints
//       the seconds of each (merged=0 when the old table could not serve).
//
// CALLS is a file of call signs, one a line (bench/uls_generate.py writes
// calls.txt). Every answer is checked for its call.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kestro/sam/sam.h"
#include "samapi/answer.h"
#include "samapi/frame.h"
#include "samapi/table.h"
#include "samd/canada.h"
#include "samd/table.h"
#include "samd/update.h"

namespace {

using Clock = std::chrono::steady_clock;

// Writes with a single call and treats a short write like a failed one: the process leaves at once
// with status 3, running no destructors and joining no threads. The run functions return 0 or 1
// and usage gives 2, so 3 stands apart.
void Print(int fd, const std::string& text) {
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::_Exit(3);
}

// The value is rounded as printf does, so Fixed(1234.56, 0) gives "1235". "?" stands in when
// snprintf reports an error.
std::string Fixed(double v, int decimals) {
  char text[64];
  const int n = std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string("?");
}

// Takes the text only when strtol consumes the whole of it: "12" gives 12, while "12x" and an
// empty text give -1. main tests for a number above zero, so bad text, zero and negative numbers
// are refused by the same test.
long Number(const char* text) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  return end != text && *end == '\0' ? v : -1;
}

// A file that cannot be opened gives an empty list, which the callers treat as a failure. Lines
// are kept byte for byte except for the line feed, so a trailing blank or CR would become part of
// the call asked for and compared.
std::vector<std::string> ReadCalls(const char* path) {
  std::vector<std::string> calls;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) calls.push_back(line);
  return calls;
}

std::string RecordRequest(const std::string& call) { return kestro::SamCallLookupRequest(call); }

// Returns a connected descriptor that the caller must close, or -1 with nothing left open. The
// connect blocks, so time spent waiting for the server to take the connection counts in the
// latencies measured around this call.
int Connect(const sockaddr_un& addr) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One exchange on `fd`; true when the whole answer came and holds the call.
bool ExchangeOn(int fd, const std::string& frame, const std::string& call, int timeoutMs = 2000) {
  // MSG_NOSIGNAL turns a write to a connection the server has closed into an error return; without
  // it SIGPIPE would end the whole load run. A partly sent frame counts as a failure and is not
  // continued.
  bool ok =
      ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
  // An answer is AX in two bytes and then the buffer. It counts as whole at exactly 2 +
  // kMaxBufferBytes bytes, so the request's buffer must be that long or the loop waits until the
  // timeout.
  char answer[2 + samapi::kMaxBufferBytes];
  std::size_t got = 0;
  while (ok && got < sizeof answer) {
    pollfd p{fd, POLLIN, 0};
    // The timeout applies to one wait, not to the exchange: an answer that arrives in pieces
    // starts a new wait of `timeoutMs` after each piece.
    if (::poll(&p, 1, timeoutMs) <= 0) {
      ok = false;
      break;
    }
    const ssize_t n = ::recv(fd, answer + got, sizeof answer - got, 0);
    // A close or error leaves `ok` true here; the length test in the return is what turns the cut
    // answer into a failure.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  // The record starts at offset 40 of the buffer, which is byte 42 of the answer behind AX. The
  // comparison covers just the length of the call asked for, so the padding after it is not looked
  // at.
  return ok && got == sizeof answer && std::memcmp(answer + 2 + 40, call.data(), call.size()) == 0;
}

// The threads share the calls and frames for reading and count failures in an atomic, while each
// writes latencies to a vector of its own. The vectors are merged after the joins, so recording a
// latency needs no lock.
int RunExchanges(const char* socketPath, const char* callsPath, int clients, double seconds,
                 bool kept) {
  const std::vector<std::string> calls = ReadCalls(callsPath);
  if (calls.empty()) return 1;
  std::vector<std::string> frames;
  // The frames are encoded before the clock starts, so building a request is not part of the
  // measured latency. frames[k] belongs to calls[k]; the threads use one index for both.
  for (const std::string& call : calls) {
    samapi::Exchange ex;
    ex.ax = 0x9901;
    ex.request = RecordRequest(call);
    ex.buffer = std::string(600, ' ');
    frames.push_back(samapi::EncodeRequestFrame(ex));
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // `addr` is zeroed and one byte less than the field is copied, so the path stays terminated. A
  // longer path is cut, and the connect then goes to the cut name.
  std::strncpy(addr.sun_path, socketPath, sizeof addr.sun_path - 1);
  std::atomic<long> failures{0};
  std::vector<std::vector<float>> latencies(clients);
  const auto start = Clock::now();
  const auto end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&, t]() {
      std::vector<float>& mine = latencies[t];
      // Room for 1,048,576 latencies, 4 MiB a thread, is taken up front so that the vector does
      // not reallocate and copy during the run until a client passes that count.
      mine.reserve(1 << 20);
      // Spreads the starting points so that the clients do not ask for the same call in step. With
      // 1000 calls, client 0 starts at index 0, client 1 at 919 and client 2 at 838.
      std::size_t i = static_cast<std::size_t>(t) * 7919;
      int fd = -1;
      while (Clock::now() < end) {
        const std::size_t k = i++ % calls.size();
        const auto t0 = Clock::now();
        // The clock is already running, so the connect is part of the latency. With `kept` that
        // holds for the first exchange and for the one after a failure; the others reuse the open
        // connection.
        if (fd < 0) fd = Connect(addr);
        const bool ok = fd >= 0 && ExchangeOn(fd, frames[k], calls[k]);
        if (!ok) ++failures;
        // A failed connection is closed even with `kept`: the rest of a late answer could still
        // arrive on it and would be read as the start of the next one.
        if ((!ok || !kept) && fd >= 0) {
          ::close(fd);
          fd = -1;
        }
        mine.push_back(std::chrono::duration<float, std::micro>(Clock::now() - t0).count());
      }
      if (fd >= 0) ::close(fd);
    });
  }
  for (auto& th : threads) th.join();
  // Taken after the joins, because an exchange begun just before `end` still finishes and is
  // counted. The rate divides by this real time rather than by the seconds asked for.
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<float> all;
  for (auto& v : latencies) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  // Takes the element at p times the count, rounded down: with 200 latencies p50 is index 100, the
  // 101st smallest. The vector must be sorted, and the bound keeps the index on the last element
  // at most.
  auto pct = [&](double p) {
    return all.empty() ? 0.0
                       : all[std::min(all.size() - 1, static_cast<std::size_t>(p * all.size()))];
  };
  // The sum is a double because adding many small floats to a large float total would round part
  // of them away.
  double sum = 0;
  for (float v : all) sum += v;
  Print(1, "clients=" + std::to_string(clients) + " exchanges=" + std::to_string(all.size()) +
               " failures=" + std::to_string(failures.load()) + " seconds=" + Fixed(elapsed, 2) +
               " rate=" + Fixed(all.size() / elapsed, 0) + " mean_us=" +
               Fixed(all.empty() ? 0.0 : sum / all.size(), 1) + " p50_us=" + Fixed(pct(0.50), 1) +
               " p99_us=" + Fixed(pct(0.99), 1) + " p999_us=" + Fixed(pct(0.999), 1) +
               " max_us=" + Fixed(all.empty() ? 0.0 : all.back(), 1) + "\n");
  return failures.load() == 0 ? 0 : 1;
}

// Runs the searches one after another from a single thread. `text` is declared outside the loop,
// so the line count and last line printed at the end come from the answer parsed last, not from
// the whole run.
int RunSearches(const char* socketPath, long count, const std::string& line) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath, sizeof addr.sun_path - 1);
  const std::string frame = samapi::EncodeSearchRequestFrame(0x99, 20, line);
  std::vector<float> all;
  std::string text;
  long failures = 0;
  for (long i = 0; i < count; ++i) {
    const auto t0 = Clock::now();
    const int fd = Connect(addr);
    bool ok = fd >= 0 && ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) ==
                             static_cast<ssize_t>(frame.size());
    std::string got;
    char buf[8192];
    std::uint16_t ax = 0;
    std::size_t used = 0;
    // Parses again from the start of `got` after each piece, and stops as soon as the frame is
    // complete instead of waiting for the server to close. A close, an error or five seconds of
    // silence ends the loop with `ok` false.
    while (ok && samapi::ParseSearchAnswerFrame(got.data(), got.size(), &ax, &text, &used) !=
                     samapi::FrameState::kComplete) {
      pollfd p{fd, POLLIN, 0};
      const ssize_t n = ::poll(&p, 1, 5000) > 0 ? ::recv(fd, buf, sizeof buf, 0) : -1;
      if (n <= 0) ok = false;
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    }
    if (fd >= 0) ::close(fd);
    // An answer text that begins with "Search" counts as a failure, as it does for the narrow
    // probe in RunCrowd; "Search too " is the form that RunCrowd counts as too wide.
    if (!ok || text.compare(0, 6, "Search") == 0) ++failures;
    all.push_back(std::chrono::duration<float, std::micro>(Clock::now() - t0).count());
  }
  std::sort(all.begin(), all.end());
  auto pct = [&](double p) {
    return all.empty() ? 0.0
                       : all[std::min(all.size() - 1, static_cast<std::size_t>(p * all.size()))];
  };
  const long lines = static_cast<long>(std::count(text.begin(), text.end(), '\n'));
  // The final line feed goes first, since otherwise the search for the last one would find it and
  // leave nothing. "A\nB\n" becomes "A\nB" and then "B"; a text of one line is kept whole.
  std::string lastLine = text;
  if (!lastLine.empty() && lastLine.back() == '\n') lastLine.pop_back();
  lastLine.erase(0, lastLine.rfind('\n') == std::string::npos ? 0 : lastLine.rfind('\n') + 1);
  Print(1, "searches=" + std::to_string(all.size()) + " failures=" + std::to_string(failures) +
               " p50_ms=" + Fixed(pct(0.50) / 1000, 2) + " p99_ms=" + Fixed(pct(0.99) / 1000, 2) +
               " max_ms=" + Fixed(all.empty() ? 0.0 : all.back() / 1000, 2) +
               " lines=" + std::to_string(lines) + " last=\"" + lastLine + "\"\n");
  return failures == 0 ? 0 : 1;
}

// Searches that each take a search its whole budget at 1.5 million
// synthetic licences, or most of it.
const char* const kWideSearches[] = {"S S,A,T,Z,1", "S P,B,F,Z,2", "S M,C,M,Z,3", "S I,G,P,Z,6",
                                     "S S,A,T,Z"};

// Reads one search answer from `fd` within `timeoutMs`; false when none
// came whole. `*text` is its text.
bool ReadSearchAnswer(int fd, int timeoutMs, std::string* pending, std::string* text) {
  // The deadline is set once for the whole answer, unlike the wait in ExchangeOn, so an answer
  // trickling in cannot stretch it.
  const auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[8192];
  for (;;) {
    std::uint16_t ax = 0;
    std::size_t used = 0;
    // Looks at `pending` before waiting, because one read can bring several answers of a batch.
    // Waiting first could time out although the next answer is already here.
    if (samapi::ParseSearchAnswerFrame(pending->data(), pending->size(), &ax, text, &used) ==
        samapi::FrameState::kComplete) {
      // Removes this answer's bytes alone; what follows is the beginning of the next answer and
      // must stay for the next call. After a timeout the partial bytes stay too, so the caller can
      // call again and go on.
      pending->erase(0, used);
      return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending->append(buf, static_cast<std::size_t>(n));
  }
}

// Filled by one probe thread without a lock and read after that thread is joined. Text sorts `ms`
// in place, so the order of measurement is lost once it has run.
struct Percentiles {
  std::vector<float> ms;
  long failures = 0;
  std::string Text(const std::string& name) {
    std::sort(ms.begin(), ms.end());
    auto pct = [&](double p) {
      return ms.empty() ? 0.0
                        : ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * ms.size()))];
    };
    return " " + name + "=" + std::to_string(ms.size()) + " " + name +
           "_failures=" + std::to_string(failures) + " " + name + "_p50_ms=" + Fixed(pct(0.50), 2) +
           " " + name + "_p99_ms=" + Fixed(pct(0.99), 2) + " " + name +
           "_max_ms=" + Fixed(ms.empty() ? 0.0 : ms.back(), 2);
  }
};

// The order of the phases matters: the crowd starts, gets a second to build up, the probes run
// until `end`, and the crowd is told to stop after both probes are joined. Stopping it earlier
// would let the last probes run against an idle server.
int RunCrowd(const char* socketPath, const char* callsPath, int hostile, double seconds) {
  const std::vector<std::string> calls = ReadCalls(callsPath);
  if (calls.empty()) return 1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socketPath, sizeof addr.sun_path - 1);
  std::atomic<bool> crowding{true};
  std::atomic<long> hostileAnswers{0}, tooWide{0}, hostileLost{0};
  std::vector<std::thread> crowd;
  for (int t = 0; t < hostile; ++t) {
    crowd.emplace_back([&, t]() {
      std::string batch;
      // Each thread starts the list at another place, so the crowd does not send the same search
      // in step. Ten requests go twice through the five searches: thread 3 sends indexes 3, 4, 0,
      // 1, 2 and then the same again.
      for (int i = 0; i < 10; ++i)
        batch += samapi::EncodeSearchRequestFrame(
            0x99, 20, kWideSearches[(t + i) % (sizeof kWideSearches / sizeof *kWideSearches)]);
      int fd = -1;
      std::string pending, text;
      while (crowding) {
        if (fd < 0) fd = Connect(addr);
        // A thread that cannot connect leaves the crowd for the rest of the run and is not counted
        // in hostile_lost, so the crowd can be smaller than the number printed.
        if (fd < 0) break;
        pending.clear();
        bool ok = ::send(fd, batch.data(), batch.size(), MSG_NOSIGNAL) ==
                  static_cast<ssize_t>(batch.size());
        for (int i = 0; ok && i < 10 && crowding; ++i) {
          // Waits in slices of 200 ms so that the thread notices the end of the run while a slow
          // answer is still out. A slice that times out keeps its bytes in `pending`, and the next
          // one continues from them.
          while (crowding && !(ok = ReadSearchAnswer(fd, 200, &pending, &text))) {
            pollfd p{fd, POLLIN, 0};
            // Tells a dead connection from a slow answer: poll reports POLLHUP and POLLERR without
            // being asked for them, and the zero timeout makes this a look, not a wait.
            if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR))) break;
          }
          if (!ok) break;
          ++hostileAnswers;
          if (text.compare(0, 11, "Search too ") == 0) ++tooWide;
        }
        // An answer missing because the run has ended is not a loss, so `crowding` is asked again.
        // In that case the socket is closed after the loop.
        if (!ok && crowding) {
          ++hostileLost;
          ::close(fd);
          fd = -1;
        }
      }
      if (fd >= 0) ::close(fd);
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(seconds));
  Percentiles lookups, narrow;
  std::thread lookupProbe([&]() {
    for (std::size_t i = 0; Clock::now() < end; ++i) {
      // Steps through the calls by 7919 to scatter the lookups: with 1000 calls the indexes are 0,
      // 919, 838 and so on. As 7919 is prime, the whole list is visited before a call repeats,
      // unless the list's length is a multiple of it.
      const std::string& call = calls[i * 7919 % calls.size()];
      samapi::Exchange ex;
      ex.ax = 0x9901;
      ex.request = RecordRequest(call);
      ex.buffer = std::string(600, ' ');
      const auto t0 = Clock::now();
      const int fd = Connect(addr);
      // The wait of 60 seconds is far longer than in the exchange mode, so a lookup held up by the
      // crowd shows as a high latency instead of a failure.
      const bool ok = fd >= 0 && ExchangeOn(fd, samapi::EncodeRequestFrame(ex), call, 60000);
      if (fd >= 0) ::close(fd);
      lookups.ms.push_back(std::chrono::duration<float, std::milli>(Clock::now() - t0).count());
      if (!ok) ++lookups.failures;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::thread narrowProbe([&]() {
    const std::string frame = samapi::EncodeSearchRequestFrame(0x99, 20, "S SAMPLE");
    while (Clock::now() < end) {
      const auto t0 = Clock::now();
      const int fd = Connect(addr);
      std::string pending, text;
      const bool ok = fd >= 0 &&
                      ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) ==
                          static_cast<ssize_t>(frame.size()) &&
                      ReadSearchAnswer(fd, 60000, &pending, &text) &&
                      text.compare(0, 6, "Search") != 0;
      if (fd >= 0) ::close(fd);
      narrow.ms.push_back(std::chrono::duration<float, std::milli>(Clock::now() - t0).count());
      if (!ok) ++narrow.failures;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  lookupProbe.join();
  narrowProbe.join();
  crowding = false;
  for (auto& th : crowd) th.join();
  Print(1, "hostile=" + std::to_string(hostile) + lookups.Text("lookup") + narrow.Text("narrow") +
               " hostile_answers=" + std::to_string(hostileAnswers.load()) +
               " hostile_too_wide=" + std::to_string(tooWide.load()) +
               " hostile_lost=" + std::to_string(hostileLost.load()) + "\n");
  // The exit status judges the probes alone; lost or refused answers of the crowd are printed but
  // do not fail the run.
  return lookups.failures == 0 && narrow.failures == 0 ? 0 : 1;
}

int RunLookups(const char* dbPath, const char* callsPath, long count) {
  const std::vector<std::string> calls = ReadCalls(callsPath);
  samapi::TableReader table;
  std::string error;
  if (calls.empty() || !samd::OpenAnswerTable(dbPath, &table, &error)) {
    Print(2, "samd_load: " + error + "\n");
    return 1;
  }
  std::vector<std::string> requests;
  for (const std::string& call : calls) requests.push_back(RecordRequest(call));
  long failures = 0;
  // The answer is made in place in `buffer`, without AX in front, so the call is compared at
  // offset 40 here and not at 42 as on the socket. Making the 600-byte buffer is part of the time
  // measured.
  auto run = [&](long n) {
    for (long i = 0; i < n; ++i) {
      const std::size_t k = static_cast<std::size_t>(i) * 7919 % calls.size();
      std::uint16_t ax = 0x9901;
      std::string buffer(600, ' ');
      if (!samapi::AnswerFromTable(table, 0x99, &ax, requests[k], &buffer) ||
          buffer.compare(40, calls[k].size(), calls[k]) != 0)
        ++failures;
    }
  };
  run(std::min<long>(count, 20000));  // warm the page cache
  // The warm-up asks the same sequence from index 0 that the measured run starts with, so its
  // failures would otherwise be counted twice.
  failures = 0;
  const auto t0 = Clock::now();
  run(count);
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  Print(1, "lookups=" + std::to_string(count) + " failures=" + std::to_string(failures) +
               " us_per_lookup=" + Fixed(us / count, 2) + "\n");
  return failures == 0 ? 0 : 1;
}

}  // namespace

// The Canadian import's transaction, then the answer table made from the
// old one, timed apart.
int RunCanadianImport(const std::string& database, const std::string& list) {
  samd::CanadaImportOptions options;
  options.databasePath = database;
  options.listPath = list;
  samd::CanadaImportSummary summary;
  std::string error, stamp;
  // Read before the import changes the database, so that the stamp speaks for the old answer
  // table. UpdateAnswerTable gets it with the changed calls and reports through `merged` whether
  // that table served.
  samd::ReadAnswerTableStamp(database, &stamp);
  const auto start = std::chrono::steady_clock::now();
  if (!samd::ImportCanadianList(options, &summary, &error)) {
    Print(2, "samd_load: " + error + "\n");
    return 1;
  }
  const auto imported = std::chrono::steady_clock::now();
  bool merged = false;
  if (!samd::UpdateAnswerTable(database, stamp, summary.changedCalls, &error, &merged)) {
    Print(2, "samd_load: " + error + "\n");
    return 1;
  }
  const auto remade = std::chrono::steady_clock::now();
  const auto seconds = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };
  char line[120];
  (void)std::snprintf(line, sizeof line, "import_s=%.3f table_s=%.3f merged=%d licences=%llu\n",
                      seconds(start, imported), seconds(imported, remade), merged ? 1 : 0,
                      static_cast<unsigned long long>(summary.licences));
  Print(1, line);
  return 0;
}

// Times three phases back to back, each clock reading ending one and starting the next. The full
// write comes last, on the same updated database, so table_s and full_s compare two ways of
// getting the table for the same data.
int RunUpdate(const std::string& database, const std::vector<std::string>& dailies) {
  samd::UpdateOptions options;
  options.databasePath = database;
  options.dailies = dailies;
  samd::UpdateSummary summary;
  std::string error;
  std::string stamp;
  samd::ReadAnswerTableStamp(database, &stamp);
  const auto start = std::chrono::steady_clock::now();
  if (!samd::UpdateDatabase(options, &summary, &error)) {
    Print(2, "samd_load: " + error + "\n");
    return 1;
  }
  const auto applied = std::chrono::steady_clock::now();
  bool merged = false;
  if (!samd::UpdateAnswerTable(database, stamp, summary.changedCalls, &error, &merged)) {
    Print(2, "samd_load: " + error + "\n");
    return 1;
  }
  const auto remade = std::chrono::steady_clock::now();
  if (!samd::WriteAnswerTable(database, &error)) {
    Print(2, "samd_load: " + error + "\n");
    return 1;
  }
  const auto written = std::chrono::steady_clock::now();
  const auto seconds = [](auto a, auto b) { return std::chrono::duration<double>(b - a).count(); };
  char line[160];
  (void)std::snprintf(line, sizeof line,
                      "update_s=%.3f table_s=%.3f merged=%d full_s=%.3f licences=%llu\n",
                      seconds(start, applied), seconds(applied, remade), merged ? 1 : 0,
                      seconds(remade, written), static_cast<unsigned long long>(summary.licences));
  Print(1, line);
  return 0;
}

int main(int argc, char** argv) {
  // A seventh argument is accepted only if it is the word "kept"; with another word no mode
  // matches and the usage is printed. The count is tested first, so argv[6] is not read when it is
  // absent.
  const bool kept = argc == 7 && std::strcmp(argv[6], "kept") == 0;
  if ((argc == 6 || kept) && std::strcmp(argv[1], "exchange") == 0 && Number(argv[4]) > 0 &&
      Number(argv[5]) > 0)
    return RunExchanges(argv[2], argv[3], static_cast<int>(Number(argv[4])),
                        static_cast<double>(Number(argv[5])), kept);
  if (argc == 6 && std::strcmp(argv[1], "crowd") == 0 && Number(argv[4]) > 0 && Number(argv[5]) > 0)
    return RunCrowd(argv[2], argv[3], static_cast<int>(Number(argv[4])),
                    static_cast<double>(Number(argv[5])));
  if (argc == 5 && std::strcmp(argv[1], "lookup") == 0 && Number(argv[4]) > 0)
    return RunLookups(argv[2], argv[3], Number(argv[4]));
  // LINE has to be a single argument, so a search with blanks such as "S SAMPLE" must be quoted in
  // the shell. Unquoted it makes argc 6 and ends in the usage text.
  if (argc == 5 && std::strcmp(argv[1], "search") == 0 && Number(argv[3]) > 0)
    return RunSearches(argv[2], Number(argv[3]), argv[4]);
  if (argc >= 4 && std::strcmp(argv[1], "update") == 0)
    return RunUpdate(argv[2], std::vector<std::string>(argv + 3, argv + argc));
  if (argc == 4 && std::strcmp(argv[1], "ised") == 0) return RunCanadianImport(argv[2], argv[3]);
  Print(2,
        "usage: samd_load exchange SOCKET CALLS CLIENTS SECONDS [kept]\n"
        "       samd_load crowd SOCKET CALLS HOSTILE SECONDS\n"
        "       samd_load lookup DATABASE CALLS COUNT\n"
        "       samd_load search SOCKET COUNT LINE\n"
        "       samd_load update DATABASE DAILY...\n"
        "       samd_load ised DATABASE LIST\n");
  return 2;
}
