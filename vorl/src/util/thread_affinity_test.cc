#include "vorl/src/util/thread_affinity.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace vorl::util {
namespace {

// Threads that pick `per_thread` buffers each, at once, from a round's
// buffers; returns which buffers each thread got.
std::vector<std::vector<size_t>> PickRound(size_t num_threads, size_t per_thread,
                                           std::vector<uintptr_t>& tags) {
  const size_t n = num_threads * per_thread;
  const auto picked = std::make_unique<std::atomic<bool>[]>(n);
  std::vector<std::vector<size_t>> got(num_threads);
  std::atomic<size_t> ready = 0;
  std::vector<std::thread> threads;
  for (size_t t = 0; t < num_threads; ++t) {
    threads.emplace_back([&, t] {
      // Every thread starts picking at once, so that picks race.
      ready.fetch_add(1);
      while (ready.load() < num_threads) {
      }
      for (size_t k = 0; k < per_thread; ++k) {
        const size_t b =
            PickForThisThread(n, picked.get(), [&](size_t b) -> uintptr_t& { return tags[b]; });
        TagWithThisThread(tags[b]);
        got[t].push_back(b);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  return got;
}

TEST(PickForThisThreadTest, RacingThreadsGetEveryBufferOnce) {
  constexpr size_t kThreads = 4;
  constexpr size_t kPerThread = 8;
  std::vector<uintptr_t> tags(kThreads * kPerThread, 0);
  const std::vector<std::vector<size_t>> first = PickRound(kThreads, kPerThread, tags);
  std::set<size_t> all;
  for (const auto& mine : first) all.insert(mine.begin(), mine.end());
  EXPECT_EQ(all.size(), kThreads * kPerThread);
  // New threads over the tagged buffers (a new thread may reuse an ended
  // one's tag): still every buffer once.
  const std::vector<std::vector<size_t>> second = PickRound(kThreads, kPerThread, tags);
  all.clear();
  for (const auto& mine : second) all.insert(mine.begin(), mine.end());
  EXPECT_EQ(all.size(), kThreads * kPerThread);
}

TEST(PickForThisThreadTest, PrefersTheBuffersThisThreadTagged) {
  std::vector<uintptr_t> tags(6, 0);
  tags[2] = ThisThreadTag();
  tags[4] = ThisThreadTag();
  const auto picked = std::make_unique<std::atomic<bool>[]>(tags.size());
  const auto pick = [&] {
    return PickForThisThread(tags.size(), picked.get(),
                             [&](size_t b) -> uintptr_t& { return tags[b]; });
  };
  EXPECT_EQ(pick(), 2u);
  EXPECT_EQ(pick(), 4u);
  // None of its own left: the first free one.
  EXPECT_EQ(pick(), 0u);
  EXPECT_EQ(pick(), 1u);
}

}  // namespace
}  // namespace vorl::util
