// RunPerSeedTasks: the fan-out every batch operation of the sampler shares.
//
// Schedules task(0) ... task(n - 1) on a pool, one task per seed, waits for
// all of them and returns the first error recorded (in order of completion),
// or OK. Every task runs to its end even after another one failed, so
// whatever the tasks reference may be released as soon as this returns.
//
// A task may throw (an allocation failure sized by the input, for example
// std::bad_alloc): the pool's workers must not see an exception, so it is
// caught inside the task and the first one is rethrown here, on the caller's
// thread, after every task has finished; it then takes precedence over any
// recorded error. The caller's thread is where the binding turns it into a
// Python exception, whatever the number of workers.
//
// Requires: tasks never touch Python objects (the caller has released the
// interpreter lock, and workers never hold it); `task` stays valid for the
// call. With a pool of 0 threads every task runs inline, in order.
#ifndef VORL_SRC_SAMPLING_PER_SEED_TASKS_H_
#define VORL_SRC_SAMPLING_PER_SEED_TASKS_H_

#include <cstddef>
#include <exception>
#include <functional>
#include <latch>
#include <mutex>

#include "absl/status/status.h"
#include "vorl/src/util/concurrency/thread_pool.h"

namespace vorl::sampling::in_memory_sampler {

inline absl::Status RunPerSeedTasks(util::concurrency::ThreadPool& pool, size_t num_seeds,
                                    const std::function<absl::Status(size_t)>& task) {
  if (num_seeds == 0) return absl::OkStatus();
  std::latch done(static_cast<std::ptrdiff_t>(num_seeds));
  std::mutex status_mutex;
  absl::Status status;           // guarded by status_mutex until `done` opens
  std::exception_ptr exception;  // guarded by status_mutex until `done` opens
  for (size_t i = 0; i < num_seeds; ++i) {
    pool.Schedule([&, i] {
      absl::Status task_status;
      std::exception_ptr task_exception;
      try {
        task_status = task(i);
      } catch (...) {
        task_exception = std::current_exception();
      }
      if (!task_status.ok() || task_exception) {
        std::lock_guard<std::mutex> lock(status_mutex);
        if (status.ok()) status = std::move(task_status);
        if (!exception) exception = std::move(task_exception);
      }
      // Counted down after the failure is recorded, so the waiting thread
      // sees every recorded failure once the latch opens.
      done.count_down();
    });
  }
  done.wait();
  if (exception) std::rethrow_exception(exception);
  return status;
}

}  // namespace vorl::sampling::in_memory_sampler

#endif  // VORL_SRC_SAMPLING_PER_SEED_TASKS_H_
