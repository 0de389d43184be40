// Sampler::Sample's core: argument checks, the builder pool and the per-seed
// fan-out. The binding (sample_py.cc) drives these around the interpreter
// lock and converts the builders afterwards.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "vorl/src/sampling/per_seed_tasks.h"
#include "vorl/src/sampling/sample_builder.h"
#include "vorl/src/sampling/sampler.h"

namespace vorl::sampling::in_memory_sampler {

absl::Status Sampler::ValidateSampleArguments(size_t num_seeds,
                                              std::optional<size_t> num_seed_timestamps,
                                              std::optional<size_t> num_masked_edge_idxs) const {
  if (num_seed_timestamps.has_value()) {
    if (!has_temporal_edgesets_) {
      return absl::InvalidArgumentError(
          "seed_timestamps provided but no temporal edgesets configured. Mark a node or edge "
          "feature as 'is_creation_time' in the graph schema.");
    }
    if (*num_seed_timestamps != num_seeds) {
      return absl::InvalidArgumentError(
          "seed_node_idxs and seed_timestamps must have the same size");
    }
  }
  if (num_masked_edge_idxs.has_value()) {
    if (edgeset_to_mask_idx_ == -1) {
      return absl::InvalidArgumentError(
          "masked_edge_idxs provided but no edgeset to mask configured.");
    }
    if (*num_masked_edge_idxs != num_seeds) {
      return absl::InvalidArgumentError(
          "seed_node_idxs and masked_edge_idxs must have the same size");
    }
  }
  return absl::OkStatus();
}

std::vector<std::unique_ptr<SampleBuilder>> Sampler::AcquireSampleBuilders(size_t num_seeds) {
  std::vector<std::unique_ptr<SampleBuilder>> builders;
  builders.reserve(num_seeds);
  std::lock_guard<std::mutex> lock(sample_builders_mutex_);
  for (size_t i = 0; i < num_seeds; ++i) {
    if (sample_builders_.empty()) {
      builders.push_back(std::make_unique<SampleBuilder>(rng_()));
    } else {
      builders.push_back(std::move(sample_builders_.back()));
      sample_builders_.pop_back();
    }
  }
  return builders;
}

absl::Status Sampler::SampleSeeds(const std::vector<std::unique_ptr<SampleBuilder>>& builders,
                                  Int64View seed_node_idxs,
                                  std::optional<Int64View> seed_timestamps,
                                  std::optional<Int64View> masked_edge_idxs,
                                  const std::function<void(size_t)>& consume) {
  const size_t num_seeds = seed_node_idxs.size;
  const std::vector<uint64_t> task_seeds = DrawSeeds(num_seeds);
  return RunPerSeedTasks(thread_pool_, num_seeds, [&](size_t i) {
    SeedRequest seed;
    // Seeds are not range-checked here: the first selection reports an
    // out-of-range index (a negative one reads as a huge unsigned index).
    seed.node_idx = static_cast<uint64_t>(seed_node_idxs[i]);
    if (seed_timestamps.has_value()) {
      seed.timestamp = (*seed_timestamps)[i];
      seed.has_timestamp = true;
    }
    if (masked_edge_idxs.has_value()) seed.masked_edge_idx = (*masked_edge_idxs)[i];
    return builders[i]->Run(*this, task_seeds[i], seed);
  }, consume);
}

void Sampler::ReleaseSampleBuilders(std::vector<std::unique_ptr<SampleBuilder>> builders) {
  std::lock_guard<std::mutex> lock(sample_builders_mutex_);
  for (auto& builder : builders) sample_builders_.push_back(std::move(builder));
}

}  // namespace vorl::sampling::in_memory_sampler
