// Ensures that a ForkLocks:
//  * makes a fork wait while another thread holds one of its mutexes, so
//    that the child finds every one of them free (without it, the child
//    would wait forever for the mutex that thread held);
//  * leaves the parent's mutexes free after the fork;
//  * no longer takes a mutex once it is destroyed.
// Skipped under the sanitizers, which do not support forking a process
// with threads.
#include "vorl/src/util/concurrency/fork_locks.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <latch>
#include <mutex>
#include <thread>

#include "gtest/gtest.h"

namespace vorl::util::concurrency {
namespace {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Forks while another thread holds `b` for a moment; the child's exit code
// says whether it could take `a` and `b` (0), and a child that cannot is
// stopped by SIGALRM after 2 seconds.
int ForkWhileHeld(std::mutex& a, std::mutex& b) {
  std::latch held(1);
  std::thread holder([&] {
    std::lock_guard<std::mutex> lock(b);
    held.count_down();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  });
  held.wait();
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(2);
    a.lock();
    b.lock();
    std::_Exit(0);
  }
  holder.join();
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(ForkLocksTest, ChildFindsTheMutexesFreeAndSoDoesTheParent) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers do not support forking with threads";
  std::mutex a, b;
  {
    ForkLocks fork_locks({&a, &b});
    EXPECT_EQ(ForkWhileHeld(a, b), 0);
    EXPECT_TRUE(a.try_lock());
    EXPECT_TRUE(b.try_lock());
    a.unlock();
    b.unlock();
  }
  // Unregistered: the fork no longer waits, and the child inherits `b` held.
  EXPECT_EQ(ForkWhileHeld(a, b), 128 + SIGALRM);
}

}  // namespace
}  // namespace vorl::util::concurrency
