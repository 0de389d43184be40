// SharedBatchBuilder: one neighbourhood for a whole batch of seeds, the
// mode in which a node reached from several seeds is expanded once.
//
// The plan is walked breadth first over the batch. The frontier of a plan
// step is the list of distinct sample nodes reached at that step (the seeds
// for the root, each position of the root node set once); from each, along
// every child plan edge, up to hop_width neighbours are drawn exactly as the
// per-seed mode draws for one node (first ones in debug mode, else uniformly
// without replacement; with a batch time, bounded by it as a seed's time
// bounds its own sample), from a KeyedRng keyed by (the call's key, the
// child step, the node index). Each drawn neighbour becomes a sample node of the
// child's node set: without replacement the node's existing position if it
// has one (every node listed once per node set), with replacement a new
// position per drawn occurrence; an edge (source position, target position)
// in the edge set's own orientation is recorded for every draw, with its
// edge index when the sampler carries edge indexes. The child's frontier
// takes every drawn position once, or with SharedBatchOptions::expand_once
// only the positions its draws created: a node is then walked from at its
// first hop, by the first plan step that reached it, and no more.
//
// Determinism: the frontier is split into selection tasks, run by the
// call's batch threads (Sampler::BatchThreads: workers and the calling
// thread); a step's selection starts as soon as its frontier is final, while
// earlier steps are still merged. The walks that run at once share the
// batch's worker slots, so that together they keep no more workers busy
// than one walk may. Results are merged step by step, each as if in
// frontier order, so the batch depends on the sampler, the seeds and the
// call's key alone, never on the number of threads. Steps are walked in
// breadth-first order, so the nodes and edges of each node set and edge set
// are stored hop by hop.
//
// Merging: each selection task is merged as it finishes (Merge), while the
// other threads select, for this step's later tasks and for the steps whose
// frontiers are final. A step's draws are merged in streams, one per node
// set its child edges reach, at once on whichever batch threads are free
// (FinishWalk): a stream merges the tasks of its edges in frontier order
// and touches only its node set, the edge sets of its edges and their
// children's frontiers, so each node set sees its draws in the order of
// the one-thread merge. A merge on all threads (node
// positions sharded by node, first occurrences found per shard, places
// fixed by per-task counts) was slower than this one at 4 to 14 threads:
// its passes hand every draw from one thread's caches to another's.
//
// Invariants of a finished batch: positions 0 .. n - 1 of the root's node set
// hold the seeds in order (a repeated seed keeps each of its positions, and
// draws the same neighbours for each of them, as they are keyed by node);
// without replacement no other node is listed twice in a node set; every
// node set and edge set of the sampler is present.
//
// Thread safety: a builder serves one call at a time; the sampler's pool
// keeps idle builders so their buffers keep their capacity.
#ifndef VORL_SRC_SAMPLING_SHARED_BATCH_H_
#define VORL_SRC_SAMPLING_SHARED_BATCH_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/types/span.h"
#include "vorl/src/sampling/per_seed_tasks.h"
#include "vorl/src/sampling/phase_timers.h"
#include "vorl/src/sampling/sampled_batch.h"
#include "vorl/src/sampling/sampler.h"
#include "vorl/src/sampling/stamped_hash_map.h"
#include "vorl/src/util/cache_line.h"
#include "vorl/src/util/default_init_allocator.h"

namespace vorl::sampling::in_memory_sampler {

class SharedBatchBuilder {
 public:
  /// Samples the batch of `seeds` into `batch`, selecting on `sampler`'s
  /// pool with `threads` (their worker_slots are the builder's own), every
  /// selection from a timestamped index bounded by `options.batch_time`
  /// when given, walking from each node once with `options.expand_once`.
  /// Fails with the first failure in frontier order (an out-of-range seed,
  /// a selection that the sampler's mode does not allow, such as a
  /// timestamped index without a batch time).
  absl::Status Run(Sampler& sampler, uint64_t call_key, Int64View seeds, SampledBatch* batch,
                   const SharedBatchOptions& options, FanOutThreads threads);

 private:
  /// Positions in a node set: the nodes a plan step walks from. The
  /// lists of a batch are sized ahead by the merge, so they are not zeroed.
  using Frontier = util::UninitVector<uint32_t>;
  struct NodeSet {
    util::UninitVector<uint64_t> node_idxs;
    /// Node index to position; used only without replacement.
    StampedHashMap<uint32_t> positions;
    /// Per position: the last step whose frontier took it (-1: none).
    util::UninitVector<int32_t> last_step;
    std::vector<int64_t> num_per_hop;
  };
  struct EdgeSet {
    util::UninitVector<uint32_t> sources;
    util::UninitVector<uint32_t> targets;
    /// The edge indexes of the edges, when the sampler carries them: the
    /// lists of the merged selections, in merge order. They stay in the
    /// selections (which live until the next call), so that the merge
    /// does not copy them: the copy into the batch, spread over the
    /// threads, reads them from there.
    std::vector<absl::Span<const uint64_t>> edge_idx_pieces;
    std::vector<int64_t> num_per_hop;
  };
  /// What one selection task found: `neighbors` of consecutive frontier
  /// entries, `counts[k]` of them for the task's k-th entry. Tasks run on
  /// different threads at the same time and append to their lists, so each
  /// selection has cache lines of its own.
  struct alignas(util::kCacheLineSize) Selection {
    std::vector<uint64_t> neighbors;
    /// The edge index of each neighbour, when the sampler carries them.
    std::vector<uint64_t> edge_idxs;
    std::vector<uint32_t> counts;
    absl::Status status;
  };

