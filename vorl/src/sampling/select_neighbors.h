// WalkedIndex and SelectNeighbors: walking one plan edge from one node, the
// step that every sampling operation takes: find the index of the plan
// edge's edge set in the direction it is walked, then select neighbours by
// the method the sampler's mode and the seed call for.
#ifndef VORL_SRC_SAMPLING_SELECT_NEIGHBORS_H_
#define VORL_SRC_SAMPLING_SELECT_NEIGHBORS_H_

#include <cstdint>
#include <vector>

#include "absl/status/status.h"
#include "vorl/src/sampling/adjacency_index.h"
#include "vorl/src/sampling/sampler.h"
#include "vorl/src/sampling/sampling_plan.h"

namespace vorl::sampling::in_memory_sampler {

/// The index that walking `edge` reads, or null when the sampler has none.
inline const AdjacencyIndex* WalkedIndex(const Sampler& sampler, const SamplingPlan::Edge& edge) {
  const Sampler::EdgeSetInfo& edgeset = sampler.edgesets()[edge.edgeset_idx];
  const std::optional<AdjacencyIndex>& index =
      edge.reversed ? edgeset.reversed_index : edgeset.forward_index;
  return index.has_value() ? &*index : nullptr;
}

/// The most neighbours to select along `edge`: its hop width, sign-extended,
/// so that a negative one asks for every neighbour.
inline uint64_t HopWidth(const SamplingPlan::Edge& edge) {
  return static_cast<uint64_t>(static_cast<int64_t>(edge.hop_width));
}

/// Replaces `buffer` with up to edge.hop_width neighbours of `node_idx` in
/// `index`: the first ones in debug mode, else uniformly random ones drawn
/// from `rng`; only edges not later than `timestamp` when `has_timestamp`;
/// never the edge `masked_edge_idx` of the sampler's masked edge set.
template <typename Rng>
absl::Status SelectNeighbors(const Sampler& sampler, const SamplingPlan::Edge& edge,
                             const AdjacencyIndex& index, uint64_t node_idx, int64_t timestamp,
                             bool has_timestamp, int64_t masked_edge_idx,
                             std::vector<uint64_t>* buffer, Rng* rng) {
  const uint64_t hop_width = HopWidth(edge);
  if (has_timestamp) {
    return sampler.debug_sampling()
               ? index.SampleFirstWithTimestamp(node_idx, timestamp, hop_width, buffer)
               : index.SampleRandomUniformWithTimestamp(node_idx, timestamp, hop_width, buffer,
                                                        rng);
  }
  const uint64_t masked = edge.edgeset_idx == sampler.edgeset_to_mask_idx()
                              ? static_cast<uint64_t>(masked_edge_idx)
                              : kNoMaskedEdge;
  return sampler.debug_sampling()
             ? index.SampleFirst(node_idx, hop_width, buffer, masked)
             : index.SampleRandomUniform(node_idx, hop_width, buffer, rng, masked);
}

}  // namespace vorl::sampling::in_memory_sampler

#endif  // VORL_SRC_SAMPLING_SELECT_NEIGHBORS_H_
