// Ensures that a ThreadPool:
//  * with 0 threads, or a negative count, runs each task on the caller's
//    thread before Schedule returns;
//  * with threads, runs every task scheduled before JoinAllAndStopThreads or
//    the destructor exactly once, on a worker, for any number of threads and
//    tasks and from several scheduling threads at once;
//  * never runs a task scheduled after JoinAllAndStopThreads;
//  * moves tasks through without copying them;
//  * when the system refuses a worker, joins those it started, says how many
//    started, and runs tasks inline;
//  * in a forked child, runs tasks on new workers (also in a grandchild),
//    and is joined or destroyed there without waiting for the parent's
//    workers; the parent's pool is unaffected.
// The last two run in child processes (fork, or a death test's); they are
// skipped under the sanitizers, whose runtimes need address space that a
// memory limit refuses and do not support threads started after fork.
#include "vorl/src/util/concurrency/thread_pool.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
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

// Whether `pool` runs a task on another thread than the caller's, within a
// few seconds.
bool RunsOnAWorker(ThreadPool& pool) {
  std::thread::id ran_on;
  std::latch done(1);
  pool.Schedule([&] {
    ran_on = std::this_thread::get_id();
    done.count_down();
  });
  done.wait();
  return ran_on != std::this_thread::get_id();
}

TEST(ThreadPoolTest, WithThreadsRunsTasksOnWorkers) {
  ThreadPool pool(2);
  EXPECT_TRUE(RunsOnAWorker(pool));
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

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

int NumThreadsOfProcess() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

TEST(ThreadPoolDeathTest, RefusedWorkerLeavesNoThreadAndTasksRunInline) {
  if (kSanitized) GTEST_SKIP() << "needs a memory limit the sanitizer runtimes cannot live with";
  EXPECT_EXIT(
      {
        // Room for a few dozen 8 MiB stacks, not for 4000.
        rlimit limit;
        getrlimit(RLIMIT_AS, &limit);
        limit.rlim_cur = 1ul << 31;
        setrlimit(RLIMIT_AS, &limit);
        const int before = NumThreadsOfProcess();
        ThreadPool pool(4000);
        const bool reported = pool.start_status().code() == absl::StatusCode::kResourceExhausted &&
                              pool.start_status().message().find("could start only ") == 0 &&
                              pool.start_status().message().find(" of 4000 worker threads: ") !=
                                  std::string::npos;
        const bool joined = NumThreadsOfProcess() == before;
        std::_Exit(reported && joined && !RunsOnAWorker(pool) ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// Runs `child` in a forked child, which exits with its result (0 is
// success); a child still running after 20 seconds is stopped by SIGALRM.
int InForkedChild(const std::function<int()>& child) {
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(20);
    std::_Exit(child());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(ThreadPoolTest, ForkedChildRunsTasksOnNewWorkers) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers do not support threads started after fork";
  ThreadPool pool(2);
  ASSERT_TRUE(RunsOnAWorker(pool));
  const int child = InForkedChild([&pool] {
    if (!RunsOnAWorker(pool)) return 1;
    std::atomic<int> runs{0};
    std::latch done(100);
    for (int i = 0; i < 100; ++i) {
      pool.Schedule([&] {
        ++runs;
        done.count_down();
      });
    }
    done.wait();
    if (runs.load() != 100) return 2;
    // A grandchild restarts the child's workers in turn.
    if (InForkedChild([&pool] { return RunsOnAWorker(pool) ? 0 : 3; }) != 0) return 4;
    pool.JoinAllAndStopThreads();
    return 0;
  });
  EXPECT_EQ(child, 0);
  EXPECT_TRUE(RunsOnAWorker(pool));
}

TEST(ThreadPoolTest, ForkedChildStopsAPoolItNeverUsedWithoutWaiting) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers do not support threads started after fork";
  for (bool use_destructor : {false, true}) {
    SCOPED_TRACE(testing::Message() << "destructor=" << use_destructor);
    auto pool = std::make_unique<ThreadPool>(2);
    ASSERT_TRUE(RunsOnAWorker(*pool));
    EXPECT_EQ(InForkedChild([&pool, use_destructor] {
                if (use_destructor) {
                  pool.reset();
                  return 0;
                }
                pool->JoinAllAndStopThreads();
                bool ran = false;
                pool->Schedule([&ran] { ran = true; });  // discarded, as after any join
                return ran ? 1 : 0;
              }),
              0);
    EXPECT_TRUE(RunsOnAWorker(*pool));
  }
}

}  // namespace
}  // namespace vorl::util::concurrency
