#include "vorl/src/sampling/sample_builder.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "absl/status/status.h"
#include "vorl/src/sampling/adjacency_index.h"
#include "vorl/src/util/status_macros.h"

namespace vorl::sampling::in_memory_sampler {
namespace {

// Selects the neighbours of `node_idx` along `edge` into `buffer` by the
// method the seed and the sampler's mode call for.
absl::Status SelectNeighbors(const Sampler& sampler, const SamplingPlan::Edge& edge,
                             const AdjacencyIndex& index, uint64_t node_idx, int64_t timestamp,
                             bool has_timestamp, int64_t masked_edge_idx,
                             std::vector<uint64_t>* buffer, std::mt19937_64* rng) {
  // Sign-extended, so a negative hop width asks for every neighbour.
  const uint64_t hop_width = static_cast<uint64_t>(static_cast<int64_t>(edge.hop_width));
  if (has_timestamp) {
    return sampler.debug_sampling()
               ? index.SampleFirstWithTimestamp(node_idx, timestamp, hop_width, buffer)
               : index.SampleRandomUniformWithTimestamp(node_idx, timestamp, hop_width, buffer,
                                                        rng);
  }
  const uint64_t masked = edge.edgeset_idx == sampler.edgeset_to_mask_idx()
                              ? static_cast<uint64_t>(masked_edge_idx)
                              : kNoMaskedEdge;
  return sampler.debug_sampling()
             ? index.SampleFirst(node_idx, hop_width, buffer, masked)
             : index.SampleRandomUniform(node_idx, hop_width, buffer, rng, masked);
}

}  // namespace

absl::Status SampleBuilder::Run(const Sampler& sampler, uint64_t task_seed,
                                const SeedRequest& seed) {
  rng.seed(task_seed);
  Reset(sampler);
  const SamplingPlan& plan = sampler.plan();
  NodeSet& root_nodes = nodesets[plan.root->nodeset_idx];
  root_nodes.node_idxs.push_back(seed.node_idx);
  if (!plan.with_replacement) root_nodes.local_idxs.TryEmplace(seed.node_idx, 0);
  RETURN_IF_ERROR(Expand(sampler, *plan.root, seed.node_idx, /*local_idx=*/0, seed.timestamp,
                         seed.has_timestamp, seed.masked_edge_idx, /*depth=*/0));
  PostProcess(sampler);
  return absl::OkStatus();
}

void SampleBuilder::Reset(const Sampler& sampler) {
  const SamplingPlan& plan = sampler.plan();
  edges.resize(sampler.edgesets().size());
  for (auto& pairs : edges) pairs.clear();
  nodesets.resize(sampler.nodesets().size());
  for (NodeSet& nodes : nodesets) {
    nodes.node_idxs.clear();
    nodes.local_idxs.Clear();
  }
  // Expand empties its depth's buffer itself.
  if (recursion_cache.size() < plan.num_steps) recursion_cache.resize(plan.num_steps);
  if (!plan.multi_visit) {
    if (visited.size() < plan.num_steps) visited.resize(plan.num_steps);
    for (auto& step_visited : visited) step_visited.Clear();
  }
}

absl::Status SampleBuilder::Expand(const Sampler& sampler, const SamplingPlan::Node& node,
                                   uint64_t node_idx, uint32_t local_idx, int64_t timestamp,
                                   bool has_timestamp, int64_t masked_edge_idx, int32_t depth) {
  if (depth < 0 || static_cast<size_t>(depth) >= recursion_cache.size()) {
    return absl::InvalidArgumentError("Check failed depth < recursion_cache.size()");
  }
  // Deeper levels use their own buffers, so this one stays valid while the
  // loop below recurses.
  std::vector<uint64_t>& buffer = recursion_cache[depth];
  buffer.clear();
  const SamplingPlan& plan = sampler.plan();
  for (const SamplingPlan::Edge& edge : node.children) {
    const Sampler::EdgeSetInfo& edgeset = sampler.edgesets()[edge.edgeset_idx];
    const std::optional<AdjacencyIndex>& index =
        edge.reversed ? edgeset.reversed_index : edgeset.forward_index;
    if (!index.has_value()) return absl::InvalidArgumentError("Check failed edges.has_value()");
    if (has_timestamp && sampler.edgeset_to_mask_idx() != -1) {
      return absl::InvalidArgumentError("Check failed sampler.edgeset_to_mask_idx_ == -1");
    }
    RETURN_IF_ERROR(SelectNeighbors(sampler, edge, *index, node_idx, timestamp, has_timestamp,
                                    masked_edge_idx, &buffer, &rng));

    const SamplingPlan::Node& child = *edge.node;
    NodeSet& child_nodes = nodesets[child.nodeset_idx];
    std::vector<std::pair<uint32_t, uint32_t>>& edge_pairs = edges[edge.edgeset_idx];
    for (const uint64_t neighbor : buffer) {
      uint32_t neighbor_local_idx;
      bool expand = true;
      if (plan.with_replacement) {
        neighbor_local_idx = static_cast<uint32_t>(child_nodes.node_idxs.size());
        child_nodes.node_idxs.push_back(neighbor);
      } else {
        const auto [known_local_idx, inserted] = child_nodes.local_idxs.TryEmplace(
            neighbor, static_cast<uint32_t>(child_nodes.local_idxs.size()));
        neighbor_local_idx = known_local_idx;
        if (inserted) child_nodes.node_idxs.push_back(neighbor);
        if (!plan.multi_visit) expand = visited[child.step_idx].Insert(neighbor);
      }
      // Pairs are kept in the edge set's own (source, target) orientation.
      edge_pairs.push_back(edge.reversed ? std::make_pair(neighbor_local_idx, local_idx)
                                         : std::make_pair(local_idx, neighbor_local_idx));
      if (expand) {
        RETURN_IF_ERROR(Expand(sampler, child, neighbor, neighbor_local_idx, timestamp,
                               has_timestamp, masked_edge_idx, depth + 1));
      }
    }
  }
  return absl::OkStatus();
}

void SampleBuilder::PostProcess(const Sampler& sampler) {
  const SamplingPlan& plan = sampler.plan();
  const bool deduplicate = !plan.with_replacement && plan.multi_visit;
  if (!deduplicate && !sampler.debug_sampling()) return;
  for (auto& pairs : edges) {
    std::sort(pairs.begin(), pairs.end());
    if (deduplicate) pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  }
}

}  // namespace vorl::sampling::in_memory_sampler
