// Sampler: a graph's adjacency indexes, a sampling plan and a worker pool,
// on which every sampling operation runs.
//
// A sampler is built once (from Python by CreateSampler, see
// create_sampler_py.h; from C++ through the construction members below, in
// the order they are listed; or from a file by LoadSampler, see
// stored/sampler_file.h, whose indexes then view the file's mapping) and is
// then immutable except for `rng_` and the
// builder pool (`num_idle_seed_builders_`, `idle_chunk_builders_`). This header knows nothing of Python:
// the Python references a sampler keeps (HostTypes) are defined by the
// binding layer and held here as an opaque shared pointer.
//
// Invariants after construction:
//  * edgesets_[i] / nodesets_[i] describe the schema's edge set / node set i.
//  * Every plan edge goes from its edge set's source node set to its target
//    node set as the schema gives them, or the other way when reversed; so
//    a walked edge set's source_nodeset / target_nodeset are the schema's.
//  * An edge set walked forward by some plan edge has `forward_index`, one
//    walked backwards has `reversed_index`; an edge set no plan edge walks
//    keeps source_nodeset == target_nodeset == -1 and has no index.
//  * With carries_edge_idxs(), every index carries each entry's edge index
//    (beside its target, see adjacency_index.h), and batches name their
//    edges; otherwise only the indexes of edge set `edgeset_to_mask_idx_`
//    carry edge indexes, for masking, and those of weighted edge sets, by
//    which their cumulative weights were laid out.
//
// Thread safety: plan_, edgesets_, nodesets_, schema_, backing_file_,
// lifetime_ and the flags are read-only after construction and are read by
// worker threads without locking. `sample_builders_mutex_` guards the builder pool and every draw
// from `rng_`, so several threads may run operations on one sampler at once.
// Destruction (reverse member order) discards idle builders and the schema,
// then joins the workers, then releases the Python references; it must run
// with the interpreter lock held when host types are present.
#ifndef VORL_SRC_SAMPLING_SAMPLER_H_
#define VORL_SRC_SAMPLING_SAMPLER_H_

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/types/span.h"
#include "vorl/src/data/graph_schema.h"
#include "vorl/src/sampling/adjacency_index.h"
#include "vorl/src/sampling/idle_pool.h"
#include "vorl/src/sampling/per_seed_tasks.h"
#include "vorl/src/sampling/sampling_plan.h"
#include "vorl/src/util/concurrency/fork_locks.h"
#include "vorl/src/util/concurrency/thread_pool.h"

namespace vorl::sampling::in_memory_sampler {

class MappedFile;
class SampleBuilder;
class SharedBatchBuilder;

/// How a shared batch is walked (SampleSharedBatch, shared_batch.h).
struct SharedBatchOptions {
  /// The one time that bounds every selection of the batch, if any.
  std::optional<int64_t> batch_time;
  /// False: a plan step walks from every node its parent edge drew. True: a
  /// node is walked from once, at the plan step whose draws listed it first
  /// in the batch (at its first hop); draws reaching it again add their
  /// edges only. On a plan whose steps of one node set and hop have the
  /// same child edges and widths, every node reached at hop h is so walked
  /// along each of those edges exactly once, as PyG's loaders expand nodes.
  bool expand_once = false;
};
struct SampledBatch;
struct SubGraphResult;

/// How one batch call runs, beside what it samples.
struct BatchCall {
  /// The batch's key. With a key, the batch is a pure function of the
  /// sampler's seed, the key and the call's arguments: the call draws
  /// nothing from the sampler's main generator, so other calls running at
  /// the same time, and the thread count, change nothing. Without one, the
  /// call draws from the main generator as it always did.
  std::optional<uint64_t> key;
  /// At most this many threads, the calling thread one of them; 0 (or more
  /// than the sampler has) means all of the sampler's.
  size_t max_threads = 0;
};

/// How a time-bounded selection picks among the edges its seed's time (and
/// the sampler's time window) leaves: uniformly at random, or the latest
/// ones. Edge sets without timestamps are always sampled uniformly.
enum class TemporalStrategy : uint8_t {
  kUniform = 0,  ///< Uniformly without replacement (the default).
  kLast = 1,     ///< The hop_width most recent edges, ties in index order.
};

/// The strategy named `name` as the API spells it ("uniform" or "last");
/// InvalidArgument naming the allowed names otherwise.
absl::StatusOr<TemporalStrategy> ParseTemporalStrategy(std::string_view name);
/// The API's name of `strategy`.
const char* TemporalStrategyName(TemporalStrategy strategy);
/// OK when a sampler with (`temporal`) or without timestamps may take
/// `strategy` and `window`: a window is not negative, and only a temporal
/// sampler takes anything but the defaults. The message names the argument
/// and the fix.
absl::Status CheckTemporalOptions(TemporalStrategy strategy, std::optional<int64_t> window,
                                  bool temporal);

class Sampler {
 public:
  /// What the sampler knows of one edge set.
  struct EdgeSetInfo {
    /// Edge set name.
    std::string name;
    /// Node set on the edge set's source side; -1 until a plan edge fixes it.
    int32_t source_nodeset = -1;
    /// Node set on the edge set's target side; -1 until a plan edge fixes it.
    int32_t target_nodeset = -1;
    /// Some plan edge walks this edge set from source to target.
    bool traversed_forward = false;
    /// Some plan edge walks this edge set from target to source.
    bool traversed_reversed = false;
    /// Index for source-to-target traversal; present iff traversed_forward.
    std::optional<AdjacencyIndex> forward_index;
    /// Index for target-to-source traversal; present iff traversed_reversed.
    std::optional<AdjacencyIndex> reversed_index;
    /// Number of edges in the graph's edge set, walked or not.
    uint64_t num_edges = 0;
    /// The edge set was given timestamps, walked or not.
    bool has_timestamps = false;
    /// The edge set was given edge weights: its indexes carry edge indexes
    /// and cumulative weights, and its neighbours are drawn by weight.
    bool weighted = false;
  };

