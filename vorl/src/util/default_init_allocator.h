// DefaultInitAllocator: the standard allocator, except that elements made
// without a value are default-initialised instead of value-initialised, so
// resize() on a vector of a trivial type leaves the new elements unset
// instead of zeroing them.
//
// For lists that are sized for the most they can need and then written
// entry by entry through a pointer: the zeroing would be a pass over memory
// that the writes make anyway. Reading an element before writing it is an
// error, as for any uninitialised variable. Stateless: any two instances are
// interchangeable.
//
//   std::vector<uint32_t, DefaultInitAllocator<uint32_t>> targets;
//   targets.resize(size + most);  // the new entries are unset
#ifndef VORL_SRC_UTIL_DEFAULT_INIT_ALLOCATOR_H_
#define VORL_SRC_UTIL_DEFAULT_INIT_ALLOCATOR_H_

#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace vorl::util {

template <typename T>
class DefaultInitAllocator : public std::allocator<T> {
 public:
  template <typename U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };

  DefaultInitAllocator() = default;
  template <typename U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

  template <typename U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

/// A vector whose resize() leaves new elements of a trivial type unset.
template <typename T>
using UninitVector = std::vector<T, DefaultInitAllocator<T>>;

}  // namespace vorl::util

#endif  // VORL_SRC_UTIL_DEFAULT_INIT_ALLOCATOR_H_
