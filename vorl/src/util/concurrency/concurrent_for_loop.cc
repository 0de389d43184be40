#include "vorl/src/util/concurrency/concurrent_for_loop.h"

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <latch>

namespace vorl::util::concurrency {

void ConcurrentForLoop(
    uint64_t max_chunks, ThreadPool* pool, uint64_t size,
    const std::function<void(uint64_t chunk_index, uint64_t begin, uint64_t end)>& fn) {
  if (max_chunks <= 1) {
    fn(0, 0, size);
    return;
  }
  const uint64_t num_chunks = std::min(max_chunks, size);
  if (num_chunks == 0) return;
  assert(pool != nullptr);
  // Written without `num_chunks + size - 1` and `begin + chunk_length` past
  // `size`, which would wrap around for sizes near 2^64.
  const uint64_t chunk_length = size / num_chunks + (size % num_chunks != 0 ? 1 : 0);
  std::latch done(static_cast<std::ptrdiff_t>(num_chunks));
  uint64_t begin = 0;
  bool range_covered = false;
  for (uint64_t i = 0; i < num_chunks; ++i) {
    if (range_covered) {
      // This chunk would start past `size`: nothing to run, only count it.
      done.count_down();
      continue;
    }
    const uint64_t end = begin + std::min(chunk_length, size - begin);
    pool->Schedule([&fn, &done, i, begin, end] {
      fn(i, begin, end);
      done.count_down();
    });
    // A next chunk starting exactly at `size` still runs, with an empty range.
    range_covered = size - begin < chunk_length;
    if (!range_covered) begin += chunk_length;
  }
  done.wait();
}

}  // namespace vorl::util::concurrency
