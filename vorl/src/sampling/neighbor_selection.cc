// Neighbour selection on an AdjacencyIndex: the First methods take a prefix
// of the block or of a range of it (a time bound, a time window), the Last
// method the range's suffix; the RandomUniform methods pick entries
// uniformly without replacement by one of three algorithms, chosen by how
// many entries are wanted out of how many candidates:
//  * rejection sampling for a few picks (at most kMaxRejectionPicks, fewer
//    than half the candidates): draws are cheap and redraws rare, and the
//    output comes in draw order;
//  * selection sampling otherwise: one pass over the block, output in block
//    order;
//  * reservoir sampling when a masked entry must be skipped, so that the
//    unmasked entries need not be materialised.
// DrawRandomUniform makes the picks of SampleRandomUniform without reading
// them, and ReadDrawn reads them later. Every draw goes through
// UniformUint64, so one generator state gives one result whatever the
// standard library.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "vorl/src/sampling/adjacency_index.h"
#include "vorl/src/sampling/keyed_rng.h"
#include "vorl/src/sampling/mersenne_twister.h"
#include "vorl/src/sampling/uniform.h"
#include "vorl/src/util/prefetch.h"
#include "vorl/src/util/status_macros.h"

namespace vorl::sampling::in_memory_sampler {

// Written so that it cannot wrap,
// even for the all-ones node index or an index without any source block.
absl::Status CheckSourceNode(const AdjacencyIndex& index, uint64_t source_node_idx) {
  const uint64_t num_source_nodes =
      index.source_blocks.empty() ? 0 : index.source_blocks.size() - 1;
  if (source_node_idx >= num_source_nodes) {
    return absl::InvalidArgumentError(absl::StrCat("The source node idx ", source_node_idx,
                                                   " is out of bounds. Should be lower than ",
                                                   num_source_nodes));
  }
  return absl::OkStatus();
}

namespace {

// Rejection sampling keeps its drawn positions in a fixed array of this size
// and searches it linearly, so it is only used for this many picks or fewer.
constexpr uint64_t kMaxRejectionPicks = 15;

// Selection sampling decides two entries per generator output while the pair
// product u * (u - 1) fits in 64 bits, which c * c <= 2^64 - 1 guarantees.
constexpr uint64_t kMaxPairedRun = 0xFFFFFFFFull;  // largest c with c * c < 2^64

// The block of `source_node_idx` (range-checked by the caller).
struct Block {
  uint64_t begin;  ///< Position of the block's first entry.
  uint64_t size;   ///< Degree of the source node.
};

Block BlockOf(const AdjacencyIndex& index, uint64_t source_node_idx) {
  const uint64_t begin = index.source_blocks[source_node_idx];
  return {begin, index.source_blocks[source_node_idx + 1] - begin};
}

// The entries of `block` whose timestamp t has earliest <= t <= latest: a
// binary search for each end of the range on the block's sorted times.
EntryRange TimesBetween(const AdjacencyIndex& index, Block block, int64_t earliest,
                        int64_t latest) {
  const auto first = index.timestamps.begin() + block.begin;
  const auto end = std::upper_bound(first, first + block.size, latest);
  const auto begin = earliest == std::numeric_limits<int64_t>::min()
                         ? first
                         : std::lower_bound(first, end, earliest);
  return {static_cast<uint64_t>(begin - first), static_cast<uint64_t>(end - first)};
}

// A range check that only a bug in the caller can fail.
absl::Status CheckRange(const AdjacencyIndex& index, uint64_t source_node_idx,
                        EntryRange range) {
  RETURN_IF_ERROR(CheckSourceNode(index, source_node_idx));
  if (range.begin > range.end || range.end > index.Degree(source_node_idx)) {
    return absl::InvalidArgumentError(
        "Check failed range.begin <= range.end && range.end <= Degree(source_node_idx)");
  }
  return absl::OkStatus();
}

// x / d and x % d. A 64-bit division takes several times as long as a
// 32-bit one on common processors, and in selection sampling x is below
// 2^32 for every block of fewer than 65,536 entries.
struct QuotientRemainder {
  uint64_t quotient;
  uint64_t remainder;
};
inline QuotientRemainder DivMod(uint64_t x, uint64_t d) {
  if ((x | d) <= 0xFFFFFFFFull) {
    const auto x32 = static_cast<uint32_t>(x);
    const auto d32 = static_cast<uint32_t>(d);
    return {x32 / d32, x32 % d32};
  }
  return {x / d, x % d};
}

// Where the picks of one selection go: the target node indexes of the
// picked entries, and their edge indexes when asked for.
struct Output {
  std::vector<uint64_t>* neighbors;
  /// Null when the caller does not ask for edge indexes.
  std::vector<uint64_t>* edge_idxs;
};

// The entries of one block (or of its first `size` entries), as selection
// reads them: `targets` at their width and layout, edge indexes through the
// index's edge column.
template <typename Targets>
struct BlockEntries {
  Targets targets;
  const IndexColumn* edge_idxs;  ///< Null-sized when the index has none.
  uint64_t begin;                ///< Position of the block's first entry.

