// ConcurrentForLoop: runs a body over the index range [0, size) cut into at
// most `max_chunks` contiguous chunks, in parallel on a ThreadPool, and
// returns when every chunk is done.
//
// Chunking: k = min(max_chunks, size) chunks of length ceil(size / k); chunk
// i covers [i * length, min((i + 1) * length, size)). A chunk that would
// start past `size` is skipped (fn is not called for it); a chunk starting
// exactly at `size` is still run with an empty range. With max_chunks 0 or 1
// the body runs once, fn(0, 0, size), on the calling thread and the pool is
// not used; otherwise an empty range calls nothing.
//
//   ConcurrentForLoop(/*max_chunks=*/4, &pool, /*size=*/10, fn)
//     calls fn(0, 0, 3), fn(1, 3, 6), fn(2, 6, 9), fn(3, 9, 10).
//   ConcurrentForLoop(/*max_chunks=*/4, &pool, /*size=*/5, fn)
//     calls fn(0, 0, 2), fn(1, 2, 4), fn(2, 4, 5).
//
// Requires: `pool` is non-null when max_chunks > 1 and size > 0; `fn` is safe
// to call from several threads at once and does not throw.
// Guarantees: every call of `fn` has returned (and its effects are visible to
// the caller) when ConcurrentForLoop returns. With a pool of 0 threads the
// chunks run on the calling thread in chunk order.
// Thread safety: several threads may run loops on one pool at once; each call
// waits on its own latch. A loop must not be started from a task of a pool
// whose every worker could be busy in such a loop, as they would wait on each
// other.
#ifndef VORL_SRC_UTIL_CONCURRENCY_CONCURRENT_FOR_LOOP_H_
#define VORL_SRC_UTIL_CONCURRENCY_CONCURRENT_FOR_LOOP_H_

#include <cstdint>
#include <functional>

#include "vorl/src/util/concurrency/thread_pool.h"

namespace vorl::util::concurrency {

void ConcurrentForLoop(
    uint64_t max_chunks, ThreadPool* pool, uint64_t size,
    const std::function<void(uint64_t chunk_index, uint64_t begin, uint64_t end)>& fn);

}  // namespace vorl::util::concurrency

#endif  // VORL_SRC_UTIL_CONCURRENCY_CONCURRENT_FOR_LOOP_H_
