// GatherRows from Python (row_gather.h): the binding behind
// vorl.gather_rows, which hands it byte views of NumPy arrays.
//
// `table` is a (num_rows, row_bytes) uint8 array whose rows may lie at any
// stride but whose bytes within a row are contiguous; `out` is a writable
// C-contiguous (len(idxs), row_bytes) uint8 array. Neither is converted or
// copied: the binding refuses arrays that would need it. The interpreter
// lock is released during the copy, so other Python threads run meanwhile.
#ifndef VORL_SRC_BINDINGS_ROW_GATHER_PY_H_
#define VORL_SRC_BINDINGS_ROW_GATHER_PY_H_

#include <cstdint>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "absl/status/status.h"
#include "vorl/src/bindings/numpy_arrays_py.h"

namespace vorl::data {

using ByteTable = nanobind::ndarray<const uint8_t, nanobind::numpy, nanobind::ndim<2>,
                                    nanobind::device::cpu>;
using ByteRows = nanobind::ndarray<uint8_t, nanobind::numpy, nanobind::ndim<2>,
                                   nanobind::c_contig, nanobind::device::cpu>;

/// Copies table rows idxs[i] into out[i]; a bad index or mismatched shapes
/// give InvalidArgument.
absl::Status GatherRows(const ByteTable& table,
                        const sampling::in_memory_sampler::Int64Array& idxs, const ByteRows& out,
                        int num_threads);

}  // namespace vorl::data

#endif  // VORL_SRC_BINDINGS_ROW_GATHER_PY_H_
