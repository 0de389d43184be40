// Sampler.RandomWalkNegativeSampling from Python (negative_sampling.h): an
// (n, num_negatives_per_seed) int64 array of negatives, row i for seed i.
//
// The seeds are read through their stride without copying. The interpreter
// lock is released while the seeds run on the sampler's pool; the tasks write
// one buffer in place, which becomes the returned array without a copy.
#ifndef VORL_SRC_BINDINGS_NEGATIVE_SAMPLING_PY_H_
#define VORL_SRC_BINDINGS_NEGATIVE_SAMPLING_PY_H_

#include <cstdint>

#include <nanobind/nanobind.h>

#include "absl/status/statusor.h"
#include "vorl/src/bindings/numpy_arrays_py.h"
#include "vorl/src/sampling/sampler.h"

namespace vorl::sampling::in_memory_sampler {

/// The negatives array, or the first failure. A buffer too large to
/// allocate raises std::bad_alloc (MemoryError in Python). `call` keys the
/// walks and bounds their threads (BatchCall).
absl::StatusOr<nanobind::object> RandomWalkNegativeSampling(Sampler& sampler,
                                                            const Int64Array& seed_node_idxs,
                                                            int32_t target_edgeset_idx,
                                                            int32_t num_walks,
                                                            int32_t num_negatives_per_seed,
                                                            const BatchCall& call = {});

}  // namespace vorl::sampling::in_memory_sampler

#endif  // VORL_SRC_BINDINGS_NEGATIVE_SAMPLING_PY_H_
