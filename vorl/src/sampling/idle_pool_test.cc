/*
 * Checks reuse, trimming and return on exceptions through object addresses and a static count of
 * live instances. The tests share that count, so each relies on earlier pools having freed their
 * objects.
 */
#include "vorl/src/sampling/idle_pool.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "gtest/gtest.h"

namespace vorl::sampling::in_memory_sampler {
namespace {

// Counts live instances, so that a test sees how many the pool keeps.
struct Counted {
  Counted() { ++live; }
  ~Counted() { --live; }
  static inline int live = 0;
};

using Pool = IdlePool<Counted>;

TEST(IdlePoolTest, ReusesWhatACallGaveBack) {
  Pool pool(/*max_idle=*/8);
  std::vector<Counted*> first;
  // The temporary vector lives until the loop ends, which returns its three objects before the
  // next call.
  for (const Pool::Handle& object : pool.TakeForCall(3)) first.push_back(object.get());
  std::vector<Pool::Handle> second = pool.TakeForCall(3);
  for (const Pool::Handle& object : second) {
    EXPECT_NE(std::find(first.begin(), first.end(), object.get()), first.end());
  }
  EXPECT_EQ(Counted::live, 3);
}

TEST(IdlePoolTest, KeepsNoMoreThanRecentCallsUsedAndAtMostItsBound) {
  {
    Pool pool(/*max_idle=*/32);
    pool.TakeForCall(40);
    EXPECT_EQ(Counted::live, 32);
    // The large call leaves the window of remembered calls after four more.
    for (int call = 0; call < 3; ++call) pool.TakeForCall(2);
    EXPECT_EQ(Counted::live, 32);
    // Overwrites the 40 in the four-entry window, so the limit drops to 2: of 32 idle objects, two
    // are lent, 28 freed and two stay; the returned pair then exceeds the limit and is freed.
    pool.TakeForCall(2);
    EXPECT_EQ(Counted::live, 2);
  }
  EXPECT_EQ(Counted::live, 0);
}

TEST(IdlePoolTest, ConcurrentCallsCountTogether) {
  Pool pool(/*max_idle=*/32);
  {
    std::vector<Pool::Handle> a = pool.TakeForCall(5);
    // With `a` still held, this call records a demand of 10, so all ten are kept.
    std::vector<Pool::Handle> b = pool.TakeForCall(5);
  }
  EXPECT_EQ(Counted::live, 10);
}

TEST(IdlePoolTest, HandlesDroppedByAnExceptionComeBack) {
  Pool pool(/*max_idle=*/4);
  std::vector<Counted*> lent;
  try {
    std::vector<Pool::Handle> objects = pool.TakeForCall(4);
    for (const Pool::Handle& object : objects) lent.push_back(object.get());
    // Unwinding destroys `objects` before the handler runs, making all four idle again.
    throw std::runtime_error("conversion failed");
  } catch (const std::runtime_error&) {
  }
  for (const Pool::Handle& object : pool.TakeForCall(4)) {
    EXPECT_NE(std::find(lent.begin(), lent.end(), object.get()), lent.end());
  }
  EXPECT_EQ(Counted::live, 4);
}

}  // namespace
}  // namespace vorl::sampling::in_memory_sampler
