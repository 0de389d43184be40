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
//  * Starting workers can fail (the process's limits on threads or memory).
//    The constructor then joins the workers it had started, records why in
//    start_status(), and the pool runs every task inline; an owner that
//    needs its workers reports the status and drops the pool.
//  * JoinAllAndStopThreads (and the destructor) closes the channel and joins
//    the workers, so every task scheduled before it has run when it returns.
//    A task scheduled afterwards is discarded and never runs (with 0 threads
//    tasks keep running inline).
//  * In a forked child (ForkGeneration, fork_generation.h) the parent's
//    workers do not exist. The first Schedule there leaves them and their
//    channel untouched for good (they cannot be joined, and the channel's
//    mutex may have been held by one of them when the fork happened) and
//    starts new workers on a new channel; if none can start, tasks run
//    inline. Joining or destroying the pool in a child that never scheduled
//    a task leaves the parent's workers the same way, without waiting.
//    Tasks queued in the parent but not yet run are not run in the child:
//    whoever waited for them did so on a thread the child does not have.
//
// Thread safety: Schedule may be called from any thread, including from a
// task, while the pool runs; in a forked child, the restart happens once,
// under `restart_mutex_`, and a Schedule that raced with it sees the new
// channel. The constructor, JoinAllAndStopThreads and the destructor belong
// to the owning thread: `threads_` is written only there (and by the
// restart, which no other owner call can overlap) and is not locked.
// `num_threads_` and `start_status_` are read-only after construction.
//
//   ThreadPool pool(/*num_threads=*/4);
//   std::latch done(2);
//   pool.Schedule([&] { Work(0); done.count_down(); });
//   pool.Schedule([&] { Work(1); done.count_down(); });
//   done.wait();
#ifndef VORL_SRC_UTIL_CONCURRENCY_THREAD_POOL_H_
#define VORL_SRC_UTIL_CONCURRENCY_THREAD_POOL_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "vorl/src/util/concurrency/channel.h"

namespace vorl::util::concurrency {

class ThreadPool {
 public:
  /// Starts `num_threads` workers, one after another; 0 or a negative count
  /// starts none and makes Schedule run tasks inline. When not all can
  /// start, starts none (see start_status()).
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

  /// Number of workers asked for; 0 when tasks run inline by request.
  int32_t num_threads() const { return num_threads_; }

  /// OK, or ResourceExhausted saying how many of the workers could start
  /// and why the next one could not; the pool then runs tasks inline.
  const absl::Status& start_status() const { return start_status_; }

 private:
  using TaskChannel = Channel<std::function<void()>>;

  /// Starts num_threads_ workers on a new channel and makes it `channel_`;
  /// on failure joins those it started and leaves `channel_` alone.
  absl::Status StartWorkers();
  /// Whether the workers were started in another process than this one.
  bool InForkedChild() const;
  /// In a forked child: abandons the parent's workers and starts new ones.
  void RestartInForkedChild();
  /// Leaves the parent's workers and their channel allocated and untouched.
  void AbandonParentWorkers();

  /// Body of each worker: runs tasks popped from `channel` until it is
  /// closed and drained.
  static void ThreadLoop(TaskChannel& channel);

  /// Number of workers asked for; 0 means tasks run inline. Never negative.
  const int32_t num_threads_;
  /// Why the workers could not start; OK when they did (or none was asked).
  absl::Status start_status_;
  /// ForkGeneration() when the current workers were started.
  std::atomic<uint64_t> generation_;
  /// Serialises the restart in a forked child.
  std::mutex restart_mutex_;
  /// Tasks waiting for a worker; null while tasks run inline.
  std::unique_ptr<TaskChannel> channel_;
  /// The workers; written only by the owning thread and the restart.
  std::vector<std::thread> threads_;
};

}  // namespace vorl::util::concurrency

#endif  // VORL_SRC_UTIL_CONCURRENCY_THREAD_POOL_H_
