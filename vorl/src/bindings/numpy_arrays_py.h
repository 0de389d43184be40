// NumPy array parameter types of the binding layer, and views of them for
// the Python-free core.
//
// Int64Array / AdjacencyArray are nanobind's int64 ndarray views of shapes
// (*) and (2, *); strides are honoured and matching data is never copied.
// Wrapped in IntegerArray<...>, a parameter also accepts integer arrays of
// other widths (converted, as nanobind does by default) but rejects
// floating-point, complex and bool arrays with nanobind's TypeError: a float
// array of node indexes is a caller's mistake, and truncating [0.7, 1.9] to
// [0, 1] would turn it into plausible wrong indexes.
//
// Everything here needs the interpreter lock; the views made by ToView do
// not, as long as the array they were made from stays alive.
#ifndef VORL_SRC_BINDINGS_NUMPY_ARRAYS_PY_H_
#define VORL_SRC_BINDINGS_NUMPY_ARRAYS_PY_H_

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "vorl/src/util/strided_view.h"

namespace vorl::sampling::in_memory_sampler {

using Int64Array = nanobind::ndarray<const int64_t, nanobind::numpy, nanobind::shape<-1>,
                                     nanobind::device::cpu>;
using AdjacencyArray = nanobind::ndarray<const int64_t, nanobind::numpy, nanobind::shape<2, -1>,
                                         nanobind::device::cpu>;

/// A parameter that takes only integer-typed arrays (see the file comment).
/// An unsigned 64-bit array is converted too, but a value above the int64
/// range would wrap to a negative one and be reported as such: the caster
/// records the first one, and Get() raises ValueError with its real value.
template <typename Array>
struct IntegerArray {
  /// The int64 view (converted when the input was not int64).
  Array array;
  /// Where the first unsigned value too large for int64 was, and what it was.
  std::optional<std::string> too_large;

  /// The array, or ValueError "<name>[i] = <value> does not fit int64".
  const Array& Get(const char* name) const {
    if (too_large.has_value()) {
      throw nanobind::value_error((std::string(name) + *too_large).c_str());
    }
    return array;
  }
};

/// View of a one-dimensional array.
inline Int64View ToView(const Int64Array& array) {
  return Int64View{array.data(), array.shape(0), static_cast<ptrdiff_t>(array.stride(0))};
}

/// View of one row of a (2, E) array.
inline Int64View RowView(const AdjacencyArray& array, size_t row) {
  return Int64View{array.data() + static_cast<ptrdiff_t>(row) * array.stride(0), array.shape(1),
                   static_cast<ptrdiff_t>(array.stride(1))};
}

}  // namespace vorl::sampling::in_memory_sampler

namespace nanobind::detail {

template <typename Array>
struct type_caster<vorl::sampling::in_memory_sampler::IntegerArray<Array>> {
  NB_TYPE_CASTER(vorl::sampling::in_memory_sampler::IntegerArray<Array>,
                 make_caster<Array>::Name)

  bool from_python(handle src, uint8_t flags, cleanup_list* cleanup) noexcept {
    // Look at the array as it is (any dtype, no conversion) to learn its
    // element type before nanobind is allowed to convert it.
    make_caster<ndarray<ro>> probe;
    if (!probe.from_python(src, flags & ~static_cast<uint8_t>(cast_flags::convert), cleanup)) {
      return false;
    }
    const uint8_t code = probe.value.dtype().code;
    if (code != static_cast<uint8_t>(dlpack::dtype_code::Int) &&
        code != static_cast<uint8_t>(dlpack::dtype_code::UInt)) {
      return false;
    }
    make_caster<Array> caster;
    if (!caster.from_python(src, flags, cleanup)) return false;
    value.array = caster.value;
    value.too_large = std::nullopt;
    if (code == static_cast<uint8_t>(dlpack::dtype_code::UInt) && probe.value.dtype().bits == 64) {
      value.too_large = FirstTooLarge(probe.value);
    }
    return true;
  }

  // "[i] = value" (or "[r, c] = value") of the first element of a uint64
  // array above the int64 range, in C order; nothing when all fit.
  static std::optional<std::string> FirstTooLarge(const ndarray<ro>& array) {
    const auto* data = static_cast<const uint64_t*>(array.data());
    const size_t rows = array.ndim() == 2 ? array.shape(0) : 1;
    const size_t columns = array.shape(array.ndim() - 1);
    const int64_t row_stride = array.ndim() == 2 ? array.stride(0) : 0;
    const int64_t column_stride = array.stride(array.ndim() - 1);
    for (size_t r = 0; r < rows; ++r) {
      for (size_t c = 0; c < columns; ++c) {
        const uint64_t v = data[static_cast<int64_t>(r) * row_stride +
                                static_cast<int64_t>(c) * column_stride];
        if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) continue;
        const std::string where = array.ndim() == 2
                                      ? std::to_string(r) + ", " + std::to_string(c)
                                      : std::to_string(c);
        return "[" + where + "] = " + std::to_string(v) + " does not fit int64";
      }
    }
    return std::nullopt;
  }

  static handle from_cpp(const Value& value, rv_policy policy, cleanup_list* cleanup) noexcept {
    return make_caster<Array>::from_cpp(value.array, policy, cleanup);
  }
};

}  // namespace nanobind::detail

#endif  // VORL_SRC_BINDINGS_NUMPY_ARRAYS_PY_H_
