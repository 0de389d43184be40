// Subgraph builds through the core, without Python. Ensures:
//  * A build after the scratch generation wraps around gives the same graph
//    as a build on a fresh thread (stale stamps are cleared, not mistaken
//    for current ones).
//  * Builds on pool threads (0, 1 and 3 workers) give identical results.
//  * A seed outside the root node set fails before any scratch is touched.
//  * A thread's scratch keeps what it grew to while the sampler it grew for
//    lives, and lets it go at the thread's next build once that sampler is
//    gone.
#include "vorl/src/sampling/subgraph.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "gtest/gtest.h"
#include "vorl/src/sampling/mersenne_twister.h"
#include "vorl/src/sampling/sampler.h"
#include "vorl/src/sampling/subgraph_scratch.h"

namespace vorl::sampling::in_memory_sampler {
namespace {

constexpr int32_t kPaper = 0;
constexpr int32_t kCites = 0;

// One node set "paper" (5 nodes), one edge set "cites":
// 0->1 0->2 1->2 2->3 3->0, walked forward twice with every neighbour.
std::unique_ptr<Sampler> MakeCitesSampler(int num_threads, bool debug_sampling) {
  auto schema = std::make_unique<data::GraphSchema>();
  schema->nodeset_index = {{"paper", kPaper}};
  schema->edgeset_index = {{"cites", kCites}};
  schema->edge_sets = {
      {.name = "cites", .source_nodeset = kPaper, .target_nodeset = kPaper, .features = {}}};

  SamplingPlan plan;
  plan.root = std::make_unique<SamplingPlan::Node>();
  plan.root->nodeset_idx = kPaper;
  SamplingPlan::Node* node = plan.root.get();
  for (int hop = 0; hop < 2; ++hop) {
    SamplingPlan::Edge edge;
    edge.edgeset_idx = kCites;
    edge.hop_width = debug_sampling ? -1 : 1;
    edge.node = std::make_unique<SamplingPlan::Node>();
    edge.node->nodeset_idx = kPaper;
    node->children.push_back(std::move(edge));
    node = node->children.back().node.get();
  }
  plan.ComputeStepIdx();

  auto sampler = std::make_unique<Sampler>(num_threads, /*host_types=*/nullptr);
  sampler->SetSchema(std::move(schema));
  sampler->SetPlan(std::move(plan));
  sampler->ResetNodeSets();
  sampler->SetNodeSetSize(kPaper, "paper", 5);
  EXPECT_TRUE(sampler->RecordPlanEdges().ok());
  static const std::vector<int64_t> kRows = {0, 0, 1, 2, 3, /*targets=*/1, 2, 2, 3, 0};
  EXPECT_TRUE(sampler
                  ->BuildEdgeSetIndexes(kCites, Int64View{kRows.data(), 5, 1},
                                        Int64View{kRows.data() + 5, 5, 1}, std::nullopt)
                  .ok());
  sampler->set_debug_sampling(debug_sampling);
  sampler->SeedRandomGenerator(5);
  return sampler;
}

// A plan that is only a root, over one node set of `num_nodes` nodes: a
// build lists its seeds and nothing else.
std::unique_ptr<Sampler> MakeRootOnlySampler(uint64_t num_nodes) {
  auto schema = std::make_unique<data::GraphSchema>();
  schema->nodeset_index = {{"paper", kPaper}};
  SamplingPlan plan;
  plan.root = std::make_unique<SamplingPlan::Node>();
  plan.root->nodeset_idx = kPaper;
  plan.ComputeStepIdx();
  auto sampler = std::make_unique<Sampler>(/*num_threads=*/0, /*host_types=*/nullptr);
  sampler->SetSchema(std::move(schema));
  sampler->SetPlan(std::move(plan));
  sampler->ResetNodeSets();
  sampler->SetNodeSetSize(kPaper, "paper", num_nodes);
  EXPECT_TRUE(sampler->RecordPlanEdges().ok());
  return sampler;
}

void ExpectSameGraph(const SubGraphResult& a, const SubGraphResult& b) {
  EXPECT_EQ(a.nodes, b.nodes);
  EXPECT_EQ(a.edges, b.edges);
}

TEST(SubGraphTest, BuildAfterGenerationWrapAroundMatchesAFreshBuild) {
  auto sampler = MakeCitesSampler(/*num_threads=*/0, /*debug_sampling=*/true);
  std::thread([&] {
    MersenneTwister64 rng(1);
    SubGraphScratch& scratch = ThisThreadSubGraphScratch();
    // Generation 1 stamps 3, 0, 1 and 2; an unrepaired wrap-around would
    // make those stamps look current again.
    SubGraphResult fresh;
    ASSERT_TRUE(BuildSubGraph(*sampler, {3}, &rng, &fresh).ok());
    EXPECT_EQ(fresh.nodes[kPaper], std::vector<uint64_t>({3, 0, 1, 2}));

    // The last generation before the wrap touches only the isolated node 4.
    scratch.generation = std::numeric_limits<uint64_t>::max() - 1;
    SubGraphResult isolated;
    ASSERT_TRUE(BuildSubGraph(*sampler, {4}, &rng, &isolated).ok());
    EXPECT_EQ(isolated.nodes[kPaper], std::vector<uint64_t>({4}));

    for (int build = 0; build < 2; ++build) {
      SCOPED_TRACE(build);
      SubGraphResult again;
      ASSERT_TRUE(BuildSubGraph(*sampler, {3}, &rng, &again).ok());
      ExpectSameGraph(again, fresh);
    }
    EXPECT_EQ(scratch.generation, 2u);
  }).join();
}

TEST(SubGraphTest, MultiSubGraphsDoesNotDependOnTheThreadCount) {
  std::vector<uint64_t> seeds;
  for (uint64_t round = 0; round < 8; ++round) {
    for (uint64_t seed = 0; seed < 5; ++seed) seeds.push_back(seed);
  }
  std::vector<SubGraphResult> expected;
  for (const int num_threads : {0, 1, 3}) {
    SCOPED_TRACE(num_threads);
    auto sampler = MakeCitesSampler(num_threads, /*debug_sampling=*/false);
    std::vector<SubGraphResult> results;
    ASSERT_TRUE(sampler->MultiSubGraphs(seeds, &results).ok());
    ASSERT_EQ(results.size(), seeds.size());
    if (expected.empty()) expected = results;
    for (size_t i = 0; i < seeds.size(); ++i) ExpectSameGraph(results[i], expected[i]);
  }
}

TEST(SubGraphTest, SeedOutsideTheRootNodeSetFailsBeforeTouchingScratch) {
  auto sampler = MakeCitesSampler(/*num_threads=*/0, /*debug_sampling=*/true);
  std::thread([&] {
    const uint64_t generation = ThisThreadSubGraphScratch().generation;
    SubGraphResult result;
    const absl::Status status = sampler->SubGraph({1, 5}, &result);
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(status.message(), "The source node idx 5 is out of bounds. Should be lower than 5");
    EXPECT_EQ(ThisThreadSubGraphScratch().generation, generation);
    EXPECT_TRUE(ThisThreadSubGraphScratch().per_node_set.empty());
  }).join();
}

TEST(SubGraphTest, ScratchGrownForASamplerIsReleasedOnlyOnceThatSamplerIsGone) {
  auto small = MakeCitesSampler(/*num_threads=*/0, /*debug_sampling=*/true);
  std::thread([&] {
    MersenneTwister64 rng(1);
    const SubGraphScratch& scratch = ThisThreadSubGraphScratch();
    SubGraphResult result;
    ASSERT_TRUE(BuildSubGraph(*small, {0}, &rng, &result).ok());
    const size_t small_bytes = scratch.MemoryBytes();

    // 10^5 seeds spread over 2^40 nodes: hashed marks for 10^5 nodes.
    std::vector<uint64_t> seeds;
    for (uint64_t i = 0; i < 100'000; ++i) seeds.push_back(i * 10'000'019);
    auto large = MakeRootOnlySampler(uint64_t{1} << 40);
    ASSERT_TRUE(BuildSubGraph(*large, seeds, &rng, &result).ok());
    EXPECT_EQ(result.nodes[kPaper], seeds);
    const size_t large_bytes = scratch.MemoryBytes();
    EXPECT_GT(large_bytes, small_bytes + 100'000 * sizeof(uint64_t));

    // While the large sampler lives, small builds reuse what it grew.
    ASSERT_TRUE(BuildSubGraph(*small, {0}, &rng, &result).ok());
    EXPECT_EQ(result.nodes[kPaper], std::vector<uint64_t>({0, 1, 2, 3}));
    EXPECT_EQ(scratch.MemoryBytes(), large_bytes);

    large.reset();
    ASSERT_TRUE(BuildSubGraph(*small, {0}, &rng, &result).ok());
    EXPECT_EQ(result.nodes[kPaper], std::vector<uint64_t>({0, 1, 2, 3}));
    EXPECT_EQ(scratch.MemoryBytes(), small_bytes);
  }).join();
}

}  // namespace
}  // namespace vorl::sampling::in_memory_sampler
