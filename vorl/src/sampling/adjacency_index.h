// AdjacencyIndex: the compressed sparse row (CSR) store of one edge set seen
// in one direction, and the selection of neighbours from it.
//
// For every node of the source side the index holds, contiguously, the node
// indexes of its neighbours on the target side, optionally with the timestamp
// of each edge or with the column of each edge in the adjacency array the
// index was built from. It is the only graph storage the samplers read.
//
// Invariants (hold for every index made by the factories below):
//  * source_blocks.size() == number of source nodes + 1, source_blocks[0] == 0,
//    non-decreasing, and source_blocks[k] is the number of edges whose source
//    is smaller than k. The block of source s is [source_blocks[s],
//    source_blocks[s + 1]) in the three parallel arrays.
//  * `timestamps` and `edge_idxs` are empty or have one entry per edge. An
//    index built by BuildAdjacencyIndex carries at most one of them; one
//    built by BuildIndexWithEdgeIdxs always carries edge indexes, and
//    timestamps too when given.
//  * Inside a block, entries are in ascending target order; with timestamps,
//    in ascending (timestamp, target) order. Entries that tie (parallel
//    edges) are in edge index order when the index carries edge indexes.
//  * Every input edge gives exactly one entry (duplicates and self loops
//    included).
//
// Width: the block starts and the target node indexes are stored 32 bits
// wide when every value fits (fewer than 2^32 edges and at most 2^32 target
// nodes), which is what the builder below makes of any practical edge set,
// and 64 bits wide otherwise (and in stored sampler files). Half the bytes
// per entry means fewer cache lines per selection, and a smaller index. Both
// columns of an index have the same width; reads give 64-bit values.
//
// Edge indexes beside targets: BuildIndexWithEdgeIdxs lays each entry's
// edge index right after its target node index in one array ({target,
// edge_idx} pairs of the column width), so that a draw finds both in the
// cache line it reads anyway; `target_node_idxs` and `edge_idxs` then view
// every second value of that array (IndexColumn::Interleaved). Indexes that
// keep edge indexes for masking only (BuildAdjacencyIndex) and stored ones
// keep them in an array of their own.
//
// Storage: the index views its four arrays (spans) and shares ownership of
// whatever holds them through `storage`: the vectors a built index was
// filled into (IndexArrays), or the read-only mapping of the file a stored
// sampler was loaded from. Copies share the storage, which is safe because
// nothing ever writes through the spans; a moved-from index is empty.
//
// Thread safety: an index is immutable once built. Any number of threads may
// call the const selection methods at once, each with its own output vector
// and its own generator.
//
//   ASSIGN_OR_RETURN(AdjacencyIndex index,
//                    BuildAdjacencyIndex(rows, std::nullopt, /*reversed=*/false, n, m,
//                                        /*populate_edge_idxs=*/false));
//   RETURN_IF_ERROR(index.SampleRandomUniform(seed, 10, &neighbors, &rng, kNoMaskedEdge));
#ifndef VORL_SRC_SAMPLING_ADJACENCY_INDEX_H_
#define VORL_SRC_SAMPLING_ADJACENCY_INDEX_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/types/span.h"
#include "vorl/src/util/huge_page_allocator.h"
#include "vorl/src/util/prefetch.h"
#include "vorl/src/util/strided_view.h"

