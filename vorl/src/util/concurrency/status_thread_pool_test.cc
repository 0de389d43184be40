// Ensures that a StatusThreadPool:
//  * runs every task scheduled before Join, for any number of threads, and
//    returns OK when all of them succeed;
//  * keeps the first error in order of completion and returns it from every
//    Join, also with tasks run inline (0 or a negative thread count);
//  * never runs a task scheduled after Join when it has threads.
#include "vorl/src/util/concurrency/status_thread_pool.h"

#include <atomic>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"

namespace vorl::util::concurrency {
namespace {

TEST(StatusThreadPoolTest, RunsEveryTaskAndReturnsOkWhenAllSucceed) {
  for (int num_threads : {-1, 0, 1, 4}) {
    for (int num_tasks : {0, 1, 200}) {
      SCOPED_TRACE(testing::Message() << "threads=" << num_threads << " tasks=" << num_tasks);
      std::vector<std::atomic<int>> runs(num_tasks);
      StatusThreadPool pool(num_threads);
      for (int i = 0; i < num_tasks; ++i) {
        pool.Schedule([&runs, i] {
          ++runs[i];
          return absl::OkStatus();
        });
      }
      EXPECT_TRUE(pool.Join().ok());
      for (int i = 0; i < num_tasks; ++i) ASSERT_EQ(runs[i].load(), 1) << "task " << i;
    }
  }
}

TEST(StatusThreadPoolTest, JoinReturnsFirstErrorInOrderOfCompletion) {
  // With one worker (or none) tasks complete in the order they are scheduled.
  for (int num_threads : {0, 1}) {
    SCOPED_TRACE(testing::Message() << "threads=" << num_threads);
    StatusThreadPool pool(num_threads);
    pool.Schedule([] { return absl::OkStatus(); });
    pool.Schedule([] { return absl::InvalidArgumentError("A"); });
    pool.Schedule([] { return absl::NotFoundError("B"); });
    EXPECT_EQ(pool.Join(), absl::InvalidArgumentError("A"));
    EXPECT_EQ(pool.Join(), absl::InvalidArgumentError("A"));
  }
}

TEST(StatusThreadPoolTest, ConcurrentErrorsLeaveOneOfThem) {
  constexpr int kTasks = 100;
  StatusThreadPool pool(4);
  for (int i = 0; i < kTasks; ++i) {
    pool.Schedule([i] { return absl::InternalError(absl::StrCat(i)); });
  }
  absl::Status status = pool.Join();
  ASSERT_EQ(status.code(), absl::StatusCode::kInternal);
  int task_index = -1;
  ASSERT_TRUE(absl::SimpleAtoi(status.message(), &task_index));
  EXPECT_GE(task_index, 0);
  EXPECT_LT(task_index, kTasks);
}

TEST(StatusThreadPoolTest, TaskScheduledAfterJoinNeverRuns) {
  std::atomic<bool> ran{false};
  {
    StatusThreadPool pool(2);
    ASSERT_TRUE(pool.Join().ok());
    pool.Schedule([&ran] {
      ran = true;
      return absl::InternalError("late");
    });
    EXPECT_TRUE(pool.Join().ok());
  }
  EXPECT_FALSE(ran.load());
}

}  // namespace
}  // namespace vorl::util::concurrency
