// Ensures that a ThreadVector runs n copies of its function at the same time,
// each with its own state, that JoinAndClear waits for all of them and leaves
// the vector ready for another Start, and that its destructor joins.
#include "vorl/src/util/concurrency/thread_vector.h"

#include <atomic>
#include <latch>

#include "gtest/gtest.h"

namespace vorl::util::concurrency {
namespace {

TEST(ThreadVectorTest, StartRunsCopiesConcurrentlyAndJoinWaitsForAll) {
  ThreadVector threads;
  std::latch all_started(3);
  std::atomic<int> runs{0};
  // Every copy waits for the other two, so this only finishes if all three
  // run at the same time.
  threads.Start(3, [&] {
    all_started.arrive_and_wait();
    ++runs;
  });
  threads.JoinAndClear();
  EXPECT_EQ(runs.load(), 3);

  // The emptied vector can be started again.
  threads.Start(2, [&runs] { ++runs; });
  threads.JoinAndClear();
  EXPECT_EQ(runs.load(), 5);
}

TEST(ThreadVectorTest, EachThreadRunsItsOwnCopyOfTheFunction) {
  std::atomic<int> sum_of_first_values{0};
  ThreadVector threads;
  threads.Start(4, [&sum_of_first_values, calls = 0]() mutable {
    sum_of_first_values += ++calls;
  });
  threads.JoinAndClear();
  EXPECT_EQ(sum_of_first_values.load(), 4);  // Every copy starts from calls == 0.
}

TEST(ThreadVectorTest, NonPositiveCountStartsNothing) {
  for (int n : {0, -2}) {
    SCOPED_TRACE(testing::Message() << "n=" << n);
    std::atomic<int> runs{0};
    ThreadVector threads;
    threads.Start(n, [&runs] { ++runs; });
    threads.JoinAndClear();
    EXPECT_EQ(runs.load(), 0);
  }
}

TEST(ThreadVectorTest, DestructorJoinsRunningThreads) {
  std::atomic<int> runs{0};
  {
    ThreadVector threads;
    threads.Start(2, [&runs] { ++runs; });
  }
  EXPECT_EQ(runs.load(), 2);
}

}  // namespace
}  // namespace vorl::util::concurrency
