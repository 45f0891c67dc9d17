// The threads that run `samd serve`'s callbook searches, apart from the
// event loops that answer lookups, so that no lookup ever waits behind a
// search.
//
// A search first runs as a short one, for at most kShortSearchMs. Short
// searches come first; in each queue the search of the connection that has
// used the least search time so far goes before the others (searches of
// connections alike go in their order). A search that runs longer
// becomes a long one: at most half the threads run long searches, so
// that the others are always free for short ones. When that many run
// already, it goes on until a short search waits for a thread; then it is
// stopped, queued behind the other long ones, and run again later from
// its start, with its whole budget. The caller gives each
// connection at most one search at a time, so that the queues take their
// connections in turn.
#ifndef KESTRO_SAMD_SEARCH_POOL_H_
#define KESTRO_SAMD_SEARCH_POOL_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace samd {

// How long a search runs before it counts as long.
inline constexpr int kShortSearchMs = 30;

struct SearchJob {
  // Who asked: the caller's own marks, handed back with the answer.
  std::size_t worker = 0;
  std::uint64_t connection = 0;
  std::uint16_t ax = 0;
  std::string request;
  // The search time the asking connection used before this search.
  std::int64_t priorMs = 0;
  // Set by the caller once nobody waits for the answer: the search stops.
  std::atomic<bool> cancelled{false};

  // Filled in by the pool: the answer (none where `answered` is false:
  // the search could not be run), and the time the search ran.
  std::string answer;
  bool answered = true;
  std::int64_t ranMs = 0;
  bool demoted = false;  // run again as a long search
};

// Runs `job` within `budgetMs`; `stop` is to be asked often while it runs.
// True with job->answer set when it finished; false when `stop` stopped it.
using SearchRunner = std::function<bool(int thread, SearchJob* job, int budgetMs,
                                        const std::function<bool()>& stop)>;
// Takes a finished search, on the pool's thread.
using SearchDelivery = std::function<void(std::shared_ptr<SearchJob>)>;

struct SearchPool {
  // Starts `threads` threads (at least one).
  SearchPool(int threads, int budgetMs, SearchRunner run, SearchDelivery deliver);
  ~SearchPool();
  SearchPool(const SearchPool&) = delete;
  SearchPool& operator=(const SearchPool&) = delete;

  // Queues a search. A cancelled one is dropped unanswered: stopped where
  // it runs, taken from the queue (and counted in `dropped`) where it
  // waits.
  void Submit(std::shared_ptr<SearchJob> job);
  // Stops every search, running or queued, and the threads; none is
  // delivered after it returns.
  void Stop();

  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint64_t> demotions{0};

 private:
  void Run(int thread);
  std::shared_ptr<SearchJob> Take(bool* isLong);
  bool RunOne(int thread, const std::shared_ptr<SearchJob>& job, bool* isLong);

  const int budgetMs_;
  const int longLimit_;
  SearchRunner run_;
  SearchDelivery deliver_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<SearchJob>> short_;  // guarded by mutex_
  std::deque<std::shared_ptr<SearchJob>> long_;   // guarded by mutex_
  int longRunning_ = 0;                           // guarded by mutex_
  bool stopping_ = false;                         // guarded by mutex_
  std::atomic<bool> stopAll_{false};
  std::vector<std::thread> threads_;
};

}  // namespace samd

#endif  // KESTRO_SAMD_SEARCH_POOL_H_
