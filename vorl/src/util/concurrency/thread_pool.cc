#include "vorl/src/util/concurrency/thread_pool.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "absl/strings/str_cat.h"
#include "vorl/src/util/concurrency/fork_generation.h"

namespace vorl::util::concurrency {

ThreadPool::ThreadPool(int num_threads)
    : num_threads_(std::max(num_threads, 0)), generation_(ForkGeneration()) {
  if (num_threads_ > 0) start_status_ = StartWorkers();
}

ThreadPool::~ThreadPool() { JoinAllAndStopThreads(); }

absl::Status ThreadPool::StartWorkers() {
  auto channel = std::make_unique<TaskChannel>();
  for (int32_t i = 0; i < num_threads_; ++i) {
    try {
      threads_.emplace_back([worker_channel = channel.get()] { ThreadLoop(*worker_channel); });
    } catch (const std::exception& error) {
      // std::system_error when the system refuses a thread, std::bad_alloc
      // when the vector cannot grow: either way, leave nothing running.
      channel->Close();
      for (std::thread& thread : threads_) thread.join();
      threads_.clear();
      return absl::ResourceExhaustedError(absl::StrCat(
          "could start only ", i, " of ", num_threads_, " worker threads: ", error.what()));
    }
  }
  channel_ = std::move(channel);
  return absl::OkStatus();
}

bool ThreadPool::InForkedChild() const {
  return generation_.load(std::memory_order_acquire) != ForkGeneration();
}

void ThreadPool::AbandonParentWorkers() {
  // pthread_join on a thread of the parent would wait for a thread that
  // never ends, and the C library has already recycled its stack, so the
  // std::thread objects must never be joined, detached or destroyed (which
  // would end the process, as they look joinable): they are moved to a
  // vector that is never freed. The channel's mutex may be locked by a
  // worker that does not exist here; it is never touched again either.
  static_cast<void>(new std::vector<std::thread>(std::move(threads_)));
  threads_.clear();
  static_cast<void>(channel_.release());
}

void ThreadPool::RestartInForkedChild() {
  std::lock_guard<std::mutex> lock(restart_mutex_);
  if (!InForkedChild()) return;  // another thread restarted the pool first
  AbandonParentWorkers();
  // Fewer workers than asked still run every task, inline at worst.
  StartWorkers().IgnoreError();
  generation_.store(ForkGeneration(), std::memory_order_release);
}

void ThreadPool::Schedule(std::function<void()> fn) {
  if (num_threads_ > 0 && InForkedChild()) RestartInForkedChild();
  if (channel_ == nullptr) {
    fn();
    return;
  }
  channel_->Push(std::move(fn));
}

void ThreadPool::JoinAllAndStopThreads() {
  if (channel_ == nullptr) return;
  if (InForkedChild()) {
    std::lock_guard<std::mutex> lock(restart_mutex_);
    AbandonParentWorkers();
    // A closed channel, so that tasks scheduled afterwards are discarded as
    // after any join.
    channel_ = std::make_unique<TaskChannel>();
    generation_.store(ForkGeneration(), std::memory_order_release);
  }
  channel_->Close();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

void ThreadPool::ThreadLoop(TaskChannel& channel) {
  while (std::optional<std::function<void()>> task = channel.Pop()) (*task)();
}

}  // namespace vorl::util::concurrency
