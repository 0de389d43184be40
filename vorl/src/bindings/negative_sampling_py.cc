/*
 * Adapts the sampler's negative sampling to Python: it passes the seeds on as a view, runs the
 * native call without the interpreter lock and wraps the resulting buffer as a NumPy matrix.
 */
#include "vorl/src/bindings/negative_sampling_py.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include <nanobind/nanobind.h>

#include "vorl/src/bindings/result_conversion_py.h"

namespace nb = nanobind;

namespace vorl::sampling::in_memory_sampler {

absl::StatusOr<nb::object> RandomWalkNegativeSampling(Sampler& sampler,
                                                      const Int64Array& seed_node_idxs,
                                                      int32_t target_edgeset_idx,
                                                      int32_t num_walks,
                                                      int32_t num_negatives_per_seed,
                                                      const BatchCall& call) {
  absl::StatusOr<std::unique_ptr<int64_t[]>> negatives;
  {
    // The block ends before the array is built, because creating Python objects needs the lock
    // back.
    nb::gil_scoped_release no_gil;
    negatives = sampler.RandomWalkNegativeSampling(ToView(seed_node_idxs), target_edgeset_idx,
                                                   num_walks, num_negatives_per_seed, call);
  }
  if (!negatives.ok()) return negatives.status();
  // Ownership of the buffer moves to the array. With 3 seeds and 5 negatives per seed the shape is
  // (3, 5).
  return Int64MatrixToNumpy(*std::move(negatives), seed_node_idxs.shape(0),
                            static_cast<size_t>(num_negatives_per_seed));
}

}  // namespace vorl::sampling::in_memory_sampler