  /// Sizes every list for `sampler` and empties it, keeping capacity.
  void Reset(const Sampler& sampler, size_t num_seeds);
  /// Starts drawing along every child edge of `node` from every node of its
  /// frontier, which must be final, on the batch threads. Fails, before
  /// starting anything, when an edge's index is missing.
  absl::Status StartWalk(Sampler& sampler, uint64_t call_key, const SamplingPlan::Node& node);
  struct Walk;
  /// Selection task t of `walk`, the walk from `node`: draws from its
  /// share of the frontier along its child edge into walk.selections[t]
  /// (a failure goes into the selection's status). Touches nothing else,
  /// so any thread may run it while the calling thread merges.
  static void Select(const Sampler& sampler, uint64_t call_key, const SamplingPlan::Node& node,
                     Walk& walk, size_t t);
  /// Merges the draws that StartWalk started for `node` into the children's
  /// node sets and frontiers and the edge sets, in streams (header comment),
  /// each edge by edge and task by task in frontier order as the tasks
  /// finish, and starts each child's walk as soon as its frontier is
  /// complete. Fails with the failure a stream met that the one-thread
  /// merge would meet first.
  absl::Status FinishWalk(Sampler& sampler, uint64_t call_key, const SamplingPlan::Node& node);
  /// Groups `node`'s child edges by the node set they reach into
  /// streams_[0 .. n - 1], in plan order, and returns n.
  size_t GroupEdgesByNodeSet(const SamplingPlan::Node& node);
  /// Merges the draws of `selection`, made from frontier entries `first`
  /// onwards along `edge`, as FinishWalk describes.
  void Merge(const Sampler& sampler, const SamplingPlan::Edge& edge,
             const Frontier& frontier, size_t first, const Selection& selection);
  /// One piece of the copy into the batch: `size` node indexes or
  /// positions (whichever is not null) to `to`.
  struct Copy {
    const uint64_t* node_idxs;
    const uint32_t* positions;
    size_t size;
    int64_t* to;
  };

  /// Copies the sampled nodes and edges into `batch`, on `sampler`'s pool
  /// and the calling thread.
  void Emit(Sampler& sampler, SampledBatch* batch);

  std::vector<NodeSet> nodesets_;
  std::vector<EdgeSet> edgesets_;
  /// Per plan step: its hop (depth below the root) and its frontier.
  std::vector<int32_t> hop_;
  std::vector<Frontier> frontiers_;
  /// The selection from one plan step's frontier, started once the frontier
  /// is final and merged after every earlier step's.
  struct Walk {
    /// The frontier's node indexes: the merge grows node sets (maybe this
    /// very one) while the selection runs, so it reads a copy.
    std::vector<uint64_t> node_idxs;
    /// The index read by each child edge.
    std::vector<const AdjacencyIndex*> indexes;
    /// The time that bounds the selections, if any (the call's batch time).
    std::optional<int64_t> batch_time;
    size_t task_size = 0;
    size_t tasks_per_edge = 0;
    std::vector<Selection> selections;
    /// The running selection; reset (waited for) before the call returns.
    std::unique_ptr<TaskFanOut> fan_out;
    /// The call's phase times (nothing in a build without them).
    [[no_unique_address]] PhaseTimesPtr times;
  };
  /// Per plan step.
  std::vector<Walk> walks_;
  /// The pieces of the copy into the batch.
  std::vector<Copy> copies_;
  /// The call's options; every walk copies the batch time.
  SharedBatchOptions options_;
  /// FinishWalk's child edges per stream, and the first failure each
  /// stream met: its place in the one-thread merge's order, and its status.
  /// Kept for their capacity.
  std::vector<std::vector<size_t>> streams_;
  std::vector<std::pair<size_t, absl::Status>> stream_failures_;
  /// FinishWalk's fan-outs of streams, kept until the call ends: a worker may look
  /// at one after its last task.
  std::vector<std::unique_ptr<TaskFanOut>> stream_fan_outs_;
  /// The workers the walks of a batch may keep busy together, made anew
  /// when a call allows another number of them than the last.
  std::unique_ptr<WorkerSlots> worker_slots_;
  size_t num_worker_slots_ = 0;
  /// The running call's threads, with worker_slots_.
  FanOutThreads threads_;
  /// The running call's phase times (nothing in a build without them).
  [[no_unique_address]] PhaseTimes phase_times_;
};

}  // namespace vorl::sampling::in_memory_sampler

#endif  // VORL_SRC_SAMPLING_SHARED_BATCH_H_
