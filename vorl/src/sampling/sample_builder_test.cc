// Seeded neighbourhood sampling through the Sampler's core members, without
// Python. Ensures:
//  * one construction seed gives the same samples, builder by builder, for
//    0, 1 and 3 workers, in every node-identity mode, call after call;
//  * a pooled builder reused for another seed gives exactly what a fresh
//    builder gives (nothing of the previous seed survives Reset);
//  * without replacement the builder's invariants hold: distinct node
//    indexes, local_idxs mirroring node_idxs, edges within bounds;
//  * a seed's neighbourhood is the plan expanded depth first, child edges
//    in plan order, every selection drawn in turn from the seed's one
//    generator (also where the builder draws ahead of its reads);
//  * the internal checks report their fixed messages.
#include "vorl/src/sampling/sample_builder.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "gtest/gtest.h"
#include "vorl/src/sampling/adjacency_index.h"
#include "vorl/src/sampling/mersenne_twister.h"
#include "vorl/src/sampling/plan_test_helpers.h"
#include "vorl/src/sampling/sampled_batch.h"
#include "vorl/src/sampling/sampler.h"

namespace vorl::sampling::in_memory_sampler {
namespace {

constexpr int32_t kAuthor = 0;
constexpr int32_t kPaper = 1;
constexpr int32_t kCites = 0;
constexpr int32_t kWrites = 1;
constexpr uint64_t kNumPapers = 40;
constexpr uint64_t kNumAuthors = 10;

// An edge set's two adjacency rows, generated reproducibly.
struct Rows {
  std::vector<int64_t> sources;
  std::vector<int64_t> targets;
};

Rows RandomRows(size_t num_edges, uint64_t num_sources, uint64_t num_targets, uint64_t seed) {
  std::mt19937_64 rng(seed);
  Rows rows;
  for (size_t i = 0; i < num_edges; ++i) {
    rows.sources.push_back(static_cast<int64_t>(rng() % num_sources));
    rows.targets.push_back(static_cast<int64_t>(rng() % num_targets));
  }
  return rows;
}

// paper -cites(3)-> paper -cites(2)-> paper, and from the first hop
// -writes reversed(2)-> author.
SamplingPlan MakePlan(bool with_replacement, bool multi_visit) {
  SamplingPlan plan;
  plan.root = std::make_unique<SamplingPlan::Node>();
  plan.root->nodeset_idx = kPaper;
  SamplingPlan::Node& cited = Follow(*plan.root, kCites, /*reversed=*/false, 3, kPaper);
  Follow(cited, kCites, /*reversed=*/false, 2, kPaper);
  Follow(cited, kWrites, /*reversed=*/true, 2, kAuthor);
  plan.with_replacement = with_replacement;
  plan.multi_visit = multi_visit;
  plan.ComputeStepIdx();
  return plan;
}

// A seed's nodes per node set and edges per edge set.
using Contents = std::pair<std::vector<std::vector<uint64_t>>,
                           std::vector<std::vector<std::pair<uint32_t, uint32_t>>>>;

class SampleBuilderTest : public testing::Test {
 protected:
  // A sampler over a random graph; `build_indexes` false leaves the plan's
  // indexes missing.
  std::unique_ptr<Sampler> MakeSampler(int num_threads, SamplingPlan plan,
                                       bool build_indexes = true) {
    auto schema = std::make_unique<data::GraphSchema>();
    schema->nodeset_index = {{"author", kAuthor}, {"paper", kPaper}};
    schema->edgeset_index = {{"cites", kCites}, {"writes", kWrites}};
    schema->edge_sets = {
        {.name = "cites", .source_nodeset = kPaper, .target_nodeset = kPaper, .features = {}},
        {.name = "writes", .source_nodeset = kAuthor, .target_nodeset = kPaper, .features = {}}};
    auto sampler = std::make_unique<Sampler>(num_threads, /*host_types=*/nullptr);
    sampler->SetSchema(std::move(schema));
    sampler->SetPlan(std::move(plan));
    sampler->ResetNodeSets();
    sampler->SetNodeSetSize(kAuthor, "author", kNumAuthors);
    sampler->SetNodeSetSize(kPaper, "paper", kNumPapers);
    EXPECT_TRUE(sampler->RecordPlanEdges().ok());
    if (build_indexes) {
      EXPECT_TRUE(sampler->BuildEdgeSetIndexes(kCites, View(cites_.sources), View(cites_.targets),
                                               std::nullopt)
                      .ok());
      EXPECT_TRUE(sampler->BuildEdgeSetIndexes(kWrites, View(writes_.sources),
                                               View(writes_.targets), std::nullopt)
                      .ok());
    }
    sampler->SeedRandomGenerator(7);
    return sampler;
  }

