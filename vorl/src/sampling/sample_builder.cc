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
  PostProcess(sampler);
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
  if (!plan.multi_visit) {
    if (visited.size() < plan.num_steps) visited.resize(plan.num_steps);
    for (auto& step_visited : visited) step_visited.Clear();
  }
}

void SampleBuilder::Reset(const Sampler& sampler) {
  edgesets.resize(sampler.edgesets().size());
  for (EdgeSet& edges : edgesets) {
    edges.pairs.clear();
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
  if (depth < 0 || static_cast<size_t>(depth) >= scratch.recursion_cache.size()) {
    return absl::InvalidArgumentError("Check failed depth < recursion_cache.size()");
  }
  // Deeper levels use their own buffers, so this one stays valid while the
  // loop below recurses.
  std::vector<uint64_t>& buffer = scratch.recursion_cache[depth];
  buffer.clear();
  const SamplingPlan& plan = sampler.plan();
  for (const SamplingPlan::Edge& edge : node.children) {
    const AdjacencyIndex* index = WalkedIndex(sampler, edge);
    if (index == nullptr) return absl::InvalidArgumentError("Check failed edges.has_value()");
    if (has_timestamp && sampler.edgeset_to_mask_idx() != -1) {
      return absl::InvalidArgumentError("Check failed sampler.edgeset_to_mask_idx_ == -1");
    }
    RETURN_IF_ERROR(SelectNeighbors(sampler, edge, *index, node_idx, timestamp, has_timestamp,
                                    masked_edge_idx, &buffer, rng_));

    const SamplingPlan::Node& child = *edge.node;
    // The neighbours are expanded one after another, depth first: without
    // the hints each of their index lookups would be a miss waited for in
    // turn. Their block starts are fetched all at once here, and each
    // neighbour's blocks kPrefetchAhead neighbours before its expansion.
    for (const uint64_t neighbor : buffer) PrefetchBlockStarts(sampler, child, neighbor);
    NodeSet& child_nodes = nodesets[child.nodeset_idx];
    StampedHashMap<uint32_t>& child_local_idxs = scratch.local_idxs[child.nodeset_idx];
    std::vector<std::pair<uint32_t, uint32_t>>& edge_pairs = edgesets[edge.edgeset_idx].pairs;
    // Expanding a leaf of the plan selects nothing, so leaves are neither
    // marked visited nor expanded: most sampled nodes are leaves.
    const bool child_has_children = !child.children.empty();
    if (child_has_children) {
      // The neighbours that the loop reaches before it prefetches ahead.
      for (size_t i = 0; i < std::min(kPrefetchAhead, buffer.size()); ++i) {
        PrefetchBlocks(sampler, child, buffer[i]);
      }
    }
    for (size_t i = 0; i < buffer.size(); ++i) {
      const uint64_t neighbor = buffer[i];
      if (child_has_children && i + kPrefetchAhead < buffer.size()) {
        PrefetchBlocks(sampler, child, buffer[i + kPrefetchAhead]);
      }
      uint32_t neighbor_local_idx;
      bool expand = child_has_children;
      if (plan.with_replacement) {
        neighbor_local_idx =
            static_cast<uint32_t>(child_nodes.node_idxs.size() - child_nodes.offsets.back());
        child_nodes.node_idxs.push_back(neighbor);
      } else {
        const auto [known_local_idx, inserted] = child_local_idxs.TryEmplace(
            neighbor, static_cast<uint32_t>(child_local_idxs.size()));
        neighbor_local_idx = known_local_idx;
        if (inserted) child_nodes.node_idxs.push_back(neighbor);
        if (expand && !plan.multi_visit) expand = scratch.visited[child.step_idx].Insert(neighbor);
      }
      // Pairs are kept in the edge set's own (source, target) orientation.
      edge_pairs.push_back(edge.reversed ? std::make_pair(neighbor_local_idx, local_idx)
                                         : std::make_pair(local_idx, neighbor_local_idx));
      if (expand) {
        RETURN_IF_ERROR(Expand(sampler, child, neighbor, neighbor_local_idx, timestamp,
                               has_timestamp, masked_edge_idx, depth + 1, scratch));
      }
    }
  }
  return absl::OkStatus();
}

void SampleBuilder::PostProcess(const Sampler& sampler) {
  const SamplingPlan& plan = sampler.plan();
  const bool deduplicate = !plan.with_replacement && plan.multi_visit;
  if (!deduplicate && !sampler.debug_sampling()) return;
  for (EdgeSet& edges : edgesets) {
    // Only the current seed's block, which starts where the last one ended.
    const auto begin = edges.pairs.begin() + static_cast<ptrdiff_t>(edges.offsets.back());
    std::sort(begin, edges.pairs.end());
    if (deduplicate) edges.pairs.erase(std::unique(begin, edges.pairs.end()), edges.pairs.end());
  }
}

}  // namespace vorl::sampling::in_memory_sampler
