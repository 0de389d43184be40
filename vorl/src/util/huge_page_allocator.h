// HugePageAllocator: an allocator for large arrays that are read at random
// for a long time, such as a graph's adjacency index, which asks the
// operating system to back them with 2 MiB pages.
//
// Sampling reads one entry here and one there across arrays of hundreds of
// megabytes. With 4 KiB pages nearly every such read also misses the
// processor's address translation cache, and the page-table walk costs
// about as much again as the read itself; one 2 MiB page covers 512 times
// as much memory per translation entry. Linux backs anonymous memory with
// such pages only where a program asks for them (the usual "madvise" mode of
// transparent huge pages), and a hint given before the memory is first
// touched lets its page faults map whole huge pages at once.
//
// Allocations of at least kHugePageBytes get a mapping of their own that
// starts on a huge page, with the hint given; smaller ones go to the
// ordinary allocator. The mapping is not rounded up to whole huge pages: the
// part past the last whole one keeps ordinary pages, so no allocation takes
// more memory than it asks for. The hint is advice:
// where the system has huge pages disabled, or none free, the memory is
// ordinary and nothing fails. Elsewhere than Linux it is the ordinary
// allocator. Stateless: any two instances are interchangeable.
//
//   std::vector<uint64_t, HugePageAllocator<uint64_t>> targets(num_edges);
#ifndef VORL_SRC_UTIL_HUGE_PAGE_ALLOCATOR_H_
#define VORL_SRC_UTIL_HUGE_PAGE_ALLOCATOR_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace vorl::util {

/// Size of the pages the allocator asks for, and the least allocation for
/// which it does.
inline constexpr size_t kHugePageBytes = size_t{2} << 20;

template <typename T>
class HugePageAllocator {
 public:
  using value_type = T;

  HugePageAllocator() = default;
  template <typename U>
  HugePageAllocator(const HugePageAllocator<U>& /*other*/) {}  // NOLINT: rebinding

  T* allocate(size_t n) {
    // Leaves room for the rounding and the alignment below.
    if (n > (SIZE_MAX - 2 * kHugePageBytes) / sizeof(T)) throw std::bad_array_new_length();
#if defined(__linux__)
    if (UsesHugePages(n)) {
      // Over-allocate by one huge page, then give back the unaligned head
      // and the unused tail, so that the mapping starts on a huge page.
      const size_t bytes = MappedBytes(n);
      void* const mapped = mmap(nullptr, bytes + kHugePageBytes, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (mapped == MAP_FAILED) throw std::bad_alloc();
      const auto start = reinterpret_cast<uintptr_t>(mapped);
      const uintptr_t aligned = (start + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
      if (aligned > start) munmap(mapped, aligned - start);
      munmap(reinterpret_cast<void*>(aligned + bytes), start + kHugePageBytes - aligned);
      madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
      return reinterpret_cast<T*>(aligned);
    }
#endif
    return std::allocator<T>().allocate(n);
  }

  void deallocate(T* p, size_t n) {
#if defined(__linux__)
    if (UsesHugePages(n)) {
      munmap(p, MappedBytes(n));
      return;
    }
#endif
    std::allocator<T>().deallocate(p, n);
  }

  friend bool operator==(const HugePageAllocator&, const HugePageAllocator&) { return true; }
  friend bool operator!=(const HugePageAllocator&, const HugePageAllocator&) { return false; }

 private:
  static bool UsesHugePages(size_t n) { return n * sizeof(T) >= kHugePageBytes; }
#if defined(__linux__)
  // Whole ordinary pages, which the unmapping of the tail needs.
  static size_t MappedBytes(size_t n) {
    static const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return (n * sizeof(T) + page - 1) / page * page;
  }
#endif
};

}  // namespace vorl::util

#endif  // VORL_SRC_UTIL_HUGE_PAGE_ALLOCATOR_H_
