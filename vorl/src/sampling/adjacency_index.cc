#include "vorl/src/sampling/adjacency_index.h"

#include <algorithm>
#include <new>
#include <tuple>
#include <utility>

#include "absl/strings/str_cat.h"
#include "vorl/src/util/prefetch.h"
#include "vorl/src/util/status_macros.h"

namespace vorl::sampling::in_memory_sampler {
namespace {

// First-ten-values rendering used by ToString: "(size)[v0, v1, ..., v9, ...]".
void AppendArray(std::string* out, const IndexColumn& values) {
  constexpr size_t kMaxShown = 10;
  absl::StrAppend(out, "(", values.size(), ")[");
  const size_t shown = std::min(values.size(), kMaxShown);
  for (size_t i = 0; i < shown; ++i) absl::StrAppend(out, i == 0 ? "" : ", ", values[i]);
  if (values.size() > kMaxShown) out->append(", ...");
  out->append("]");
}

// `num_source_nodes` + 1 zeros. The one count whose successor wraps to 0
// (2^64 - 1) would otherwise give an index without blocks; like any count too
// large to hold, it is an allocation failure.
template <typename Entry>
IndexVector<Entry> ZeroBlocks(uint64_t num_source_nodes) {
  IndexVector<Entry> blocks;
  if (num_source_nodes >= blocks.max_size()) throw std::bad_alloc();
  blocks.assign(num_source_nodes + 1, 0);
  return blocks;
}

// The build touches one random cache line per edge twice (a counter while
// validating, then a slot of the output while scattering), so it is bound by
// memory latency. Both loops prefetch this many columns ahead, which keeps
// that many misses in flight instead of one.
constexpr size_t kPrefetchDistance = 16;

// Validates every column in order and counts the edges of each source node
// into block_starts[source + 1]. The first invalid column decides the error;
// in a column the source is checked before the target.
template <typename Entry>
absl::Status CountValidEdges(Int64View sources, Int64View targets, uint64_t num_sources,
                             uint64_t num_targets, IndexVector<Entry>* block_starts) {
  Entry* counts = block_starts->data() + 1;
  for (size_t i = 0; i < sources.size; ++i) {
    if (i + kPrefetchDistance < sources.size) {
      // Not yet validated: only a valid node's counter is prefetched.
      const uint64_t ahead = static_cast<uint64_t>(sources[i + kPrefetchDistance]);
      if (ahead < num_sources) util::PrefetchForWrite(counts + ahead);
    }
    const int64_t u = sources[i];
    const int64_t v = targets[i];
    if (u < 0 || static_cast<uint64_t>(u) >= num_sources) {
      return absl::InvalidArgumentError(absl::StrCat("Invalid source node index ", u,
                                                     ". The node index should be between 0 and ",
                                                     num_sources, "."));
    }
    if (v < 0 || static_cast<uint64_t>(v) >= num_targets) {
      return absl::InvalidArgumentError(absl::StrCat("Invalid target node index ", v,
                                                     ". The node index should be between 0 and ",
                                                     num_targets, "."));
    }
    ++counts[u];
  }
  return absl::OkStatus();
}

// Counting sort by source of validated columns: column i goes to slot
// cursor[source]++, so every block is filled in column order. Slots are
// taken kPrefetchDistance columns before `place(i, slot)` writes them, so
// that `prefetch(slot)` can bring their cache lines in meanwhile.
template <typename Entry, typename Place, typename Prefetch>
void ScatterBySource(Int64View sources, const IndexVector<Entry>& block_starts, Place place,
                     Prefetch prefetch) {
  constexpr size_t kAhead = kPrefetchDistance;
  std::vector<Entry> cursor(block_starts.begin(), block_starts.end() - 1);
  uint64_t slots[kAhead];  // ring of taken, not yet written slots
  const size_t n = sources.size;
  for (size_t i = 0; i < n + kAhead; ++i) {
    if (i >= kAhead) place(i - kAhead, slots[i % kAhead]);
    if (i < n) {
      if (i + 2 * kAhead < n) {
        util::PrefetchForWrite(cursor.data() + static_cast<uint64_t>(sources[i + 2 * kAhead]));
      }
      const uint64_t slot = cursor[static_cast<uint64_t>(sources[i])]++;
      prefetch(slot);
      slots[i % kAhead] = slot;
    }
  }
}

// Sorts every block of `targets` ascending.
template <typename Entry>
void SortBlocks(const IndexVector<Entry>& block_starts, IndexVector<Entry>* targets) {
  for (size_t s = 0; s + 1 < block_starts.size(); ++s) {
    std::sort(targets->begin() + block_starts[s], targets->begin() + block_starts[s + 1]);
  }
}

// Scatters every column's target, and the value payload(column) beside it,
// into the column's source block of the index's (already sized) target array
// and of `payloads`.
template <typename Entry, typename T, typename Payload>
void ScatterWithPayload(Int64View sources, Int64View targets,
                        const IndexVector<Entry>& block_starts,
                        IndexVector<Entry>* target_node_idxs, IndexVector<T>* payloads,
                        Payload payload) {
  payloads->resize(sources.size);
  Entry* out_targets = target_node_idxs->data();
  T* out_payloads = payloads->data();
  ScatterBySource(
      sources, block_starts,
      [&](size_t i, uint64_t slot) {
        out_targets[slot] = static_cast<Entry>(targets[i]);
        out_payloads[slot] = payload(i);
      },
      [&](uint64_t slot) {
        util::PrefetchForWrite(out_targets + slot);
        util::PrefetchForWrite(out_payloads + slot);
      });
}

// Sorts every block of the parallel arrays (firsts, seconds) by the pair
// (first, second), through a scratch buffer the size of the largest block.
template <typename Entry, typename A, typename B>
void SortBlockPairs(const IndexVector<Entry>& block_starts, IndexVector<A>* firsts,
                    IndexVector<B>* seconds) {
  uint64_t max_degree = 0;
  for (size_t s = 0; s + 1 < block_starts.size(); ++s) {
    max_degree = std::max<uint64_t>(max_degree, block_starts[s + 1] - block_starts[s]);
  }
  std::vector<std::pair<A, B>> scratch;
  scratch.reserve(max_degree);
  for (size_t s = 0; s + 1 < block_starts.size(); ++s) {
    const uint64_t begin = block_starts[s];
    const uint64_t end = block_starts[s + 1];
    if (end - begin < 2) continue;
    scratch.clear();
    for (uint64_t p = begin; p < end; ++p) scratch.emplace_back((*firsts)[p], (*seconds)[p]);
    std::sort(scratch.begin(), scratch.end());
    for (uint64_t p = begin; p < end; ++p) {
      (*firsts)[p] = scratch[p - begin].first;
      (*seconds)[p] = scratch[p - begin].second;
    }
  }
}

}  // namespace

AdjacencyIndex& AdjacencyIndex::operator=(AdjacencyIndex&& other) noexcept {
  if (this == &other) return *this;
  source_blocks = std::exchange(other.source_blocks, IndexColumn());
  target_node_idxs = std::exchange(other.target_node_idxs, IndexColumn());
  timestamps = std::exchange(other.timestamps, {});
  edge_idxs = std::exchange(other.edge_idxs, IndexColumn());
  storage = std::move(other.storage);
  other.storage = nullptr;
  cumulative_weights = std::exchange(other.cumulative_weights, {});
  kept_weight_blocks = std::exchange(other.kept_weight_blocks, {});
  kept_weights = std::exchange(other.kept_weights, {});
  weight_storage = std::move(other.weight_storage);
  other.weight_storage = nullptr;
  return *this;
}

template <typename Entry>
AdjacencyIndex AdjacencyIndex::FromArrays(IndexArraysOf<Entry> arrays) {
  // Moving the vectors into the shared block keeps their buffers in place,
  // so the spans taken afterwards stay valid for the block's life.
  auto owned = std::make_shared<const IndexArraysOf<Entry>>(std::move(arrays));
  if (owned->edge_idxs_beside_targets) {
    const Entry* pairs = owned->target_node_idxs.data();
    const size_t num_entries = owned->target_node_idxs.size() / 2;
    return View(absl::MakeConstSpan(owned->source_blocks),
                IndexColumn::Interleaved(pairs, num_entries), owned->timestamps,
                IndexColumn::Interleaved(pairs + 1, num_entries), owned);
  }
  return View(absl::MakeConstSpan(owned->source_blocks),
              absl::MakeConstSpan(owned->target_node_idxs), owned->timestamps,
              absl::MakeConstSpan(owned->edge_idxs), owned);
}

template AdjacencyIndex AdjacencyIndex::FromArrays(IndexArraysOf<uint64_t>);
template AdjacencyIndex AdjacencyIndex::FromArrays(IndexArraysOf<uint32_t>);

AdjacencyIndex AdjacencyIndex::View(IndexColumn source_blocks, IndexColumn target_node_idxs,
                                    absl::Span<const int64_t> timestamps, IndexColumn edge_idxs,
                                    std::shared_ptr<const void> storage) {
  AdjacencyIndex index;
  index.source_blocks = source_blocks;
  index.target_node_idxs = target_node_idxs;
  index.timestamps = timestamps;
  index.edge_idxs = edge_idxs;
  index.storage = std::move(storage);
  return index;
}

AdjacencyIndex AdjacencyIndex::CreateEmpty(uint64_t num_source_nodes,
                                           uint64_t /*num_target_nodes*/) {
  IndexArrays arrays;
  arrays.source_blocks = ZeroBlocks<uint64_t>(num_source_nodes);
  return FromArrays(std::move(arrays));
}

template <bool with_timestamp, bool with_edge_idx>
absl::StatusOr<AdjacencyIndex> AdjacencyIndex::CreateFromEdgeList(
    std::vector<Edge<with_timestamp, with_edge_idx>>&& edges, uint64_t num_source_nodes,
    uint64_t /*num_target_nodes*/) {
  using EdgeT = Edge<with_timestamp, with_edge_idx>;
  std::sort(edges.begin(), edges.end(), [](const EdgeT& a, const EdgeT& b) {
    if constexpr (with_timestamp) {
      return std::tie(a.source_node_idx, a.timestamp, a.target_node_idx) <
             std::tie(b.source_node_idx, b.timestamp, b.target_node_idx);
    } else {
      return std::tie(a.source_node_idx, a.target_node_idx) <
             std::tie(b.source_node_idx, b.target_node_idx);
    }
  });

  IndexArrays index;
  index.source_blocks = ZeroBlocks<uint64_t>(num_source_nodes);
  index.target_node_idxs.reserve(edges.size());
  if constexpr (with_timestamp) index.timestamps.reserve(edges.size());
  if constexpr (with_edge_idx) index.edge_idxs.reserve(edges.size());

  uint64_t cursor = 0;  // highest source node whose block start is written
  for (const EdgeT& edge : edges) {
    for (; cursor < edge.source_node_idx; ++cursor) {
      index.source_blocks[cursor + 1] = index.target_node_idxs.size();
    }
    index.target_node_idxs.push_back(edge.target_node_idx);
    if constexpr (with_timestamp) index.timestamps.push_back(edge.timestamp);
    if constexpr (with_edge_idx) index.edge_idxs.push_back(edge.edge_idx);
  }
  for (; cursor < num_source_nodes; ++cursor) {
    index.source_blocks[cursor + 1] = index.target_node_idxs.size();
  }
  return FromArrays(std::move(index));
}

template absl::StatusOr<AdjacencyIndex> AdjacencyIndex::CreateFromEdgeList<false, false>(
    std::vector<Edge<false, false>>&&, uint64_t, uint64_t);
template absl::StatusOr<AdjacencyIndex> AdjacencyIndex::CreateFromEdgeList<true, false>(
    std::vector<Edge<true, false>>&&, uint64_t, uint64_t);
template absl::StatusOr<AdjacencyIndex> AdjacencyIndex::CreateFromEdgeList<false, true>(
    std::vector<Edge<false, true>>&&, uint64_t, uint64_t);

uint64_t AdjacencyIndex::MemoryBytes() const {
  const uint64_t entry_bytes = target_node_idxs.compact() ? 4 : 8;
  const uint64_t edge_idx_bytes = edge_idxs.empty() ? 0 : edge_idxs.compact() ? 4 : 8;
  return source_blocks.size() * (source_blocks.compact() ? 4 : 8) +
         target_node_idxs.size() * entry_bytes + timestamps.size() * sizeof(int64_t) +
         edge_idxs.size() * edge_idx_bytes + cumulative_weights.size() * sizeof(double) +
         kept_weight_blocks.size() * sizeof(KeptWeightBlock) + kept_weights.size() * sizeof(double);
}

std::string AdjacencyIndex::ToString() const {
  std::string out = "AdjacencyIndex(source_blocks=";
  AppendArray(&out, source_blocks);
  out.append(", target_node_idxs=");
  AppendArray(&out, target_node_idxs);
  out.append(")");
  return out;
}

namespace {

// Where an index keeps its entries' edge indexes.
enum class EdgeIdxLayout {
  kNone,          ///< Not at all.
  kOwnArray,      ///< In an array of their own (for masking only).
  kBesideTarget,  ///< Each right after its entry's target node index.
};

// Scatters every column's target and its column number side by side, as
// {target, column} pairs, into the (already sized, two values per entry)
// `pairs`, then sorts every block by (target, column): by (timestamp,
// target, column) when `times` are given, which are scattered alongside.
template <typename Entry>
void ScatterPairs(Int64View sources, Int64View targets, std::optional<Int64View> times,
                  const IndexVector<Entry>& block_starts, IndexVector<Entry>* pairs,
                  IndexVector<int64_t>* timestamps) {
  Entry* out = pairs->data();
  int64_t* out_times = nullptr;
  if (times.has_value()) {
    timestamps->resize(sources.size);
    out_times = timestamps->data();
  }
  ScatterBySource(
      sources, block_starts,
      [&](size_t i, uint64_t slot) {
        out[2 * slot] = static_cast<Entry>(targets[i]);
        out[2 * slot + 1] = static_cast<Entry>(i);
        if (out_times != nullptr) out_times[slot] = (*times)[i];
      },
      [&](uint64_t slot) {
        util::PrefetchForWrite(out + 2 * slot);
        if (out_times != nullptr) util::PrefetchForWrite(out_times + slot);
      });
  std::vector<std::tuple<int64_t, Entry, Entry>> scratch;
  for (size_t s = 0; s + 1 < block_starts.size(); ++s) {
    const uint64_t begin = block_starts[s];
    const uint64_t end = block_starts[s + 1];
    if (end - begin < 2) continue;
    scratch.clear();
    for (uint64_t p = begin; p < end; ++p) {
      scratch.emplace_back(out_times == nullptr ? 0 : out_times[p], out[2 * p], out[2 * p + 1]);
    }
    std::sort(scratch.begin(), scratch.end());
    for (uint64_t p = begin; p < end; ++p) {
      std::tie(std::ignore, out[2 * p], out[2 * p + 1]) = scratch[p - begin];
      if (out_times != nullptr) out_times[p] = std::get<0>(scratch[p - begin]);
    }
  }
}

// The build of an index at one width of block starts and target node
// indexes, once the arguments are checked.
//
// The index is built by a counting sort on the source node followed by a
// sort of each (usually short) block, which is linear in the number of edges
// up to the per-block sorts, instead of one global sort. Entries are
// scattered straight into the index's arrays.
template <typename Entry>
absl::StatusOr<AdjacencyIndex> BuildAtWidth(Int64View sources, Int64View targets,
                                            std::optional<Int64View> timestamps,
                                            uint64_t num_source_nodes, uint64_t num_target_nodes,
                                            EdgeIdxLayout layout) {
  IndexArraysOf<Entry> index;
  index.source_blocks = ZeroBlocks<Entry>(num_source_nodes);
  RETURN_IF_ERROR(
      CountValidEdges(sources, targets, num_source_nodes, num_target_nodes, &index.source_blocks));
  for (size_t s = 1; s < index.source_blocks.size(); ++s) {
    index.source_blocks[s] += index.source_blocks[s - 1];
  }
  if (layout == EdgeIdxLayout::kBesideTarget) {
    index.target_node_idxs.resize(2 * sources.size);
    index.edge_idxs_beside_targets = true;
    ScatterPairs(sources, targets, timestamps, index.source_blocks, &index.target_node_idxs,
                 &index.timestamps);
    return AdjacencyIndex::FromArrays(std::move(index));
  }
  index.target_node_idxs.resize(sources.size);
  Entry* out_targets = index.target_node_idxs.data();

  if (timestamps.has_value()) {
    const Int64View times = *timestamps;
    ScatterWithPayload(sources, targets, index.source_blocks, &index.target_node_idxs,
                       &index.timestamps, [&](size_t i) { return times[i]; });
    SortBlockPairs(index.source_blocks, &index.timestamps, &index.target_node_idxs);
  } else if (layout == EdgeIdxLayout::kOwnArray) {
    ScatterWithPayload(sources, targets, index.source_blocks, &index.target_node_idxs,
                       &index.edge_idxs, [](size_t i) { return static_cast<uint64_t>(i); });
    SortBlockPairs(index.source_blocks, &index.target_node_idxs, &index.edge_idxs);
  } else {
    ScatterBySource(
        sources, index.source_blocks,
        [&](size_t i, uint64_t slot) { out_targets[slot] = static_cast<Entry>(targets[i]); },
        [&](uint64_t slot) { util::PrefetchForWrite(out_targets + slot); });
    SortBlocks(index.source_blocks, &index.target_node_idxs);
  }
  return AdjacencyIndex::FromArrays(std::move(index));
}

// Checks the timestamps' length and builds at the narrowest width that
// holds the index.
absl::StatusOr<AdjacencyIndex> Build(Int64View sources, Int64View targets,
                                     std::optional<Int64View> timestamps, bool reversed,
                                     uint64_t num_source_nodes, uint64_t num_target_nodes,
                                     EdgeIdxLayout layout) {
  if (reversed) {
    std::swap(sources, targets);
    std::swap(num_source_nodes, num_target_nodes);
  }
  const size_t num_edges = sources.size;
  if (timestamps.has_value() && timestamps->size < num_edges) {
    return absl::InvalidArgumentError(
        absl::StrCat("py_timestamps has ", timestamps->size, " elements but py_adjacency has ",
                     num_edges, " edges; every edge needs a timestamp"));
  }
  // 32 bits hold every block start (at most the number of edges), every
  // valid target node index and every edge index.
  constexpr uint64_t kCompactLimit = uint64_t{1} << 32;
  if (num_edges < kCompactLimit && num_target_nodes <= kCompactLimit) {
    return BuildAtWidth<uint32_t>(sources, targets, timestamps, num_source_nodes,
                                  num_target_nodes, layout);
  }
  return BuildAtWidth<uint64_t>(sources, targets, timestamps, num_source_nodes, num_target_nodes,
                                layout);
}

}  // namespace

absl::StatusOr<AdjacencyIndex> BuildAdjacencyIndex(Int64View sources, Int64View targets,
                                                   std::optional<Int64View> timestamps,
                                                   bool reversed, uint64_t num_source_nodes,
                                                   uint64_t num_target_nodes,
                                                   bool populate_edge_idxs) {
  if (timestamps.has_value() && populate_edge_idxs) {
    return absl::InvalidArgumentError("Check failed !populate_edge_idxs");
  }
  return Build(sources, targets, timestamps, reversed, num_source_nodes, num_target_nodes,
               populate_edge_idxs ? EdgeIdxLayout::kOwnArray : EdgeIdxLayout::kNone);
}

absl::StatusOr<AdjacencyIndex> BuildIndexWithEdgeIdxs(Int64View sources, Int64View targets,
                                                      std::optional<Int64View> timestamps,
                                                      bool reversed, uint64_t num_source_nodes,
                                                      uint64_t num_target_nodes) {
  return Build(sources, targets, timestamps, reversed, num_source_nodes, num_target_nodes,
               EdgeIdxLayout::kBesideTarget);
}

}  // namespace vorl::sampling::in_memory_sampler
