#include "vorl/src/util/concurrency/fork_locks.h"

#include <pthread.h>

#include <algorithm>
#include <utility>

namespace vorl::util::concurrency {
namespace {

// Every live ForkLocks. Guarded by Registry().mutex, which the prepare
// handler holds from before the fork until the parent and child handlers.
struct Registry {
  std::mutex mutex;
  std::vector<const ForkLocks*> members;
};

// Never destroyed: a fork may happen while static objects are destroyed.
Registry& TheRegistry() {
  static auto* const registry = new Registry;
  return *registry;
}

void LockAll() {
  Registry& registry = TheRegistry();
  registry.mutex.lock();
  for (const ForkLocks* member : registry.members) {
    for (std::mutex* mutex : member->mutexes()) mutex->lock();
  }
}

// Runs in the parent and in the child, on the thread that forked, which
// holds every lock.
void UnlockAll() {
  Registry& registry = TheRegistry();
  for (auto member = registry.members.rbegin(); member != registry.members.rend(); ++member) {
    const std::vector<std::mutex*>& mutexes = (*member)->mutexes();
    for (auto mutex = mutexes.rbegin(); mutex != mutexes.rend(); ++mutex) (*mutex)->unlock();
  }
  registry.mutex.unlock();
}

void RegisterHandlersOnce() {
  static const bool registered = pthread_atfork(&LockAll, &UnlockAll, &UnlockAll) == 0;
  static_cast<void>(registered);
}

}  // namespace

ForkLocks::ForkLocks(std::vector<std::mutex*> mutexes) : mutexes_(std::move(mutexes)) {
  RegisterHandlersOnce();
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.members.push_back(this);
}

ForkLocks::~ForkLocks() {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.members.erase(std::find(registry.members.begin(), registry.members.end(), this));
}

}  // namespace vorl::util::concurrency
