#include "vorl/src/sampling/result_conversion_py.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include "vorl/src/sampling/host_types_py.h"
#include "vorl/src/sampling/sample_builder.h"

namespace nb = nanobind;

namespace vorl::sampling::in_memory_sampler {
namespace {

// A new C-ordered int64 array of `shape` over `data`, owned by a capsule that
// frees the buffer when the array is collected.
template <size_t kNdim>
nb::object OwnedInt64Array(std::unique_ptr<int64_t[]> data, const size_t (&shape)[kNdim]) {
  nb::capsule owner(data.get(), [](void* p) noexcept { delete[] static_cast<int64_t*>(p); });
  // The capsule frees the buffer from here on, also if the export below
  // raises.
  int64_t* buffer = data.release();
  return nb::ndarray<nb::numpy, int64_t, nb::ndim<kNdim>, nb::c_contig>(buffer, kNdim, shape,
                                                                         owner)
      .cast();
}

}  // namespace

nb::object Int64MatrixToNumpy(std::unique_ptr<int64_t[]> data, size_t rows, size_t cols) {
  return OwnedInt64Array(std::move(data), {rows, cols});
}

nb::object VectorToNumpy(absl::Span<const uint64_t> values) {
  auto data = std::make_unique_for_overwrite<int64_t[]>(values.size());
  std::copy(values.begin(), values.end(), data.get());
  return OwnedInt64Array(std::move(data), {values.size()});
}

nb::object EdgesToNumpy(absl::Span<const std::pair<uint32_t, uint32_t>> edges) {
  const size_t num_edges = edges.size();
  auto data = std::make_unique_for_overwrite<int64_t[]>(2 * num_edges);
  for (size_t j = 0; j < num_edges; ++j) {
    data[j] = edges[j].first;
    data[num_edges + j] = edges[j].second;
  }
  return Int64MatrixToNumpy(std::move(data), 2, num_edges);
}

nb::object NewNodeSet(const Sampler::HostTypes& host_types,
                      absl::Span<const uint64_t> node_idxs) {
  nb::dict features;
  features[host_types.idx_key] = VectorToNumpy(node_idxs);
  return host_types.in_memory_node_set_class(static_cast<int32_t>(node_idxs.size()), features);
}

nb::object NewEdgeSet(const Sampler::HostTypes& host_types, nb::handle adjacency) {
  return host_types.in_memory_edge_set_class(adjacency);
}

nb::object NewInMemoryGraph(const Sampler& sampler,
                            absl::FunctionRef<absl::Span<const uint64_t>(size_t)> node_idxs,
                            absl::FunctionRef<nb::object(size_t)> adjacency) {
  const Sampler::HostTypes& host_types = *sampler.host_types();
  nb::dict node_sets;
  for (size_t i = 0; i < sampler.nodesets().size(); ++i) {
    node_sets[nb::str(sampler.nodesets()[i].name.c_str(), sampler.nodesets()[i].name.size())] =
        NewNodeSet(host_types, node_idxs(i));
  }
  nb::dict edge_sets;
  for (size_t s = 0; s < sampler.edgesets().size(); ++s) {
    edge_sets[nb::str(sampler.edgesets()[s].name.c_str(), sampler.edgesets()[s].name.size())] =
        NewEdgeSet(host_types, adjacency(s));
  }
  return host_types.in_memory_graph_class(node_sets, edge_sets);
}

nb::object ToInMemoryGraph(const SampleBuilder& builder, const Sampler& sampler) {
  return NewInMemoryGraph(
      sampler,
      [&](size_t i) { return absl::MakeConstSpan(builder.nodesets[i].node_idxs); },
      [&](size_t s) { return EdgesToNumpy(builder.edges[s]); });
}

}  // namespace vorl::sampling::in_memory_sampler
