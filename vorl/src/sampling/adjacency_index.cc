#include "vorl/src/sampling/adjacency_index.h"

#include <algorithm>
#include <utility>

#include "absl/strings/str_cat.h"
#include "vorl/src/util/status_macros.h"

namespace vorl::sampling::in_memory_sampler {
namespace {

// First-ten-values rendering used by ToString: "(size)[v0, v1, ..., v9, ...]".
template <typename T>
void AppendArray(std::string* out, const std::vector<T>& values) {
  constexpr size_t kMaxShown = 10;
  absl::StrAppend(out, "(", values.size(), ")[");
  const size_t shown = std::min(values.size(), kMaxShown);
  for (size_t i = 0; i < shown; ++i) absl::StrAppend(out, i == 0 ? "" : ", ", values[i]);
  if (values.size() > kMaxShown) out->append(", ...");
  out->append("]");
}

// Validates every column in order and counts the edges of each source node
// into block_starts[source + 1]. The first invalid column decides the error;
// in a column the source is checked before the target.
absl::Status CountValidEdges(Int64View sources, Int64View targets, uint64_t num_sources,
                             uint64_t num_targets, std::vector<uint64_t>* block_starts) {
  uint64_t* counts = block_starts->data() + 1;
  for (size_t i = 0; i < sources.size; ++i) {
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

// Distributes the validated edges into their source blocks (a counting sort
// by source, so the cost is linear in the number of edges) and then orders
// each block by its entries' sort key. `entry(i)` makes the block entry of
// column i; entries compare with operator<.
template <typename Entry, typename MakeEntry>
std::vector<Entry> DistributeAndSortBlocks(Int64View sources,
                                           const std::vector<uint64_t>& block_starts,
                                           MakeEntry entry) {
  std::vector<Entry> entries(sources.size);
  std::vector<uint64_t> cursor(block_starts.begin(), block_starts.end() - 1);
  for (size_t i = 0; i < sources.size; ++i) {
    entries[cursor[static_cast<uint64_t>(sources[i])]++] = entry(i);
  }
  for (size_t s = 0; s + 1 < block_starts.size(); ++s) {
    std::sort(entries.begin() + block_starts[s], entries.begin() + block_starts[s + 1]);
  }
  return entries;
}

// Splits (key, value) block entries into the index's two parallel arrays.
template <typename First, typename Second, typename A, typename B>
void Unzip(const std::vector<std::pair<First, Second>>& entries, std::vector<A>* firsts,
           std::vector<B>* seconds) {
  firsts->resize(entries.size());
  seconds->resize(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    (*firsts)[i] = entries[i].first;
    (*seconds)[i] = entries[i].second;
  }
}

}  // namespace

AdjacencyIndex AdjacencyIndex::CreateEmpty(uint64_t num_source_nodes,
                                           uint64_t /*num_target_nodes*/) {
  AdjacencyIndex index;
  index.source_blocks.assign(num_source_nodes + 1, 0);
  return index;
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

  AdjacencyIndex index;
  index.source_blocks.assign(num_source_nodes + 1, 0);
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
  return index;
}

template absl::StatusOr<AdjacencyIndex> AdjacencyIndex::CreateFromEdgeList<false, false>(
    std::vector<Edge<false, false>>&&, uint64_t, uint64_t);
template absl::StatusOr<AdjacencyIndex> AdjacencyIndex::CreateFromEdgeList<true, false>(
    std::vector<Edge<true, false>>&&, uint64_t, uint64_t);
template absl::StatusOr<AdjacencyIndex> AdjacencyIndex::CreateFromEdgeList<false, true>(
    std::vector<Edge<false, true>>&&, uint64_t, uint64_t);

std::string AdjacencyIndex::ToString() const {
  std::string out = "AdjacencyIndex(source_blocks=";
  AppendArray(&out, source_blocks);
  out.append(", target_node_idxs=");
  AppendArray(&out, target_node_idxs);
  out.append(")");
  return out;
}

absl::StatusOr<AdjacencyIndex> BuildAdjacencyIndex(Int64View sources, Int64View targets,
                                                   std::optional<Int64View> timestamps,
                                                   bool reversed, uint64_t num_source_nodes,
                                                   uint64_t num_target_nodes,
                                                   bool populate_edge_idxs) {
  if (reversed) {
    std::swap(sources, targets);
    std::swap(num_source_nodes, num_target_nodes);
  }
  const size_t num_edges = sources.size;
  if (timestamps.has_value() && populate_edge_idxs) {
    return absl::InvalidArgumentError("Check failed !populate_edge_idxs");
  }
  if (timestamps.has_value() && timestamps->size < num_edges) {
    return absl::InvalidArgumentError(
        absl::StrCat("py_timestamps has ", timestamps->size, " elements but py_adjacency has ",
                     num_edges, " edges; every edge needs a timestamp"));
  }

  // The index is built by a counting sort on the source node followed by a
  // sort of each (usually short) block, which is linear in the number of
  // edges up to the per-block sorts, instead of one global sort.
  AdjacencyIndex index;
  index.source_blocks.assign(num_source_nodes + 1, 0);
  RETURN_IF_ERROR(
      CountValidEdges(sources, targets, num_source_nodes, num_target_nodes, &index.source_blocks));
  for (size_t s = 1; s < index.source_blocks.size(); ++s) {
    index.source_blocks[s] += index.source_blocks[s - 1];
  }
  auto target = [&](size_t i) { return static_cast<uint64_t>(targets[i]); };

  if (timestamps.has_value()) {
    const Int64View times = *timestamps;
    auto entries = DistributeAndSortBlocks<std::pair<int64_t, uint64_t>>(
        sources, index.source_blocks, [&](size_t i) { return std::pair(times[i], target(i)); });
    Unzip(entries, &index.timestamps, &index.target_node_idxs);
  } else if (populate_edge_idxs) {
    auto entries = DistributeAndSortBlocks<std::pair<uint64_t, uint64_t>>(
        sources, index.source_blocks,
        [&](size_t i) { return std::pair(target(i), static_cast<uint64_t>(i)); });
    Unzip(entries, &index.target_node_idxs, &index.edge_idxs);
  } else {
    index.target_node_idxs =
        DistributeAndSortBlocks<uint64_t>(sources, index.source_blocks, target);
  }
  return index;
}

}  // namespace vorl::sampling::in_memory_sampler
