// Sampler.Sample from Python: one sampled neighbourhood per seed, returned as
// a list of the host package's InMemoryGraph objects (result_conversion_py.h);
// Sampler.SampleBatch: the same neighbourhoods as one flat SampledBatch;
// Sampler.SampleBatches: many such batches at once, side by side.
//
// The arrays are read through their strides without copying. Validation and
// builder acquisition run with the interpreter lock held; the lock is
// released while the seeds are sampled on the sampler's pool and taken back
// before any Python object is made.
#ifndef VORL_SRC_BINDINGS_SAMPLE_PY_H_
#define VORL_SRC_BINDINGS_SAMPLE_PY_H_

#include <cstdint>
#include <optional>
#include <vector>

#include <nanobind/nanobind.h>

#include "absl/status/statusor.h"
#include "vorl/src/bindings/numpy_arrays_py.h"
#include "vorl/src/sampling/sampler.h"

namespace vorl::sampling::in_memory_sampler {

/// Samples every seed of `seed_node_idxs` (node indexes of the plan root's
/// node set), optionally bounded by `seed_timestamps` or skipping the edge
/// of the masked edge set named by `masked_edge_idxs` (-1: none), both one
/// entry per seed. Returns the list of results in seed order, or the first
/// failure. A Python exception raised while converting propagates.
absl::StatusOr<nanobind::list> Sample(Sampler& sampler, const Int64Array& seed_node_idxs,
                                      std::optional<Int64Array> seed_timestamps,
                                      std::optional<Int64Array> masked_edge_idxs);

/// Samples the same neighbourhoods as Sample (same arguments, checks and
/// draws from the sampler's generator) and returns them as one host
/// SampledBatch of flat arrays (sampled_batch.h), built without the lock.
/// With `shared`, one neighbourhood for the whole batch (shared_batch.h);
/// per-seed timestamps or masks are then refused, and `options` (which only
/// a shared batch takes) bound the whole batch by one time and say whether
/// a node is walked from once.
/// `call` keys the batch and bounds its threads (BatchCall).
absl::StatusOr<nanobind::object> SampleBatch(Sampler& sampler, const Int64Array& seed_node_idxs,
                                             std::optional<Int64Array> seed_timestamps,
                                             std::optional<Int64Array> masked_edge_idxs,
                                             bool shared, const SharedBatchOptions& options = {},
                                             const BatchCall& call = {});

/// What Sampler.SampleBatches takes: one entry per batch in each list that
/// is given (the Python layer has checked the lengths and every array).
struct BatchesArguments {
  std::vector<Int64Array> seed_node_idxs;
  std::optional<std::vector<Int64Array>> seed_timestamps;
  std::optional<std::vector<Int64Array>> masked_edge_idxs;
  bool shared = false;
  std::optional<std::vector<int64_t>> batch_times;
  bool expand_once = false;
  std::optional<std::vector<uint64_t>> keys;
  size_t max_threads = 0;
};

/// Samples every batch (Sampler::SampleBatches) without the lock and
/// returns the list of host SampledBatch objects, in order.
absl::StatusOr<nanobind::list> SampleBatches(Sampler& sampler, const BatchesArguments& arguments);

}  // namespace vorl::sampling::in_memory_sampler

#endif  // VORL_SRC_BINDINGS_SAMPLE_PY_H_
