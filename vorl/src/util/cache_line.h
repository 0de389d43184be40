// kCacheLineSize: the cache line size of the x86-64 and ARM processors we
// run on, for objects that different threads write at the same time.
//
// Two such objects that share a line make every write on one core take the
// line away from the other (false sharing), which slows both threads on
// every write. Aligning each object to a line (alignas(kCacheLineSize))
// gives it lines of its own; an array of them is padded to whole lines.
// std::hardware_destructive_interference_size means the same, but GCC warns
// that its value depends on the target flags, which a header must not.
#ifndef VORL_SRC_UTIL_CACHE_LINE_H_
#define VORL_SRC_UTIL_CACHE_LINE_H_

#include <cstddef>

namespace vorl::util {

inline constexpr size_t kCacheLineSize = 64;

}  // namespace vorl::util

#endif  // VORL_SRC_UTIL_CACHE_LINE_H_
