// Ensures that the four selection methods of AdjacencyIndex:
//  * check timestamps before the node range, reject out-of-range nodes
//    (including the all-ones index) with the fixed messages and leave the
//    output untouched on those failures;
//  * return nothing, without any draw, for an empty node or zero picks, and
//    the whole block (minus a masked entry) in block order, without any
//    draw, when enough picks are asked for;
//  * take the path the counts call for, seen through output order and
//    generator use: rejection sampling (draw order, replayable from the
//    generator), selection sampling (block order, two decisions per output),
//    reservoir sampling with a mask (replayable), and no rejection sampling
//    under a time bound;
//  * never return a masked entry, ignore a mask of another node entirely,
//    and pick every subset (or ordered draw) equally often;
//  * bound by timestamp with signed comparison, earliest entries first;
//  * give the same result for the same generator state;
//  * and that drawing ahead (DrawRandomUniform, then ReadDrawn) selects
//    exactly what SampleRandomUniform selects, with the same draws;
//  * with edge indexes beside the targets (BuildIndexWithEdgeIdxs' layout),
//    at either width: the same selections and draws, each selected entry's
//    own edge index given back when asked for, and a mask honoured under a
//    time bound too.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "gtest/gtest.h"
#include "vorl/src/sampling/adjacency_index.h"
#include "vorl/src/sampling/mersenne_twister.h"
#include "vorl/src/sampling/uniform.h"
#include "vorl/src/util/status_macros.h"

