// The _in_memory_sampler_ext module: bindings and argument conversion only.
// The work behind every entry lives in the core and in the *_py readers.
#include <cstdint>
#include <optional>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include "vorl/src/sampling/adjacency_index.h"
#include "vorl/src/sampling/adjacency_index_py.h"
#include "vorl/src/sampling/numpy_arrays_py.h"
#include "vorl/src/sampling/status_py.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace vorl::sampling::in_memory_sampler {
namespace {

void RegisterAdjacencyIndex(nb::module_& m) {
  nb::class_<AdjacencyIndex>(m, "AdjacencyIndex").def("__str__", &AdjacencyIndex::ToString);
}

void RegisterBuildAdjacencyIndex(nb::module_& m) {
  m.def(
      "BuildAdjacencyIndex",
      [](const IntegerArray<AdjacencyArray>& py_adjacency,
         std::optional<IntegerArray<Int64Array>> py_timestamps, bool reversed,
         uint64_t num_source_nodes, uint64_t num_target_nodes, bool populate_edge_idxs) {
        std::optional<Int64Array> timestamps;
        if (py_timestamps.has_value()) timestamps = py_timestamps->array;
        return ValueOrThrow(BuildAdjacencyIndex(py_adjacency.array, timestamps, reversed,
                                                num_source_nodes, num_target_nodes,
                                                populate_edge_idxs));
      },
      "py_adjacency"_a, "py_timestamps"_a = nb::none(), "reversed"_a, "num_source_nodes"_a,
      "num_target_nodes"_a, "populate_edge_idxs"_a = false);
}

}  // namespace
}  // namespace vorl::sampling::in_memory_sampler

NB_MODULE(_in_memory_sampler_ext, m) {
  using namespace vorl::sampling::in_memory_sampler;
  RegisterAdjacencyIndex(m);
  RegisterBuildAdjacencyIndex(m);
}
