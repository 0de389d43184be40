/*
 * Finds, for each edge set, the edges whose source and target both appear in the caller's node
 * lists, and reports their ends as positions in those lists. Create checks the edge arrays once
 * and indexes each edge set by target; after that the indexes are only read. Each Find call first
 * maps listed nodes to positions, then cuts the target lists into pieces that threads search into
 * separate buffers, and finally sums the counts into offsets and copies the buffers out. Output
 * order follows piece order, so it does not depend on which thread ran what.
 */
#include "vorl/src/sampling/induced_edges.h"

#include <algorithm>
#include <atomic>
#include <latch>
#include <limits>
#include <optional>
#include <utility>

#include "absl/strings/str_cat.h"
#include "vorl/src/util/status_macros.h"

namespace vorl::sampling::in_memory_sampler {
namespace {

// Targets per piece: enough that claiming a piece costs nothing next to
// walking its blocks, few enough that the threads finish close together.
constexpr uint64_t kTargetsPerPiece = 1024;

// Calls with fewer targets than this run on the calling thread alone: waking
// a worker costs about what walking this many blocks does.
constexpr uint64_t kMinTargetsForThreads = 4 * kTargetsPerPiece;

// Sources are looked up at random in the position map; asking for a slot
// this many entries ahead hides most of its cache miss. Block starts are
// asked for as many targets ahead.
constexpr uint64_t kPrefetchDistance = 8;

// Positions are stored 32 bits wide (half the map and buffer bytes).
constexpr uint64_t kMaxListed = std::numeric_limits<uint32_t>::max();

// Reports the first bad entry only. Create runs this on both ends before it builds an index from
// them.
absl::Status CheckEnds(Int64View nodes, uint64_t num_nodes, size_t edgeset, const char* row) {
  for (size_t i = 0; i < nodes.size; ++i) {
    const int64_t node = nodes[i];
    if (node < 0 || static_cast<uint64_t>(node) >= num_nodes) {
      return absl::InvalidArgumentError(
          absl::StrCat("edge_sets[", edgeset, "]: ", row, "[", i, "] = ", node,
                       " is out of bounds: the node set has ", num_nodes, " nodes"));
    }
  }
  return absl::OkStatus();
}

}  // namespace

absl::StatusOr<std::unique_ptr<InducedEdgeFinder>> InducedEdgeFinder::Create(
    absl::Span<const uint64_t> nodeset_sizes, absl::Span<const InducedEdgeSetArrays> edge_sets,
    int num_threads) {
  std::vector<EdgeSet> built;
  built.reserve(edge_sets.size());
  for (size_t s = 0; s < edge_sets.size(); ++s) {
    const InducedEdgeSetArrays& arrays = edge_sets[s];
    // Must come before the sizes are read below, since these numbers index nodeset_sizes directly.
    for (const size_t nodeset : {arrays.source_nodeset, arrays.target_nodeset}) {
      if (nodeset >= nodeset_sizes.size()) {
        return absl::InvalidArgumentError(
            absl::StrCat("edge_sets[", s, "] names node set ", nodeset, " of ",
                         nodeset_sizes.size()));
      }
    }
    if (arrays.sources.size != arrays.targets.size) {
      return absl::InvalidArgumentError(
          absl::StrCat("edge_sets[", s, "] has ", arrays.sources.size, " sources and ",
                       arrays.targets.size, " targets"));
    }
    const uint64_t num_sources = nodeset_sizes[arrays.source_nodeset];
    const uint64_t num_targets = nodeset_sizes[arrays.target_nodeset];
    RETURN_IF_ERROR(CheckEnds(arrays.sources, num_sources, s, "sources"));
    RETURN_IF_ERROR(CheckEnds(arrays.targets, num_targets, s, "targets"));
    // Keyed by target: a listed target's block holds every source it could
    // have among the listed nodes, edge indexes beside them.
    ASSIGN_OR_RETURN(AdjacencyIndex index,
                     BuildIndexWithEdgeIdxs(arrays.sources, arrays.targets, std::nullopt,
                                            /*reversed=*/true, num_sources, num_targets));
    // Appended in input order, so entry s here, piece.edgeset and (*out)[s] in Find all mean the
    // caller's edge_sets[s].
    built.push_back({std::move(index), arrays.source_nodeset, arrays.target_nodeset});
  }
  return std::unique_ptr<InducedEdgeFinder>(new InducedEdgeFinder(
      std::vector<uint64_t>(nodeset_sizes.begin(), nodeset_sizes.end()), std::move(built),
      num_threads));
}

// Members initialise in declaration order, so nodeset_sizes_ has to be declared ahead of
// has_edges_ and position_of_, which read its size after the parameter was moved from. A thread
// count of zero or less becomes 1, which keeps num_threads_ - 1 from going negative in RunPieces.
InducedEdgeFinder::InducedEdgeFinder(std::vector<uint64_t> nodeset_sizes,
                                     std::vector<EdgeSet> edge_sets, int num_threads)
    : nodeset_sizes_(std::move(nodeset_sizes)),
      edge_sets_(std::move(edge_sets)),
      has_edges_(nodeset_sizes_.size(), false),
      num_threads_(std::max(num_threads, 1)),
      position_of_(nodeset_sizes_.size()) {
  for (const EdgeSet& edges : edge_sets_) {
    has_edges_[edges.source_nodeset] = true;
    has_edges_[edges.target_nodeset] = true;
  }
}

// Rebuilds the node-to-position maps for one call: the list [7, 3, 7] gives 7 -> 0 and 3 -> 1. An
// error can leave some maps half filled or holding an earlier call's nodes; that does no harm,
// because Find then stops and the next call clears each map before filling it.
absl::Status InducedEdgeFinder::MapPositions(absl::Span<const Int64View> node_idxs) {
  if (node_idxs.size() != nodeset_sizes_.size()) {
    return absl::InvalidArgumentError(absl::StrCat("node_idxs has ", node_idxs.size(),
                                                   " lists for ", nodeset_sizes_.size(),
                                                   " node sets"));
  }
  for (size_t n = 0; n < node_idxs.size(); ++n) {
    const Int64View nodes = node_idxs[n];
    // Keeps both narrowing casts lossless: the source position stored below and the target
    // position written in FindInPiece.
    if (nodes.size > kMaxListed) {
      return absl::InvalidArgumentError(absl::StrCat("node_idxs[", n, "] lists ", nodes.size,
                                                     " nodes, more than ", kMaxListed));
    }
    StampedHashMap<uint32_t>& positions = position_of_[n];
    positions.Clear();
    for (size_t i = 0; i < nodes.size; ++i) {
      const int64_t node = nodes[i];
      // Checked even for node sets without edges. FindInPiece relies on it when it reads
      // source_blocks at node and node + 1 unchecked.
      if (node < 0 || static_cast<uint64_t>(node) >= nodeset_sizes_[n]) {
        return absl::InvalidArgumentError(
            absl::StrCat("node_idxs[", n, "][", i, "] = ", node,
                         " is out of bounds: the node set has ", nodeset_sizes_[n], " nodes"));
      }
      // Node sets that no edge set touches need no positions; a node
      // listed again keeps its first.
      if (has_edges_[n]) {
        positions.TryEmplace(static_cast<uint64_t>(node), static_cast<uint32_t>(i));
      }
    }
  }
  return absl::OkStatus();
}

// Runs on several threads at once: it only reads the indexes and maps, and writes nothing but its
// own buffer. Two passes over the targets: the first adds up degrees to bound the output, the
// second looks up each source and keeps the hits.
void InducedEdgeFinder::FindInPiece(const Piece& piece, absl::Span<const Int64View> node_idxs,
                                    PieceBuffer* buffer) const {
  const EdgeSet& edges = edge_sets_[piece.edgeset];
  const AdjacencyIndex& index = edges.by_target;
  const Int64View targets = node_idxs[edges.target_nodeset];
  const StampedHashMap<uint32_t>& positions = position_of_[edges.source_nodeset];
  // Sized for every source of every target, so that filling never grows.
  uint64_t most = 0;
  for (uint64_t t = piece.begin; t < piece.end; ++t) {
    if (t + 2 * kPrefetchDistance < piece.end) {
      index.PrefetchBlockStart(static_cast<uint64_t>(targets[t + 2 * kPrefetchDistance]));
    }
    most += index.Degree(static_cast<uint64_t>(targets[t]));
  }
  // Buffers grow but do not shrink, so their size says nothing about this piece; entries from
  // `count` on may be left over from earlier calls.
  if (buffer->sources.size() < most) {
    buffer->sources.resize(most);
    buffer->targets.resize(most);
    buffer->edge_idxs.resize(most);
  }
  uint32_t* const sources_out = buffer->sources.data();
  uint32_t* const targets_out = buffer->targets.data();
  int64_t* const edge_idxs_out = buffer->edge_idxs.data();
  uint64_t count = 0;
  // Both Visit calls sit outside the loops, so the element types are settled once per piece and
  // not once per edge.
  index.target_node_idxs.Visit([&](auto entries) {
    index.edge_idxs.Visit([&](auto entry_edge_idxs) {
      for (uint64_t t = piece.begin; t < piece.end; ++t) {
        // The block starts are in the cache since the count above.
        if (t + kPrefetchDistance < piece.end) {
          index.PrefetchBlock(static_cast<uint64_t>(targets[t + kPrefetchDistance]));
        }
        const auto node = static_cast<uint64_t>(targets[t]);
        // With source_blocks = [0, 2, 5], node 1 owns entries 2, 3 and 4; equal neighbours mean a
        // target without edges.
        const uint64_t begin = index.source_blocks[node];
        const uint64_t end = index.source_blocks[node + 1];
        for (uint64_t e = begin; e < end; ++e) {
          if (e + kPrefetchDistance < end) positions.Prefetch(entries[e + kPrefetchDistance]);
          const uint32_t* source = positions.Get(entries[e]);
          // The source is not among the listed nodes, so the edge is dropped.
          if (source == nullptr) continue;
          sources_out[count] = *source;
          // `t` counts from the start of the whole target list, not of the piece, so pieces can be
          // joined without adjusting it.
          targets_out[count] = static_cast<uint32_t>(t);
          edge_idxs_out[count] = static_cast<int64_t>(entry_edge_idxs[e]);
          ++count;
        }
      }
    });
  });
  buffer->count = count;
}

// Calls work(i) once for each i below count and returns when all are done. The calling thread
// takes part, so 3 pieces with num_threads_ = 8 use min(7, 2) = 2 helpers.
void InducedEdgeFinder::RunPieces(size_t count, bool threaded,
                                  const std::function<void(size_t)>& work) {
  const size_t helpers =
      threaded ? std::min<size_t>(num_threads_ - 1, count > 0 ? count - 1 : 0) : 0;
  if (helpers == 0) {
    for (size_t i = 0; i < count; ++i) work(i);
    return;
  }
  // Created at the first call that needs helpers, then kept. Find holds mutex_ here, so two calls
  // cannot both create it.
  if (pool_ == nullptr) pool_ = std::make_unique<util::concurrency::ThreadPool>(num_threads_ - 1);
  std::atomic<size_t> next{0};
  const auto claim_pieces = [&] {
    // A helper that starts late draws a number of at least `count` and leaves without working.
    for (size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) work(i);
  };
  // The helpers read `next` and `work` on this frame: wait for all of them,
  // not only for the pieces.
  std::latch helpers_done(static_cast<std::ptrdiff_t>(helpers));
  for (size_t h = 0; h < helpers; ++h) {
    pool_->Schedule([&] {
      claim_pieces();
      helpers_done.count_down();
    });
  }
  claim_pieces();
  // Also makes the helpers' writes visible to this thread, which reads the buffer counts next.
  helpers_done.wait();
}

absl::Status InducedEdgeFinder::Find(absl::Span<const Int64View> node_idxs,
                                     std::vector<InducedEdges>* out) {
  // Held for the whole call, because the maps, pieces and buffers are shared members; concurrent
  // calls run one after another.
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns before `out` is touched, so a rejected call leaves the caller's old results in place.
  RETURN_IF_ERROR(MapPositions(node_idxs));
  pieces_.clear();
  uint64_t num_targets = 0;
  for (size_t s = 0; s < edge_sets_.size(); ++s) {
    const uint64_t size = node_idxs[edge_sets_[s].target_nodeset].size;
    num_targets += size;
    // 2500 targets give [0, 1024), [1024, 2048) and [2048, 2500); an empty list gives no piece.
    for (uint64_t begin = 0; begin < size; begin += kTargetsPerPiece) {
      pieces_.push_back({s, begin, std::min(size, begin + kTargetsPerPiece)});
    }
  }
  // Done before any thread starts, since a resize during the search would move buffers in use.
  if (buffers_.size() < pieces_.size()) buffers_.resize(pieces_.size());
  const bool threaded = num_targets >= kMinTargetsForThreads;
  RunPieces(pieces_.size(), threaded,
            [&](size_t i) { FindInPiece(pieces_[i], node_idxs, &buffers_[i]); });

  // Clearing first drops the previous results, so the sums below do not add to old edge counts.
  out->clear();
  out->resize(edge_sets_.size());
  // Running sum per edge set: counts 5, 0 and 7 give offsets 0, 5 and 5, and num_edges = 12.
  for (size_t i = 0; i < pieces_.size(); ++i) {
    InducedEdges& edges = (*out)[pieces_[i].edgeset];
    buffers_[i].offset = edges.num_edges;
    edges.num_edges += buffers_[i].count;
  }
  for (InducedEdges& edges : *out) {
    // One block holds all sources, then all targets. It starts uninitialised; the copies below
    // fill every slot, as the offsets leave no gaps.
    edges.adjacency = std::make_unique_for_overwrite<int64_t[]>(2 * edges.num_edges);
    edges.edge_idxs = std::make_unique_for_overwrite<int64_t[]>(edges.num_edges);
  }
  // Needs the final num_edges, which is where the targets half begins: with 12 edges, a piece at
  // offset 5 writes sources from 5 and targets from 17. The ranges of different pieces do not
  // overlap, so no lock is needed.
  RunPieces(pieces_.size(), threaded, [&](size_t i) {
    const PieceBuffer& buffer = buffers_[i];
    InducedEdges& edges = (*out)[pieces_[i].edgeset];
    int64_t* const sources = edges.adjacency.get() + buffer.offset;
    int64_t* const targets = edges.adjacency.get() + edges.num_edges + buffer.offset;
    std::copy_n(buffer.sources.data(), buffer.count, sources);
    std::copy_n(buffer.targets.data(), buffer.count, targets);
    std::copy_n(buffer.edge_idxs.data(), buffer.count, edges.edge_idxs.get() + buffer.offset);
  });
  return absl::OkStatus();
}

}  // namespace vorl::sampling::in_memory_sampler
