#include "samd/search_pool.h"

#include <algorithm>
#include <utility>

#include "samd/clock.h"

namespace samd {

SearchPool::SearchPool(int threads, int budgetMs, SearchRunner run, SearchDelivery deliver)
    : budgetMs_(budgetMs),
      longLimit_(std::max(1, threads / 2)),
      run_(std::move(run)),
      deliver_(std::move(deliver)) {
  for (int i = 0; i < std::max(1, threads); ++i) threads_.emplace_back([this, i]() { Run(i); });
}

SearchPool::~SearchPool() { Stop(); }

void SearchPool::Submit(std::shared_ptr<SearchJob> job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    short_.push_back(std::move(job));
  }
  wake_.notify_all();
}

void SearchPool::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    short_.clear();
    long_.clear();
  }
  stopAll_ = true;
  wake_.notify_all();
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
}

void SearchPool::Run(int thread) {
  for (;;) {
    bool isLong = false;
    const std::shared_ptr<SearchJob> job = Take(&isLong);
    if (job == nullptr) return;
    if (RunOne(thread, job, &isLong)) deliver_(job);
  }
}

namespace {

// Takes the search of the connection that used the least search time, the
// earliest queued of those.
std::shared_ptr<SearchJob> TakeLeastUsed(std::deque<std::shared_ptr<SearchJob>>* queue) {
  const auto first =
      std::min_element(queue->begin(), queue->end(),
                       [](const std::shared_ptr<SearchJob>& a,
                          const std::shared_ptr<SearchJob>& b) { return a->priorMs < b->priorMs; });
  std::shared_ptr<SearchJob> job = *first;
  queue->erase(first);
  return job;
}

}  // namespace

// The next search to run: a short one first, else a long one where fewer
// than the limit run; each the least used connection's. Null once the pool
// stops.
std::shared_ptr<SearchJob> SearchPool::Take(bool* isLong) {
  std::unique_lock<std::mutex> lock(mutex_);
  auto gone = [this](const std::shared_ptr<SearchJob>& job) {
    if (!job->cancelled.load(std::memory_order_relaxed)) return false;
    dropped.fetch_add(1, std::memory_order_relaxed);
    return true;
  };
  for (;;) {
    if (stopping_) return nullptr;
    short_.erase(std::remove_if(short_.begin(), short_.end(), gone), short_.end());
    long_.erase(std::remove_if(long_.begin(), long_.end(), gone), long_.end());
    if (!short_.empty()) {
      *isLong = false;
      return TakeLeastUsed(&short_);
    }
    if (!long_.empty() && longRunning_ < longLimit_) {
      ++longRunning_;
      *isLong = true;
      return TakeLeastUsed(&long_);
    }
    wake_.wait(lock);
  }
}

// Runs one search; true when it is to be delivered. A short search that
// runs past kShortSearchMs goes on as a long one where the limit allows;
// else it goes on while no short search waits for a thread, and once one
// does it stops and waits behind the long ones, to run again with its
// whole budget (so that its answer is the one it would have had alone).
bool SearchPool::RunOne(int thread, const std::shared_ptr<SearchJob>& job, bool* isLong) {
  const std::int64_t start = NowMs();
  std::int64_t lastLook = start;
  bool gaveWay = false;
  auto stop = [&]() {
    if (job->cancelled.load(std::memory_order_relaxed) || stopAll_.load(std::memory_order_relaxed))
      return true;
    if (*isLong) return false;
    // Past its time, a short search looks about it once a millisecond.
    const std::int64_t now = NowMs();
    if (now - start <= kShortSearchMs || now == lastLook) return false;
    lastLook = now;
    std::lock_guard<std::mutex> lock(mutex_);
    if (longRunning_ < longLimit_) {
      ++longRunning_;
      *isLong = true;
      return false;
    }
    if (short_.empty()) return false;
    gaveWay = true;
    return true;
  };
  const bool finished = run_(thread, job.get(), budgetMs_, stop);
  job->ranMs += NowMs() - start;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (*isLong) --longRunning_;
    if (!finished && gaveWay && !stopping_) {
      job->demoted = true;
      long_.push_back(job);
      demotions.fetch_add(1, std::memory_order_relaxed);
    }
  }
  wake_.notify_all();
  return finished;
}

}  // namespace samd
