/*
 * Gathers chosen rows of a byte table into a caller's array by checking the two shapes, describing
 * the table as a plain row view and handing the copy to the row gatherer with the interpreter lock
 * released.
 */
#include "vorl/src/bindings/row_gather_py.h"

#include <cstddef>

#include "absl/strings/str_cat.h"
#include "vorl/src/features/row_gather.h"

namespace nb = nanobind;

namespace vorl::data {

absl::Status GatherRows(const ByteTable& table,
                        const sampling::in_memory_sampler::Int64Array& idxs, const ByteRows& out,
                        int num_threads) {
  const uint64_t row_bytes = table.shape(1);
  // With zero or one byte per row there is no second byte to step to, so the stride is ignored;
  // 8-byte rows with a stride of 2 are refused.
  if (row_bytes > 1 && table.stride(1) != 1) {
    return absl::InvalidArgumentError("table rows must be contiguous bytes");
  }
  if (out.shape(0) != idxs.shape(0) || out.shape(1) != row_bytes) {
    return absl::InvalidArgumentError(
        absl::StrCat("out has shape (", out.shape(0), ", ", out.shape(1), "), expected (",
                     idxs.shape(0), ", ", row_bytes, ")"));
  }
  const RowTable rows{reinterpret_cast<const std::byte*>(table.data()), table.shape(0), row_bytes,
                      table.stride(0)};
  // Taken before the lock is released.
  auto* out_bytes = reinterpret_cast<std::byte*>(out.data());
  nb::gil_scoped_release no_gil;
  return GatherRows(rows, sampling::in_memory_sampler::ToView(idxs), out_bytes, num_threads);
}

}  // namespace vorl::data
