// StatusThreadPool: a fixed set of worker threads that run tasks returning
// absl::Status and keep the first error.
//
// Use it when a batch of independent fallible tasks should run in parallel and
// the caller only needs to know whether all succeeded, and if not, one reason.
//
// Behaviour:
//  * Like ThreadPool: with N > 0 threads Schedule queues the task; with 0
//    threads (or a negative count, treated like 0) it runs the task inline.
//  * A non-OK result is recorded only if no error was recorded before, so
//    `status_` holds the first error in order of completion. OK results take
//    no lock.
//  * Join closes the channel, waits for every queued task, and returns the
//    first error (or OK). Later Joins return the same status. Tasks scheduled
//    after the first Join are discarded (when the pool has threads).
//
// Thread safety: Schedule may be called from any thread; Join too, and
// several threads may Join at once (only the first joins the workers, the
// others may return before the workers are done). Lock order: `mutex_`, then
// the channel's mutex (taken by Close inside Join); never the other way.
// Threads are joined with no lock held.
//
//   StatusThreadPool pool(/*num_threads=*/2);
//   for (const Part& part : parts) pool.Schedule([&part] { return Check(part); });
//   RETURN_IF_ERROR(pool.Join());
#ifndef VORL_SRC_UTIL_CONCURRENCY_STATUS_THREAD_POOL_H_
#define VORL_SRC_UTIL_CONCURRENCY_STATUS_THREAD_POOL_H_

#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "vorl/src/util/concurrency/channel.h"

namespace vorl::util::concurrency {

class StatusThreadPool {
 public:
  /// Starts `num_threads` workers; 0 or a negative count starts none and makes
  /// Schedule run tasks inline.
  explicit StatusThreadPool(int num_threads);

  StatusThreadPool(const StatusThreadPool&) = delete;
  StatusThreadPool& operator=(const StatusThreadPool&) = delete;

  /// Joins (running every queued task) and drops the status.
  ~StatusThreadPool();

  /// Queues `fn` for a worker without copying it, or with 0 threads runs it
  /// now and records its result. Any thread may call it.
  void Schedule(std::function<absl::Status()> fn);

  /// Stops the pool after the queued tasks have run and returns the first
  /// error any task returned, or OK.
  absl::Status Join();

 private:
  /// Body of each worker: runs popped tasks and records their results until
  /// the channel is closed and drained.
  void ThreadLoop();

  /// Keeps `status` if it is the first error.
  void RecordResult(absl::Status status);

  /// Number of workers started; 0 means tasks run inline. Never negative.
  const int32_t num_threads_;
  /// Set by the first Join once it has closed the channel.
  bool joined_ ABSL_GUARDED_BY(mutex_) = false;
  /// The first error a task returned; OK until then.
  absl::Status status_ ABSL_GUARDED_BY(mutex_);
  /// Guards `joined_`, `status_` and the hand-over of `threads_` to Join.
  std::mutex mutex_;
  /// The workers; moved out by the first Join.
  std::vector<std::thread> threads_ ABSL_GUARDED_BY(mutex_);
  /// Tasks waiting for a worker.
  Channel<std::function<absl::Status()>> channel_;
};

}  // namespace vorl::util::concurrency

#endif  // VORL_SRC_UTIL_CONCURRENCY_STATUS_THREAD_POOL_H_