  /// One weight per edge of an edge set, and how messages name them.
  struct EdgeWeights {
    absl::Span<const double> values;
    /// Names the weights in errors, e.g. "edgeset_weight_features['buys'] = 'w'".
    std::string label;
  };

  /// What the sampler knows of one node set.
  struct NodeSetInfo {
    /// Node set name.
    std::string name;
    /// Number of nodes in the graph's node set.
    uint64_t num_nodes = 0;
    /// One edge set index per plan edge whose source side is this node set.
    std::vector<int32_t> outgoing_edgesets;
    /// One edge set index per plan edge whose target side is this node set.
    std::vector<int32_t> incoming_edgesets;
  };

  /// Owned references to the host package's result classes; defined by the
  /// binding layer (host_types_py.h).
  struct HostTypes;

  /// Starts `num_threads` workers (0 runs every task on the calling thread).
  /// `host_types` may be null for a sampler used only from C++.
  Sampler(int num_threads, std::shared_ptr<const HostTypes> host_types);
  ~Sampler();
  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;

  // ---------------------------------------------------------------------
  // Construction, in call order (create_sampler_py.cc drives these from the
  // Python objects; tests drive them directly).
  // ---------------------------------------------------------------------

  /// Takes the schema; fixes the node set / edge set numbering.
  void SetSchema(std::unique_ptr<data::GraphSchema> schema);
  /// Takes the plan (already numbered).
  void SetPlan(SamplingPlan plan);
  /// Names the edge set whose edges may be masked per seed.
  absl::Status SetEdgesetToMask(const std::string& name);
  /// Marks the sampler as temporal (has_temporal_edgesets_), after checking
  /// that `name` is an edge set of the schema. Called once per edge set that
  /// has timestamps.
  absl::Status AddTemporalEdgeset(const std::string& name);
  /// Resets nodesets_ to one record per schema node set.
  void ResetNodeSets();
  /// Records the graph's size of node set `nodeset_idx`.
  void SetNodeSetSize(int32_t nodeset_idx, std::string name, uint64_t num_nodes);
  /// Resets edgesets_, walks the plan depth first recording every plan
  /// edge's direction and sides (failing when plan edges disagree), checks
  /// every plan edge against the sides the schema gives its edge set
  /// (failing with a message that names both), then names every edge set.
  /// Requires the node set names (SetNodeSetSize).
  absl::Status RecordPlanEdges();
  /// Records edge set `edgeset_idx`'s edge count, whether it has
  /// timestamps and whether it is weighted (after RecordPlanEdges;
  /// `edgeset_idx` must be valid).
  void RecordEdgeSetSize(int32_t edgeset_idx, uint64_t num_edges, bool has_timestamps,
                         bool weighted = false);
  /// Records the edge set's size (RecordEdgeSetSize) and builds the indexes
  /// that the plan needs of edge set `edgeset_idx` from its adjacency rows
  /// and optional timestamps.
  /// With `weights`, the indexes also carry edge indexes and cumulative
  /// weights (AttachEdgeWeights, whose errors it returns).
  absl::Status BuildEdgeSetIndexes(int32_t edgeset_idx, Int64View sources, Int64View targets,
                                   std::optional<Int64View> timestamps,
                                   const EdgeWeights* weights = nullptr);
  /// Installs `index` as the index of edge set `edgeset_idx` in the given
  /// direction, which a plan edge must walk (after RecordPlanEdges): the
  /// path by which a stored sampler's indexes come in instead of being built.
  absl::Status SetEdgeSetIndex(int32_t edgeset_idx, bool reversed, AdjacencyIndex index);
  /// Seeds rng_: a negative seed asks for a nondeterministic one.
  void SeedRandomGenerator(int64_t seed);
  void set_debug_sampling(bool debug_sampling) { debug_sampling_ = debug_sampling; }
  /// Sets the flag AddTemporalEdgeset sets, as a stored sampler records it.
  void set_has_temporal_edgesets(bool value) { has_temporal_edgesets_ = value; }
  /// Names the mapped file a stored sampler's indexes view: every sampling
  /// call first checks that it has not changed (CheckBackingFile).
  void set_backing_file(std::shared_ptr<const MappedFile> file) {
    backing_file_ = std::move(file);
  }

