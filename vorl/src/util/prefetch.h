// Prefetch: a hint that asks the processor to fetch a cache line ahead of
// its use, for code that knows its next random reads early.
//
// GCC treats __builtin_prefetch as free of side effects, and its dead code
// elimination drops a prefetch whose address feeds nothing else (whole hint
// functions have compiled to a bare return). The empty asm statement below
// takes the address as an input, which keeps the prefetch and costs no
// instruction.
#ifndef VORL_SRC_UTIL_PREFETCH_H_
#define VORL_SRC_UTIL_PREFETCH_H_

namespace vorl::util {

/// Asks for the line holding `address` to be fetched for reading. Any
/// address is allowed: a prefetch never faults.
inline void Prefetch(const void* address) {
  __builtin_prefetch(address);
  asm volatile("" : : "r"(address));
}

/// Asks for the line holding `address` to be fetched for writing.
inline void PrefetchForWrite(const void* address) {
  __builtin_prefetch(address, /*rw=*/1);
  asm volatile("" : : "r"(address));
}

}  // namespace vorl::util

#endif  // VORL_SRC_UTIL_PREFETCH_H_
