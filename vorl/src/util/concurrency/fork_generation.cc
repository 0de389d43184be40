#include "vorl/src/util/concurrency/fork_generation.h"

#include <pthread.h>

#include <atomic>

namespace vorl::util::concurrency {
namespace {

std::atomic<uint64_t> generation{0};

// Runs in the child, where only the forking thread exists: a lock-free
// increment is all it does, which is safe there.
void CountFork() { generation.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

uint64_t ForkGeneration() {
  // Registered once, before the first caller can have started a thread.
  static const bool registered = pthread_atfork(nullptr, nullptr, &CountFork) == 0;
  static_cast<void>(registered);
  return generation.load(std::memory_order_relaxed);
}

}  // namespace vorl::util::concurrency