  /// OK when the worker pool started all `num_threads` workers; otherwise
  /// ResourceExhausted naming num_threads. Such a sampler would run every
  /// task on the calling thread: its maker reports the error instead.
  absl::Status WorkersStarted() const;
  /// OK for a sampler built from arrays, and for a stored one while its
  /// file is unchanged (stored/mapped_file.h); the entry points that read
  /// the indexes return this error first otherwise.
  absl::Status CheckBackingFile() const;
  /// Asks BuildEdgeSetIndexes for indexes that carry edge indexes, so that
  /// batches name the edges they hold and a seed may be both time-bounded
  /// and masked. Call before building (a stored sampler records it).
  void set_carries_edge_idxs(bool value) { carries_edge_idxs_ = value; }
  /// Makes every random selection draw its hop width independently, so that
  /// an entry may be drawn more than once (selection without replacement
  /// otherwise).
  void set_replace(bool value) { replace_ = value; }

  // Time-bounded selection (temporal samplers only; checked by the makers).
  /// How time-bounded selections pick; see TemporalStrategy.
  void set_temporal_strategy(TemporalStrategy strategy) { temporal_strategy_ = strategy; }
  /// Keeps time-bounded selections to edges of time t with seed_time -
  /// window <= t <= seed_time; nullopt keeps every edge up to seed_time.
  /// Requires a window >= 0.
  void set_time_window(std::optional<int64_t> window) { time_window_ = window; }

  // ---------------------------------------------------------------------
  // Description and lookup.
  // ---------------------------------------------------------------------

  /// Schema index of an edge set name.
  absl::StatusOr<int32_t> EdgesetNameToEdgesetIdx(const std::string& name) const;
  /// Multi-line description: plan, name maps and node set sizes, the
  /// temporal strategy and time window when they are not the defaults, and
  /// the weighted edge sets and draws with replacement when there are any.
  std::string ToString() const;

  // ---------------------------------------------------------------------
  // Seeded neighbourhood sampling (sample_builder.h / sample.cc).
  // ---------------------------------------------------------------------
  // A call splits its seeds into chunks of consecutive seeds, one builder
  // and one task per chunk. Sample's binding calls, in order:
  // ValidateSampleArguments and AcquireSampleChunks with the interpreter
  // lock held, SampleSeeds without it (converting each finished chunk), then
  // ReleaseSampleChunks. SampleBatch does all of it without Python.
  //
  // The main generator sees the same draws whatever the chunking: a call of
  // n seeds first draws one value per builder it "creates" (as if every seed
  // had a builder of its own, taken from an idle count that grows to the
  // largest number of seeds in flight), then one task seed per seed, in
  // order. Each seed's neighbourhood depends only on its task seed.

