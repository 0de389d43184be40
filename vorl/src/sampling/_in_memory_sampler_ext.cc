// The _in_memory_sampler_ext module: bindings and argument conversion only.
// The work behind every entry lives in the core and in the *_py readers.
#include <cstdint>
#include <filesystem>
#include <optional>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/unique_ptr.h>
#include <nanobind/stl/vector.h>

#include "vorl/src/sampling/adjacency_index.h"
#include "vorl/src/sampling/adjacency_index_py.h"
#include "vorl/src/sampling/create_sampler_py.h"
#include "vorl/src/sampling/negative_sampling_py.h"
#include "vorl/src/sampling/numpy_arrays_py.h"
#include "vorl/src/sampling/sample_py.h"
#include "vorl/src/sampling/sampler.h"
#include "vorl/src/sampling/sampler_file_py.h"
#include "vorl/src/sampling/status_py.h"
#include "vorl/src/sampling/subgraph_py.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace vorl::sampling::in_memory_sampler {
namespace {

// Exposes the samplers and the adjacency index to Python through nanobind. A call first has its
// arguments converted to C++ types, with optional arrays unwrapped here; a lambda then forwards
// them to the function that does the work. Most results pass through ValueOrThrow on the way back,
// while saving and loading a sampler call their functions directly. The four Register functions
// only fill the module object, and the module entry at the end runs them once on import.
std::optional<Int64Array> UnwrapArray(const std::optional<IntegerArray<Int64Array>>& array) {
  if (!array.has_value()) return std::nullopt;
  // A zero-length array stays a present value and is not the same as None. For
  // BuildAdjacencyIndex, None builds an index without timestamps, while an empty timestamp array
  // given with 3 edges is rejected as too short.
  return array->array;
}

// Sampler instances come only from CreateSampler and Sampler.Load (a stored
// sampler): the class declares no constructor, so Sampler() raises TypeError.
void RegisterSampler(nb::module_& m) {
  // Sampling methods take the Sampler by non-const reference and may change it; the name lookup,
  // printing and saving take it const.
  nb::class_<Sampler>(m, "Sampler")
      .def(
          "Sample",
          [](Sampler& sampler, const IntegerArray<Int64Array>& seed_node_idx,
             std::optional<IntegerArray<Int64Array>> seed_timestamps,
             std::optional<IntegerArray<Int64Array>> masked_edge_idxs) {
            return ValueOrThrow(Sample(sampler, seed_node_idx.array, UnwrapArray(seed_timestamps),
                                       UnwrapArray(masked_edge_idxs)));
          },
          "seed_node_idx"_a, "seed_timestamps"_a = nb::none(), "masked_edge_idxs"_a = nb::none())
      // SubGraph and MultiSubGraphs name no parameter: their one argument is
      // positional-only.
      .def("SubGraph",
           [](Sampler& sampler, const std::vector<uint64_t>& seeds) {
             // The seeds are copied element by element into a new vector on each call, and a
             // negative seed fails the conversion to uint64_t with a TypeError before SubGraph
             // runs.
             return ValueOrThrow(SubGraph(sampler, seeds));
           })
      .def("MultiSubGraphs",
           [](Sampler& sampler, const std::vector<uint64_t>& seeds) {
             return ValueOrThrow(MultiSubGraphs(sampler, seeds));
           })
      .def(
          "RandomWalkNegativeSampling",
          [](Sampler& sampler, const IntegerArray<Int64Array>& seed_node_idxs,
             int32_t target_edgeset_idx, int32_t num_walks, int32_t num_negatives_per_seed) {
            // The three counts are 32 bits wide: 2147483648 is refused during argument conversion,
            // but a negative value passes it and reaches the callee.
            return ValueOrThrow(RandomWalkNegativeSampling(sampler, seed_node_idxs.array,
                                                           target_edgeset_idx, num_walks,
                                                           num_negatives_per_seed));
          },
          "seed_node_idxs"_a, "target_edgeset_idx"_a, "num_walks"_a, "num_negatives_per_seed"_a)
      .def("EdgesetNameToEdgesetIdx",
           [](const Sampler& sampler, const std::string& name) {
             return ValueOrThrow(sampler.EdgesetNameToEdgesetIdx(name));
           })
      .def("__str__", &Sampler::ToString)
      .def(
          "save",
          [](const Sampler& sampler, const std::filesystem::path& path) {
            // Nothing is returned or unwrapped here, so a failed write reaches Python only as an
            // exception thrown by SaveSamplerFile. If that function came to return a status, it
            // would have to be checked here.
            SaveSamplerFile(sampler, path.string());
          },
          "path"_a,
          "Writes the sampler to `path` (a str or path-like) for vorl.load_sampler: written\n"
          "to a temporary file beside it, flushed and renamed into place. Raises OSError\n"
          "when the file cannot be written.")
      .def_static(
          "Load",
          [](const std::filesystem::path& path, uint64_t num_threads, int64_t seed, bool verify) {
            // num_threads is unsigned, so -1 raises TypeError before the file is touched, while a
            // negative seed is accepted.
            return LoadSamplerFile(path.string(), num_threads, seed, verify);
          },
          "path"_a, "num_threads"_a, "seed"_a, "verify"_a = true,
          "Maps the sampler file at `path` read-only and returns a Sampler reading from it\n"
          "(see vorl.load_sampler). Raises ValueError naming the file and the fault when it\n"
          "is not a sound sampler file, OSError when it cannot be opened.");
}

void RegisterAdjacencyIndex(nb::module_& m) {
  // With no constructor and only __str__ bound, Python can hold, pass on and print an index but
  // not read its arrays. Three source nodes with 2, 0 and 1 edges print source_blocks=(4)[0, 2, 2,
  // 3].
  nb::class_<AdjacencyIndex>(m, "AdjacencyIndex").def("__str__", &AdjacencyIndex::ToString);
}

void RegisterCreateSampler(nb::module_& m) {
  m.def(
      "CreateSampler",
      [](nb::object graph, nb::object plan, bool debug_sampling, uint64_t num_threads,
         int64_t seed, nb::object py_schema, std::optional<std::string> edgeset_to_mask,
         nb::dict edgeset_timestamp_features) {
        // graph, plan and py_schema arrive as plain Python objects that the binding does not
        // check. The callee must not write to edgeset_timestamp_features: an entry added to the
        // shared default would show up in later calls.
        return ValueOrThrow(CreateSampler(graph, plan, debug_sampling, num_threads, seed,
                                          py_schema, edgeset_to_mask,
                                          edgeset_timestamp_features));
      },
      "graph"_a, "plan"_a, "debug_sampling"_a, "num_threads"_a, "seed"_a, "py_schema"_a,
      "edgeset_to_mask"_a = nb::none(),
      // One dict, made here and shared by every call that omits the argument.
      "edgeset_timestamp_features"_a = nb::dict());
}

void RegisterBuildAdjacencyIndex(nb::module_& m) {
  // reversed has no default but follows py_timestamps, which has one, so a caller who leaves out
  // the timestamps must pass reversed and the node counts by keyword.
  m.def(
      "BuildAdjacencyIndex",
      [](const IntegerArray<AdjacencyArray>& py_adjacency,
         std::optional<IntegerArray<Int64Array>> py_timestamps, bool reversed,
         uint64_t num_source_nodes, uint64_t num_target_nodes, bool populate_edge_idxs) {
        // The node counts describe the rows as given, since the core swaps rows and counts
        // together. Edges 0-1, 0-0 and 2-1 with 3 sources and 2 targets give block starts 0, 2, 2,
        // 3, or 0, 1, 3 when reversed. Timestamps combined with populate_edge_idxs are an error.
        return ValueOrThrow(BuildAdjacencyIndex(py_adjacency.array, UnwrapArray(py_timestamps),
                                                reversed,
                                                num_source_nodes, num_target_nodes,
                                                populate_edge_idxs));
      },
      "py_adjacency"_a, "py_timestamps"_a = nb::none(), "reversed"_a, "num_source_nodes"_a,
      "num_target_nodes"_a, "populate_edge_idxs"_a = false);
}

}  // namespace
}  // namespace vorl::sampling::in_memory_sampler

// The name must equal the extension's file name, because Python looks up an init function derived
// from it when importing.
NB_MODULE(_in_memory_sampler_ext, m) {
  using namespace vorl::sampling::in_memory_sampler;
  RegisterSampler(m);
  RegisterAdjacencyIndex(m);
  // nanobind can return a Sampler or AdjacencyIndex only once its class is bound, so both classes
  // are registered in the same import as the functions that create them.
  RegisterCreateSampler(m);
  RegisterBuildAdjacencyIndex(m);
}
