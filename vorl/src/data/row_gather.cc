#include "vorl/src/data/row_gather.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "absl/strings/str_cat.h"
#include "vorl/src/util/concurrency/concurrent_for_loop.h"
#include "vorl/src/util/concurrency/thread_pool.h"

namespace vorl::data {
namespace {

// Rows are picked at random, so the hardware cannot guess the next one;
// asking for a row this many iterations ahead hides most of the miss.
constexpr uint64_t kPrefetchDistance = 8;

// Position of the first index in [begin, end) outside the table, or `end`.
uint64_t FirstOutOfRange(const RowTable& table, Int64View idxs, uint64_t begin, uint64_t end) {
  for (uint64_t i = begin; i < end; ++i) {
    const int64_t idx = idxs[i];
    if (idx < 0 || static_cast<uint64_t>(idx) >= table.num_rows) return i;
  }
  return end;
}

const std::byte* Row(const RowTable& table, int64_t idx) {
  return table.data + idx * table.row_stride;
}

// Copies rows [begin, end) whose indexes are known to be in range. A row
// size known at compile time (kRowBytes > 0) lets the compiler turn memcpy
// into one move; kRowBytes = 0 copies table.row_bytes bytes per row.
template <uint64_t kRowBytes>
void CopyRowsOfSize(const RowTable& table, Int64View idxs, uint64_t begin, uint64_t end,
                    std::byte* out) {
  const uint64_t row_bytes = kRowBytes > 0 ? kRowBytes : table.row_bytes;
  for (uint64_t i = begin; i < end; ++i) {
    if (i + kPrefetchDistance < end) __builtin_prefetch(Row(table, idxs[i + kPrefetchDistance]));
    std::memcpy(out + i * row_bytes, Row(table, idxs[i]), row_bytes);
  }
}

void CopyRows(const RowTable& table, Int64View idxs, uint64_t begin, uint64_t end,
              std::byte* out) {
  switch (table.row_bytes) {
    case 1: return CopyRowsOfSize<1>(table, idxs, begin, end, out);
    case 2: return CopyRowsOfSize<2>(table, idxs, begin, end, out);
    case 4: return CopyRowsOfSize<4>(table, idxs, begin, end, out);
    case 8: return CopyRowsOfSize<8>(table, idxs, begin, end, out);
    default: return CopyRowsOfSize<0>(table, idxs, begin, end, out);
  }
}

// Checks, then copies, one chunk; returns the position of its first bad
// index, or `end` when the chunk was copied.
uint64_t GatherChunk(const RowTable& table, Int64View idxs, uint64_t begin, uint64_t end,
                     std::byte* out) {
  const uint64_t bad = FirstOutOfRange(table, idxs, begin, end);
  if (bad == end && table.row_bytes > 0) CopyRows(table, idxs, begin, end, out);
  return bad;
}

}  // namespace

absl::Status GatherRows(const RowTable& table, Int64View idxs, std::byte* out, int num_threads) {
  const uint64_t size = idxs.size;
  const uint64_t total_bytes = size * table.row_bytes;
  const uint64_t num_chunks = std::clamp<uint64_t>(total_bytes / kMinBytesPerThread, 1,
                                                   static_cast<uint64_t>(std::max(num_threads, 1)));
  uint64_t first_bad = size;
  if (num_chunks == 1) {
    first_bad = GatherChunk(table, idxs, 0, size, out);
  } else {
    // Chunks report their first bad position; the smallest one is reported,
    // so the message does not depend on which thread finished first.
    std::atomic<uint64_t> smallest_bad{size};
    util::concurrency::ThreadPool pool(static_cast<int>(num_chunks));
    util::concurrency::ConcurrentForLoop(
        num_chunks, &pool, size, [&](uint64_t, uint64_t begin, uint64_t end) {
          const uint64_t bad = GatherChunk(table, idxs, begin, end, out);
          if (bad == end) return;
          uint64_t seen = smallest_bad.load(std::memory_order_relaxed);
          while (bad < seen && !smallest_bad.compare_exchange_weak(seen, bad)) {
          }
        });
    first_bad = smallest_bad.load();
  }
  if (first_bad == size) return absl::OkStatus();
  return absl::InvalidArgumentError(absl::StrCat("idxs[", first_bad, "] = ", idxs[first_bad],
                                                 " is out of bounds for ", table.num_rows,
                                                 " rows"));
}

}  // namespace vorl::data
