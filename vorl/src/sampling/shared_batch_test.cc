// Shared batches through the Sampler's core members, without Python.
// Ensures:
//  * a batch is the same, array for array, whatever the sampler's thread
//    count (0, 1, 2, 3 and 8), with and without replacement, with edge
//    indexes;
//  * batches sampled by several threads at once on one sampler of 8
//    threads keep the invariants of a batch (run under TSan by `make tsan`,
//    where a race between the merge and the selections fails it);
//  * a keyed batch, shared or per seed, is the same whatever the thread
//    count, the call's thread bound, and the calls (keyed or not) that
//    other threads make on the sampler at the same time; SampleBatches
//    gives each request's keyed batch, one batch per thread or one after
//    the other, and names the first failing request.
#include "vorl/src/sampling/shared_batch.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "gtest/gtest.h"
#include "vorl/src/sampling/plan_test_helpers.h"
#include "vorl/src/sampling/sampled_batch.h"
#include "vorl/src/sampling/sampler.h"

namespace vorl::sampling::in_memory_sampler {
namespace {

constexpr int32_t kAuthor = 0;
constexpr int32_t kPaper = 1;
constexpr int32_t kCites = 0;
constexpr int32_t kWrites = 1;
constexpr uint64_t kNumPapers = 20000;
constexpr uint64_t kNumAuthors = 3000;

// paper -cites(8)-> paper -writes reversed(3)-> author -writes(4)-> paper,
// paper -cites reversed(4)-> paper and paper -writes reversed(2)-> author:
// two plan edges into the paper node set at the first hop and one into the
// author node set (merged side by side, a node set each), and the paper
// node set met again below.
SamplingPlan MakePlan(bool with_replacement) {
  SamplingPlan plan;
  plan.root = std::make_unique<SamplingPlan::Node>();
  plan.root->nodeset_idx = kPaper;
  SamplingPlan::Node& cited = Follow(*plan.root, kCites, /*reversed=*/false, 8, kPaper);
  Follow(*plan.root, kCites, /*reversed=*/true, 4, kPaper);
  Follow(*plan.root, kWrites, /*reversed=*/true, 2, kAuthor);
  Follow(Follow(cited, kWrites, /*reversed=*/true, 3, kAuthor), kWrites, /*reversed=*/false, 4,
         kPaper);
  plan.with_replacement = with_replacement;
  plan.ComputeStepIdx();
  return plan;
}

class SharedBatchTest : public testing::Test {
 protected:
  SharedBatchTest() {
    // Random edges, a tenth of them into a few hub papers and from one
    // prolific author, so that many draws reach the same nodes.
    std::mt19937_64 rng(5);
    for (size_t i = 0; i < 8 * kNumPapers; ++i) {
      cites_sources_.push_back(static_cast<int64_t>(rng() % kNumPapers));
      cites_targets_.push_back(static_cast<int64_t>(rng() % 10 == 0 ? rng() % 4 : rng() % kNumPapers));
    }
    for (size_t i = 0; i < 2 * kNumPapers; ++i) {
      writes_sources_.push_back(static_cast<int64_t>(rng() % 10 == 0 ? 0 : rng() % kNumAuthors));
      writes_targets_.push_back(static_cast<int64_t>(rng() % kNumPapers));
    }
    for (size_t i = 0; i < 3000; ++i) seeds_.push_back(static_cast<int64_t>(rng() % kNumPapers));
  }

  std::unique_ptr<Sampler> MakeSampler(int num_threads, bool with_replacement) {
    auto schema = std::make_unique<data::GraphSchema>();
    schema->nodeset_index = {{"author", kAuthor}, {"paper", kPaper}};
    schema->edgeset_index = {{"cites", kCites}, {"writes", kWrites}};
    schema->edge_sets = {
        {.name = "cites", .source_nodeset = kPaper, .target_nodeset = kPaper, .features = {}},
        {.name = "writes", .source_nodeset = kAuthor, .target_nodeset = kPaper, .features = {}}};
    auto sampler = std::make_unique<Sampler>(num_threads, /*host_types=*/nullptr);
    sampler->SetSchema(std::move(schema));
    sampler->SetPlan(MakePlan(with_replacement));
    sampler->set_carries_edge_idxs(true);
    sampler->ResetNodeSets();
    sampler->SetNodeSetSize(kAuthor, "author", kNumAuthors);
    sampler->SetNodeSetSize(kPaper, "paper", kNumPapers);
    EXPECT_TRUE(sampler->RecordPlanEdges().ok());
    EXPECT_TRUE(sampler
                    ->BuildEdgeSetIndexes(kCites, View(cites_sources_), View(cites_targets_),
                                          std::nullopt)
                    .ok());
    EXPECT_TRUE(sampler
                    ->BuildEdgeSetIndexes(kWrites, View(writes_sources_), View(writes_targets_),
                                          std::nullopt)
                    .ok());
    sampler->SeedRandomGenerator(7);
    return sampler;
  }

