// SampleBuilder: the neighbourhoods of a run of consecutive seeds of one
// Sample / SampleBatch call (the sampled nodes per node set and the sampled
// edges per edge set, seed after seed), and SampleScratch: the working
// state of a task that is needed only while it runs.
//
// For each seed a builder expands the sampler's plan, depth first: from a
// sampled node at a plan node it selects up to `hop_width` neighbours along
// every child edge (first or uniformly random, optionally bounded by the
// seed's timestamp or skipping the seed's masked edge), gives each a local
// index in its node set, records the edge as a pair of local indexes and
// recurses into the neighbour at the child plan node. Local indexes count
// from 0 within each seed's block, so a block reads exactly as the result of
// a builder that holds that seed alone.
//
// Invariants after a successful Append of seed j:
//  * Seed j's nodes of node set i are nodesets[i].node_idxs[offsets[j] ..
//    offsets[j + 1]), its edges of edge set s are edgesets[s].pairs[
//    offsets[j] .. offsets[j + 1]) (each `offsets` has num_seeds() + 1
//    entries, the first 0).
//  * The seed is local index 0 of the root plan node's node set.
//  * Without replacement a seed's block of node_idxs has no repeats; with
//    replacement it may repeat.
//  * Every pair is (local index in s's source node set, local index in s's
//    target node set), whichever direction the plan walked s.
//  * With collect_edge_idxs (which needs a sampler that carries edge
//    indexes), edgesets[s].edge_idxs[k] is the edge index (column in s's
//    adjacency array) of edgesets[s].pairs[k]; otherwise edge_idxs is empty.
//  * What a seed gets depends only on the sampler, the seed's request and
//    its task seed: not on the seeds before it in the builder, nor on the
//    thread or the builder that runs it.
//
// Builders are pooled by the sampler so their buffers keep their capacity
// from call to call; Reset empties them without freeing. The scratch is per
// thread instead: its lookup tables, reused seed after seed, stay warm in
// cache.
//
// Thread safety: a builder belongs to one task at a time, a scratch to one
// thread; Append reads the sampler's immutable members only and takes no
// lock.
#ifndef VORL_SRC_SAMPLING_SAMPLE_BUILDER_H_
#define VORL_SRC_SAMPLING_SAMPLE_BUILDER_H_

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/types/span.h"
#include "vorl/src/sampling/adjacency_index.h"
#include "vorl/src/sampling/mersenne_twister.h"
#include "vorl/src/sampling/sampler.h"
#include "vorl/src/sampling/sampling_plan.h"
#include "vorl/src/sampling/stamped_hash_map.h"
#include "vorl/src/util/cache_line.h"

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
  /// Beside each neighbour buffer, the neighbours' edge indexes (filled
  /// only when the sampler carries edge indexes).
  std::vector<std::vector<uint64_t>> edge_idx_cache;
  /// PostProcess's buffer for sorting a seed's edges with their edge indexes.
  std::vector<std::pair<std::pair<uint32_t, uint32_t>, uint64_t>> edge_sort;
  /// How many parents of leaves ahead of the one being expanded their
  /// neighbours are drawn (SampleBuilder::ExpandLeafParents).
  static constexpr size_t kDrawAhead = 2;
  /// What was drawn for one parent of leaves.
  struct DrawnSlot {
    /// Whether the parent is expanded (else nothing was drawn).
    bool expand = false;
    /// One per child edge of the parent's plan node.
    std::vector<DrawnNeighbors> draws;
  };
  /// The draws of consecutive parents of leaves: the i-th in slot
  /// i % (kDrawAhead + 1).
  std::array<DrawnSlot, kDrawAhead + 1> drawn_ahead;

  /// The neighbour buffer of recursion depth `depth`, emptied.
  absl::StatusOr<std::vector<uint64_t>*> BufferAt(int32_t depth);
  /// The edge index buffer beside BufferAt(depth) (which checked `depth`)
  /// when edge indexes are collected, else null.
  std::vector<uint64_t>* EdgeIdxBufferAt(bool collect, int32_t depth) {
    return collect ? &edge_idx_cache[depth] : nullptr;
  }
};

/// Prefetch hints for a caller about to expand `node_idx` at plan node
/// `node`: the first fetches its block starts along every child edge, the
/// second (a while later, once the starts have arrived) its blocks.
void PrefetchBlockStarts(const Sampler& sampler, const SamplingPlan::Node& node,
                         uint64_t node_idx);
void PrefetchBlocks(const Sampler& sampler, const SamplingPlan::Node& node, uint64_t node_idx);

class SampleBuilder {
 public:
  // A builder's lists grow seed by seed, and builders of one call are filled
  // by different threads at the same time: each list's header (written on
  // every append) gets cache lines of its own.

  /// The sampled nodes of one node set.
  struct alignas(util::kCacheLineSize) NodeSet {
    /// Sampled node indexes, seed after seed; within a seed's block,
    /// position = local index.
    std::vector<uint64_t> node_idxs;
    /// Seed j's block is [offsets[j], offsets[j + 1]).
    std::vector<uint64_t> offsets;
  };

  /// The sampled edges of one edge set.
  struct alignas(util::kCacheLineSize) EdgeSet {
    /// (source local, target local) pairs, seed after seed.
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    /// The edge index of each pair, when the sampler carries edge indexes.
    std::vector<uint64_t> edge_idxs;
    /// Seed j's block is [offsets[j], offsets[j + 1]).
    std::vector<uint64_t> offsets;
  };

  SampleBuilder() = default;
  SampleBuilder(const SampleBuilder&) = delete;
  SampleBuilder& operator=(const SampleBuilder&) = delete;

  /// Reset, then Append with a generator seeded with `task_seed`: the
  /// builder holds `seed` alone.
  absl::Status Run(const Sampler& sampler, uint64_t task_seed, const SeedRequest& seed);

