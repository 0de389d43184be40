// Ensures that selection within a time range of a block (TimeRange and the
// InRange methods of AdjacencyIndex, as SelectNeighbors uses them):
//  * finds the entries of earliest <= time <= latest by their signed times,
//    the whole block on an index without timestamps;
//  * "last" takes exactly the latest entries of the range, ties in index
//    order (time, target, edge index), stepping over a masked entry to the
//    next latest one, as a brute-force reference on random temporal graphs
//    with many ties and parallel edges says;
//  * "first" takes the range's earliest entries, skipping a masked one;
//  * uniform selection over the range [0, count not later than latest)
//    makes exactly the draws of SampleRandomUniformWithTimestamp, and over
//    a window picks every entry inside it equally often and none outside;
//  * a range outside the block is refused as a bug, an out-of-range node
//    with the selection's own message;
//  * a sampler's window gives the earliest time without overflow.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "vorl/src/sampling/adjacency_index.h"
#include "vorl/src/sampling/mersenne_twister.h"
#include "vorl/src/sampling/sampler.h"

namespace vorl::sampling::in_memory_sampler {
namespace {

using Neighbors = std::vector<uint64_t>;
constexpr int64_t kMinTime = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxTime = std::numeric_limits<int64_t>::max();
constexpr uint64_t kAll = ~uint64_t{0};

// An edge list and the index with edge indexes (and timestamps) built
// from it, which keeps the arrays the index was built from alive.
struct TimedGraph {
  std::vector<int64_t> sources, targets, times;
  uint64_t num_nodes = 0;

