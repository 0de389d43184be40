/*
 * Builds a Sampler in stages from a schema, a plan and edge arrays, and turns option values and
 * the finished state into text. The setters store the schema, the plan and the node set sizes,
 * which RecordPlanEdges reads to work out the directions in which the plan walks each edge set.
 * BuildEdgeSetIndexes then makes an index for just those directions, while SetEdgeSetIndex
 * installs a ready-made one in the same slot. SeedRandomGenerator sets up two sources of
 * randomness: rng_, which is drawn from under a mutex, and key_base_, from which the Keyed
 * functions compute values without changing any state.
 */
#include "vorl/src/sampling/sampler.h"

#include <algorithm>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "vorl/src/sampling/keyed_rng.h"
#include "vorl/src/sampling/sample_builder.h"
#include "vorl/src/sampling/shared_batch.h"
#include "vorl/src/sampling/stored/mapped_file.h"
#include "vorl/src/util/status_macros.h"

namespace vorl::sampling::in_memory_sampler {
namespace {

// Second word of the key of key_base_ ("keybase" in ASCII).
constexpr uint64_t kKeyBaseTag = 0x6b657962617365;

// Records plan edge `edge` from `node`: fixes (or checks against earlier
// plan edges) which node sets sit on the edge set's source and target sides,
// marks the direction walked, and lists the edge set on both node sets. The
// source side is checked before the target side.
absl::Status RecordPlanEdge(const SamplingPlan::Node& node, const SamplingPlan::Edge& child,
                            std::vector<Sampler::EdgeSetInfo>& edgesets,
                            std::vector<Sampler::NodeSetInfo>& nodesets) {
  // A side still at -1 has not been fixed, so the first plan edge on an edge set passes the checks
  // below and sets both sides for the later ones.
  Sampler::EdgeSetInfo& edgeset = edgesets[child.edgeset_idx];
  // Suppose an earlier forward step went from node set 2 to node set 5, which stored source 2 and
  // target 5. A later reversed step on the same edge set must then start at 5 and lead to 2; any
  // other pair is refused.
  if (!child.reversed) {
    if (edgeset.source_nodeset != -1 && edgeset.source_nodeset != node.nodeset_idx) {
      return absl::InvalidArgumentError(
          "Check failed edgeset.source_nodeset == -1 || edgeset.source_nodeset == "
          "node.nodeset_idx");
    }
    if (edgeset.target_nodeset != -1 && edgeset.target_nodeset != child.node->nodeset_idx) {
      return absl::InvalidArgumentError(
          "Check failed edgeset.target_nodeset == -1 || edgeset.target_nodeset == "
          "child.node->nodeset_idx");
    }
    // Both sides are written only after both checks have passed, so a refused plan edge leaves the
    // record as it was.
    edgeset.source_nodeset = node.nodeset_idx;
    edgeset.target_nodeset = child.node->nodeset_idx;
    edgeset.traversed_forward = true;
  } else {
    if (edgeset.source_nodeset != -1 && edgeset.source_nodeset != child.node->nodeset_idx) {
      return absl::InvalidArgumentError(
          "Check failed edgeset.source_nodeset == -1 || edgeset.source_nodeset == "
          "child.node->nodeset_idx");
    }
    if (edgeset.target_nodeset != -1 && edgeset.target_nodeset != node.nodeset_idx) {
      return absl::InvalidArgumentError(
          "Check failed edgeset.target_nodeset == -1 || edgeset.target_nodeset == "
          "node.nodeset_idx");
    }
    // On a reversed step the child sits on the source side and the parent on the target side, the
    // mirror image of the branch above.
    edgeset.source_nodeset = child.node->nodeset_idx;
    edgeset.target_nodeset = node.nodeset_idx;
    edgeset.traversed_reversed = true;
  }
  // Nothing is deduplicated: an edge set that two plan edges walk is listed twice on each side.
  // The sides come from the edge set and not from the walk, so a reversed step also adds to the
  // source's outgoing list.
  nodesets[edgeset.source_nodeset].outgoing_edgesets.push_back(child.edgeset_idx);
  nodesets[edgeset.target_nodeset].incoming_edgesets.push_back(child.edgeset_idx);
  return absl::OkStatus();
}

// Depth first: each child edge is recorded, then its subtree walked, before
// the next sibling.
absl::Status RecordSubtreeEdges(const SamplingPlan::Node& node,
                                std::vector<Sampler::EdgeSetInfo>& edgesets,
                                std::vector<Sampler::NodeSetInfo>& nodesets) {
  // A node without children ends the recursion with OK, and the first error stops the whole walk,
  // leaving the records of the edges visited before it in place.
  for (const SamplingPlan::Edge& child : node.children) {
    RETURN_IF_ERROR(RecordPlanEdge(node, child, edgesets, nodesets));
    RETURN_IF_ERROR(RecordSubtreeEdges(*child.node, edgesets, nodesets));
  }
  return absl::OkStatus();
}

// Why plan edge `child` from `node` does not follow its edge set the way the
// schema orients it, or OK when it does. A plan edge walks edge set E from
// E's source to its target, or (reversed) from its target to its source.
absl::Status CheckPlanEdgeAgainstSchema(const data::GraphSchema& schema,
                                        const std::vector<Sampler::NodeSetInfo>& nodesets,
                                        const SamplingPlan::Node& node,
                                        const SamplingPlan::Edge& child) {
  // The plan's edge set number indexes the schema directly, so both must use the same numbering.
  const data::GraphSchema::EdgeSet& edgeset = schema.edge_sets[child.edgeset_idx];
  const int32_t from = node.nodeset_idx;
  const int32_t to = child.node->nodeset_idx;
  const bool forward_matches = from == edgeset.source_nodeset && to == edgeset.target_nodeset;
  const bool reversed_matches = from == edgeset.target_nodeset && to == edgeset.source_nodeset;
  // When an edge set has the same node set on both sides, both matches are true and the step
  // passes with either value of reversed.
  if (child.reversed ? reversed_matches : forward_matches) return absl::OkStatus();
  // The explicit return type makes the lambda hand out a reference; a deduced one would copy the
  // string on each call. The names must already have been set through SetNodeSetSize.
  const auto name = [&](int32_t nodeset) -> const std::string& { return nodesets[nodeset].name; };
  std::string message = absl::StrCat(
      "The plan follows edgeset '", edgeset.name, "' from nodeset '", name(from),
      "' to nodeset '", name(to), "' with reversed=", child.reversed ? "True" : "False",
      ", but the schema has it from nodeset '", name(edgeset.source_nodeset),
      "' to nodeset '", name(edgeset.target_nodeset), "'");
  // The hint is added only if flipping the flag alone would make the step fit. With a schema edge
  // set from user to item and a step from item to user with reversed=False, reversed_matches holds
  // and the message ends by proposing reversed=True. If neither direction fits, no hint is given.
  if (child.reversed ? forward_matches : reversed_matches) {
    absl::StrAppend(&message, ": set reversed=", child.reversed ? "False" : "True",
                    " to follow it from its ",
                    child.reversed ? "source to its target" : "target to its source");
  }
  return absl::InvalidArgumentError(message);
}

// Depth first, in the order RecordSubtreeEdges records the plan edges.
absl::Status CheckSubtreeAgainstSchema(const data::GraphSchema& schema,
                                       const std::vector<Sampler::NodeSetInfo>& nodesets,
                                       const SamplingPlan::Node& node) {
  for (const SamplingPlan::Edge& child : node.children) {
    RETURN_IF_ERROR(CheckPlanEdgeAgainstSchema(schema, nodesets, node, child));
    RETURN_IF_ERROR(CheckSubtreeAgainstSchema(schema, nodesets, *child.node));
  }
  return absl::OkStatus();
}

// "name: index" pairs in byte-wise name order, then index order.
std::string NameIndexText(const absl::flat_hash_map<std::string, int32_t>& index) {
  // A flat_hash_map has no dependable iteration order, so the pairs are copied and sorted to make
  // the text repeatable. For example, {b: 0, a: 1} becomes "a: 1, b: 0".
  std::vector<std::pair<std::string, int32_t>> entries(index.begin(), index.end());
  std::sort(entries.begin(), entries.end());
  return absl::StrJoin(entries, ", ", [](std::string* out, const auto& entry) {
    absl::StrAppend(out, entry.first, ": ", entry.second);
  });
}

}  // namespace

// The match is exact and case-sensitive, so "Last" or an empty name gets the error.
absl::StatusOr<TemporalStrategy> ParseTemporalStrategy(std::string_view name) {
  if (name == "uniform") return TemporalStrategy::kUniform;
  if (name == "last") return TemporalStrategy::kLast;
  return absl::InvalidArgumentError(absl::StrCat(
      "temporal_strategy '", std::string(name),
      "' is not a temporal strategy: pass 'uniform' (uniformly among the edges up to the "
      "seed's time) or 'last' (the most recent of them)"));
}

// The names returned here are the ones ParseTemporalStrategy accepts, so a name survives the trip
// both ways; keep the two in step when adding a strategy.
const char* TemporalStrategyName(TemporalStrategy strategy) {
  return strategy == TemporalStrategy::kLast ? "last" : "uniform";
}

absl::Status CheckTemporalOptions(TemporalStrategy strategy, std::optional<int64_t> window,
                                  bool temporal) {
  // This comes before the temporal test, so a negative window is refused for both kinds of
  // sampler. A window of 0 passes and leaves only edges whose time equals the seed's.
  if (window.has_value() && *window < 0) {
    return absl::InvalidArgumentError(absl::StrCat(
        "time_window = ", *window, " is negative: pass a window of 0 or more (the edges with "
        "seed_time - time_window <= time <= seed_time are followed), or None for no window"));
  }
  // From here on the sampler has no times, and anything but the default strategy and an absent
  // window is an error.
  if (temporal) return absl::OkStatus();
  // This is the middle of both messages below: the rejected argument goes before it, and the
  // default to go back to follows its final "or leave ".
  constexpr const char* kBuildWithTimes =
      " needs a sampler that bounds samples by time: build it with edgeset_timestamp_features "
      "or temporal=True, or leave ";
  // If both options are set, only the strategy is reported; the window's error shows up once the
  // strategy is back at its default.
  if (strategy != TemporalStrategy::kUniform) {
    return absl::InvalidArgumentError(absl::StrCat("temporal_strategy='",
                                                   TemporalStrategyName(strategy), "'",
                                                   kBuildWithTimes, "temporal_strategy='uniform'"));
  }
  if (window.has_value()) {
    return absl::InvalidArgumentError(
        absl::StrCat("time_window=", *window, kBuildWithTimes, "time_window=None"));
  }
  return absl::OkStatus();
}

// The schema starts out empty and not null, so a name lookup made before SetSchema reports an
// unknown edge set instead of dereferencing null. A failure to start workers is not reported here;
// WorkersStarted has to be asked.
Sampler::Sampler(int num_threads, std::shared_ptr<const HostTypes> host_types)
    : host_types_(std::move(host_types)),
      thread_pool_(num_threads),
      schema_(std::make_unique<data::GraphSchema>()),
      idle_chunk_builders_(kMaxIdleChunkBuilders),
      idle_shared_builders_(/*max_idle=*/4) {}

// Defined here, where SampleBuilder is a complete type.
Sampler::~Sampler() = default;

// The pointer must not be null, since the other members dereference schema_ without a check.
void Sampler::SetSchema(std::unique_ptr<data::GraphSchema> schema) { schema_ = std::move(schema); }

void Sampler::SetPlan(SamplingPlan plan) { plan_ = std::move(plan); }

// Must run before BuildEdgeSetIndexes, which compares against this index to decide whether an edge
// set's entries carry edge indexes. An unknown name leaves the previous choice in place.
absl::Status Sampler::SetEdgesetToMask(const std::string& name) {
  const auto it = schema_->edgeset_index.find(name);
  if (it == schema_->edgeset_index.end()) {
    return absl::InvalidArgumentError(
        absl::StrCat("Edgeset '", name, "' does not exist in schema"));
  }
  edgeset_to_mask_idx_ = it->second;
  return absl::OkStatus();
}

// The name is checked but not stored: only a sampler-wide flag is set, and the per-edge-set
// has_timestamps comes from RecordEdgeSetSize.
absl::Status Sampler::AddTemporalEdgeset(const std::string& name) {
  if (!schema_->edgeset_index.contains(name)) {
    return absl::InvalidArgumentError(
        absl::StrCat("Edgeset '", name, "' does not exist in schema"));
  }
  has_temporal_edgesets_ = true;
  return absl::OkStatus();
}

// Also empties the lists of incoming and outgoing edge sets. RecordPlanEdges appends to them
// without clearing, so this has to run before it each time.
void Sampler::ResetNodeSets() {
  nodesets_.assign(schema_->nodeset_index.size(), NodeSetInfo{});
}

// The index is not checked: ResetNodeSets must have sized nodesets_ first, and nodeset_idx must
// lie within it.
void Sampler::SetNodeSetSize(int32_t nodeset_idx, std::string name, uint64_t num_nodes) {
  NodeSetInfo& nodeset = nodesets_[nodeset_idx];
  nodeset.name = std::move(name);
  nodeset.num_nodes = num_nodes;
}

absl::Status Sampler::RecordPlanEdges() {
  // The plan walk indexes nodesets_ by schema number, so this stops a call made before
  // ResetNodeSets has sized the records for the current schema.
  if (nodesets_.size() != schema_->nodeset_index.size()) {
    return absl::InvalidArgumentError(
        "Check failed nodesets_.size() == schema_->nodeset_index.size()");
  }
  // edgesets_ is sized from the name map, while the schema check reads edge_sets by the same
  // numbers, so the two must have equal length.
  if (schema_->edge_sets.size() != schema_->edgeset_index.size()) {
    return absl::InvalidArgumentError(
        "Check failed schema_->edge_sets.size() == schema_->edgeset_index.size()");
  }
  // Clearing before resizing matters: resize alone would keep existing records, with their old
  // sides, directions and indexes.
  edgesets_.clear();
  edgesets_.resize(schema_->edgeset_index.size());
  // Without a root no edge set is marked as walked, so BuildEdgeSetIndexes later records sizes but
  // builds nothing.
  if (plan_.root != nullptr) {
    // Plan edges are first compared with each other, then with the schema, so
    // that a plan whose edges disagree among themselves keeps being reported
    // by the first check.
    RETURN_IF_ERROR(RecordSubtreeEdges(*plan_.root, edgesets_, nodesets_));
    RETURN_IF_ERROR(CheckSubtreeAgainstSchema(*schema_, nodesets_, *plan_.root));
  }
  // Names are filled in for edge sets the plan never walks too, and only once both checks have
  // passed.
  for (const auto& [name, idx] : schema_->edgeset_index) edgesets_[idx].name = name;
  return absl::OkStatus();
}

void Sampler::RecordEdgeSetSize(int32_t edgeset_idx, uint64_t num_edges, bool has_timestamps,
                                bool weighted) {
  EdgeSetInfo& edgeset = edgesets_[edgeset_idx];
  edgeset.num_edges = num_edges;
  edgeset.has_timestamps = has_timestamps;
  edgeset.weighted = weighted;
}

absl::Status Sampler::BuildEdgeSetIndexes(int32_t edgeset_idx, Int64View sources,
                                          Int64View targets,
                                          std::optional<Int64View> timestamps,
                                          const EdgeWeights* weights) {
  // The range check must precede RecordEdgeSetSize, which indexes without one. Negative values are
  // tested first because the cast would turn them into huge numbers.
  if (edgeset_idx < 0 || static_cast<size_t>(edgeset_idx) >= edgesets_.size()) {
    return absl::InvalidArgumentError(
        "Check failed edgeset_idx >= 0 && edgeset_idx < edgesets_.size()");
  }
  RecordEdgeSetSize(edgeset_idx, sources.size, timestamps.has_value(), weights != nullptr);
  EdgeSetInfo& edgeset = edgesets_[edgeset_idx];
  // The size is already recorded by now, so an unwalked edge set still reports its edge count.
  // Returning here also keeps its node set numbers, still -1, from being used as indexes below.
  if (!edgeset.traversed_forward && !edgeset.traversed_reversed) return absl::OkStatus();
  const uint64_t num_source_nodes = nodesets_[edgeset.source_nodeset].num_nodes;
  const uint64_t num_target_nodes = nodesets_[edgeset.target_nodeset].num_nodes;
  // With no edge set chosen for masking the member is -1, which no valid index equals.
  const bool populate_edge_idxs = edgeset_idx == edgeset_to_mask_idx_;
  // Weights are laid out by each entry's edge index, which a weighted index
  // therefore carries.
  const auto build = [&](bool reversed) -> absl::StatusOr<AdjacencyIndex> {
    // The plain builder adds edge indexes only for the masked edge set. Weights or
    // carries_edge_idxs_ lead to the other builder, which makes populate_edge_idxs irrelevant.
    if (!carries_edge_idxs_ && weights == nullptr) {
      return BuildAdjacencyIndex(sources, targets, timestamps, reversed, num_source_nodes,
                                 num_target_nodes, populate_edge_idxs);
    }
    ASSIGN_OR_RETURN(AdjacencyIndex index,
                     BuildIndexWithEdgeIdxs(sources, targets, timestamps, reversed,
                                            num_source_nodes, num_target_nodes));
    if (weights != nullptr) {
      RETURN_IF_ERROR(AttachEdgeWeights(weights->values, weights->label, &index));
    }
    return index;
  };
  // An edge set walked both ways gets two separate indexes, each with its own weights attached. If
  // the second build fails, the first stays installed, so a sampler whose build returned an error
  // is only partly filled.
  if (edgeset.traversed_forward) {
    ASSIGN_OR_RETURN(edgeset.forward_index, build(/*reversed=*/false));
  }
  if (edgeset.traversed_reversed) {
    ASSIGN_OR_RETURN(edgeset.reversed_index, build(/*reversed=*/true));
  }
  return absl::OkStatus();
}

// Only the index is installed: edge count, timestamp flag and weighted flag stay untouched and
// need their own RecordEdgeSetSize call.
absl::Status Sampler::SetEdgeSetIndex(int32_t edgeset_idx, bool reversed, AdjacencyIndex index) {
  if (edgeset_idx < 0 || static_cast<size_t>(edgeset_idx) >= edgesets_.size()) {
    return absl::InvalidArgumentError(
        "Check failed edgeset_idx >= 0 && edgeset_idx < edgesets_.size()");
  }
  EdgeSetInfo& edgeset = edgesets_[edgeset_idx];
  // Refusing a direction that the plan does not walk keeps the rule that an index is present only
  // where its traversed flag is set.
  if (!(reversed ? edgeset.traversed_reversed : edgeset.traversed_forward)) {
    return absl::InvalidArgumentError(
        "Check failed reversed ? edgeset.traversed_reversed : edgeset.traversed_forward");
  }
  (reversed ? edgeset.reversed_index : edgeset.forward_index) = std::move(index);
  return absl::OkStatus();
}

absl::Status Sampler::WorkersStarted() const {
  const absl::Status& status = thread_pool_.start_status();
  if (status.ok()) return status;
  // The pool's own message is kept inside the new one, but its status code is replaced.
  return absl::ResourceExhaustedError(absl::StrCat(
      "num_threads = ", thread_pool_.num_threads(), " is more threads than this process can "
      "start: ", status.message(), ". Pass a smaller num_threads (one per CPU, num_threads=None, "
      "is as fast as sampling gets)"));
}

absl::Status Sampler::CheckBackingFile() const {
  return backing_file_ == nullptr ? absl::OkStatus() : backing_file_->CheckUnchanged();
}

void Sampler::SeedRandomGenerator(int64_t seed) {
  // The lock covers the writes to rng_. The Keyed functions read key_base_ without it, so seeding
  // has to be finished before other threads sample.
  std::lock_guard<std::mutex> lock(sample_builders_mutex_);
  uint64_t key_seed = static_cast<uint64_t>(seed);
  // Zero is an ordinary, repeatable seed; only negative ones ask the system for randomness. One
  // device value then seeds rng_, and two more are packed into the high and low halves of
  // key_seed, so the two sources do not share a seed.
  if (seed < 0) {
    std::random_device device("default");
    rng_.seed(device());
    key_seed = (uint64_t{device()} << 32) ^ device();
  } else {
    rng_.seed(static_cast<uint64_t>(seed));
  }
  // Kept apart from rng_'s stream, so that keyed batches and the draws of
  // unkeyed calls do not repeat each other.
  key_base_ = KeyedRng(key_seed, kKeyBaseTag, 0)();
}

// Takes no lock and advances no generator, so the same key and i give the same value whatever the
// order or thread of the calls.
uint64_t Sampler::KeyedTaskSeed(uint64_t key, uint64_t i) const {
  return KeyedRng(key_base_, key, i)();
}

uint64_t Sampler::KeyedCallKey(uint64_t key) const {
  // No seed of a batch has this index, so the key of a shared batch is not
  // the task seed of any per-seed one.
  return KeyedRng(key_base_, key, ~uint64_t{0})();
}

absl::StatusOr<int32_t> Sampler::EdgesetNameToEdgesetIdx(const std::string& name) const {
  const auto it = schema_->edgeset_index.find(name);
  if (it == schema_->edgeset_index.end()) {
    return absl::InvalidArgumentError(absl::StrCat("Edgeset '", name, "' not found"));
  }
  return it->second;
}

// Names appear in edge set number order. With weighted sets buys and views and replacement on, the
// result adds the lines "weighted_edgesets=[buys, views]" and "replace=true". Each piece starts
// with its own comma because it follows the node set list.
std::string Sampler::WeightsAndReplaceText() const {
  std::vector<std::string> weighted;
  for (const EdgeSetInfo& edgeset : edgesets_) {
    if (edgeset.weighted) weighted.push_back(edgeset.name);
  }
  std::string text;
  // Only what differs from uniform draws without replacement is shown, so
  // that the text of such a sampler stays what it always was.
  if (!weighted.empty()) {
    absl::StrAppend(&text, ",\n  weighted_edgesets=[", absl::StrJoin(weighted, ", "), "]");
  }
  if (replace_) absl::StrAppend(&text, ",\n  replace=true");
  return text;
}

std::string Sampler::ToString() const {
  std::vector<std::string> nodesets;
  nodesets.reserve(nodesets_.size());
  for (size_t i = 0; i < nodesets_.size(); ++i) {
    nodesets.push_back(absl::StrCat("{idx=", i, ", num_nodes=", nodesets_[i].num_nodes, "}"));
  }
  // The qualified name is needed because the member ToString hides the namespace function that
  // prints a plan.
  return absl::StrCat("Sampler(\n  plan=", in_memory_sampler::ToString(plan_),
                      ",\n  nodeset_index={", NameIndexText(schema_->nodeset_index), "}",
                      ",\n  edgeset_index={", NameIndexText(schema_->edgeset_index), "}",
                      ",\n  nodesets=[", absl::StrJoin(nodesets, ", "), "]",
                      TemporalOptionsText(), WeightsAndReplaceText(), "\n)");
}

std::string Sampler::TemporalOptionsText() const {
  // Only what differs from the default, so that the text of a sampler
  // without these options stays as it was.
  std::string text;
  if (temporal_strategy_ == TemporalStrategy::kLast) {
    absl::StrAppend(&text, ",\n  temporal_strategy='last'");
  }
  // Tests whether a window is present and not its value, so a window of 0 is shown as
  // "time_window=0".
  if (time_window_.has_value()) absl::StrAppend(&text, ",\n  time_window=", *time_window_);
  return text;
}

}  // namespace vorl::sampling::in_memory_sampler
