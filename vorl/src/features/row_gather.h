// vorl/src/features holds the native gathering of feature rows for sampled
// batches (the loaders' FeatureGatherer calls it through the bindings); it
// depends on util/ only.
//
// GatherRows: copies the rows of a table picked by index into one contiguous
// buffer, as numpy.take(table, idxs, axis=0) does for fixed-size rows, but
// with every index checked and, for large gathers, on several threads.
//
// A RowTable is `num_rows` rows of `row_bytes` bytes; row r starts at
// `data + r * row_stride` and its bytes are contiguous. The stride is in
// bytes and may differ from `row_bytes` or be negative, as for a sliced
// NumPy array. Rows are copied as raw bytes, so the element type does not
// matter.
//
// Requires: `out` has room for idxs.size * row_bytes bytes; the table stays
// alive and unchanged during the call.
// Guarantees: on success out holds row idxs[i] at offset i * row_bytes. An
// index outside [0, num_rows) is never read: the call returns
// InvalidArgument naming the first such position, and `out` is left
// partly written.
// Thread safety: any thread may call it. Gathers large enough to pay for
// threads run on the calling thread and on one pool the whole process
// shares, of one worker per core, started by the first such gather and
// reused by every later one.
//
//   RowTable table{bytes, /*num_rows=*/500, /*row_bytes=*/16, /*row_stride=*/16};
//   RETURN_IF_ERROR(GatherRows(table, idxs, out, /*num_threads=*/2));
#ifndef VORL_SRC_FEATURES_ROW_GATHER_H_
#define VORL_SRC_FEATURES_ROW_GATHER_H_

#include <cstddef>
#include <cstdint>

#include "absl/status/status.h"
#include "vorl/src/util/strided_view.h"

namespace vorl::data {

/// Read-only rows of equal size, laid out at a fixed byte stride.
struct RowTable {
  /// Address of row 0 (may be null when there are no rows or no bytes).
  const std::byte* data = nullptr;
  /// Number of rows; valid indexes are 0 .. num_rows - 1.
  uint64_t num_rows = 0;
  /// Bytes of one row, contiguous in memory.
  uint64_t row_bytes = 0;
  /// Distance in bytes from one row to the next.
  int64_t row_stride = 0;
};

/// Gathers below this many bytes run on the calling thread alone: a thread
/// costs tens of microseconds to start, the time to copy about this much.
inline constexpr uint64_t kMinBytesPerThread = uint64_t{1} << 20;

/// Copies table rows idxs[0], idxs[1], ... into `out` (see the file comment).
/// Uses at most `num_threads` threads, and never more than the machine has
/// cores (values below 2 copy on the calling thread alone).
absl::Status GatherRows(const RowTable& table, Int64View idxs, std::byte* out,
                        int num_threads);

}  // namespace vorl::data

#endif  // VORL_SRC_FEATURES_ROW_GATHER_H_
