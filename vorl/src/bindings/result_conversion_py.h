// Conversion of sampled graphs into the host package's Python objects.
//
// Sampling operations accumulate plain vectors (node indexes per node set,
// local-index pairs per edge set) and, once their tasks are done, turn them
// into one InMemoryGraph(node_sets, edge_sets) per result:
//
//   node_sets: {node set name: InMemoryNodeSet(n, {"#idx": int64[n]})}
//   edge_sets: {edge set name: InMemoryEdgeSet(int64[2, E])}
//
// with one entry per node set / edge set of the sampler, in index order,
// including empty ones. Every array made here is C-contiguous, writable,
// int64, and owns a private copy of its data that is freed when the array is
// collected, so the vectors it was copied from may be reused at once.
//
// Everything here needs the interpreter lock. Nothing returns a status: a
// failing Python call (a host class raising, memory exhaustion) raises its
// Python exception, and objects made so far are released.
//
//   nb::object graph = NewInMemoryGraph(
//       sampler, [&](size_t i) { return absl::MakeConstSpan(nodes[i]); },
//       [&](size_t s) { return EdgesToNumpy(edges[s]); });
#ifndef VORL_SRC_BINDINGS_RESULT_CONVERSION_PY_H_
#define VORL_SRC_BINDINGS_RESULT_CONVERSION_PY_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "absl/functional/function_ref.h"
#include "absl/types/span.h"
#include "vorl/src/sampling/sampled_batch.h"
#include "vorl/src/sampling/sampler.h"

namespace vorl::sampling::in_memory_sampler {

/// Keeps Python's cyclic garbage collector paused while a batch of results is
/// built, restoring its previous state afterwards. Results hold no cycles,
/// yet without the pause the collector would run every few hundred
/// allocations and walk all the young objects of the batch made so far.
class GcPause {
 public:
  GcPause() : was_enabled_(PyGC_Disable() == 1) {}
  ~GcPause() {
    if (was_enabled_) PyGC_Enable();
  }
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;

 private:
  bool was_enabled_;
};

/// The memory of the result arrays of one large call. Sample's arrays are
/// many and small, and even a batch's few large ones may fall below the C
/// library's (adaptive) threshold for mappings of their own, so it serves
/// them from its heaps, and when the caller drops them it keeps the freed
/// space there: after the results of a call of 10^5 seeds are dropped,
/// hundreds of megabytes would stay resident for the life of the process.
/// Every array made with a ResultMemory holds one reference to it, and the
/// call that made them holds one until it is done; when the last reference
/// goes, the heaps' free memory is handed back to the system. Only for large calls (see
/// Sampler::kLargeCallSeeds): a training batch's memory is better left for
/// the next batch to reuse warm.
///
/// References are taken and dropped with the interpreter lock held, which
/// is what orders them.
class ResultMemory {
 public:
  /// A new ResultMemory, with the calling operation's reference.
  static ResultMemory* New() { return new ResultMemory(); }

  void Ref() { ++refs_; }
  /// Drops a reference; the last one frees this and trims the heaps.
  void Unref();

 private:
  ResultMemory() = default;
  size_t refs_ = 1;
};

/// The calling operation's reference to a ResultMemory, if the call is large
/// enough to have one.
class CallResultMemory {
 public:
  explicit CallResultMemory(bool large) : memory_(large ? ResultMemory::New() : nullptr) {}
  ~CallResultMemory();
  CallResultMemory(const CallResultMemory&) = delete;
  CallResultMemory& operator=(const CallResultMemory&) = delete;

  /// Null when the call is not large.
  ResultMemory* get() const { return memory_; }

 private:
  ResultMemory* memory_;
};

/// A new (rows, cols) int64 array over `data` (rows * cols values, C order),
/// which the array takes over and frees when collected. `data` must not be
/// null (allocate `new int64_t[0]` for an empty array). With a `memory`, the
/// buffer counts in it (see ResultMemory).
nanobind::object Int64MatrixToNumpy(std::unique_ptr<int64_t[]> data, size_t rows, size_t cols,
                                    ResultMemory* memory = nullptr);

/// A new 1-D int64 array over `data` (`size` values), taken over as above.
nanobind::object Int64VectorToNumpy(std::unique_ptr<int64_t[]> data, size_t size,
                                    ResultMemory* memory = nullptr);

/// A new 1-D int64 array holding a copy of `values` (reinterpreted as signed).
/// With a `memory`, the array's buffer counts in it (see ResultMemory).
nanobind::object VectorToNumpy(absl::Span<const uint64_t> values,
                               ResultMemory* memory = nullptr);

/// A new (2, E) int64 array holding a copy of `edges`: first elements in row
/// 0, second elements in row 1, column j = pair j. `memory` as above.
nanobind::object EdgesToNumpy(absl::Span<const std::pair<uint32_t, uint32_t>> edges,
                              ResultMemory* memory = nullptr);

/// InMemoryNodeSet(len(node_idxs), {"#idx": VectorToNumpy(node_idxs, memory)}).
nanobind::object NewNodeSet(const Sampler::HostTypes& host_types,
                            absl::Span<const uint64_t> node_idxs,
                            ResultMemory* memory = nullptr);

/// InMemoryEdgeSet(adjacency).
nanobind::object NewEdgeSet(const Sampler::HostTypes& host_types, nanobind::handle adjacency);

/// The names of a sampler's node sets and edge sets as Python strings, made
/// once per call instead of once per result: a call of many seeds would
/// otherwise make and hash the same strings for every seed.
struct SetNames {
  explicit SetNames(const Sampler& sampler);

  std::vector<nanobind::str> nodesets;
  std::vector<nanobind::str> edgesets;
};

/// InMemoryGraph(node_sets, edge_sets) with one node set per entry of
/// sampler.nodesets() (node_idxs(i) gives node set i's sampled node indexes
/// in local index order) and one edge set per entry of sampler.edgesets()
/// (adjacency(s) gives edge set s's (2, E) int64 array), keyed by name and
/// inserted in index order (`names` are the sampler's). Requires the
/// sampler's host types. `memory` as for VectorToNumpy, for the node index
/// arrays.
nanobind::object NewInMemoryGraph(
    const Sampler& sampler, const SetNames& names,
    absl::FunctionRef<absl::Span<const uint64_t>(size_t nodeset_idx)> node_idxs,
    absl::FunctionRef<nanobind::object(size_t edgeset_idx)> adjacency,
    ResultMemory* memory = nullptr);

/// The InMemoryGraph of seed j of a finished builder; `memory` as for
/// VectorToNumpy.
nanobind::object ToInMemoryGraph(const SampleBuilder& builder, size_t j, const Sampler& sampler,
                                 const SetNames& names, ResultMemory* memory = nullptr);

/// The host package's SampledBatch over `batch`'s buffers, which the arrays
/// take over without copying; `memory` as for Int64VectorToNumpy.
nanobind::object ToSampledBatch(SampledBatch& batch, const Sampler& sampler,
                                ResultMemory* memory = nullptr);

}  // namespace vorl::sampling::in_memory_sampler

#endif  // VORL_SRC_BINDINGS_RESULT_CONVERSION_PY_H_
