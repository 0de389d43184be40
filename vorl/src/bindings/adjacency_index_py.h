// BuildAdjacencyIndex over NumPy arrays: the entry that both the Python
// function of the same name and sampler construction call.
#ifndef VORL_SRC_BINDINGS_ADJACENCY_INDEX_PY_H_
#define VORL_SRC_BINDINGS_ADJACENCY_INDEX_PY_H_

#include <cstdint>
#include <optional>

#include "absl/status/statusor.h"
#include "vorl/src/bindings/numpy_arrays_py.h"
#include "vorl/src/sampling/adjacency_index.h"

namespace vorl::sampling::in_memory_sampler {

/// Builds the index of the edge set whose (2, E) adjacency is `py_adjacency`
/// (row 0 sources, row 1 targets), reading both arrays through their strides
/// without copying them. Needs the interpreter lock only to keep the arrays
/// alive; it touches no Python object.
absl::StatusOr<AdjacencyIndex> BuildAdjacencyIndex(const AdjacencyArray& py_adjacency,
                                                   std::optional<Int64Array> py_timestamps,
                                                   bool reversed, uint64_t num_source_nodes,
                                                   uint64_t num_target_nodes,
                                                   bool populate_edge_idxs);

}  // namespace vorl::sampling::in_memory_sampler

#endif  // VORL_SRC_BINDINGS_ADJACENCY_INDEX_PY_H_
