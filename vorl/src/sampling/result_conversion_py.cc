#include "vorl/src/sampling/result_conversion_py.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include <nanobind/nanobind.h>

// Only this file uses NumPy's C API; its function table stays private to it.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include "vorl/src/sampling/host_types_py.h"
#include "vorl/src/sampling/sample_builder.h"

namespace nb = nanobind;

namespace vorl::sampling::in_memory_sampler {
namespace {

// Result arrays are made through NumPy's C API rather than nanobind's
// ndarray export: sampling makes several small arrays per seed, and the
// export's generic path (a buffer wrapper handed to numpy.asarray) cost
// several microseconds per array, more than the sampling of a typical seed.
void EnsureNumpyApi() {
  static const bool imported = _import_array() >= 0;
  if (!imported) throw nb::python_error();
}

// A new, writable, C-ordered int64 array of `shape` whose buffer NumPy owns;
// the caller fills it.
template <int kNdim>
std::pair<nb::object, int64_t*> NewInt64Array(const size_t (&shape)[kNdim]) {
  EnsureNumpyApi();
  npy_intp dims[kNdim];
  for (int d = 0; d < kNdim; ++d) dims[d] = static_cast<npy_intp>(shape[d]);
  PyObject* array = PyArray_SimpleNew(kNdim, dims, NPY_INT64);
  if (array == nullptr) throw nb::python_error();
  return {nb::steal(array),
          static_cast<int64_t*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)))};
}

}  // namespace

nb::object Int64MatrixToNumpy(std::unique_ptr<int64_t[]> data, size_t rows, size_t cols) {
  EnsureNumpyApi();
  nb::capsule owner(data.get(), [](void* p) noexcept { delete[] static_cast<int64_t*>(p); });
  // The capsule frees the buffer from here on, also if the array below
  // cannot be made.
  int64_t* buffer = data.release();
  npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
  PyObject* array = PyArray_SimpleNewFromData(2, dims, NPY_INT64, buffer);
  if (array == nullptr) throw nb::python_error();
  nb::object result = nb::steal(array);
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array), owner.release().ptr()) < 0) {
    throw nb::python_error();
  }
  return result;
}

nb::object VectorToNumpy(absl::Span<const uint64_t> values) {
  auto [array, data] = NewInt64Array<1>({values.size()});
  std::copy(values.begin(), values.end(), data);
  return array;
}

nb::object EdgesToNumpy(absl::Span<const std::pair<uint32_t, uint32_t>> edges) {
  const size_t num_edges = edges.size();
  auto [array, data] = NewInt64Array<2>({2, num_edges});
  for (size_t j = 0; j < num_edges; ++j) {
    data[j] = edges[j].first;
    data[num_edges + j] = edges[j].second;
  }
  return array;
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
