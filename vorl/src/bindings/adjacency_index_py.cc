/*
 * Adapts the NumPy entry to the view-based builder by splitting the (2, E) array into a source row
 * and a target row.
 */
#include "vorl/src/bindings/adjacency_index_py.h"

namespace vorl::sampling::in_memory_sampler {

absl::StatusOr<AdjacencyIndex> BuildAdjacencyIndex(const AdjacencyArray& py_adjacency,
                                                   std::optional<Int64Array> py_timestamps,
                                                   bool reversed, uint64_t num_source_nodes,
                                                   uint64_t num_target_nodes,
                                                   bool populate_edge_idxs) {
  std::optional<Int64View> timestamps;
  if (py_timestamps.has_value()) timestamps = ToView(*py_timestamps);
  // Int64View arguments select the core overload, so this is no recursion. The views borrow the
  // arrays' memory, which has to stay alive until the call returns.
  return BuildAdjacencyIndex(RowView(py_adjacency, 0), RowView(py_adjacency, 1), timestamps,
                             reversed, num_source_nodes, num_target_nodes, populate_edge_idxs);
}

}  // namespace vorl::sampling::in_memory_sampler
