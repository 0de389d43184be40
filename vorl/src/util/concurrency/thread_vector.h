// ThreadVector: a vector of threads that all run copies of one function.
//
// Use it for a fixed team of long-running threads that share one body (for
// example consumers of a Channel), started together and joined together.
//
// Behaviour: Start(n, fn) fills n slots, in order, with new threads that each
// run their own copy of `fn`; JoinAndClear joins them in slot order and
// empties the vector. Start is meant for an empty vector (new, or emptied by
// JoinAndClear): releasing a slot that still holds a joinable thread ends the
// process, as destroying any joinable std::thread does. A negative count is
// treated like 0. The destructor joins whatever threads are still running.
//
// Thread safety: none of its own; one thread (the owner) calls Start,
// JoinAndClear and the destructor.
//
//   ThreadVector consumers;
//   consumers.Start(/*n=*/3, [&channel] { while (auto item = channel.Pop()) Use(*item); });
//   channel.Close();
//   consumers.JoinAndClear();
#ifndef VORL_SRC_UTIL_CONCURRENCY_THREAD_VECTOR_H_
#define VORL_SRC_UTIL_CONCURRENCY_THREAD_VECTOR_H_

#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace vorl::util::concurrency {

class ThreadVector {
 public:
  ThreadVector() = default;
  ThreadVector(const ThreadVector&) = delete;
  ThreadVector& operator=(const ThreadVector&) = delete;

  /// Joins the threads still running.
  ~ThreadVector();

  /// Resizes to `n` slots and starts, in slot order, one thread per slot
  /// running its own copy of `fn`.
  void Start(int n, std::function<void()> fn);

  /// Joins every thread in slot order, then empties the vector.
  void JoinAndClear();

 private:
  /// One thread per slot; an empty slot holds no thread.
  std::vector<std::unique_ptr<std::thread>> threads_;
};

}  // namespace vorl::util::concurrency

#endif  // VORL_SRC_UTIL_CONCURRENCY_THREAD_VECTOR_H_