namespace vorl::sampling::in_memory_sampler {

/// The masked-edge argument that masks nothing (-1 as a signed value).
inline constexpr uint64_t kNoMaskedEdge = ~uint64_t{0};

/// The construction record of one edge. The timestamp and edge index fields
/// exist only in the variants that carry them; an index carries one or the
/// other, never both.
template <bool with_timestamp, bool with_edge_idx>
struct Edge;

template <>
struct Edge<false, false> {
  uint64_t source_node_idx;  ///< Node index on the side the index starts from.
  uint64_t target_node_idx;  ///< Node index on the side the index leads to.
};

template <>
struct Edge<true, false> {
  uint64_t source_node_idx;  ///< Node index on the side the index starts from.
  uint64_t target_node_idx;  ///< Node index on the side the index leads to.
  int64_t timestamp;         ///< Time of the edge (signed).
};

template <>
struct Edge<false, true> {
  uint64_t source_node_idx;  ///< Node index on the side the index starts from.
  uint64_t target_node_idx;  ///< Node index on the side the index leads to.
  uint64_t edge_idx;         ///< Column of the edge in its adjacency array.
};

static_assert(sizeof(Edge<true, false>) == 3 * sizeof(uint64_t));
static_assert(sizeof(Edge<false, true>) == 3 * sizeof(uint64_t));

/// An owned array of an index. Selection reads the arrays at random, so
/// large ones are backed by huge pages (huge_page_allocator.h).
template <typename T>
using IndexVector = std::vector<T, util::HugePageAllocator<T>>;

/// The four arrays of an index, owned: what the builders fill and what
/// AdjacencyIndex::FromArrays takes over. `Entry` is the width of the block
/// starts and target node indexes: uint64_t, or uint32_t when they fit.
template <typename Entry>
struct IndexArraysOf {
  IndexVector<Entry> source_blocks;     ///< See AdjacencyIndex::source_blocks.
  /// See AdjacencyIndex::target_node_idxs; with `edge_idxs_beside_targets`,
  /// {target, edge index} pairs, two values per entry.
  IndexVector<Entry> target_node_idxs;
  IndexVector<int64_t> timestamps;      ///< See AdjacencyIndex::timestamps.
  IndexVector<uint64_t> edge_idxs;      ///< See AdjacencyIndex::edge_idxs.
  /// Edge indexes are interleaved into `target_node_idxs` (and `edge_idxs`
  /// is empty).
  bool edge_idxs_beside_targets = false;
};
using IndexArrays = IndexArraysOf<uint64_t>;

/// A pointer to entries stored two values apart: the target node indexes
/// (or edge indexes) of an index whose entries are {target, edge index}
/// pairs. A random-access iterator, so that selection code reads it as it
/// reads a plain pointer.
template <typename T>
class PairedEntries {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = T;
  using difference_type = ptrdiff_t;
  using pointer = const T*;
  using reference = const T&;

  PairedEntries() = default;
  explicit PairedEntries(const T* values) : values_(values) {}

  reference operator*() const { return *values_; }
  reference operator[](difference_type i) const { return values_[2 * i]; }
  PairedEntries& operator++() { values_ += 2; return *this; }
  PairedEntries operator++(int) { PairedEntries old = *this; values_ += 2; return old; }
  PairedEntries& operator--() { values_ -= 2; return *this; }
  PairedEntries& operator+=(difference_type n) { values_ += 2 * n; return *this; }
  PairedEntries& operator-=(difference_type n) { values_ -= 2 * n; return *this; }
  friend PairedEntries operator+(PairedEntries it, difference_type n) { return it += n; }
  friend PairedEntries operator+(difference_type n, PairedEntries it) { return it += n; }
  friend PairedEntries operator-(PairedEntries it, difference_type n) { return it -= n; }
  friend difference_type operator-(PairedEntries a, PairedEntries b) {
    return (a.values_ - b.values_) / 2;
  }
  friend bool operator==(PairedEntries a, PairedEntries b) { return a.values_ == b.values_; }
  friend bool operator!=(PairedEntries a, PairedEntries b) { return a.values_ != b.values_; }
  friend bool operator<(PairedEntries a, PairedEntries b) { return a.values_ < b.values_; }
  friend bool operator>(PairedEntries a, PairedEntries b) { return a.values_ > b.values_; }
  friend bool operator<=(PairedEntries a, PairedEntries b) { return a.values_ <= b.values_; }
  friend bool operator>=(PairedEntries a, PairedEntries b) { return a.values_ >= b.values_; }

  /// Where the entry the iterator points at is stored.
  const T* address() const { return values_; }

