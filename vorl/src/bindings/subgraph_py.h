// Sampler.SubGraph and Sampler.MultiSubGraphs from Python: subgraphs grown
// along the plan (subgraph.h), returned as the host package's InMemoryGraph
// objects in the layout of result_conversion_py.h.
//
// The interpreter lock is released while the graphs are built and taken
// back before any Python object is made; builds never see Python objects.
#ifndef VORL_SRC_BINDINGS_SUBGRAPH_PY_H_
#define VORL_SRC_BINDINGS_SUBGRAPH_PY_H_

#include <cstdint>
#include <vector>

#include <nanobind/nanobind.h>

#include "absl/container/btree_set.h"
#include "absl/status/statusor.h"
#include "vorl/src/sampling/sampler.h"
#include "vorl/src/sampling/subgraph.h"

namespace vorl::sampling::in_memory_sampler {

/// One graph grown from all `seeds` together, or the build's failure.
absl::StatusOr<nanobind::object> SubGraph(Sampler& sampler, const std::vector<uint64_t>& seeds);

/// A list with one graph per seed, in seed order, or the first failure.
absl::StatusOr<nanobind::list> MultiSubGraphs(Sampler& sampler,
                                              const std::vector<uint64_t>& seeds);

/// The InMemoryGraph of a finished subgraph (every node set and edge set of
/// the sampler present, empty ones included).
nanobind::object SubGraphToPython(const SubGraphResult& result, const Sampler& sampler);

/// A new (2, E) int64 array owning a copy of `pairs` in ascending order:
/// first members in row 0, second members in row 1.
nanobind::object PairSetToNumpy(const absl::btree_set<LocalEdge>& pairs);

}  // namespace vorl::sampling::in_memory_sampler

#endif  // VORL_SRC_BINDINGS_SUBGRAPH_PY_H_
