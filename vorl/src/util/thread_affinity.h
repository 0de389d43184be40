// Handing buffers that are refilled call after call to the thread that
// filled them last: the tasks of a call run on whichever thread takes them,
// and a buffer last written on another core is fetched from that core's
// caches line by line as it is written again.
//
// A buffer carries a tag of the thread that last filled it
// (TagWithThisThread). PickForThisThread gives the calling thread one of a
// call's buffers (or pieces of work on them) that no task of the call has
// picked yet, its own if one is left. Which one a task gets changes no
// result: only where its lines are.
//
// Thread safety: the threads of one call pick at once; tags are read and
// written atomically (std::atomic_ref), so a plain uintptr_t member of the
// buffer holds one.
#ifndef VORL_SRC_UTIL_THREAD_AFFINITY_H_
#define VORL_SRC_UTIL_THREAD_AFFINITY_H_

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vorl::util {

/// A tag of the calling thread, distinct among live threads.
inline uintptr_t ThisThreadTag() {
  thread_local const char tag = 0;
  return reinterpret_cast<uintptr_t>(&tag);
}

/// The thread tag stored in `tag`.
inline uintptr_t LoadThreadTag(uintptr_t& tag) {
  return std::atomic_ref<uintptr_t>(tag).load(std::memory_order_relaxed);
}

/// Tags a buffer with the calling thread, once it has filled it.
inline void TagWithThisThread(uintptr_t& tag) {
  std::atomic_ref<uintptr_t>(tag).store(ThisThreadTag(), std::memory_order_relaxed);
}

/// Picks one of buffers 0 .. n - 1 whose `picked` flag is not set, and sets
/// it: one whose tag (tag_of(b), a uintptr_t&) is this thread's if any,
/// else the first. Requires a free buffer.
template <typename TagOf>
size_t PickForThisThread(size_t n, std::atomic<bool>* picked, TagOf tag_of) {
  const uintptr_t me = ThisThreadTag();
  const auto pick = [&](size_t b) { return !picked[b].load() && !picked[b].exchange(true); };
  for (size_t b = 0; b < n; ++b) {
    if (LoadThreadTag(tag_of(b)) == me && pick(b)) return b;
  }
  size_t b = 0;
  while (!pick(b)) ++b;
  return b;
}

}  // namespace vorl::util

#endif  // VORL_SRC_UTIL_THREAD_AFFINITY_H_
