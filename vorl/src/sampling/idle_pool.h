// IdlePool: objects with warm buffers kept between calls for reuse. It keeps
// no more idle objects than the calls it served lately had in use at once
// (and never more than a fixed number), so that one unusually large call
// does not pin its memory for the owner's life: what it leaves behind is
// freed once a few ordinary calls have gone by.
//
// Objects are lent as handles that give them back when they are dropped,
// also when a call ends in an exception. The pool must outlive its handles.
//
// Thread safety: every method may be called from any thread.
//
//   IdlePool<SampleBuilder> pool(/*max_idle=*/64);
//   std::vector<IdlePool<SampleBuilder>::Handle> builders = pool.TakeForCall(n);
//   ...  // use *builders[i]; dropping the handles gives the objects back
#ifndef VORL_SRC_SAMPLING_IDLE_POOL_H_
#define VORL_SRC_SAMPLING_IDLE_POOL_H_

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "vorl/src/util/free_memory.h"

namespace vorl::sampling::in_memory_sampler {

template <typename T>
class IdlePool {
  struct GiveBack {
    IdlePool* pool;
    void operator()(T* object) const { pool->Give(std::unique_ptr<T>(object)); }
  };

 public:
  /// An object lent by the pool.
  using Handle = std::unique_ptr<T, GiveBack>;

  explicit IdlePool(size_t max_idle) : max_idle_(max_idle) {}
  IdlePool(const IdlePool&) = delete;
  IdlePool& operator=(const IdlePool&) = delete;

  /// The pool's lock, for a ForkLocks (fork_locks.h) of its owner only.
  std::mutex* fork_lock() { return &mutex_; }

  /// `n` objects for one call: the most recently given idle ones, then new
  /// default-made ones. Remembers how many objects are in use once they are
  /// taken, as the demand of this call.
  std::vector<Handle> TakeForCall(size_t n) {
    std::vector<Handle> objects;
    objects.reserve(n);
    std::vector<std::unique_ptr<T>> surplus;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      while (objects.size() < n && !idle_.empty()) {
        objects.push_back(Lend(std::move(idle_.back())));
        idle_.pop_back();
      }
      in_use_ += n;
      recent_demand_[next_call_++ % recent_demand_.size()] = in_use_;
      // The demand that made the surplus may just have left the window.
      while (idle_.size() > KeepLimit()) {
        surplus.push_back(std::move(idle_.back()));
        idle_.pop_back();
      }
    }
    while (objects.size() < n) objects.push_back(Lend(std::make_unique<T>()));
    if (!surplus.empty()) {
      surplus.clear();
      // Those were the buffers of a large call; their heaps would keep them.
      util::ReturnFreeMemoryToSystem();
    }
    return objects;
  }

 private:
  Handle Lend(std::unique_ptr<T> object) { return Handle(object.release(), GiveBack{this}); }

  // Ends the use of a lent object: keeps it for a later call, unless the
  // pool holds as many idle objects as it keeps already (it is then freed).
  void Give(std::unique_ptr<T> object) {
    std::lock_guard<std::mutex> lock(mutex_);
    --in_use_;
    if (idle_.size() < KeepLimit()) idle_.push_back(std::move(object));
  }

  // The most objects any of the last few calls had in use, up to max_idle_.
  size_t KeepLimit() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    return std::min(max_idle_, *std::max_element(recent_demand_.begin(), recent_demand_.end()));
  }

  const size_t max_idle_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<T>> idle_ ABSL_GUARDED_BY(mutex_);
  size_t in_use_ ABSL_GUARDED_BY(mutex_) = 0;
  /// Objects in use just after each of the last calls took theirs.
  std::array<size_t, 4> recent_demand_ ABSL_GUARDED_BY(mutex_) = {};
  size_t next_call_ ABSL_GUARDED_BY(mutex_) = 0;
};

}  // namespace vorl::sampling::in_memory_sampler

#endif  // VORL_SRC_SAMPLING_IDLE_POOL_H_
