#include "vorl/src/sampling/sample_builder.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "absl/status/status.h"
#include "vorl/src/sampling/adjacency_index.h"
#include "vorl/src/sampling/select_neighbors.h"
#include "vorl/src/util/status_macros.h"

namespace vorl::sampling::in_memory_sampler {
namespace {

// How many neighbours ahead of the one being expanded its blocks are fetched.
constexpr size_t kPrefetchAhead = 2;

// PostProcess for a builder that collects edge indexes: sorts the current
// seed's pairs with their edge indexes by (pair, edge index) and, when
// `deduplicate`, keeps the first of each run of equal pairs, so that the
// pairs come out as without edge indexes.
void SortWithEdgeIdxs(bool deduplicate, SampleScratch& scratch, SampleBuilder::EdgeSet& edges) {
  const size_t begin = edges.offsets.back();
  auto& sorted = scratch.edge_sort;
  sorted.clear();
  for (size_t k = begin; k < edges.pairs.size(); ++k) {
    sorted.emplace_back(edges.pairs[k], edges.edge_idxs[k]);
  }
  std::sort(sorted.begin(), sorted.end());
  edges.pairs.resize(begin);
  edges.edge_idxs.resize(begin);
  for (size_t k = 0; k < sorted.size(); ++k) {
    if (deduplicate && k > 0 && sorted[k].first == sorted[k - 1].first) continue;
    edges.pairs.push_back(sorted[k].first);
    edges.edge_idxs.push_back(sorted[k].second);
  }
}

}  // namespace

void PrefetchBlockStarts(const Sampler& sampler, const SamplingPlan::Node& node,
                         uint64_t node_idx) {
  for (const SamplingPlan::Edge& edge : node.children) {
    const AdjacencyIndex* index = WalkedIndex(sampler, edge);
    if (index != nullptr) index->PrefetchBlockStart(node_idx);
  }
}

void PrefetchBlocks(const Sampler& sampler, const SamplingPlan::Node& node, uint64_t node_idx) {
  for (const SamplingPlan::Edge& edge : node.children) {
    const AdjacencyIndex* index = WalkedIndex(sampler, edge);
    if (index != nullptr) index->PrefetchBlock(node_idx);
  }
}

absl::Status SampleBuilder::Run(const Sampler& sampler, uint64_t task_seed,
                                const SeedRequest& seed) {
  Reset(sampler);
  MersenneTwister64 rng(task_seed);
  return Append(sampler, rng, seed);
}

absl::Status SampleBuilder::Append(const Sampler& sampler, MersenneTwister64& rng,
                                   const SeedRequest& seed) {
  rng_ = &rng;
  SampleScratch& scratch = SampleScratch::ForThisThread();
  scratch.Reset(sampler);
  const SamplingPlan& plan = sampler.plan();
  const int32_t root_nodeset = plan.root->nodeset_idx;
  nodesets[root_nodeset].node_idxs.push_back(seed.node_idx);
  if (!plan.with_replacement) scratch.local_idxs[root_nodeset].TryEmplace(seed.node_idx, 0);
  RETURN_IF_ERROR(Expand(sampler, *plan.root, seed.node_idx, /*local_idx=*/0, seed.timestamp,
                         seed.has_timestamp, seed.masked_edge_idx, /*depth=*/0, scratch));
  PostProcess(sampler, scratch);
  for (NodeSet& nodes : nodesets) nodes.offsets.push_back(nodes.node_idxs.size());
  for (EdgeSet& edges : edgesets) edges.offsets.push_back(edges.pairs.size());
  return absl::OkStatus();
}

SampleScratch& SampleScratch::ForThisThread() {
  thread_local SampleScratch scratch;
  return scratch;
}

void SampleScratch::Reset(const Sampler& sampler) {
  const SamplingPlan& plan = sampler.plan();
  // A thread may serve samplers of different shapes one after another: the
  // tables only ever grow, and each task clears the ones it uses.
  if (local_idxs.size() < sampler.nodesets().size()) local_idxs.resize(sampler.nodesets().size());
  for (auto& table : local_idxs) table.Clear();
  // Expand empties its depth's buffer itself.
  if (recursion_cache.size() < plan.num_steps) recursion_cache.resize(plan.num_steps);
  if (edge_idx_cache.size() < plan.num_steps) edge_idx_cache.resize(plan.num_steps);
  if (!plan.multi_visit) {
    if (visited.size() < plan.num_steps) visited.resize(plan.num_steps);
    for (auto& step_visited : visited) step_visited.Clear();
  }
}

void SampleBuilder::Reset(const Sampler& sampler) {
  edgesets.resize(sampler.edgesets().size());
  for (EdgeSet& edges : edgesets) {
    edges.pairs.clear();
    edges.edge_idxs.clear();
    edges.offsets.assign(1, 0);
  }
  nodesets.resize(sampler.nodesets().size());
  for (NodeSet& nodes : nodesets) {
    nodes.node_idxs.clear();
    nodes.offsets.assign(1, 0);
  }
}

absl::Status SampleBuilder::Expand(const Sampler& sampler, const SamplingPlan::Node& node,
                                   uint64_t node_idx, uint32_t local_idx, int64_t timestamp,
                                   bool has_timestamp, int64_t masked_edge_idx, int32_t depth,
                                   SampleScratch& scratch) {
  ASSIGN_OR_RETURN(std::vector<uint64_t>* buffer, scratch.BufferAt(depth));
  std::vector<uint64_t>* edge_idxs = scratch.EdgeIdxBufferAt(collect_edge_idxs, depth);
  for (const SamplingPlan::Edge& edge : node.children) {
    const AdjacencyIndex* index = WalkedIndex(sampler, edge);
    if (index == nullptr) return absl::InvalidArgumentError("Check failed edges.has_value()");
    // Only an index with edge indexes can be both time-bounded and masked.
    if (has_timestamp && sampler.edgeset_to_mask_idx() != -1 && !sampler.carries_edge_idxs()) {
      return absl::InvalidArgumentError("Check failed sampler.edgeset_to_mask_idx_ == -1");
    }
    RETURN_IF_ERROR(SelectNeighbors(sampler, edge, *index, node_idx, timestamp, has_timestamp,
                                    masked_edge_idx, buffer, rng_, edge_idxs));
    RETURN_IF_ERROR(ExpandNeighbors(sampler, edge, *buffer, edge_idxs, local_idx, timestamp,
                                    has_timestamp, masked_edge_idx, depth, scratch));
  }
  return absl::OkStatus();
}

absl::StatusOr<std::vector<uint64_t>*> SampleScratch::BufferAt(int32_t depth) {
  if (depth < 0 || static_cast<size_t>(depth) >= recursion_cache.size()) {
    return absl::InvalidArgumentError("Check failed depth < recursion_cache.size()");
  }
  // Deeper levels use their own buffers, so this one stays valid while its
  // neighbours are expanded.
  std::vector<uint64_t>& buffer = recursion_cache[depth];
  buffer.clear();
  edge_idx_cache[depth].clear();
  return &buffer;
}

bool SampleBuilder::DrawsAhead(const Sampler& sampler, const SamplingPlan::Node& node,
                               bool has_timestamp, int64_t masked_edge_idx) {
  if (node.children.empty() || has_timestamp || sampler.debug_sampling() ||
      !DrawsWithoutReplacement(sampler)) {
    return false;
  }
  for (const SamplingPlan::Edge& edge : node.children) {
    if (!edge.node->children.empty() || WalkedIndex(sampler, edge) == nullptr) return false;
    if (edge.edgeset_idx == sampler.edgeset_to_mask_idx() &&
        static_cast<uint64_t>(masked_edge_idx) != kNoMaskedEdge) {
      return false;
    }
  }
  return true;
}

bool SampleBuilder::MarkExpanded(const Sampler& sampler, const SamplingPlan::Node& node,
                                 uint64_t node_idx, SampleScratch& scratch) {
  if (node.children.empty()) return false;
  const SamplingPlan& plan = sampler.plan();
  return plan.with_replacement || plan.multi_visit ||
         scratch.visited[node.step_idx].Insert(node_idx);
}

uint32_t SampleBuilder::AddNeighbor(const Sampler& sampler, const SamplingPlan::Edge& edge,
                                    uint64_t neighbor, uint32_t local_idx,
                                    SampleScratch& scratch) {
  const int32_t nodeset_idx = edge.node->nodeset_idx;
  NodeSet& child_nodes = nodesets[nodeset_idx];
  uint32_t neighbor_local_idx;
  if (sampler.plan().with_replacement) {
    neighbor_local_idx =
        static_cast<uint32_t>(child_nodes.node_idxs.size() - child_nodes.offsets.back());
    child_nodes.node_idxs.push_back(neighbor);
  } else {
    StampedHashMap<uint32_t>& child_local_idxs = scratch.local_idxs[nodeset_idx];
    const auto [known_local_idx, inserted] =
        child_local_idxs.TryEmplace(neighbor, static_cast<uint32_t>(child_local_idxs.size()));
    neighbor_local_idx = known_local_idx;
    if (inserted) child_nodes.node_idxs.push_back(neighbor);
  }
  // Pairs are kept in the edge set's own (source, target) orientation.
  edgesets[edge.edgeset_idx].pairs.push_back(edge.reversed
                                                 ? std::make_pair(neighbor_local_idx, local_idx)
                                                 : std::make_pair(local_idx, neighbor_local_idx));
  return neighbor_local_idx;
}

absl::Status SampleBuilder::ExpandNeighbors(const Sampler& sampler, const SamplingPlan::Edge& edge,
                                            const std::vector<uint64_t>& neighbors,
                                            const std::vector<uint64_t>* edge_idxs,
                                            uint32_t local_idx, int64_t timestamp,
                                            bool has_timestamp, int64_t masked_edge_idx,
                                            int32_t depth, SampleScratch& scratch) {
  const SamplingPlan::Node& child = *edge.node;
  // The neighbours are expanded one after another, depth first: without
  // the hints each of their index lookups would be a miss waited for in
  // turn. Their block starts are fetched all at once here, and each
  // neighbour's blocks kPrefetchAhead neighbours before its expansion.
  for (const uint64_t neighbor : neighbors) PrefetchBlockStarts(sampler, child, neighbor);
  if (DrawsAhead(sampler, child, has_timestamp, masked_edge_idx)) {
    return ExpandLeafParents(sampler, edge, neighbors, edge_idxs, local_idx, depth + 1, scratch);
  }
  // Expanding a leaf of the plan selects nothing, so leaves are neither
  // marked visited nor expanded: most sampled nodes are leaves.
  const bool child_has_children = !child.children.empty();
  if (child_has_children) {
    // The neighbours that the loop reaches before it prefetches ahead.
    for (size_t i = 0; i < std::min(kPrefetchAhead, neighbors.size()); ++i) {
      PrefetchBlocks(sampler, child, neighbors[i]);
    }
  }
  for (size_t i = 0; i < neighbors.size(); ++i) {
    const uint64_t neighbor = neighbors[i];
    if (child_has_children && i + kPrefetchAhead < neighbors.size()) {
      PrefetchBlocks(sampler, child, neighbors[i + kPrefetchAhead]);
    }
    const uint32_t neighbor_local_idx = AddNeighbor(sampler, edge, neighbor, local_idx, scratch);
    if (edge_idxs != nullptr) edgesets[edge.edgeset_idx].edge_idxs.push_back((*edge_idxs)[i]);
    if (MarkExpanded(sampler, child, neighbor, scratch)) {
      RETURN_IF_ERROR(Expand(sampler, child, neighbor, neighbor_local_idx, timestamp,
                             has_timestamp, masked_edge_idx, depth + 1, scratch));
    }
  }
  return absl::OkStatus();
}

absl::Status SampleBuilder::ExpandLeafParents(const Sampler& sampler,
                                              const SamplingPlan::Edge& edge,
                                              const std::vector<uint64_t>& neighbors,
                                              const std::vector<uint64_t>* edge_idxs,
                                              uint32_t local_idx, int32_t child_depth,
                                              SampleScratch& scratch) {
  const SamplingPlan::Node& child = *edge.node;
  // Expanding a neighbour draws from the generator and reads the drawn
  // entries, which in a large block are cache misses. Its children are
  // leaves, which draw nothing, so the draws of neighbour i + 1 come right
  // after those of neighbour i whether or not i's entries were read in
  // between: they are drawn kDrawAhead neighbours ahead, each into a slot of
  // its own, and their misses overlap with the work on the neighbours before.
  constexpr size_t kDrawAhead = SampleScratch::kDrawAhead;
  for (SampleScratch::DrawnSlot& slot : scratch.drawn_ahead) {
    // Grown only, so that the draws' buffers keep their capacity.
    if (slot.draws.size() < child.children.size()) slot.draws.resize(child.children.size());
  }
  const auto slot_of = [&](size_t i) -> SampleScratch::DrawnSlot& {
    return scratch.drawn_ahead[i % scratch.drawn_ahead.size()];
  };
  // A weighted draw reads its block's running sums (a uniform one only its
  // block start): they are fetched kDrawAhead neighbours before the draw.
  const bool weighted = std::any_of(
      child.children.begin(), child.children.end(),
      [&](const SamplingPlan::Edge& e) { return WalkedIndex(sampler, e)->has_weights(); });
  if (weighted) {
    for (size_t i = 0; i < std::min(2 * kDrawAhead, neighbors.size()); ++i) {
      PrefetchBlocks(sampler, child, neighbors[i]);
    }
  }
  const auto draw = [&](size_t i) -> absl::Status {
    if (weighted && i + kDrawAhead < neighbors.size()) {
      PrefetchBlocks(sampler, child, neighbors[i + kDrawAhead]);
    }
    SampleScratch::DrawnSlot& slot = slot_of(i);
    slot.expand = MarkExpanded(sampler, child, neighbors[i], scratch);
    if (!slot.expand) return absl::OkStatus();
    for (size_t k = 0; k < child.children.size(); ++k) {
      const SamplingPlan::Edge& leaf_edge = child.children[k];
      RETURN_IF_ERROR(WalkedIndex(sampler, leaf_edge)
                          ->DrawRandom(neighbors[i], HopWidth(leaf_edge), rng_, &slot.draws[k]));
    }
    return absl::OkStatus();
  };
  // The draws prefetch what they select (their block starts were fetched
  // before), so the neighbours' blocks are not fetched as a whole.
  for (size_t i = 0; i < std::min(kDrawAhead, neighbors.size()); ++i) RETURN_IF_ERROR(draw(i));
  for (size_t i = 0; i < neighbors.size(); ++i) {
    if (i + kDrawAhead < neighbors.size()) RETURN_IF_ERROR(draw(i + kDrawAhead));
    const uint32_t neighbor_local_idx =
        AddNeighbor(sampler, edge, neighbors[i], local_idx, scratch);
    if (edge_idxs != nullptr) edgesets[edge.edgeset_idx].edge_idxs.push_back((*edge_idxs)[i]);
    const SampleScratch::DrawnSlot& slot = slot_of(i);
    if (!slot.expand) continue;
    ASSIGN_OR_RETURN(std::vector<uint64_t>* buffer, scratch.BufferAt(child_depth));
    for (size_t k = 0; k < child.children.size(); ++k) {
      const SamplingPlan::Edge& leaf_edge = child.children[k];
      buffer->clear();
      // Leaves expand nothing, so their edges follow one another: their
      // edge indexes are read straight into the edge set.
      WalkedIndex(sampler, leaf_edge)
          ->ReadDrawn(slot.draws[k], buffer,
                      collect_edge_idxs ? &edgesets[leaf_edge.edgeset_idx].edge_idxs : nullptr);
      for (const uint64_t leaf : *buffer) {
        AddNeighbor(sampler, leaf_edge, leaf, neighbor_local_idx, scratch);
      }
    }
  }
  return absl::OkStatus();
}

void SampleBuilder::PostProcess(const Sampler& sampler, SampleScratch& scratch) {
  const SamplingPlan& plan = sampler.plan();
  const bool deduplicate = !plan.with_replacement && plan.multi_visit;
  if (!deduplicate && !sampler.debug_sampling()) return;
  if (collect_edge_idxs) {
    for (EdgeSet& edges : edgesets) SortWithEdgeIdxs(deduplicate, scratch, edges);
    return;
  }
  for (EdgeSet& edges : edgesets) {
    // Only the current seed's block, which starts where the last one ended.
    const auto begin = edges.pairs.begin() + static_cast<ptrdiff_t>(edges.offsets.back());
    std::sort(begin, edges.pairs.end());
    if (deduplicate) edges.pairs.erase(std::unique(begin, edges.pairs.end()), edges.pairs.end());
  }
}

}  // namespace vorl::sampling::in_memory_sampler
