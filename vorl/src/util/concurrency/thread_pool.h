// ThreadPool: a fixed set of worker threads that run std::function<void()>
// tasks in the order they were scheduled.
//
// Design assumptions: the pool lives as long as its owner (the sampler keeps
// one for its whole life), tasks are independent, and a task reports failure
// through state it shares with whoever scheduled it; tasks must not throw
// (an escaping exception ends the process). The caller keeps what a task
// refers to alive by waiting for the task (for example on a std::latch).
//
// Behaviour:
//  * With N > 0 threads, Schedule moves the task into an unbounded Channel
//    and returns at once; N workers Pop and run tasks, blocking while idle.
//  * With 0 threads, Schedule runs the task on the calling thread before it
//    returns. A negative count is treated like 0: no thread is started and
//    every task runs inline.
//  * JoinAllAndStopThreads (and the destructor) closes the channel and joins
//    the workers, so every task scheduled before it has run when it returns.
//    A task scheduled afterwards is discarded and never runs (with 0 threads
//    tasks keep running inline).
//
// Thread safety: Schedule may be called from any thread, including from a
// task, while the pool runs. The constructor, JoinAllAndStopThreads and the
// destructor belong to the owning thread: `threads_` is written only there
// and is not locked. `num_threads_` is read-only after construction.
//
//   ThreadPool pool(/*num_threads=*/4);
//   std::latch done(2);
//   pool.Schedule([&] { Work(0); done.count_down(); });
//   pool.Schedule([&] { Work(1); done.count_down(); });
//   done.wait();
#ifndef VORL_SRC_UTIL_CONCURRENCY_THREAD_POOL_H_
#define VORL_SRC_UTIL_CONCURRENCY_THREAD_POOL_H_

#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "vorl/src/util/concurrency/channel.h"

namespace vorl::util::concurrency {

class ThreadPool {
 public:
  /// Starts `num_threads` workers, one after another; 0 or a negative count
  /// starts none and makes Schedule run tasks inline.
  explicit ThreadPool(int num_threads);

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  /// Runs every task scheduled so far, then stops the workers.
  ~ThreadPool();

  /// Queues `fn` for a worker without copying it, or with 0 threads runs it
  /// on the calling thread before returning. Any thread may call it.
  void Schedule(std::function<void()> fn);

  /// Closes the channel and joins every worker in order, after the tasks
  /// already queued have run. Owning thread only; a second call does nothing.
  void JoinAllAndStopThreads();

  /// Number of workers; 0 when tasks run inline.
  int32_t num_threads() const { return num_threads_; }

 private:
  /// Body of each worker: runs popped tasks until the channel is closed and
  /// drained.
  void ThreadLoop();

  /// Number of workers started; 0 means tasks run inline. Never negative.
  const int32_t num_threads_;
  /// The workers; written only by the owning thread.
  std::vector<std::thread> threads_;
  /// Tasks waiting for a worker.
  Channel<std::function<void()>> channel_;
};

}  // namespace vorl::util::concurrency

#endif  // VORL_SRC_UTIL_CONCURRENCY_THREAD_POOL_H_
