// InducedEdgeFinder from Python (induced_edges.h): the edges among the nodes
// of a batch, for PyG's subgraph_type="induced".
//
//   finder = InducedEdgeFinder.Create(nodeset_sizes, adjacencies, ends, num_threads)
//   [(adjacency, edge_idxs), ...] = finder.Find(node_idxs)   # one pair per edge set
//
// The interpreter lock is released while the finder is built and while it
// finds; the arrays it reads stay alive because the call holds them. The
// found arrays are handed to NumPy without a copy.
#ifndef VORL_SRC_BINDINGS_INDUCED_EDGES_PY_H_
#define VORL_SRC_BINDINGS_INDUCED_EDGES_PY_H_

#include <nanobind/nanobind.h>

namespace vorl::sampling::in_memory_sampler {

/// Adds the InducedEdgeFinder class to module `m`.
void RegisterInducedEdgeFinder(nanobind::module_& m);

}  // namespace vorl::sampling::in_memory_sampler

#endif  // VORL_SRC_BINDINGS_INDUCED_EDGES_PY_H_
