#include "vorl/src/features/row_gather.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <thread>

#include "absl/strings/str_cat.h"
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
// switches. Calls from several threads share it (their helpers queue). It is
// never destroyed: its idle workers sleep, and joining them while the
// process exits would race with whatever else runs then. If its workers
// cannot start, or in a forked child (thread_pool.h), gathers still run,
// inline at worst.
util::concurrency::ThreadPool& SharedGatherPool() {
  static auto* const pool = new util::concurrency::ThreadPool(
      static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  return *pool;
}

// A gather on several threads: the calling thread and the pool's workers
// claim pieces of it in turn until none is left, so that the caller copies
// from the start instead of waiting for workers to wake, and takes over
// the pieces of any that wake late.
class GatherJob {
 public:
  GatherJob(const RowTable& table, Int64View idxs, std::byte* out, uint64_t num_threads)
      : table_(table),
        idxs_(idxs),
        out_(out),
        num_pieces_(std::min(idxs.size, kPiecesPerThread * num_threads)),
        piece_length_((idxs.size + num_pieces_ - 1) / num_pieces_),
        smallest_bad_(idxs.size) {}

  void CopyPieces() {
    for (uint64_t piece = next_.fetch_add(1); piece < num_pieces_; piece = next_.fetch_add(1)) {
      const uint64_t begin = piece * piece_length_;
      const uint64_t end = std::min(idxs_.size, begin + piece_length_);
      const uint64_t bad = begin < end ? GatherChunk(table_, idxs_, begin, end, out_) : end;
      if (bad != end) {
        // The smallest bad position is reported, so the message does not
        // depend on which thread met it first.
        uint64_t seen = smallest_bad_.load();
        while (bad < seen && !smallest_bad_.compare_exchange_weak(seen, bad)) {
        }
      }
      if (done_.fetch_add(1) + 1 == num_pieces_) done_.notify_all();
    }
  }

  /// Waits until every piece is copied; returns the first bad position, or
  /// the number of indexes when there is none.
  uint64_t Wait() {
    for (uint64_t done = done_.load(); done < num_pieces_; done = done_.load()) {
      done_.wait(done);
    }
    return smallest_bad_.load();
  }

 private:
  // Pieces small enough that the threads finish close together.
  static constexpr uint64_t kPiecesPerThread = 4;

  const RowTable table_;
  const Int64View idxs_;
  std::byte* const out_;
  const uint64_t num_pieces_;
  const uint64_t piece_length_;
  std::atomic<uint64_t> next_{0};
  std::atomic<uint64_t> done_{0};
  std::atomic<uint64_t> smallest_bad_;
};

}  // namespace

absl::Status GatherRows(const RowTable& table, Int64View idxs, std::byte* out, int num_threads) {
  const uint64_t size = idxs.size;
  const uint64_t total_bytes = size * table.row_bytes;
  const uint64_t max_threads = std::min(static_cast<uint64_t>(std::max(num_threads, 1)),
                                        uint64_t{std::max(1u, std::thread::hardware_concurrency())});
  const uint64_t num_threads_used =
      std::clamp<uint64_t>(total_bytes / kMinBytesPerThread, 1, max_threads);
  uint64_t first_bad = size;
  if (num_threads_used == 1) {
    first_bad = GatherChunk(table, idxs, 0, size, out);
  } else {
    // Kept alive by the helpers too: one that wakes after the gather is
    // over finds no piece left and touches nothing else.
    const auto job = std::make_shared<GatherJob>(table, idxs, out, num_threads_used);
    for (uint64_t h = 1; h < num_threads_used; ++h) {
      SharedGatherPool().Schedule([job] { job->CopyPieces(); });
    }
    job->CopyPieces();
    first_bad = job->Wait();
  }
  if (first_bad == size) return absl::OkStatus();
  return absl::InvalidArgumentError(absl::StrCat("idxs[", first_bad, "] = ", idxs[first_bad],
                                                 " is out of bounds for ", table.num_rows,
                                                 " rows"));
}

}  // namespace vorl::data
