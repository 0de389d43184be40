/*
 * Numbers the nodes of a sampling plan, finds them by number and prints the tree. ComputeStepIdx
 * must run after the last change to the tree, since StepIdxToNode reads only the table it fills.
 * The printing functions ignore that table and recurse from node to edge to child node, raising
 * the indent by one each time.
 */
#include "vorl/src/sampling/sampling_plan.h"

#include <queue>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"

namespace vorl::sampling::in_memory_sampler {
namespace {

std::string Indent(int32_t level) { return std::string(2 * static_cast<size_t>(level), ' '); }

}  // namespace

void SamplingPlan::ComputeStepIdx() {
  step_idx_to_node.clear();
  if (root != nullptr) {
    std::queue<Node*> pending;
    pending.push(root.get());
    while (!pending.empty()) {
      Node* node = pending.front();
      pending.pop();
      // The number is the table's size before the push, so it equals the node's position in the
      // table.
      node->step_idx = static_cast<int32_t>(step_idx_to_node.size());
      step_idx_to_node.push_back(node);
      for (const Edge& edge : node->children) {
        // An edge without a node is skipped and takes up no step.
        if (edge.node != nullptr) pending.push(edge.node.get());
      }
    }
  }
  num_steps = step_idx_to_node.size();
}

absl::StatusOr<SamplingPlan::Node*> SamplingPlan::StepIdxToNode(int step_idx) const {
  // Checking for an empty table first also keeps size() - 1 in the message below from wrapping
  // around.
  if (step_idx_to_node.empty()) {
    return absl::InvalidArgumentError("The sampling plan is empty. Call ComputeStepIdx.");
  }
  // The sign is tested before the cast, which would turn -1 into a huge value.
  if (step_idx < 0 || static_cast<size_t>(step_idx) >= step_idx_to_node.size()) {
    return absl::InvalidArgumentError(absl::StrCat("step_idx ", step_idx,
                                                   " is out of bounds. Should be between 0 and ",
                                                   step_idx_to_node.size() - 1));
  }
  return step_idx_to_node[step_idx];
}

std::string ToString(const SamplingPlan& plan) {
  return absl::StrCat("SamplingPlan(root=\n", ToString(*plan.root, 0),
                      ",\n  with_replacement=", plan.with_replacement ? 1 : 0, "\n)");
}

std::string ToString(const SamplingPlan::Node& node, int32_t indent) {
  std::string text = absl::StrCat(Indent(indent), "Node(nodeset_idx=", node.nodeset_idx,
                                  ", children=");
  if (node.children.empty()) {
    absl::StrAppend(&text, "[]");
  } else {
    absl::StrAppend(&text, "[\n");
    for (size_t i = 0; i < node.children.size(); ++i) {
      if (i > 0) absl::StrAppend(&text, ",\n");
      absl::StrAppend(&text, ToString(node.children[i], indent + 1));
    }
    absl::StrAppend(&text, "\n", Indent(indent), "]");
  }
  absl::StrAppend(&text, ")");
  return text;
}

std::string ToString(const SamplingPlan::Edge& edge, int32_t indent) {
  return absl::StrCat(Indent(indent), "Edge(edgeset_idx=", edge.edgeset_idx,
                      ", reversed=", edge.reversed ? 1 : 0, ", hop_width=", edge.hop_width,
                      ", node=\n", ToString(*edge.node, indent + 1), ")");
}

}  // namespace vorl::sampling::in_memory_sampler
