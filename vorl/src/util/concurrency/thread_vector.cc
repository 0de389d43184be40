/*
 * Starts one thread per slot and joins them through a single routine that the destructor shares.
 */
#include "vorl/src/util/concurrency/thread_vector.h"

#include <algorithm>

namespace vorl::util::concurrency {

ThreadVector::~ThreadVector() { JoinAndClear(); }

void ThreadVector::Start(int n, std::function<void()> fn) {
  threads_.resize(std::max(n, 0));
  for (std::unique_ptr<std::thread>& slot : threads_) {
    slot = std::make_unique<std::thread>(fn);
  }
}

void ThreadVector::JoinAndClear() {
  for (std::unique_ptr<std::thread>& slot : threads_) {
    // If creating a thread throws partway through Start, that slot and later new ones stay null.
    if (slot != nullptr && slot->joinable()) slot->join();
  }
  threads_.clear();
}

}  // namespace vorl::util::concurrency
