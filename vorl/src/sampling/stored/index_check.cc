#include "vorl/src/sampling/stored/index_check.h"

#include <algorithm>
#include <tuple>


#include "absl/strings/str_cat.h"

namespace vorl::sampling::in_memory_sampler {
namespace {

absl::Status OutOfOrder(uint64_t position) {
  return absl::InvalidArgumentError(
      absl::StrCat("block entries are out of order at target_node_idxs[", position, "]"));
}

// Entries [begin, end) of one block.
absl::Status CheckBlock(const AdjacencyIndex& index, uint64_t num_target_nodes, uint64_t begin,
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

}  // namespace

std::vector<IndexPiece> IndexPieces(const AdjacencyIndex& index, uint64_t entries_per_piece) {
  const absl::Span<const uint64_t> blocks = index.source_blocks;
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
  const absl::Span<const uint64_t> blocks = index.source_blocks;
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
      return absl::InvalidArgumentError(absl::StrCat("source_blocks[", s + 1, "] = ",
                                                     blocks[s + 1], " is smaller than source_blocks[",
                                                     s, "] = ", blocks[s]));
    }
    if (blocks[s + 1] > num_entries) {
      return absl::InvalidArgumentError(
          absl::StrCat("source_blocks[", s + 1, "] = ", blocks[s + 1],
                       " is past the end of target_node_idxs (", num_entries, " entries)"));
    }
  }
  for (uint64_t s = piece.begin; s < piece.end; ++s) {
    const absl::Status status = CheckBlock(index, num_target_nodes, blocks[s], blocks[s + 1]);
    if (!status.ok()) return status;
  }
  return absl::OkStatus();
}

}  // namespace vorl::sampling::in_memory_sampler
