// Ensures that a ThreadPool:
//  * with 0 threads, or a negative count, runs each task on the caller's
//    thread before Schedule returns;
//  * with threads, runs every task scheduled before JoinAllAndStopThreads or
//    the destructor exactly once, on a worker, for any number of threads and
//    tasks and from several scheduling threads at once;
//  * never runs a task scheduled after JoinAllAndStopThreads;
//  * moves tasks through without copying them.
#include "vorl/src/util/concurrency/thread_pool.h"

#include <atomic>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace vorl::util::concurrency {
namespace {

TEST(ThreadPoolTest, WithoutThreadsRunsTasksInlineOnCaller) {
  for (int num_threads : {0, -1, -1000}) {
    SCOPED_TRACE(testing::Message() << "num_threads=" << num_threads);
    ThreadPool pool(num_threads);
    std::thread::id ran_on;
    pool.Schedule([&ran_on] { ran_on = std::this_thread::get_id(); });
    EXPECT_EQ(ran_on, std::this_thread::get_id());
    pool.JoinAllAndStopThreads();
    bool ran_after_join = false;
    pool.Schedule([&ran_after_join] { ran_after_join = true; });
    EXPECT_TRUE(ran_after_join);
  }
}

TEST(ThreadPoolTest, WithThreadsRunsTasksOnWorkers) {
  ThreadPool pool(2);
  std::thread::id ran_on;
  std::latch done(1);
  pool.Schedule([&] {
    ran_on = std::this_thread::get_id();
    done.count_down();
  });
  done.wait();
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

TEST(ThreadPoolTest, JoinAndDestructorRunEveryTaskScheduledBefore) {
  for (bool use_destructor : {false, true}) {
    for (int num_threads : {1, 2, 4}) {
      for (int num_tasks : {0, 1, 200}) {
        SCOPED_TRACE(testing::Message() << "destructor=" << use_destructor << " threads="
                                        << num_threads << " tasks=" << num_tasks);
        std::vector<std::atomic<int>> runs(num_tasks);
        {
          ThreadPool pool(num_threads);
          for (int i = 0; i < num_tasks; ++i) pool.Schedule([&runs, i] { ++runs[i]; });
          if (!use_destructor) {
            pool.JoinAllAndStopThreads();
            for (int i = 0; i < num_tasks; ++i) ASSERT_EQ(runs[i].load(), 1) << "task " << i;
            pool.JoinAllAndStopThreads();  // A second call does nothing.
          }
        }
        for (int i = 0; i < num_tasks; ++i) ASSERT_EQ(runs[i].load(), 1) << "task " << i;
      }
    }
  }
}

TEST(ThreadPoolTest, TaskScheduledAfterJoinNeverRuns) {
  std::atomic<bool> ran{false};
  {
    ThreadPool pool(2);
    pool.JoinAllAndStopThreads();
    pool.Schedule([&ran] { ran = true; });
  }
  EXPECT_FALSE(ran.load());
}

TEST(ThreadPoolTest, AcceptsTasksFromSeveralThreadsAtOnce) {
  constexpr int kSchedulers = 4;
  constexpr int kTasksPerScheduler = 500;
  std::atomic<int> runs{0};
  {
    ThreadPool pool(3);
    std::vector<std::thread> schedulers;
    for (int s = 0; s < kSchedulers; ++s) {
      schedulers.emplace_back([&] {
        for (int i = 0; i < kTasksPerScheduler; ++i) pool.Schedule([&runs] { ++runs; });
      });
    }
    for (std::thread& scheduler : schedulers) scheduler.join();
  }
  EXPECT_EQ(runs.load(), kSchedulers * kTasksPerScheduler);
}

// A callable that counts how often it is copied.
struct CopyCountingTask {
  explicit CopyCountingTask(std::shared_ptr<std::atomic<int>> copies) : copies(std::move(copies)) {}
  CopyCountingTask(const CopyCountingTask& other) : copies(other.copies) { ++*copies; }
  CopyCountingTask(CopyCountingTask&&) = default;
  void operator()() const {}
  std::shared_ptr<std::atomic<int>> copies;
};

TEST(ThreadPoolTest, ScheduleDoesNotCopyTheTask) {
  for (int num_threads : {0, 2}) {
    SCOPED_TRACE(testing::Message() << "num_threads=" << num_threads);
    auto copies = std::make_shared<std::atomic<int>>(0);
    {
      ThreadPool pool(num_threads);
      pool.Schedule(std::function<void()>(CopyCountingTask(copies)));
    }
    EXPECT_EQ(copies->load(), 0);
  }
}

}  // namespace
}  // namespace vorl::util::concurrency