  /// What a call asks of each seed: arrays of one entry per seed.
  struct SeedArrays {
    Int64View node_idxs;
    std::optional<Int64View> timestamps = std::nullopt;
    std::optional<Int64View> masked_edge_idxs = std::nullopt;
  };

  /// One call's chunk builders and task seeds.
  struct SampleChunks {
    /// num_chunks + 1 entries: chunk c holds seeds [bounds[c], bounds[c + 1]).
    std::vector<size_t> bounds = {0};
    /// One per seed, in seed order.
    std::vector<uint64_t> task_seeds;
    /// One per chunk, in the order the pool gave them out. Chunk c samples
    /// into builders[builder_of[c]], which the thread that samples it
    /// picks (SampleSeeds): one that the same thread filled last time, if
    /// any is left, so that its buffers are in that thread's caches.
    std::vector<IdlePool<SampleBuilder>::Handle> builders;
    std::vector<size_t> builder_of;
    /// Per builder: whether a chunk of this call has picked it.
    std::unique_ptr<std::atomic<bool>[]> picked;
    /// Whether the builders keep the sampled edges' edge indexes (which
    /// needs carries_edge_idxs()).
    bool edge_idxs = false;
    /// The task seeds come from a key: the call took no seeds of the idle
    /// count, and gives none back.
    bool keyed = false;
    /// The threads of the call's fan-outs (BatchThreads).
    FanOutThreads threads;

    size_t first_seed(size_t chunk) const { return bounds[chunk]; }
    size_t num_seeds() const { return bounds.back(); }
    /// Chunk c's builder, once chunk c is sampled.
    SampleBuilder& builder(size_t chunk) const { return *builders[builder_of[chunk]]; }
  };

  /// Checks Sample's optional per-seed arrays (absent or of the given
  /// lengths) against the seed count and the sampler's configuration.
  absl::Status ValidateSampleArguments(size_t num_seeds,
                                       std::optional<size_t> num_seed_timestamps,
                                       std::optional<size_t> num_masked_edge_idxs) const;
  /// Draws from rng_ as described above and takes one idle chunk builder
  /// per chunk (creating missing ones). Any thread; locks
  /// sample_builders_mutex_. With `call.key`, each task seed is derived
  /// from the key instead (KeyedTaskSeed) and rng_ and the idle count are
  /// left alone; `call.max_threads` bounds the threads SampleSeeds uses.
  SampleChunks AcquireSampleChunks(size_t num_seeds, const BatchCall& call = {});
  /// Samples every seed into its chunk's builder, one task per chunk on the
  /// pool (with `consume`), or on chunks.threads (without). Returns the
  /// first failure recorded. Never touches Python: call it without the
  /// lock. `consume(c)` is called on the calling thread for every
  /// chunk c in order as soon as chunk c is finished, while later chunks are
  /// still sampled (see RunPerSeedTasks); it is not called after a failure.
  absl::Status SampleSeeds(SampleChunks& chunks, const SeedArrays& seeds,
                           const std::function<void(size_t)>& consume = nullptr);
  /// Gives the call's seeds back to the idle count, and its chunk builders
  /// to the pool (which keeps a bounded number for reuse).
  void ReleaseSampleChunks(SampleChunks chunks);
  /// The whole batch of per-seed neighbourhoods as flat arrays: validates,
  /// samples, sizes and fills `batch` in parallel. Without a key, draws
  /// from rng_ exactly as Sample does for the same seeds. On failure
  /// `batch` is unspecified.
  absl::Status SampleBatch(const SeedArrays& seeds, SampledBatch* batch,
                           const BatchCall& call = {});
  /// One shared neighbourhood for all `seeds` (shared_batch.h), keyed by one
  /// draw from rng_, or by `call.key`. Per-seed time bounds and masks do not
  /// apply to a shared frontier: `seeds` carries node indexes only.
  /// `options.batch_time` bounds the whole batch by one time instead, as a
  /// seed's time bounds its own sample (window and strategy included); a
  /// sampler whose plan walks a timestamped edge set needs it, and one
  /// without timestamps refuses it.
  absl::Status SampleSharedBatch(Int64View seeds, SampledBatch* batch,
                                 const SharedBatchOptions& options = {},
                                 const BatchCall& call = {});