  // Beside the target when the entries are pairs (read at the width known
  // here, from the line the target came from), else from its own array.
  uint64_t EdgeIdx(uint64_t j) const {
    if constexpr (kPaired) return targets.address()[2 * j + 1];
    return (*edge_idxs)[begin + j];
  }
  static constexpr bool kPaired = !std::is_pointer_v<Targets>;

  void Take(uint64_t j, Output out) const {
    out.neighbors->push_back(targets[j]);
    if (out.edge_idxs != nullptr) out.edge_idxs->push_back(EdgeIdx(j));
  }
  // The first `count` entries.
  void TakeRun(uint64_t count, Output out) const {
    if (out.edge_idxs == nullptr) {
      out.neighbors->insert(out.neighbors->end(), targets, targets + count);
      return;
    }
    // One pass over the entries for both lists.
    for (uint64_t j = 0; j < count; ++j) {
      out.neighbors->push_back(targets[j]);
      out.edge_idxs->push_back(EdgeIdx(j));
    }
  }
};

template <typename Targets>
BlockEntries<Targets> EntriesOf(const AdjacencyIndex& index, Targets all, uint64_t begin) {
  return {all + begin, &index.edge_idxs, begin};
}

// Picks `num_picks` of the positions 0 .. run_size - 1 (num_picks <
// run_size), each subset equally likely, and calls emit(position) for each
// in ascending order. Every position is kept with probability (still to
// pick) / (not yet visited).
template <typename Emit, typename Rng>
void SelectionSample(uint64_t run_size, uint64_t num_picks, Emit emit, Rng* rng) {
  uint64_t unvisited = run_size;
  uint64_t remaining = num_picks;
  uint64_t position = 0;
  if (run_size <= kMaxPairedRun) {
    // x uniform in [0, u (u - 1)) splits into two independent uniforms:
    // x div (u - 1) in [0, u) and x mod (u - 1) in [0, u - 1).
    while (remaining > 0 && unvisited >= 2) {
      const uint64_t x = UniformUint64(0, unvisited * (unvisited - 1) - 1, rng);
      const auto [first, second] = DivMod(x, unvisited - 1);
      --unvisited;
      if (first < remaining) {
        emit(position);
        --remaining;
      }
      ++position;
      if (remaining == 0) return;
      --unvisited;
      if (second < remaining) {
        emit(position);
        --remaining;
      }
      ++position;
    }
  }
  while (remaining > 0) {
    --unvisited;
    if (UniformUint64(0, unvisited, rng) < remaining) {
      emit(position);
      --remaining;
    }
    ++position;
  }
}

// Picks `num_picks` (<= kMaxRejectionPicks) distinct positions of the
// `block_size`-entry block `targets`, redrawing positions that were drawn
// before or that `excluded` rejects, and calls emit(position) for each in
// draw order once all are drawn.
template <typename Targets, typename Excluded, typename Emit, typename Rng>
void RejectionSample(Targets targets, uint64_t block_size, uint64_t num_picks, Excluded excluded,
                     Emit emit, Rng* rng) {
  uint64_t drawn[kMaxRejectionPicks];
  const auto is_drawn = [&](uint64_t count, uint64_t position) {
    return std::find(drawn, drawn + count, position) != drawn + count;
  };
  for (uint64_t count = 0; count < num_picks; ++count) {
    uint64_t position = UniformUint64(0, block_size - 1, rng);
    while (excluded(position) || is_drawn(count, position)) {
      position = UniformUint64(0, block_size - 1, rng);
    }
    drawn[count] = position;
    util::Prefetch(EntryAddress(targets + position));
  }
  // The entries are read (by `emit`) only once every position is drawn: in
  // a large block each is a cache miss of its own, and prefetched together
  // their misses overlap instead of stalling each draw in turn.
  for (uint64_t count = 0; count < num_picks; ++count) emit(drawn[count]);
}

// Appends `num_picks` of the first `size` entries of `block` except the
// masked ones, each subset equally likely (Algorithm R): the first
// num_picks fill the output, and the unmasked entry of rank t then replaces
// a random slot with probability num_picks / (t + 1).
template <typename Targets, typename Rng>
void ReservoirSample(const BlockEntries<Targets>& block, uint64_t size, uint64_t masked_edge_idx,
                     uint64_t num_picks, Output out, Rng* rng) {
  uint64_t rank = 0;
  std::vector<uint64_t>& neighbors = *out.neighbors;
  for (uint64_t j = 0; j < size; ++j) {
    const uint64_t edge_idx = block.EdgeIdx(j);
    if (edge_idx == masked_edge_idx) continue;
    if (neighbors.size() < num_picks) {
      block.Take(j, out);
    } else if (const uint64_t slot = UniformUint64(0, rank, rng); slot < num_picks) {
      neighbors[slot] = block.targets[j];
      if (out.edge_idxs != nullptr) (*out.edge_idxs)[slot] = edge_idx;
    }
    ++rank;
  }
}

// Appends the unmasked ones of the first `size` entries of `block` in
// block order, at most `limit` of them.
template <typename Targets>
void AppendUnmasked(const BlockEntries<Targets>& block, uint64_t size, uint64_t masked_edge_idx,
                    uint64_t limit, Output out) {
  for (uint64_t j = 0; j < size && out.neighbors->size() < limit; ++j) {
    if (block.EdgeIdx(j) != masked_edge_idx) block.Take(j, out);
  }
}

// Few enough picks, and few enough relative to the candidates, for rejection
// sampling to beat a pass over the block.
bool UseRejection(uint64_t num_picks, uint64_t num_candidates) {
  return num_picks <= kMaxRejectionPicks && 2 * num_picks < num_candidates;
}

// Picks `num_picks` of the `block_size` entries at `targets` uniformly
// without replacement, by the method that suits the two numbers: calls
// take_run(count) to take the first `count` entries, or emit(position) per
// picked entry.
template <typename Targets, typename Rng, typename TakeRun, typename Emit>
void PickUniform(Targets targets, uint64_t block_size, uint64_t num_picks, Rng* rng,
                 TakeRun take_run, Emit emit) {
  if (num_picks >= block_size) {
    take_run(block_size);
  } else if (num_picks == 0) {
    // Nothing to pick, and no draw is made.
  } else if (UseRejection(num_picks, block_size)) {
    RejectionSample(targets, block_size, num_picks, [](uint64_t) { return false; }, emit, rng);
  } else {
    SelectionSample(block_size, num_picks, emit, rng);
  }
}

// The number of the first `size` entries of `block` whose edge index is
// `masked_edge_idx`; 0 when nothing is masked.
template <typename Targets>
uint64_t CountMasked(const BlockEntries<Targets>& block, uint64_t size,
                     uint64_t masked_edge_idx) {
  if (masked_edge_idx == kNoMaskedEdge) return 0;
  uint64_t count = 0;
  for (uint64_t j = 0; j < size; ++j) count += block.EdgeIdx(j) == masked_edge_idx;
  return count;
}

// Picks `num_picks` of the first `size` entries of `block` uniformly
// without replacement, skipping the `num_masked` (> 0) masked ones: all of
// them when they are few enough, else by rejection or reservoir sampling.
template <typename Targets, typename Rng>
void PickUnmasked(const BlockEntries<Targets>& block, uint64_t size, uint64_t num_masked,
                  uint64_t masked_edge_idx, uint64_t num_picks, Output out, Rng* rng) {
  const uint64_t num_unmasked = size - num_masked;
  if (num_picks >= num_unmasked) {
    AppendUnmasked(block, size, masked_edge_idx, num_unmasked, out);
  } else if (num_picks == 0) {
    // Nothing to pick, and no draw is made.
  } else if (UseRejection(num_picks, num_unmasked)) {
    const auto is_masked = [&](uint64_t j) { return block.EdgeIdx(j) == masked_edge_idx; };
    RejectionSample(block.targets, size, num_picks, is_masked,
                    [&](uint64_t j) { block.Take(j, out); }, rng);
  } else {
    ReservoirSample(block, size, masked_edge_idx, num_picks, out, rng);
  }
}

// The checks of a uniform selection without a time bound.
absl::Status CheckUntimedSource(const AdjacencyIndex& index, uint64_t source_node_idx) {
  if (index.has_timestamps()) {
    return absl::FailedPreconditionError(
        "Cannot use SampleRandomUniform when timestamps are available. Use "
        "SampleRandomUniformWithTimestamp instead.");
  }
  return CheckSourceNode(index, source_node_idx);
}

// The checks every selection that may be masked or name its edges makes.
absl::Status CheckEdgeIdxArguments(const AdjacencyIndex& index, uint64_t masked_edge_idx,
                                   const std::vector<uint64_t>* edge_idxs_out) {
  // An index without entries has no edge indexes to carry.
  if ((masked_edge_idx != kNoMaskedEdge || edge_idxs_out != nullptr) && !index.has_edge_idxs() &&
      !index.target_node_idxs.empty()) {
    return absl::InvalidArgumentError("Check failed !edge_idxs.empty()");
  }
  return absl::OkStatus();
}

}  // namespace

absl::Status AdjacencyIndex::SampleFirst(uint64_t source_node_idx, uint64_t num_neighbors,
                                         std::vector<uint64_t>* neighbors,
                                         uint64_t masked_edge_idx,
                                         std::vector<uint64_t>* edge_idxs_out) const {
  if (has_timestamps()) {
    return absl::FailedPreconditionError(
        "Cannot use SampleFirst when timestamps are available. Use SampleFirstWithTimestamp "
        "instead.");
  }
  RETURN_IF_ERROR(CheckSourceNode(*this, source_node_idx));
  RETURN_IF_ERROR(CheckEdgeIdxArguments(*this, kNoMaskedEdge, edge_idxs_out));
  neighbors->clear();
  if (edge_idxs_out != nullptr) edge_idxs_out->clear();
  const Output out{neighbors, edge_idxs_out};
  const Block block = BlockOf(*this, source_node_idx);
  target_node_idxs.Visit([&](auto entries) {
    const auto block_entries = EntriesOf(*this, entries, block.begin);
    if (masked_edge_idx == kNoMaskedEdge || !has_edge_idxs()) {
      block_entries.TakeRun(std::min(num_neighbors, block.size), out);
    } else {
      AppendUnmasked(block_entries, block.size, masked_edge_idx, num_neighbors, out);
    }
  });
  return absl::OkStatus();
}

absl::Status AdjacencyIndex::SampleFirstWithTimestamp(
    uint64_t source_node_idx, int64_t timestamp, uint64_t num_neighbors,
    std::vector<uint64_t>* neighbors, uint64_t masked_edge_idx,
    std::vector<uint64_t>* edge_idxs_out) const {
  RETURN_IF_ERROR(CheckSourceNode(*this, source_node_idx));
  RETURN_IF_ERROR(CheckEdgeIdxArguments(*this, masked_edge_idx, edge_idxs_out));
  neighbors->clear();
  if (!has_timestamps()) {
    return SampleFirst(source_node_idx, num_neighbors, neighbors, masked_edge_idx,
                       edge_idxs_out);
  }
  const EntryRange range = TimesBetween(*this, BlockOf(*this, source_node_idx),
                                        std::numeric_limits<int64_t>::min(), timestamp);
  return SampleFirstInRange(source_node_idx, range, num_neighbors, neighbors, masked_edge_idx,
                            edge_idxs_out);
}

absl::StatusOr<EntryRange> AdjacencyIndex::TimeRange(uint64_t source_node_idx, int64_t latest,
                                                     int64_t earliest) const {
  RETURN_IF_ERROR(CheckSourceNode(*this, source_node_idx));
  const Block block = BlockOf(*this, source_node_idx);
  if (!has_timestamps()) return EntryRange{0, block.size};
  return TimesBetween(*this, block, earliest, latest);
}

absl::Status AdjacencyIndex::SampleFirstInRange(uint64_t source_node_idx, EntryRange range,
                                                uint64_t num_neighbors,
                                                std::vector<uint64_t>* neighbors,
                                                uint64_t masked_edge_idx,
                                                std::vector<uint64_t>* edge_idxs_out) const {
  RETURN_IF_ERROR(CheckRange(*this, source_node_idx, range));
  RETURN_IF_ERROR(CheckEdgeIdxArguments(*this, masked_edge_idx, edge_idxs_out));
  neighbors->clear();
  if (edge_idxs_out != nullptr) edge_idxs_out->clear();
  const Output out{neighbors, edge_idxs_out};
  const uint64_t first = BlockOf(*this, source_node_idx).begin + range.begin;
  target_node_idxs.Visit([&](auto entries) {
    const auto range_entries = EntriesOf(*this, entries, first);
    if (masked_edge_idx == kNoMaskedEdge) {
      range_entries.TakeRun(std::min(num_neighbors, range.size()), out);
    } else {
      AppendUnmasked(range_entries, range.size(), masked_edge_idx, num_neighbors, out);
    }
  });
  return absl::OkStatus();
}

absl::Status AdjacencyIndex::SampleLastInRange(uint64_t source_node_idx, EntryRange range,
                                               uint64_t num_neighbors,
                                               std::vector<uint64_t>* neighbors,
                                               uint64_t masked_edge_idx,
                                               std::vector<uint64_t>* edge_idxs_out) const {
  RETURN_IF_ERROR(CheckRange(*this, source_node_idx, range));
  RETURN_IF_ERROR(CheckEdgeIdxArguments(*this, masked_edge_idx, edge_idxs_out));
  neighbors->clear();
  if (edge_idxs_out != nullptr) edge_idxs_out->clear();
  const Output out{neighbors, edge_idxs_out};
  const uint64_t first = BlockOf(*this, source_node_idx).begin + range.begin;
  target_node_idxs.Visit([&](auto entries) {
    const auto range_entries = EntriesOf(*this, entries, first);
    // Back from the range's end to the earliest entry taken: one entry
    // further per masked one passed on the way.
    uint64_t start = range.size();
    for (uint64_t taken = 0; start > 0 && taken < num_neighbors;) {
      --start;
      taken += masked_edge_idx == kNoMaskedEdge || range_entries.EdgeIdx(start) != masked_edge_idx;
    }
    const auto tail = EntriesOf(*this, entries, first + start);
    if (masked_edge_idx == kNoMaskedEdge) {
      tail.TakeRun(range.size() - start, out);
    } else {
      AppendUnmasked(tail, range.size() - start, masked_edge_idx, num_neighbors, out);
    }
  });
  return absl::OkStatus();
}

template <typename Rng>
absl::Status AdjacencyIndex::SampleRandomUniform(uint64_t source_node_idx,
                                                 uint64_t num_neighbors,
                                                 std::vector<uint64_t>* neighbors, Rng* rng,
                                                 uint64_t masked_edge_idx,
                                                 std::vector<uint64_t>* edge_idxs_out) const {
  RETURN_IF_ERROR(CheckUntimedSource(*this, source_node_idx));
  RETURN_IF_ERROR(CheckEdgeIdxArguments(*this, kNoMaskedEdge, edge_idxs_out));
  neighbors->clear();
  if (edge_idxs_out != nullptr) edge_idxs_out->clear();
  const Block block = BlockOf(*this, source_node_idx);
  if (block.size == 0) return absl::OkStatus();
  if (masked_edge_idx != kNoMaskedEdge && !has_edge_idxs()) {
    return absl::InvalidArgumentError("Check failed !edge_idxs.empty()");
  }
  const Output out{neighbors, edge_idxs_out};
  const uint64_t n = num_neighbors;
  target_node_idxs.Visit([&](auto entries) {
    const auto block_entries = EntriesOf(*this, entries, block.begin);
    const uint64_t num_masked = CountMasked(block_entries, block.size, masked_edge_idx);
    if (num_masked == 0) {
      PickUniform(
          block_entries.targets, block.size, n, rng,
          [&](uint64_t count) { block_entries.TakeRun(count, out); },
          [&](uint64_t position) { block_entries.Take(position, out); });
    } else {
      PickUnmasked(block_entries, block.size, num_masked, masked_edge_idx, n, out, rng);
    }
  });
  return absl::OkStatus();
}

template <typename Rng>
absl::Status AdjacencyIndex::SampleRandomUniformWithTimestamp(
    uint64_t source_node_idx, int64_t timestamp, uint64_t num_neighbors,
    std::vector<uint64_t>* neighbors, Rng* rng, uint64_t masked_edge_idx,
    std::vector<uint64_t>* edge_idxs_out) const {
  RETURN_IF_ERROR(CheckSourceNode(*this, source_node_idx));
  RETURN_IF_ERROR(CheckEdgeIdxArguments(*this, masked_edge_idx, edge_idxs_out));
  neighbors->clear();
  if (!has_timestamps()) {
    return SampleRandomUniform(source_node_idx, num_neighbors, neighbors, rng, masked_edge_idx,
                               edge_idxs_out);
  }
  const EntryRange range = TimesBetween(*this, BlockOf(*this, source_node_idx),
                                        std::numeric_limits<int64_t>::min(), timestamp);
  return SampleRandomUniformInRange(source_node_idx, range, num_neighbors, neighbors, rng,
                                    masked_edge_idx, edge_idxs_out);
}

template <typename Rng>
absl::Status AdjacencyIndex::SampleRandomUniformInRange(
    uint64_t source_node_idx, EntryRange range, uint64_t num_neighbors,
    std::vector<uint64_t>* neighbors, Rng* rng, uint64_t masked_edge_idx,
    std::vector<uint64_t>* edge_idxs_out) const {
  RETURN_IF_ERROR(CheckRange(*this, source_node_idx, range));
  RETURN_IF_ERROR(CheckEdgeIdxArguments(*this, masked_edge_idx, edge_idxs_out));
  neighbors->clear();
  if (edge_idxs_out != nullptr) edge_idxs_out->clear();
  const Output out{neighbors, edge_idxs_out};
  const uint64_t first = BlockOf(*this, source_node_idx).begin + range.begin;
  const uint64_t size = range.size();
  target_node_idxs.Visit([&](auto entries) {
    const auto range_entries = EntriesOf(*this, entries, first);
    const uint64_t num_masked = CountMasked(range_entries, size, masked_edge_idx);
    if (num_masked > 0) {
      PickUnmasked(range_entries, size, num_masked, masked_edge_idx, num_neighbors, out, rng);
    } else if (num_neighbors < size) {
      SelectionSample(
          size, num_neighbors, [&](uint64_t position) { range_entries.Take(position, out); },
          rng);
    } else {
      range_entries.TakeRun(size, out);
    }
  });
  return absl::OkStatus();
}

template <typename Rng>
absl::Status AdjacencyIndex::DrawRandomUniform(uint64_t source_node_idx, uint64_t num_neighbors,
                                               Rng* rng, DrawnNeighbors* drawn) const {
  RETURN_IF_ERROR(CheckUntimedSource(*this, source_node_idx));
  const Block block = BlockOf(*this, source_node_idx);
  drawn->block_begin = block.begin;
  drawn->run = 0;
  drawn->positions.clear();
  target_node_idxs.Visit([&](auto entries) {
    const auto targets = entries + block.begin;
    // Rejection sampling prefetched its positions as it drew them already;
    // a second hint for a line on its way costs next to nothing.
    PickUniform(
        targets, block.size, num_neighbors, rng,
        [&](uint64_t count) {
          drawn->run = count;
          PrefetchRun(block.begin, block.begin + count);
        },
        [&](uint64_t position) {
          drawn->positions.push_back(position);
          util::Prefetch(EntryAddress(targets + position));
        });
  });
  return absl::OkStatus();
}

void AdjacencyIndex::ReadDrawn(const DrawnNeighbors& drawn, std::vector<uint64_t>* neighbors,
                               std::vector<uint64_t>* edge_idxs_out) const {
  // The lists grow once by what was drawn and are written through plain
  // pointers: this runs for every node a batch draws ahead for.
  const size_t count = drawn.run + drawn.positions.size();
  const auto grow = [count](std::vector<uint64_t>* values) {
    values->resize(values->size() + count);
    return values->data() + values->size() - count;
  };
  uint64_t* const to = grow(neighbors);
  uint64_t* const edge_idxs_to = edge_idxs_out == nullptr ? nullptr : grow(edge_idxs_out);
  target_node_idxs.Visit([&](auto entries) {
    const auto block_entries = EntriesOf(*this, entries, drawn.block_begin);
    const auto write = [&](size_t k, uint64_t j) {
      to[k] = block_entries.targets[j];
      if (edge_idxs_to != nullptr) edge_idxs_to[k] = block_entries.EdgeIdx(j);
    };
    for (uint64_t j = 0; j < drawn.run; ++j) write(j, j);
    for (size_t k = 0; k < drawn.positions.size(); ++k) write(drawn.run + k, drawn.positions[k]);
  });
}

// The generators selection runs with: a task's Mersenne Twister, and the
// keyed generator of shared batches.
template absl::Status AdjacencyIndex::SampleRandomUniform(uint64_t, uint64_t,
                                                          std::vector<uint64_t>*,
                                                          MersenneTwister64*, uint64_t,
                                                          std::vector<uint64_t>*) const;
template absl::Status AdjacencyIndex::SampleRandomUniform(uint64_t, uint64_t,
                                                          std::vector<uint64_t>*, KeyedRng*,
                                                          uint64_t, std::vector<uint64_t>*) const;
template absl::Status AdjacencyIndex::SampleRandomUniformWithTimestamp(
    uint64_t, int64_t, uint64_t, std::vector<uint64_t>*, MersenneTwister64*, uint64_t,
    std::vector<uint64_t>*) const;
template absl::Status AdjacencyIndex::DrawRandomUniform(uint64_t, uint64_t, MersenneTwister64*,
                                                        DrawnNeighbors*) const;
template absl::Status AdjacencyIndex::DrawRandomUniform(uint64_t, uint64_t, KeyedRng*,
                                                        DrawnNeighbors*) const;
template absl::Status AdjacencyIndex::SampleRandomUniformWithTimestamp(
    uint64_t, int64_t, uint64_t, std::vector<uint64_t>*, KeyedRng*, uint64_t,
    std::vector<uint64_t>*) const;
template absl::Status AdjacencyIndex::SampleRandomUniformInRange(
    uint64_t, EntryRange, uint64_t, std::vector<uint64_t>*, MersenneTwister64*, uint64_t,
    std::vector<uint64_t>*) const;
template absl::Status AdjacencyIndex::SampleRandomUniformInRange(
    uint64_t, EntryRange, uint64_t, std::vector<uint64_t>*, KeyedRng*, uint64_t,
    std::vector<uint64_t>*) const;

}  // namespace vorl::sampling::in_memory_sampler
