#include "samd/search_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace samd {
namespace {

// Searches named by their request: each runs until it is let go (or
// `stop` stops it), then answers its own name.
struct FakeSearches {
  std::mutex mutex;
  std::set<std::string> letGo;         // guarded by mutex
  std::vector<std::string> runs;       // "NAME/BUDGET" as each run began
  std::vector<std::string> delivered;  // in the order delivered
  std::vector<std::shared_ptr<SearchJob>> jobs;

  bool Run(SearchJob* job, int budgetMs, const std::function<bool()>& stop) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      runs.push_back(job->request + "/" + std::to_string(budgetMs));
    }
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (letGo.count(job->request) != 0) break;
      }
      if (stop()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    job->answer = job->request;
    return true;
  }
  void Deliver(const std::shared_ptr<SearchJob>& job) {
    std::lock_guard<std::mutex> lock(mutex);
    delivered.push_back(job->answer);
  }
  void LetGo(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    letGo.insert(name);
  }
  std::shared_ptr<SearchJob> Job(const std::string& name, std::int64_t priorMs = 0) {
    auto job = std::make_shared<SearchJob>();
    job->request = name;
    job->priorMs = priorMs;
    jobs.push_back(job);
    return job;
  }
  // Waits (at most 5 s) until `done` holds.
  template <typename Done>
  bool WaitFor(Done done) {
    for (int i = 0; i < 5000; ++i) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (done()) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
};

std::unique_ptr<SearchPool> MakePool(FakeSearches* fake, int threads) {
  return std::make_unique<SearchPool>(
      threads, 1500,
      [fake](int, SearchJob* job, int budgetMs, const std::function<bool()>& stop) {
        return fake->Run(job, budgetMs, stop);
      },
      [fake](std::shared_ptr<SearchJob> job) { fake->Deliver(job); });
}

// Waiting searches run least used connection first, the earliest queued
// of equals.
TEST(SearchPool, TheLeastUsedConnectionGoesFirst) {
  FakeSearches fake;
  fake.LetGo("X");
  fake.LetGo("Y");
  fake.LetGo("Z");
  fake.LetGo("W");
  auto pool = MakePool(&fake, 1);
  pool->Submit(fake.Job("BUSY"));
  ASSERT_TRUE(fake.WaitFor([&]() { return fake.runs.size() == 1; }));
  pool->Submit(fake.Job("X", 500));
  pool->Submit(fake.Job("Y", 0));
  pool->Submit(fake.Job("Z", 100));
  pool->Submit(fake.Job("W", 0));
  fake.LetGo("BUSY");
  ASSERT_TRUE(fake.WaitFor([&]() { return fake.delivered.size() == 5; }));
  EXPECT_EQ(fake.delivered, (std::vector<std::string>{"BUSY", "Y", "W", "Z", "X"}));
}

// With the long searches' room taken, a search past its short time goes
// on while nothing waits, gives way to a short one that comes, and runs
// again from its start with its whole budget once there is room.
TEST(SearchPool, ALongSearchGivesWayToAShortOne) {
  FakeSearches fake;
  auto pool = MakePool(&fake, 2);
  pool->Submit(fake.Job("LONG"));
  std::this_thread::sleep_for(std::chrono::milliseconds(kShortSearchMs + 100));
  pool->Submit(fake.Job("WIDE"));
  std::this_thread::sleep_for(std::chrono::milliseconds(kShortSearchMs + 100));
  EXPECT_EQ(pool->demotions.load(), 0u);  // nothing waited for it
  fake.LetGo("NARROW");
  pool->Submit(fake.Job("NARROW"));
  ASSERT_TRUE(fake.WaitFor([&]() { return fake.delivered.size() == 1; }));
  EXPECT_EQ(fake.delivered[0], "NARROW");
  EXPECT_EQ(pool->demotions.load(), 1u);
  EXPECT_TRUE(fake.jobs[1]->demoted);
  fake.LetGo("LONG");
  fake.LetGo("WIDE");
  ASSERT_TRUE(fake.WaitFor([&]() { return fake.delivered.size() == 3; }));
  EXPECT_EQ(fake.runs,
            (std::vector<std::string>{"LONG/1500", "WIDE/1500", "NARROW/1500", "WIDE/1500"}));
}

// A cancelled search stops where it runs and is dropped where it waits;
// neither is delivered.
TEST(SearchPool, CancelledSearchesStopUnanswered) {
  FakeSearches fake;
  auto pool = MakePool(&fake, 1);
  auto running = fake.Job("RUNNING");
  auto waiting = fake.Job("WAITING");
  fake.LetGo("WAITING");
  fake.LetGo("AFTER");
  pool->Submit(running);
  ASSERT_TRUE(fake.WaitFor([&]() { return fake.runs.size() == 1; }));
  pool->Submit(waiting);
  waiting->cancelled = true;
  running->cancelled = true;
  pool->Submit(fake.Job("AFTER"));
  ASSERT_TRUE(fake.WaitFor([&]() { return fake.delivered.size() == 1; }));
  EXPECT_EQ(fake.delivered, std::vector<std::string>{"AFTER"});
  EXPECT_EQ(fake.runs, (std::vector<std::string>{"RUNNING/1500", "AFTER/1500"}));
  EXPECT_EQ(pool->dropped.load(), 1u);
}

}  // namespace
}  // namespace samd