 private:
  const T* values_ = nullptr;
};

/// Where the entry `entries` points at is stored, for prefetch hints.
template <typename T>
const T* EntryAddress(const T* entries) { return entries; }
template <typename T>
const T* EntryAddress(PairedEntries<T> entries) { return entries.address(); }

/// A read-only view of one of the columns of an index whose width varies
/// (block starts, target node indexes, interleaved edge indexes): 64 or 32
/// bits per entry, entries next to each other or (Interleaved) every
/// second value of an array of pairs.
class IndexColumn {
 public:
  IndexColumn() = default;
  IndexColumn(absl::Span<const uint64_t> entries)  // NOLINT: a column is a view of either
      : data_(entries.data()), size_(entries.size()), shift_(3), step_shift_(3) {}
  IndexColumn(absl::Span<const uint32_t> entries)  // NOLINT
      : data_(entries.data()), size_(entries.size()), shift_(2), step_shift_(2) {}
  /// The `size` entries at values[0], values[2], values[4], ...
  template <typename T>
  static IndexColumn Interleaved(const T* values, size_t size) {
    IndexColumn column(absl::Span<const T>(values, size));
    ++column.step_shift_;
    return column;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  /// Whether entries are 32 bits wide.
  bool compact() const { return shift_ == 2; }
  /// Whether entries are every second value of an array of pairs.
  bool interleaved() const { return step_shift_ != shift_; }

  uint64_t operator[](size_t i) const {
    const auto* at = static_cast<const char*>(data_) + (i << step_shift_);
    return compact() ? *reinterpret_cast<const uint32_t*>(at)
                     : *reinterpret_cast<const uint64_t*>(at);
  }

  /// Where entry `i` is (or would be) stored; for prefetch hints.
  uintptr_t AddressOf(uint64_t i) const {
    return reinterpret_cast<uintptr_t>(data_) + (static_cast<uintptr_t>(i) << step_shift_);
  }

  /// Calls `f` with the entries at their own width and layout (a const
  /// uint32_t* or a const uint64_t*, or PairedEntries of either when
  /// interleaved), for loops that read many of them: the layout is decided
  /// once instead of per entry.
  template <typename F>
  decltype(auto) Visit(F&& f) const {
    if (interleaved()) {
      if (compact()) return f(PairedEntries<uint32_t>(static_cast<const uint32_t*>(data_)));
      return f(PairedEntries<uint64_t>(static_cast<const uint64_t*>(data_)));
    }
    if (compact()) return f(static_cast<const uint32_t*>(data_));
    return f(static_cast<const uint64_t*>(data_));
  }

  /// The entries of a contiguous 64-bit column; empty for any other.
  absl::Span<const uint64_t> wide() const {
    return compact() || interleaved()
               ? absl::Span<const uint64_t>()
               : absl::MakeConstSpan(static_cast<const uint64_t*>(data_), size_);
  }
  /// The entries of a contiguous 32-bit column; empty for any other.
  absl::Span<const uint32_t> narrow() const {
    return compact() && !interleaved()
               ? absl::MakeConstSpan(static_cast<const uint32_t*>(data_), size_)
               : absl::Span<const uint32_t>();
  }

 private:
  const void* data_ = nullptr;
  size_t size_ = 0;
  /// log2 of the entry width in bytes.
  int shift_ = 3;
  /// log2 of the distance between entries in bytes.
  int step_shift_ = 3;
};

/// A block whose weights differ so much in size that running sums in
/// float64 cannot hold each of them (a weight below 2^-28 of its block's
/// total, whose share of a sum rounding could change by more than 2^-24;
/// see AttachEdgeWeights). The index keeps such a block's weights beside
/// its sums, so that a draw among candidates whose weight the sums no
/// longer resolve (after heavy picks, or within a time range or mask that
/// leaves only light entries) reads the weights themselves.
struct KeptWeightBlock {
  uint64_t node;   ///< Source node of the block.
  uint64_t start;  ///< Position in AdjacencyIndex::kept_weights of its first weight.
};
static_assert(sizeof(KeptWeightBlock) == 2 * sizeof(uint64_t),
              "stored files map kept weight blocks in place as pairs of u64");

/// Neighbours selected from one block but not read yet (see
/// AdjacencyIndex::DrawRandom): the block's first `run` entries, then the
/// entries at `positions` (relative to the block) in that order.
struct DrawnNeighbors {
  uint64_t block_begin = 0;
  uint64_t run = 0;
  std::vector<uint64_t> positions;
};

/// Positions [begin, end) of one block's entries, counted from the block's
/// first entry: the entries a time bound (and window) leaves to select from
/// (see AdjacencyIndex::TimeRange). Every selection policy takes one, so
/// that time bounds compose with all of them.
struct EntryRange {
  uint64_t begin = 0;
  uint64_t end = 0;
  uint64_t size() const { return end - begin; }
};

/// The times a time-bounded selection may follow: those t with earliest <=
/// t <= latest (latest is the seed's time; earliest the start of a time
/// window, or the smallest time without one).
struct TimeBounds {
  TimeBounds(int64_t latest,  // NOLINT: a seed's time alone is a bound
             int64_t earliest = std::numeric_limits<int64_t>::min())
      : latest(latest), earliest(earliest) {}
  int64_t latest;
  int64_t earliest;
};

struct AdjacencyIndex {
  /// Start of each source node's block; one entry per source node plus one.
  IndexColumn source_blocks;
  /// Target node index of every edge, grouped by source node.
  IndexColumn target_node_idxs;
  /// Empty, or the timestamp of the edge at the same position.
  absl::Span<const int64_t> timestamps;
  /// Empty, or the adjacency-array column of the edge at the same position.
  IndexColumn edge_idxs;
  /// Keeps the four arrays alive; null only for an index without arrays.
  std::shared_ptr<const void> storage;
  /// Empty, or per entry the sum of the weights of its block's entries up
  /// to and including it: non-decreasing inside a block, so that a weighted
  /// draw is a binary search and a zero weight an empty interval that no
  /// search lands in. Each block's weights are summed scaled by the power
  /// of two that brings their largest into [1, 2), so that no sum
  /// overflows and subnormal weights become normal; draws depend only on
  /// ratios of sums, which a power of two leaves exact (indexes stored
  /// before version 4 of the file format hold unscaled sums). Only indexes
  /// of weighted edge sets have it, so that uniform draws pay nothing for
  /// weights.
  absl::Span<const double> cumulative_weights;
  /// The blocks whose running sums do not hold each of their weights (see
  /// KeptWeightBlock), in ascending node order; empty for most indexes.
  absl::Span<const KeptWeightBlock> kept_weight_blocks;
  /// The weights of those blocks as given (unscaled), block after block.
  absl::Span<const double> kept_weights;
  /// Keeps the three weight arrays alive.
  std::shared_ptr<const void> weight_storage;

