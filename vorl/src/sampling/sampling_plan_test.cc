// Ensures that a SamplingPlan numbers its nodes breadth first (level by level,
// children in list order), renumbers idempotently, reports an empty plan and
// out-of-range steps with their exact messages, and prints its exact text
// form.
#include "vorl/src/sampling/sampling_plan.h"

#include <memory>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "gtest/gtest.h"

namespace vorl::sampling::in_memory_sampler {
namespace {

std::unique_ptr<SamplingPlan::Node> MakeNode(int32_t nodeset_idx) {
  auto node = std::make_unique<SamplingPlan::Node>();
  node->nodeset_idx = nodeset_idx;
  return node;
}

// Adds an edge from `parent` to a new node on `nodeset_idx`; returns the node.
SamplingPlan::Node* AddChild(SamplingPlan::Node* parent, int32_t edgeset_idx, bool reversed,
                             int32_t hop_width, int32_t nodeset_idx) {
  SamplingPlan::Edge edge;
  edge.edgeset_idx = edgeset_idx;
  edge.reversed = reversed;
  edge.hop_width = hop_width;
  edge.node = MakeNode(nodeset_idx);
  SamplingPlan::Node* child = edge.node.get();
  parent->children.push_back(std::move(edge));
  return child;
}

TEST(SamplingPlanTest, RootWithoutChildrenIsTheOnlyStep) {
  SamplingPlan plan;
  plan.root = MakeNode(0);
  plan.ComputeStepIdx();
  EXPECT_EQ(plan.num_steps, 1u);
  EXPECT_EQ(plan.root->step_idx, 0);
  EXPECT_EQ(plan.StepIdxToNode(0).value(), plan.root.get());
}

TEST(SamplingPlanTest, NumbersLevelByLevelAndRenumbersIdempotently) {
  // root -> A -> C, root -> B -> D; A and D share node set and edge set with
  // siblings to show that steps depend on tree position only.
  SamplingPlan plan;
  plan.root = MakeNode(0);
  SamplingPlan::Node* a = AddChild(plan.root.get(), 0, /*reversed=*/false, 2, 1);
  SamplingPlan::Node* b = AddChild(plan.root.get(), 0, /*reversed=*/false, 2, 1);
  SamplingPlan::Node* c = AddChild(a, 1, /*reversed=*/true, 3, 0);
  SamplingPlan::Node* d = AddChild(b, 1, /*reversed=*/true, 3, 0);
  const std::vector<SamplingPlan::Node*> expected = {plan.root.get(), a, b, c, d};
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(testing::Message() << "run " << run);
    plan.ComputeStepIdx();
    EXPECT_EQ(plan.num_steps, 5u);
    EXPECT_EQ(plan.step_idx_to_node, expected);
    for (int32_t step = 0; step < 5; ++step) {
      EXPECT_EQ(expected[step]->step_idx, step);
      EXPECT_EQ(plan.StepIdxToNode(step).value(), expected[step]);
    }
  }
}

TEST(SamplingPlanTest, PlanWithoutRootIsEmpty) {
  SamplingPlan plan;
  plan.ComputeStepIdx();
  EXPECT_EQ(plan.num_steps, 0u);
  EXPECT_TRUE(plan.step_idx_to_node.empty());
  EXPECT_EQ(plan.StepIdxToNode(0).status(),
            absl::InvalidArgumentError("The sampling plan is empty. Call ComputeStepIdx."));
}

TEST(SamplingPlanTest, StepIdxToNodeRejectsStepsOutOfRange) {
  SamplingPlan plan;
  plan.root = MakeNode(0);
  AddChild(plan.root.get(), 0, /*reversed=*/false, 1, 1);
  AddChild(plan.root.get(), 1, /*reversed=*/false, 1, 2);
  plan.ComputeStepIdx();
  const struct {
    int step_idx;
    const char* message;
  } cases[] = {
      {-1, "step_idx -1 is out of bounds. Should be between 0 and 2"},
      {3, "step_idx 3 is out of bounds. Should be between 0 and 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step_idx);
    EXPECT_EQ(plan.StepIdxToNode(c.step_idx).status(), absl::InvalidArgumentError(c.message));
  }
}

TEST(SamplingPlanTest, PrintsTwoLevelPlan) {
  SamplingPlan plan;
  plan.root = MakeNode(0);
  AddChild(plan.root.get(), 1, /*reversed=*/false, 5, 2);
  EXPECT_EQ(ToString(plan),
            "SamplingPlan(root=\n"
            "Node(nodeset_idx=0, children=[\n"
            "  Edge(edgeset_idx=1, reversed=0, hop_width=5, node=\n"
            "    Node(nodeset_idx=2, children=[]))\n"
            "]),\n"
            "  with_replacement=0\n"
            ")");
}

TEST(SamplingPlanTest, PrintsSiblingsAndDeeperLevels) {
  SamplingPlan plan;
  plan.root = MakeNode(0);
  plan.with_replacement = true;
  plan.multi_visit = true;  // Not printed.
  SamplingPlan::Node* a = AddChild(plan.root.get(), 1, /*reversed=*/true, -1, 1);
  AddChild(a, 2, /*reversed=*/false, 3, 2);
  AddChild(plan.root.get(), 0, /*reversed=*/false, 2, 0);
  EXPECT_EQ(ToString(plan),
            "SamplingPlan(root=\n"
            "Node(nodeset_idx=0, children=[\n"
            "  Edge(edgeset_idx=1, reversed=1, hop_width=-1, node=\n"
            "    Node(nodeset_idx=1, children=[\n"
            "      Edge(edgeset_idx=2, reversed=0, hop_width=3, node=\n"
            "        Node(nodeset_idx=2, children=[]))\n"
            "    ])),\n"
            "  Edge(edgeset_idx=0, reversed=0, hop_width=2, node=\n"
            "    Node(nodeset_idx=0, children=[]))\n"
            "]),\n"
            "  with_replacement=1\n"
            ")");
}

}  // namespace
}  // namespace vorl::sampling::in_memory_sampler