  /// Samples one more seed into the builder on the calling thread's
  /// scratch, drawing from `rng` (seeded by the caller with the seed's task
  /// seed): places the seed at local index 0 of the root's node set,
  /// expands the plan and post-processes the seed's edge lists. On failure
  /// the contents are unspecified until the next Reset.
  absl::Status Append(const Sampler& sampler, MersenneTwister64& rng, const SeedRequest& seed);

  /// Sizes the per-node-set and per-edge-set lists for `sampler` and empties
  /// them (no seeds), keeping capacity.
  void Reset(const Sampler& sampler);

  /// Number of seeds appended since the last Reset.
  size_t num_seeds() const { return nodesets.empty() ? 0 : nodesets[0].offsets.size() - 1; }

  /// Seed j's sampled nodes of node set i, in local index order.
  absl::Span<const uint64_t> SeedNodes(size_t j, size_t i) const {
    const NodeSet& nodes = nodesets[i];
    return absl::MakeConstSpan(nodes.node_idxs)
        .subspan(nodes.offsets[j], nodes.offsets[j + 1] - nodes.offsets[j]);
  }

  /// Seed j's sampled edges of edge set s.
  absl::Span<const std::pair<uint32_t, uint32_t>> SeedEdges(size_t j, size_t s) const {
    const EdgeSet& edges = edgesets[s];
    return absl::MakeConstSpan(edges.pairs)
        .subspan(edges.offsets[j], edges.offsets[j + 1] - edges.offsets[j]);
  }

  /// Seed j's edge indexes of edge set s (empty unless the sampler carries
  /// edge indexes).
  absl::Span<const uint64_t> SeedEdgeIdxs(size_t j, size_t s) const {
    const EdgeSet& edges = edgesets[s];
    if (edges.edge_idxs.empty()) return {};
    return absl::MakeConstSpan(edges.edge_idxs)
        .subspan(edges.offsets[j], edges.offsets[j + 1] - edges.offsets[j]);
  }

  /// Expands the sampled node `node_idx` (local index `local_idx`) at plan
  /// node `node`, `depth` levels below the root, using `scratch`.
  absl::Status Expand(const Sampler& sampler, const SamplingPlan::Node& node, uint64_t node_idx,
                      uint32_t local_idx, int64_t timestamp, bool has_timestamp,
                      int64_t masked_edge_idx, int32_t depth, SampleScratch& scratch);

  /// Orders the current seed's edge lists as results show them: sorted and
  /// deduplicated when a node may be expanded twice without replacement
  /// (the same edge can then be found twice), sorted in debug mode, else
  /// discovery order. Edge indexes move with their pairs; pairs sort as
  /// without them, and of repeated pairs the one with the smallest edge
  /// index stays.
  void PostProcess(const Sampler& sampler, SampleScratch& scratch);

  /// Sampled edges per edge set.
  std::vector<EdgeSet> edgesets;
  /// Sampled nodes per node set.
  std::vector<NodeSet> nodesets;
  /// Whether Append keeps the sampled edges' edge indexes: set by the call
  /// (SampleBatch does, Sample, which does not return them, does not).
  bool collect_edge_idxs = false;
  /// The thread that last sampled into this builder (thread_affinity.h).
  uintptr_t last_thread = 0;

 private:
  /// Whether ExpandLeafParents may expand the nodes sampled at plan node
  /// `node`: its children are all leaves, and their selection is a random
  /// one without replacement, uniform or by weight (no time bound, no
  /// masked edge, not debug mode).
  static bool DrawsAhead(const Sampler& sampler, const SamplingPlan::Node& node,
                         bool has_timestamp, int64_t masked_edge_idx);
  /// Whether the node `node_idx` sampled at plan node `node` is to be
  /// expanded; marks it expanded at that plan step.
  static bool MarkExpanded(const Sampler& sampler, const SamplingPlan::Node& node,
                           uint64_t node_idx, SampleScratch& scratch);
  /// Records `neighbor`, reached along `edge` from the node of local index
  /// `local_idx`: its local index (a new one unless it is known and the plan
  /// samples without replacement) and the edge, whose edge index (when
  /// collected) the caller appends to the edge set's edge_idxs before any
  /// other edge is recorded. Returns its local index.
  uint32_t AddNeighbor(const Sampler& sampler, const SamplingPlan::Edge& edge, uint64_t neighbor,
                       uint32_t local_idx, SampleScratch& scratch);
  /// Records `neighbors` (with their `edge_idxs`, null when the sampler
  /// carries none), selected along `edge` from the node of local index
  /// `local_idx` at recursion depth `depth`, and expands them.
  absl::Status ExpandNeighbors(const Sampler& sampler, const SamplingPlan::Edge& edge,
                               const std::vector<uint64_t>& neighbors,
                               const std::vector<uint64_t>* edge_idxs, uint32_t local_idx,
                               int64_t timestamp, bool has_timestamp, int64_t masked_edge_idx,
                               int32_t depth, SampleScratch& scratch);
  /// ExpandNeighbors for neighbours whose plan node has only leaves below
  /// it (DrawsAhead): gives the same result and draws, in the same order.
  absl::Status ExpandLeafParents(const Sampler& sampler, const SamplingPlan::Edge& edge,
                                 const std::vector<uint64_t>& neighbors,
                                 const std::vector<uint64_t>* edge_idxs, uint32_t local_idx,
                                 int32_t child_depth, SampleScratch& scratch);

  /// The current seed's generator, the one given to Append.
  MersenneTwister64* rng_ = nullptr;
};

}  // namespace vorl::sampling::in_memory_sampler

#endif  // VORL_SRC_SAMPLING_SAMPLE_BUILDER_H_