  /// One batch of SampleBatches: what SampleBatch or SampleSharedBatch
  /// takes.
  struct BatchRequest {
    SeedArrays seeds;
    bool shared = false;
    SharedBatchOptions options;
    std::optional<uint64_t> key;
  };
  /// Samples every request into (*batches)[i], as SampleBatch or
  /// SampleSharedBatch would. With at least as many requests as the call
  /// has threads, each batch runs whole on one thread (the calling thread
  /// and up to max_threads - 1 workers take batches in order), so that no
  /// batch waits for another's threads; with fewer, one after the other on
  /// all the call's threads. Every batch is sampled even after one failed;
  /// the first failure in request order is returned, its message prefixed
  /// with "batches[i]: ". Unkeyed requests draw from rng_ in whatever
  /// order their threads reach it: key them for batches that repeat.
  absl::Status SampleBatches(absl::Span<const BatchRequest> requests,
                             std::vector<SampledBatch>* batches, size_t max_threads = 0);
  /// The task seed of seed `i` of a batch keyed by `key`: a pure function
  /// of the sampler's seed, the key and i.
  uint64_t KeyedTaskSeed(uint64_t key, uint64_t i) const;
  /// The call key of a shared batch keyed by `key`.
  uint64_t KeyedCallKey(uint64_t key) const;

  // ---------------------------------------------------------------------
  // Subgraph extraction (subgraph.h / subgraph.cc).
  // ---------------------------------------------------------------------

  /// Grows one subgraph from all `seeds` together on the calling thread,
  /// with a generator seeded by one draw from rng_.
  absl::Status SubGraph(absl::Span<const uint64_t> seeds, SubGraphResult* result);
  /// Grows one subgraph per seed on the pool, each with a generator seeded
  /// by one draw from rng_ (drawn in seed order); `results` gets one entry
  /// per seed. Returns the first failure in order of completion.
  absl::Status MultiSubGraphs(absl::Span<const uint64_t> seeds,
                              std::vector<SubGraphResult>* results);

  // ---------------------------------------------------------------------
  // Random-walk negative sampling (negative_sampling.h / .cc).
  // ---------------------------------------------------------------------

  /// Draws `num_negatives_per_seed` negatives for each seed of
  /// `seed_node_idxs` (nodes of the root's node set) that it is not linked
  /// to in edge set `target_edgeset_idx`: the nodes random walks along the
  /// plan visit most, filled up with uniform draws. Returns the n x k values
  /// row-major, row i for seed i. One draw from rng_ per seed, in order,
  /// or none with `call.key` (seed i's walks then derive from the key as
  /// a keyed batch's seed i does); on `call.max_threads` threads. Fails
  /// before any walk when the target edge set's source node set is not the
  /// plan root's (the seeds' node set).
  absl::StatusOr<std::unique_ptr<int64_t[]>> RandomWalkNegativeSampling(
      Int64View seed_node_idxs, int32_t target_edgeset_idx, int32_t num_walks,
      int32_t num_negatives_per_seed, const BatchCall& call = {});

  /// Draws `count` values from rng_, in order, under sample_builders_mutex_:
  /// the seeds of per-task generators.
  std::vector<uint64_t> DrawSeeds(size_t count) {
    std::vector<uint64_t> seeds(count);
    std::lock_guard<std::mutex> lock(sample_builders_mutex_);
    for (uint64_t& seed : seeds) seed = rng_();
    return seeds;
  }
  /// The worker pool; tasks scheduled on it never touch Python.
  util::concurrency::ThreadPool& thread_pool() { return thread_pool_; }
  /// How SampleBatch spreads a batch: over num_threads threads in all (or
  /// `max_threads`, when that is fewer and not 0), the calling thread one
  /// of them (it would otherwise sleep through the sampling), so that
  /// num_threads bounds the cores a batch keeps busy.
  FanOutThreads BatchThreads(size_t max_threads = 0) const {
    size_t workers = static_cast<size_t>(std::max(thread_pool_.num_threads() - 1, 0));
    if (max_threads > 0) workers = std::min(workers, max_threads - 1);
    return {.max_workers = workers, .caller_helps = true};
  }
  /// Threads a call of BatchThreads(max_threads) keeps busy, the caller's
  /// included.
  size_t NumBatchThreads(size_t max_threads = 0) const {
    return BatchThreads(max_threads).max_workers + 1;
  }
  /// Expires when the sampler is destroyed: per-thread state that grew for
  /// this sampler watches it to know when nobody needs that capacity.
  std::weak_ptr<const void> lifetime() const { return lifetime_; }