  // Samples `seeds` and returns the builders' contents (the builders go
  // back to the pool).
  std::vector<Contents> Sample(Sampler& sampler, const std::vector<int64_t>& seeds) {
    Sampler::SampleChunks chunks = sampler.AcquireSampleChunks(seeds.size());
    EXPECT_TRUE(sampler.SampleSeeds(chunks, {.node_idxs = View(seeds)}).ok());
    std::vector<Contents> contents;
    for (size_t c = 0; c < chunks.builders.size(); ++c) {
      const SampleBuilder& builder = chunks.builder(c);
      for (size_t j = 0; j < builder.num_seeds(); ++j) contents.push_back(ContentsOf(builder, j));
    }
    EXPECT_EQ(contents.size(), seeds.size());
    sampler.ReleaseSampleChunks(std::move(chunks));
    return contents;
  }

  // Seed j's block of every node set and edge set.
  static Contents ContentsOf(const SampleBuilder& builder, size_t j = 0) {
    Contents contents;
    for (size_t i = 0; i < builder.nodesets.size(); ++i) {
      const auto nodes = builder.SeedNodes(j, i);
      contents.first.emplace_back(nodes.begin(), nodes.end());
    }
    for (size_t s = 0; s < builder.edgesets.size(); ++s) {
      const auto edges = builder.SeedEdges(j, s);
      contents.second.emplace_back(edges.begin(), edges.end());
    }
    return contents;
  }

  const Rows cites_ = RandomRows(160, kNumPapers, kNumPapers, /*seed=*/1);
  const Rows writes_ = RandomRows(60, kNumAuthors, kNumPapers, /*seed=*/2);
};

TEST_F(SampleBuilderTest, SamplesRepeatWhateverTheNumberOfWorkers) {
  std::vector<int64_t> seeds;
  for (int64_t seed = 0; seed < 40; ++seed) seeds.push_back(seed);
  for (const auto& [with_replacement, multi_visit] :
       {std::pair{false, false}, std::pair{true, false}, std::pair{false, true}}) {
    SCOPED_TRACE(testing::Message() << "with_replacement=" << with_replacement
                                    << " multi_visit=" << multi_visit);
    std::vector<std::vector<Contents>> reference;
    for (const int num_threads : {0, 1, 3}) {
      SCOPED_TRACE(testing::Message() << num_threads << " workers");
      auto sampler = MakeSampler(num_threads, MakePlan(with_replacement, multi_visit));
      std::vector<std::vector<Contents>> calls = {Sample(*sampler, seeds),
                                                  Sample(*sampler, seeds)};
      if (reference.empty()) {
        reference = std::move(calls);
        EXPECT_NE(reference[0], reference[1]);  // fresh task seeds per call
      } else {
        EXPECT_EQ(calls, reference);
      }
    }
  }
}

TEST_F(SampleBuilderTest, BatchIsTheSeedsNeighbourhoodsInBatchNumbering) {
  std::vector<int64_t> seeds;
  for (int64_t seed = 0; seed < 150; ++seed) seeds.push_back(seed % 13);
  for (const auto& [with_replacement, multi_visit] :
       {std::pair{false, false}, std::pair{true, false}, std::pair{false, true}}) {
    for (const int num_threads : {0, 1, 3}) {
      SCOPED_TRACE(testing::Message() << num_threads << " workers, with_replacement="
                                      << with_replacement << " multi_visit=" << multi_visit);
      auto per_seed = MakeSampler(num_threads, MakePlan(with_replacement, multi_visit));
      auto batched = MakeSampler(num_threads, MakePlan(with_replacement, multi_visit));
      // Twice, so the second call reuses pooled builders and counts.
      for (const size_t num_seeds : {seeds.size(), size_t{40}, size_t{0}}) {
        const std::vector<int64_t> call(seeds.begin(), seeds.begin() + num_seeds);
        const std::vector<Contents> expected = Sample(*per_seed, call);
        SampledBatch batch;
        ASSERT_TRUE(batched->SampleBatch({.node_idxs = View(call)}, &batch).ok());
        ASSERT_EQ(batch.num_seeds, num_seeds);
        for (size_t k = 0; k < num_seeds; ++k) {
          Contents got;
          for (const auto& nodes : batch.nodesets) {
            ASSERT_EQ(nodes.seed_offsets.data[0], 0);
            ASSERT_EQ(nodes.seed_offsets.data[num_seeds], static_cast<int64_t>(nodes.node_idxs.size));
            got.first.emplace_back(nodes.node_idxs.data.get() + nodes.seed_offsets.data[k],
                                   nodes.node_idxs.data.get() + nodes.seed_offsets.data[k + 1]);
          }
          for (const int32_t s : {kCites, kWrites}) {
            const auto& edges = batch.edgesets[s];
            const int64_t source_base = batch.nodesets[s == kCites ? kPaper : kAuthor].seed_offsets.data[k];
            const int64_t target_base = batch.nodesets[kPaper].seed_offsets.data[k];
            got.second.emplace_back();
            for (int64_t e = edges.seed_offsets.data[k]; e < edges.seed_offsets.data[k + 1]; ++e) {
              got.second.back().emplace_back(edges.adjacency.data[e] - source_base,
                                             edges.adjacency.data[edges.num_edges + e] - target_base);
            }
          }
          ASSERT_EQ(got, expected[k]) << "seed " << k;
        }
        EXPECT_EQ(per_seed->DrawSeeds(1), batched->DrawSeeds(1));
      }
    }
  }
}

TEST_F(SampleBuilderTest, CallsDrawOneBuilderSeedPerSeedBeyondTheIdleCount) {
  // Each seed in flight beyond the idle count once created a builder seeded
  // by a draw; the count survives however few builders are kept.
  auto sampler = MakeSampler(2, MakePlan(false, false));
  std::mt19937_64 expected(7);
  const auto advance = [&](size_t draws) {
    for (size_t i = 0; i < draws; ++i) expected();
  };
  std::vector<int64_t> seeds(5000, 3);
  for (const auto& [num_seeds, builder_draws] :
       {std::pair{size_t{5000}, size_t{5000}}, std::pair{size_t{10}, size_t{0}},
        std::pair{size_t{5000}, size_t{0}}, std::pair{size_t{5001}, size_t{1}}}) {
    seeds.resize(num_seeds, 3);
    SampledBatch batch;
    ASSERT_TRUE(sampler->SampleBatch({.node_idxs = View(seeds)}, &batch).ok());
    advance(builder_draws + num_seeds);
    std::mt19937_64 probe = expected;
    EXPECT_EQ(sampler->DrawSeeds(1)[0], probe()) << num_seeds << " seeds";
    advance(1);
  }
}

TEST_F(SampleBuilderTest, ReusedBuilderMatchesFreshBuilder) {
  for (const auto& [with_replacement, multi_visit] :
       {std::pair{false, false}, std::pair{true, false}, std::pair{false, true}}) {
    auto sampler = MakeSampler(0, MakePlan(with_replacement, multi_visit));
    // One builder holding every seed in turn gives each seed the block a
    // builder of its own gives it.
    SampleBuilder chunk;
    chunk.Reset(*sampler);
    for (uint64_t seed = 0; seed < kNumPapers; ++seed) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << " with_replacement="
                                      << with_replacement << " multi_visit=" << multi_visit);
      SampleBuilder fresh;
      ASSERT_TRUE(fresh.Run(*sampler, /*task_seed=*/seed, SeedRequest{.node_idx = seed}).ok());
      MersenneTwister64 rng(/*task_seed=*/seed);
      ASSERT_TRUE(chunk.Append(*sampler, rng, SeedRequest{.node_idx = seed}).ok());
      EXPECT_EQ(ContentsOf(chunk, seed), ContentsOf(fresh));
    }
  }
}

