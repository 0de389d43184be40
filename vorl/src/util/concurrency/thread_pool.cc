#include "vorl/src/util/concurrency/thread_pool.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace vorl::util::concurrency {

ThreadPool::ThreadPool(int num_threads) : num_threads_(std::max(num_threads, 0)) {
  threads_.reserve(num_threads_);
  for (int32_t i = 0; i < num_threads_; ++i) {
    threads_.emplace_back([this] { ThreadLoop(); });
  }
}

ThreadPool::~ThreadPool() { JoinAllAndStopThreads(); }

void ThreadPool::Schedule(std::function<void()> fn) {
  if (num_threads_ == 0) {
    fn();
    return;
  }
  channel_.Push(std::move(fn));
}

void ThreadPool::JoinAllAndStopThreads() {
  if (num_threads_ == 0) return;
  channel_.Close();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

void ThreadPool::ThreadLoop() {
  while (std::optional<std::function<void()>> task = channel_.Pop()) (*task)();
}

}  // namespace vorl::util::concurrency
