// CheckIndexPiece: the invariants of an AdjacencyIndex (adjacency_index.h),
// checked on arrays that come from outside, such as a file that may be
// damaged, before any sampling reads them.
//
// The check is split into pieces of consecutive source nodes so that a large
// index can be checked on several threads; together, the pieces of
// IndexPieces cover the whole index. Every read stays inside the four spans
// whatever they hold, so the check itself is safe on any bytes.
//
// Requires of the caller (cheap, done once before the pieces): the array
// lengths agree (source_blocks non-empty; timestamps and edge_idxs empty or
// as long as target_node_idxs) and source_blocks.back() equals the number of
// entries.
//
// Thread safety: pure functions of their arguments.
#ifndef VORL_SRC_SAMPLING_STORED_INDEX_CHECK_H_
#define VORL_SRC_SAMPLING_STORED_INDEX_CHECK_H_

#include <cstdint>
#include <vector>

#include "absl/status/status.h"
#include "vorl/src/sampling/adjacency_index.h"

namespace vorl::sampling::in_memory_sampler {

/// Source nodes [begin, end) of one index.
struct IndexPiece {
  uint64_t begin;  ///< First source node of the piece.
  uint64_t end;    ///< One past the last source node of the piece.
};

/// Cuts the source nodes of `index` into pieces of about `entries_per_piece`
/// block entries (plus source nodes) each, in order.
std::vector<IndexPiece> IndexPieces(const AdjacencyIndex& index, uint64_t entries_per_piece);

/// Checks source nodes [piece.begin, piece.end) of `index`: block starts
/// non-decreasing (and source_blocks[0] == 0 in the first piece), every
/// target below `num_target_nodes`, every edge index below the number of
/// entries, and block entries in index order (ascending target; with
/// timestamps, ascending (timestamp, target)), and cumulative weights that
/// never decrease within a block from a finite, non-negative start (when
/// the index has them; as long as the targets); the first piece (begin 0)
/// also checks the kept weights: blocks of ascending source nodes, each
/// starting where the one before ends, and weights finite and not negative.
/// The first fault found is returned as InvalidArgument naming the array,
/// the position and the value.
absl::Status CheckIndexPiece(const AdjacencyIndex& index, uint64_t num_target_nodes,
                             IndexPiece piece);

}  // namespace vorl::sampling::in_memory_sampler

#endif  // VORL_SRC_SAMPLING_STORED_INDEX_CHECK_H_