  // Read-only access for the operations and the binding layer.
  const SamplingPlan& plan() const { return plan_; }
  const std::vector<EdgeSetInfo>& edgesets() const { return edgesets_; }
  const std::vector<NodeSetInfo>& nodesets() const { return nodesets_; }
  const HostTypes* host_types() const { return host_types_.get(); }
  bool debug_sampling() const { return debug_sampling_; }
  const data::GraphSchema& schema() const { return *schema_; }
  bool has_temporal_edgesets() const { return has_temporal_edgesets_; }
  int32_t edgeset_to_mask_idx() const { return edgeset_to_mask_idx_; }
  bool carries_edge_idxs() const { return carries_edge_idxs_; }
  TemporalStrategy temporal_strategy() const { return temporal_strategy_; }
  std::optional<int64_t> time_window() const { return time_window_; }
  /// The earliest time of an edge that a seed of time `timestamp` may
  /// follow: timestamp - time window, or the smallest time when the sum
  /// would fall below it or there is no window.
  int64_t EarliestTime(int64_t timestamp) const {
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    if (!time_window_.has_value() || timestamp < kMin + *time_window_) return kMin;
    return timestamp - *time_window_;
  }
  bool replace() const { return replace_; }

 private:
  /// The lines of ToString for the temporal strategy and window.
  std::string TemporalOptionsText() const;
  /// Sizes `batch` for the sampled chunks and copies them into it, one task
  /// per chunk on the pool.
  void FillBatch(const SampleChunks& chunks, SampledBatch* batch);
  /// The lines of ToString() on weights and `replace_`; empty for uniform
  /// draws without replacement.
  std::string WeightsAndReplaceText() const;

  SamplingPlan plan_;
  std::vector<EdgeSetInfo> edgesets_;
  std::vector<NodeSetInfo> nodesets_;
  std::shared_ptr<const HostTypes> host_types_;
  /// Main generator: seeds the generators of new builders and of tasks.
  std::mt19937_64 rng_ ABSL_GUARDED_BY(sample_builders_mutex_);
  /// What keyed batches derive their draws from: a mix of the sampler's
  /// seed (or of a random one). Set with rng_, read-only after.
  uint64_t key_base_ = 0;
  bool debug_sampling_ = false;
  util::concurrency::ThreadPool thread_pool_;
  std::unique_ptr<data::GraphSchema> schema_;
  /// The file a stored sampler's indexes view; null for a built sampler.
  std::shared_ptr<const MappedFile> backing_file_;
  bool has_temporal_edgesets_ = false;
  int32_t edgeset_to_mask_idx_ = -1;
  bool carries_edge_idxs_ = false;
  TemporalStrategy temporal_strategy_ = TemporalStrategy::kUniform;
  std::optional<int64_t> time_window_;
  bool replace_ = false;
  /// Seeds' builders that count as idle (see AcquireSampleChunks).
  size_t num_idle_seed_builders_ ABSL_GUARDED_BY(sample_builders_mutex_) = 0;
  /// Idle builders, kept so their buffers keep their capacity: enough for
  /// the chunks of a typical batch, and for a few concurrent shared batches.
  static constexpr size_t kMaxIdleChunkBuilders = 64;

 public:
  /// Calls of at least this many seeds are taken for one-offs (inference
  /// over all nodes in big chunks) rather than training batches: the memory
  /// their builders and results used goes back to the system once they are
  /// done with it, at the cost of faulting it in again on the next such call.
  static constexpr size_t kLargeCallSeeds = size_t{1} << 16;

 private:
  IdlePool<SampleBuilder> idle_chunk_builders_;
  IdlePool<SharedBatchBuilder> idle_shared_builders_;
  mutable std::mutex sample_builders_mutex_;
  /// Keeps a fork from catching the sampler's locks held by a call under
  /// way on another thread: its child would wait for them forever. After
  /// the mutexes it names, so that it is gone before them.
  util::concurrency::ForkLocks fork_locks_{{&sample_builders_mutex_,
                                            idle_chunk_builders_.fork_lock(),
                                            idle_shared_builders_.fork_lock()}};
  /// Owned by this sampler alone; see lifetime().
  const std::shared_ptr<const void> lifetime_ = std::make_shared<char>();
};

}  // namespace vorl::sampling::in_memory_sampler

#endif  // VORL_SRC_SAMPLING_SAMPLER_H_
