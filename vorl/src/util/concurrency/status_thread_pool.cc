/*
 * Carries tasks from Schedule through the channel to a worker's ThreadLoop, and their results
 * through RecordResult into `status_`, which Join reads. Without workers, Schedule runs the task
 * and records its result itself, and the channel stays unused. A failed task does not stop those
 * queued behind it.
 */
#include "vorl/src/util/concurrency/status_thread_pool.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace vorl::util::concurrency {

StatusThreadPool::StatusThreadPool(int num_threads) : num_threads_(std::max(num_threads, 0)) {
  threads_.reserve(num_threads_);
  for (int32_t i = 0; i < num_threads_; ++i) {
    // A worker may run at once: `channel_` and `mutex_` are already constructed when this body
    // starts.
    threads_.emplace_back([this] { ThreadLoop(); });
  }
}

StatusThreadPool::~StatusThreadPool() { Join().IgnoreError(); }

void StatusThreadPool::Schedule(std::function<absl::Status()> fn) {
  if (num_threads_ == 0) {
    RecordResult(fn());
    return;
  }
  channel_.Push(std::move(fn));
}

absl::Status StatusThreadPool::Join() {
  if (num_threads_ == 0) {
    // Inline tasks have all returned; the lock only keeps a Join that races
    // with an inline Schedule on another thread well defined.
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
  }
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!joined_) {
      channel_.Close();
      threads = std::move(threads_);
      joined_ = true;
    }
  }
  // A worker whose task failed takes `mutex_` in RecordResult, so joining under that lock could
  // deadlock. In a later Join `threads` is empty.
  for (std::thread& thread : threads) thread.join();
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

void StatusThreadPool::ThreadLoop() {
  while (std::optional<std::function<absl::Status()>> task = channel_.Pop()) {
    RecordResult((*task)());
  }
}

void StatusThreadPool::RecordResult(absl::Status status) {
  if (status.ok()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (status_.ok()) status_ = std::move(status);
}

}  // namespace vorl::util::concurrency