  AdjacencyIndex Build(bool with_times = true) const {
    const Int64View row0{sources.data(), sources.size(), 1};
    const Int64View row1{targets.data(), targets.size(), 1};
    const std::optional<Int64View> t =
        with_times ? std::optional(Int64View{times.data(), times.size(), 1}) : std::nullopt;
    auto index = BuildIndexWithEdgeIdxs(row0, row1, t, /*reversed=*/false, num_nodes, num_nodes);
    EXPECT_TRUE(index.ok()) << index.status();
    return *std::move(index);
  }
};

// Node 0's block in index order (time, target, edge index):
//   position  0  1  2  3  4  5  6
//   time      1  3  3  3  5  7  7
//   target    9  2  4  4  8  1  6
//   edge      6  2  0  5  3  4  1
// (edges 0 and 5 are parallel, 2 -> 4 at time 3). Node 1 has no edges.
TimedGraph HandGraph() {
  TimedGraph graph;
  graph.num_nodes = 10;
  const int64_t edges[][2] = {{4, 3}, {6, 7}, {2, 3}, {8, 5}, {1, 7}, {4, 3}, {9, 1}};
  for (const auto& [target, time] : edges) {
    graph.sources.push_back(0);
    graph.targets.push_back(target);
    graph.times.push_back(time);
  }
  return graph;
}

TEST(TemporalSelectionTest, TimeRangeHoldsTheEntriesBetweenBothBounds) {
  const AdjacencyIndex index = HandGraph().Build();
  struct Case {
    int64_t latest, earliest;
    uint64_t begin, end;
  };
  constexpr Case kCases[] = {
      {kMaxTime, kMinTime, 0, 7},  // everything
      {7, kMinTime, 0, 7},         // the bound includes equal times
      {6, kMinTime, 0, 5},
      {3, 3, 1, 4},                // a window of width 0: the tied entries
      {7, 4, 4, 7},
      {0, kMinTime, 0, 0},         // before every edge
      {9, 8, 7, 7},                // a window after every edge
      {5, 6, 5, 5},                // earliest past latest: empty
      {-1, kMinTime, 0, 0},        // signed comparison
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(absl::StrCat("latest ", c.latest, " earliest ", c.earliest));
    const absl::StatusOr<EntryRange> range = index.TimeRange(0, c.latest, c.earliest);
    ASSERT_TRUE(range.ok()) << range.status();
    EXPECT_EQ(range->begin, c.begin);
    EXPECT_EQ(range->end, std::max(c.begin, c.end));
  }
  const absl::StatusOr<EntryRange> empty = index.TimeRange(1, 7, kMinTime);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size(), 0u);
  const absl::StatusOr<EntryRange> untimed = HandGraph().Build(false).TimeRange(0, 0, 0);
  ASSERT_TRUE(untimed.ok());
  EXPECT_EQ(untimed->begin, 0u);
  EXPECT_EQ(untimed->end, 7u);
}

TEST(TemporalSelectionTest, FirstAndLastTakeTheEndsOfTheRangeSteppingOverTheMask) {
  const AdjacencyIndex index = HandGraph().Build();
  struct Case {
    const char* name;
    EntryRange range;
    uint64_t n, mask;
    Neighbors first_edges, last_edges;  // edge indexes, in block order
  };
  const Case kCases[] = {
      {"whole block", {0, 7}, 2, kNoMaskedEdge, {6, 2}, {4, 1}},
      {"ties keep index order", {0, 4}, 2, kNoMaskedEdge, {6, 2}, {0, 5}},
      {"latest masked: the one before", {0, 7}, 2, 1, {6, 2}, {3, 4}},
      {"mask inside the taken run", {0, 7}, 3, 4, {6, 2, 0}, {5, 3, 1}},
      {"mask outside the taken run", {0, 7}, 2, 6, {2, 0}, {4, 1}},
      {"window", {1, 5}, 3, kNoMaskedEdge, {2, 0, 5}, {0, 5, 3}},
      {"more asked than the range holds", {4, 7}, 10, 3, {4, 1}, {4, 1}},
      {"all asked", {0, 7}, kAll, kNoMaskedEdge, {6, 2, 0, 5, 3, 4, 1}, {6, 2, 0, 5, 3, 4, 1}},
      {"nothing asked", {0, 7}, 0, kNoMaskedEdge, {}, {}},
      {"empty range", {3, 3}, 2, kNoMaskedEdge, {}, {}},
      {"only the masked entry", {0, 1}, 1, 6, {}, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Neighbors first, first_edges, last, last_edges;
    ASSERT_TRUE(index.SampleFirstInRange(0, c.range, c.n, &first, c.mask, &first_edges).ok());
    ASSERT_TRUE(index.SampleLastInRange(0, c.range, c.n, &last, c.mask, &last_edges).ok());
    EXPECT_EQ(first_edges, c.first_edges);
    EXPECT_EQ(last_edges, c.last_edges);
    // Targets follow their edges: edge e of the hand graph leads to node
    // HandGraph().targets[e].
    const TimedGraph graph = HandGraph();
    for (size_t k = 0; k < last.size(); ++k) {
      EXPECT_EQ(static_cast<int64_t>(last[k]), graph.targets[last_edges[k]]);
    }
    EXPECT_EQ(first.size(), first_edges.size());
  }
}

// A random graph whose times take few values (many ties) and whose pairs
// of nodes repeat (parallel edges).
TimedGraph RandomGraph(uint64_t seed) {
  MersenneTwister64 rng(seed);
  TimedGraph graph;
  graph.num_nodes = 12;
  const uint64_t num_edges = 300;
  for (uint64_t e = 0; e < num_edges; ++e) {
    graph.sources.push_back(static_cast<int64_t>(rng() % graph.num_nodes));
    graph.targets.push_back(static_cast<int64_t>(rng() % 4));
    graph.times.push_back(static_cast<int64_t>(rng() % 9) - 3);
  }
  return graph;
}

// The latest `n` edges of `source` with earliest <= time <= latest other
// than `mask`, in the index's order (time, target, edge index), as edge
// indexes: the rule written out over the edge list.
Neighbors LastReference(const TimedGraph& graph, int64_t source, int64_t earliest,
                        int64_t latest, uint64_t n, uint64_t mask) {
  std::vector<std::tuple<int64_t, int64_t, uint64_t>> eligible;
  for (uint64_t e = 0; e < graph.sources.size(); ++e) {
    const int64_t t = graph.times[e];
    if (graph.sources[e] == source && earliest <= t && t <= latest && e != mask) {
      eligible.emplace_back(t, graph.targets[e], e);
    }
  }
  std::sort(eligible.begin(), eligible.end());
  Neighbors edges;
  const size_t skip = eligible.size() - std::min<uint64_t>(n, eligible.size());
  for (size_t k = skip; k < eligible.size(); ++k) edges.push_back(std::get<2>(eligible[k]));
  return edges;
}

TEST(TemporalSelectionTest, LastMatchesTheBruteForceReferenceOnRandomGraphs) {
  for (uint64_t seed = 0; seed < 20; ++seed) {
    const TimedGraph graph = RandomGraph(seed);
    const AdjacencyIndex index = graph.Build();
    MersenneTwister64 rng(1000 + seed);
    for (uint64_t trial = 0; trial < 200; ++trial) {
      const uint64_t node = rng() % graph.num_nodes;
      const int64_t latest = static_cast<int64_t>(rng() % 11) - 4;
      const int64_t earliest = rng() % 3 == 0 ? kMinTime : latest - static_cast<int64_t>(rng() % 4);
      const uint64_t n = rng() % 5 == 0 ? kAll : rng() % 8;
      // A mask of one of the node's own edges half the time.
      uint64_t mask = kNoMaskedEdge;
      if (rng() % 2 == 0) {
        const uint64_t e = rng() % graph.sources.size();
        if (graph.sources[e] == static_cast<int64_t>(node)) mask = e;
      }
      SCOPED_TRACE(absl::StrCat("seed ", seed, " node ", node, " latest ", latest, " earliest ",
                                earliest, " n ", n, " mask ", mask));
      const absl::StatusOr<EntryRange> range = index.TimeRange(node, latest, earliest);
      ASSERT_TRUE(range.ok());
      Neighbors neighbors, edges;
      ASSERT_TRUE(index.SampleLastInRange(node, *range, n, &neighbors, mask, &edges).ok());
      EXPECT_EQ(edges, LastReference(graph, static_cast<int64_t>(node), earliest, latest, n, mask));
      ASSERT_EQ(neighbors.size(), edges.size());
      for (size_t k = 0; k < edges.size(); ++k) {
        EXPECT_EQ(static_cast<int64_t>(neighbors[k]), graph.targets[edges[k]]);
      }
    }
  }
}

TEST(TemporalSelectionTest, UniformOverTheBoundedPrefixDrawsAsTheTimestampMethod) {
  for (uint64_t seed = 0; seed < 5; ++seed) {
    const TimedGraph graph = RandomGraph(seed);
    const AdjacencyIndex index = graph.Build();
    for (uint64_t node = 0; node < graph.num_nodes; ++node) {
      for (const int64_t latest : {-4, 0, 2, 6}) {
        for (const uint64_t n : {uint64_t{1}, uint64_t{3}, uint64_t{10}, kAll}) {
          for (const uint64_t mask : {kNoMaskedEdge, uint64_t{7}}) {
            SCOPED_TRACE(absl::StrCat("seed ", seed, " node ", node, " latest ", latest, " n ",
                                      n, " mask ", mask));
            MersenneTwister64 expected_rng(seed * 31 + node), rng(seed * 31 + node);
            Neighbors expected, expected_edges, got, got_edges;
            ASSERT_TRUE(index
                            .SampleRandomUniformWithTimestamp(node, latest, n, &expected,
                                                              &expected_rng, mask,
                                                              &expected_edges)
                            .ok());
            const absl::StatusOr<EntryRange> range = index.TimeRange(node, latest, kMinTime);
            ASSERT_TRUE(range.ok());
            ASSERT_TRUE(
                index.SampleRandomUniformInRange(node, *range, n, &got, &rng, mask, &got_edges)
                    .ok());
            EXPECT_EQ(got, expected);
            EXPECT_EQ(got_edges, expected_edges);
            EXPECT_EQ(rng(), expected_rng());
          }
        }
      }
    }
  }
}

TEST(TemporalSelectionTest, UniformOverAWindowPicksEveryEntryInsideEquallyOften) {
  // One node with 40 edges at times 0 .. 39; the window [10, 29] holds 20
  // of them, of which 5 are drawn each time. Each of the 20 is drawn with
  // probability 1/4: over 40,000 draws its count is 10,000 with a standard
  // deviation of about 87, so a bound of 500 fails a rule that favours
  // either end of the window by a tenth, and nothing outside may appear.
  TimedGraph graph;
  graph.num_nodes = 40;
  for (int64_t e = 0; e < 40; ++e) {
    graph.sources.push_back(0);
    graph.targets.push_back(e);
    graph.times.push_back(e);
  }
  const AdjacencyIndex index = graph.Build();
  const absl::StatusOr<EntryRange> range = index.TimeRange(0, 29, 10);
  ASSERT_TRUE(range.ok());
  std::vector<int64_t> counts(40, 0);
  MersenneTwister64 rng(5);
  constexpr int kRounds = 40000;
  Neighbors neighbors;
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_TRUE(index.SampleRandomUniformInRange(0, *range, 5, &neighbors, &rng, kNoMaskedEdge)
                    .ok());
    ASSERT_EQ(neighbors.size(), 5u);
    for (const uint64_t target : neighbors) ++counts[target];
  }
  for (int64_t t = 0; t < 40; ++t) {
    SCOPED_TRACE(t);
    if (t < 10 || t > 29) {
      EXPECT_EQ(counts[t], 0);
    } else {
      EXPECT_NEAR(counts[t], kRounds / 4, 500);
    }
  }
}

TEST(TemporalSelectionTest, RangesOutsideTheBlockAndNodesOutsideTheIndexFail) {
  const AdjacencyIndex index = HandGraph().Build();
  Neighbors out = {42};
  MersenneTwister64 rng(0);
  for (const EntryRange bad : {EntryRange{0, 8}, EntryRange{3, 2}}) {
    SCOPED_TRACE(absl::StrCat(bad.begin, "..", bad.end));
    const absl::Status statuses[] = {
        index.SampleFirstInRange(0, bad, 1, &out, kNoMaskedEdge),
        index.SampleLastInRange(0, bad, 1, &out, kNoMaskedEdge),
        index.SampleRandomUniformInRange(0, bad, 1, &out, &rng, kNoMaskedEdge),
    };
    for (const absl::Status& status : statuses) {
      EXPECT_EQ(status.message(),
                "Check failed range.begin <= range.end && range.end <= Degree(source_node_idx)");
    }
  }
  EXPECT_EQ(index.TimeRange(10, 0, 0).status().message(),
            "The source node idx 10 is out of bounds. Should be lower than 10");
  EXPECT_EQ(out, Neighbors{42});
}

TEST(TemporalSelectionTest, EarliestTimeSubtractsTheWindowWithoutOverflow) {
  struct Case {
    std::optional<int64_t> window;
    int64_t timestamp, earliest;
  };
  constexpr Case kCases[] = {
      {std::nullopt, 5, kMinTime},
      {0, 5, 5},
      {3, 5, 2},
      {10, -5, -15},
      {kMaxTime, 0, -kMaxTime},
      {kMaxTime, -2, kMinTime},  // -2 - max would fall below the smallest time
      {1, kMinTime, kMinTime},
      {5, kMaxTime, kMaxTime - 5},
  };
  Sampler sampler(0, nullptr);
  for (const Case& c : kCases) {
    SCOPED_TRACE(absl::StrCat("window ", c.window.value_or(-1), " timestamp ", c.timestamp));
    sampler.set_time_window(c.window);
    EXPECT_EQ(sampler.EarliestTime(c.timestamp), c.earliest);
  }
}

}  // namespace
}  // namespace vorl::sampling::in_memory_sampler
