#include "vorl/src/sampling/subgraph.h"

#include <cstdint>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/types/span.h"
#include "vorl/src/sampling/mersenne_twister.h"
#include "vorl/src/sampling/per_seed_tasks.h"
#include "vorl/src/sampling/sampler.h"
#include "vorl/src/sampling/select_neighbors.h"
#include "vorl/src/sampling/subgraph_scratch.h"
#include "vorl/src/util/status_macros.h"

namespace vorl::sampling::in_memory_sampler {
namespace {

// One graph being built: what every recursive expansion step needs.
class SubGraphBuild {
 public:
  SubGraphBuild(const Sampler& sampler, MersenneTwister64* rng, SubGraphScratch* scratch,
                SubGraphResult* result)
      : sampler_(sampler), rng_(rng), scratch_(*scratch), result_(*result) {}

  // Lists every seed, then expands them in order.
  absl::Status Run(absl::Span<const uint64_t> seeds) {
    for (const uint64_t seed : seeds) AddSeed(seed);
    const SamplingPlan::Node& root = *sampler_.plan().root;
    for (const uint64_t seed : seeds) {
      RETURN_IF_ERROR(ExpandSubGraph(root, seed, SeedLocalIdx(seed), /*depth=*/0));
    }
    return absl::OkStatus();
  }

 private:
  // Adds `node` of the root's node set as a seed: always a new local index,
  // marked as expanded at the root's step.
  void AddSeed(uint64_t node) {
    const SamplingPlan::Node& root = *sampler_.plan().root;
    NodeSetMarks& marks = scratch_.per_node_set[root.nodeset_idx];
    marks.Assign(node, AppendNode(root.nodeset_idx, node));
    marks.MarkExpanded(node, root.step_idx);
  }

  // Local index of seed `node` right now (the last copy of a repeated seed).
  uint32_t SeedLocalIdx(uint64_t node) const {
    return scratch_.per_node_set[sampler_.plan().root->nodeset_idx].LocalIdx(node);
  }

  // Expands `node` (local index `local`) at plan node `plan_node`, which
  // sits `depth` levels below the root: selects its neighbours over every
  // child edge, records the edges and expands each neighbour depth first,
  // unless that neighbour was already expanded at the child's step.
  absl::Status ExpandSubGraph(const SamplingPlan::Node& plan_node, uint64_t node, uint32_t local,
                              size_t depth) {
    std::vector<uint64_t>& neighbors = scratch_.neighbors_by_depth[depth];
    for (const SamplingPlan::Edge& edge : plan_node.children) {
      const Sampler::EdgeSetInfo& edgeset = sampler_.edgesets()[edge.edgeset_idx];
      const auto& index = edge.reversed ? edgeset.reversed_index : edgeset.forward_index;
      if (!index.has_value()) return absl::InvalidArgumentError("Check failed edges.has_value()");
      const uint64_t count = HopWidth(edge);
      RETURN_IF_ERROR(sampler_.debug_sampling()
                          ? index->SampleFirst(node, count, &neighbors, kNoMaskedEdge)
                          : index->SampleRandomUniform(node, count, &neighbors, rng_,
                                                       kNoMaskedEdge));

      const SamplingPlan::Node& child = *edge.node;
      NodeSetMarks& child_marks = scratch_.per_node_set[child.nodeset_idx];
      const std::vector<uint64_t>& child_nodes = result_.nodes[child.nodeset_idx];
      for (const uint64_t neighbor : neighbors) {
        const auto [neighbor_local, added] =
            child_marks.TryAdd(neighbor, static_cast<uint32_t>(child_nodes.size()));
        if (added) AppendNode(child.nodeset_idx, neighbor);
        const bool expand = child_marks.MarkExpanded(neighbor, child.step_idx);
        result_.edges[edge.edgeset_idx].insert(edge.reversed ? LocalEdge{neighbor_local, local}
                                                             : LocalEdge{local, neighbor_local});
        if (expand) {
          RETURN_IF_ERROR(ExpandSubGraph(child, neighbor, neighbor_local, depth + 1));
        }
      }
    }
    return absl::OkStatus();
  }

  // Appends `node` to node set `nodeset_idx` of the result; returns its
  // local index.
  uint32_t AppendNode(int32_t nodeset_idx, uint64_t node) {
    std::vector<uint64_t>& nodes = result_.nodes[nodeset_idx];
    nodes.push_back(node);
    return static_cast<uint32_t>(nodes.size() - 1);
  }

  const Sampler& sampler_;
  MersenneTwister64* const rng_;
  SubGraphScratch& scratch_;
  SubGraphResult& result_;
};

}  // namespace

absl::Status BuildSubGraph(const Sampler& sampler, absl::Span<const uint64_t> seeds,
                           MersenneTwister64* rng, SubGraphResult* result) {
  const SamplingPlan::Node& root = *sampler.plan().root;
  // Seeds index the scratch arrays directly, so they are checked first;
  // the message is the one neighbour selection gives for a bad source node.
  const uint64_t num_root_nodes = sampler.nodesets()[root.nodeset_idx].num_nodes;
  for (const uint64_t seed : seeds) {
    if (seed >= num_root_nodes) {
      return absl::InvalidArgumentError(absl::StrCat("The source node idx ", seed,
                                                     " is out of bounds. Should be lower than ",
                                                     num_root_nodes));
    }
  }

  result->nodes.assign(sampler.nodesets().size(), {});
  result->edges.assign(sampler.edgesets().size(), {});
  SubGraphScratch& scratch = ThisThreadSubGraphScratch();
  scratch.StartGraph(sampler);
  SubGraphBuild build(sampler, rng, &scratch, result);
  const absl::Status status = build.Run(seeds);
  scratch.FinishGraph(sampler);
  return status;
}

absl::Status Sampler::SubGraph(absl::Span<const uint64_t> seeds, SubGraphResult* result) {
  RETURN_IF_ERROR(CheckBackingFile());
  MersenneTwister64 rng(DrawSeeds(1)[0]);
  return BuildSubGraph(*this, seeds, &rng, result);
}

absl::Status Sampler::MultiSubGraphs(absl::Span<const uint64_t> seeds,
                                     std::vector<SubGraphResult>* results) {
  RETURN_IF_ERROR(CheckBackingFile());
  results->assign(seeds.size(), {});
  const std::vector<uint64_t> rng_seeds = DrawSeeds(seeds.size());
  return RunPerSeedTasks(thread_pool(), seeds.size(), [&](size_t i) {
    MersenneTwister64 rng(rng_seeds[i]);
    return BuildSubGraph(*this, seeds.subspan(i, 1), &rng, &(*results)[i]);
  });
}

}  // namespace vorl::sampling::in_memory_sampler