  std::vector<int64_t> cites_sources_, cites_targets_, writes_sources_, writes_targets_;
  std::vector<int64_t> seeds_;
};

// A batch's arrays, for comparison.
struct Arrays {
  std::vector<std::vector<int64_t>> values;
  bool operator==(const Arrays&) const = default;
};

Arrays ArraysOf(const SampledBatch& batch) {
  Arrays arrays;
  const auto add = [&](const Int64Buffer& buffer) {
    arrays.values.emplace_back(buffer.data.get(), buffer.data.get() + buffer.size);
  };
  for (const SampledBatch::NodeSet& nodes : batch.nodesets) {
    add(nodes.node_idxs);
    arrays.values.push_back(nodes.num_per_hop);
  }
  for (const SampledBatch::EdgeSet& edges : batch.edgesets) {
    add(edges.adjacency);
    add(edges.edge_idxs);
    arrays.values.push_back(edges.num_per_hop);
  }
  return arrays;
}

// Without replacement no node is listed twice in a node set (seeds aside),
// and every edge joins listed positions.
void ExpectBatchInvariants(const SampledBatch& batch, size_t num_seeds) {
  for (size_t i = 0; i < batch.nodesets.size(); ++i) {
    const Int64Buffer& node_idxs = batch.nodesets[i].node_idxs;
    const size_t first = i == kPaper ? num_seeds : 0;
    const std::set<int64_t> distinct(node_idxs.data.get() + first,
                                     node_idxs.data.get() + node_idxs.size);
    EXPECT_EQ(distinct.size(), node_idxs.size - first) << "node set " << i;
  }
  const int64_t num_papers = static_cast<int64_t>(batch.nodesets[kPaper].node_idxs.size);
  const int64_t num_authors = static_cast<int64_t>(batch.nodesets[kAuthor].node_idxs.size);
  for (const auto& [s, source_size] :
       {std::pair{kCites, num_papers}, std::pair{kWrites, num_authors}}) {
    const SampledBatch::EdgeSet& edges = batch.edgesets[s];
    for (size_t e = 0; e < edges.num_edges; ++e) {
      ASSERT_LT(edges.adjacency.data[e], source_size);
      ASSERT_LT(edges.adjacency.data[edges.num_edges + e], num_papers);
    }
  }
}

TEST_F(SharedBatchTest, BatchIsTheSameForEveryThreadCount) {
  for (const auto& [with_replacement, expand_once] :
       {std::pair{false, false}, std::pair{true, false}, std::pair{false, true}}) {
    SCOPED_TRACE(with_replacement ? "with replacement" : "without replacement");
    SCOPED_TRACE(expand_once ? "each node expanded once" : "expanded per plan step");
    std::vector<Arrays> expected;
    for (const int num_threads : {0, 1, 2, 3, 8}) {
      SCOPED_TRACE(num_threads);
      auto sampler = MakeSampler(num_threads, with_replacement);
      // A second call reuses the builder, whose buffers and positions
      // must not carry anything over.
      for (size_t call = 0; call < 2; ++call) {
        SampledBatch batch;
        ASSERT_TRUE(sampler
                        ->SampleSharedBatch(View(seeds_), &batch,
                                            {.batch_time = std::nullopt,
                                             .expand_once = expand_once})
                        .ok());
        if (num_threads == 0) {
          expected.push_back(ArraysOf(batch));
          if (!with_replacement) ExpectBatchInvariants(batch, seeds_.size());
        } else {
          EXPECT_TRUE(ArraysOf(batch) == expected[call]) << "call " << call;
        }
      }
    }
  }
}

TEST_F(SharedBatchTest, ConcurrentCallsOnASamplerOfEightThreads) {
  auto sampler = MakeSampler(8, /*with_replacement=*/false);
  std::vector<std::thread> callers;
  for (int c = 0; c < 3; ++c) {
    callers.emplace_back([&] {
      for (int call = 0; call < 3; ++call) {
        SampledBatch batch;
        ASSERT_TRUE(sampler->SampleSharedBatch(View(seeds_), &batch).ok());
        ExpectBatchInvariants(batch, seeds_.size());
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
}

// The keyed batches of the tests below: per seed and shared, keys 0 .. 5,
// each seed list a slice of seeds_ (one of them empty).
std::vector<Sampler::BatchRequest> KeyedRequests(const std::vector<int64_t>& seeds) {
  std::vector<Sampler::BatchRequest> requests;
  for (const bool shared : {false, true}) {
    for (uint64_t key = 0; key < 6; ++key) {
      const size_t first = key * 500;
      const size_t size = key == 5 ? 0 : 400;
      requests.push_back({.seeds = {.node_idxs = {seeds.data() + first, size, 1}},
                          .shared = shared,
                          .options = {.expand_once = key % 2 == 1},
                          .key = key * 1000 + 17});
    }
  }
  return requests;
}

Arrays Sampled(Sampler& sampler, const Sampler::BatchRequest& request, size_t max_threads) {
  SampledBatch batch;
  const BatchCall call{.key = request.key, .max_threads = max_threads};
  const absl::Status status =
      request.shared ? sampler.SampleSharedBatch(request.seeds.node_idxs, &batch,
                                                 request.options, call)
                     : sampler.SampleBatch(request.seeds, &batch, call);
  EXPECT_TRUE(status.ok()) << status;
  return ArraysOf(batch);
}

TEST_F(SharedBatchTest, KeyedBatchesDependOnTheKeyAloneWhateverRunsBesideThem) {
  const std::vector<Sampler::BatchRequest> requests = KeyedRequests(seeds_);
  std::vector<Arrays> expected;
  {
    auto sampler = MakeSampler(0, /*with_replacement=*/false);
    for (const Sampler::BatchRequest& request : requests) {
      expected.push_back(Sampled(*sampler, request, 0));
    }
  }
  EXPECT_FALSE(expected[0] == expected[1]) << "another key, another batch";
  for (const int num_threads : {1, 3, 8}) {
    SCOPED_TRACE(num_threads);
    auto sampler = MakeSampler(num_threads, /*with_replacement=*/false);
    // Unkeyed calls beside the keyed ones draw from the main generator,
    // which the keyed ones must not read.
    std::vector<std::thread> callers;
    for (int c = 0; c < 3; ++c) {
      callers.emplace_back([&, c] {
        for (size_t r = 0; r < requests.size(); ++r) {
          const size_t i = (r + 5 * c) % requests.size();
          EXPECT_TRUE(Sampled(*sampler, requests[i], /*max_threads=*/c) == expected[i])
              << "request " << i << " beside others, at most " << c << " threads";
          SampledBatch unkeyed;
          EXPECT_TRUE(sampler->SampleSharedBatch(View(seeds_), &unkeyed).ok());
        }
      });
    }
    for (std::thread& caller : callers) caller.join();
    // All requests at once (a batch per thread), and the first two (fewer
    // batches than threads at 3 and 8: one after the other).
    for (const size_t count : {requests.size(), size_t{2}}) {
      std::vector<SampledBatch> batches;
      ASSERT_TRUE(sampler->SampleBatches(absl::MakeSpan(requests.data(), count), &batches).ok());
      ASSERT_EQ(batches.size(), count);
      for (size_t i = 0; i < count; ++i) {
        EXPECT_TRUE(ArraysOf(batches[i]) == expected[i]) << "SampleBatches, request " << i;
      }
    }
  }
}

TEST_F(SharedBatchTest, SampleBatchesNamesTheFirstFailingRequest) {
  auto sampler = MakeSampler(3, /*with_replacement=*/false);
  std::vector<Sampler::BatchRequest> requests = KeyedRequests(seeds_);
  const std::vector<int64_t> out_of_range = {static_cast<int64_t>(kNumPapers)};
  for (const size_t bad : {size_t{4}, size_t{9}}) {
    requests[bad].seeds.node_idxs = View(out_of_range);
  }
  std::vector<SampledBatch> batches;
  const absl::Status status = sampler->SampleBatches(requests, &batches);
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_TRUE(absl::StartsWith(status.message(), "batches[4]: ")) << status;
}

}  // namespace
}  // namespace vorl::sampling::in_memory_sampler
