// StridedView: a read-only window on `size` values of type T laid out
// `stride` elements apart, as NumPy arrays are.
//
// The view lets the Python-free core read caller-owned arrays of any memory
// layout (row-major, column-major, sliced) without copying them. It never
// owns the memory: whoever made the view keeps the array alive while it is
// in use. A view may be read from any number of threads at once.
//
//   StridedView<int64_t> row{data + 1, 5, 2};  // every other value
//   int64_t third = row[2];                    // == data[5]
#ifndef VORL_SRC_UTIL_STRIDED_VIEW_H_
#define VORL_SRC_UTIL_STRIDED_VIEW_H_

#include <cstddef>
#include <cstdint>

namespace vorl {

template <typename T>
struct StridedView {
  /// Address of element 0 (may be null when `size` is 0).
  const T* data = nullptr;
  /// Number of elements in the view.
  size_t size = 0;
  /// Distance between consecutive elements, in elements (may be negative).
  ptrdiff_t stride = 1;

  T operator[](size_t i) const { return data[static_cast<ptrdiff_t>(i) * stride]; }
};

using Int64View = StridedView<int64_t>;

}  // namespace vorl

#endif  // VORL_SRC_UTIL_STRIDED_VIEW_H_
