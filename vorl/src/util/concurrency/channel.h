// Channel<T>: a blocking first-in-first-out queue for many producers and many
// consumers, with an optional capacity and a one-way close.
//
// The worker pools of this directory hand their tasks to the workers through
// a Channel; it is also usable on its own to connect producer and consumer
// threads.
//
// Behaviour:
//  * Push appends at the back; while a bounded channel is full it blocks
//    until a Pop makes room or the channel is closed.
//  * Pop takes from the front; while the channel is empty and open it blocks.
//  * Close is one-way and idempotent. Afterwards Push discards its item, and
//    Pop returns what is still queued, then std::nullopt at once.
//  * The destructor closes the channel and destroys queued items without
//    running or returning them.
//
// Invariants: a bounded channel never holds more than `capacity` items;
// `closed_` never goes from true back to false.
//
// Thread safety: any thread may call Push, Pop and Close at any time. Every
// queue access and every wait happens under `mutex_`. `closed_` is written
// only under `mutex_`; it is atomic because the destructor reads it without
// the lock. Waiting threads block on condition variables, never spin. The
// destructor must not run while another thread still uses the channel.
//
//   Channel<int> channel;
//   std::thread consumer([&] { while (std::optional<int> v = channel.Pop()) Use(*v); });
//   channel.Push(1);
//   channel.Close();
//   consumer.join();
#ifndef VORL_SRC_UTIL_CONCURRENCY_CHANNEL_H_
#define VORL_SRC_UTIL_CONCURRENCY_CHANNEL_H_

#include <atomic>
#include <cassert>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "absl/base/thread_annotations.h"

namespace vorl::util::concurrency {

template <typename T>
class Channel {
 public:
  /// An open, empty channel. With a `capacity` (at least 1) Push blocks while
  /// that many items are queued; without one the channel is unbounded.
  explicit Channel(std::optional<uint64_t> capacity = std::nullopt) : capacity_(capacity) {
    // A capacity of 0 would make every Push wait until Close.
    assert(!capacity.has_value() || *capacity > 0);
  }

  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  ~Channel() {
    if (!closed_.load()) Close();
  }

  /// Moves `item` to the back of the queue and wakes one consumer. Blocks
  /// while the channel is bounded, full and open. If the channel is closed
  /// when the wait ends, the item is dropped silently.
  void Push(T item) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (capacity_.has_value()) {
      not_full_.wait(lock, [this] { return queue_.size() < *capacity_ || closed_.load(); });
    }
    if (closed_.load()) return;  // `item` is destroyed after the lock is released.
    queue_.push_back(std::move(item));
    not_empty_.notify_one();
  }

  /// Removes and returns the front item, blocking while the channel is empty
  /// and open. Returns std::nullopt once the channel is closed and drained.
  std::optional<T> Pop() {
    std::unique_lock<std::mutex> lock(mutex_);
    not_empty_.wait(lock, [this] { return !queue_.empty() || closed_.load(); });
    if (queue_.empty()) return std::nullopt;
    std::optional<T> item(std::move(queue_.front()));
    queue_.pop_front();
    if (capacity_.has_value()) not_full_.notify_one();
    return item;
  }

  /// Marks the channel closed and wakes every waiting producer and consumer.
  /// Items already queued stay and are still returned by Pop.
  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_.load()) return;
    closed_.store(true);
    not_empty_.notify_all();
    not_full_.notify_all();
  }

 private:
  /// Pending items: Push appends at the back, Pop takes from the front.
  std::deque<T> queue_ ABSL_GUARDED_BY(mutex_);
  /// Set once by Close, never cleared; written only under `mutex_`.
  std::atomic<bool> closed_{false};
  /// Pop waits on it while the queue is empty.
  std::condition_variable not_empty_;
  /// Push waits on it while a bounded queue is full.
  std::condition_variable not_full_;
  /// Guards `queue_`, the writes of `closed_` and both waits.
  std::mutex mutex_;
  /// Largest number of queued items; std::nullopt means unbounded.
  const std::optional<uint64_t> capacity_;
};

}  // namespace vorl::util::concurrency

#endif  // VORL_SRC_UTIL_CONCURRENCY_CHANNEL_H_
