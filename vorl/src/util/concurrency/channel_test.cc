// Ensures that a Channel:
//  * hands items out first in, first out, each exactly once, also with many
//    producers and consumers at once;
//  * after Close, drops new items, drains queued ones, then returns empty at
//    once, and wakes consumers blocked in Pop;
//  * with a capacity, blocks a producer until a Pop makes room or Close;
//  * moves items without copying, and destroys leftovers without handing
//    them out.
#include "vorl/src/util/concurrency/channel.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace vorl::util::concurrency {
namespace {

using ::std::chrono::milliseconds;

TEST(ChannelTest, PopReturnsItemsInPushOrder) {
  Channel<int> channel;
  for (int i = 0; i < 5; ++i) channel.Push(i);
  // The channel stays open, so the five pops must match the five pushes exactly; a sixth Pop would
  // block forever.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(channel.Pop(), i);
}

TEST(ChannelTest, PopOnClosedEmptyChannelReturnsEmptyAtOnce) {
  Channel<int> channel;
  channel.Close();
  EXPECT_EQ(channel.Pop(), std::nullopt);
  // The second Pop shows that the closed state is not used up by the first empty result.
  EXPECT_EQ(channel.Pop(), std::nullopt);
}

TEST(ChannelTest, ClosedChannelDrainsQueuedItemsAndDropsNewOnes) {
  Channel<int> channel;
  channel.Push(1);
  channel.Push(2);
  channel.Close();
  channel.Close();  // Idempotent.
  // Returns without blocking and leaves the queue at 1, 2, so the third Pop below finds nothing.
  channel.Push(3);
  EXPECT_EQ(channel.Pop(), 1);
  EXPECT_EQ(channel.Pop(), 2);
  EXPECT_EQ(channel.Pop(), std::nullopt);
}

TEST(ChannelTest, CloseWakesEveryBlockedConsumer) {
  Channel<int> channel;
  std::atomic<int> num_empty_pops{0};
  std::vector<std::thread> consumers;
  for (int i = 0; i < 3; ++i) {
    consumers.emplace_back([&] {
      if (!channel.Pop().has_value()) ++num_empty_pops;
    });
  }
  // Close may run before some consumers reach Pop. The outcome is the same, because Pop checks the
  // closed state before it sleeps as well as after waking.
  channel.Close();
  for (std::thread& consumer : consumers) consumer.join();
  EXPECT_EQ(num_empty_pops.load(), 3);
}

TEST(ChannelTest, BoundedPushBlocksUntilPopMakesRoom) {
  Channel<int> channel(/*capacity=*/2);
  channel.Push(1);
  channel.Push(2);
  std::atomic<bool> third_pushed{false};
  std::thread producer([&] {
    channel.Push(3);
    third_pushed = true;
  });
  // Gives the producer time to reach the full queue. A slow start also leaves the flag false, so a
  // late thread cannot make this check fail.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(third_pushed.load());
  EXPECT_EQ(channel.Pop(), 1);
  // Joining first ensures that 3 is queued behind 2 before the remaining pops.
  producer.join();
  EXPECT_TRUE(third_pushed.load());
  EXPECT_EQ(channel.Pop(), 2);
  EXPECT_EQ(channel.Pop(), 3);
}

TEST(ChannelTest, BoundedPushBlockedUntilCloseReturnsWithoutQueueing) {
  Channel<int> channel(/*capacity=*/2);
  channel.Push(1);
  channel.Push(2);
  std::atomic<bool> third_pushed{false};
  std::thread producer([&] {
    channel.Push(3);
    // Set once Push returns, whether or not the item was queued; here it returns because of Close,
    // with the queue still full.
    third_pushed = true;
  });
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_FALSE(third_pushed.load());
  channel.Close();
  producer.join();
  EXPECT_EQ(channel.Pop(), 1);
  EXPECT_EQ(channel.Pop(), 2);
  EXPECT_EQ(channel.Pop(), std::nullopt);
}

TEST(ChannelTest, ManyProducersAndConsumersReceiveEveryItemOnce) {
  constexpr int kItemsPerProducer = 1000;
  for (const std::optional<uint64_t> capacity : {std::optional<uint64_t>(), std::optional<uint64_t>(3)}) {
    for (int num_producers : {1, 3}) {
      for (int num_consumers : {1, 3}) {
        // A capacity of 0 in the trace stands for the unbounded channel.
        SCOPED_TRACE(testing::Message() << "capacity=" << capacity.value_or(0)
                                        << " producers=" << num_producers
                                        << " consumers=" << num_consumers);
        Channel<int> channel(capacity);
        const int num_items = num_producers * kItemsPerProducer;
        // One counter per item value, atomic because several consumers increment them
        // concurrently.
        std::vector<std::atomic<int>> times_received(num_items);
        std::vector<std::thread> consumers;
        for (int c = 0; c < num_consumers; ++c) {
          consumers.emplace_back([&] {
            while (std::optional<int> item = channel.Pop()) ++times_received[*item];
          });
        }
        std::vector<std::thread> producers;
        for (int p = 0; p < num_producers; ++p) {
          // `p` is captured by value because the loop changes it while the threads already started
          // still read it.
          producers.emplace_back([&, p] {
            // Gives each producer its own block of values, e.g. 2000 to 2999 for p = 2, so every
            // item is unique and indexes its own counter.
            for (int i = 0; i < kItemsPerProducer; ++i) channel.Push(p * kItemsPerProducer + i);
          });
        }
        // The order matters: closing before the producers finish would drop their remaining items,
        // and joining the consumers before Close would hang, since their loops end only on an
        // empty Pop.
        for (std::thread& producer : producers) producer.join();
        channel.Close();
        for (std::thread& consumer : consumers) consumer.join();
        for (int i = 0; i < num_items; ++i) ASSERT_EQ(times_received[i].load(), 1) << "item " << i;
      }
    }
  }
}

TEST(ChannelTest, MovesItemsThrough) {
  Channel<std::unique_ptr<int>> channel;
  channel.Push(std::make_unique<int>(7));
  std::optional<std::unique_ptr<int>> item = channel.Pop();
  ASSERT_TRUE(item.has_value());
  EXPECT_EQ(**item, 7);
}

TEST(ChannelTest, DestructorDestroysQueuedItemsWithoutHandingThemOut) {
  auto shared = std::make_shared<int>(0);
  {
    Channel<std::shared_ptr<int>> channel;
    channel.Push(shared);
    channel.Push(shared);
    // The local pointer plus two queued copies; Push moves its parameter into the queue, so no
    // extra reference remains.
    EXPECT_EQ(shared.use_count(), 3);
  }
  EXPECT_EQ(shared.use_count(), 1);
}

}  // namespace
}  // namespace vorl::util::concurrency
