/*
 * Turns the Python graph, plan and schema into a ready Sampler, stopping at the first error. The
 * schema fixes the numbering of node sets and edge sets, the plan is resolved against it, and the
 * graph's dictionaries are then looked up by schema name, so their own order has no effect. The
 * per-edge-set options arrive as name-keyed dicts: their keys are checked before the indexes are
 * built, their values are read beside the edge set they belong to. NumPy data is passed on as
 * views that borrow from local array handles, which live until the index call returns.
 */
#include "vorl/src/bindings/create_sampler_py.h"

#include <limits>
#include <utility>

#include "absl/strings/str_cat.h"
#include "vorl/src/bindings/graph_schema_reader_py.h"
#include "vorl/src/bindings/host_types_py.h"
#include "vorl/src/bindings/numpy_arrays_py.h"
#include "vorl/src/bindings/py_access_py.h"
#include "vorl/src/bindings/sampling_plan_reader_py.h"
#include "vorl/src/util/status_macros.h"

namespace nb = nanobind;

namespace vorl::sampling::in_memory_sampler {
namespace {

// Every key must name an edge set; the values are read per edge set later.
absl::Status RecordTemporalEdgesets(const nb::dict& edgeset_timestamp_features,
                                    Sampler& sampler) {
  for (auto [key, value] : edgeset_timestamp_features) {
    // A key that is not a str leaves here as a Python TypeError, not as a status, so callers must
    // be ready for both ways out.
    RETURN_IF_ERROR(sampler.AddTemporalEdgeset(
        DictKeyToString(key, "edgeset_timestamp_features")));
  }
  return absl::OkStatus();
}

// Node counts, in node set index order. Node sets the schema does not name
// are ignored.
absl::Status ReadNodeSetSizes(nb::handle graph, Sampler& sampler) {
  ASSIGN_OR_RETURN(nb::dict node_sets, ReadAttribute<nb::dict>(graph, "node_sets"));
  const std::vector<data::GraphSchema::NodeSet>& schema_nodesets = sampler.schema().node_sets;
  // Walks the schema, not the graph, so that index i means the same node set throughout the
  // sampler. With schema sets a, b and graph sets c, b, a, the sizes of a and b land at 0 and 1
  // and c is never looked up. A schema name missing from the graph is an error.
  for (size_t i = 0; i < schema_nodesets.size(); ++i) {
    const std::string& name = schema_nodesets[i].name;
    ASSIGN_OR_RETURN(nb::object node_set, GetDictValue<nb::object>(node_sets, name));
    // The read takes exact Python ints from 0 up, so -1 or True is refused here rather than
    // becoming a huge or wrong node count.
    ASSIGN_OR_RETURN(const uint64_t num_nodes, ReadAttribute<uint64_t>(node_set, "num_nodes"));
    sampler.SetNodeSetSize(static_cast<int32_t>(i), name, num_nodes);
  }
  return absl::OkStatus();
}

// The timestamps of edge set `edge_set` (named `name`), or nothing when it
// has no entry in `edgeset_timestamp_features`.
absl::StatusOr<std::optional<Int64Array>> ReadTimestamps(
    nb::handle edge_set, const std::string& name, const nb::dict& edgeset_timestamp_features) {
  // Must come before the lookup below, which would report the missing key as an error; having no
  // timestamps is a normal case.
  if (!HasDictKey(edgeset_timestamp_features, name)) return std::nullopt;
  ASSIGN_OR_RETURN(const std::string feature,
                   GetDictValue<std::string>(edgeset_timestamp_features, name));
  // The lookup has two steps: the option gives a feature name, and that name selects the array.
  // With {"cites": "year"}, edge set "cites" reads its features["year"].
  ASSIGN_OR_RETURN(nb::dict features, ReadAttribute<nb::dict>(edge_set, "features"));
  ASSIGN_OR_RETURN(Int64Array timestamps, GetDictValue<Int64Array>(features, feature));
  return timestamps;
}

// The weights of edge set `edge_set` (named `name`) as float64, or nothing
// when it has no entry in `edgeset_weight_features`. Float32 weights are
// widened, so that the cumulative sums are built from one type.
absl::StatusOr<std::optional<Sampler::EdgeWeights>> ReadWeights(
    nb::handle edge_set, const std::string& name, const nb::dict& edgeset_weight_features,
    std::vector<double>* values) {
  if (!HasDictKey(edgeset_weight_features, name)) return std::nullopt;
  ASSIGN_OR_RETURN(const std::string feature,
                   GetDictValue<std::string>(edgeset_weight_features, name));
  // Travels with the weights so that later messages can name the option at fault, for example
  // edgeset_weight_features['cites'] = 'w'.
  const std::string label =
      absl::StrCat("edgeset_weight_features['", name, "'] = '", feature, "'");
  ASSIGN_OR_RETURN(nb::dict features, ReadAttribute<nb::dict>(edge_set, "features"));
  ASSIGN_OR_RETURN(nb::object array, GetDictValue<nb::object>(features, feature));
  using Float64 = nb::ndarray<const double, nb::numpy, nb::ndim<1>, nb::device::cpu>;
  using Float32 = nb::ndarray<const float, nb::numpy, nb::ndim<1>, nb::device::cpu>;
  Float64 float64;
  Float32 float32;
  // Conversion is off so that the element type decides the branch. Integer arrays, two-dimensional
  // arrays and plain lists match neither cast and reach the error below.
  if (nb::try_cast(array, float64, /*convert=*/false)) {
    const auto view = float64.view();
    values->assign(view.shape(0), 0.0);
    // Indexing through the view honours the stride, so a slice such as w[::2] is read correctly; a
    // flat copy from the data pointer would pick up the skipped elements.
    for (size_t i = 0; i < view.shape(0); ++i) (*values)[i] = view(i);
  } else if (nb::try_cast(array, float32, /*convert=*/false)) {
    const auto view = float32.view();
    values->assign(view.shape(0), 0.0);
    for (size_t i = 0; i < view.shape(0); ++i) (*values)[i] = view(i);
  } else {
    return absl::InvalidArgumentError(
        absl::StrCat(label, " must be a float32 or float64 array of one weight per edge"));
  }
  return Sampler::EdgeWeights{*values, label};
}

// Reads every edge set of the schema (walked by the plan or not) and builds
// the indexes the plan needs, in edge set index order.
absl::Status BuildEdgeSetIndexes(nb::handle graph, const nb::dict& edgeset_timestamp_features,
                                 const nb::dict& edgeset_weight_features, Sampler& sampler) {
  ASSIGN_OR_RETURN(nb::dict edge_sets, ReadAttribute<nb::dict>(graph, "edge_sets"));
  for (size_t i = 0; i < sampler.edgesets().size(); ++i) {
    const std::string& name = sampler.edgesets()[i].name;
    ASSIGN_OR_RETURN(nb::object edge_set, GetDictValue<nb::object>(edge_sets, name));
    // This handle keeps the array alive while the row views made from it below are in use.
    ASSIGN_OR_RETURN(const AdjacencyArray adjacency,
                     ReadAttribute<AdjacencyArray>(edge_set, "adjacency"));
    ASSIGN_OR_RETURN(const std::optional<Int64Array> timestamps,
                     ReadTimestamps(edge_set, name, edgeset_timestamp_features));
    std::optional<Int64View> timestamps_view;
    if (timestamps.has_value()) timestamps_view = ToView(*timestamps);
    // Declared before weights so that it outlives them, and inside the loop so that each edge set
    // starts empty: ReadWeights leaves the vector untouched when there is no entry.
    std::vector<double> weight_values;
    ASSIGN_OR_RETURN(const std::optional<Sampler::EdgeWeights> weights,
                     ReadWeights(edge_set, name, edgeset_weight_features, &weight_values));
    // The second dimension of the adjacency is the edge count. An adjacency of shape (2, 5) with 4
    // weights stops here, and so does an empty weight array for an edge set that has edges.
    if (weights.has_value() && weight_values.size() != adjacency.shape(1)) {
      return absl::InvalidArgumentError(absl::StrCat(
          weights->label, " has ", weight_values.size(), " weights, but edge set '", name,
          "' has ", adjacency.shape(1), " edges: give one weight per edge"));
    }
    // Row 0 holds the sources and row 1 the targets. An empty optional stands for no timestamps
    // and a null pointer for no weights.
    RETURN_IF_ERROR(sampler.BuildEdgeSetIndexes(static_cast<int32_t>(i), RowView(adjacency, 0),
                                                RowView(adjacency, 1), timestamps_view,
                                                weights.has_value() ? &*weights : nullptr));
  }
  return absl::OkStatus();
}

// Fills the sampler's node set and edge set records from the graph object.
// Requires the schema, the plan and the edge set to mask to be set.
absl::Status IndexEdgeSets(nb::handle graph, const nb::dict& edgeset_timestamp_features,
                           const nb::dict& edgeset_weight_features, Sampler& sampler) {
  RETURN_IF_ERROR(RecordTemporalEdgesets(edgeset_timestamp_features, sampler));
  sampler.ResetNodeSets();
  RETURN_IF_ERROR(ReadNodeSetSizes(graph, sampler));
  RETURN_IF_ERROR(sampler.RecordPlanEdges());
  // BuildEdgeSetIndexes looks weights up by schema name, so a misspelt key would never be asked
  // for and its weights would be silently ignored. Resolving each key here turns that into an
  // error; the index itself is not needed.
  for (auto [key, value] : edgeset_weight_features) {
    RETURN_IF_ERROR(sampler
                        .EdgesetNameToEdgesetIdx(DictKeyToString(key, "edgeset_weight_features"))
                        .status());
  }
  return BuildEdgeSetIndexes(graph, edgeset_timestamp_features, edgeset_weight_features,
                             sampler);
}

}  // namespace

absl::StatusOr<std::unique_ptr<Sampler>> CreateSampler(
    nb::handle graph, nb::handle plan, bool debug_sampling, uint64_t num_threads, int64_t seed,
    nb::handle py_schema, const std::optional<std::string>& edgeset_to_mask,
    const nb::dict& edgeset_timestamp_features, bool edge_idxs,
    std::string_view temporal_strategy, std::optional<int64_t> time_window,
    const nb::dict& edgeset_weight_features, bool replace) {
  // Both option checks need nothing from the graph, so they run before any thread is started. An
  // empty timestamp dict counts as having no timestamps.
  ASSIGN_OR_RETURN(const TemporalStrategy strategy, ParseTemporalStrategy(temporal_strategy));
  RETURN_IF_ERROR(CheckTemporalOptions(strategy, time_window,
                                       /*temporal=*/edgeset_timestamp_features.size() > 0));
  // The pool takes an int; a larger count would silently wrap around.
  if (num_threads > static_cast<uint64_t>(std::numeric_limits<int>::max())) {
    return absl::InvalidArgumentError(
        absl::StrCat("num_threads = ", num_threads, " does not fit a 32-bit signed int"));
  }
  // ImportHostTypes is evaluated before the constructor runs, so a failed import raises before the
  // sampler exists.
  auto sampler = std::make_unique<Sampler>(static_cast<int>(num_threads), ImportHostTypes());
  RETURN_IF_ERROR(sampler->WorkersStarted());
  ASSIGN_OR_RETURN(std::unique_ptr<data::GraphSchema> schema, data::ReadGraphSchema(py_schema));
  sampler->SetSchema(std::move(schema));
  // Reads the schema back from the sampler because the local pointer was emptied by the move
  // above.
  ASSIGN_OR_RETURN(SamplingPlan sampling_plan, CreateSamplingPlan(plan, sampler->schema()));
  sampler->SetPlan(std::move(sampling_plan));
  if (edgeset_to_mask.has_value()) RETURN_IF_ERROR(sampler->SetEdgesetToMask(*edgeset_to_mask));
  // Has to be set before IndexEdgeSets, as it decides whether the indexes built there carry edge
  // indexes.
  sampler->set_carries_edge_idxs(edge_idxs);
  sampler->set_replace(replace);
  RETURN_IF_ERROR(
      IndexEdgeSets(graph, edgeset_timestamp_features, edgeset_weight_features, *sampler));
  sampler->SeedRandomGenerator(seed);
  sampler->set_debug_sampling(debug_sampling);
  // The strategy and the window were checked together at the top, so they are stored here without
  // another test.
  sampler->set_temporal_strategy(strategy);
  sampler->set_time_window(time_window);
  return sampler;
}

}  // namespace vorl::sampling::in_memory_sampler
