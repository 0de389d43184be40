// Random-walk negative sampling: for a seed node, nodes of a target edge
// set's target node set that the seed is not linked to, preferring those that
// short random walks from the seed along the sampler's plan reach often.
//
// Per seed: `num_walks` walks start at the seed and the plan root; each hop
// picks one child edge of the current plan node and one neighbour over it,
// uniformly, until a leaf of the plan or a node without neighbours. Visits
// to nodes of the target node set are counted (never the seed itself when
// the target edge set links a node set to itself). The most visited nodes
// that the seed has no edge to become the first negatives, highest count
// first (equal counts by ascending node index); the rest of the row is
// filled with uniform draws from the target node set (never the seed, when
// the edge set links a node set to itself; repeats and true neighbours are
// possible there).
//
// Every decision of a seed depends only on that seed's generator, so results
// do not depend on how many threads run the seeds. Thread safety: a context
// is read-only and shared by all tasks of a call; each task writes only its
// own output row and generator, and keeps its counts in per-thread scratch.
#ifndef VORL_SRC_SAMPLING_NEGATIVE_SAMPLING_H_
#define VORL_SRC_SAMPLING_NEGATIVE_SAMPLING_H_

#include <cstdint>

#include "absl/status/status.h"
#include "absl/types/span.h"
#include "vorl/src/sampling/mersenne_twister.h"
#include "vorl/src/sampling/sampler.h"

namespace vorl::sampling::in_memory_sampler {

/// What every seed of one negative-sampling call shares, read-only.
struct NegativeSamplingContext {
  /// The sampler whose plan and indexes the walks use.
  const Sampler* sampler = nullptr;
  /// The edge set whose non-edges are wanted; has a forward index.
  const Sampler::EdgeSetInfo* target_edgeset = nullptr;
  /// Size of the target edge set's target node set.
  uint64_t num_target_nodes = 0;
  /// The target edge set links a node set to itself.
  bool same_nodeset = false;
  /// Random walks per seed (none when <= 0).
  int32_t num_walks = 0;
  /// Negatives per seed (>= 0): the length of each output row.
  int32_t num_negatives_per_seed = 0;
};

/// Writes the negatives of `seed` into `row` (num_negatives_per_seed
/// values), drawing every random choice from `rng`. Fails when a walk needs
/// an index the sampler did not build, or when the row cannot be filled
/// because the target node set has no node other than the seed.
absl::Status SampleNegativesForSeed(const NegativeSamplingContext& context, uint64_t seed,
                                    absl::Span<int64_t> row, MersenneTwister64* rng);

}  // namespace vorl::sampling::in_memory_sampler

#endif  // VORL_SRC_SAMPLING_NEGATIVE_SAMPLING_H_