  AdjacencyIndex() = default;
  AdjacencyIndex(const AdjacencyIndex&) = default;
  AdjacencyIndex& operator=(const AdjacencyIndex&) = default;
  AdjacencyIndex(AdjacencyIndex&& other) noexcept { *this = std::move(other); }
  AdjacencyIndex& operator=(AdjacencyIndex&& other) noexcept;

  /// An index owning `arrays` (which must keep the invariants above).
  template <typename Entry>
  static AdjacencyIndex FromArrays(IndexArraysOf<Entry> arrays);
  /// An index viewing arrays that `storage` keeps alive, such as a file
  /// mapping. The caller has checked that they keep the invariants above.
  static AdjacencyIndex View(IndexColumn source_blocks, IndexColumn target_node_idxs,
                             absl::Span<const int64_t> timestamps, IndexColumn edge_idxs,
                             std::shared_ptr<const void> storage);

  /// An index of `num_source_nodes` nodes without edges. `num_target_nodes`
  /// is not stored (the index does not know the size of its target side).
  static AdjacencyIndex CreateEmpty(uint64_t num_source_nodes, uint64_t num_target_nodes);

  /// Builds an index from edge records, consuming (sorting) them. Requires
  /// every source_node_idx < num_source_nodes. Always succeeds.
  template <bool with_timestamp, bool with_edge_idx>
  static absl::StatusOr<AdjacencyIndex> CreateFromEdgeList(
      std::vector<Edge<with_timestamp, with_edge_idx>>&& edges, uint64_t num_source_nodes,
      uint64_t num_target_nodes);

