// What this file ensures, for pools of 0, 1 and 3 workers:
//  * every task runs exactly once, also after another task failed or threw;
//  * a failing task's status comes back to the caller;
//  * an exception thrown by a task (an allocation failure) is rethrown on the
//    caller's thread after all tasks have run, instead of ending the process
//    on a worker thread, and wins over a recorded status;
//  * a TaskFanOut can be finished after later fan-outs started and consumes
//    in task order, whichever threads run its tasks (the caller among them,
//    or alone); one never finished runs no task after its destructor;
//  * fan-outs that share worker slots never run more tasks at once than
//    there are slots, and are destroyed unfinished without a hang;
//  * RunTasksWithCaller likewise runs every task once, the caller taking
//    part, and rethrows a task's exception after all tasks have run.
#include "vorl/src/sampling/per_seed_tasks.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <chrono>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "gtest/gtest.h"
#include "vorl/src/util/concurrency/thread_pool.h"

namespace vorl::sampling::in_memory_sampler {
namespace {

constexpr int kThreadCounts[] = {0, 1, 3};
constexpr size_t kNumSeeds = 20;

TEST(RunPerSeedTasksTest, RunsEveryTaskOnceAndReturnsAFailure) {
  for (const int num_threads : kThreadCounts) {
    SCOPED_TRACE(num_threads);
    util::concurrency::ThreadPool pool(num_threads);
    std::vector<std::atomic<int>> runs(kNumSeeds);
    const absl::Status status = RunPerSeedTasks(pool, kNumSeeds, [&](size_t i) {
      runs[i].fetch_add(1);
      return i == 7 ? absl::InvalidArgumentError("seed 7") : absl::OkStatus();
    });
    EXPECT_EQ(status, absl::InvalidArgumentError("seed 7"));
    for (const auto& count : runs) EXPECT_EQ(count.load(), 1);
  }
}

TEST(RunPerSeedTasksTest, RethrowsATaskExceptionOnTheCallerAfterAllTasksRan) {
  for (const int num_threads : kThreadCounts) {
    SCOPED_TRACE(num_threads);
    util::concurrency::ThreadPool pool(num_threads);
    std::vector<std::atomic<int>> runs(kNumSeeds);
    EXPECT_THROW(RunPerSeedTasks(pool, kNumSeeds,
                                 [&](size_t i) -> absl::Status {
                                   runs[i].fetch_add(1);
                                   if (i == 3) return absl::InvalidArgumentError("seed 3");
                                   if (i % 5 == 4) throw std::bad_alloc();
                                   return absl::OkStatus();
                                 }),
                 std::bad_alloc);
    for (const auto& count : runs) EXPECT_EQ(count.load(), 1);
    // The pool is still usable afterwards.
    EXPECT_TRUE(RunPerSeedTasks(pool, 2, [](size_t) { return absl::OkStatus(); }).ok());
  }
}

TEST(TaskFanOutTest, FinishesAfterLaterFanOutsAndWaitsWhenNeverFinished) {
  for (const int num_threads : kThreadCounts) {
    SCOPED_TRACE(num_threads);
    util::concurrency::ThreadPool pool(num_threads);
    std::vector<std::atomic<int>> runs(kNumSeeds);
    {
      TaskFanOut unfinished(pool, kNumSeeds, [&](size_t i) {
        runs[i].fetch_add(1);
        return absl::OkStatus();
      });
    }
    // Tasks not taken before the destructor are dropped; none runs after it.
    std::vector<int> after(kNumSeeds);
    for (size_t i = 0; i < kNumSeeds; ++i) after[i] = runs[i].exchange(0);
    for (const int count : after) EXPECT_LE(count, 1);
    pool.JoinAllAndStopThreads();
    for (const auto& count : runs) EXPECT_EQ(count.load(), 0);
  }
}

// The caller's part: finishing a fan-out started before a later one, in
// task order, with and without the caller taking tasks (with no worker at
// all it takes every one).
TEST(TaskFanOutTest, ConsumesInOrderWhoeverRunsTheTasks) {
  for (const int num_threads : kThreadCounts) {
    for (const FanOutThreads threads : {FanOutThreads{}, FanOutThreads{.caller_helps = true},
                                        FanOutThreads{.max_workers = 0, .caller_helps = true}}) {
      SCOPED_TRACE(testing::Message() << num_threads << " threads, workers "
                                      << threads.max_workers << ", caller helps "
                                      << threads.caller_helps);
      util::concurrency::ThreadPool pool(num_threads);
      std::vector<std::atomic<int>> runs(kNumSeeds);
      TaskFanOut first(pool, kNumSeeds, [&](size_t i) {
        runs[i].fetch_add(1);
        return i == 5 ? absl::InternalError("task 5") : absl::OkStatus();
      }, threads);
      TaskFanOut second(pool, kNumSeeds, [](size_t) { return absl::OkStatus(); }, threads);
      std::vector<size_t> consumed;
      EXPECT_TRUE(second.Finish([&](size_t i) { consumed.push_back(i); }).ok());
      EXPECT_EQ(consumed.size(), kNumSeeds);
      EXPECT_TRUE(std::is_sorted(consumed.begin(), consumed.end()));
      consumed.clear();
      EXPECT_EQ(first.Finish([&](size_t i) { consumed.push_back(i); }),
                absl::InternalError("task 5"));
      EXPECT_LE(consumed.size(), 5u);
      for (const auto& count : runs) EXPECT_EQ(count.load(), 1);
    }
  }
}

TEST(WorkerSlotsTest, ManyTakersNeverHoldMoreThanTheSlotsAndNoneSleepsOnAFreeOne) {
  // Slots taken and given back at a high rate by more threads than slots:
  // the pattern in which a waiter can miss the slot given back between its
  // look at the count and its sleep (a hang here).
  constexpr size_t kSlots = 2;
  constexpr int kThreads = 6;
  constexpr int kRounds = 20000;
  WorkerSlots slots(kSlots);
  std::atomic<size_t> holding = 0;
  std::atomic<size_t> most_holding = 0;
  std::vector<std::thread> takers;
  for (int t = 0; t < kThreads; ++t) {
    takers.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        slots.Acquire();
        const size_t now = holding.fetch_add(1) + 1;
        size_t most = most_holding.load();
        while (now > most && !most_holding.compare_exchange_weak(most, now)) {
        }
        holding.fetch_sub(1);
        slots.Release();
      }
    });
  }
  for (std::thread& taker : takers) taker.join();
  EXPECT_LE(most_holding.load(), kSlots);
}

