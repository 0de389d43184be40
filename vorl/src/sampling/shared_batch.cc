#include "vorl/src/sampling/shared_batch.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "absl/cleanup/cleanup.h"
#include "absl/status/status.h"
#include "vorl/src/sampling/keyed_rng.h"
#include "vorl/src/sampling/per_seed_tasks.h"
#include "vorl/src/sampling/select_neighbors.h"
#include "vorl/src/util/status_macros.h"

namespace vorl::sampling::in_memory_sampler {
namespace {

// How many neighbours ahead the merge fetches position slots. A batch's
// position table is several MB and the merge does little per neighbour, so
// a slot must be asked for a few dozen neighbours before it is probed for
// its miss to be hidden; 8 ahead left the merge waiting on most probes.
constexpr size_t kPrefetchAhead = 24;

// How many frontier entries before it draws from them a selection task
// fetches their block starts.
constexpr size_t kBlockStartsAhead = 16;
// How many frontier entries before it reads their neighbours a selection
// task draws them.
constexpr size_t kDrawAhead = 2;

// Frontier entries per selection task: few tasks per worker, so that hand-
// offs stay rare while an unlucky run of hubs does not leave a worker idle.
size_t TaskSize(size_t frontier_size, size_t workers) {
  return std::max<size_t>(256, (frontier_size + 4 * workers - 1) / (4 * workers));
}

// Values per piece of the final copy into the batch's arrays: pieces spread
// the copy (and the first touch of the arrays' pages) over the threads.
constexpr size_t kCopyPiece = size_t{1} << 16;

}  // namespace

void SharedBatchBuilder::Reset(const Sampler& sampler, size_t num_seeds) {
  const SamplingPlan& plan = sampler.plan();
  hop_.assign(plan.num_steps, 0);
  int32_t num_hops = 0;
  for (const SamplingPlan::Node* node : plan.step_idx_to_node) {
    for (const SamplingPlan::Edge& edge : node->children) {
      hop_[edge.node->step_idx] = hop_[node->step_idx] + 1;
      num_hops = std::max(num_hops, hop_[edge.node->step_idx]);
    }
  }
  nodesets_.resize(sampler.nodesets().size());
  for (NodeSet& nodes : nodesets_) {
    nodes.node_idxs.clear();
    nodes.positions.Clear();
    nodes.last_step.clear();
    nodes.num_per_hop.assign(num_hops + 1, 0);
  }
  edgesets_.resize(sampler.edgesets().size());
  for (EdgeSet& edges : edgesets_) {
    edges.sources.clear();
    edges.targets.clear();
    edges.edge_idx_pieces.clear();
    edges.num_per_hop.assign(num_hops, 0);
  }
  frontiers_.resize(std::max<size_t>(frontiers_.size(), plan.num_steps));
  walks_.resize(std::max<size_t>(walks_.size(), plan.num_steps));
  for (auto& frontier : frontiers_) frontier.clear();
  frontiers_[0].reserve(num_seeds);
}

absl::Status SharedBatchBuilder::Run(Sampler& sampler, uint64_t call_key, Int64View seeds,
                                     SampledBatch* batch, const SharedBatchOptions& options,
                                     FanOutThreads threads) {
  const SamplingPlan& plan = sampler.plan();
  std::optional<PhaseScope> setup_time(std::in_place, &phase_times_, Phase::kSetup,
                                       /*serial=*/true);
  if (worker_slots_ == nullptr || num_worker_slots_ != threads.max_workers) {
    num_worker_slots_ = threads.max_workers;
    worker_slots_ = std::make_unique<WorkerSlots>(num_worker_slots_);
  }
  threads.worker_slots = worker_slots_.get();
  threads_ = threads;
  Reset(sampler, seeds.size);
  options_ = options;
  NodeSet& roots = nodesets_[plan.root->nodeset_idx];
  for (size_t i = 0; i < seeds.size; ++i) {
    const auto seed = static_cast<uint64_t>(seeds[i]);
    // Every seed keeps its own position, repeats included.
    if (!plan.with_replacement) roots.positions.TryEmplace(seed, static_cast<uint32_t>(i));
    roots.node_idxs.push_back(seed);
    roots.last_step.push_back(0);
    frontiers_[0].push_back(static_cast<uint32_t>(i));
  }
  roots.num_per_hop[0] = static_cast<int64_t>(seeds.size);
  setup_time.reset();
  {
    // Whatever way the walk ends, no selection may outlive it: the tasks
    // read this builder, which goes back to the sampler's pool after.
    const absl::Cleanup wait_for_selections = [this] {
      for (Walk& walk : walks_) walk.fan_out.reset();
      stream_fan_outs_.clear();
    };
    RETURN_IF_ERROR(StartWalk(sampler, call_key, *plan.root));
    for (const SamplingPlan::Node* node : plan.step_idx_to_node) {
      RETURN_IF_ERROR(FinishWalk(sampler, call_key, *node));
    }
  }
  Emit(sampler, batch);
  PublishPhaseTimes("shared", &phase_times_);
  return absl::OkStatus();
}

absl::Status SharedBatchBuilder::StartWalk(Sampler& sampler, uint64_t call_key,
                                           const SamplingPlan::Node& node) {
  if (node.children.empty()) return absl::OkStatus();
  Walk& walk = walks_[node.step_idx];
  const Frontier& frontier = frontiers_[node.step_idx];
  walk.times = &phase_times_;
  const PhaseScope frontier_time(&phase_times_, Phase::kFrontier, /*serial=*/true);
  // The workers read the frontier's nodes from a copy of their own: the
  // merge grows node sets (maybe this very one) while they select.
  const util::UninitVector<uint64_t>& node_idxs = nodesets_[node.nodeset_idx].node_idxs;
  walk.node_idxs.resize(frontier.size());
  for (size_t k = 0; k < frontier.size(); ++k) walk.node_idxs[k] = node_idxs[frontier[k]];
  walk.task_size = TaskSize(frontier.size(), threads_.max_workers + 1);
  walk.tasks_per_edge = (frontier.size() + walk.task_size - 1) / walk.task_size;
  walk.indexes.clear();
  walk.batch_time = options_.batch_time;
  for (const SamplingPlan::Edge& edge : node.children) {
    const AdjacencyIndex* index = WalkedIndex(sampler, edge);
    if (index == nullptr) return absl::InvalidArgumentError("Check failed edges.has_value()");
    walk.indexes.push_back(index);
  }
  // Task t selects along child edge t / tasks_per_edge. The selections of all
  // child edges run in one fan-out, so that the workers do not wait for the
  // merge of one edge's last task before they start on the next edge.
  const size_t num_tasks = walk.tasks_per_edge * node.children.size();
  if (walk.selections.size() < num_tasks) walk.selections.resize(num_tasks);
  walk.fan_out = std::make_unique<TaskFanOut>(
      sampler.thread_pool(), num_tasks,
      [&sampler, &node, &walk, call_key](size_t t) {
        Select(sampler, call_key, node, walk, t);
        return absl::OkStatus();
      },
      threads_);
  return absl::OkStatus();
}

void SharedBatchBuilder::Select(const Sampler& sampler, uint64_t call_key,
                                const SamplingPlan::Node& node, Walk& walk, size_t t) {
  const PhaseScope select_time(walk.times, Phase::kSelect, /*serial=*/false);
  const size_t e = t / walk.tasks_per_edge;
  const SamplingPlan::Edge& edge = node.children[e];
  Selection& selection = walk.selections[t];
  selection.neighbors.clear();
  selection.edge_idxs.clear();
  std::vector<uint64_t>* const edge_idxs =
      sampler.carries_edge_idxs() ? &selection.edge_idxs : nullptr;
  selection.counts.clear();
  selection.status = absl::OkStatus();
  const auto child_step = static_cast<uint64_t>(edge.node->step_idx);
  thread_local std::vector<uint64_t> buffer;
  thread_local std::vector<uint64_t> edge_idx_buffer;
  const size_t first = (t % walk.tasks_per_edge) * walk.task_size;
  const size_t end = std::min(walk.node_idxs.size(), first + walk.task_size);
  const AdjacencyIndex& index = *walk.indexes[e];
  // Outside debug mode each node's neighbours are drawn (and their entries
  // prefetched) `draw_ahead` nodes before they are read, so that the misses
  // of their entries overlap with the work on the nodes in between. Every
  // node draws from a generator of its own, so the order of draws is free.
  // Time-bounded selections (a batch time on a timestamped index) and draws
  // with replacement are made where they are read.
  const bool timed = walk.batch_time.has_value() && index.has_timestamps();
  const size_t draw_ahead =
      sampler.debug_sampling() || timed || !DrawsWithoutReplacement(sampler) ? 0 : kDrawAhead;
  thread_local std::array<DrawnNeighbors, kDrawAhead + 1> drawn;
  const auto draw = [&](size_t k) {
    const uint64_t node_idx = walk.node_idxs[k];
    KeyedRng rng(call_key, child_step, node_idx);
    return index.DrawRandom(node_idx, HopWidth(edge), &rng, &drawn[k % drawn.size()]);
  };
  // The task's nodes are known ahead, so the misses of their block starts
  // can overlap too.
  const size_t block_starts_ahead = draw_ahead + kBlockStartsAhead;
  for (size_t k = first; k < std::min(end, first + block_starts_ahead); ++k) {
    index.PrefetchBlockStart(walk.node_idxs[k]);
  }
  // A weighted draw reads its block's running sums (a uniform one only its
  // block start): they are fetched kDrawAhead nodes before the draw.
  const size_t blocks_ahead = draw_ahead > 0 && index.has_weights() ? draw_ahead + kDrawAhead : 0;
  for (size_t k = first; k < std::min(end, first + blocks_ahead); ++k) {
    index.PrefetchBlock(walk.node_idxs[k]);
  }
  for (size_t k = first; k < std::min(end, first + draw_ahead); ++k) {
    selection.status = draw(k);
    if (!selection.status.ok()) return;
  }
  for (size_t k = first; k < end; ++k) {
    if (k + block_starts_ahead < end) {
      index.PrefetchBlockStart(walk.node_idxs[k + block_starts_ahead]);
    }
    if (blocks_ahead > 0 && k + blocks_ahead < end) {
      index.PrefetchBlock(walk.node_idxs[k + blocks_ahead]);
    }
    const size_t num_before = selection.neighbors.size();
    if (draw_ahead == 0) {
      // Draws made where they are read (timed, with replacement) still
      // find the block of a node a few nodes ahead on its way, its start
      // fetched long before.
      if (!sampler.debug_sampling() && k + kDrawAhead < end) {
        index.PrefetchBlock(walk.node_idxs[k + kDrawAhead]);
      }
      const uint64_t node_idx = walk.node_idxs[k];
      KeyedRng rng(call_key, child_step, node_idx);
      selection.status = SelectNeighbors(
          sampler, edge, index, node_idx, walk.batch_time.value_or(0), timed,
          /*masked_edge_idx=*/-1, &buffer, &rng, edge_idxs == nullptr ? nullptr : &edge_idx_buffer);
      if (!selection.status.ok()) return;
      selection.neighbors.insert(selection.neighbors.end(), buffer.begin(), buffer.end());
      if (edge_idxs != nullptr) {
        edge_idxs->insert(edge_idxs->end(), edge_idx_buffer.begin(), edge_idx_buffer.end());
      }
    } else {
      if (k + draw_ahead < end) selection.status = draw(k + draw_ahead);
      if (!selection.status.ok()) return;
      index.ReadDrawn(drawn[k % drawn.size()], &selection.neighbors, edge_idxs);
    }
    selection.counts.push_back(static_cast<uint32_t>(selection.neighbors.size() - num_before));
  }
}

size_t SharedBatchBuilder::GroupEdgesByNodeSet(const SamplingPlan::Node& node) {
  size_t num_streams = 0;
  for (size_t e = 0; e < node.children.size(); ++e) {
    const int32_t nodeset_idx = node.children[e].node->nodeset_idx;
    size_t s = 0;
    while (s < num_streams && node.children[streams_[s][0]].node->nodeset_idx != nodeset_idx) ++s;
    if (s == num_streams) {
      if (streams_.size() == num_streams) streams_.emplace_back();
      streams_[num_streams++].clear();
    }
    streams_[s].push_back(e);
  }
  return num_streams;
}

absl::Status SharedBatchBuilder::FinishWalk(Sampler& sampler, uint64_t call_key,
                                            const SamplingPlan::Node& node) {
  if (node.children.empty()) return absl::OkStatus();
  const size_t num_streams = GroupEdgesByNodeSet(node);
  Walk& walk = walks_[node.step_idx];
  const Frontier& frontier = frontiers_[node.step_idx];
  // A failure's place in the one-thread merge's order: task t's selection
  // at 2t + 1; starting edge e's child walk, after its last task and
  // before the next edge's first, at 2(e + 1)(tasks per edge), ties (an
  // empty frontier) broken by edge.
  const size_t num_edges = node.children.size();
  const auto selection_failure = [&](size_t t) { return (2 * t + 1) * num_edges; };
  const auto start_failure = [&](size_t e) {
    return 2 * (e + 1) * walk.tasks_per_edge * num_edges + e;
  };
  constexpr size_t kNoFailure = ~size_t{0};
  stream_failures_.assign(num_streams, {kNoFailure, absl::OkStatus()});
  // A stream waits for each of its tasks in turn, selecting for tasks
  // nobody has taken meanwhile, and merges it. An edge's last task completes
  // its child's frontier: the child's own selection starts then, behind the
  // tasks still queued, so the workers keep selecting while the streams
  // merge the rest.
  const auto merge_stream = [&](size_t s) {
    for (const size_t e : streams_[s]) {
      const SamplingPlan::Edge& edge = node.children[e];
      for (size_t k = 0; k < walk.tasks_per_edge; ++k) {
        const size_t t = e * walk.tasks_per_edge + k;
        walk.fan_out->WaitFor(t);
        if (!walk.selections[t].status.ok()) {
          stream_failures_[s] = {selection_failure(t), walk.selections[t].status};
          return absl::OkStatus();
        }
        const PhaseScope merge_time(&phase_times_, Phase::kMerge, /*serial=*/true);
        Merge(sampler, edge, frontier, k * walk.task_size, walk.selections[t]);
      }
      if (absl::Status status = StartWalk(sampler, call_key, *edge.node); !status.ok()) {
        stream_failures_[s] = {start_failure(e), std::move(status)};
        return absl::OkStatus();
      }
    }
    return absl::OkStatus();
  };
  if (num_streams == 1 || threads_.max_workers == 0) {
    for (size_t s = 0; s < num_streams; ++s) merge_stream(s).IgnoreError();
  } else {
    // Streams take the batch's worker slots as selections do, so that
    // together they keep no more threads busy than the call has; a stream
    // no worker is free for is merged by the calling thread.
    stream_fan_outs_
        .emplace_back(std::make_unique<TaskFanOut>(sampler.thread_pool(), num_streams,
                                                   merge_stream, threads_))
        ->Finish()
        .IgnoreError();
  }
  RETURN_IF_ERROR(walk.fan_out->Finish());
  return std::min_element(stream_failures_.begin(), stream_failures_.begin() + num_streams,
                          [](const auto& a, const auto& b) { return a.first < b.first; })
      ->second;
}

void SharedBatchBuilder::Merge(const Sampler& sampler, const SamplingPlan::Edge& edge,
                               const Frontier& frontier, size_t first,
                               const Selection& selection) {
  const bool with_replacement = sampler.plan().with_replacement;
  const bool expand_once = options_.expand_once;
  const int32_t child_step = edge.node->step_idx;
  const int32_t hop = hop_[child_step];
  NodeSet& children = nodesets_[edge.node->nodeset_idx];
  EdgeSet& edges = edgesets_[edge.edgeset_idx];
  Frontier& child_frontier = frontiers_[child_step];
  // A plan leaf is never walked from, so its frontier is not kept.
  const bool child_is_walked = !edge.node->children.empty();
  // Every draw adds one edge, and at most one node to the node set and the
  // child's frontier: the lists are sized for that up front (unset, not
  // zeroed) and trimmed after, so that the loop writes through plain
  // pointers.
  const size_t num_drawn = selection.neighbors.size();
  const size_t num_edges = edges.sources.size();
  const size_t num_nodes = children.node_idxs.size();
  const size_t frontier_size = child_frontier.size();
  edges.sources.resize(num_edges + num_drawn);
  edges.targets.resize(num_edges + num_drawn);
  // Drawn in the order of the neighbours, so they follow as a whole.
  if (sampler.carries_edge_idxs() && num_drawn > 0) {
    edges.edge_idx_pieces.emplace_back(selection.edge_idxs);
  }
  children.node_idxs.resize(num_nodes + num_drawn);
  children.last_step.resize(num_nodes + num_drawn);
  if (child_is_walked) child_frontier.resize(frontier_size + num_drawn);
  uint32_t* sources = edges.sources.data() + num_edges;
  uint32_t* targets = edges.targets.data() + num_edges;
  uint64_t* const node_idxs = children.node_idxs.data();
  int32_t* const last_step = children.last_step.data();
  uint32_t* frontier_end = child_frontier.data() + frontier_size;
  auto next = static_cast<uint32_t>(num_nodes);
  size_t k = first;
  const uint64_t* neighbor = selection.neighbors.data();
  // The batch's position tables outgrow the caches: fetching the slots of
  // the next few neighbours while placing this one overlaps their misses.
  const uint64_t* const neighbors_end = neighbor + num_drawn;
  for (const uint32_t count : selection.counts) {
    const uint32_t source = frontier[k++];
    for (uint32_t j = 0; j < count; ++j, ++neighbor) {
      if (!with_replacement && kPrefetchAhead < static_cast<size_t>(neighbors_end - neighbor)) {
        children.positions.Prefetch(neighbor[kPrefetchAhead]);
      }
      // Without replacement a known node keeps its position, below `next`.
      uint32_t target = next;
      if (!with_replacement) target = children.positions.TryEmplace(*neighbor, next).first;
      const bool listed_here = target == next;
      if (listed_here) {
        node_idxs[next] = *neighbor;
        last_step[next] = -1;
        ++next;
      }
      if (child_is_walked && (expand_once ? listed_here : last_step[target] != child_step)) {
        last_step[target] = child_step;
        *frontier_end++ = target;
      }
      // Pairs are kept in the edge set's own (source, target) orientation.
      *sources++ = edge.reversed ? target : source;
      *targets++ = edge.reversed ? source : target;
    }
  }
  children.node_idxs.resize(next);
  children.last_step.resize(next);
  if (child_is_walked) child_frontier.resize(frontier_end - child_frontier.data());
  children.num_per_hop[hop] += next - num_nodes;
  edges.num_per_hop[hop - 1] += num_drawn;
}

void SharedBatchBuilder::Emit(Sampler& sampler, SampledBatch* batch) {
  std::optional<PhaseScope> allocate_time(std::in_place, &phase_times_, Phase::kAllocate,
                                          /*serial=*/true);
  copies_.clear();
  const auto copy = [&](const uint64_t* node_idxs, const uint32_t* positions, size_t size,
                        int64_t* to) {
    for (size_t begin = 0; begin < size; begin += kCopyPiece) {
      const size_t piece = std::min(kCopyPiece, size - begin);
      copies_.push_back({node_idxs == nullptr ? nullptr : node_idxs + begin,
                         positions == nullptr ? nullptr : positions + begin, piece, to + begin});
    }
  };
  batch->num_seeds = frontiers_[0].size();
  batch->shared = true;
  batch->nodesets.resize(nodesets_.size());
  for (size_t i = 0; i < nodesets_.size(); ++i) {
    const util::UninitVector<uint64_t>& node_idxs = nodesets_[i].node_idxs;
    SampledBatch::NodeSet& out = batch->nodesets[i];
    out.node_idxs = Int64Buffer::Uninitialized(node_idxs.size());
    copy(node_idxs.data(), nullptr, node_idxs.size(), out.node_idxs.data.get());
    out.seed_offsets = Int64Buffer{};
    out.num_per_hop = nodesets_[i].num_per_hop;
  }
  batch->edgesets.resize(edgesets_.size());
  for (size_t s = 0; s < edgesets_.size(); ++s) {
    const EdgeSet& edges = edgesets_[s];
    SampledBatch::EdgeSet& out = batch->edgesets[s];
    out.num_edges = edges.sources.size();
    out.adjacency = Int64Buffer::Uninitialized(2 * out.num_edges);
    copy(nullptr, edges.sources.data(), out.num_edges, out.adjacency.data.get());
    copy(nullptr, edges.targets.data(), out.num_edges, out.adjacency.data.get() + out.num_edges);
    out.edge_idxs = Int64Buffer{};
    if (sampler.carries_edge_idxs()) {
      out.edge_idxs = Int64Buffer::Uninitialized(out.num_edges);
      int64_t* to = out.edge_idxs.data.get();
      for (const absl::Span<const uint64_t> piece : edges.edge_idx_pieces) {
        copy(piece.data(), nullptr, piece.size(), to);
        to += piece.size();
      }
    }
    out.seed_offsets = Int64Buffer{};
    out.num_per_hop = edges.num_per_hop;
  }
  allocate_time.reset();
  RunTasksWithCaller(sampler.thread_pool(), copies_.size(), [&](size_t k) {
    const PhaseScope copy_time(&phase_times_, Phase::kCopyOut, /*serial=*/false);
    const Copy& piece = copies_[k];
    if (piece.node_idxs != nullptr) {
      std::copy(piece.node_idxs, piece.node_idxs + piece.size,
                reinterpret_cast<uint64_t*>(piece.to));
    } else {
      std::copy(piece.positions, piece.positions + piece.size, piece.to);
    }
  }, threads_.max_workers);
}

}  // namespace vorl::sampling::in_memory_sampler