  /// Calls `f` with the block starts and the target node indexes at their
  /// width (both const uint32_t* or both const uint64_t*). Only for an
  /// index whose edge indexes, if any, are not interleaved.
  template <typename F>
  decltype(auto) VisitColumns(F&& f) const {
    if (source_blocks.compact()) {
      return f(source_blocks.narrow().data(), target_node_idxs.narrow().data());
    }
    return f(source_blocks.wide().data(), target_node_idxs.wide().data());
  }

  uint64_t num_source_nodes() const { return source_blocks.empty() ? 0 : source_blocks.size() - 1; }
  bool has_timestamps() const { return !timestamps.empty(); }
  bool has_edge_idxs() const { return !edge_idxs.empty(); }
  bool has_weights() const { return !cumulative_weights.empty(); }
  /// Whether each entry's edge index lies beside its target node index.
  bool edge_idxs_beside_targets() const { return edge_idxs.interleaved(); }
  /// Bytes the index's arrays take.
  uint64_t MemoryBytes() const;

  /// The number of neighbours of `node` (which must be a valid source node).
  uint64_t Degree(uint64_t node) const { return source_blocks[node + 1] - source_blocks[node]; }
  /// Neighbour `j` (< Degree(node)) of `node`, in block order.
  uint64_t NeighborAt(uint64_t node, uint64_t j) const {
    return target_node_idxs[source_blocks[node] + j];
  }

  // Prefetch hints, for callers that know which nodes they select from next.
  // The arrays are far larger than the caches, and a node's block start and
  // its block are two dependent misses: issued ahead for several nodes, the
  // misses overlap instead of being waited for one after another. Nodes
  // outside the index are ignored.

  /// Asks the processor to fetch the block start of `node`.
  void PrefetchBlockStart(uint64_t node) const {
    if (node < num_source_nodes()) {
      util::Prefetch(reinterpret_cast<const void*>(source_blocks.AddressOf(node)));
    }
  }

  /// Asks the processor to fetch the block of `node` when it spans at most
  /// kPrefetchBlockLines cache lines (twice that with edge indexes beside
  /// the targets) (a selection reads most of a small
  /// block, but only scattered entries of a large one). Reads the block
  /// start, which should have been prefetched a while before.
  void PrefetchBlock(uint64_t node) const {
    if (node >= num_source_nodes()) return;
    PrefetchRun(source_blocks[node], source_blocks[node + 1]);
  }
  /// Asks for the entries at positions [begin, end) when they span at most
  /// kPrefetchBlockLines cache lines, and for their cumulative weights.
  void PrefetchRun(uint64_t begin, uint64_t end) const {
    if (has_weights() && begin < end) PrefetchWeights(begin, end);
    constexpr uintptr_t kLine = 64;
    const uintptr_t first_entry = target_node_idxs.AddressOf(begin);
    const uintptr_t last = target_node_idxs.AddressOf(end);
    const uintptr_t first = first_entry & ~(kLine - 1);
    // Entries with their edge index beside them take two values each: the
    // limit is on entries, so that both layouts prefetch the same blocks.
    const uintptr_t max_lines = kPrefetchBlockLines << (target_node_idxs.interleaved() ? 1 : 0);
    if (first_entry == last || last - first > max_lines * kLine) return;
    for (uintptr_t line = first; line < last; line += kLine) {
      util::Prefetch(reinterpret_cast<const void*>(line));
    }
  }
  static constexpr uintptr_t kPrefetchBlockLines = 4;
  /// Asks for the cumulative weights of positions [begin, end) (begin <
  /// end): all of them when they span at most kPrefetchBlockLines cache
  /// lines, else the last, which every weighted draw from the block reads
  /// first (the block's total).
  void PrefetchWeights(uint64_t begin, uint64_t end) const {
    constexpr uintptr_t kLine = 64;
    const auto first = reinterpret_cast<uintptr_t>(cumulative_weights.data() + begin);
    const auto last = reinterpret_cast<uintptr_t>(cumulative_weights.data() + end);
    if (last - (first & ~(kLine - 1)) > kPrefetchBlockLines * kLine) {
      util::Prefetch(cumulative_weights.data() + end - 1);
      return;
    }
    for (uintptr_t line = first & ~(kLine - 1); line < last; line += kLine) {
      util::Prefetch(reinterpret_cast<const void*>(line));
    }
  }

