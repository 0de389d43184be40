#include "vorl/src/sampling/sample_py.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "absl/status/status.h"
#include "vorl/src/sampling/result_conversion_py.h"
#include "vorl/src/sampling/sample_builder.h"
#include "vorl/src/util/status_macros.h"

namespace nb = nanobind;

namespace vorl::sampling::in_memory_sampler {
namespace {

std::optional<size_t> Length(const std::optional<Int64Array>& array) {
  if (!array.has_value()) return std::nullopt;
  return array->shape(0);
}

std::optional<Int64View> OptionalView(const std::optional<Int64Array>& array) {
  if (!array.has_value()) return std::nullopt;
  return ToView(*array);
}

}  // namespace

absl::StatusOr<nb::list> Sample(Sampler& sampler, const Int64Array& seed_node_idxs,
                                std::optional<Int64Array> seed_timestamps,
                                std::optional<Int64Array> masked_edge_idxs) {
  const size_t num_seeds = seed_node_idxs.shape(0);
  RETURN_IF_ERROR(sampler.ValidateSampleArguments(num_seeds, Length(seed_timestamps),
                                                  Length(masked_edge_idxs)));
  std::vector<std::unique_ptr<SampleBuilder>> builders = sampler.AcquireSampleBuilders(num_seeds);
  nb::list results;
  absl::Status status;
  {
    nb::gil_scoped_release no_gil;
    // Each finished seed is converted right away on this thread, with the
    // lock taken back for it, while the workers sample the next seeds.
    status = sampler.SampleSeeds(builders, ToView(seed_node_idxs), OptionalView(seed_timestamps),
                                 OptionalView(masked_edge_idxs), [&](size_t i) {
                                   nb::gil_scoped_acquire gil;
                                   GcPause gc_pause;
                                   results.append(ToInMemoryGraph(*builders[i], sampler));
                                 });
  }
  // If a conversion raised, the exception left through SampleSeeds (after
  // every task finished) and this call's builders are freed with `builders`
  // instead of being pooled.
  sampler.ReleaseSampleBuilders(std::move(builders));
  if (!status.ok()) return status;
  return results;
}

}  // namespace vorl::sampling::in_memory_sampler