// The neighbourhood a builder must give a seed, worked out plainly: a
// recursive walk of the plan that selects with SampleRandomUniform.
class ReferenceWalk {
 public:
  ReferenceWalk(const Sampler& sampler, uint64_t task_seed)
      : sampler_(sampler), rng_(task_seed), nodes_(2), pairs_(2), local_idxs_(2) {}

  Contents Run(uint64_t seed) {
    Place(sampler_.plan().root->nodeset_idx, seed);
    Walk(*sampler_.plan().root, seed, 0);
    if (!sampler_.plan().with_replacement && sampler_.plan().multi_visit) {
      for (auto& pairs : pairs_) {
        std::sort(pairs.begin(), pairs.end());
        pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
      }
    }
    return {nodes_, pairs_};
  }

 private:
  uint32_t Place(int32_t nodeset, uint64_t node_idx) {
    if (!sampler_.plan().with_replacement) {
      const auto [it, inserted] = local_idxs_[nodeset].emplace(node_idx, nodes_[nodeset].size());
      if (!inserted) return it->second;
    }
    nodes_[nodeset].push_back(node_idx);
    return static_cast<uint32_t>(nodes_[nodeset].size() - 1);
  }

  void Walk(const SamplingPlan::Node& node, uint64_t node_idx, uint32_t local_idx) {
    for (const SamplingPlan::Edge& edge : node.children) {
      const Sampler::EdgeSetInfo& info = sampler_.edgesets()[edge.edgeset_idx];
      const AdjacencyIndex& index = edge.reversed ? *info.reversed_index : *info.forward_index;
      std::vector<uint64_t> picked;
      ASSERT_TRUE(index.SampleRandomUniform(node_idx, static_cast<uint64_t>(edge.hop_width),
                                            &picked, &rng_, kNoMaskedEdge).ok());
      for (const uint64_t neighbor : picked) {
        const uint32_t neighbor_local_idx = Place(edge.node->nodeset_idx, neighbor);
        pairs_[edge.edgeset_idx].push_back(edge.reversed
                                               ? std::pair(neighbor_local_idx, local_idx)
                                               : std::pair(local_idx, neighbor_local_idx));
        const bool first_visit = visited_.emplace(edge.node->step_idx, neighbor).second;
        const SamplingPlan& plan = sampler_.plan();
        if (!edge.node->children.empty() &&
            (plan.with_replacement || plan.multi_visit || first_visit)) {
          Walk(*edge.node, neighbor, neighbor_local_idx);
        }
      }
    }
  }

