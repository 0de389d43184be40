// ReturnFreeMemoryToSystem: hands the C library's free heap memory back to
// the operating system.
//
// glibc keeps memory freed into its heaps (the main one and one per thread
// that allocates) for reuse, and gives back only what sits at a heap's top.
// After many small blocks of a large operation are freed, that can leave
// hundreds of megabytes resident for the life of the process. Call this
// after such frees; it walks every heap, so it is for rare events, not for
// every call. Elsewhere it does nothing.
#ifndef VORL_SRC_UTIL_FREE_MEMORY_H_
#define VORL_SRC_UTIL_FREE_MEMORY_H_

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vorl::util {

inline void ReturnFreeMemoryToSystem() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace vorl::util

#endif  // VORL_SRC_UTIL_FREE_MEMORY_H_
