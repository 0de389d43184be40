// Sampler::HostTypes: the Python objects of the host package that a sampler
// builds its results from, imported once when the sampler is created.
//
// Held by the sampler through a shared pointer whose deleter drops the
// references; the sampler is destroyed with the interpreter lock held (when
// Python collects it), so dropping them there is safe. Worker threads never
// touch these objects.
#ifndef VORL_SRC_BINDINGS_HOST_TYPES_PY_H_
#define VORL_SRC_BINDINGS_HOST_TYPES_PY_H_

#include <memory>

#include <nanobind/nanobind.h>

#include "vorl/src/sampling/sampler.h"

namespace vorl::sampling::in_memory_sampler {

struct Sampler::HostTypes {
  /// The module vorl.src.data.in_memory_graph.
  nanobind::object module;
  /// Its class InMemoryGraph(node_sets, edge_sets).
  nanobind::object in_memory_graph_class;
  /// Its class InMemoryNodeSet(num_nodes, features).
  nanobind::object in_memory_node_set_class;
  /// Its class InMemoryEdgeSet(adjacency).
  nanobind::object in_memory_edge_set_class;
  /// The module vorl.src.sampling.sampled_batch's classes SampledBatch(num_seeds,
  /// node_sets, edge_sets[, num_sampled_nodes, num_sampled_edges]),
  /// BatchNodeSet(node_idxs, seed_offsets) and BatchEdgeSet(adjacency,
  /// seed_offsets, source, target).
  nanobind::object sampled_batch_class;
  nanobind::object batch_node_set_class;
  nanobind::object batch_edge_set_class;
  /// The str "#idx": the feature key of sampled node indexes.
  nanobind::object idx_key;
};

/// Imports the host modules and their classes. A failed import or a
/// missing class propagates as the Python exception it raised.
std::shared_ptr<const Sampler::HostTypes> ImportHostTypes();

}  // namespace vorl::sampling::in_memory_sampler

#endif  // VORL_SRC_BINDINGS_HOST_TYPES_PY_H_
