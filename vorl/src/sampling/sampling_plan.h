// SamplingPlan: the tree that says, for one seed node set, which edge sets to
// follow, in which direction and with how many neighbours per hop.
//
// Nodes stand for node sets and edges for edge sets. The tree is strictly
// owned downwards (plan -> root -> children records -> child nodes), so
// destroying or moving the plan destroys or moves the whole tree. After
// ComputeStepIdx() the nodes are numbered breadth first: the root is step 0,
// step indexes are exactly 0 .. num_steps - 1, and step_idx_to_node[n.step_idx]
// is n for every node n. Per-step state of the samplers lives in flat arrays
// indexed by step.
//
// Thread safety: a plan is built and numbered by one thread; afterwards it is
// read-only and may be read by any number of threads without locking.
#ifndef VORL_SRC_SAMPLING_SAMPLING_PLAN_H_
#define VORL_SRC_SAMPLING_SAMPLING_PLAN_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"

namespace vorl::sampling::in_memory_sampler {

/// Largest number of edges on a path from the root to a node, for every plan
/// read from outside (a Python object or a file). Sampling walks the plan
/// recursively, so the bound also bounds its stack depth.
inline constexpr int32_t kMaxPlanDepth = 1000;

struct SamplingPlan {
  struct Node;

  /// One edge set to follow from a node: an entry of Node::children.
  struct Edge {
    /// Index of the edge set in the schema's (sorted) edge sets.
    int32_t edgeset_idx = -1;
    /// False: walk from the edge set's source to its target; true: backwards.
    bool reversed = false;
    /// The node reached over this edge (never null in a plan read from Python).
    std::unique_ptr<Node> node;
    /// Neighbours to draw per source node; widened with its sign to 64 bits
    /// when passed to neighbour selection, so -1 asks for all of them.
    int32_t hop_width = 0;
  };

  struct Node {
    /// Index of the node set in the schema's (sorted) node sets.
    int32_t nodeset_idx = -1;
    /// Edges to follow from this node, in the order they were given.
    std::vector<Edge> children;
    /// Breadth-first position; -1 until ComputeStepIdx() runs.
    int32_t step_idx = -1;
  };

  SamplingPlan() = default;
  SamplingPlan(SamplingPlan&&) = default;
  SamplingPlan& operator=(SamplingPlan&&) = default;
  SamplingPlan(const SamplingPlan&) = delete;
  SamplingPlan& operator=(const SamplingPlan&) = delete;

  /// Numbers the tree breadth first (root 0, children in list order, level by
  /// level) and rebuilds step_idx_to_node. Idempotent.
  void ComputeStepIdx();

  /// The node with the given step index, or an InvalidArgument error when the
  /// plan is empty or the index is out of range.
  absl::StatusOr<Node*> StepIdxToNode(int step_idx) const;

  /// The node of the seed node set; null only before the plan is built.
  std::unique_ptr<Node> root;
  /// Every sampled occurrence of a node becomes its own sample node.
  bool with_replacement = false;
  /// A node reached again at the same step is expanded again.
  bool multi_visit = false;
  /// Number of nodes numbered by the last ComputeStepIdx().
  uint64_t num_steps = 0;
  /// Entry i is the node whose step_idx is i (non-owning).
  std::vector<Node*> step_idx_to_node;
};

/// Multi-line text of a plan, a node or an edge; `indent` is the nesting
/// level (two spaces per level). Requires a complete tree: a root, and a
/// node on every edge.
std::string ToString(const SamplingPlan& plan);
std::string ToString(const SamplingPlan::Node& node, int32_t indent);
std::string ToString(const SamplingPlan::Edge& edge, int32_t indent);

}  // namespace vorl::sampling::in_memory_sampler

#endif  // VORL_SRC_SAMPLING_SAMPLING_PLAN_H_
