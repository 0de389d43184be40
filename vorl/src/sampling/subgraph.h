// Subgraph extraction: graphs grown from seed nodes along a sampler's plan.
//
// From each seed, every plan edge selects up to its hop_width neighbours
// through the adjacency index of its edge set in its direction, recursively
// down the plan tree, depth first. The result is not an induced subgraph: it
// holds exactly the nodes and edges that expansion reaches.
//
// Guarantees of a built SubGraphResult:
//  * `nodes` has one vector per node set of the sampler and `edges` one set
//    per edge set, empty ones included.
//  * A reached node is listed once in its node set, numbered in order of
//    first discovery (only a seed given twice is listed twice); its position
//    is its local index.
//  * Every traversed edge is recorded once, as (local index in the edge
//    set's source node set, local index in its target node set), whichever
//    direction the plan walked it; pairs are kept sorted.
//  * Every (node, plan step) pair is expanded at most once per graph.
//
// Thread safety: a build only reads the sampler and writes its own result,
// its own generator and the scratch of the thread it runs on
// (SubGraphScratch), so builds on different threads never share state.
//
//   SubGraphResult result;
//   RETURN_IF_ERROR(sampler.SubGraph({4, 7}, &result));
//   // result.nodes[root nodeset] starts with 4, 7.
#ifndef VORL_SRC_SAMPLING_SUBGRAPH_H_
#define VORL_SRC_SAMPLING_SUBGRAPH_H_

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "absl/container/btree_set.h"
#include "absl/status/status.h"
#include "absl/types/span.h"
#include "vorl/src/sampling/sampler.h"

namespace vorl::sampling::in_memory_sampler {

/// An edge of a subgraph: (source-side local index, target-side local index).
using LocalEdge = std::pair<uint32_t, uint32_t>;

struct SubGraphResult {
  /// Per node set (sampler order): node indexes in local index order.
  std::vector<std::vector<uint64_t>> nodes;
  /// Per edge set (sampler order): the recorded edges, ascending, unique.
  std::vector<absl::btree_set<LocalEdge>> edges;
};

// Per-thread scratch of subgraph builds, reused by every build on its thread
// (for any sampler) without clearing: each build takes a new `generation`,
// and an entry counts only when its stamp equals the current generation.
// Entries therefore never hold a generation newer than the current one, so
// resizing for another sampler (which may change the layout of step_stamp)
// cannot make stale entries look current.
struct SubGraphScratch {
  struct NodeSetScratch {
    /// Per node: equals `generation` when the node is in the graph being built.
    std::vector<uint64_t> node_stamp;
    /// Per node: its local index, valid when node_stamp equals `generation`.
    std::vector<uint32_t> local_idx;
    /// Per (node, step), node-major at node * stride + step: equals
    /// `generation` when the node has been expanded at that step.
    std::vector<uint64_t> step_stamp;
    /// The plan's num_steps when the arrays were last sized.
    uint64_t stride = 0;
  };

  /// One entry per node set of the sampler last built for.
  std::vector<NodeSetScratch> per_node_set;
  /// Stamp of the graph being built; 0 on a new thread.
  uint64_t generation = 0;
  /// Selected neighbours, one buffer per plan depth (a hop's buffer is still
  /// being walked while deeper hops select), sized once per build.
  std::vector<std::vector<uint64_t>> neighbors_by_depth;
};

/// The calling thread's scratch, created on first use, living as long as the
/// thread.
SubGraphScratch& ThisThreadSubGraphScratch();

/// Fills `result` with the graph grown from `seeds` (node indexes of the
/// plan root's node set) together, using the calling thread's scratch and
/// drawing random selections from `rng`. Fails before touching any scratch
/// when a seed is not below the root node set's size, and otherwise with the
/// first error of an expansion.
absl::Status BuildSubGraph(const Sampler& sampler, absl::Span<const uint64_t> seeds,
                           std::mt19937_64* rng, SubGraphResult* result);

}  // namespace vorl::sampling::in_memory_sampler

#endif  // VORL_SRC_SAMPLING_SUBGRAPH_H_
