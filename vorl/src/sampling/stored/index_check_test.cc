// Ensures:
//  * every index the builder makes passes CheckIndexPiece, in one piece or
//    many, weighted ones with kept weights included;
//  * each broken invariant is reported with its array, position and value,
//    in pieces of any size, without reading outside the arrays (which the
//    sanitizer builds would show);
//  * IndexPieces covers every source node exactly once, in order, also on
//    unsorted block starts.
#include "vorl/src/sampling/stored/index_check.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace vorl::sampling::in_memory_sampler {
namespace {

// Checks all of `index` in pieces of `entries_per_piece`; the first fault.
absl::Status CheckAll(const AdjacencyIndex& index, uint64_t num_targets,
                      uint64_t entries_per_piece) {
  for (const IndexPiece piece : IndexPieces(index, entries_per_piece)) {
    // Pieces are checked in source order and the loop stops at the first failing one, so the
    // status returned belongs to the lowest faulty piece, whatever the piece size.
    absl::Status status = CheckIndexPiece(index, num_targets, piece);
    if (!status.ok()) return status;
  }
  return absl::OkStatus();
}

TEST(CheckIndexPieceTest, BuiltIndexesPass) {
  std::mt19937_64 rng(3);
  constexpr uint64_t kNodes = 50;
  std::vector<int64_t> sources(400), targets(400), times(400);
  for (size_t i = 0; i < sources.size(); ++i) {
    sources[i] = static_cast<int64_t>(rng() % kNodes);
    targets[i] = static_cast<int64_t>(rng() % kNodes);
    times[i] = static_cast<int64_t>(rng() % 5) - 2;
  }
  const Int64View s{sources.data(), sources.size(), 1};
  const Int64View t{targets.data(), targets.size(), 1};
  const Int64View time{times.data(), times.size(), 1};
  struct Case {
    const char* name;
    std::optional<Int64View> times;
    bool edge_idxs;
  };
  for (const Case& c : {Case{"plain", std::nullopt, false}, Case{"timestamps", time, false},
                        Case{"edge idxs", std::nullopt, true}}) {
    SCOPED_TRACE(c.name);
    const auto index = BuildAdjacencyIndex(s, t, c.times, false, kNodes, kNodes, c.edge_idxs);
    ASSERT_TRUE(index.ok());
    for (uint64_t per_piece : {1, 7, 1000}) {
      EXPECT_TRUE(CheckAll(*index, kNodes, per_piece).ok()) << per_piece;
    }
  }
  // Weights 2^-1000 to 2^1000 make blocks that keep their weights. (Stored
  // indexes keep edge indexes in an array of their own.)
  auto weighted = BuildAdjacencyIndex(s, t, std::nullopt, false, kNodes, kNodes,
                                      /*populate_edge_idxs=*/true);
  ASSERT_TRUE(weighted.ok());
  std::vector<double> weights(sources.size());
  for (double& w : weights) w = std::ldexp(1.0, static_cast<int>(rng() % 2001) - 1000);
  ASSERT_TRUE(AttachEdgeWeights(weights, "weights", &*weighted).ok());
  ASSERT_FALSE(weighted->kept_weight_blocks.empty());
  for (uint64_t per_piece : {1, 7, 1000}) {
    EXPECT_TRUE(CheckAll(*weighted, kNodes, per_piece).ok()) << per_piece;
  }
  EXPECT_TRUE(CheckAll(AdjacencyIndex::CreateEmpty(0, 0), 0, 8).ok());
  EXPECT_TRUE(CheckAll(AdjacencyIndex::CreateEmpty(5, 0), 0, 8).ok());
}

TEST(CheckIndexPieceTest, ReportsEachBrokenInvariant) {
  // Source 0 -> {1, 2}, source 1 -> {}, source 2 -> {0}; 3 target nodes.
  struct Case {
    const char* name;
    // Block starts, targets, timestamps and edge indexes, in that order. The last start is 3 in
    // every case, equal to the number of entries, because CheckIndexPiece requires its caller to
    // have established that.
    IndexArrays arrays;
    const char* message;
  };
  // Each case reaches its own check. In "times out of order", times 5, 4, 0 descend at entries 1
  // and 2, but only entry 2 starts a block, so in a single piece the counts are 2 against 1 and
  // FindFault then names entry 1.
  const Case kCases[] = {
      {"first block not at 0", {{1, 2, 2, 3}, {1, 2, 0}, {}, {}},
       "source_blocks[0] = 1 but the first block must start at 0"},
      {"decreasing starts", {{0, 2, 1, 3}, {1, 2, 0}, {}, {}},
       "source_blocks[2] = 1 is smaller than source_blocks[1] = 2"},
      {"start past the end", {{0, 4, 4, 3}, {1, 2, 0}, {}, {}},
       "source_blocks[1] = 4 is past the end of target_node_idxs (3 entries)"},
      {"target out of range", {{0, 2, 2, 3}, {1, 2, 3}, {}, {}},
       "target_node_idxs[2] = 3 is out of range: the target node set has 3 nodes"},
      {"targets out of order", {{0, 2, 2, 3}, {2, 1, 0}, {}, {}},
       "block entries are out of order at target_node_idxs[1]"},
      {"times out of order", {{0, 2, 2, 3}, {1, 2, 0}, {5, 4, 0}, {}},
       "block entries are out of order at target_node_idxs[1]"},
      {"equal times, targets out of order", {{0, 2, 2, 3}, {2, 1, 0}, {4, 4, 0}, {}},
       "block entries are out of order at target_node_idxs[1]"},
      {"edge idx out of range", {{0, 2, 2, 3}, {1, 2, 0}, {}, {0, 3, 1}},
       "edge_idxs[1] = 3 is out of range: the edge set has 3 edges"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const AdjacencyIndex index = AdjacencyIndex::FromArrays(c.arrays);
    // The faults must read the same whether each source node is its own piece (1) or all three
    // share one (100).
    for (uint64_t per_piece : {1, 100}) {
      const absl::Status status = CheckAll(index, /*num_targets=*/3, per_piece);
      EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
      EXPECT_EQ(status.message(), c.message) << per_piece;
    }
  }
  // Times later than the previous entry allow a smaller target.
  EXPECT_TRUE(CheckAll(AdjacencyIndex::FromArrays(
                           IndexArrays{{0, 2, 2, 3}, {2, 1, 0}, {1, 2, 0}, {}}),
                       3, 1)
                  .ok());
}

TEST(IndexPiecesTest, CoverEverySourceNodeOnceInOrder) {
  struct Case {
    const char* name;
    std::vector<uint64_t> blocks;
  };
  // For "one hub" at 3 per piece, the first goal is 3 and the first start past it is blocks[2] =
  // 100, so the pieces are {0, 2} and {2, 4}: a block is never split. The 39 empty blocks of "many
  // empty" never pass the goal, and the cap on nodes cuts them into 13 pieces of 3.
  const Case kCases[] = {
      {"no nodes", {0}},
      {"even", {0, 1, 2, 3, 4, 5, 6}},
      {"one hub", {0, 0, 100, 100, 101}},
      {"many empty", std::vector<uint64_t>(40, 0)},
      {"unsorted", {0, 90, 3, 80, 2, 100}},
  };
  for (const Case& c : kCases) {
    for (uint64_t per_piece : {1, 3, 1000}) {
      SCOPED_TRACE(testing::Message() << c.name << ", " << per_piece << " per piece");
      // The target array only gets the length that the last start promises; IndexPieces reads
      // nothing but the block starts.
      const AdjacencyIndex index =
          AdjacencyIndex::FromArrays(IndexArrays{{c.blocks.begin(), c.blocks.end()},
                                                 IndexVector<uint64_t>(c.blocks.back()),
                                                 {},
                                                 {}});
      uint64_t next = 0;
      for (const IndexPiece piece : IndexPieces(index, per_piece)) {
        // Each piece must begin where the previous one ended, which rules out gaps and overlaps;
        // the comparison after the loop rules out a missing tail.
        EXPECT_EQ(piece.begin, next);
        // Equality is allowed for the {0, 0} piece of an index without source nodes.
        EXPECT_GE(piece.end, piece.begin);
        next = piece.end;
      }
      EXPECT_EQ(next, index.num_source_nodes());
    }
  }
}

}  // namespace
}  // namespace vorl::sampling::in_memory_sampler
