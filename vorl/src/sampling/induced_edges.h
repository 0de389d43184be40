// InducedEdgeFinder: the edges of a graph among given nodes, for every edge
// set at once: the edges of the subgraph the nodes induce (PyG's
// subgraph_type="induced"), numbered by the nodes' positions in the lists
// given, with the graph's edge behind each.
//
// Use it where a sampler's batch names its nodes and the caller wants all
// the edges between them rather than the sampled ones. The finder holds,
// per edge set, an index keyed by the edge set's target side (each target's
// sources with their edge indexes beside them, as the sampler's indexes
// store them); a call looks up every source of every listed target in a
// hash map of the listed source nodes, so its cost follows the in-degrees
// of the listed targets, not the size of the graph.
//
// Guarantees of Find, for edge set s (source side node set a, target side b):
//  * out[s] lists every edge j of s with sources[j] in node_idxs[a] and
//    targets[j] in node_idxs[b], once (parallel edges each once), as
//    (position of its source in node_idxs[a], position of its target in
//    node_idxs[b]) with its edge index j;
//  * in the order of the targets' positions, and for one target in the
//    index's block order: ascending source node index, parallel edges in
//    edge index order (the order PyG's induced subgraphs list them in).
//  * a node listed more than once is named, as a source, by its first
//    position, and gets its edges as a target at each of its positions (as
//    PyG's sampler treats a seed given twice).
// Requires: every node index is below its node set's size (Find checks).
//
// Thread safety: Find may be called from any thread; calls run one at a time
// (they share the finder's scratch, guarded by `mutex_`) and use up to the
// finder's thread count, the calling thread included. The indexes are
// read-only after Create. No Python is touched; the binding releases the
// interpreter lock around Find.
//
// Hot path: no allocation per edge. Each piece of targets is sized for the
// sum of its targets' in-degrees (an upper bound on what it finds) in a
// buffer the finder keeps across calls, filled, then copied into the
// result's arrays at its offset; the hash maps keep their tables.
//
//   ASSIGN_OR_RETURN(auto finder, InducedEdgeFinder::Create(sizes, edge_sets, 4));
//   std::vector<InducedEdges> edges;
//   RETURN_IF_ERROR(finder->Find({paper_idxs, author_idxs}, &edges));
#ifndef VORL_SRC_SAMPLING_INDUCED_EDGES_H_
#define VORL_SRC_SAMPLING_INDUCED_EDGES_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/types/span.h"
#include "vorl/src/sampling/adjacency_index.h"
#include "vorl/src/sampling/stamped_hash_map.h"
#include "vorl/src/util/concurrency/thread_pool.h"
#include "vorl/src/util/default_init_allocator.h"
#include "vorl/src/util/strided_view.h"

namespace vorl::sampling::in_memory_sampler {

/// One edge set as the finder is built from it.
struct InducedEdgeSetArrays {
  /// Row 0 of the edge set's adjacency: the source node of each edge.
  Int64View sources;
  /// Row 1: the target node of each edge (as many as `sources`).
  Int64View targets;
  /// Node set (a position in Create's `nodeset_sizes`) of the source side.
  size_t source_nodeset = 0;
  /// Node set of the target side.
  size_t target_nodeset = 0;
};

/// The edges Find gives for one edge set, in arrays it hands over.
struct InducedEdges {
  /// Number of edges found.
  uint64_t num_edges = 0;
  /// 2 * num_edges values: the sources' positions (row 0), then the
  /// targets' positions (row 1), as a C-order (2, num_edges) array.
  std::unique_ptr<int64_t[]> adjacency;
  /// num_edges values: each edge's column in the edge set's adjacency.
  std::unique_ptr<int64_t[]> edge_idxs;
};

class InducedEdgeFinder {
 public:
  /// Builds the finder of a graph with node sets of `nodeset_sizes` nodes and
  /// `edge_sets` (read during the call only), running Find on up to
  /// `num_threads` threads (below 2: the calling thread alone). Fails when an
  /// edge set names a node set out of range or holds a node index out of its
  /// node set's range (the message names the edge set by its position).
  static absl::StatusOr<std::unique_ptr<InducedEdgeFinder>> Create(
      absl::Span<const uint64_t> nodeset_sizes, absl::Span<const InducedEdgeSetArrays> edge_sets,
      int num_threads);

