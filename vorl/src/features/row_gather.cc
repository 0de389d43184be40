#include "vorl/src/features/row_gather.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "absl/strings/str_cat.h"
#include "vorl/src/util/concurrency/concurrent_for_loop.h"
#include "vorl/src/util/concurrency/thread_pool.h"
#include "vorl/src/util/prefetch.h"

namespace vorl::data {
namespace {

// Rows are picked at random, so the hardware cannot guess the next one;
// asking for a row this many iterations ahead hides most of the miss.
constexpr uint64_t kPrefetchDistance = 8;

bool InRange(const RowTable& table, int64_t idx) {
  return idx >= 0 && static_cast<uint64_t>(idx) < table.num_rows;
}

// Copies rows [begin, end), checking each index before its row is read;
// returns the position of the first bad index, or `end`. A row size known
// at compile time (kRowBytes > 0) lets the compiler turn memcpy into one
// move or two; kRowBytes = 0 copies table.row_bytes bytes per row and
// prefetches rows ahead, which only pays off for rows of a cache line or
// more: for shorter ones it would cost about as much as the copy.
// Everything the loop reads is copied into locals first: stores through
// std::byte* may alias anything, and would make the compiler reload the
// table's fields after every row.
template <uint64_t kRowBytes>
uint64_t GatherChunkOfSize(const RowTable& table, Int64View idxs, uint64_t begin, uint64_t end,
                           std::byte* out) {
  const std::byte* const data = table.data;
  const uint64_t num_rows = table.num_rows;
  const int64_t row_stride = table.row_stride;
  const uint64_t row_bytes = kRowBytes > 0 ? kRowBytes : table.row_bytes;
  const int64_t* const idx_data = idxs.data;
  const ptrdiff_t idx_stride = idxs.stride;
  const auto in_range = [num_rows](int64_t idx) {
    return idx >= 0 && static_cast<uint64_t>(idx) < num_rows;
  };
  for (uint64_t i = begin; i < end; ++i) {
    const int64_t idx = idx_data[static_cast<ptrdiff_t>(i) * idx_stride];
    if (!in_range(idx)) return i;
    if constexpr (kRowBytes == 0) {
      if (i + kPrefetchDistance < end) {
        const int64_t ahead = idx_data[static_cast<ptrdiff_t>(i + kPrefetchDistance) * idx_stride];
        if (in_range(ahead)) util::Prefetch(data + ahead * row_stride);
      }
    }
    std::memcpy(out + i * row_bytes, data + idx * row_stride, row_bytes);
  }
  return end;
}

// Rows of no bytes: only the indexes are checked (memcpy must not be handed
// the null buffer of an empty output).
uint64_t FirstOutOfRange(const RowTable& table, Int64View idxs, uint64_t begin, uint64_t end) {
  for (uint64_t i = begin; i < end; ++i) {
    if (!InRange(table, idxs[i])) return i;
  }
  return end;
}

uint64_t GatherChunk(const RowTable& table, Int64View idxs, uint64_t begin, uint64_t end,
                     std::byte* out) {
  switch (table.row_bytes) {
    case 0: return FirstOutOfRange(table, idxs, begin, end);
    case 1: return GatherChunkOfSize<1>(table, idxs, begin, end, out);
    case 2: return GatherChunkOfSize<2>(table, idxs, begin, end, out);
    case 4: return GatherChunkOfSize<4>(table, idxs, begin, end, out);
    case 8: return GatherChunkOfSize<8>(table, idxs, begin, end, out);
    case 16: return GatherChunkOfSize<16>(table, idxs, begin, end, out);
    case 32: return GatherChunkOfSize<32>(table, idxs, begin, end, out);
    default: return GatherChunkOfSize<0>(table, idxs, begin, end, out);
  }
}

// The workers of every gather in the process: as many as the machine has
// cores, started at the first gather that wants them, whatever num_threads
// calls ask for, since copying on more threads than cores only adds
// switches. Calls from several threads share it (their chunks queue). It is
// never destroyed: its idle workers sleep, and joining them while the
// process exits would race with whatever else runs then. If its workers
// cannot start, or in a forked child (thread_pool.h), gathers still run,
// inline at worst.
util::concurrency::ThreadPool& SharedGatherPool() {
  static auto* const pool = new util::concurrency::ThreadPool(
      static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  return *pool;
}

}  // namespace

absl::Status GatherRows(const RowTable& table, Int64View idxs, std::byte* out, int num_threads) {
  const uint64_t size = idxs.size;
  const uint64_t total_bytes = size * table.row_bytes;
  const uint64_t most_chunks = std::min(static_cast<uint64_t>(std::max(num_threads, 1)),
                                       uint64_t{std::max(1u, std::thread::hardware_concurrency())});
  const uint64_t num_chunks =
      std::clamp<uint64_t>(total_bytes / kMinBytesPerThread, 1, most_chunks);
  uint64_t first_bad = size;
  if (num_chunks == 1) {
    first_bad = GatherChunk(table, idxs, 0, size, out);
  } else {
    // Chunks report their first bad position; the smallest one is reported,
    // so the message does not depend on which thread finished first.
    std::atomic<uint64_t> smallest_bad{size};
    util::concurrency::ConcurrentForLoop(
        num_chunks, &SharedGatherPool(), size, [&](uint64_t, uint64_t begin, uint64_t end) {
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
