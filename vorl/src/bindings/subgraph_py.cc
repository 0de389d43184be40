/*
 * Runs the sampler's builds into plain C++ results, then converts those to host graph objects.
 * Both entry points go through SubGraphToPython, and a failed build returns its status before any
 * conversion starts.
 */
#include "vorl/src/bindings/subgraph_py.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "absl/status/status.h"
#include "absl/types/span.h"
#include "vorl/src/bindings/result_conversion_py.h"

namespace nb = nanobind;

namespace vorl::sampling::in_memory_sampler {

nb::object PairSetToNumpy(const absl::btree_set<LocalEdge>& pairs) {
  const size_t num_pairs = pairs.size();
  // The buffer starts uninitialised and the loop fills both rows in one pass: pairs (1,5) and
  // (2,3) give 1, 2, 5, 3, targets starting at offset num_pairs = 2.
  auto data = std::make_unique_for_overwrite<int64_t[]>(2 * num_pairs);
  size_t k = 0;
  for (const auto& [source, target] : pairs) {
    data[k] = source;
    data[num_pairs + k] = target;
    ++k;
  }
  return Int64MatrixToNumpy(std::move(data), 2, num_pairs);
}

nb::object SubGraphToPython(const SubGraphResult& result, const Sampler& sampler) {
  // The node span views result.nodes[i] without copying it.
  return NewInMemoryGraph(
      sampler, SetNames(sampler), [&](size_t i) { return absl::MakeConstSpan(result.nodes[i]); },
      [&](size_t s) { return PairSetToNumpy(result.edges[s]); });
}

absl::StatusOr<nb::object> SubGraph(Sampler& sampler, const std::vector<uint64_t>& seeds) {
  SubGraphResult result;
  absl::Status status;
  {
    // Leaving this block retakes the lock, even if the build throws.
    nb::gil_scoped_release no_gil;
    status = sampler.SubGraph(seeds, &result);
  }
  if (!status.ok()) return status;
  return SubGraphToPython(result, sampler);
}

absl::StatusOr<nb::list> MultiSubGraphs(Sampler& sampler, const std::vector<uint64_t>& seeds) {
  std::vector<SubGraphResult> results;
  absl::Status status;
  {
    nb::gil_scoped_release no_gil;
    status = sampler.MultiSubGraphs(seeds, &results);
  }
  if (!status.ok()) return status;
  // Created after the build succeeds, so it spans only the conversion.
  GcPause gc_pause;
  nb::list graphs;
  for (const SubGraphResult& result : results) graphs.append(SubGraphToPython(result, sampler));
  return graphs;
}

}  // namespace vorl::sampling::in_memory_sampler
