/*
 * Exposes the native induced edge search to Python. Both entry points take the same path: they
 * turn their arguments into strided views while holding the interpreter lock, run the native call
 * without it, and take it back before throwing or building Python objects. The views borrow from
 * the argument vectors, which stay alive for the whole call.
 */
#include "vorl/src/bindings/induced_edges_py.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <nanobind/stl/pair.h>
#include <nanobind/stl/unique_ptr.h>
#include <nanobind/stl/vector.h>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "vorl/src/bindings/numpy_arrays_py.h"
#include "vorl/src/bindings/result_conversion_py.h"
#include "vorl/src/bindings/status_py.h"
#include "vorl/src/sampling/induced_edges.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace vorl::sampling::in_memory_sampler {
namespace {

constexpr const char* kClassDoc = R"(The edges of a graph among given nodes, per edge set (the subgraph the
nodes induce), found natively on up to num_threads threads.

Made by Create. Find may be called from any thread; calls run one at a time
and release the GIL.)";

constexpr const char* kCreateDoc = R"(A finder over a graph.

Args:
    nodeset_sizes: The node count of every node set.
    adjacencies: Per edge set, its (2, E) integer adjacency: row 0 the
        source node of each edge, row 1 the target node.
    ends: Per edge set, (source node set, target node set) as positions in
        nodeset_sizes.
    num_threads: Threads a Find may use, the calling thread included.

Raises:
    ValueError: The lists differ in length, an edge set names a node set out
        of range, or holds a node index out of its node set's range.)";

// For one node set listed as [7, 3], a graph edge 3 -> 7 stored in column 4 comes back as the pair
// (1, 0) with edge index 4.
constexpr const char* kFindDoc = R"(The edges among the nodes of node_idxs.

Args:
    node_idxs: One one-dimensional integer array per node set: its listed
        node indexes. A node listed twice is a source at its first position
        and a target at each of them.

Returns:
    Per edge set, (adjacency, edge_idxs): int64 arrays of shape (2, E) and
    (E,); column j is an edge of the graph whose source and target are both
    listed, as (position of its source in its node set's list, position of
    its target), and edge_idxs[j] its column in the edge set's adjacency.
    Every such edge comes once, ordered by target position, then source
    node index, then edge index.

Raises:
    ValueError: Not one list per node set, or a node index out of range.)";

std::unique_ptr<InducedEdgeFinder> Create(
    const std::vector<uint64_t>& nodeset_sizes,
    const std::vector<IntegerArray<AdjacencyArray>>& adjacencies,
    const std::vector<std::pair<size_t, size_t>>& ends, int num_threads) {
  // The loop below indexes ends by the position in adjacencies, so unequal lengths must be refused
  // first: with 3 adjacencies and 2 ends, ends[2] would be read out of bounds.
  if (adjacencies.size() != ends.size()) {
    throw StatusError(absl::StrCat("adjacencies has ", adjacencies.size(),
                                   " edge sets, ends has ", ends.size()));
  }
  std::vector<InducedEdgeSetArrays> edge_sets;
  for (size_t s = 0; s < adjacencies.size(); ++s) {
    // Get raises ValueError when an unsigned value did not fit int64, so it has to run while the
    // lock is held. The reference points into the argument, not to a loop local, which keeps the
    // row views valid after the loop.
    const AdjacencyArray& adjacency = adjacencies[s].Get("adjacencies");
    edge_sets.push_back({RowView(adjacency, 0), RowView(adjacency, 1), ends[s].first,
                         ends[s].second});
  }
  // Declared outside the block so that the result outlives it and the lock is held again when
  // ValueOrThrow raises.
  absl::StatusOr<std::unique_ptr<InducedEdgeFinder>> finder;
  {
    nb::gil_scoped_release no_gil;
    finder = InducedEdgeFinder::Create(nodeset_sizes, edge_sets, num_threads);
  }
  return ValueOrThrow(std::move(finder));
}

nb::list Find(InducedEdgeFinder& finder, const std::vector<IntegerArray<Int64Array>>& node_idxs) {
  std::vector<Int64View> views;
  views.reserve(node_idxs.size());
  for (const IntegerArray<Int64Array>& nodes : node_idxs) {
    views.push_back(ToView(nodes.Get("node_idxs")));
  }
  std::vector<InducedEdges> found;
  absl::Status status;
  {
    nb::gil_scoped_release no_gil;
    status = finder.Find(views, &found);
  }
  // Comes before found is read, so a failed search never yields a partial list.
  ThrowIfError(status);
  nb::list out;
  for (InducedEdges& edges : found) {
    // Moving the vectors hands over their buffers and leaves num_edges readable. An edge set
    // without matches still adds its pair, with shapes (2, 0) and (0,), so list positions keep
    // matching edge sets.
    out.append(nb::make_tuple(
        Int64MatrixToNumpy(std::move(edges.adjacency), 2, edges.num_edges),
        Int64VectorToNumpy(std::move(edges.edge_idxs), edges.num_edges)));
  }
  return out;
}

}  // namespace

void RegisterInducedEdgeFinder(nb::module_& m) {
  // No constructor is bound, so Python code obtains a finder through Create.
  nb::class_<InducedEdgeFinder>(m, "InducedEdgeFinder", kClassDoc)
      .def_static("Create", &Create, "nodeset_sizes"_a, "adjacencies"_a, "ends"_a,
                  "num_threads"_a, kCreateDoc)
      .def("Find", &Find, "node_idxs"_a, kFindDoc)
      .def_prop_ro("num_nodesets", &InducedEdgeFinder::num_nodesets)
      .def_prop_ro("num_edgesets", &InducedEdgeFinder::num_edgesets);
}

}  // namespace vorl::sampling::in_memory_sampler