TEST(TaskFanOutTest, FanOutsSharingWorkerSlotsKeepNoMoreWorkersBusy) {
  constexpr int kSlots = 2;
  constexpr size_t kFanOuts = 3;
  util::concurrency::ThreadPool pool(5);
  WorkerSlots slots(kSlots);
  const FanOutThreads threads{.max_workers = 2, .worker_slots = &slots};
  std::atomic<int> running = 0;
  std::atomic<int> most_running = 0;
  std::vector<std::atomic<int>> runs(kFanOuts * kNumSeeds);
  const auto task = [&](size_t f) {
    return [&, f](size_t i) {
      const int now = running.fetch_add(1) + 1;
      int most = most_running.load();
      while (now > most && !most_running.compare_exchange_weak(most, now)) {
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      runs[f * kNumSeeds + i].fetch_add(1);
      running.fetch_sub(1);
      return absl::OkStatus();
    };
  };
  std::vector<std::unique_ptr<TaskFanOut>> fan_outs;
  for (size_t f = 0; f < kFanOuts; ++f) {
    fan_outs.push_back(std::make_unique<TaskFanOut>(pool, kNumSeeds, task(f), threads));
  }
  for (auto& fan_out : fan_outs) EXPECT_TRUE(fan_out->Finish().ok());
  EXPECT_LE(most_running.load(), kSlots);
  for (const auto& count : runs) EXPECT_EQ(count.load(), 1);

  // Unfinished fan-outs go in creation order, the first maybe waiting for a
  // slot that a later one holds: each destructor still returns.
  fan_outs.clear();
  for (size_t f = 0; f < kFanOuts; ++f) {
    fan_outs.push_back(std::make_unique<TaskFanOut>(pool, kNumSeeds, task(f), threads));
  }
  fan_outs.clear();
  EXPECT_LE(most_running.load(), kSlots);
}

TEST(RunTasksWithCallerTest, RunsEveryTaskOnceAndRethrowsAfterAllRan) {
  for (const int num_threads : kThreadCounts) {
    SCOPED_TRACE(num_threads);
    util::concurrency::ThreadPool pool(num_threads);
    std::vector<std::atomic<int>> runs(kNumSeeds);
    RunTasksWithCaller(pool, kNumSeeds, [&](size_t i) { runs[i].fetch_add(1); });
    for (auto& count : runs) EXPECT_EQ(count.exchange(0), 1);
    EXPECT_THROW(RunTasksWithCaller(pool, kNumSeeds,
                                    [&](size_t i) {
                                      runs[i].fetch_add(1);
                                      if (i % 5 == 4) throw std::bad_alloc();
                                    }),
                 std::bad_alloc);
    for (const auto& count : runs) EXPECT_EQ(count.load(), 1);
    RunTasksWithCaller(pool, 0, [](size_t) { FAIL() << "no task to run"; });
  }
}

}  // namespace
}  // namespace vorl::sampling::in_memory_sampler
