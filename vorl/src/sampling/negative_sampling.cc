#include "vorl/src/sampling/negative_sampling.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/types/span.h"
#include "vorl/src/sampling/mersenne_twister.h"
#include "vorl/src/sampling/per_seed_tasks.h"
#include "vorl/src/sampling/sampler.h"
#include "vorl/src/sampling/uniform.h"
#include "vorl/src/util/status_macros.h"

namespace vorl::sampling::in_memory_sampler {
namespace {

/// A node the walks reached, with how often they reached it.
using Candidate = std::pair<uint64_t, int32_t>;

// Per-thread buffers of one seed's negatives, cleared (not freed) per seed.
struct SeedScratch {
  /// Node index -> number of walk visits.
  absl::flat_hash_map<uint64_t, int32_t> visit_counts;
  /// Visited nodes the seed has no edge to.
  std::vector<Candidate> candidates;
};

SeedScratch& ThisThreadSeedScratch() {
  thread_local SeedScratch scratch;
  return scratch;
}

// Runs the seed's walks and counts their visits to target nodes.
absl::Status CountWalkVisits(const NegativeSamplingContext& context, uint64_t seed,
                             MersenneTwister64* rng,
                             absl::flat_hash_map<uint64_t, int32_t>* visit_counts) {
  const Sampler& sampler = *context.sampler;
  const int32_t target_nodeset = context.target_edgeset->target_nodeset;
  for (int32_t walk = 0; walk < context.num_walks; ++walk) {
    uint64_t node = seed;
    const SamplingPlan::Node* plan_node = sampler.plan().root.get();
    while (!plan_node->children.empty()) {
      const SamplingPlan::Edge& edge =
          plan_node->children[UniformUint64(0, plan_node->children.size() - 1, rng)];
      const Sampler::EdgeSetInfo& edgeset = sampler.edgesets()[edge.edgeset_idx];
      const auto& index = edge.reversed ? edgeset.reversed_index : edgeset.forward_index;
      if (!index.has_value()) {
        return absl::InvalidArgumentError(
            absl::StrCat("Edgeset '", edgeset.name,
                         "' does not have the required index. Ensure it is properly configured "
                         "in the SamplingPlan."));
      }
      const uint64_t degree = index->Degree(node);
      if (degree == 0) break;
      node = index->NeighborAt(node, UniformUint64(0, degree - 1, rng));
      plan_node = edge.node.get();
      if (plan_node->nodeset_idx == target_nodeset && !(context.same_nodeset && node == seed)) {
        ++(*visit_counts)[node];
      }
    }
  }
  return absl::OkStatus();
}

// Moves the `count` most visited candidates to the front, most visited
// first. Equal counts are ordered by node index, so the choice does not
// depend on the hash map's iteration order.
void MoveMostVisitedToFront(size_t count, std::vector<Candidate>* candidates) {
  const auto more_visited = [](const Candidate& a, const Candidate& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  };
  const auto end = candidates->begin() + static_cast<ptrdiff_t>(count);
  if (count < candidates->size()) {
    std::nth_element(candidates->begin(), end, candidates->end(), more_visited);
  }
  std::sort(candidates->begin(), end, more_visited);
}

// Why the fill cannot supply a single value for `seed`, or OK when it can.
absl::Status CheckFillPossible(const NegativeSamplingContext& context, uint64_t seed) {
  const std::string& name = context.target_edgeset->name;
  if (context.num_target_nodes == 0) {
    return absl::InvalidArgumentError(absl::StrCat("Cannot draw negatives for seed ", seed,
                                                   ": the target node set of edgeset '", name,
                                                   "' has no nodes"));
  }
  if (context.same_nodeset && context.num_target_nodes == 1 && seed == 0) {
    return absl::InvalidArgumentError(
        absl::StrCat("Cannot draw negatives for seed ", seed,
                     ": the only node of the target node set of edgeset '", name,
                     "' is the seed itself"));
  }
  return absl::OkStatus();
}

// Reads every seed once, checking that it is a node of the root's node set.
// The tasks use the copies: the array belongs to Python and, with the
// interpreter lock released, another Python thread may rewrite it, so a
// value read again after the check could be out of bounds.
absl::StatusOr<std::vector<uint64_t>> ReadSeeds(Int64View seed_node_idxs, uint64_t num_nodes) {
  std::vector<uint64_t> seeds(seed_node_idxs.size);
  for (size_t i = 0; i < seed_node_idxs.size; ++i) {
    const int64_t seed = seed_node_idxs[i];
    if (seed < 0 || static_cast<uint64_t>(seed) >= num_nodes) {
      return absl::InvalidArgumentError(absl::StrCat("seed_node_idxs[", i, "] = ", seed,
                                                     " is out of bounds: the node set has ",
                                                     num_nodes, " nodes"));
    }
    seeds[i] = static_cast<uint64_t>(seed);
  }
  return seeds;
}

}  // namespace

absl::Status SampleNegativesForSeed(const NegativeSamplingContext& context, uint64_t seed,
                                    absl::Span<int64_t> row, MersenneTwister64* rng) {
  SeedScratch& scratch = ThisThreadSeedScratch();
  scratch.visit_counts.clear();
  scratch.candidates.clear();
  RETURN_IF_ERROR(CountWalkVisits(context, seed, rng, &scratch.visit_counts));

  const AdjacencyIndex& target_index = *context.target_edgeset->forward_index;
  for (const auto& [node, count] : scratch.visit_counts) {
    if (!target_index.HasEdge(seed, node)) scratch.candidates.emplace_back(node, count);
  }
  const size_t num_chosen = std::min(row.size(), scratch.candidates.size());
  MoveMostVisitedToFront(num_chosen, &scratch.candidates);
  for (size_t j = 0; j < num_chosen; ++j) {
    row[j] = static_cast<int64_t>(scratch.candidates[j].first);
  }

  if (num_chosen == row.size()) return absl::OkStatus();
  RETURN_IF_ERROR(CheckFillPossible(context, seed));
  for (size_t j = num_chosen; j < row.size();) {
    const uint64_t node = UniformUint64(0, context.num_target_nodes - 1, rng);
    if (context.same_nodeset && node == seed) continue;
    row[j++] = static_cast<int64_t>(node);
  }
  return absl::OkStatus();
}

absl::StatusOr<std::unique_ptr<int64_t[]>> Sampler::RandomWalkNegativeSampling(
    Int64View seed_node_idxs, int32_t target_edgeset_idx, int32_t num_walks,
    int32_t num_negatives_per_seed, const BatchCall& call) {
  RETURN_IF_ERROR(CheckBackingFile());
  if (target_edgeset_idx < 0 || static_cast<size_t>(target_edgeset_idx) >= edgesets_.size()) {
    return absl::InvalidArgumentError("Invalid target_edgeset_idx");
  }
  const EdgeSetInfo& target_edgeset = edgesets_[target_edgeset_idx];
  if (!target_edgeset.forward_index.has_value()) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Edgeset '", target_edgeset.name, "' does not have a forward index. ",
        "Ensure it is traversed forward in the SamplingPlan."));
  }
  // The seeds are nodes of the root's node set and the negatives stand in
  // for their targets in the target edge set: seeds of another node set
  // would be looked up as sources they are not.
  const int32_t root_nodeset = plan_.root->nodeset_idx;
  if (target_edgeset.source_nodeset != root_nodeset) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Edgeset '", target_edgeset.name, "' starts at nodeset '",
        nodesets_[target_edgeset.source_nodeset].name, "', but the seeds are nodes of nodeset '",
        nodesets_[root_nodeset].name, "', the root of the SamplingPlan"));
  }
  if (num_negatives_per_seed < 0) {
    return absl::InvalidArgumentError(absl::StrCat(
        "num_negatives_per_seed = ", num_negatives_per_seed, " must not be negative"));
  }
  const NegativeSamplingContext context{
      .sampler = this,
      .target_edgeset = &target_edgeset,
      .num_target_nodes = nodesets_[target_edgeset.target_nodeset].num_nodes,
      .same_nodeset = target_edgeset.source_nodeset == target_edgeset.target_nodeset,
      .num_walks = num_walks,
      .num_negatives_per_seed = num_negatives_per_seed,
  };

  // The buffer comes first, as the one allocation that depends on the
  // arguments alone. A product that does not fit in 64 bits saturates, so it
  // fails to allocate like any other too-large product instead of wrapping
  // to a small buffer.
  const size_t num_seeds = seed_node_idxs.size;
  const auto row_length = static_cast<size_t>(num_negatives_per_seed);
  const size_t num_values = row_length == 0 || num_seeds <= SIZE_MAX / row_length
                                ? num_seeds * row_length
                                : SIZE_MAX;
  auto negatives = std::make_unique_for_overwrite<int64_t[]>(num_values);

  ASSIGN_OR_RETURN(const std::vector<uint64_t> seeds,
                   ReadSeeds(seed_node_idxs, nodesets_[plan_.root->nodeset_idx].num_nodes));
  std::vector<uint64_t> rng_seeds(num_seeds);
  if (call.key.has_value()) {
    for (size_t i = 0; i < num_seeds; ++i) rng_seeds[i] = KeyedTaskSeed(*call.key, i);
  } else {
    rng_seeds = DrawSeeds(num_seeds);
  }
  const auto run = [&](const std::function<absl::Status(size_t)>& task) {
    if (call.max_threads == 0) return RunPerSeedTasks(thread_pool_, num_seeds, task);
    return TaskFanOut(thread_pool_, num_seeds, task, BatchThreads(call.max_threads)).Finish();
  };
  RETURN_IF_ERROR(run([&](size_t i) {
    MersenneTwister64 rng(rng_seeds[i]);
    return SampleNegativesForSeed(context, seeds[i],
                                  absl::MakeSpan(negatives.get() + i * row_length, row_length),
                                  &rng);
  }));
  return negatives;
}

}  // namespace vorl::sampling::in_memory_sampler
