// Sampler construction through its members, without Python. Ensures:
//  * RecordPlanEdges fixes each edge set's sides and directions from the
//    plan, and reports the first disagreement (source side before target);
//    plan edges that agree with each other but not with the schema are
//    reported with both node set pairs, and the reversed flag that fixes
//    them when there is one.
//  * BuildEdgeSetIndexes builds exactly the indexes the plan walks, with edge
//    indexes only for the edge set to mask.
//  * A non-negative seed seeds the main generator directly.
//  * ToString and EdgesetNameToEdgesetIdx give the documented texts.
#include "vorl/src/sampling/sampler.h"

#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

namespace vorl::sampling::in_memory_sampler {
namespace {

// Node sets author 0, paper 1; edge sets cites 0 (paper -> paper), writes 1
// (author -> paper).
std::unique_ptr<data::GraphSchema> MakeSchema() {
  // Positions in edge_sets must match the numbers in edgeset_index, because plan edges carry only
  // the number. The node set fields are numbers from nodeset_index, so cites is 1 -> 1 and writes
  // is 0 -> 1.
  auto schema = std::make_unique<data::GraphSchema>();
  schema->nodeset_index = {{"author", 0}, {"paper", 1}};
  schema->edgeset_index = {{"cites", 0}, {"writes", 1}};
  schema->edge_sets = {
      {.name = "cites", .source_nodeset = 1, .target_nodeset = 1, .features = {}},
      {.name = "writes", .source_nodeset = 0, .target_nodeset = 1, .features = {}}};
  return schema;
}

// One plan edge in compact form. child_nodeset is the node set where the walk arrives, which is
// the edge set's source when reversed is true: under a paper node, {kWrites, true, kAuthor} goes
// from papers back to their authors.
struct PlanEdgeSpec {
  int32_t edgeset_idx;
  bool reversed;
  int32_t child_nodeset;
};

// Appends a leaf under `node` and returns it.
SamplingPlan::Node& AddLeaf(SamplingPlan::Node& node, const PlanEdgeSpec& spec) {
  SamplingPlan::Edge edge;
  edge.edgeset_idx = spec.edgeset_idx;
  edge.reversed = spec.reversed;
  edge.hop_width = 2;
  edge.node = std::make_unique<SamplingPlan::Node>();
  edge.node->nodeset_idx = spec.child_nodeset;
  node.children.push_back(std::move(edge));
  // The node lives on the heap behind the edge's unique_ptr, so this reference stays valid when
  // later leaves make node.children reallocate.
  return *node.children.back().node;
}

// A plan whose root (on `root_nodeset`) has the given children, each a leaf.
SamplingPlan MakePlan(int32_t root_nodeset, const std::vector<PlanEdgeSpec>& edges) {
  SamplingPlan plan;
  plan.root = std::make_unique<SamplingPlan::Node>();
  plan.root->nodeset_idx = root_nodeset;
  for (const PlanEdgeSpec& spec : edges) AddLeaf(*plan.root, spec);
  // Numbering comes after all leaves are attached. step_idx_to_node holds raw pointers to heap
  // nodes, so they survive the plan being moved out to the caller.
  plan.ComputeStepIdx();
  return plan;
}

// Builds a sampler with schema, plan and node counts in place, but leaves RecordPlanEdges to the
// caller so that each test can check its status. The counts differ, 3 authors and 4 papers, which
// lets a test tell from an index's size which side it starts from.
std::unique_ptr<Sampler> MakeSampler(SamplingPlan plan) {
  auto sampler = std::make_unique<Sampler>(/*num_threads=*/0, /*host_types=*/nullptr);
  sampler->SetSchema(MakeSchema());
  sampler->SetPlan(std::move(plan));
  sampler->ResetNodeSets();
  sampler->SetNodeSetSize(0, "author", 3);
  sampler->SetNodeSetSize(1, "paper", 4);
  return sampler;
}

// These must agree with the numbers in MakeSchema.
constexpr int32_t kAuthor = 0;
constexpr int32_t kPaper = 1;
constexpr int32_t kCites = 0;
constexpr int32_t kWrites = 1;

// In each case the first edge fixes both sides of writes and the second contradicts at least one.
// A forward edge takes its source from the parent and its target from the child, and a reversed
// edge the other way round. In the first case the reversed edge from paper sets source 0 and
// target 1; the forward edge then offers its parent, paper (1), as the source, which differs from
// 0.
TEST(SamplerTest, RecordPlanEdgesReportsTheFirstSideThatDisagrees) {
  struct Case {
    const char* name;
    int32_t root;
    std::vector<PlanEdgeSpec> edges;
    std::string message;
  };
  // In the last case the first edge already runs against the schema, yet the expected text is the
  // one about two plan edges, so that disagreement takes precedence over the schema mismatch.
  const std::vector<Case> cases = {
      {"forward, source differs", kPaper,
       {{kWrites, true, kAuthor}, {kWrites, false, kPaper}},
       "Check failed edgeset.source_nodeset == -1 || edgeset.source_nodeset == "
       "node.nodeset_idx"},
      {"forward, target differs", kAuthor,
       {{kWrites, false, kPaper}, {kWrites, false, kAuthor}},
       "Check failed edgeset.target_nodeset == -1 || edgeset.target_nodeset == "
       "child.node->nodeset_idx"},
      {"reversed, source differs", kPaper,
       {{kWrites, true, kAuthor}, {kWrites, true, kPaper}},
       "Check failed edgeset.source_nodeset == -1 || edgeset.source_nodeset == "
       "child.node->nodeset_idx"},
      {"reversed, target differs", kAuthor,
       {{kWrites, false, kPaper}, {kWrites, true, kAuthor}},
       "Check failed edgeset.target_nodeset == -1 || edgeset.target_nodeset == "
       "node.nodeset_idx"},
      {"both differ: source first", kPaper,
       {{kWrites, false, kAuthor}, {kWrites, true, kAuthor}},
       "Check failed edgeset.source_nodeset == -1 || edgeset.source_nodeset == "
       "child.node->nodeset_idx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sampler per case means that no sides recorded for one plan can affect the next.
    auto sampler = MakeSampler(MakePlan(c.root, c.edges));
    const absl::Status status = sampler->RecordPlanEdges();
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(status.message(), c.message);
  }
}

// Here the plan edges never contradict each other, so the comparison with the schema is what
// fails. The hint about reversed appears only when flipping the flag would give the schema's pair.
// For writes walked forward from paper to author it does; for cites between author and paper
// neither direction gives paper -> paper, so the message ends without a hint.
TEST(SamplerTest, RecordPlanEdgesRejectsPlanEdgesThatDisagreeWithTheSchema) {
  struct Case {
    const char* name;
    int32_t root;
    std::vector<PlanEdgeSpec> edges;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"forward against the schema's direction", kPaper, {{kWrites, false, kAuthor}},
       "The plan follows edgeset 'writes' from nodeset 'paper' to nodeset 'author' with "
       "reversed=False, but the schema has it from nodeset 'author' to nodeset 'paper': set "
       "reversed=True to follow it from its target to its source"},
      {"reversed along the schema's direction", kAuthor, {{kWrites, true, kPaper}},
       "The plan follows edgeset 'writes' from nodeset 'author' to nodeset 'paper' with "
       "reversed=True, but the schema has it from nodeset 'author' to nodeset 'paper': set "
       "reversed=False to follow it from its source to its target"},
      {"node sets that neither direction has", kAuthor, {{kCites, false, kPaper}},
       "The plan follows edgeset 'cites' from nodeset 'author' to nodeset 'paper' with "
       "reversed=False, but the schema has it from nodeset 'paper' to nodeset 'paper'"},
      {"the first wrong edge in plan order", kAuthor,
       {{kWrites, false, kPaper}, {kCites, true, kAuthor}, {kCites, false, kAuthor}},
       "The plan follows edgeset 'cites' from nodeset 'author' to nodeset 'author' with "
       "reversed=True, but the schema has it from nodeset 'paper' to nodeset 'paper'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sampler = MakeSampler(MakePlan(c.root, c.edges));
    const absl::Status status = sampler->RecordPlanEdges();
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(status.message(), c.message);
  }
}

TEST(SamplerTest, IndexesOnlyWhatThePlanWalks) {
  // author -writes-> paper -writes (reversed)-> author; cites not walked.
  SamplingPlan plan = MakePlan(kAuthor, {{kWrites, false, kPaper}});
  // MakePlan has already numbered the tree, and the leaf added here keeps step_idx -1 until
  // ComputeStepIdx runs again. Afterwards the steps are 0 for the root, 1 for paper and 2 for the
  // second author node.
  AddLeaf(*plan.root->children[0].node, {kWrites, true, kAuthor});
  plan.ComputeStepIdx();
  auto sampler = MakeSampler(std::move(plan));
  ASSERT_TRUE(sampler->SetEdgesetToMask("writes").ok());
  ASSERT_TRUE(sampler->RecordPlanEdges().ok());
  // The first three values are sources and the last three targets, giving the edges 0 -> 1, 2 -> 3
  // and 2 -> 0. The views point into this vector, so it has to outlive them.
  const std::vector<int64_t> rows = {0, 2, 2, /*targets=*/1, 3, 0};
  const Int64View sources{rows.data(), 3, 1};
  const Int64View targets{rows.data() + 3, 3, 1};
  // Both edge sets get the same rows, so cites ends up without an index because the plan skips it,
  // not because it had no edges.
  for (int32_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(sampler->BuildEdgeSetIndexes(i, sources, targets, std::nullopt).ok());
  }

  const Sampler::EdgeSetInfo& cites = sampler->edgesets()[0];
  EXPECT_EQ(cites.name, "cites");
  EXPECT_EQ(cites.source_nodeset, -1);
  EXPECT_FALSE(cites.forward_index.has_value() || cites.reversed_index.has_value());

  const Sampler::EdgeSetInfo& writes = sampler->edgesets()[1];
  EXPECT_EQ(writes.source_nodeset, kAuthor);
  EXPECT_EQ(writes.target_nodeset, kPaper);
  ASSERT_TRUE(writes.forward_index.has_value() && writes.reversed_index.has_value());
  // The forward index has one entry per author (3), while the reversed one starts from the targets
  // and has one per paper (4).
  EXPECT_EQ(writes.forward_index->num_source_nodes(), 3u);
  EXPECT_EQ(writes.reversed_index->num_source_nodes(), 4u);
  EXPECT_TRUE(writes.forward_index->has_edge_idxs());
  // Each plan edge adds its own entry, without removing duplicates. The lists follow the edge
  // set's own direction, not the walk's, so the reversed step also counts as outgoing for author
  // and incoming for paper.
  EXPECT_EQ(sampler->nodesets()[kAuthor].outgoing_edgesets, std::vector<int32_t>({1, 1}));
  EXPECT_EQ(sampler->nodesets()[kPaper].incoming_edgesets, std::vector<int32_t>({1, 1}));
}

TEST(SamplerTest, NonNegativeSeedSeedsTheMainGeneratorDirectly) {
  auto sampler = MakeSampler(MakePlan(kAuthor, {}));
  // The sampler is reused, so each seeding must also discard the state left by the previous draws.
  // The value 2^62 would turn into 0 if the seed were cut to 32 bits.
  for (int64_t seed : {int64_t{0}, int64_t{42}, int64_t{1} << 62}) {
    SCOPED_TRACE(seed);
    sampler->SeedRandomGenerator(seed);
    std::mt19937_64 expected(static_cast<uint64_t>(seed));
    const std::vector<uint64_t> draws = sampler->DrawSeeds(2);
    EXPECT_EQ(draws[0], expected());
    EXPECT_EQ(draws[1], expected());
  }
}

TEST(SamplerTest, DescribesItselfAndLooksUpEdgeSets) {
  auto sampler = MakeSampler(MakePlan(kAuthor, {{kWrites, false, kPaper}}));
  ASSERT_TRUE(sampler->RecordPlanEdges().ok());
  // Nesting shows as two spaces per level: the root is at level 0, its edge at 1 and the child
  // node at 2, hence four spaces.
  EXPECT_EQ(sampler->ToString(),
            "Sampler(\n  plan=SamplingPlan(root=\n"
            "Node(nodeset_idx=0, children=[\n"
            "  Edge(edgeset_idx=1, reversed=0, hop_width=2, node=\n"
            "    Node(nodeset_idx=1, children=[]))\n"
            "]),\n  with_replacement=0\n),\n"
            "  nodeset_index={author: 0, paper: 1},\n"
            "  edgeset_index={cites: 0, writes: 1},\n"
            "  nodesets=[{idx=0, num_nodes=3}, {idx=1, num_nodes=4}]\n)");
  EXPECT_EQ(*sampler->EdgesetNameToEdgesetIdx("writes"), 1);
  // Lookup is case-sensitive, so a capital letter is enough to miss.
  EXPECT_EQ(sampler->EdgesetNameToEdgesetIdx("Writes").status().message(),
            "Edgeset 'Writes' not found");
  EXPECT_EQ(sampler->AddTemporalEdgeset("nope").message(),
            "Edgeset 'nope' does not exist in schema");
  // The rejected name above must leave no temporal edge set behind.
  EXPECT_FALSE(sampler->has_temporal_edgesets());
}

}  // namespace
}  // namespace vorl::sampling::in_memory_sampler
