// SampleBuilder: everything one seed of Sampler::Sample accumulates (the
// sampled nodes per node set and the sampled edges per edge set), and
// SampleScratch: the working state of a task that is needed only while it
// runs.
//
// A builder expands the sampler's plan around one seed, depth first: from a
// sampled node at a plan node it selects up to `hop_width` neighbours along
// every child edge (first or uniformly random, optionally bounded by the
// seed's timestamp or skipping the seed's masked edge), gives each a local
// index in its node set, records the edge as a pair of local indexes and
// recurses into the neighbour at the child plan node.
//
// Invariants after a successful Run:
//  * The seed is local index 0 of the root plan node's node set.
//  * Without replacement, the scratch's local_idxs[i] holds exactly
//    (nodesets[i].node_idxs[k], k) for every k, so node_idxs has no
//    repeats; with replacement, local_idxs is empty and node_idxs may repeat.
//  * Every pair of edges[s] is (local index in s's source node set, local
//    index in s's target node set), whichever direction the plan walked s.
//
// Builders are pooled by the sampler so their buffers keep their capacity
// from seed to seed; Reset empties them without freeing. Between calls the
// contents are stale. The scratch is per thread instead: a batch holds one
// builder per seed until its results are converted, and lookup tables spread
// over a thousand builders would be cold in cache for every seed, while a
// thread's one set of tables, reused seed after seed, stays warm.
//
// Thread safety: a builder belongs to one task at a time, a scratch to one
// thread; Run reads the sampler's immutable members only and takes no lock.
#ifndef VORL_SRC_SAMPLING_SAMPLE_BUILDER_H_
#define VORL_SRC_SAMPLING_SAMPLE_BUILDER_H_

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "vorl/src/sampling/sampler.h"
#include "vorl/src/sampling/sampling_plan.h"
#include "vorl/src/sampling/stamped_hash_map.h"

namespace vorl::sampling::in_memory_sampler {

/// What one task samples around one seed.
struct SeedRequest {
  /// Node index of the seed in the root's node set.
  uint64_t node_idx = 0;
  /// Only edges not later than this are followed, when `has_timestamp`.
  int64_t timestamp = 0;
  /// Whether the seed carries a timestamp.
  bool has_timestamp = false;
  /// Edge index (in the masked edge set) never followed; -1 masks nothing.
  int64_t masked_edge_idx = -1;
};

struct SampleScratch {
  /// Sizes every table for `sampler` and empties it, keeping capacity.
  void Reset(const Sampler& sampler);

  /// The calling thread's scratch, created on first use.
  static SampleScratch& ForThisThread();

  /// Per node set: node index to local index; used only without replacement.
  std::vector<StampedHashMap<uint32_t>> local_idxs;
  /// Per plan step: node indexes already expanded there (only when the
  /// plan's multi_visit is false).
  std::vector<StampedHashMap<bool>> visited;
  /// One neighbour buffer per recursion depth (plan_.num_steps of them).
  std::vector<std::vector<uint64_t>> recursion_cache;
};

class SampleBuilder {
 public:
  /// The sampled nodes of one node set.
  struct NodeSet {
    /// Sampled node indexes; position = local index.
    std::vector<uint64_t> node_idxs;
  };

  /// A builder with empty buffers whose generator starts from `rng_seed`.
  explicit SampleBuilder(uint64_t rng_seed) : rng(rng_seed) {}

  SampleBuilder(const SampleBuilder&) = delete;
  SampleBuilder& operator=(const SampleBuilder&) = delete;

  /// One whole task on the calling thread's scratch: reseeds `rng` with
  /// `task_seed`, resets, places the seed at local index 0 of the root's node
  /// set, expands the plan and post-processes the edge lists. On failure the
  /// contents are unspecified.
  absl::Status Run(const Sampler& sampler, uint64_t task_seed, const SeedRequest& seed);

  /// Sizes the per-node-set and per-edge-set lists for `sampler` and empties
  /// them, keeping capacity.
  void Reset(const Sampler& sampler);

  /// Expands the sampled node `node_idx` (local index `local_idx`) at plan
  /// node `node`, `depth` levels below the root, using `scratch`.
  absl::Status Expand(const Sampler& sampler, const SamplingPlan::Node& node, uint64_t node_idx,
                      uint32_t local_idx, int64_t timestamp, bool has_timestamp,
                      int64_t masked_edge_idx, int32_t depth, SampleScratch& scratch);

  /// Orders the edge lists as results show them: sorted and deduplicated
  /// when a node may be expanded twice without replacement (the same edge
  /// can then be found twice), sorted in debug mode, else discovery order.
  void PostProcess(const Sampler& sampler);

  /// Sampled edges per edge set, as (source local, target local) pairs.
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> edges;
  /// Sampled nodes per node set.
  std::vector<NodeSet> nodesets;
  /// The task's generator, reseeded at the start of every task.
  std::mt19937_64 rng;
};

}  // namespace vorl::sampling::in_memory_sampler

#endif  // VORL_SRC_SAMPLING_SAMPLE_BUILDER_H_
