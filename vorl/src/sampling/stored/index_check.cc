#include "vorl/src/sampling/stored/index_check.h"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <type_traits>


#include "absl/strings/str_cat.h"
#include "vorl/src/util/status_macros.h"

namespace vorl::sampling::in_memory_sampler {
namespace {

absl::Status OutOfOrder(uint64_t position) {
  return absl::InvalidArgumentError(
      absl::StrCat("block entries are out of order at target_node_idxs[", position, "]"));
}

// Whether entry p sorts before entry p - 1 (a descent), which only the
// first entry of a block may do.
template <bool kTimestamps, typename Entry>
bool Descends(const Entry* targets, const int64_t* times, uint64_t p) {
  if constexpr (kTimestamps) {
    return (times[p - 1] > times[p]) | ((times[p - 1] == times[p]) & (targets[p - 1] > targets[p]));
  } else {
    return targets[p - 1] > targets[p];
  }
}

// Whether the blocks of `piece` (whose starts are already checked) are
// sound. Written as counts without early exits or data-dependent branches,
// so that the common case, a sound index, runs at memory speed; FindFault
// then locates a fault for the message. The blocks are in order exactly
// when every descent among the piece's entries is at the start of a block,
// that is when counting the descents everywhere and counting them at block
// starts give the same number.
template <bool kTimestamps, bool kEdgeIdxs, typename Entry>
bool PieceIsSound(const AdjacencyIndex& index, const Entry* blocks, const Entry* targets,
                  uint64_t num_target_nodes, IndexPiece piece) {
  const int64_t* times = index.timestamps.data();
  const uint64_t* edge_idxs = index.edge_idxs.wide().data();
  const uint64_t num_entries = index.target_node_idxs.size();
  const uint64_t first = blocks[piece.begin];
  const uint64_t last = blocks[piece.end];
  if (first == last) return true;
  // One pass over the entries, as they are read from memory once.
  bool bad = targets[first] >= num_target_nodes;
  if constexpr (kEdgeIdxs) bad |= edge_idxs[first] >= num_entries;
  uint64_t descents = 0;
  for (uint64_t p = first + 1; p < last; ++p) {
    bad |= targets[p] >= num_target_nodes;
    if constexpr (kEdgeIdxs) bad |= edge_idxs[p] >= num_entries;
    descents += Descends<kTimestamps>(targets, times, p);
  }
  if (last - first < 2) return !bad;
  uint64_t descents_at_starts = 0;
  for (uint64_t s = piece.begin; s < piece.end; ++s) {
    const uint64_t start = blocks[s];
    // An empty block starts where the next one does, and the piece's first
    // entry has nothing before it in the piece: neither counts. Any position
    // in (first, last) is safe to read in their place.
    const bool counts = (start > first) & (start < blocks[s + 1]);
    const uint64_t at = counts ? start : first + 1;
    descents_at_starts += counts & Descends<kTimestamps>(targets, times, at);
  }
  return !bad && descents == descents_at_starts;
}

bool PieceIsSound(const AdjacencyIndex& index, uint64_t num_target_nodes, IndexPiece piece) {
  return index.VisitColumns([&](const auto* blocks, const auto* targets) {
    const auto sound = [&](auto with_timestamps, auto with_edge_idxs) {
      return PieceIsSound<decltype(with_timestamps)::value, decltype(with_edge_idxs)::value>(
          index, blocks, targets, num_target_nodes, piece);
    };
    using Yes = std::true_type;
    using No = std::false_type;
    if (index.has_timestamps()) {
      return index.has_edge_idxs() ? sound(Yes(), Yes()) : sound(Yes(), No());
    }
    return index.has_edge_idxs() ? sound(No(), Yes()) : sound(No(), No());
  });
}

// The first fault among entries [begin, end), one block.
absl::Status FindFault(const AdjacencyIndex& index, uint64_t num_target_nodes, uint64_t begin,
                       uint64_t end) {
  const uint64_t num_entries = index.target_node_idxs.size();
  for (uint64_t p = begin; p < end; ++p) {
    const uint64_t target = index.target_node_idxs[p];
    if (target >= num_target_nodes) {
      return absl::InvalidArgumentError(
          absl::StrCat("target_node_idxs[", p, "] = ", target,
                       " is out of range: the target node set has ", num_target_nodes, " nodes"));
    }
    if (index.has_edge_idxs() && index.edge_idxs[p] >= num_entries) {
      return absl::InvalidArgumentError(
          absl::StrCat("edge_idxs[", p, "] = ", index.edge_idxs[p],
                       " is out of range: the edge set has ", num_entries, " edges"));
    }
    if (p == begin) continue;
    const uint64_t previous = index.target_node_idxs[p - 1];
    const bool in_order =
        index.has_timestamps()
            ? std::tie(index.timestamps[p - 1], previous) <= std::tie(index.timestamps[p], target)
            : previous <= target;
    if (!in_order) return OutOfOrder(p);
  }
  return absl::OkStatus();
}

// Weighted draws search each block's cumulative weights for a point below
// its last one: within a block they must be finite, not negative and never
// decrease (a NaN fails the comparison too).
absl::Status CheckCumulativeWeights(const AdjacencyIndex& index, IndexPiece piece) {
  const absl::Span<const double> sums = index.cumulative_weights;
  for (uint64_t s = piece.begin; s < piece.end; ++s) {
    double previous = 0.0;
    for (uint64_t p = index.source_blocks[s]; p < index.source_blocks[s + 1]; ++p) {
      if (!(sums[p] >= previous) || std::isinf(sums[p])) {
        return absl::InvalidArgumentError(
            absl::StrCat("cumulative_weights[", p, "] = ", sums[p],
                         " does not continue its block's running sum of finite, non-negative "
                         "weights (", previous, " before it)"));
      }
      previous = sums[p];
    }
  }
  return absl::OkStatus();
}

// A block's kept weights are read at the start its entry gives, as many as
// the block has entries: the blocks must name source nodes in ascending
// order, each starting where the one before ends, the last ending with the
// weights; and a kept weight must be finite and not negative, as weights are.
absl::Status CheckKeptWeights(const AdjacencyIndex& index) {
  const absl::Span<const KeptWeightBlock> blocks = index.kept_weight_blocks;
  uint64_t next = 0;
  for (size_t j = 0; j < blocks.size(); ++j) {
    const KeptWeightBlock& block = blocks[j];
    if (block.node >= index.num_source_nodes() || (j > 0 && block.node <= blocks[j - 1].node)) {
      return absl::InvalidArgumentError(
          absl::StrCat("kept_weight_blocks[", j, "] names node ", block.node,
                       ", which is not a source node after the one before it"));
    }
    if (block.start != next) {
      return absl::InvalidArgumentError(
          absl::StrCat("kept_weight_blocks[", j, "] starts at ", block.start, " instead of ",
                       next, ", where the blocks before it end"));
    }
    next += index.Degree(block.node);
  }
  if (next != index.kept_weights.size()) {
    return absl::InvalidArgumentError(absl::StrCat("kept_weights has ", index.kept_weights.size(),
                                                   " weights, but its blocks have ", next));
  }
  for (size_t p = 0; p < index.kept_weights.size(); ++p) {
    const double weight = index.kept_weights[p];
    if (!(weight >= 0.0) || std::isinf(weight)) {
      return absl::InvalidArgumentError(absl::StrCat(
          "kept_weights[", p, "] = ", weight, " is not a finite, non-negative weight"));
    }
  }
  return absl::OkStatus();
}

}  // namespace

std::vector<IndexPiece> IndexPieces(const AdjacencyIndex& index, uint64_t entries_per_piece) {
  const IndexColumn& blocks = index.source_blocks;
  const uint64_t num_nodes = index.num_source_nodes();
  std::vector<IndexPiece> pieces;
  uint64_t begin = 0;
  while (begin < num_nodes) {
    // The piece ends at the first node whose block starts past the goal,
    // found by bisection. In a damaged index the starts may not be sorted;
    // that can only make the pieces uneven, never read outside `blocks`.
    const uint64_t goal = blocks[begin] + entries_per_piece;
    uint64_t low = begin + 1;
    uint64_t high = num_nodes;
    while (low < high) {
      const uint64_t middle = low + (high - low) / 2;
      if (blocks[middle] > goal) {
        high = middle;
      } else {
        low = middle + 1;
      }
    }
    // A run of empty blocks is cut too, as its starts cost a read each.
    const uint64_t end = std::min(low, begin + entries_per_piece);
    pieces.push_back({begin, end});
    begin = end;
  }
  if (pieces.empty()) pieces.push_back({0, 0});
  return pieces;
}

absl::Status CheckIndexPiece(const AdjacencyIndex& index, uint64_t num_target_nodes,
                             IndexPiece piece) {
  const IndexColumn& blocks = index.source_blocks;
  if (piece.begin == 0 && blocks[0] != 0) {
    return absl::InvalidArgumentError(
        absl::StrCat("source_blocks[0] = ", blocks[0], " but the first block must start at 0"));
  }
  // Non-decreasing starts within the piece, ending at or before the global
  // last start (checked by the caller to be the number of entries), keep
  // every block of the piece inside target_node_idxs.
  const uint64_t num_entries = index.target_node_idxs.size();
  for (uint64_t s = piece.begin; s < piece.end; ++s) {
    if (blocks[s + 1] < blocks[s]) {
      return absl::InvalidArgumentError(absl::StrCat("source_blocks[", s + 1, "] = ", blocks[s + 1],
                                                     " is smaller than source_blocks[", s,
                                                     "] = ", blocks[s]));
    }
    if (blocks[s + 1] > num_entries) {
      return absl::InvalidArgumentError(
          absl::StrCat("source_blocks[", s + 1, "] = ", blocks[s + 1],
                       " is past the end of target_node_idxs (", num_entries, " entries)"));
    }
  }
  if (index.has_weights()) RETURN_IF_ERROR(CheckCumulativeWeights(index, piece));
  // Few blocks keep their weights: the first piece checks them all.
  if (piece.begin == 0) RETURN_IF_ERROR(CheckKeptWeights(index));
  if (PieceIsSound(index, num_target_nodes, piece)) return absl::OkStatus();
  for (uint64_t s = piece.begin; s < piece.end; ++s) {
    const absl::Status status = FindFault(index, num_target_nodes, blocks[s], blocks[s + 1]);
    if (!status.ok()) return status;
  }
  return absl::InvalidArgumentError("Check failed FindFault finds the fault PieceIsSound saw");
}

}  // namespace vorl::sampling::in_memory_sampler