  /// Whether the index holds an edge from `source` to `target`. A source
  /// outside the index has no edges. Blocks without timestamps are sorted by
  /// target and searched by bisection; blocks with timestamps are in time
  /// order, so they are scanned.
  bool HasEdge(uint64_t source, uint64_t target) const {
    if (source >= num_source_nodes()) return false;
    return target_node_idxs.Visit([&](auto entries) {
      const auto begin = entries + source_blocks[source];
      const auto end = entries + source_blocks[source + 1];
      if (has_timestamps()) return std::find(begin, end, target) != end;
      const auto it = std::lower_bound(begin, end, target);
      return it != end && *it == target;
    });
  }

  // Neighbour selection. Every method replaces the contents of `neighbors`
  // with up to `num_neighbors` target node indexes of `source_node_idx`,
  // never the same entry twice, and, when `edge_idxs_out` is given (which
  // requires has_edge_idxs()), the contents of `edge_idxs_out` with the
  // edge index of each selected entry, in the same order. A failed range or
  // timestamp check leaves both untouched. `rng` is advanced by exactly the
  // draws the selection needs, whether or not edge indexes are read.

  /// The first `num_neighbors` entries of the block, skipping the entry
  /// whose edge index is `masked_edge_idx` (when the index has edge indexes).
  absl::Status SampleFirst(uint64_t source_node_idx, uint64_t num_neighbors,
                           std::vector<uint64_t>* neighbors, uint64_t masked_edge_idx,
                           std::vector<uint64_t>* edge_idxs_out = nullptr) const;
  /// The earliest `num_neighbors` entries not later than `timestamp`,
  /// skipping the entry whose edge index is `masked_edge_idx` (when the
  /// index has edge indexes).
  absl::Status SampleFirstWithTimestamp(uint64_t source_node_idx, int64_t timestamp,
                                        uint64_t num_neighbors,
                                        std::vector<uint64_t>* neighbors,
                                        uint64_t masked_edge_idx = kNoMaskedEdge,
                                        std::vector<uint64_t>* edge_idxs_out = nullptr) const;
  /// `num_neighbors` entries drawn uniformly without replacement, never the
  /// entry whose edge index is `masked_edge_idx`. `Rng` is
  /// MersenneTwister64 (mersenne_twister.h) or KeyedRng (keyed_rng.h).
  template <typename Rng>
  absl::Status SampleRandomUniform(uint64_t source_node_idx, uint64_t num_neighbors,
                                   std::vector<uint64_t>* neighbors, Rng* rng,
                                   uint64_t masked_edge_idx,
                                   std::vector<uint64_t>* edge_idxs_out = nullptr) const;
  /// Draws what SampleRandomUniform(source_node_idx, num_neighbors, ., rng,
  /// kNoMaskedEdge) selects, with the same draws and the same errors, but
  /// only asks for the selected entries (prefetches them; a run of the
  /// block only when it is short) instead of reading them: ReadDrawn reads
  /// them later. A caller that draws for several nodes before it reads any
  /// thus waits for their cache misses together instead of one node after
  /// another.
  template <typename Rng>
  absl::Status DrawRandomUniform(uint64_t source_node_idx, uint64_t num_neighbors, Rng* rng,
                                 DrawnNeighbors* drawn) const;
  /// Appends the entries `drawn` selected to `neighbors`, and their edge
  /// indexes to `edge_idxs_out` when given.
  void ReadDrawn(const DrawnNeighbors& drawn, std::vector<uint64_t>* neighbors,
                 std::vector<uint64_t>* edge_idxs_out = nullptr) const;
  /// `num_neighbors` entries drawn uniformly without replacement among those
  /// not later than `timestamp`, never the entry whose edge index is
  /// `masked_edge_idx` (when the index has edge indexes).
  template <typename Rng>
  absl::Status SampleRandomUniformWithTimestamp(uint64_t source_node_idx, int64_t timestamp,
                                                uint64_t num_neighbors,
                                                std::vector<uint64_t>* neighbors, Rng* rng,
                                                uint64_t masked_edge_idx = kNoMaskedEdge,
                                                std::vector<uint64_t>* edge_idxs_out =
                                                    nullptr) const;