  InducedEdgeFinder(const InducedEdgeFinder&) = delete;
  InducedEdgeFinder& operator=(const InducedEdgeFinder&) = delete;

  /// Fills `out` with one InducedEdges per edge set (file comment) among
  /// the nodes of `node_idxs` (one list per node set). Fails with
  /// InvalidArgument, leaving `out` unspecified, when the lists are not one
  /// per node set, or a list holds a node index out of range.
  absl::Status Find(absl::Span<const Int64View> node_idxs, std::vector<InducedEdges>* out)
      ABSL_LOCKS_EXCLUDED(mutex_);

  size_t num_nodesets() const { return nodeset_sizes_.size(); }
  size_t num_edgesets() const { return edge_sets_.size(); }

 private:
  /// One edge set as Find reads it.
  struct EdgeSet {
    /// Keyed by target node: each block lists the target's source nodes,
    /// ascending, with their edge indexes beside them.
    AdjacencyIndex by_target;
    size_t source_nodeset = 0;
    size_t target_nodeset = 0;
  };

  /// Targets [begin, end) (positions in the target side's list) of one edge
  /// set: the unit of work a thread claims.
  struct Piece {
    size_t edgeset = 0;
    uint64_t begin = 0;
    uint64_t end = 0;
  };

  /// What one piece found, kept across calls (sized, not freed).
  struct PieceBuffer {
    util::UninitVector<uint32_t> sources;
    util::UninitVector<uint32_t> targets;
    util::UninitVector<int64_t> edge_idxs;
    /// Edges found by the current call.
    uint64_t count = 0;
    /// Where they go in their edge set's result.
    uint64_t offset = 0;
  };

  InducedEdgeFinder(std::vector<uint64_t> nodeset_sizes, std::vector<EdgeSet> edge_sets,
                    int num_threads);

  /// Checks every list and fills the position maps of the node sets that
  /// some edge set joins.
  absl::Status MapPositions(absl::Span<const Int64View> node_idxs)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  /// Finds the edges of `piece` into `buffer`.
  void FindInPiece(const Piece& piece, absl::Span<const Int64View> node_idxs,
                   PieceBuffer* buffer) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  /// Runs `work(i)` for every i < count: on the calling thread alone, or
  /// when `threaded` with the pool's workers too, each claiming the next
  /// piece left.
  void RunPieces(size_t count, bool threaded, const std::function<void(size_t)>& work)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  /// Node count of each node set; read-only after construction.
  const std::vector<uint64_t> nodeset_sizes_;
  /// Read-only after construction.
  const std::vector<EdgeSet> edge_sets_;
  /// Whether some edge set joins node set n (which then needs positions);
  /// read-only after construction.
  std::vector<bool> has_edges_;
  const int num_threads_;

  /// Held for the whole of a Find.
  std::mutex mutex_;
  /// Workers that help the calling thread (num_threads_ - 1); made by the
  /// first call large enough to use them.
  std::unique_ptr<util::concurrency::ThreadPool> pool_ ABSL_GUARDED_BY(mutex_);
  /// Per node set: node index to its position in the call's list. Written
  /// by MapPositions, then only read (by any thread of the call).
  std::vector<StampedHashMap<uint32_t>> position_of_ ABSL_GUARDED_BY(mutex_);
  std::vector<Piece> pieces_ ABSL_GUARDED_BY(mutex_);
  /// One per piece; piece i writes only buffers_[i].
  std::vector<PieceBuffer> buffers_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace vorl::sampling::in_memory_sampler

#endif  // VORL_SRC_SAMPLING_INDUCED_EDGES_H_
