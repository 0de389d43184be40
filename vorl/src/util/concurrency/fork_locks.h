// ForkLocks: mutexes that a fork must not catch held. While a ForkLocks
// lives, fork() first takes each of its mutexes (a pthread_atfork prepare
// handler, which waits for any thread inside them to leave), and the parent
// and the child release them again right after the fork. So the child,
// whose only thread is the one that forked, never inherits one of them
// locked by a thread it does not have, and the state they guard is as some
// thread left it, not halfway through a change.
//
// Requires: no thread holds one of the mutexes while it waits for something
// the forking thread may hold (in vorl: the interpreter lock, which os.fork
// holds), and the mutexes of one ForkLocks are never taken in another order
// than the one given (the handler takes them in that order). Mutexes of
// different ForkLocks are never held together.
//
// Thread safety: construction and destruction may happen on any thread;
// they are serialised with each other and with forks.
//
//   std::mutex a, b;
//   ForkLocks fork_locks({&a, &b});  // declared after what it names
#ifndef VORL_SRC_UTIL_CONCURRENCY_FORK_LOCKS_H_
#define VORL_SRC_UTIL_CONCURRENCY_FORK_LOCKS_H_

#include <mutex>
#include <vector>

namespace vorl::util::concurrency {

class ForkLocks {
 public:
  /// Registers `mutexes`, to be taken in this order before every fork.
  explicit ForkLocks(std::vector<std::mutex*> mutexes);
  /// Unregisters them; a fork under way finishes first.
  ~ForkLocks();
  ForkLocks(const ForkLocks&) = delete;
  ForkLocks& operator=(const ForkLocks&) = delete;

  /// The mutexes, in locking order. Read-only after construction.
  const std::vector<std::mutex*>& mutexes() const { return mutexes_; }

 private:
  const std::vector<std::mutex*> mutexes_;
};

}  // namespace vorl::util::concurrency

#endif  // VORL_SRC_UTIL_CONCURRENCY_FORK_LOCKS_H_