namespace vorl::sampling::in_memory_sampler {
namespace {

using Neighbors = std::vector<uint64_t>;

constexpr uint64_t kNumNodes = 6;
constexpr uint64_t kAllOnes = ~uint64_t{0};

// The shared graph, one block per node; an edge's index is its position in
// this list, and targets are listed in ascending order so that block order
// is list order.
//   node 0: targets 10..19          edge idxs 0..9
//   node 1: no edges
//   node 2: targets 100..199        edge idxs 10..109
//   node 3: target 7                edge idx 110
//   node 4: targets 20..25          edge idxs 111..116
//   node 5: 3, 3 (a duplicate), 5 (a self loop)  edge idxs 117..119
std::vector<std::pair<uint64_t, uint64_t>> FixtureEdges() {
  std::vector<std::pair<uint64_t, uint64_t>> edges;
  for (uint64_t t = 10; t < 20; ++t) edges.emplace_back(0, t);
  for (uint64_t t = 100; t < 200; ++t) edges.emplace_back(2, t);
  edges.emplace_back(3, 7);
  for (uint64_t t = 20; t < 26; ++t) edges.emplace_back(4, t);
  edges.emplace_back(5, 3);
  edges.emplace_back(5, 3);
  edges.emplace_back(5, 5);
  return edges;
}

template <bool with_timestamp, bool with_edge_idx>
AdjacencyIndex Build(std::vector<Edge<with_timestamp, with_edge_idx>> edges) {
  auto index = AdjacencyIndex::CreateFromEdgeList(std::move(edges), kNumNodes, 200);
  EXPECT_TRUE(index.ok()) << index.status();
  return *std::move(index);
}

AdjacencyIndex BuildPlain() {
  std::vector<Edge<false, false>> edges;
  for (auto [s, t] : FixtureEdges()) edges.push_back({s, t});
  return Build(std::move(edges));
}

AdjacencyIndex BuildWithEdgeIdxs() {
  std::vector<Edge<false, true>> edges;
  for (auto [s, t] : FixtureEdges()) edges.push_back({s, t, edges.size()});
  return Build(std::move(edges));
}

// Timestamped graph:
//   node 0: (5, t=3), (2, t=3), (9, t=1), (4, t=7) -> block 9, 2, 5, 4 at 1, 3, 3, 7
//   node 1: no edges
//   node 2: targets 30..39 at times 0..9
//   node 3: (8, t=2), (6, t=-4) -> block 6, 8 at -4, 2
AdjacencyIndex BuildTimed() {
  std::vector<Edge<true, false>> edges = {{0, 5, 3}, {0, 2, 3}, {0, 9, 1}, {0, 4, 7},
                                          {3, 8, 2}, {3, 6, -4}};
  for (int64_t j = 0; j < 10; ++j) edges.push_back({2, 30 + static_cast<uint64_t>(j), j});
  return Build(std::move(edges));
}

// Number of outputs the generator advanced from `before` to `after`, or
// limit + 1 if it is more than `limit`.
uint64_t OutputsUsed(MersenneTwister64 before, const MersenneTwister64& after, uint64_t limit) {
  for (uint64_t used = 0; used <= limit; ++used) {
    if (before == after) return used;
    before();
  }
  return limit + 1;
}

Neighbors Block(const AdjacencyIndex& index, uint64_t node) {
  Neighbors block(index.Degree(node));
  for (uint64_t j = 0; j < block.size(); ++j) block[j] = index.NeighborAt(node, j);
  return block;
}

// The same index with its block starts and targets stored 32 bits wide.
AdjacencyIndex CompactTwin(const AdjacencyIndex& index) {
  IndexArraysOf<uint32_t> arrays;
  for (size_t i = 0; i < index.source_blocks.size(); ++i) {
    arrays.source_blocks.push_back(static_cast<uint32_t>(index.source_blocks[i]));
  }
  for (size_t p = 0; p < index.target_node_idxs.size(); ++p) {
    arrays.target_node_idxs.push_back(static_cast<uint32_t>(index.target_node_idxs[p]));
  }
  arrays.timestamps.assign(index.timestamps.begin(), index.timestamps.end());
  for (size_t p = 0; p < index.edge_idxs.size(); ++p) arrays.edge_idxs.push_back(index.edge_idxs[p]);
  return AdjacencyIndex::FromArrays(std::move(arrays));
}

// The index with each entry's edge index beside its target, as
// BuildIndexWithEdgeIdxs lays it out, with `Entry`-wide values; an index
// without edge indexes gets 1000 + position as its entries' edge indexes.
template <typename Entry>
AdjacencyIndex PairedTwin(const AdjacencyIndex& index) {
  IndexArraysOf<Entry> arrays;
  for (size_t i = 0; i < index.source_blocks.size(); ++i) {
    arrays.source_blocks.push_back(static_cast<Entry>(index.source_blocks[i]));
  }
  for (size_t p = 0; p < index.target_node_idxs.size(); ++p) {
    arrays.target_node_idxs.push_back(static_cast<Entry>(index.target_node_idxs[p]));
    arrays.target_node_idxs.push_back(
        static_cast<Entry>(index.has_edge_idxs() ? index.edge_idxs[p] : 1000 + p));
  }
  arrays.timestamps.assign(index.timestamps.begin(), index.timestamps.end());
  arrays.edge_idxs_beside_targets = true;
  return AdjacencyIndex::FromArrays(std::move(arrays));
}

// A selection call with everything but the index, node and output bound.
using Method = std::function<absl::Status(const AdjacencyIndex&, uint64_t node, uint64_t n,
                                          Neighbors*, MersenneTwister64*)>;

Method First(uint64_t mask = kNoMaskedEdge) {
  return [mask](const AdjacencyIndex& index, uint64_t node, uint64_t n, Neighbors* out,
                MersenneTwister64*) { return index.SampleFirst(node, n, out, mask); };
}
Method FirstWithTimestamp(int64_t bound) {
  return [bound](const AdjacencyIndex& index, uint64_t node, uint64_t n, Neighbors* out,
                 MersenneTwister64*) { return index.SampleFirstWithTimestamp(node, bound, n, out); };
}
Method RandomUniform(uint64_t mask = kNoMaskedEdge) {
  return [mask](const AdjacencyIndex& index, uint64_t node, uint64_t n, Neighbors* out,
                MersenneTwister64* rng) { return index.SampleRandomUniform(node, n, out, rng, mask); };
}
Method RandomUniformWithTimestamp(int64_t bound) {
  return [bound](const AdjacencyIndex& index, uint64_t node, uint64_t n, Neighbors* out,
                 MersenneTwister64* rng) {
    return index.SampleRandomUniformWithTimestamp(node, bound, n, out, rng);
  };
}

// DrawRandomUniform, then ReadDrawn of what it drew into the emptied output.
Method DrawThenRead() {
  return [](const AdjacencyIndex& index, uint64_t node, uint64_t n, Neighbors* out,
            MersenneTwister64* rng) {
    DrawnNeighbors drawn;
    RETURN_IF_ERROR(index.DrawRandomUniform(node, n, rng, &drawn));
    out->clear();
    index.ReadDrawn(drawn, out);
    return absl::OkStatus();
  };
}

class NeighborSelectionTest : public ::testing::Test {
 protected:
  const AdjacencyIndex plain_ = BuildPlain();
  const AdjacencyIndex with_edge_idxs_ = BuildWithEdgeIdxs();
  const AdjacencyIndex timed_ = BuildTimed();

