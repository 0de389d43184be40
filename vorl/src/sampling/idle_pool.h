// IdlePool: objects with warm buffers kept between calls for reuse, at most
// a fixed number of them, so that one unusually large call does not pin its
// memory for the owner's life.
//
// Thread safety: Take and Give may be called from any thread.
//
//   IdlePool<SampleBuilder> pool(/*max_idle=*/64);
//   std::unique_ptr<SampleBuilder> builder = pool.Take();  // reused or new
//   ...
//   pool.Give(std::move(builder));  // kept, or freed when the pool is full
#ifndef VORL_SRC_SAMPLING_IDLE_POOL_H_
#define VORL_SRC_SAMPLING_IDLE_POOL_H_

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "absl/base/thread_annotations.h"

namespace vorl::sampling::in_memory_sampler {

template <typename T>
class IdlePool {
 public:
  explicit IdlePool(size_t max_idle) : max_idle_(max_idle) {}

  /// The most recently given idle object, or a new default-made one.
  std::unique_ptr<T> Take() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!idle_.empty()) {
        std::unique_ptr<T> object = std::move(idle_.back());
        idle_.pop_back();
        return object;
      }
    }
    return std::make_unique<T>();
  }

  /// Keeps `object` for a later Take, unless max_idle objects are kept
  /// already (it is then freed).
  void Give(std::unique_ptr<T> object) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (idle_.size() < max_idle_) idle_.push_back(std::move(object));
  }

 private:
  const size_t max_idle_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<T>> idle_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace vorl::sampling::in_memory_sampler

#endif  // VORL_SRC_SAMPLING_IDLE_POOL_H_