  // Selection within a range of a block. Time-sorted blocks make a time
  // bound a range: TimeRange finds it by binary search, and the InRange
  // methods select from it as the methods above select from a whole block,
  // with the same checks on masks and edge indexes, plus a check that the
  // range lies within the block.

  /// The entries of `source_node_idx` whose time t has earliest <= t <=
  /// latest (the whole block's range for an index without timestamps).
  absl::StatusOr<EntryRange> TimeRange(uint64_t source_node_idx, int64_t latest,
                                       int64_t earliest) const;
  /// The first `num_neighbors` entries of `range`, skipping the masked one.
  absl::Status SampleFirstInRange(uint64_t source_node_idx, EntryRange range,
                                  uint64_t num_neighbors, std::vector<uint64_t>* neighbors,
                                  uint64_t masked_edge_idx,
                                  std::vector<uint64_t>* edge_idxs_out = nullptr) const;
  /// The last `num_neighbors` entries of `range` (the most recent ones in a
  /// time-sorted block; ties in block order), skipping the masked one and
  /// taking the entry before instead; appended in block order.
  absl::Status SampleLastInRange(uint64_t source_node_idx, EntryRange range,
                                 uint64_t num_neighbors, std::vector<uint64_t>* neighbors,
                                 uint64_t masked_edge_idx,
                                 std::vector<uint64_t>* edge_idxs_out = nullptr) const;
  /// `num_neighbors` entries of `range` drawn uniformly without replacement
  /// (selection sampling, as SampleRandomUniformWithTimestamp draws), never
  /// the masked one.
  template <typename Rng>
  absl::Status SampleRandomUniformInRange(uint64_t source_node_idx, EntryRange range,
                                          uint64_t num_neighbors,
                                          std::vector<uint64_t>* neighbors, Rng* rng,
                                          uint64_t masked_edge_idx,
                                          std::vector<uint64_t>* edge_idxs_out = nullptr) const;
  // Weighted draws and draws with replacement (weighted_selection.cc). The
  // candidates are the entries of the block within the time `bounds` when
  // they are given (all of them otherwise), except the entry whose edge index
  // is `masked_edge_idx`; an entry of zero weight is never a candidate.
  // Output, errors and the use of `rng` are as for the methods above.

