// Marks of the nodes of a graph being built. Ensures:
//  * small node sets keep per-node arrays and large ones hash maps, whatever
//    the plan's number of steps;
//  * both storages answer like a plain map and set, graph after graph, while
//    the node set size and the number of steps change between graphs (so
//    one storage's leftovers, or entries laid out for another stride, never
//    read as current).
#include "vorl/src/sampling/subgraph_scratch.h"

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <utility>

#include "gtest/gtest.h"

namespace vorl::sampling::in_memory_sampler {
namespace {

TEST(UseDenseMarksTest, SmallNodeSetsKeepArraysAndLargeOnesHashMaps) {
  struct Case {
    uint64_t num_nodes;
    bool dense;
  };
  constexpr Case kCases[] = {
      {0, true}, {1, true}, {1000, true}, {300'000, false}, {uint64_t{1} << 40, false},
      {~uint64_t{0}, false},
  };
  for (const uint64_t num_steps : {1, 3, 8}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(testing::Message() << c.num_nodes << " nodes, " << num_steps << " steps");
      EXPECT_EQ(UseDenseMarks(c.num_nodes, num_steps), c.dense);
    }
  }
  // The arrays of the largest dense node set fit in the budget.
  const uint64_t bytes_per_node = 8 + 4 + 8 * 3;
  EXPECT_TRUE(UseDenseMarks(kDenseMarksMaxBytes / bytes_per_node, 3));
  EXPECT_FALSE(UseDenseMarks(kDenseMarksMaxBytes / bytes_per_node + 1, 3));
}

// Graph after graph on one NodeSetMarks, switching between a dense-sized and
// a hash-sized node set and between strides; every answer is checked
// against a std::map of local indexes and a std::set of (step, node).
TEST(NodeSetMarksTest, AnswersLikeAMapGraphAfterGraphInBothStorages) {
  struct Shape {
    uint64_t num_nodes;
    uint64_t num_steps;
  };
  constexpr Shape kShapes[] = {{1000, 3}, {uint64_t{1} << 40, 3}, {1000, 1}, {700, 8},
                               {uint64_t{1} << 40, 8}, {1000, 2}, {uint64_t{1} << 40, 1}};
  NodeSetMarks marks;
  std::mt19937_64 rng(3);
  uint64_t generation = 0;
  for (int round = 0; round < 3; ++round) {
    for (const Shape& shape : kShapes) {
      SCOPED_TRACE(testing::Message() << "round " << round << ", " << shape.num_nodes
                                      << " nodes, " << shape.num_steps << " steps");
      marks.StartGraph(shape.num_nodes, shape.num_steps, ++generation);
      std::map<uint64_t, uint32_t> local_idxs;
      std::set<std::pair<uint64_t, uint64_t>> expanded;
      uint32_t next_local = 0;
      for (int op = 0; op < 400; ++op) {
        // Nodes below 700 fit every shape; many repeat within a graph.
        const uint64_t node = rng() % 700;
        const auto step = static_cast<int32_t>(rng() % shape.num_steps);
        if (op % 7 == 0) {
          marks.Assign(node, next_local);
          local_idxs[node] = next_local++;
        } else {
          const auto [local, added] = marks.TryAdd(node, next_local);
          const auto [it, expected_added] = local_idxs.try_emplace(node, next_local);
          ASSERT_EQ(added, expected_added);
          ASSERT_EQ(local, it->second);
          if (added) ++next_local;
        }
        ASSERT_EQ(marks.LocalIdx(node), local_idxs[node]);
        ASSERT_EQ(marks.MarkExpanded(node, step), expanded.emplace(step, node).second);
      }
    }
  }
}

}  // namespace
}  // namespace vorl::sampling::in_memory_sampler
