// Seeded neighbourhood sampling: argument checks, the builder pool, the
// chunked fan-out, and the flat batch of SampleBatch. Sample's binding
// (sample_py.cc) drives these around the interpreter lock and converts the
// builders itself.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "vorl/src/sampling/mersenne_twister.h"
#include "vorl/src/sampling/per_seed_tasks.h"
#include "vorl/src/sampling/sampled_batch.h"
#include "vorl/src/sampling/sample_builder.h"
#include "vorl/src/sampling/sampler.h"
#include "vorl/src/sampling/shared_batch.h"
#include "vorl/src/util/free_memory.h"
#include "vorl/src/util/status_macros.h"
#include "vorl/src/util/thread_affinity.h"

namespace vorl::sampling::in_memory_sampler {

absl::Status Sampler::ValidateSampleArguments(size_t num_seeds,
                                              std::optional<size_t> num_seed_timestamps,
                                              std::optional<size_t> num_masked_edge_idxs) const {
  RETURN_IF_ERROR(CheckBackingFile());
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

namespace {

// Where each chunk of a call's seeds starts, and the end of the last. The
// threads take chunks in order, so the last ones decide how long a thread
// that has run out of chunks waits for the others: each chunk takes a share
// of the seeds still left, so that chunks shrink towards the end of the
// call (down to kMinChunkSeeds) while the early ones stay long enough (up to
// kMaxChunkSeeds) that hand-offs between threads stay rare.
constexpr size_t kMinChunkSeeds = 4;
constexpr size_t kMaxChunkSeeds = 64;

std::vector<size_t> ChunkBounds(size_t num_seeds, size_t threads) {
  std::vector<size_t> bounds = {0};
  for (size_t left = num_seeds; left > 0;) {
    const size_t size =
        std::min(left, std::clamp<size_t>(left / (2 * threads), kMinChunkSeeds, kMaxChunkSeeds));
    bounds.push_back(bounds.back() + size);
    left -= size;
  }
  return bounds;
}

SeedRequest SeedRequestAt(const Sampler::SeedArrays& seeds, size_t i) {
  SeedRequest seed;
  // Seeds are not range-checked here: the first selection reports an
  // out-of-range index (a negative one reads as a huge unsigned index).
  seed.node_idx = static_cast<uint64_t>(seeds.node_idxs[i]);
  if (seeds.timestamps.has_value()) {
    seed.timestamp = (*seeds.timestamps)[i];
    seed.has_timestamp = true;
  }
  if (seeds.masked_edge_idxs.has_value()) seed.masked_edge_idx = (*seeds.masked_edge_idxs)[i];
  return seed;
}

// Where each chunk's blocks start in the batch's arrays: entry
// [c * width + k] is the total size of item k (a node set or an edge set)
// over chunks before c; row num_chunks holds the totals.
std::vector<uint64_t> ChunkStarts(size_t num_chunks, size_t width,
                                  const std::function<uint64_t(size_t, size_t)>& size) {
  std::vector<uint64_t> starts((num_chunks + 1) * width, 0);
  for (size_t c = 0; c < num_chunks; ++c) {
    for (size_t k = 0; k < width; ++k) {
      starts[(c + 1) * width + k] = starts[c * width + k] + size(c, k);
    }
  }
  return starts;
}

// Copies chunk c's seeds into `batch`, whose arrays are sized already.
void FillChunk(const Sampler& sampler, const Sampler::SampleChunks& chunks, size_t c,
               const std::vector<uint64_t>& node_starts, const std::vector<uint64_t>& edge_starts,
               SampledBatch& batch) {
  const SampleBuilder& builder = chunks.builder(c);
  const size_t first = chunks.first_seed(c);
  const size_t num_nodesets = batch.nodesets.size();
  const size_t num_edgesets = batch.edgesets.size();
  // Batch position of seed j's block of node set i.
  const auto node_base = [&](size_t j, size_t i) {
    return node_starts[c * num_nodesets + i] + builder.nodesets[i].offsets[j];
  };
  for (size_t i = 0; i < num_nodesets; ++i) {
    const std::vector<uint64_t>& node_idxs = builder.nodesets[i].node_idxs;
    SampledBatch::NodeSet& out = batch.nodesets[i];
    std::copy(node_idxs.begin(), node_idxs.end(),
              reinterpret_cast<uint64_t*>(out.node_idxs.data.get()) + node_base(0, i));
    for (size_t j = 0; j < builder.num_seeds(); ++j) {
      out.seed_offsets.data[first + j] = static_cast<int64_t>(node_base(j, i));
    }
  }
  for (size_t s = 0; s < num_edgesets; ++s) {
    const SampleBuilder::EdgeSet& edges = builder.edgesets[s];
    SampledBatch::EdgeSet& out = batch.edgesets[s];
    const Sampler::EdgeSetInfo& info = sampler.edgesets()[s];
    int64_t* sources = out.adjacency.data.get();
    int64_t* targets = sources + out.num_edges;
    uint64_t position = edge_starts[c * num_edgesets + s];
    if (out.edge_idxs.data) {
      std::copy(edges.edge_idxs.begin(), edges.edge_idxs.end(),
                reinterpret_cast<uint64_t*>(out.edge_idxs.data.get()) + position);
    }
    for (size_t j = 0; j < builder.num_seeds(); ++j) {
      out.seed_offsets.data[first + j] = static_cast<int64_t>(position);
      if (edges.offsets[j] == edges.offsets[j + 1]) continue;
      // An edge set with edges has both sides fixed by the plan.
      const auto source_base = static_cast<int64_t>(node_base(j, info.source_nodeset));
      const auto target_base = static_cast<int64_t>(node_base(j, info.target_nodeset));
      for (const auto& [source, target] : builder.SeedEdges(j, s)) {
        sources[position] = source_base + source;
        targets[position] = target_base + target;
        ++position;
      }
    }
  }
}

}  // namespace

Sampler::SampleChunks Sampler::AcquireSampleChunks(size_t num_seeds, const BatchCall& call) {
  SampleChunks chunks;
  chunks.threads = BatchThreads(call.max_threads);
  chunks.bounds = ChunkBounds(num_seeds, NumBatchThreads(call.max_threads));
  const size_t num_chunks = chunks.bounds.size() - 1;
  chunks.task_seeds.resize(num_seeds);
  chunks.keyed = call.key.has_value();
  if (chunks.keyed) {
    for (size_t i = 0; i < num_seeds; ++i) chunks.task_seeds[i] = KeyedTaskSeed(*call.key, i);
  } else {
    std::lock_guard<std::mutex> lock(sample_builders_mutex_);
    const size_t reused = std::min(num_seeds, num_idle_seed_builders_);
    num_idle_seed_builders_ -= reused;
    // Each new seed builder was once seeded with a draw of its own.
    for (size_t i = reused; i < num_seeds; ++i) rng_();
    for (uint64_t& seed : chunks.task_seeds) seed = rng_();
  }
  chunks.builders = idle_chunk_builders_.TakeForCall(num_chunks);
  chunks.builder_of.assign(num_chunks, 0);
  chunks.picked = std::make_unique<std::atomic<bool>[]>(num_chunks);
  return chunks;
}

absl::Status Sampler::SampleSeeds(SampleChunks& chunks, const SeedArrays& seeds,
                                  const std::function<void(size_t)>& consume) {
  const auto sample_chunk = [&](size_t c) {
    const auto tag_of = [&](size_t b) -> uintptr_t& { return chunks.builders[b]->last_thread; };
    chunks.builder_of[c] =
        util::PickForThisThread(chunks.builders.size(), chunks.picked.get(), tag_of);
    SampleBuilder& builder = chunks.builder(c);
    util::TagWithThisThread(builder.last_thread);
    builder.Reset(*this);
    builder.collect_edge_idxs = chunks.edge_idxs;
    const size_t end = chunks.first_seed(c + 1);
    const SamplingPlan::Node& root = *plan_.root;
    // Every seed draws from a generator of its own; they are seeded two at
    // a time.
    MersenneTwister64 rngs[2];
    for (size_t i = chunks.first_seed(c); i < end; ++i) {
      const size_t k = (i - chunks.first_seed(c)) % 2;
      if (k == 0 && i + 1 < end) {
        MersenneTwister64::SeedTwo(rngs[0], chunks.task_seeds[i], rngs[1],
                                   chunks.task_seeds[i + 1]);
      } else if (k == 0) {
        rngs[0].seed(chunks.task_seeds[i]);
      }
      // Each seed starts with two dependent misses, its block starts and
      // then its blocks: they are fetched for the seeds ahead, the block
      // starts of the seed after next and the blocks of the next seed.
      if (i + 2 < end) PrefetchBlockStarts(*this, root, SeedRequestAt(seeds, i + 2).node_idx);
      if (i + 1 < end) PrefetchBlocks(*this, root, SeedRequestAt(seeds, i + 1).node_idx);
      RETURN_IF_ERROR(builder.Append(*this, rngs[k], SeedRequestAt(seeds, i)));
    }
    return absl::OkStatus();
  };
  if (consume) return RunPerSeedTasks(thread_pool_, chunks.builders.size(), sample_chunk, consume);
  return TaskFanOut(thread_pool_, chunks.builders.size(), sample_chunk, chunks.threads).Finish();
}

void Sampler::ReleaseSampleChunks(SampleChunks chunks) {
  if (!chunks.keyed) {
    std::lock_guard<std::mutex> lock(sample_builders_mutex_);
    num_idle_seed_builders_ += chunks.num_seeds();
  }
  const bool large = chunks.num_seeds() >= kLargeCallSeeds;
  chunks.builders.clear();  // back to the pool, which frees what it does not keep
  // The worker threads' heaps would keep what a large call's builders held.
  if (large) util::ReturnFreeMemoryToSystem();
}

absl::Status Sampler::SampleSharedBatch(Int64View seeds, SampledBatch* batch,
                                        const SharedBatchOptions& options,
                                        const BatchCall& call) {
  RETURN_IF_ERROR(CheckBackingFile());
  if (options.batch_time.has_value() && !has_temporal_edgesets_) {
    return absl::InvalidArgumentError(
        "batch_time given, but the sampler does not bound samples by time: build it with "
        "edgeset_timestamp_features or temporal=True");
  }
  const uint64_t call_key = call.key.has_value() ? KeyedCallKey(*call.key) : DrawSeeds(1)[0];
  IdlePool<SharedBatchBuilder>::Handle builder =
      std::move(idle_shared_builders_.TakeForCall(1).front());
  return builder->Run(*this, call_key, seeds, batch, options, BatchThreads(call.max_threads));
}

absl::Status Sampler::SampleBatch(const SeedArrays& seeds, SampledBatch* batch,
                                  const BatchCall& call) {
  const auto length = [](const std::optional<Int64View>& view) {
    return view.has_value() ? std::optional(view->size) : std::nullopt;
  };
  RETURN_IF_ERROR(ValidateSampleArguments(seeds.node_idxs.size, length(seeds.timestamps),
                                          length(seeds.masked_edge_idxs)));
  SampleChunks chunks = AcquireSampleChunks(seeds.node_idxs.size, call);
  chunks.edge_idxs = carries_edge_idxs_;
  absl::Status status = SampleSeeds(chunks, seeds);
  if (status.ok()) FillBatch(chunks, batch);
  ReleaseSampleChunks(std::move(chunks));
  return status;
}

void Sampler::FillBatch(const SampleChunks& chunks, SampledBatch* batch) {
  const size_t num_seeds = chunks.num_seeds();
  const size_t num_chunks = chunks.builders.size();
  const std::vector<uint64_t> node_starts =
      ChunkStarts(num_chunks, nodesets_.size(), [&](size_t c, size_t i) {
        return chunks.builder(c).nodesets[i].node_idxs.size();
      });
  const std::vector<uint64_t> edge_starts =
      ChunkStarts(num_chunks, edgesets_.size(), [&](size_t c, size_t s) {
        return chunks.builder(c).edgesets[s].pairs.size();
      });
  batch->num_seeds = num_seeds;
  batch->shared = false;
  batch->nodesets.resize(nodesets_.size());
  for (size_t i = 0; i < nodesets_.size(); ++i) {
    const uint64_t total = node_starts[num_chunks * nodesets_.size() + i];
    batch->nodesets[i].node_idxs = Int64Buffer::Uninitialized(total);
    batch->nodesets[i].seed_offsets = Int64Buffer::Uninitialized(num_seeds + 1);
    batch->nodesets[i].seed_offsets.data[num_seeds] = static_cast<int64_t>(total);
  }
  batch->edgesets.resize(edgesets_.size());
  for (size_t s = 0; s < edgesets_.size(); ++s) {
    const uint64_t total = edge_starts[num_chunks * edgesets_.size() + s];
    batch->edgesets[s].num_edges = total;
    batch->edgesets[s].adjacency = Int64Buffer::Uninitialized(2 * total);
    batch->edgesets[s].edge_idxs =
        chunks.edge_idxs ? Int64Buffer::Uninitialized(total) : Int64Buffer{};
    batch->edgesets[s].seed_offsets = Int64Buffer::Uninitialized(num_seeds + 1);
    batch->edgesets[s].seed_offsets.data[num_seeds] = static_cast<int64_t>(total);
  }
  // Each thread copies the chunks it sampled first, from its own caches,
  // then helps with the rest.
  const auto filled = std::make_unique<std::atomic<bool>[]>(num_chunks);
  const auto tag_of = [&](size_t c) -> uintptr_t& { return chunks.builder(c).last_thread; };
  RunTasksWithCaller(thread_pool_, num_chunks, [&](size_t) {
    const size_t c = util::PickForThisThread(num_chunks, filled.get(), tag_of);
    FillChunk(*this, chunks, c, node_starts, edge_starts, *batch);
  }, chunks.threads.max_workers);
}

absl::Status Sampler::SampleBatches(absl::Span<const BatchRequest> requests,
                                    std::vector<SampledBatch>* batches, size_t max_threads) {
  batches->clear();
  batches->resize(requests.size());
  std::vector<absl::Status> statuses(requests.size());
  const auto sample = [&](size_t i, size_t threads) {
    const BatchRequest& request = requests[i];
    const BatchCall call{.key = request.key, .max_threads = threads};
    statuses[i] = request.shared
                      ? SampleSharedBatch(request.seeds.node_idxs, &(*batches)[i], request.options,
                                          call)
                      : SampleBatch(request.seeds, &(*batches)[i], call);
  };
  const FanOutThreads threads = BatchThreads(max_threads);
  if (requests.size() >= threads.max_workers + 1) {
    // A batch per thread: each runs its fan-outs on its own thread alone,
    // so none of them schedules pool jobs that the workers, all busy with
    // batches, would have to take.
    TaskFanOut(thread_pool_, requests.size(), [&](size_t i) {
      sample(i, /*threads=*/1);
      return absl::OkStatus();
    }, threads).Finish().IgnoreError();
  } else {
    for (size_t i = 0; i < requests.size(); ++i) sample(i, max_threads);
  }
  for (size_t i = 0; i < requests.size(); ++i) {
    if (!statuses[i].ok()) {
      return absl::Status(statuses[i].code(), absl::StrCat("batches[", i, "]: ",
                                                           statuses[i].message()));
    }
  }
  return absl::OkStatus();
}

}  // namespace vorl::sampling::in_memory_sampler
