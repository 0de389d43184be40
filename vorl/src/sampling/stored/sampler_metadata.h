// SamplerMetadata: the small part of a stored sampler, everything but the
// index arrays: the schema's node set and edge set names (whose order is
// the numbering), the edge sets' node sets, edge counts and whether they
// have timestamps, the node set sizes, the flags, the plan and the
// temporal options. It is the metadata section of a sampler file, encoded as
// FORMAT.md describes.
//
// DecodeMetadata accepts only what EncodeMetadata can produce from a sampler
// built from Python: names sorted and distinct, every node set and edge set
// index in range, flags 0 or 1, the plan at most kMaxPlanDepth deep, and no
// byte left over. Its messages say what is wrong without naming the file;
// the loader adds the file's name.
//
// Thread safety: pure functions.
#ifndef VORL_SRC_SAMPLING_STORED_SAMPLER_METADATA_H_
#define VORL_SRC_SAMPLING_STORED_SAMPLER_METADATA_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/types/span.h"
#include "vorl/src/data/graph_schema.h"
#include "vorl/src/sampling/sampler.h"
#include "vorl/src/sampling/sampling_plan.h"
#include "vorl/src/sampling/stored/sampler_file_format.h"

namespace vorl::sampling::in_memory_sampler {

struct SamplerMetadata {
  /// Names, numbering and edge set ends; no feature descriptions.
  std::unique_ptr<data::GraphSchema> schema;
  /// Size of every node set, in node set index order.
  std::vector<uint64_t> num_nodes;
  /// Number of edges of every edge set, in edge set index order.
  std::vector<uint64_t> num_edges;
  /// Whether each edge set has timestamps, in edge set index order.
  std::vector<bool> has_timestamps;
  /// The plan, with its step indexes computed.
  SamplingPlan plan;
  /// Edge set whose edges may be masked per seed; -1 for none.
  int32_t edgeset_to_mask_idx = -1;
  /// Sampler::debug_sampling().
  bool debug_sampling = false;
  /// Sampler::has_temporal_edgesets().
  bool has_temporal_edgesets = false;
  /// Sampler::carries_edge_idxs() (false in files before version 2).
  bool carries_edge_idxs = false;
  /// Sampler::temporal_strategy() (uniform in files before version 3).
  TemporalStrategy temporal_strategy = TemporalStrategy::kUniform;
  /// Sampler::time_window() (none in files before version 3).
  std::optional<int64_t> time_window;
  /// Sampler::replace() (false in files before version 3).
  bool replace = false;
  /// Whether each edge set is weighted, in edge set index order (none is in
  /// files before version 3).
  std::vector<bool> weighted;
};

/// The metadata section of `sampler`, which must have a plan.
std::string EncodeMetadata(const Sampler& sampler);

/// The metadata encoded in `bytes` by a writer of format `version`, or
/// InvalidArgument saying what is wrong.
absl::StatusOr<SamplerMetadata> DecodeMetadata(absl::Span<const uint8_t> bytes,
                                               uint32_t version = sampler_file::kVersion);

}  // namespace vorl::sampling::in_memory_sampler

#endif  // VORL_SRC_SAMPLING_STORED_SAMPLER_METADATA_H_
