// Tests of weighted draws and draws with replacement on an AdjacencyIndex.
//
// Ensures that:
//  * without replacement, every candidate's inclusion probability is the
//    exact one of successive sampling (enumerated over all pick orders), by
//    whichever method the picks are made (redraws, running sums, redraws
//    switching to keys), and the first pick follows the weights by every
//    method (keys too);
//  * with replacement, each draw follows weight / total (1 / candidates
//    unweighted);
//  * zero weights, entries after the time bound and the masked entry are
//    never drawn, and a block without candidates gives nothing;
//  * one generator state gives one result, with edge indexes that belong to
//    the drawn entries;
//  * weights of any finite magnitude, float64's whole range in one block
//    included, are drawn in proportion, never fewer than asked for while
//    positive weights are left, in every mode and with masks and windows;
//  * a block keeps its weights beside its running sums exactly when the
//    sums cannot hold them, and every block's sums are scaled and finite;
//  * bad weights fail with a message that names them and the first bad edge.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "vorl/src/sampling/adjacency_index.h"
#include "vorl/src/sampling/mersenne_twister.h"

namespace vorl::sampling::in_memory_sampler {
namespace {

// Node 0 has two edges (so that node 1's block does not start the index);
// node 1, the node every test draws from, has one edge to each target i at
// time 10 * i, edge column i + 2, so that a drawn neighbour names its entry.
constexpr uint64_t kNode = 1;
constexpr uint64_t kFirstColumn = 2;
constexpr double kNodeZeroWeights[] = {5.0, 7.0};

struct TestIndex {
  std::vector<int64_t> sources, targets, times;
  AdjacencyIndex index;
};

TestIndex MakeIndex(const std::vector<double>& weights) {
  TestIndex t;
  t.sources = {0, 0};
  t.targets = {0, 1};
  t.times = {0, 0};
  std::vector<double> all(std::begin(kNodeZeroWeights), std::end(kNodeZeroWeights));
  for (size_t i = 0; i < weights.size(); ++i) {
    t.sources.push_back(1);
    t.targets.push_back(static_cast<int64_t>(i));
    t.times.push_back(10 * static_cast<int64_t>(i));
    all.push_back(weights[i]);
  }
  const uint64_t num_targets = std::max<uint64_t>(weights.size(), 2);
  auto index = BuildIndexWithEdgeIdxs(Int64View{t.sources.data(), t.sources.size(), 1},
                                      Int64View{t.targets.data(), t.targets.size(), 1},
                                      Int64View{t.times.data(), t.times.size(), 1},
                                      /*reversed=*/false, 2, num_targets);
  EXPECT_TRUE(index.ok()) << index.status();
  t.index = *std::move(index);
  const absl::Status attached = AttachEdgeWeights(all, "weights", &t.index);
  EXPECT_TRUE(attached.ok()) << attached;
  return t;
}

// The candidates' weights: zero for entries after `bound` and the masked one.
std::vector<double> CandidateWeights(std::vector<double> weights, std::optional<int64_t> bound,
                                     std::optional<uint64_t> masked) {
  for (size_t i = 0; i < weights.size(); ++i) {
    if ((bound.has_value() && 10 * static_cast<int64_t>(i) > *bound) || masked == i) {
      weights[i] = 0.0;
    }
  }
  return weights;
}

// Exact inclusion probabilities of `k` picks by successive sampling: the sum,
// over every order of picks, of the product of each pick's share of the
// weight not picked before it.
void Enumerate(const std::vector<double>& w, uint64_t k, std::vector<bool>& picked,
               double probability, double remaining, std::vector<double>* inclusion) {
  if (k == 0 || remaining <= 0.0) {
    for (size_t i = 0; i < w.size(); ++i) {
      if (picked[i]) (*inclusion)[i] += probability;
    }
    return;
  }
  for (size_t i = 0; i < w.size(); ++i) {
    if (picked[i] || w[i] == 0.0) continue;
    picked[i] = true;
    Enumerate(w, k - 1, picked, probability * w[i] / remaining, remaining - w[i], inclusion);
    picked[i] = false;
  }
}

std::vector<double> ExactInclusion(const std::vector<double>& w, uint64_t k) {
  std::vector<double> inclusion(w.size(), 0.0);
  std::vector<bool> picked(w.size(), false);
  Enumerate(w, k, picked, 1.0, std::accumulate(w.begin(), w.end(), 0.0), &inclusion);
  return inclusion;
}

// Pearson's statistic of `counts` against `probabilities` (cells of
// probability 0 must be empty: they count as a failure).
double ChiSquare(const std::vector<uint64_t>& counts, const std::vector<double>& probabilities) {
  const double total = std::accumulate(counts.begin(), counts.end(), 0.0);
  double statistic = 0.0;
  for (size_t i = 0; i < counts.size(); ++i) {
    const double expected = total * probabilities[i];
    if (expected == 0.0) {
      if (counts[i] != 0) return std::numeric_limits<double>::infinity();
      continue;
    }
    statistic += (counts[i] - expected) * (counts[i] - expected) / expected;
  }
  return statistic;
}

// A bound that a statistic of `cells` - 1 degrees of freedom passes unless
// the rule is wrong: about 6 standard deviations above its mean.
double ChiSquareBound(size_t cells) {
  const double df = static_cast<double>(cells) - 1.0;
  return df + 6.0 * std::sqrt(2.0 * df) + 5.0;
}

struct Case {
  const char* name;
  std::vector<double> weights;
  uint64_t k;
  std::optional<int64_t> bound = std::nullopt;
  std::optional<uint64_t> masked = std::nullopt;  ///< Entry of node 1's block.
};

uint64_t MaskedColumn(const Case& c) {
  return c.masked.has_value() ? *c.masked + kFirstColumn : kNoMaskedEdge;
}

TEST(SampleRandomWeightedTest, InclusionProbabilitiesAreThoseOfSuccessiveSampling) {
  const Case kCases[] = {
      {"skewed, two picks", {1, 2, 3, 4, 5, 30}, 2},
      {"skewed, three picks: running sums", {1, 2, 3, 4, 5, 30}, 3},
      {"one heavy entry, half the block: running sums", {1000, 1, 1, 1, 2, 0}, 3},
      {"two heavy entries: redraws pile up and keys pick the rest",
       {1000, 1000, 1, 1, 2, 1, 0, 1}, 3},
      {"as many positive weights as picks", {0.5, 0, 8, 0, 1, 2}, 4},
      {"time bound", {1, 2, 3, 4, 5, 30}, 2, /*bound=*/35},
      {"mask", {1, 2, 3, 4, 5, 30}, 2, std::nullopt, /*masked=*/5},
      {"time bound and mask", {9, 2, 3, 4, 5, 30}, 2, /*bound=*/40, /*masked=*/1},
  };
  constexpr int kTrials = 100000;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const TestIndex t = MakeIndex(c.weights);
    const std::vector<double> candidates = CandidateWeights(c.weights, c.bound, c.masked);
    const std::vector<double> exact = ExactInclusion(candidates, c.k);
    std::vector<uint64_t> counts(c.weights.size(), 0);
    MersenneTwister64 rng(17);
    std::vector<uint64_t> neighbors;
    for (int trial = 0; trial < kTrials; ++trial) {
      ASSERT_TRUE(t.index
                      .SampleRandomWeighted(kNode, c.bound.value_or(1000), c.k, &neighbors, &rng,
                                            MaskedColumn(c))
                      .ok());
      std::vector<uint64_t> sorted = neighbors;
      std::sort(sorted.begin(), sorted.end());
      ASSERT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
      for (const uint64_t n : neighbors) ++counts[n];
    }
    for (size_t i = 0; i < counts.size(); ++i) {
      SCOPED_TRACE(absl::StrCat("entry ", i));
      const double p = exact[i];
      const double sigma = std::sqrt(p * (1 - p) / kTrials);
      if (p == 0.0) {
        EXPECT_EQ(counts[i], 0u);
      }
      EXPECT_NEAR(static_cast<double>(counts[i]) / kTrials, p, 5 * sigma + 1e-12);
    }
  }
}

TEST(SampleRandomWeightedTest, FirstPickFollowsTheWeightsByEveryMethod) {
  // 1 and 3 picks are redrawn when they repeat; 16 of 20 entries are
  // picked by running sums, 16 and 60 of 80 by keys.
  for (const auto& [size, k] : {std::pair<size_t, uint64_t>{20, 1}, {20, 3}, {20, 16},
                                {80, 16}, {80, 60}}) {
    SCOPED_TRACE(absl::StrCat(size, " entries, k=", k));
    std::vector<double> weights(size);
    for (size_t i = 0; i < size; ++i) weights[i] = (i % 4 == 0) ? 0.0 : 1.0 + i % 20 * (i % 20);
    const double total = std::accumulate(weights.begin(), weights.end(), 0.0);
    std::vector<double> expected(size);
    for (size_t i = 0; i < size; ++i) expected[i] = weights[i] / total;
    const TestIndex t = MakeIndex(weights);
    std::vector<uint64_t> counts(size, 0);
    MersenneTwister64 rng(5);
    std::vector<uint64_t> neighbors;
    for (int trial = 0; trial < 50000; ++trial) {
      ASSERT_TRUE(t.index.SampleRandomWeighted(kNode, 1000, k, &neighbors, &rng, kNoMaskedEdge)
                      .ok());
      ASSERT_EQ(neighbors.size(), std::min<uint64_t>(k, 3 * size / 4));
      ++counts[neighbors[0]];
    }
    EXPECT_LT(ChiSquare(counts, expected), ChiSquareBound(3 * size / 4));
  }
}

TEST(SampleRandomWeightedTest, AHeavyWeightIsDrawnFirstAlmostAlways) {
  const TestIndex t = MakeIndex({1, 1, 1e6, 1, 1});
  MersenneTwister64 rng(3);
  std::vector<uint64_t> neighbors;
  int first = 0;
  for (int trial = 0; trial < 10000; ++trial) {
    ASSERT_TRUE(t.index.SampleRandomWeighted(kNode, 1000, 2, &neighbors, &rng, kNoMaskedEdge)
                    .ok());
    first += neighbors[0] == 2;
  }
  // It fails to come first with probability 4e-6 per trial.
  EXPECT_GE(first, 9995);
}

TEST(SampleRandomWeightedTest, WithoutCandidatesOrWithRoomForAllTakesWhatIsThere) {
  struct Fixed {
    const char* name;
    std::vector<double> weights;
    uint64_t k;
    std::optional<uint64_t> masked;
    std::vector<uint64_t> expected;  ///< In block order.
  };
  const Fixed kCases[] = {
      {"all zero", {0, 0, 0}, 2, std::nullopt, {}},
      {"only the masked entry weighs", {0, 3, 0}, 2, 1, {}},
      {"no picks asked for", {1, 2, 3}, 0, std::nullopt, {}},
      {"room for all: every positive weight", {1, 0, 3, 2}, 4, std::nullopt, {0, 2, 3}},
      {"room for all but the masked entry", {1, 0, 3, 2}, 10, 3, {0, 2}},
      {"empty block", {}, 3, std::nullopt, {}},
  };
  for (const Fixed& c : kCases) {
    SCOPED_TRACE(c.name);
    const TestIndex t = MakeIndex(c.weights);
    for (const bool replace : {false, true}) {
      if (replace && c.k >= c.weights.size() && !c.expected.empty()) continue;
      SCOPED_TRACE(absl::StrCat("replace=", replace));
      MersenneTwister64 rng(1);
      std::vector<uint64_t> neighbors = {99};
      const uint64_t masked = c.masked.has_value() ? *c.masked + kFirstColumn : kNoMaskedEdge;
      const absl::Status status =
          replace ? t.index.SampleRandomWithReplacement(kNode, 1000, c.k, &neighbors, &rng, masked)
                  : t.index.SampleRandomWeighted(kNode, 1000, c.k, &neighbors, &rng, masked);
      ASSERT_TRUE(status.ok()) << status;
      EXPECT_EQ(neighbors, c.expected);
    }
  }
}

TEST(SampleRandomWithReplacementTest, EachDrawFollowsTheWeights) {
  const std::vector<double> kWeights = {1, 2, 3, 0, 4, 6};
  const Case kCases[] = {
      {"weighted", kWeights, 10},
      {"weighted, more draws than entries", kWeights, 25},
      {"weighted, time bound", kWeights, 10, /*bound=*/45},
      {"weighted, mask", kWeights, 10, std::nullopt, /*masked=*/5},
      {"unweighted", {}, 10},
      {"unweighted, time bound and mask", {}, 10, /*bound=*/30, /*masked=*/0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const bool weighted = !c.weights.empty();
    const std::vector<double> weights = weighted ? c.weights : std::vector<double>(6, 1.0);
    TestIndex t = MakeIndex(weights);
    if (!weighted) t.index.cumulative_weights = {};
    const std::vector<double> candidates = CandidateWeights(weights, c.bound, c.masked);
    const double total = std::accumulate(candidates.begin(), candidates.end(), 0.0);
    std::vector<double> expected(candidates.size());
    for (size_t i = 0; i < candidates.size(); ++i) expected[i] = candidates[i] / total;
    std::vector<uint64_t> counts(weights.size(), 0);
    MersenneTwister64 rng(11);
    std::vector<uint64_t> neighbors;
    for (int trial = 0; trial < 10000; ++trial) {
      ASSERT_TRUE(t.index
                      .SampleRandomWithReplacement(kNode, c.bound.value_or(1000), c.k, &neighbors,
                                                   &rng, MaskedColumn(c))
                      .ok());
      ASSERT_EQ(neighbors.size(), c.k);
      for (const uint64_t n : neighbors) ++counts[n];
    }
    EXPECT_LT(ChiSquare(counts, expected), ChiSquareBound(weights.size()));
    // Repeats happen: with replacement, 25 draws of 6 entries must repeat.
    if (c.k > weights.size()) {
      std::sort(neighbors.begin(), neighbors.end());
      EXPECT_NE(std::adjacent_find(neighbors.begin(), neighbors.end()), neighbors.end());
    }
  }
}

TEST(WeightedSelectionTest, OneGeneratorStateGivesOneResultWithItsEdgeIdxs) {
  std::vector<double> weights(40);
  for (size_t i = 0; i < weights.size(); ++i) weights[i] = std::exp(std::sin(i * 1.7) * 3);
  const TestIndex t = MakeIndex(weights);
  for (const bool replace : {false, true}) {
    for (const uint64_t k : {3, 20}) {
      SCOPED_TRACE(absl::StrCat("replace=", replace, " k=", k));
      std::vector<uint64_t> first, again, edge_idxs;
      const auto draw = [&](std::vector<uint64_t>* out, std::vector<uint64_t>* edges) {
        MersenneTwister64 rng(23);
        const absl::Status status =
            replace ? t.index.SampleRandomWithReplacement(kNode, 1000, k, out, &rng,
                                                          kNoMaskedEdge, edges)
                    : t.index.SampleRandomWeighted(kNode, 1000, k, out, &rng, kNoMaskedEdge,
                                                   edges);
        ASSERT_TRUE(status.ok()) << status;
      };
      draw(&first, nullptr);
      draw(&again, &edge_idxs);
      EXPECT_EQ(first, again);
      ASSERT_EQ(edge_idxs.size(), first.size());
      for (size_t j = 0; j < first.size(); ++j) EXPECT_EQ(edge_idxs[j], first[j] + kFirstColumn);
    }
  }
}

// Weights at the ends of float64's (and float32's) range, and weights
// further apart than running sums resolve. Each case's probabilities are
// worked out by hand, to within 1e-15 (an entry of 1 beside one of 1e16 is
// picked first with probability 1e-16, never in these trials).
TEST(WeightedSelectionTest, WeightsOfAnyMagnitudeAreDrawnInProportion) {
  constexpr double kMax = std::numeric_limits<double>::max();
  constexpr double kTiny = std::numeric_limits<double>::denorm_min();
  constexpr double kFloatMax = std::numeric_limits<float>::max();
  constexpr double kFloatTiny = std::numeric_limits<float>::denorm_min();
  struct Magnitudes {
    const char* name;
    std::vector<double> weights;
    uint64_t k;
    bool replace;
    /// Inclusion probability of each entry without replacement; each
    /// draw's probability with replacement.
    std::vector<double> expected;
    std::optional<uint64_t> masked = std::nullopt;
    int64_t earliest = std::numeric_limits<int64_t>::min();  ///< Entry i is at time 10 i.
  };
  const Magnitudes kCases[] = {
      {"light entries after a heavy one", {1e16, 1, 1}, 2, false, {1, 0.5, 0.5}},
      {"light entries around a heavy one", {1, 1e20, 3}, 2, false, {0.25, 1, 0.75}},
      {"redraws of a heavy pick give way", {1e16, 1, 1, 1, 1, 1}, 2, false,
       {1, 0.2, 0.2, 0.2, 0.2, 0.2}},
      {"float32 weights 2^60 apart", {0x1p60, 3, 5}, 2, false, {1, 0.375, 0.625}},
      {"sums past float64's maximum", {1e308, 1e308, 1e308}, 1, false, {1. / 3, 1. / 3, 1. / 3}},
      {"float64's maximum, with replacement", {kMax, kMax, kMax}, 3, true,
       {1. / 3, 1. / 3, 1. / 3}},
      {"equal subnormal weights", {kTiny, kTiny, kTiny}, 1, false, {1. / 3, 1. / 3, 1. / 3}},
      {"subnormal weights, with replacement", {kTiny, 3 * kTiny}, 4, true, {0.25, 0.75}},
      {"subnormal weights beside 1", {kTiny, 1, kTiny}, 2, false, {0.5, 1, 0.5}},
      {"float64's whole range", {kMax, kTiny, 1, 0, 3 * kTiny}, 3, false, {1, 0.25, 1, 0, 0.75}},
      {"float32's whole range", {kFloatMax, kFloatTiny, 3 * kFloatTiny}, 2, false,
       {1, 0.25, 0.75}},
      {"zeros beside tiny weights", {0, 1e-300, 0, 3e-300, 0}, 1, false, {0, 0.25, 0, 0.75, 0}},
      {"the heavy entry masked", {1e16, 1, 3}, 1, false, {0, 0.25, 0.75}, /*masked=*/0},
      {"the heavy entry masked, with replacement", {1e16, 1, 3}, 2, true, {0, 0.25, 0.75},
       /*masked=*/0},
      {"a time window past the heavy entry", {1e16, 1, 3}, 1, false, {0, 0.25, 0.75},
       std::nullopt, /*earliest=*/10},
      {"a time window past the heavy entry, with replacement", {1e16, 1, 3}, 2, true,
       {0, 0.25, 0.75}, std::nullopt, /*earliest=*/10},
  };
  constexpr int kTrials = 20000;
  for (const Magnitudes& c : kCases) {
    SCOPED_TRACE(c.name);
    const TestIndex t = MakeIndex(c.weights);
    const uint64_t masked = c.masked.has_value() ? *c.masked + kFirstColumn : kNoMaskedEdge;
    const uint64_t num_positive = static_cast<uint64_t>(
        std::count_if(c.expected.begin(), c.expected.end(), [](double p) { return p > 0; }));
    std::vector<uint64_t> counts(c.weights.size(), 0);
    MersenneTwister64 rng(29);
    std::vector<uint64_t> neighbors;
    for (int trial = 0; trial < kTrials; ++trial) {
      const TimeBounds bounds(1000, c.earliest);
      const absl::Status status =
          c.replace ? t.index.SampleRandomWithReplacement(kNode, bounds, c.k, &neighbors, &rng,
                                                          masked)
                    : t.index.SampleRandomWeighted(kNode, bounds, c.k, &neighbors, &rng, masked);
      ASSERT_TRUE(status.ok()) << status;
      // Never fewer than asked for while positive weights are left.
      ASSERT_EQ(neighbors.size(), c.replace ? c.k : std::min(c.k, num_positive));
      for (const uint64_t n : neighbors) ++counts[n];
    }
    const double draws = c.replace ? static_cast<double>(kTrials * c.k) : kTrials;
    for (size_t i = 0; i < counts.size(); ++i) {
      SCOPED_TRACE(absl::StrCat("entry ", i));
      const double p = c.expected[i];
      EXPECT_NEAR(counts[i] / draws, p, 5 * std::sqrt(p * (1 - p) / draws) + 1e-12);
    }
  }
}

TEST(AttachEdgeWeightsTest, KeepsTheWeightsOfBlocksWhoseSumsCannotHoldThem) {
  constexpr double kTiny = std::numeric_limits<double>::denorm_min();
  struct Block {
    const char* name;
    std::vector<double> weights;
    bool kept;
  };
  const Block kCases[] = {
      {"ordinary weights", {1, 2, 0, 4, 8, 30}, false},
      {"a million times apart", {1, 1, 1e6, 1, 1}, false},
      {"sums past float64's maximum, scaled", {1e308, 1e308, 1e308}, false},
      {"subnormal weights, scaled", {kTiny, kTiny, kTiny}, false},
      {"all zero", {0, 0, 0}, false},
      {"a light weight lost in the sum", {1e16, 1, 1}, true},
      {"a light weight the sum only rounds", {1, 1e-9}, true},
      {"a weight that scaling would flush to zero", {1e308, 1e-300}, true},
  };
  for (const Block& c : kCases) {
    SCOPED_TRACE(c.name);
    const TestIndex t = MakeIndex(c.weights);
    // Node 0's weights (5 and 7) are always held.
    ASSERT_EQ(t.index.kept_weight_blocks.size(), c.kept ? 1u : 0u);
    if (c.kept) {
      EXPECT_EQ(t.index.kept_weight_blocks[0].node, kNode);
      EXPECT_EQ(t.index.kept_weight_blocks[0].start, 0u);
      EXPECT_EQ(std::vector<double>(t.index.kept_weights.begin(), t.index.kept_weights.end()),
                c.weights);
    }
    // Each block is summed scaled so that its largest weight is in [1, 2).
    const absl::Span<const double> sums = t.index.cumulative_weights;
    const uint64_t begin = t.index.source_blocks[kNode];
    double largest = 0.0;
    for (uint64_t p = begin; p < sums.size(); ++p) {
      largest = std::max(largest, sums[p] - (p == begin ? 0.0 : sums[p - 1]));
      EXPECT_TRUE(std::isfinite(sums[p]));
    }
    const bool zero = *std::max_element(c.weights.begin(), c.weights.end()) == 0.0;
    EXPECT_TRUE(zero ? largest == 0.0 : largest >= 1.0 && largest < 2.0) << largest;
  }
}

TEST(AttachEdgeWeightsTest, BadWeightsNameTheFirstBadEdge) {
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const double kInf = std::numeric_limits<double>::infinity();
  struct Bad {
    std::vector<double> weights;  ///< Of edges 0 .. 3.
    std::string message;
  };
  const Bad kCases[] = {
      {{1, -1, 2, -3}, "w: edge 1 has weight -1; weights must be finite and not negative"},
      {{1, 2, kNaN, 1}, "w: edge 2 has weight nan; weights must be finite and not negative"},
      {{kInf, 2, 1, 1}, "w: edge 0 has weight inf; weights must be finite and not negative"},
      {{1, 2, 3}, "w has 3 weights, fewer than the edges: give one weight per edge"},
  };
  const std::vector<int64_t> sources = {0, 0, 1, 1};
  const std::vector<int64_t> targets = {0, 1, 0, 1};
  for (const Bad& c : kCases) {
    SCOPED_TRACE(c.message);
    auto index = BuildIndexWithEdgeIdxs(Int64View{sources.data(), 4, 1},
                                        Int64View{targets.data(), 4, 1}, std::nullopt,
                                        /*reversed=*/false, 2, 2);
    ASSERT_TRUE(index.ok());
    const absl::Status status = AttachEdgeWeights(c.weights, "w", &*index);
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(status.message(), c.message);
    EXPECT_FALSE(index->has_weights());
  }
}

}  // namespace
}  // namespace vorl::sampling::in_memory_sampler
