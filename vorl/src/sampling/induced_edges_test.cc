// InducedEdgeFinder through the core, without Python. Ensures:
//  * On a hand-checked graph (two node sets, a self loop and parallel
//    edges), Find gives every edge among the listed nodes once, numbered by
//    the lists' positions, in target position order and within a target by
//    ascending source, parallel edges by edge index; node sets listed out
//    of order, partly, or not at all.
//  * On random graphs, for 1, 2 and 4 threads and lists of every size (the
//    threaded path included), the edges are those a scan of every edge
//    finds, in that order; calls in a row (large, small, large) do not see
//    each other's nodes or edges.
//  * A node listed twice is a source at its first position and a target at
//    each of them.
//  * Lists and edge sets that do not fit fail with messages naming the list
//    or edge set, the position and the value.
#include "vorl/src/sampling/induced_edges.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "gtest/gtest.h"

namespace vorl::sampling::in_memory_sampler {
namespace {

/// (source position, target position, edge index).
using Edge = std::tuple<int64_t, int64_t, int64_t>;

Int64View View(const std::vector<int64_t>& values) {
  return Int64View{values.data(), values.size(), 1};
}

std::vector<Edge> EdgesOf(const InducedEdges& edges) {
  std::vector<Edge> out;
  for (uint64_t j = 0; j < edges.num_edges; ++j) {
    out.emplace_back(edges.adjacency[j], edges.adjacency[edges.num_edges + j],
                     edges.edge_idxs[j]);
  }
  return out;
}

// Node set 0 "paper" (5 nodes), node set 1 "author" (4 nodes).
// Edge set 0, paper -> paper: edge j = (kCitesSources[j], kCitesTargets[j]):
//   0:0->1  1:0->2  2:1->2  3:2->3  4:3->0  5:2->2 (a loop)  6:1->2 (parallel to 2)
// Edge set 1, author -> paper:
//   0:a0->p0  1:a1->p0  2:a1->p2  3:a3->p4
const std::vector<int64_t> kCitesSources = {0, 0, 1, 2, 3, 2, 1};
const std::vector<int64_t> kCitesTargets = {1, 2, 2, 3, 0, 2, 2};
const std::vector<int64_t> kWritesSources = {0, 1, 1, 3};
const std::vector<int64_t> kWritesTargets = {0, 0, 2, 4};
const std::vector<uint64_t> kSizes = {5, 4};

std::unique_ptr<InducedEdgeFinder> ShopFinder(int num_threads) {
  const std::vector<InducedEdgeSetArrays> edge_sets = {
      {View(kCitesSources), View(kCitesTargets), 0, 0},
      {View(kWritesSources), View(kWritesTargets), 1, 0}};
  auto finder = InducedEdgeFinder::Create(kSizes, edge_sets, num_threads);
  EXPECT_TRUE(finder.ok()) << finder.status();
  return *std::move(finder);
}

struct HandCase {
  const char* name;
  std::vector<int64_t> papers;
  std::vector<int64_t> authors;
  std::vector<Edge> cites;
  std::vector<Edge> writes;
};

TEST(InducedEdgeFinderTest, FindsEveryEdgeAmongTheListedNodesInTargetThenSourceOrder) {
  const std::vector<HandCase> cases = {
      {"every paper, no author",
       {0, 1, 2, 3, 4},
       {},
       // p0 <- 3; p1 <- 0; p2 <- 0, 1, 1 (parallel, by edge index), 2 (loop); p3 <- 2.
       {{3, 0, 4}, {0, 1, 0}, {0, 2, 1}, {1, 2, 2}, {1, 2, 6}, {2, 2, 5}, {2, 3, 3}},
       {}},
      {"papers out of order, some authors",
       {2, 0, 3},  // positions: p2 -> 0, p0 -> 1, p3 -> 2
       {1, 3},     // a1 -> 0, a3 -> 1
       // At p2 (position 0): p0 (j1), p2 (j5); p1 is not listed.
       {{1, 0, 1}, {0, 0, 5}, {2, 1, 4}, {0, 2, 3}},
       // At p2: a1 (j2); at p0: a1 (j1), a0 not listed; p4 is not listed.
       {{0, 0, 2}, {0, 1, 1}}},
      {"one paper with a loop", {2}, {}, {{0, 0, 5}}, {}},
      // A node listed twice is a source at its first position, and a
      // target at both.
      {"a paper listed twice", {2, 0, 2}, {1}, {{1, 0, 1}, {0, 0, 5}, {1, 2, 1}, {0, 2, 5}},
       {{0, 0, 2}, {0, 1, 1}, {0, 2, 2}}},
      {"authors without papers", {}, {0, 1, 2, 3}, {}, {}},
      {"nothing", {}, {}, {}, {}},
  };
  for (const int num_threads : {1, 3}) {
    auto finder = ShopFinder(num_threads);
    for (const HandCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(num_threads));
      std::vector<InducedEdges> out;
      ASSERT_TRUE(finder->Find({View(c.papers), View(c.authors)}, &out).ok());
      ASSERT_EQ(out.size(), 2u);
      EXPECT_EQ(EdgesOf(out[0]), c.cites);
      EXPECT_EQ(EdgesOf(out[1]), c.writes);
    }
  }
}

// The edges a scan of every edge finds, in Find's order: by target
// position, then source node index, then edge index.
std::vector<Edge> Reference(const std::vector<int64_t>& sources,
                            const std::vector<int64_t>& targets,
                            const std::vector<int64_t>& source_list,
                            const std::vector<int64_t>& target_list, uint64_t num_sources,
                            uint64_t num_targets) {
  std::vector<int64_t> source_position(num_sources, -1), target_position(num_targets, -1);
  for (size_t i = 0; i < source_list.size(); ++i) source_position[source_list[i]] = i;
  for (size_t i = 0; i < target_list.size(); ++i) target_position[target_list[i]] = i;
  std::vector<std::tuple<int64_t, int64_t, int64_t, int64_t>> found;  // (t, source node, j, s)
  for (size_t j = 0; j < sources.size(); ++j) {
    const int64_t s = source_position[sources[j]];
    const int64_t t = target_position[targets[j]];
    if (s >= 0 && t >= 0) found.emplace_back(t, sources[j], static_cast<int64_t>(j), s);
  }
  std::sort(found.begin(), found.end());
  std::vector<Edge> out;
  for (const auto& [t, node, j, s] : found) out.emplace_back(s, t, j);
  return out;
}

TEST(InducedEdgeFinderTest, MatchesAScanOfEveryEdgeForEveryThreadCountAndCallsInARow) {
  // Node set 0 of 3000 nodes, node set 1 of 500; edge sets 0 -> 0 (with
  // parallel edges and loops) and 1 -> 0. Lists of 0, 40 and 2500 nodes in
  // a shuffled order, the largest past the threshold for threads.
  std::mt19937_64 rng(7);
  const std::vector<uint64_t> sizes = {3000, 500};
  std::vector<int64_t> s0, t0, s1, t1;
  for (int j = 0; j < 60000; ++j) {
    s0.push_back(rng() % 3000);
    t0.push_back(j % 7 == 0 ? s0.back() : static_cast<int64_t>(rng() % 3000));
  }
  for (int j = 0; j < 20000; ++j) {
    s1.push_back(rng() % 500);
    t1.push_back(rng() % 3000);
  }
  const auto shuffled_prefix = [&](uint64_t num_nodes, size_t count) {
    std::vector<int64_t> nodes(num_nodes);
    for (uint64_t i = 0; i < num_nodes; ++i) nodes[i] = i;
    std::shuffle(nodes.begin(), nodes.end(), rng);
    nodes.resize(count);
    return nodes;
  };
  const std::vector<std::pair<size_t, size_t>> calls = {{2500, 400}, {40, 10}, {0, 0},
                                                        {2500, 400}, {3000, 500}};
  std::vector<std::pair<std::vector<int64_t>, std::vector<int64_t>>> lists;
  for (const auto& [count0, count1] : calls) {
    lists.emplace_back(shuffled_prefix(3000, count0), shuffled_prefix(500, count1));
  }
  for (const int num_threads : {1, 2, 4}) {
    const std::vector<InducedEdgeSetArrays> edge_sets = {{View(s0), View(t0), 0, 0},
                                                         {View(s1), View(t1), 1, 0}};
    auto finder = InducedEdgeFinder::Create(sizes, edge_sets, num_threads);
    ASSERT_TRUE(finder.ok()) << finder.status();
    for (size_t call = 0; call < lists.size(); ++call) {
      SCOPED_TRACE("threads " + std::to_string(num_threads) + ", call " + std::to_string(call));
      const auto& [nodes0, nodes1] = lists[call];
      std::vector<InducedEdges> out;
      ASSERT_TRUE((*finder)->Find({View(nodes0), View(nodes1)}, &out).ok());
      EXPECT_EQ(EdgesOf(out[0]), Reference(s0, t0, nodes0, nodes0, 3000, 3000));
      EXPECT_EQ(EdgesOf(out[1]), Reference(s1, t1, nodes1, nodes0, 500, 3000));
    }
  }
}

TEST(InducedEdgeFinderTest, ListsThatDoNotFitAreRefusedNamingThePosition) {
  struct Case {
    std::vector<int64_t> papers;
    std::vector<int64_t> authors;
    const char* message;
  };
  const std::vector<Case> cases = {
      {{0, 5}, {}, "node_idxs[0][1] = 5 is out of bounds: the node set has 5 nodes"},
      {{}, {-1}, "node_idxs[1][0] = -1 is out of bounds: the node set has 4 nodes"},
  };
  auto finder = ShopFinder(/*num_threads=*/1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<InducedEdges> out;
    const absl::Status status = finder->Find({View(c.papers), View(c.authors)}, &out);
    EXPECT_EQ(status.message(), c.message);
  }
  std::vector<InducedEdges> out;
  EXPECT_EQ(finder->Find({View(kCitesSources)}, &out).message(),
            "node_idxs has 1 lists for 2 node sets");
  // A refused call leaves nothing behind: the next one finds its own edges.
  const std::vector<int64_t> papers = {2};
  ASSERT_TRUE(finder->Find({View(papers), Int64View{}}, &out).ok());
  EXPECT_EQ(EdgesOf(out[0]), std::vector<Edge>({{0, 0, 5}}));
}

TEST(InducedEdgeFinderTest, EdgeSetsThatDoNotFitAreRefusedNamingTheEdgeSet) {
  const std::vector<int64_t> short_row = {0, 1};
  const std::vector<int64_t> too_far = {0, 4, 1};
  struct Case {
    InducedEdgeSetArrays edges;
    const char* message;
  };
  const std::vector<Case> cases = {
      {{View(kCitesSources), View(kCitesTargets), 0, 2}, "edge_sets[1] names node set 2 of 2"},
      {{View(short_row), View(kCitesTargets), 0, 0},
       "edge_sets[1] has 2 sources and 7 targets"},
      // Authors are the source side: 4 is past the 4 authors.
      {{View(too_far), View(too_far), 1, 0},
       "edge_sets[1]: sources[1] = 4 is out of bounds: the node set has 4 nodes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const std::vector<InducedEdgeSetArrays> edge_sets = {
        {View(kCitesSources), View(kCitesTargets), 0, 0}, c.edges};
    EXPECT_EQ(InducedEdgeFinder::Create(kSizes, edge_sets, 1).status().message(), c.message);
  }
}

}  // namespace
}  // namespace vorl::sampling::in_memory_sampler
