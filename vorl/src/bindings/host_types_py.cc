/*
 * Imports two host modules and gathers the classes used to build results into one shared,
 * read-only HostTypes. If an import or lookup throws, the local pointer releases whatever was
 * gathered so far.
 */
#include "vorl/src/bindings/host_types_py.h"

namespace nb = nanobind;

namespace vorl::sampling::in_memory_sampler {

std::shared_ptr<const Sampler::HostTypes> ImportHostTypes() {
  auto types = std::make_shared<Sampler::HostTypes>();
  types->module = nb::module_::import_("vorl.src.data.in_memory_graph");
  types->in_memory_graph_class = types->module.attr("InMemoryGraph");
  types->in_memory_node_set_class = types->module.attr("InMemoryNodeSet");
  types->in_memory_edge_set_class = types->module.attr("InMemoryEdgeSet");
  // Only the classes are kept from this module, whereas the graph module itself is stored too.
  nb::module_ batch_module = nb::module_::import_("vorl.src.sampling.sampled_batch");
  types->sampled_batch_class = batch_module.attr("SampledBatch");
  types->batch_node_set_class = batch_module.attr("BatchNodeSet");
  types->batch_edge_set_class = batch_module.attr("BatchEdgeSet");
  types->idx_key = nb::str("#idx");
  return types;
}

}  // namespace vorl::sampling::in_memory_sampler