  const Sampler& sampler_;
  MersenneTwister64 rng_;
  std::vector<std::vector<uint64_t>> nodes_;
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>> pairs_;
  std::vector<std::map<uint64_t, uint32_t>> local_idxs_;
  std::set<std::pair<int32_t, uint64_t>> visited_;
};

TEST_F(SampleBuilderTest, SeedsExpandDepthFirstDrawingInPlanOrder) {
  for (const auto& [with_replacement, multi_visit] :
       {std::pair{false, false}, std::pair{true, false}, std::pair{false, true}}) {
    // The plan's first hop takes most of each paper's citations, so that
    // the nodes it reaches repeat and some are not expanded again.
    auto sampler = MakeSampler(0, MakePlan(with_replacement, multi_visit));
    SampleBuilder builder;
    for (uint64_t seed = 0; seed < kNumPapers; ++seed) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << " with_replacement="
                                      << with_replacement << " multi_visit=" << multi_visit);
      const uint64_t task_seed = 1000 + seed;
      ASSERT_TRUE(builder.Run(*sampler, task_seed, SeedRequest{.node_idx = seed}).ok());
      EXPECT_EQ(ContentsOf(builder), ReferenceWalk(*sampler, task_seed).Run(seed));
    }
  }
}

TEST_F(SampleBuilderTest, BuilderInvariantsWithoutReplacement) {
  auto sampler = MakeSampler(0, MakePlan(/*with_replacement=*/false, /*multi_visit=*/false));
  SampleBuilder reused;
  for (uint64_t seed = 0; seed < kNumPapers; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    ASSERT_TRUE(reused.Run(*sampler, /*task_seed=*/seed, SeedRequest{.node_idx = seed}).ok());

    // Invariants without replacement (the task ran on this thread, so its
    // lookup tables are this thread's scratch).
    const SampleScratch& scratch = SampleScratch::ForThisThread();
    for (size_t i = 0; i < reused.nodesets.size(); ++i) {
      const SampleBuilder::NodeSet& nodes = reused.nodesets[i];
      ASSERT_EQ(scratch.local_idxs[i].size(), nodes.node_idxs.size());
      for (uint32_t k = 0; k < nodes.node_idxs.size(); ++k) {
        ASSERT_NE(scratch.local_idxs[i].Get(nodes.node_idxs[k]), nullptr);
        EXPECT_EQ(*scratch.local_idxs[i].Get(nodes.node_idxs[k]), k);
      }
    }
    EXPECT_EQ(reused.nodesets[kPaper].node_idxs[0], seed);
    for (const int32_t edgeset : {kCites, kWrites}) {
      const int32_t source = edgeset == kCites ? kPaper : kAuthor;
      for (const auto& [s, t] : reused.edgesets[edgeset].pairs) {
        EXPECT_LT(s, reused.nodesets[source].node_idxs.size());
        EXPECT_LT(t, reused.nodesets[kPaper].node_idxs.size());
      }
    }
  }
}

TEST_F(SampleBuilderTest, InternalChecksReportFixedMessages) {
  auto without_indexes = MakeSampler(0, MakePlan(false, false), /*build_indexes=*/false);
  SampleBuilder builder;
  EXPECT_EQ(builder.Run(*without_indexes, 1, SeedRequest{.node_idx = 0}),
            absl::InvalidArgumentError("Check failed edges.has_value()"));

  auto sampler = MakeSampler(0, MakePlan(false, false));
  builder.Reset(*sampler);
  SampleScratch scratch;
  scratch.Reset(*sampler);
  const auto depth = static_cast<int32_t>(scratch.recursion_cache.size());
  EXPECT_EQ(builder.Expand(*sampler, *sampler->plan().root, 0, 0, /*timestamp=*/0,
                           /*has_timestamp=*/false, /*masked_edge_idx=*/-1, depth, scratch),
            absl::InvalidArgumentError("Check failed depth < recursion_cache.size()"));
}

}  // namespace
}  // namespace vorl::sampling::in_memory_sampler
