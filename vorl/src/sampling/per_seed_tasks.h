// RunPerSeedTasks: the fan-out every batch operation of the sampler shares;
// TaskFanOut, the same fan-out split into starting and finishing, for a
// caller that starts several before it takes their results; and
// RunTasksWithCaller, for a call's phases that its caller would otherwise
// wait through (below).
//
// Schedules task(0) ... task(n - 1) on a pool (one task per seed, or per
// chunk of seeds), waits for all of them and returns the first error
// recorded (in order of completion), or OK. Every task runs to its end even
// after another one failed, so whatever the tasks reference may be released
// as soon as this returns.
//
// A task may throw (an allocation failure sized by the input, for example
// std::bad_alloc): the pool's workers must not see an exception, so it is
// caught inside the task and the first one is rethrown here, on the caller's
// thread, after every task has finished; it then takes precedence over any
// recorded error. The caller's thread is where the binding turns it into a
// Python exception, whatever the number of workers.
//
// With `consume`, the calling thread also hands over each task's result as
// soon as it is ready: consume(0), consume(1), ... in task order, each once
// task(i) has finished successfully, while later tasks still run on the
// workers. So a caller that must finish results on its own thread (building
// Python objects) overlaps that work with the sampling instead of starting
// it after the last task. Consumption stops at the first recorded failure;
// an exception thrown by `consume` stops it too and is rethrown after every
// task has finished, unless a task failed: the tasks' own failure (their
// exception, else their error) is what the caller learns first, since a
// result that could not be made is no news once the call has failed anyway.
//
// Requires: tasks never touch Python objects (the caller has released the
// interpreter lock, and workers never hold it); `task` and `consume` stay
// valid for the call. With a pool of 0 threads every task runs inline, in
// order, before anything is consumed.
#ifndef VORL_SRC_SAMPLING_PER_SEED_TASKS_H_
#define VORL_SRC_SAMPLING_PER_SEED_TASKS_H_

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <utility>

#include "absl/status/status.h"
#include "vorl/src/util/concurrency/thread_pool.h"

namespace vorl::sampling::in_memory_sampler {

/// A number of worker slots that the pool jobs of fan-outs take and give
/// back (FanOutThreads::worker_slots). A mutex and a condition variable,
/// not std::counting_semaphore: the standard library this project builds
/// with (GCC 12's) can put a waiter to sleep on a free slot, when the slot
/// is taken and given back between its look at the count and its sleep,
/// and no later release wakes it; a fan-out's destructor then waits for
/// that job forever.
class WorkerSlots {
 public:
  explicit WorkerSlots(size_t count) : free_(count) {}
  WorkerSlots(const WorkerSlots&) = delete;
  WorkerSlots& operator=(const WorkerSlots&) = delete;

  /// Takes a slot, waiting asleep until one is free.
  void Acquire() {
    std::unique_lock<std::mutex> lock(mutex_);
    freed_.wait(lock, [this] { return free_ > 0; });
    --free_;
  }
  /// Gives a slot back. Touches nothing of the slots once it returns.
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++free_;
    freed_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  size_t free_;  // guarded by mutex_
};

/// Which threads run a fan-out's tasks.
struct FanOutThreads {
  /// At most this many of the pool's workers take tasks.
  size_t max_workers = ~size_t{0};
  /// Whether the calling thread takes tasks too while it waits in Finish(),
  /// so that a caller which would otherwise sleep between results does not
  /// leave its core idle (and with max_workers = 0 runs them all itself).
  bool caller_helps = false;
  /// Shared by fan-outs that run at the same time, such as the walks of one
  /// shared batch: a pool job holds one of its slots from its first task to
  /// its last, so those fan-outs together keep no more workers busy than it
  /// has slots. A job that finds none waits, asleep, for one. Null: no
  /// limit beyond max_workers. Must outlive the fan-outs that use it.
  WorkerSlots* worker_slots = nullptr;
};

/// A fan-out scheduled when it is made and finished later, so that the
/// caller can start further fan-outs (whose tasks queue behind these) before
/// it takes this one's results: Finish() is what RunPerSeedTasks does after
/// scheduling. Tasks are taken in index order, whichever thread takes them.
/// The destructor waits until no thread touches the fan-out any more, so
/// nothing the tasks reference is released under them; of a fan-out never
/// finished (its caller failed before) the tasks not yet taken are dropped,
/// and the outcome of the others.
class TaskFanOut {
 public:
  TaskFanOut(util::concurrency::ThreadPool& pool, size_t num_tasks,
             std::function<absl::Status(size_t)> task, FanOutThreads threads = {})
      : num_tasks_(num_tasks),
        task_(std::move(task)),
        caller_helps_(threads.caller_helps),
        worker_slots_(threads.worker_slots),
        tasks_done_(static_cast<std::ptrdiff_t>(num_tasks)),
        num_jobs_(NumJobs(pool, num_tasks, threads)),
        jobs_done_(static_cast<std::ptrdiff_t>(num_jobs_)),
        finished_(std::make_unique<std::atomic<bool>[]>(num_tasks)) {
    for (size_t j = 0; j < num_jobs_; ++j) {
      pool.Schedule([this] {
        if (worker_slots_ != nullptr) worker_slots_->Acquire();
        while (RunNext()) {
        }
        // Given back before the count down, after which the owner of the
        // slots may be gone.
        if (worker_slots_ != nullptr) worker_slots_->Release();
        jobs_done_.count_down();
      });
    }
  }

