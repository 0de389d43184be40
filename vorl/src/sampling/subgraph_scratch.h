// SubGraphScratch: the working state of subgraph builds on one thread: which
// nodes of each node set the graph being built holds (with their local
// indexes) and at which plan steps each has been expanded. NodeSetMarks
// holds that state for one node set.
//
// Storage follows the node set's size. Per-node arrays indexed by node
// (dense marks) are the fastest lookup while they stay in cache, but they
// cost memory, and zeroing, for every node of the node set on every thread,
// however small the graph: at 10^8 nodes seconds and gigabytes per thread
// for a graph of a few dozen nodes. Stamped hash maps (node -> local index,
// and per plan step the set of nodes expanded there) cost per node reached
// instead. Measured per node touched: dense marks take about half the time
// of the maps up to about 1 MiB of arrays, break even near 4 MiB, and are 3
// to 8 times slower from 30 MiB on, where every touch misses the cache. So a
// node set keeps dense marks only when they fit in kDenseMarksMaxBytes, and
// hash maps otherwise. Both are reused from graph to graph without clearing:
// dense entries count only when their stamp equals the scratch's current
// generation, and the maps clear in O(1). The choice changes no result:
// both give every node the same local index and expand the same (node,
// step) pairs.
//
// Lifetime: a thread's scratch is created on first use and kept for every
// later build, for any sampler. When it grows, it remembers the sampler it
// grew for; a build that finds that sampler gone drops the scratch and
// starts afresh, so capacity that no live sampler needed is released at the
// thread's next build (and with the thread: a sampler's pool threads end
// with the sampler).
//
// Thread safety: none; each thread has its own scratch and runs one build
// at a time.
//
//   SubGraphScratch& scratch = ThisThreadSubGraphScratch();
//   scratch.StartGraph(sampler);  // then marks via scratch.per_node_set[i]
//   ...
//   scratch.FinishGraph(sampler);
#ifndef VORL_SRC_SAMPLING_SUBGRAPH_SCRATCH_H_
#define VORL_SRC_SAMPLING_SUBGRAPH_SCRATCH_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "vorl/src/sampling/sampler.h"
#include "vorl/src/sampling/stamped_hash_map.h"

namespace vorl::sampling::in_memory_sampler {

/// Largest per-thread dense marks of one node set, in bytes. Above it the
/// node set's marks are hash maps.
inline constexpr uint64_t kDenseMarksMaxBytes = uint64_t{1} << 20;

/// Whether a node set of `num_nodes` nodes under a plan of `num_steps` steps
/// keeps dense marks.
bool UseDenseMarks(uint64_t num_nodes, uint64_t num_steps);

// The nodes of one node set in the graph being built. Between StartGraph
// calls it answers for one graph; entries of earlier graphs never show.
class NodeSetMarks {
 public:
  /// Empties the marks for a new graph over a node set of `num_nodes` nodes
  /// and a plan of `num_steps` steps. `generation` is the scratch's stamp of
  /// the new graph, newer than any stamp stored so far.
  void StartGraph(uint64_t num_nodes, uint64_t num_steps, uint64_t generation);

  /// Adds `node` with local index `local` unless it is already in the
  /// graph. Returns its local index and whether it was added.
  std::pair<uint32_t, bool> TryAdd(uint64_t node, uint32_t local) {
    if (dense_) {
      if (node_stamp_[node] != generation_) {
        node_stamp_[node] = generation_;
        local_idx_[node] = local;
        return {local, true};
      }
      return {local_idx_[node], false};
    }
    return local_idxs_.TryEmplace(node, local);
  }

  /// Adds `node` with local index `local`, replacing the local index of a
  /// node already in the graph (a seed given twice).
  void Assign(uint64_t node, uint32_t local) {
    if (dense_) {
      node_stamp_[node] = generation_;
      local_idx_[node] = local;
    } else {
      local_idxs_.InsertOrAssign(node, local);
    }
  }

  /// Local index of `node`, which must be in the graph.
  uint32_t LocalIdx(uint64_t node) const {
    return dense_ ? local_idx_[node] : *local_idxs_.Get(node);
  }

  /// Marks `node` as expanded at plan step `step`; returns whether it was
  /// not yet.
  bool MarkExpanded(uint64_t node, int32_t step) {
    if (dense_) {
      uint64_t& stamp = step_stamp_[node * stride_ + static_cast<uint64_t>(step)];
      const bool first = stamp != generation_;
      stamp = generation_;
      return first;
    }
    return expanded_at_step_[step].Insert(node);
  }

  /// Sets every dense stamp to 0, for a generation counter that wrapped.
  void ForgetStamps();

  /// Bytes held, kept from graph to graph.
  size_t MemoryBytes() const;

 private:
  /// Whether this graph uses the arrays below rather than the maps.
  bool dense_ = false;
  /// Stamp of the graph being built (dense marks only).
  uint64_t generation_ = 0;
  /// Dense: per node, equals generation_ when the node is in the graph.
  std::vector<uint64_t> node_stamp_;
  /// Dense: per node, its local index, valid when node_stamp_ is current.
  std::vector<uint32_t> local_idx_;
  /// Dense: per (node, step) at node * stride_ + step, equals generation_
  /// when the node has been expanded at that step.
  std::vector<uint64_t> step_stamp_;
  /// Dense: the plan's num_steps when the arrays were last sized.
  uint64_t stride_ = 0;
  /// Hashed: node -> local index.
  StampedHashMap<uint32_t> local_idxs_;
  /// Hashed: per plan step, the nodes expanded there.
  std::vector<StampedHashMap<bool>> expanded_at_step_;
};

struct SubGraphScratch {
  /// Readies the scratch for a new graph of `sampler`: drops it if the
  /// sampler it last grew for is gone, sizes it, and takes a new generation.
  void StartGraph(const Sampler& sampler);
  /// Records `sampler` as the one the scratch grew for, if it grew since
  /// StartGraph. Called after every build, failed ones included.
  void FinishGraph(const Sampler& sampler);
  /// Bytes held, kept from graph to graph.
  size_t MemoryBytes() const;

  /// One entry per node set of the largest sampler built for so far.
  std::vector<NodeSetMarks> per_node_set;
  /// Stamp of the graph being built; 0 on a new scratch.
  uint64_t generation = 0;
  /// Selected neighbours, one buffer per plan depth (a hop's buffer is still
  /// being walked while deeper hops select).
  std::vector<std::vector<uint64_t>> neighbors_by_depth;
  /// MemoryBytes() after the build that last grew the scratch.
  size_t grown_bytes = 0;
  /// The sampler of that build; the scratch is dropped once it expires.
  std::weak_ptr<const void> grown_for;
};

/// The calling thread's scratch, created on first use, living as long as the
/// thread.
SubGraphScratch& ThisThreadSubGraphScratch();

}  // namespace vorl::sampling::in_memory_sampler

#endif  // VORL_SRC_SAMPLING_SUBGRAPH_SCRATCH_H_