  // Every (index, method) pair whose timestamp check passes.
  struct Call {
    std::string name;
    const AdjacencyIndex* index;
    Method method;
  };
  std::vector<Call> AllCalls() const {
    constexpr int64_t kLate = std::numeric_limits<int64_t>::max();
    std::vector<Call> calls;
    for (const AdjacencyIndex* index : {&plain_, &with_edge_idxs_}) {
      const std::string kind = index == &plain_ ? "plain " : "edge idxs ";
      calls.push_back({kind + "SampleFirst", index, First()});
      calls.push_back({kind + "SampleFirst masked", index, First(/*mask=*/110)});
      calls.push_back({kind + "SampleFirstWithTimestamp", index, FirstWithTimestamp(kLate)});
      calls.push_back({kind + "SampleRandomUniform", index, RandomUniform()});
      calls.push_back({kind + "SampleRandomUniformWithTimestamp", index,
                       RandomUniformWithTimestamp(kLate)});
      calls.push_back({kind + "DrawRandomUniform then ReadDrawn", index, DrawThenRead()});
    }
    calls.push_back({"edge idxs SampleRandomUniform masked", &with_edge_idxs_,
                     RandomUniform(/*mask=*/110)});
    calls.push_back({"timed SampleFirstWithTimestamp", &timed_, FirstWithTimestamp(kLate)});
    calls.push_back({"timed SampleRandomUniformWithTimestamp", &timed_,
                     RandomUniformWithTimestamp(kLate)});
    return calls;
  }
};

TEST_F(NeighborSelectionTest, CompactIndexSelectsAsTheWideOne) {
  const AdjacencyIndex compact[] = {CompactTwin(plain_), CompactTwin(with_edge_idxs_),
                                    CompactTwin(timed_)};
  const auto twin = [&](const AdjacencyIndex* index) {
    return index == &plain_ ? &compact[0] : index == &with_edge_idxs_ ? &compact[1] : &compact[2];
  };
  for (const Call& call : AllCalls()) {
    for (uint64_t node = 0; node < kNumNodes; ++node) {
      for (uint64_t n : {uint64_t{0}, uint64_t{1}, uint64_t{3}, uint64_t{8}, kAllOnes}) {
        SCOPED_TRACE(call.name + " node " + std::to_string(node) + " n " + std::to_string(n));
        Neighbors wide_out;
        Neighbors compact_out;
        MersenneTwister64 wide_rng(node + n);
        MersenneTwister64 compact_rng(node + n);
        ASSERT_TRUE(call.method(*call.index, node, n, &wide_out, &wide_rng).ok());
        ASSERT_TRUE(call.method(*twin(call.index), node, n, &compact_out, &compact_rng).ok());
        EXPECT_EQ(compact_out, wide_out);
        EXPECT_EQ(compact_rng, wide_rng);
      }
    }
  }
}

TEST_F(NeighborSelectionTest, OutOfRangeNodeFailsAndKeepsOutput) {
  for (const Call& call : AllCalls()) {
    for (uint64_t node : {kNumNodes, uint64_t{1000}, kAllOnes}) {
      SCOPED_TRACE(call.name + " node " + std::to_string(node));
      Neighbors out = {42, 43};
      MersenneTwister64 rng(1);
      const absl::Status status = call.method(*call.index, node, 3, &out, &rng);
      EXPECT_EQ(status, absl::InvalidArgumentError(
                            "The source node idx " + std::to_string(node) +
                            " is out of bounds. Should be lower than 6"));
      EXPECT_EQ(out, (Neighbors{42, 43}));
      EXPECT_EQ(rng, MersenneTwister64(1));
    }
  }
}

TEST_F(NeighborSelectionTest, IndexWithoutSourceBlocksRejectsEveryNode) {
  const AdjacencyIndex no_blocks;
  Neighbors out = {42};
  MersenneTwister64 rng(1);
  EXPECT_EQ(no_blocks.SampleRandomUniform(0, 3, &out, &rng, kNoMaskedEdge),
            absl::InvalidArgumentError(
                "The source node idx 0 is out of bounds. Should be lower than 0"));
  EXPECT_EQ(out, (Neighbors{42}));
}

TEST_F(NeighborSelectionTest, TimestampCheckComesBeforeRangeCheck) {
  const absl::Status first_error = absl::FailedPreconditionError(
      "Cannot use SampleFirst when timestamps are available. Use SampleFirstWithTimestamp "
      "instead.");
  const absl::Status uniform_error = absl::FailedPreconditionError(
      "Cannot use SampleRandomUniform when timestamps are available. Use "
      "SampleRandomUniformWithTimestamp instead.");
  for (uint64_t node : {uint64_t{0}, kNumNodes, kAllOnes}) {
    SCOPED_TRACE(node);
    Neighbors out = {42};
    MersenneTwister64 rng(1);
    EXPECT_EQ(timed_.SampleFirst(node, 3, &out, kNoMaskedEdge), first_error);
    EXPECT_EQ(timed_.SampleRandomUniform(node, 3, &out, &rng, kNoMaskedEdge), uniform_error);
    DrawnNeighbors drawn;
    EXPECT_EQ(timed_.DrawRandomUniform(node, 3, &rng, &drawn), uniform_error);
    EXPECT_EQ(out, (Neighbors{42}));
  }
}

TEST_F(NeighborSelectionTest, EmptyNodeOrZeroPicksGiveNothingWithoutDraws) {
  for (const Call& call : AllCalls()) {
    for (auto [node, n] : {std::pair<uint64_t, uint64_t>{1, 5}, {1, 0}, {0, 0}, {2, 0}}) {
      SCOPED_TRACE(call.name + " node " + std::to_string(node) + " n " + std::to_string(n));
      Neighbors out = {42};
      MersenneTwister64 rng(1);
      EXPECT_TRUE(call.method(*call.index, node, n, &out, &rng).ok());
      EXPECT_TRUE(out.empty());
      EXPECT_EQ(rng, MersenneTwister64(1));
    }
  }
  // A mask needs edge indexes only when there is an entry it could hit.
  Neighbors out = {42};
  MersenneTwister64 rng(1);
  EXPECT_TRUE(plain_.SampleRandomUniform(1, 5, &out, &rng, /*masked_edge_idx=*/3).ok());
  EXPECT_TRUE(out.empty());
}

TEST_F(NeighborSelectionTest, EnoughPicksGiveWholeBlockInOrderWithoutDraws) {
  for (const Call& call : AllCalls()) {
    for (uint64_t node = 0; node < kNumNodes; ++node) {
      const uint64_t degree = call.index->Degree(node);
      for (uint64_t n : {degree, degree + 1, kAllOnes}) {
        SCOPED_TRACE(call.name + " node " + std::to_string(node) + " n " + std::to_string(n));
        Neighbors out = {42};
        MersenneTwister64 rng(1);
        ASSERT_TRUE(call.method(*call.index, node, n, &out, &rng).ok());
        // The fixture's masked calls mask edge 110, the only entry of node 3.
        const bool masked = call.name.ends_with("masked") && call.index->has_edge_idxs();
        EXPECT_EQ(out, masked && node == 3 ? Neighbors{} : Block(*call.index, node));
        EXPECT_EQ(rng, MersenneTwister64(1));
      }
    }
  }
}

TEST_F(NeighborSelectionTest, EnoughPicksSkipOnlyTheMaskedEntry) {
  for (uint64_t mask : {uint64_t{0}, uint64_t{4}, uint64_t{9}}) {
    SCOPED_TRACE(mask);
    Neighbors expected = Block(with_edge_idxs_, 0);
    expected.erase(expected.begin() + mask);
    for (const Method& method : {First(mask), RandomUniform(mask)}) {
      for (uint64_t n : {uint64_t{9}, uint64_t{10}, kAllOnes}) {
        Neighbors out;
        MersenneTwister64 rng(1);
        ASSERT_TRUE(method(with_edge_idxs_, 0, n, &out, &rng).ok());
        EXPECT_EQ(out, expected);
        EXPECT_EQ(rng, MersenneTwister64(1));
      }
    }
  }
}

TEST_F(NeighborSelectionTest, SampleFirstTakesThePrefixAfterTheMask) {
  struct Case {
    const char* name;
    bool with_edge_idxs;
    uint64_t node;
    uint64_t n;
    uint64_t mask;
    Neighbors expected;
  };
  const Case kCases[] = {
      {"no mask", true, 0, 3, kNoMaskedEdge, {10, 11, 12}},
      {"mask inside the prefix is skipped", true, 0, 3, 1, {10, 12, 13}},
      {"mask after the prefix changes nothing", true, 0, 3, 5, {10, 11, 12}},
      {"mask of another node changes nothing", true, 0, 3, 110, {10, 11, 12}},
      {"mask ignored without edge idxs", false, 0, 3, 1, {10, 11, 12}},
      {"only entry masked", true, 3, 5, 110, {}},
      {"duplicates are separate entries", true, 5, 2, kNoMaskedEdge, {3, 3}},
      {"masking one duplicate keeps the other", true, 5, 2, 117, {3, 5}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const AdjacencyIndex& index = c.with_edge_idxs ? with_edge_idxs_ : plain_;
    Neighbors out = {42};
    ASSERT_TRUE(index.SampleFirst(c.node, c.n, &out, c.mask).ok());
    EXPECT_EQ(out, c.expected);
  }
}

TEST_F(NeighborSelectionTest, MaskWithoutEdgeIdxsFailsAndEmptiesOutput) {
  Neighbors out = {42};
  MersenneTwister64 rng(1);
  EXPECT_EQ(plain_.SampleRandomUniform(0, 3, &out, &rng, /*masked_edge_idx=*/0),
            absl::InvalidArgumentError("Check failed !edge_idxs.empty()"));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(rng, MersenneTwister64(1));
}

// Few picks out of many candidates are drawn position by position: the output
// is exactly the replayed sequence of distinct draws, in draw order.
TEST_F(NeighborSelectionTest, FewPicksUseRejectionSamplingInDrawOrder) {
  struct Case {
    const char* name;
    uint64_t node;
    uint64_t n;
    uint64_t mask;
  };
  constexpr Case kCases[] = {
      {"3 of 10", 0, 3, kNoMaskedEdge},
      {"15 of 100", 2, 15, kNoMaskedEdge},
      {"1 of 6", 4, 1, kNoMaskedEdge},
      {"3 of 9 unmasked", 0, 3, 4},
      {"2 of 5 unmasked", 4, 2, 111},
  };
  for (const Case& c : kCases) {
    const Neighbors block = Block(with_edge_idxs_, c.node);
    const uint64_t first_edge_idx = with_edge_idxs_.edge_idxs[with_edge_idxs_.source_blocks[c.node]];
    bool some_unsorted = false;
    for (uint64_t seed = 0; seed < 50; ++seed) {
      SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
      MersenneTwister64 rng(seed);
      MersenneTwister64 replay(seed);
      Neighbors expected;
      std::vector<uint64_t> positions;
      while (positions.size() < c.n) {
        const uint64_t j = UniformUint64(0, block.size() - 1, &replay);
        if (first_edge_idx + j == c.mask) continue;
        if (std::find(positions.begin(), positions.end(), j) != positions.end()) continue;
        positions.push_back(j);
        expected.push_back(block[j]);
      }
      Neighbors out;
      ASSERT_TRUE(with_edge_idxs_.SampleRandomUniform(c.node, c.n, &out, &rng, c.mask).ok());
      EXPECT_EQ(out, expected);
      EXPECT_EQ(rng, replay);
      some_unsorted |= !std::is_sorted(out.begin(), out.end());
    }
    if (c.n > 1) {
      EXPECT_TRUE(some_unsorted) << c.name;
    }
  }
}

// Many picks, or picks of at least half the block, walk the block once: the
// output keeps block order and each generator output decides two entries.
TEST_F(NeighborSelectionTest, ManyPicksUseSelectionSamplingInBlockOrder) {
  struct Case {
    const char* name;
    uint64_t node;
    uint64_t n;
  };
  constexpr Case kCases[] = {
      {"5 of 10", 0, 5}, {"9 of 10", 0, 9}, {"16 of 100", 2, 16}, {"3 of 6", 4, 3},
      {"2 of 3 with a duplicate", 5, 2},
  };
  for (const AdjacencyIndex* index : {&plain_, &with_edge_idxs_}) {
    for (const Case& c : kCases) {
      const uint64_t degree = index->Degree(c.node);
      const Neighbors block = Block(*index, c.node);
      for (uint64_t seed = 0; seed < 50; ++seed) {
        SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
        MersenneTwister64 rng(seed);
        Neighbors out;
        ASSERT_TRUE(index->SampleRandomUniform(c.node, c.n, &out, &rng, kNoMaskedEdge).ok());
        ASSERT_EQ(out.size(), c.n);
        EXPECT_TRUE(std::includes(block.begin(), block.end(), out.begin(), out.end()));
        EXPECT_LE(OutputsUsed(MersenneTwister64(seed), rng, degree), (degree + 1) / 2);
      }
    }
  }
}

// With a mask in the block and more than a few picks, the unmasked entries go
// through a reservoir: the first n fill it, later ones replace a random slot.
TEST_F(NeighborSelectionTest, ManyPicksWithMaskUseReservoirSampling) {
  struct Case {
    const char* name;
    uint64_t node;
    uint64_t n;
    uint64_t mask;
  };
  constexpr Case kCases[] = {
      {"5 of 9 unmasked", 0, 5, 3},
      {"16 of 99 unmasked", 2, 16, 60},
      {"3 of 5 unmasked", 4, 3, 116},
      // Half of the unmasked entries, though fewer than half of the block.
      {"1 of 2 unmasked", 5, 1, 117},
  };
  for (const Case& c : kCases) {
    const Neighbors block = Block(with_edge_idxs_, c.node);
    const uint64_t first_edge_idx = with_edge_idxs_.edge_idxs[with_edge_idxs_.source_blocks[c.node]];
    bool some_unsorted = false;
    for (uint64_t seed = 0; seed < 50; ++seed) {
      SCOPED_TRACE(std::string(c.name) + " seed " + std::to_string(seed));
      MersenneTwister64 rng(seed);
      MersenneTwister64 replay(seed);
      Neighbors expected;
      uint64_t rank = 0;
      for (uint64_t j = 0; j < block.size(); ++j) {
        if (first_edge_idx + j == c.mask) continue;
        if (expected.size() < c.n) {
          expected.push_back(block[j]);
        } else if (const uint64_t slot = UniformUint64(0, rank, &replay); slot < c.n) {
          expected[slot] = block[j];
        }
        ++rank;
      }
      Neighbors out;
      ASSERT_TRUE(with_edge_idxs_.SampleRandomUniform(c.node, c.n, &out, &rng, c.mask).ok());
      EXPECT_EQ(out, expected);
      EXPECT_EQ(rng, replay);
      some_unsorted |= !std::is_sorted(out.begin(), out.end());
    }
    if (c.n > 1) {
      EXPECT_TRUE(some_unsorted) << c.name;
    }
  }
}

TEST_F(NeighborSelectionTest, MaskOfAnotherNodeBehavesAsNoMask) {
  for (uint64_t n : {3, 5, 9}) {
    for (uint64_t seed = 0; seed < 20; ++seed) {
      SCOPED_TRACE("n " + std::to_string(n) + " seed " + std::to_string(seed));
      MersenneTwister64 masked_rng(seed);
      MersenneTwister64 unmasked_rng(seed);
      Neighbors masked, unmasked;
      ASSERT_TRUE(with_edge_idxs_.SampleRandomUniform(0, n, &masked, &masked_rng, 110).ok());
      ASSERT_TRUE(
          with_edge_idxs_.SampleRandomUniform(0, n, &unmasked, &unmasked_rng, kNoMaskedEdge).ok());
      EXPECT_EQ(masked, unmasked);
      EXPECT_EQ(masked_rng, unmasked_rng);
    }
  }
}

TEST_F(NeighborSelectionTest, SameGeneratorStateGivesSameResult) {
  for (const Call& call : AllCalls()) {
    for (uint64_t node : {0, 2, 4, 5}) {
      for (uint64_t n : {1, 2, 3, 5, 16}) {
        SCOPED_TRACE(call.name + " node " + std::to_string(node) + " n " + std::to_string(n));
        MersenneTwister64 rng(99);
        for (uint64_t i = 0; i < node * 7 + n; ++i) rng();  // a state that is not a fresh seed
        MersenneTwister64 again = rng;
        Neighbors out, out_again = {42};
        ASSERT_TRUE(call.method(*call.index, node, n, &out, &rng).ok());
        ASSERT_TRUE(call.method(*call.index, node, n, &out_again, &again).ok());
        EXPECT_EQ(out, out_again);
        EXPECT_EQ(rng, again);
      }
    }
  }
}

// Every path (whole block, rejection, selection) and both widths; one
// DrawnNeighbors reused from call to call, as the samplers reuse theirs.
TEST_F(NeighborSelectionTest, DrawingAheadSelectsAsSampleRandomUniform) {
  const AdjacencyIndex compact = CompactTwin(plain_);
  DrawnNeighbors drawn;
  for (const AdjacencyIndex* index : {&plain_, &with_edge_idxs_, &compact}) {
    for (uint64_t node = 0; node < kNumNodes; ++node) {
      for (uint64_t n : {0, 1, 2, 3, 4, 5, 8, 9, 10, 16, 49, 50, 51, 99, 100}) {
        SCOPED_TRACE("node " + std::to_string(node) + " n " + std::to_string(n));
        MersenneTwister64 rng(7);
        for (uint64_t i = 0; i < node * 5 + n; ++i) rng();  // a state that is not a fresh seed
        MersenneTwister64 drawing_rng = rng;
        Neighbors expected;
        Neighbors out = {42};
        ASSERT_TRUE(index->SampleRandomUniform(node, n, &expected, &rng, kNoMaskedEdge).ok());
        ASSERT_TRUE(index->DrawRandomUniform(node, n, &drawing_rng, &drawn).ok());
        EXPECT_EQ(drawing_rng, rng);
        index->ReadDrawn(drawn, &out);  // appends
        expected.insert(expected.begin(), 42);
        EXPECT_EQ(out, expected);
      }
    }
  }
}

// Every subset (or, for rejection sampling, every ordered draw) comes up
// about equally often; a bias in any path shows as a count far from the
// mean. The seed is fixed, so the test is deterministic.
TEST_F(NeighborSelectionTest, EveryOutcomeIsEquallyLikely) {
  struct Case {
    const char* name;
    const AdjacencyIndex* index;
    uint64_t node;
    uint64_t n;
    Method method;
    bool ordered;              // outcomes in draw order (rejection) or as sets
    uint64_t num_outcomes;
  };
  const Case kCases[] = {
      {"rejection 2 of 6", &with_edge_idxs_, 4, 2, RandomUniform(), true, 30},
      {"selection 3 of 6", &with_edge_idxs_, 4, 3, RandomUniform(), false, 20},
      {"masked rejection 2 of 5", &with_edge_idxs_, 4, 2, RandomUniform(113), true, 20},
      {"reservoir 3 of 5", &with_edge_idxs_, 4, 3, RandomUniform(113), false, 10},
      {"time-bounded 2 of 6", &timed_, 2, 2, RandomUniformWithTimestamp(5), false, 15},
  };
  constexpr int kTrials = 30000;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::map<Neighbors, int> counts;
    MersenneTwister64 rng(2024);
    Neighbors out;
    for (int trial = 0; trial < kTrials; ++trial) {
      ASSERT_TRUE(c.method(*c.index, c.node, c.n, &out, &rng).ok());
      if (!c.ordered) std::sort(out.begin(), out.end());
      ++counts[out];
    }
    EXPECT_EQ(counts.size(), c.num_outcomes);
    const double mean = static_cast<double>(kTrials) / c.num_outcomes;
    for (const auto& [outcome, count] : counts) {
      EXPECT_NEAR(count, mean, 5 * std::sqrt(mean));
    }
  }
}

TEST_F(NeighborSelectionTest, TimestampBoundIsSignedAndInclusive) {
  struct Case {
    const char* name;
    uint64_t node;
    int64_t bound;
    uint64_t n;
    Neighbors expected;
  };
  const Case kCases[] = {
      {"bound at a tie takes both tied entries", 0, 3, 10, {9, 2, 5}},
      {"bound before every entry", 0, 0, 10, {}},
      {"bound at the last entry", 0, 7, 10, {9, 2, 5, 4}},
      {"bound after every entry", 0, std::numeric_limits<int64_t>::max(), 10, {9, 2, 5, 4}},
      {"lowest bound", 0, std::numeric_limits<int64_t>::min(), 10, {}},
      {"fewer picks than eligible: the earliest", 0, 3, 2, {9, 2}},
      {"negative timestamps compare signed", 3, -1, 10, {6}},
      {"negative bound before every entry", 3, -5, 10, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Neighbors out = {42};
    ASSERT_TRUE(timed_.SampleFirstWithTimestamp(c.node, c.bound, c.n, &out).ok());
    EXPECT_EQ(out, c.expected);
    // Random selection of at least all eligible entries returns them in order
    // without drawing.
    if (c.n > c.expected.size()) {
      MersenneTwister64 rng(1);
      ASSERT_TRUE(timed_.SampleRandomUniformWithTimestamp(c.node, c.bound, c.n, &out, &rng).ok());
      EXPECT_EQ(out, c.expected);
      EXPECT_EQ(rng, MersenneTwister64(1));
    }
  }
}

TEST_F(NeighborSelectionTest, TimeBoundedRandomSelectionNeverUsesRejection) {
  // 2 of 10 eligible would take the rejection path without a time bound; here
  // it is selection sampling over the eligible prefix, in block order.
  for (int64_t bound : {5, 9, 100}) {
    const uint64_t eligible = std::min<int64_t>(bound + 1, 10);
    for (uint64_t seed = 0; seed < 50; ++seed) {
      SCOPED_TRACE("bound " + std::to_string(bound) + " seed " + std::to_string(seed));
      MersenneTwister64 rng(seed);
      Neighbors out;
      ASSERT_TRUE(timed_.SampleRandomUniformWithTimestamp(2, bound, 2, &out, &rng).ok());
      ASSERT_EQ(out.size(), 2u);
      EXPECT_LT(out[0], out[1]);
      EXPECT_LT(out[1], 30 + eligible);
      EXPECT_LE(OutputsUsed(MersenneTwister64(seed), rng, eligible), (eligible + 1) / 2);
    }
  }
}

TEST_F(NeighborSelectionTest, TimestampMethodsDelegateWithoutTimestamps) {
  for (const AdjacencyIndex* index : {&plain_, &with_edge_idxs_}) {
    for (uint64_t n : {0, 3, 5, 100}) {
      for (int64_t bound : {std::numeric_limits<int64_t>::min(), int64_t{0}}) {
        SCOPED_TRACE("n " + std::to_string(n) + " bound " + std::to_string(bound));
        Neighbors first, first_bounded;
        ASSERT_TRUE(index->SampleFirst(2, n, &first, kNoMaskedEdge).ok());
        ASSERT_TRUE(index->SampleFirstWithTimestamp(2, bound, n, &first_bounded).ok());
        EXPECT_EQ(first_bounded, first);

        MersenneTwister64 rng(5), bounded_rng(5);
        Neighbors uniform, uniform_bounded;
        ASSERT_TRUE(index->SampleRandomUniform(2, n, &uniform, &rng, kNoMaskedEdge).ok());
        ASSERT_TRUE(
            index->SampleRandomUniformWithTimestamp(2, bound, n, &uniform_bounded, &bounded_rng)
                .ok());
        EXPECT_EQ(uniform_bounded, uniform);
        EXPECT_EQ(bounded_rng, rng);
      }
    }
  }
}

TEST_F(NeighborSelectionTest, MaskedEntryIsNeverReturned) {
  for (uint64_t mask = 111; mask <= 116; ++mask) {
    const uint64_t masked_target = 20 + (mask - 111);
    for (uint64_t n : {1, 2, 3, 4}) {
      for (uint64_t seed = 0; seed < 30; ++seed) {
        SCOPED_TRACE("mask " + std::to_string(mask) + " n " + std::to_string(n));
        MersenneTwister64 rng(seed);
        Neighbors out;
        ASSERT_TRUE(with_edge_idxs_.SampleRandomUniform(4, n, &out, &rng, mask).ok());
        EXPECT_EQ(out.size(), n);
        EXPECT_EQ(std::count(out.begin(), out.end(), masked_target), 0);
        Neighbors distinct = out;
        std::sort(distinct.begin(), distinct.end());
        EXPECT_EQ(std::adjacent_find(distinct.begin(), distinct.end()), distinct.end());
      }
    }
  }
}

TEST_F(NeighborSelectionTest, PairedIndexSelectsAsTheSeparateOne) {
  for (const Call& call : AllCalls()) {
    const AdjacencyIndex twins[] = {PairedTwin<uint64_t>(*call.index),
                                    PairedTwin<uint32_t>(*call.index)};
    for (const AdjacencyIndex& twin : twins) {
      ASSERT_TRUE(twin.edge_idxs_beside_targets());
      for (uint64_t node = 0; node < kNumNodes; ++node) {
        for (uint64_t n : {uint64_t{0}, uint64_t{1}, uint64_t{3}, uint64_t{8}, kAllOnes}) {
          SCOPED_TRACE(call.name + " node " + std::to_string(node) + " n " + std::to_string(n) +
                       (twin.target_node_idxs.compact() ? " narrow" : " wide"));
          Neighbors expected, got;
          MersenneTwister64 expected_rng(node + n), rng(node + n);
          ASSERT_TRUE(call.method(*call.index, node, n, &expected, &expected_rng).ok());
          ASSERT_TRUE(call.method(twin, node, n, &got, &rng).ok());
          EXPECT_EQ(got, expected);
          EXPECT_EQ(rng, expected_rng);
        }
      }
    }
  }
}

TEST_F(NeighborSelectionTest, EdgeIdxsNameEachSelectedEntry) {
  constexpr int64_t kLate = std::numeric_limits<int64_t>::max();
  using WithEdges = std::function<absl::Status(const AdjacencyIndex&, uint64_t, uint64_t,
                                               Neighbors*, Neighbors*, MersenneTwister64*)>;
  const std::vector<std::pair<std::string, WithEdges>> methods = {
      {"SampleFirst", [](const AdjacencyIndex& index, uint64_t node, uint64_t n, Neighbors* out,
                         Neighbors* edges, MersenneTwister64*) {
         return index.SampleFirst(node, n, out, kNoMaskedEdge, edges);
       }},
      {"SampleRandomUniform",
       [](const AdjacencyIndex& index, uint64_t node, uint64_t n, Neighbors* out,
          Neighbors* edges, MersenneTwister64* rng) {
         return index.SampleRandomUniform(node, n, out, rng, kNoMaskedEdge, edges);
       }},
      {"SampleFirstWithTimestamp",
       [&](const AdjacencyIndex& index, uint64_t node, uint64_t n, Neighbors* out,
           Neighbors* edges, MersenneTwister64*) {
         return index.SampleFirstWithTimestamp(node, kLate, n, out, kNoMaskedEdge, edges);
       }},
      {"SampleRandomUniformWithTimestamp",
       [&](const AdjacencyIndex& index, uint64_t node, uint64_t n, Neighbors* out,
           Neighbors* edges, MersenneTwister64* rng) {
         return index.SampleRandomUniformWithTimestamp(node, kLate, n, out, rng, kNoMaskedEdge,
                                                       edges);
       }},
      {"DrawRandomUniform then ReadDrawn",
       [](const AdjacencyIndex& index, uint64_t node, uint64_t n, Neighbors* out,
          Neighbors* edges, MersenneTwister64* rng) {
         DrawnNeighbors drawn;
         RETURN_IF_ERROR(index.DrawRandomUniform(node, n, rng, &drawn));
         out->clear();
         edges->clear();
         index.ReadDrawn(drawn, out, edges);
         return absl::OkStatus();
       }},
  };
  const AdjacencyIndex indexes[] = {with_edge_idxs_, PairedTwin<uint32_t>(with_edge_idxs_),
                                    PairedTwin<uint64_t>(timed_)};
  for (const AdjacencyIndex& index : indexes) {
    for (const auto& [name, method] : methods) {
      if (index.has_timestamps() && !name.ends_with("Timestamp")) continue;
      for (uint64_t node = 0; node < kNumNodes; ++node) {
        for (uint64_t n : {uint64_t{1}, uint64_t{3}, uint64_t{40}, kAllOnes}) {
          SCOPED_TRACE(name + " node " + std::to_string(node) + " n " + std::to_string(n));
          Neighbors neighbors, edges;
          MersenneTwister64 rng(n);
          ASSERT_TRUE(method(index, node, n, &neighbors, &edges, &rng).ok());
          ASSERT_EQ(edges.size(), neighbors.size());
          std::vector<std::pair<uint64_t, uint64_t>> block, picked;
          for (uint64_t p = index.source_blocks[node]; p < index.source_blocks[node + 1]; ++p) {
            block.emplace_back(index.target_node_idxs[p], index.edge_idxs[p]);
          }
          for (size_t k = 0; k < edges.size(); ++k) picked.emplace_back(neighbors[k], edges[k]);
          std::sort(block.begin(), block.end());
          std::sort(picked.begin(), picked.end());
          EXPECT_TRUE(std::includes(block.begin(), block.end(), picked.begin(), picked.end()));
          EXPECT_EQ(std::adjacent_find(picked.begin(), picked.end()), picked.end());
        }
      }
    }
  }
}

TEST_F(NeighborSelectionTest, MaskHoldsUnderATimeBound) {
  // Node 0 of the timed graph: 9, 2, 5, 4 at times 1, 3, 3, 7, edge idxs
  // 1000 .. 1003. Bounded by 3 and masking 1002 (target 5), only 9 and 2
  // remain, whatever is drawn.
  const AdjacencyIndex index = PairedTwin<uint32_t>(timed_);
  for (uint64_t seed = 0; seed < 50; ++seed) {
    Neighbors neighbors, edges;
    MersenneTwister64 rng(seed);
    ASSERT_TRUE(index.SampleRandomUniformWithTimestamp(0, 3, 1 + seed % 3, &neighbors, &rng,
                                                       1002, &edges)
                    .ok());
    std::sort(edges.begin(), edges.end());
    const Neighbors allowed = {1000, 1001};
    EXPECT_TRUE(std::includes(allowed.begin(), allowed.end(), edges.begin(), edges.end()));
    EXPECT_EQ(neighbors.size(), std::min<uint64_t>(1 + seed % 3, 2));
  }
  Neighbors first, edges;
  ASSERT_TRUE(index.SampleFirstWithTimestamp(0, 3, 5, &first, 1002, &edges).ok());
  EXPECT_EQ(first, (Neighbors{9, 2}));
  EXPECT_EQ(edges, (Neighbors{1000, 1001}));
}

}  // namespace
}  // namespace vorl::sampling::in_memory_sampler
