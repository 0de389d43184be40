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
#include "vorl/src/util/status_macros.h"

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

/// Whether random selections are made without replacement (uniformly or by
/// weight), which the draw-ahead paths (AdjacencyIndex::DrawRandom) make.
inline bool DrawsWithoutReplacement(const Sampler& sampler) { return !sampler.replace(); }

/// Replaces `buffer` with up to edge.hop_width neighbours of `node_idx` in
/// `index`: the first ones in debug mode, else random ones drawn from `rng`
/// (uniformly or by weight when the index has weights, with replacement
/// when the sampler says so and the hop width is not -1); only edges not
/// later than `timestamp` when `has_timestamp`, and on a timestamped index
/// only those in the sampler's time window, picked by its temporal strategy
/// ("last" takes the latest ones whatever the weights or replacement say);
/// never the edge `masked_edge_idx` of the sampler's masked edge set (with
/// a time bound only in a sampler that carries edge indexes). With
/// `edge_idxs` (which requires sampler.carries_edge_idxs()), replaces it
/// with the selected entries' edge indexes.
template <typename Rng>
absl::Status SelectNeighbors(const Sampler& sampler, const SamplingPlan::Edge& edge,
                             const AdjacencyIndex& index, uint64_t node_idx, int64_t timestamp,
                             bool has_timestamp, int64_t masked_edge_idx,
                             std::vector<uint64_t>* buffer, Rng* rng,
                             std::vector<uint64_t>* edge_idxs = nullptr) {
  const uint64_t hop_width = HopWidth(edge);
  const uint64_t masked = edge.edgeset_idx == sampler.edgeset_to_mask_idx()
                              ? static_cast<uint64_t>(masked_edge_idx)
                              : kNoMaskedEdge;
  // A hop width of -1 asks for every neighbour, once each.
  const bool with_replacement = sampler.replace() && edge.hop_width >= 0;
  const bool takes_latest = has_timestamp && index.has_timestamps() &&
                            sampler.temporal_strategy() == TemporalStrategy::kLast;
  if (!sampler.debug_sampling() && !takes_latest && (with_replacement || index.has_weights())) {
    const uint64_t drawn_mask =
        has_timestamp && !sampler.carries_edge_idxs() ? kNoMaskedEdge : masked;
    const std::optional<TimeBounds> bound =
        has_timestamp ? std::optional<TimeBounds>(
                            TimeBounds(timestamp, sampler.EarliestTime(timestamp)))
                      : std::nullopt;
    return with_replacement
               ? index.SampleRandomWithReplacement(node_idx, bound, hop_width, buffer, rng,
                                                   drawn_mask, edge_idxs)
               : index.SampleRandomWeighted(node_idx, bound, hop_width, buffer, rng, drawn_mask,
                                            edge_idxs);
  }
  if (has_timestamp) {
    const uint64_t timed_mask = sampler.carries_edge_idxs() ? masked : kNoMaskedEdge;
    if (index.has_timestamps()) {
      ASSIGN_OR_RETURN(const EntryRange range,
                       index.TimeRange(node_idx, timestamp, sampler.EarliestTime(timestamp)));
      if (sampler.debug_sampling()) {
        return index.SampleFirstInRange(node_idx, range, hop_width, buffer, timed_mask,
                                        edge_idxs);
      }
      if (sampler.temporal_strategy() == TemporalStrategy::kLast) {
        return index.SampleLastInRange(node_idx, range, hop_width, buffer, timed_mask,
                                       edge_idxs);
      }
      return index.SampleRandomUniformInRange(node_idx, range, hop_width, buffer, rng,
                                              timed_mask, edge_idxs);
    }
    return sampler.debug_sampling()
               ? index.SampleFirstWithTimestamp(node_idx, timestamp, hop_width, buffer,
                                                timed_mask, edge_idxs)
               : index.SampleRandomUniformWithTimestamp(node_idx, timestamp, hop_width, buffer,
                                                        rng, timed_mask, edge_idxs);
  }
  return sampler.debug_sampling()
             ? index.SampleFirst(node_idx, hop_width, buffer, masked, edge_idxs)
             : index.SampleRandomUniform(node_idx, hop_width, buffer, rng, masked, edge_idxs);
}

}  // namespace vorl::sampling::in_memory_sampler

#endif  // VORL_SRC_SAMPLING_SELECT_NEIGHBORS_H_
