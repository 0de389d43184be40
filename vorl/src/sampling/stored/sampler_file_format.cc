/*
 * Maps a section record's raw kind number to the name the reader's error messages print.
 */
#include "vorl/src/sampling/stored/sampler_file_format.h"

namespace vorl::sampling::in_memory_sampler::sampler_file {

absl::string_view KindName(uint32_t kind) {
  // CheckRecord asks for the name before it validates the kind, so any number can arrive; the
  // enum's fixed underlying type keeps the cast defined.
  switch (static_cast<SectionKind>(kind)) {
    case SectionKind::kMetadata:
      return "metadata";
    case SectionKind::kSourceBlocks:
      return "source_blocks";
    case SectionKind::kTargetNodeIdxs:
      return "target_node_idxs";
    case SectionKind::kTimestamps:
      return "timestamps";
    case SectionKind::kEdgeIdxs:
      return "edge_idxs";
    case SectionKind::kCumulativeWeights:
      return "cumulative_weights";
    case SectionKind::kKeptWeightBlocks:
      return "kept_weight_blocks";
    case SectionKind::kKeptWeights:
      return "kept_weights";
  }
  // Reached for numbers outside the enum, such as 0 or 9.
  return "unknown";
}

}  // namespace vorl::sampling::in_memory_sampler::sampler_file
