#include "vorl/src/bindings/result_conversion_py.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

#include <nanobind/nanobind.h>

// Only this file uses NumPy's C API; its function table stays private to it.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include "vorl/src/bindings/host_types_py.h"
#include "vorl/src/sampling/sample_builder.h"
#include "vorl/src/sampling/sampled_batch.h"
#include "vorl/src/util/free_memory.h"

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

// An array of shape `dims` over `values`, with `owner` (a capsule that
// frees them) as its base; the capsule is released with the array, also when
// the array cannot be made.
nb::object ArrayOwnedBy(nb::capsule owner, int ndim, const npy_intp* dims, int64_t* values) {
  PyObject* array = PyArray_SimpleNewFromData(ndim, const_cast<npy_intp*>(dims), NPY_INT64, values);
  if (array == nullptr) throw nb::python_error();
  nb::object result = nb::steal(array);
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array), owner.release().ptr()) < 0) {
    throw nb::python_error();
  }
  return result;
}

// A buffer counted in a ResultMemory: the reference sits in a header in
// front of the values, so that the capsule that frees the buffer finds it
// without an allocation of its own. The header keeps the values 16-byte
// aligned, as malloc's own blocks are.
struct alignas(16) CountedBufferHeader {
  ResultMemory* memory;
};

void FreeCountedBuffer(void* p) noexcept {
  auto* header = static_cast<CountedBufferHeader*>(p);
  ResultMemory* memory = header->memory;
  std::free(header);
  memory->Unref();
}

// A new, writable, C-ordered int64 array of `shape` whose buffer counts in
// `memory`; the caller fills it.
template <int kNdim>
std::pair<nb::object, int64_t*> NewCountedInt64Array(const size_t (&shape)[kNdim],
                                                     ResultMemory* memory) {
  EnsureNumpyApi();
  npy_intp dims[kNdim];
  size_t size = 1;
  for (int d = 0; d < kNdim; ++d) {
    dims[d] = static_cast<npy_intp>(shape[d]);
    size *= shape[d];
  }
  void* block = std::malloc(sizeof(CountedBufferHeader) + size * sizeof(int64_t));
  if (block == nullptr) throw std::bad_alloc();
  auto* header = new (block) CountedBufferHeader{memory};
  memory->Ref();
  // The capsule frees the block from here on, also if the array cannot be
  // made.
  nb::capsule owner(header, FreeCountedBuffer);
  auto* data = reinterpret_cast<int64_t*>(header + 1);
  return {ArrayOwnedBy(std::move(owner), kNdim, dims, data), data};
}

// NewInt64Array, or NewCountedInt64Array when there is a `memory`.
template <int kNdim>
std::pair<nb::object, int64_t*> NewResultArray(const size_t (&shape)[kNdim],
                                               ResultMemory* memory) {
  return memory == nullptr ? NewInt64Array(shape) : NewCountedInt64Array(shape, memory);
}

// A buffer that an array took over, with the ResultMemory it counts in
// (null for none).
struct TakenBuffer {
  std::unique_ptr<int64_t[]> data;
  ResultMemory* memory;
};

void FreeTakenBuffer(void* p) noexcept {
  auto* buffer = static_cast<TakenBuffer*>(p);
  ResultMemory* memory = buffer->memory;
  delete buffer;
  if (memory != nullptr) memory->Unref();
}

// An array of shape `dims` over `data`, which the array takes over: a
// capsule that frees it becomes the array's base.
nb::object WrapInt64Buffer(std::unique_ptr<int64_t[]> data, int ndim, const npy_intp* dims,
                           ResultMemory* memory) {
  EnsureNumpyApi();
  int64_t* values = data.get();
  auto* taken = new TakenBuffer{std::move(data), memory};
  if (memory != nullptr) memory->Ref();
  // The capsule frees the buffer from here on, also if the array below
  // cannot be made.
  return ArrayOwnedBy(nb::capsule(taken, FreeTakenBuffer), ndim, dims, values);
}

}  // namespace

void ResultMemory::Unref() {
  if (--refs_ > 0) return;
  delete this;
  util::ReturnFreeMemoryToSystem();
}

CallResultMemory::~CallResultMemory() {
  if (memory_ != nullptr) memory_->Unref();
}

nb::object Int64MatrixToNumpy(std::unique_ptr<int64_t[]> data, size_t rows, size_t cols,
                              ResultMemory* memory) {
  const npy_intp dims[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(cols)};
  return WrapInt64Buffer(std::move(data), 2, dims, memory);
}

nb::object Int64VectorToNumpy(std::unique_ptr<int64_t[]> data, size_t size,
                              ResultMemory* memory) {
  const npy_intp dims[1] = {static_cast<npy_intp>(size)};
  return WrapInt64Buffer(std::move(data), 1, dims, memory);
}

nb::object VectorToNumpy(absl::Span<const uint64_t> values, ResultMemory* memory) {
  auto [array, data] = NewResultArray<1>({values.size()}, memory);
  std::copy(values.begin(), values.end(), data);
  return array;
}