  TaskFanOut(const TaskFanOut&) = delete;
  TaskFanOut& operator=(const TaskFanOut&) = delete;

  ~TaskFanOut() {
    // Tasks nobody has taken yet are dropped: their outcome would be.
    const size_t taken = std::min(next_.exchange(num_tasks_), num_tasks_);
    if (taken < num_tasks_) tasks_done_.count_down(static_cast<std::ptrdiff_t>(num_tasks_ - taken));
    jobs_done_.wait();
    tasks_done_.wait();
  }

  /// Waits until task i has run, taking tasks nobody has taken yet
  /// meanwhile when the caller helps: tasks are taken in order, so task i
  /// is then running on another thread or done. Any thread may wait so,
  /// for a consumer of its own (Finish() must still be called, once).
  void WaitFor(size_t i) {
    while (caller_helps_ && !finished_[i].load(std::memory_order_acquire) && RunNext()) {
    }
    finished_[i].wait(false, std::memory_order_acquire);
  }

  /// Hands each task's result to `consume` in task order as it is ready,
  /// waits for every task, and returns as RunPerSeedTasks describes. Once.
  absl::Status Finish(const std::function<void(size_t)>& consume = nullptr) {
    std::exception_ptr consume_exception;
    if (consume) {
      for (size_t i = 0; i < num_tasks_; ++i) {
        WaitFor(i);
        if (failed_.load()) break;
        try {
          consume(i);
        } catch (...) {
          consume_exception = std::current_exception();
          break;
        }
      }
    }
    while (caller_helps_ && RunNext()) {
    }
    tasks_done_.wait();
    if (exception_) std::rethrow_exception(exception_);
    if (!status_.ok()) return status_;
    if (consume_exception) std::rethrow_exception(consume_exception);
    return status_;
  }

 private:
  /// Pool jobs to schedule: one per worker allowed, no more than tasks. A
  /// pool of 0 threads runs its one job inline, in the constructor: every
  /// task, in order, unless the caller takes them itself in Finish().
  static size_t NumJobs(const util::concurrency::ThreadPool& pool, size_t num_tasks,
                        FanOutThreads threads) {
    if (pool.num_threads() == 0) return threads.caller_helps ? 0 : std::min<size_t>(num_tasks, 1);
    return std::min({num_tasks, threads.max_workers, static_cast<size_t>(pool.num_threads())});
  }

  /// Runs the next task no thread has taken; false when none is left.
  bool RunNext() {
    const size_t i = next_.fetch_add(1);
    if (i >= num_tasks_) return false;
    Run(i);
    return true;
  }

  void Run(size_t i) {
    absl::Status task_status;
    std::exception_ptr task_exception;
    try {
      task_status = task_(i);
    } catch (...) {
      task_exception = std::current_exception();
    }
    if (!task_status.ok() || task_exception) {
      std::lock_guard<std::mutex> lock(status_mutex_);
      if (status_.ok()) status_ = std::move(task_status);
      if (!exception_) exception_ = std::move(task_exception);
      failed_.store(true);
    }
    finished_[i].store(true, std::memory_order_release);
    finished_[i].notify_one();
    // Counted down after the failure is recorded, so the waiting thread
    // sees every recorded failure once the latch opens.
    tasks_done_.count_down();
  }

  const size_t num_tasks_;
  const std::function<absl::Status(size_t)> task_;
  const bool caller_helps_;
  WorkerSlots* const worker_slots_;
  std::latch tasks_done_;
  /// Pool jobs, each taking tasks until none is left.
  const size_t num_jobs_;
  std::latch jobs_done_;
  /// The next task to take.
  std::atomic<size_t> next_ = 0;
  std::mutex status_mutex_;
  absl::Status status_;           // guarded by status_mutex_ until `tasks_done_` opens
  std::exception_ptr exception_;  // guarded by status_mutex_ until `tasks_done_` opens
  /// Set by task i once its outcome is recorded; read by the consuming thread.
  const std::unique_ptr<std::atomic<bool>[]> finished_;
  std::atomic<bool> failed_ = false;
};

inline absl::Status RunPerSeedTasks(util::concurrency::ThreadPool& pool, size_t num_seeds,
                                    const std::function<absl::Status(size_t)>& task,
                                    const std::function<void(size_t)>& consume = nullptr) {
  if (num_seeds == 0) return absl::OkStatus();
  return TaskFanOut(pool, num_seeds, task).Finish(consume);
}

/// Runs task(0) ... task(n - 1) on up to `max_workers` of the pool's
/// workers and on the calling thread together, each task once, whichever
/// thread takes it first, and returns when all have finished. For the
/// phases of one call that the caller would otherwise wait through. An
/// exception thrown by a task is rethrown here (the first one) after every
/// task has run. With a pool of 0 threads the caller runs the tasks in order.
inline void RunTasksWithCaller(util::concurrency::ThreadPool& pool, size_t n,
                               const std::function<void(size_t)>& task,
                               size_t max_workers = ~size_t{0}) {
  // The caller takes one task at least: a single task needs no worker.
  const FanOutThreads threads{.max_workers = std::min(max_workers, n == 0 ? 0 : n - 1),
                              .caller_helps = true};
  TaskFanOut(pool, n, [&task](size_t i) {
    task(i);
    return absl::OkStatus();
  }, threads).Finish().IgnoreError();
}

}  // namespace vorl::sampling::in_memory_sampler

#endif  // VORL_SRC_SAMPLING_PER_SEED_TASKS_H_
