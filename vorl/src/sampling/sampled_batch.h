// SampledBatch: the neighbourhoods of a whole batch of seeds as flat int64
// arrays, the core form of what Sampler.SampleBatch returns (the binding
// hands every buffer to NumPy without copying).
//
// Layout, per-seed mode (the disjoint union of the neighbourhoods that
// Sample gives for the same seeds):
//  * nodesets[i].node_idxs: node indexes of the graph; seed k's nodes form
//    the block [seed_offsets[k], seed_offsets[k + 1]), blocks in seed order,
//    each in the seed's local index order.
//  * edgesets[s].adjacency: 2 x num_edges, row-major: row 0 holds positions
//    in the source node set's node_idxs, row 1 in the target's (batch
//    numbering); seed k's edges form a block as for nodes.
//  * edgesets[s].edge_idxs: when the sampler carries edge indexes, the
//    edge index (column in the graph's adjacency array of s) of each
//    adjacency column; no data otherwise.
//  * every seed_offsets has num_seeds + 1 entries, the first 0, the last
//    the array's length.
// Shared mode: one neighbourhood for all seeds; seed_offsets are absent
// (null data) and num_per_hop counts what each hop added (see
// shared_batch.h).
//
// Buffers are allocated once, at their final size, without being zeroed:
// whoever fills a batch writes every entry.
#ifndef VORL_SRC_SAMPLING_SAMPLED_BATCH_H_
#define VORL_SRC_SAMPLING_SAMPLED_BATCH_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace vorl::sampling::in_memory_sampler {

/// An int64 array of fixed size that owns its memory.
struct Int64Buffer {
  /// A buffer of `size` values left unwritten. Throws std::bad_alloc when
  /// the memory is not there.
  static Int64Buffer Uninitialized(size_t size) {
    return Int64Buffer{std::make_unique_for_overwrite<int64_t[]>(size), size};
  }

  std::unique_ptr<int64_t[]> data;
  size_t size = 0;
};

struct SampledBatch {
  struct NodeSet {
    /// Sampled node indexes; position = batch index.
    Int64Buffer node_idxs;
    /// Per-seed mode: block boundaries; shared mode: no data.
    Int64Buffer seed_offsets;
    /// Shared mode: nodes first reached at hop h, for h = 0 .. num_hops.
    std::vector<int64_t> num_per_hop;
  };

  struct EdgeSet {
    /// 2 x num_edges, row-major.
    Int64Buffer adjacency;
    size_t num_edges = 0;
    /// num_edges edge indexes, or no data (see the top comment).
    Int64Buffer edge_idxs;
    /// Per-seed mode: block boundaries; shared mode: no data.
    Int64Buffer seed_offsets;
    /// Shared mode: edges sampled at hop h + 1, for h = 0 .. num_hops - 1.
    std::vector<int64_t> num_per_hop;
  };

  size_t num_seeds = 0;
  bool shared = false;
  /// One entry per node set / edge set of the sampler, in index order.
  std::vector<NodeSet> nodesets;
  std::vector<EdgeSet> edgesets;
};

}  // namespace vorl::sampling::in_memory_sampler

#endif  // VORL_SRC_SAMPLING_SAMPLED_BATCH_H_