nb::object EdgesToNumpy(absl::Span<const std::pair<uint32_t, uint32_t>> edges,
                        ResultMemory* memory) {
  const size_t num_edges = edges.size();
  auto [array, data] = NewResultArray<2>({2, num_edges}, memory);
  for (size_t j = 0; j < num_edges; ++j) {
    data[j] = edges[j].first;
    data[num_edges + j] = edges[j].second;
  }
  return array;
}

nb::object NewNodeSet(const Sampler::HostTypes& host_types,
                      absl::Span<const uint64_t> node_idxs, ResultMemory* memory) {
  nb::dict features;
  features[host_types.idx_key] = VectorToNumpy(node_idxs, memory);
  return host_types.in_memory_node_set_class(static_cast<int32_t>(node_idxs.size()), features);
}

nb::object NewEdgeSet(const Sampler::HostTypes& host_types, nb::handle adjacency) {
  return host_types.in_memory_edge_set_class(adjacency);
}

SetNames::SetNames(const Sampler& sampler) {
  for (const Sampler::NodeSetInfo& nodeset : sampler.nodesets()) {
    nodesets.emplace_back(nodeset.name.data(), nodeset.name.size());
  }
  for (const Sampler::EdgeSetInfo& edgeset : sampler.edgesets()) {
    edgesets.emplace_back(edgeset.name.data(), edgeset.name.size());
  }
}

nb::object NewInMemoryGraph(const Sampler& sampler, const SetNames& names,
                            absl::FunctionRef<absl::Span<const uint64_t>(size_t)> node_idxs,
                            absl::FunctionRef<nb::object(size_t)> adjacency,
                            ResultMemory* memory) {
  const Sampler::HostTypes& host_types = *sampler.host_types();
  nb::dict node_sets;
  for (size_t i = 0; i < names.nodesets.size(); ++i) {
    node_sets[names.nodesets[i]] = NewNodeSet(host_types, node_idxs(i), memory);
  }
  nb::dict edge_sets;
  for (size_t s = 0; s < names.edgesets.size(); ++s) {
    edge_sets[names.edgesets[s]] = NewEdgeSet(host_types, adjacency(s));
  }
  return host_types.in_memory_graph_class(node_sets, edge_sets);
}

nb::object ToInMemoryGraph(const SampleBuilder& builder, size_t j, const Sampler& sampler,
                           const SetNames& names, ResultMemory* memory) {
  return NewInMemoryGraph(
      sampler, names, [&](size_t i) { return builder.SeedNodes(j, i); },
      [&](size_t s) { return EdgesToNumpy(builder.SeedEdges(j, s), memory); }, memory);
}

nb::object ToSampledBatch(SampledBatch& batch, const Sampler& sampler, ResultMemory* memory) {
  const Sampler::HostTypes& host_types = *sampler.host_types();
  const auto vector = [&](Int64Buffer& buffer) {
    return Int64VectorToNumpy(std::move(buffer.data), buffer.size, memory);
  };
  const auto offsets = [&](Int64Buffer& buffer) -> nb::object {
    return buffer.data ? vector(buffer) : nb::none();
  };
  const auto per_hop = [](const std::vector<int64_t>& counts) {
    return VectorToNumpy(absl::Span<const uint64_t>(
        reinterpret_cast<const uint64_t*>(counts.data()), counts.size()));
  };
  const data::GraphSchema& schema = sampler.schema();
  const SetNames names(sampler);
  nb::dict node_sets, edge_sets, nodes_per_hop, edges_per_hop;
  for (size_t i = 0; i < batch.nodesets.size(); ++i) {
    SampledBatch::NodeSet& nodes = batch.nodesets[i];
    const nb::str& key = names.nodesets[i];
    node_sets[key] = host_types.batch_node_set_class(
        vector(nodes.node_idxs), offsets(nodes.seed_offsets));
    if (batch.shared) nodes_per_hop[key] = per_hop(nodes.num_per_hop);
  }
  for (size_t s = 0; s < batch.edgesets.size(); ++s) {
    SampledBatch::EdgeSet& edges = batch.edgesets[s];
    const data::GraphSchema::EdgeSet& spec = schema.edge_sets[s];
    const nb::str& key = names.edgesets[s];
    edge_sets[key] = host_types.batch_edge_set_class(
        Int64MatrixToNumpy(std::move(edges.adjacency.data), 2, edges.num_edges, memory),
        offsets(edges.seed_offsets), names.nodesets[spec.source_nodeset],
        names.nodesets[spec.target_nodeset], offsets(edges.edge_idxs));
    if (batch.shared) edges_per_hop[key] = per_hop(edges.num_per_hop);
  }
  if (!batch.shared) return host_types.sampled_batch_class(batch.num_seeds, node_sets, edge_sets);
  return host_types.sampled_batch_class(batch.num_seeds, node_sets, edge_sets, nodes_per_hop,
                                        edges_per_hop);
}

}  // namespace vorl::sampling::in_memory_sampler
