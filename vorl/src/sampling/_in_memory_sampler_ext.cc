// The _in_memory_sampler_ext module: bindings and argument conversion only.
// The work behind every entry lives in the core and in the *_py readers.
#include <cstdint>
#include <optional>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/unique_ptr.h>
#include <nanobind/stl/vector.h>

#include "vorl/src/data/row_gather_py.h"
#include "vorl/src/sampling/adjacency_index.h"
#include "vorl/src/sampling/adjacency_index_py.h"
#include "vorl/src/sampling/create_sampler_py.h"
#include "vorl/src/sampling/negative_sampling_py.h"
#include "vorl/src/sampling/numpy_arrays_py.h"
#include "vorl/src/sampling/sample_py.h"
#include "vorl/src/sampling/sampler.h"
#include "vorl/src/sampling/status_py.h"
#include "vorl/src/sampling/subgraph_py.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace vorl::sampling::in_memory_sampler {
namespace {

std::optional<Int64Array> UnwrapArray(const std::optional<IntegerArray<Int64Array>>& array) {
  if (!array.has_value()) return std::nullopt;
  return array->array;
}

// Sampler instances come only from CreateSampler: the class declares no
// constructor, so Sampler() raises TypeError.
void RegisterSampler(nb::module_& m) {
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
      .def(
          "SampleBatch",
          [](Sampler& sampler, const IntegerArray<Int64Array>& seed_node_idxs,
             std::optional<IntegerArray<Int64Array>> seed_timestamps,
             std::optional<IntegerArray<Int64Array>> masked_edge_idxs, bool shared) {
            return ValueOrThrow(SampleBatch(sampler, seed_node_idxs.array,
                                            UnwrapArray(seed_timestamps),
                                            UnwrapArray(masked_edge_idxs), shared));
          },
          "seed_node_idxs"_a, "seed_timestamps"_a = nb::none(),
          "masked_edge_idxs"_a = nb::none(), nb::kw_only(), "shared"_a = false,
          "Samples the neighbourhoods of a batch of seeds into one vorl.SampledBatch of flat\n"
          "int64 arrays (see vorl.src.data.sampled_batch for the layout).\n\n"
          "shared=False (default): the disjoint union of exactly the neighbourhoods that\n"
          "Sample returns for the same seeds and arguments (same checks, messages and draws\n"
          "from the sampler's generator): per node set node_idxs and seed_offsets (CSR,\n"
          "num_seeds + 1 entries), per edge set adjacency (2, E) in batch numbering and\n"
          "seed_offsets.\n"
          "shared=True: one neighbourhood for the whole batch, sampled hop by hop; seed i is\n"
          "at position i of the root node set, every other node is listed once,\n"
          "seed_offsets are None and num_sampled_nodes / num_sampled_edges give per hop\n"
          "what was added. The batch is the same for any number of threads.\n\n"
          "Raises ValueError for the argument errors of Sample, for an out-of-range seed,\n"
          "and for seed_timestamps or masked_edge_idxs with shared=True (use the per-seed\n"
          "mode for per-seed bounds); TypeError for arrays that are not integer arrays.")
      // SubGraph and MultiSubGraphs name no parameter: their one argument is
      // positional-only.
      .def("SubGraph",
           [](Sampler& sampler, const std::vector<uint64_t>& seeds) {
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
            return ValueOrThrow(RandomWalkNegativeSampling(sampler, seed_node_idxs.array,
                                                           target_edgeset_idx, num_walks,
                                                           num_negatives_per_seed));
          },
          "seed_node_idxs"_a, "target_edgeset_idx"_a, "num_walks"_a, "num_negatives_per_seed"_a)
      .def("EdgesetNameToEdgesetIdx",
           [](const Sampler& sampler, const std::string& name) {
             return ValueOrThrow(sampler.EdgesetNameToEdgesetIdx(name));
           })
      .def("__str__", &Sampler::ToString);
}

void RegisterAdjacencyIndex(nb::module_& m) {
  nb::class_<AdjacencyIndex>(m, "AdjacencyIndex").def("__str__", &AdjacencyIndex::ToString);
}

void RegisterCreateSampler(nb::module_& m) {
  m.def(
      "CreateSampler",
      [](nb::object graph, nb::object plan, bool debug_sampling, uint64_t num_threads,
         int64_t seed, nb::object py_schema, std::optional<std::string> edgeset_to_mask,
         nb::dict edgeset_timestamp_features) {
        return ValueOrThrow(CreateSampler(graph, plan, debug_sampling, num_threads, seed,
                                          py_schema, edgeset_to_mask,
                                          edgeset_timestamp_features));
      },
      // None is an object like any other: the readers report what it lacks.
      "graph"_a.none(), "plan"_a.none(), "debug_sampling"_a, "num_threads"_a, "seed"_a,
      "py_schema"_a.none(),
      "edgeset_to_mask"_a = nb::none(),
      // One dict, made here and shared by every call that omits the argument.
      "edgeset_timestamp_features"_a = nb::dict());
}

void RegisterBuildAdjacencyIndex(nb::module_& m) {
  m.def(
      "BuildAdjacencyIndex",
      [](const IntegerArray<AdjacencyArray>& py_adjacency,
         std::optional<IntegerArray<Int64Array>> py_timestamps, bool reversed,
         uint64_t num_source_nodes, uint64_t num_target_nodes, bool populate_edge_idxs) {
        return ValueOrThrow(BuildAdjacencyIndex(py_adjacency.array, UnwrapArray(py_timestamps),
                                                reversed,
                                                num_source_nodes, num_target_nodes,
                                                populate_edge_idxs));
      },
      "py_adjacency"_a, "py_timestamps"_a = nb::none(), "reversed"_a, "num_source_nodes"_a,
      "num_target_nodes"_a, "populate_edge_idxs"_a = false);
}

// The byte views come from vorl.gather_rows; noconvert keeps nanobind from
// gathering into, or out of, a temporary copy.
void RegisterGatherRows(nb::module_& m) {
  m.def(
      "GatherRows",
      [](const data::ByteTable& table, const IntegerArray<Int64Array>& idxs,
         const data::ByteRows& out, int num_threads) {
        ThrowIfError(data::GatherRows(table, idxs.array, out, num_threads));
      },
      "table"_a.noconvert(), "idxs"_a, "out"_a.noconvert(), "num_threads"_a);
}

}  // namespace
}  // namespace vorl::sampling::in_memory_sampler

NB_MODULE(_in_memory_sampler_ext, m) {
  using namespace vorl::sampling::in_memory_sampler;
  RegisterStatusErrorTranslator();
  RegisterSampler(m);
  RegisterAdjacencyIndex(m);
  RegisterCreateSampler(m);
  RegisterBuildAdjacencyIndex(m);
  RegisterGatherRows(m);
}