  /// `num_neighbors` candidates drawn without replacement, each next one
  /// with probability proportional to its weight among the candidates not
  /// drawn yet (successive sampling). Requires has_weights().
  template <typename Rng>
  absl::Status SampleRandomWeighted(uint64_t source_node_idx, std::optional<TimeBounds> bounds,
                                    uint64_t num_neighbors, std::vector<uint64_t>* neighbors,
                                    Rng* rng, uint64_t masked_edge_idx,
                                    std::vector<uint64_t>* edge_idxs_out = nullptr) const;
  /// Draws what SampleRandomWeighted(source_node_idx, std::nullopt,
  /// num_neighbors, ., rng, kNoMaskedEdge) selects, with the same draws and
  /// the same errors, for ReadDrawn to read later (as DrawRandomUniform).
  template <typename Rng>
  absl::Status DrawRandomWeighted(uint64_t source_node_idx, uint64_t num_neighbors, Rng* rng,
                                  DrawnNeighbors* drawn) const;
  /// DrawRandomWeighted on an index with weights, else DrawRandomUniform.
  template <typename Rng>
  absl::Status DrawRandom(uint64_t source_node_idx, uint64_t num_neighbors, Rng* rng,
                          DrawnNeighbors* drawn) const {
    return has_weights() ? DrawRandomWeighted(source_node_idx, num_neighbors, rng, drawn)
                         : DrawRandomUniform(source_node_idx, num_neighbors, rng, drawn);
  }
  /// `num_neighbors` independent draws among the candidates, by weight when
  /// has_weights(), else uniform: an entry may be drawn more than once. No
  /// candidate gives no neighbours.
  template <typename Rng>
  absl::Status SampleRandomWithReplacement(uint64_t source_node_idx,
                                           std::optional<TimeBounds> bounds,
                                           uint64_t num_neighbors,
                                           std::vector<uint64_t>* neighbors, Rng* rng,
                                           uint64_t masked_edge_idx,
                                           std::vector<uint64_t>* edge_idxs_out = nullptr) const;

  /// The text Python's str() shows: sizes and the first ten values of
  /// `source_blocks` and `target_node_idxs`.
  std::string ToString() const;
};

/// Builds the index of one edge set in one direction from the two rows of its
/// adjacency array (`sources` = row 0, `targets` = row 1, column i = edge i)
/// and optional per-edge timestamps (at least as many as there are edges).
/// With `reversed`, the rows and the two node counts are swapped together.
/// With `populate_edge_idxs`, each entry records its column. Every node index
/// is validated against its node count.
absl::StatusOr<AdjacencyIndex> BuildAdjacencyIndex(Int64View sources, Int64View targets,
                                                   std::optional<Int64View> timestamps,
                                                   bool reversed, uint64_t num_source_nodes,
                                                   uint64_t num_target_nodes,
                                                   bool populate_edge_idxs);

/// Builds the index BuildAdjacencyIndex builds, with each entry's edge
/// index beside its target node index (see the top comment), and with
/// timestamps too when given: the index of a sampler that names the edges
/// it samples. Fails as BuildAdjacencyIndex does on invalid node indexes
/// and short timestamps.
absl::StatusOr<AdjacencyIndex> BuildIndexWithEdgeIdxs(Int64View sources, Int64View targets,
                                                      std::optional<Int64View> timestamps,
                                                      bool reversed, uint64_t num_source_nodes,
                                                      uint64_t num_target_nodes);

/// OK when `source_node_idx` is a source node of `index`, else the range
/// error every selection method returns.
absl::Status CheckSourceNode(const AdjacencyIndex& index, uint64_t source_node_idx);

/// Gives `index` (which must carry edge indexes) the cumulative weights of
/// its entries, `edge_weights[e]` being the weight of edge e, and keeps the
/// weights of the blocks whose sums cannot hold them (KeptWeightBlock).
/// Fails, naming `label` (how the caller names the weights), when the
/// weights are fewer than the edges or one of them is negative, NaN or
/// infinite. Any finite, non-negative weights are accepted: each is drawn
/// in proportion to it whatever the sizes of the others in its block.
absl::Status AttachEdgeWeights(absl::Span<const double> edge_weights, const std::string& label,
                               AdjacencyIndex* index);

}  // namespace vorl::sampling::in_memory_sampler

#endif  // VORL_SRC_SAMPLING_ADJACENCY_INDEX_H_
