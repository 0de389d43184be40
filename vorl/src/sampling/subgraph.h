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
// (SubGraphScratch, subgraph_scratch.h), so builds on different threads
// never share state. A build's time and memory follow the graph it builds,
// not the sizes of the node sets.
//
//   SubGraphResult result;
//   RETURN_IF_ERROR(sampler.SubGraph({4, 7}, &result));
//   // result.nodes[root nodeset] starts with 4, 7.
#ifndef VORL_SRC_SAMPLING_SUBGRAPH_H_
#define VORL_SRC_SAMPLING_SUBGRAPH_H_

#include <cstdint>
#include <utility>
#include <vector>

#include "absl/container/btree_set.h"
#include "absl/status/status.h"
#include "absl/types/span.h"
#include "vorl/src/sampling/mersenne_twister.h"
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

/// Fills `result` with the graph grown from `seeds` (node indexes of the
/// plan root's node set) together, using the calling thread's scratch and
/// drawing random selections from `rng`. Fails before touching any scratch
/// when a seed is not below the root node set's size, and otherwise with the
/// first error of an expansion.
absl::Status BuildSubGraph(const Sampler& sampler, absl::Span<const uint64_t> seeds,
                           MersenneTwister64* rng, SubGraphResult* result);

}  // namespace vorl::sampling::in_memory_sampler

#endif  // VORL_SRC_SAMPLING_SUBGRAPH_H_
