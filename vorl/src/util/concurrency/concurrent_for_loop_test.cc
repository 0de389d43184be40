// Ensures that ConcurrentForLoop:
//  * cuts the range into exactly the chunks the chunking rule gives (a table
//    of hand-worked cases, for pools of 0, 1 and 3 threads), including
//    skipped chunks, a trailing empty chunk and sizes near 2^64;
//  * runs the body once on the calling thread for max_chunks 0 or 1, and the
//    chunks in order on the caller for a pool of 0 threads;
//  * covers every index exactly once for every small size and chunk count;
//  * may run from several threads on one pool at once.
#include "vorl/src/util/concurrency/concurrent_for_loop.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "gtest/gtest.h"
#include "vorl/src/util/concurrency/thread_vector.h"

namespace vorl::util::concurrency {
namespace {

using Call = std::tuple<uint64_t, uint64_t, uint64_t>;  // (chunk_index, begin, end)

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Runs the loop and returns the calls of `fn` in the order they were made,
// and whether every call ran on the calling thread.
struct Recorded {
  std::vector<Call> calls;
  bool all_on_caller = true;
};

Recorded RunLoop(uint64_t max_chunks, ThreadPool* pool, uint64_t size) {
  Recorded recorded;
  std::mutex mutex;
  const std::thread::id caller = std::this_thread::get_id();
  ConcurrentForLoop(max_chunks, pool, size, [&](uint64_t chunk_index, uint64_t begin, uint64_t end) {
    std::lock_guard<std::mutex> lock(mutex);
    recorded.calls.emplace_back(chunk_index, begin, end);
    if (std::this_thread::get_id() != caller) recorded.all_on_caller = false;
  });
  return recorded;
}

struct ChunkingCase {
  uint64_t max_chunks;
  uint64_t size;
  std::vector<Call> expected;
};

TEST(ConcurrentForLoopTest, CutsTheRangeIntoTheExpectedChunks) {
  const std::vector<ChunkingCase> cases = {
      {1, 10, {{0, 0, 10}}},
      {0, 0, {{0, 0, 0}}},
      {1, 0, {{0, 0, 0}}},
      {4, 10, {{0, 0, 3}, {1, 3, 6}, {2, 6, 9}, {3, 9, 10}}},
      // The fourth chunk would start at 6, past the end, and is skipped.
      {4, 5, {{0, 0, 2}, {1, 2, 4}, {2, 4, 5}}},
      // The fourth chunk starts exactly at the end and runs with an empty range.
      {4, 6, {{0, 0, 2}, {1, 2, 4}, {2, 4, 6}, {3, 6, 6}}},
      {8, 3, {{0, 0, 1}, {1, 1, 2}, {2, 2, 3}}},
      {4, 0, {}},
      {2, kMax, {{0, 0, uint64_t{1} << 63}, {1, uint64_t{1} << 63, kMax}}},
      {3, kMax, {{0, 0, kMax / 3}, {1, kMax / 3, 2 * (kMax / 3)}, {2, 2 * (kMax / 3), kMax}}},
  };
  for (int num_threads : {0, 1, 3}) {
    ThreadPool pool(num_threads);
    for (const ChunkingCase& c : cases) {
      SCOPED_TRACE(testing::Message() << "threads=" << num_threads << " max_chunks=" << c.max_chunks
                                      << " size=" << c.size);
      Recorded recorded = RunLoop(c.max_chunks, &pool, c.size);
      if (c.max_chunks <= 1 || num_threads == 0) {
        EXPECT_TRUE(recorded.all_on_caller);
        EXPECT_EQ(recorded.calls, c.expected);  // In chunk order.
      } else {
        std::sort(recorded.calls.begin(), recorded.calls.end());
        EXPECT_EQ(recorded.calls, c.expected);
      }
    }
  }
}

TEST(ConcurrentForLoopTest, CoversEveryIndexExactlyOnce) {
  ThreadPool pool(2);
  for (uint64_t size = 0; size <= 20; ++size) {
    for (uint64_t max_chunks = 0; max_chunks <= 7; ++max_chunks) {
      SCOPED_TRACE(testing::Message() << "max_chunks=" << max_chunks << " size=" << size);
      std::vector<std::atomic<int>> visits(size);
      ConcurrentForLoop(max_chunks, &pool, size, [&visits](uint64_t, uint64_t begin, uint64_t end) {
        for (uint64_t i = begin; i < end; ++i) ++visits[i];
      });
      for (uint64_t i = 0; i < size; ++i) ASSERT_EQ(visits[i].load(), 1) << "index " << i;
    }
  }
}

TEST(ConcurrentForLoopTest, SeveralCallersCanShareOnePool) {
  constexpr int kCallers = 3;
  constexpr uint64_t kSize = 1000;
  ThreadPool pool(2);
  std::atomic<uint64_t> sum{0};
  ThreadVector callers;
  callers.Start(kCallers, [&] {
    ConcurrentForLoop(/*max_chunks=*/8, &pool, kSize, [&sum](uint64_t, uint64_t begin, uint64_t end) {
      for (uint64_t i = begin; i < end; ++i) sum += i;
    });
  });
  callers.JoinAndClear();
  EXPECT_EQ(sum.load(), kCallers * (kSize * (kSize - 1) / 2));
}

}  // namespace
}  // namespace vorl::util::concurrency
