// Ensures that BuildAdjacencyIndex and the factories of AdjacencyIndex:
//  * give the same index whatever the memory layout of the input rows and
//    timestamps (row-major, column-major, strided, negative stride);
//  * order every block by target, or by (timestamp, target) with signed
//    timestamps, record each edge's column with populate_edge_idxs (also
//    when reversed), and keep duplicates and self loops as entries;
//  * swap rows and node counts together when reversed;
//  * report the first invalid column, source before target, with the fixed
//    messages, and refuse timestamps with edge indexes before reading edges;
//  * agree with CreateFromEdgeList on larger skewed graphs;
//  * print the first ten values of each array in ToString.
#include "vorl/src/sampling/adjacency_index.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"

namespace vorl::sampling::in_memory_sampler {
namespace {

using Values = std::vector<int64_t>;
using Unsigned = std::vector<uint64_t>;

// The values of a column, whatever its width.
Unsigned ValuesOf(const IndexColumn& column) {
  // Reads go through operator[], so 32-bit and 64-bit columns both come out as uint64_t and can be
  // compared without regard to how an index stores them.
  Unsigned values(column.size());
  for (size_t i = 0; i < column.size(); ++i) values[i] = column[i];
  return values;
}

// As a node count this is the value for which count + 1, the number of block starts, wraps to 0.
constexpr uint64_t kAllOnes = ~uint64_t{0};

// A 2 x E adjacency array plus a timestamp row, stored in one of the layouts
// NumPy can hand over, and read back through strided views.
struct StoredRows {
  /// Backing memory; views point into it, so it is never copied.
  std::vector<int64_t> storage;
  /// Offsets of element 0 of the source row, target row and timestamps.
  ptrdiff_t offsets[3];
  /// Distance between consecutive elements of a row.
  ptrdiff_t stride;
  /// Number of columns.
  size_t size;

  // The view starts at element 0 of the logical row, which need not be the lowest address: with
  // stride -1 the later elements lie below it. Views are valid only while this object lives.
  Int64View Row(int row) const { return {storage.data() + offsets[row], size, stride}; }
  Int64View sources() const { return Row(0); }
  Int64View targets() const { return Row(1); }
  Int64View timestamps() const { return Row(2); }
};

enum class Layout { kRowMajor, kColumnMajor, kStrided, kNegativeStride };

// Value written into the gaps of the strided layout: a negative node index,
// so reading a gap fails validation.
constexpr int64_t kGap = -1;

// All three rows must have the length of row0, because offsets and loops are derived from it
// alone. Callers that have no use for the third row still pass a filler of that length.
StoredRows Store(Layout layout, const Values& row0, const Values& row1, const Values& times) {
  const size_t e = row0.size();
  const ptrdiff_t n = static_cast<ptrdiff_t>(e);
  const Values* rows[3] = {&row0, &row1, &times};
  StoredRows out{{}, {0, 0, 0}, 1, e};
  switch (layout) {
    case Layout::kRowMajor:
      for (int r = 0; r < 3; ++r) {
        // Rows lie one after another, and the default stride of 1 applies. With 6 edges they start
        // at 0, 6 and 12.
        out.offsets[r] = r * n;
        out.storage.insert(out.storage.end(), rows[r]->begin(), rows[r]->end());
      }
      break;
    case Layout::kColumnMajor:  // (E, 3) array seen transposed
      // Each edge takes three consecutive slots, so source i is at 3i, its target at 3i + 1 and
      // its timestamp at 3i + 2.
      out.stride = 3;
      out.offsets[1] = 1;
      out.offsets[2] = 2;
      for (size_t i = 0; i < e; ++i) {
        for (int r = 0; r < 3; ++r) out.storage.push_back((*rows[r])[i]);
      }
      break;
    case Layout::kStrided:  // every other column of a wider array
      out.stride = 2;
      for (int r = 0; r < 3; ++r) {
        // Each value is followed by a gap, so a row takes 2n slots: with 6 edges the rows start at
        // 0, 12 and 24. In the timestamp row -1 would pass as a timestamp, so there a read gap
        // shows only as a wrong value in the comparison.
        out.offsets[r] = 2 * r * n;
        for (int64_t v : *rows[r]) out.storage.insert(out.storage.end(), {v, kGap});
      }
      break;
    case Layout::kNegativeStride:  // columns stored last to first, read with stride -1
      out.stride = -1;
      for (int r = 0; r < 3; ++r) {
        // Element 0 is the last slot of the row's stretch: with 6 edges the rows start at 5, 11
        // and 17. Storing the values backwards and reading them with stride -1 restores the
        // original order.
        out.offsets[r] = r * n + n - 1;
        out.storage.insert(out.storage.end(), rows[r]->rbegin(), rows[r]->rend());
      }
      break;
  }
  return out;
}

// Shared graph: 4 source nodes (node 3 without edges), 10 target nodes.
//   column:     0  1  2  3   4  5
//   source:     0  2  0  0   2  1
//   target:     5  1  2  9   1  1    (columns 1 and 4 are a duplicate)
//   timestamp:  3  8  3  1  -2  0
const Values kRow0 = {0, 2, 0, 0, 2, 1};
const Values kRow1 = {5, 1, 2, 9, 1, 1};
// Columns 0 and 2 tie at timestamp 3, so their targets 5 and 2 decide the order. The duplicate
// edges carry 8 and -2, so sorting by time puts column 4 before column 1, and a negative value has
// to sort below 0.
const Values kTimes = {3, 8, 3, 1, -2, 0};
constexpr uint64_t kNumSources = 4;
// Target 9 is the highest index allowed and is used by column 3, so the reversed index has 11
// block starts and an edge in its very last block.
constexpr uint64_t kNumTargets = 10;

// The arrays an index must hold. An empty timestamps or edge_idxs is a requirement too: the index
// must then have no such values.
struct Expected {
  Unsigned source_blocks;
  Unsigned target_node_idxs;
  Values timestamps;
  Unsigned edge_idxs;
};

// The index with entries sharing source and target put in edge index order,
// the one order the index leaves free.
AdjacencyIndex WithTiesByEdgeIdx(const AdjacencyIndex& index) {
  // Without edge indexes, entries that tie are identical, so there is nothing to reorder.
  if (!index.has_edge_idxs()) return index;
  const Unsigned blocks = ValuesOf(index.source_blocks);
  const Unsigned targets = ValuesOf(index.target_node_idxs);
  const Unsigned edge_idxs = ValuesOf(index.edge_idxs);
  // The copy leaves timestamps empty, so this helper suits indexes that carry edge indexes without
  // timestamps; the timestamps of one holding both would be missing from the result.
  IndexArrays sorted{{blocks.begin(), blocks.end()},
                     {targets.begin(), targets.end()},
                     {},
                     {edge_idxs.begin(), edge_idxs.end()}};
  // Block s spans positions source_blocks[s] up to but excluding source_blocks[s + 1]. Writing the
  // bound as s + 1 < size also covers an empty array, where size - 1 would wrap around.
  for (size_t s = 0; s + 1 < index.source_blocks.size(); ++s) {
    std::vector<std::pair<uint64_t, uint64_t>> block;
    for (uint64_t p = index.source_blocks[s]; p < index.source_blocks[s + 1]; ++p) {
      block.emplace_back(index.target_node_idxs[p], index.edge_idxs[p]);
    }
    // Pairs compare by target first, then by edge index. In a block already ordered by target only
    // duplicates move: for source 2 of the shared graph, (1, 4), (1, 1) becomes (1, 1), (1, 4).
    std::sort(block.begin(), block.end());
    for (size_t j = 0; j < block.size(); ++j) {
      // Sorted entries go back into the same range of positions, so the copied block starts stay
      // valid.
      sorted.target_node_idxs[index.source_blocks[s] + j] = block[j].first;
      sorted.edge_idxs[index.source_blocks[s] + j] = block[j].second;
    }
  }
  return AdjacencyIndex::FromArrays(std::move(sorted));
}

// Only the actual index has its ties put in order here, so hand-written expectations must list
// duplicates by ascending edge index. The checks are EXPECT, so one mismatching array does not
// hide the state of the others.
void ExpectIndex(const AdjacencyIndex& actual, const Expected& expected) {
  const AdjacencyIndex index = WithTiesByEdgeIdx(actual);
  EXPECT_EQ(ValuesOf(index.source_blocks), expected.source_blocks);
  EXPECT_EQ(ValuesOf(index.target_node_idxs), expected.target_node_idxs);
  EXPECT_EQ(index.timestamps, expected.timestamps);
  EXPECT_EQ(ValuesOf(index.edge_idxs), expected.edge_idxs);
}

// Compares two built indexes. The expected one gets its ties ordered here and the actual one
// inside ExpectIndex, so the two may order duplicates differently and still count as equal.
void ExpectSameIndex(const AdjacencyIndex& actual, const AdjacencyIndex& expected) {
  const AdjacencyIndex normal = WithTiesByEdgeIdx(expected);
  const auto vec = [](auto span) { return std::vector(span.begin(), span.end()); };
  ExpectIndex(actual, {ValuesOf(normal.source_blocks), ValuesOf(normal.target_node_idxs),
                       vec(normal.timestamps), ValuesOf(normal.edge_idxs)});
}

// An index with edge indexes beside its targets holds what the index with
// edge indexes of their own holds (the edge indexes, for an untimed one),
// or what the timed index holds plus each entry's own column (for a timed
// one), at either width of the arrays it was built from.
TEST(BuildIndexWithEdgeIdxsTest, CarriesEachEntrysColumnBesideItsTarget) {
  for (const bool reversed : {false, true}) {
    for (const bool timed : {false, true}) {
      SCOPED_TRACE(absl::StrCat("reversed=", reversed, " timed=", timed));
      const Int64View row0{kRow0.data(), kRow0.size(), 1};
      const Int64View row1{kRow1.data(), kRow1.size(), 1};
      const std::optional<Int64View> times =
          timed ? std::optional(Int64View{kTimes.data(), kTimes.size(), 1}) : std::nullopt;
      const auto beside =
          BuildIndexWithEdgeIdxs(row0, row1, times, reversed, kNumSources, kNumTargets);
      ASSERT_TRUE(beside.ok()) << beside.status();
      EXPECT_TRUE(beside->edge_idxs_beside_targets());
      // Pins the interleaving: the first edge index lies 4 past the first target, within the same
      // run of memory.
      EXPECT_EQ(beside->edge_idxs.AddressOf(0), beside->target_node_idxs.AddressOf(0) + 4);
      // BuildAdjacencyIndex refuses timestamps together with edge indexes, so the timed reference
      // is built without them. The timed edge indexes are therefore checked only by the loop over
      // the entries below.
      const auto reference = BuildAdjacencyIndex(row0, row1, times, reversed, kNumSources,
                                                 kNumTargets, /*populate_edge_idxs=*/!timed);
      ASSERT_TRUE(reference.ok());
      EXPECT_EQ(ValuesOf(beside->source_blocks), ValuesOf(reference->source_blocks));
      EXPECT_EQ(ValuesOf(beside->target_node_idxs), ValuesOf(reference->target_node_idxs));
      EXPECT_EQ(std::vector(beside->timestamps.begin(), beside->timestamps.end()),
                std::vector(reference->timestamps.begin(), reference->timestamps.end()));
      // These values are compared without WithTiesByEdgeIdx, so both builders must also leave
      // duplicate edges in the same order.
      if (!timed) {
        EXPECT_EQ(ValuesOf(beside->edge_idxs), ValuesOf(reference->edge_idxs));
      }
      // Edge indexes count columns of the unreversed input, so a reversed index is checked with
      // the two rows swapped. Its first untimed entry is in block 1 with neighbor 1 and column 5,
      // where kRow1[5] and kRow0[5] are both 1.
      const Values& sources = reversed ? kRow1 : kRow0;
      const Values& targets = reversed ? kRow0 : kRow1;
      for (uint64_t s = 0; s < beside->num_source_nodes(); ++s) {
        for (uint64_t p = beside->source_blocks[s]; p < beside->source_blocks[s + 1]; ++p) {
          const uint64_t column = beside->edge_idxs[p];
          EXPECT_EQ(sources[column], static_cast<int64_t>(s));
          EXPECT_EQ(targets[column], static_cast<int64_t>(beside->target_node_idxs[p]));
          // Columns 1 and 4 have the same source and target, so only their timestamps, 8 and -2,
          // show whether each entry got its own column.
          if (timed) {
            EXPECT_EQ(kTimes[column], beside->timestamps[p]);
          }
        }
      }
    }
  }
}

TEST(BuildAdjacencyIndexTest, EveryLayoutGivesTheHandBuiltIndex) {
  struct Case {
    const char* name;
    bool timestamps;
    bool reversed;
    bool populate_edge_idxs;
    Expected expected;
  };
  // Forward, source 0 owns columns 0, 2 and 3, source 1 column 5 and source 2 columns 1 and 4,
  // which gives the starts 0, 3, 4, 6, 6. Source 0's targets 5, 2, 9 sort to 2, 5, 9, from columns
  // 2, 0, 3. With timestamps they sort as (1, 9), (3, 2), (3, 5). Reversed with timestamps, block
  // 1 sorts as (-2, 2), (0, 1), (8, 2).
  const Case kCases[] = {
      {"forward",
       false,
       false,
       false,
       {{0, 3, 4, 6, 6}, {2, 5, 9, 1, 1, 1}, {}, {}}},
      {"forward, edge idxs",
       false,
       false,
       true,
       {{0, 3, 4, 6, 6}, {2, 5, 9, 1, 1, 1}, {}, {2, 0, 3, 5, 1, 4}}},
      {"forward, timestamps",
       true,
       false,
       false,
       {{0, 3, 4, 6, 6}, {9, 2, 5, 1, 1, 1}, {1, 3, 3, 0, -2, 8}, {}}},
      {"reversed",
       false,
       true,
       false,
       {{0, 0, 3, 4, 4, 4, 5, 5, 5, 5, 6}, {1, 2, 2, 0, 0, 0}, {}, {}}},
      {"reversed, edge idxs are columns of the unreversed array",
       false,
       true,
       true,
       {{0, 0, 3, 4, 4, 4, 5, 5, 5, 5, 6}, {1, 2, 2, 0, 0, 0}, {}, {5, 1, 4, 2, 0, 3}}},
      {"reversed, timestamps",
       true,
       true,
       false,
       {{0, 0, 3, 4, 4, 4, 5, 5, 5, 5, 6}, {2, 1, 2, 0, 0, 0}, {-2, 0, 8, 3, 3, 1}, {}}},
  };
  constexpr std::pair<Layout, const char*> kLayouts[] = {
      {Layout::kRowMajor, "row-major"},
      {Layout::kColumnMajor, "column-major"},
      {Layout::kStrided, "strided"},
      {Layout::kNegativeStride, "negative stride"},
  };
  for (const Case& c : kCases) {
    for (const auto& [layout, layout_name] : kLayouts) {
      SCOPED_TRACE(std::string(c.name) + ", " + layout_name);
      // The views passed to the builder point into rows, so it has to be a named object that
      // outlives the call.
      const StoredRows rows = Store(layout, kRow0, kRow1, kTimes);
      const auto index = BuildAdjacencyIndex(
          rows.sources(), rows.targets(),
          c.timestamps ? std::optional(rows.timestamps()) : std::nullopt, c.reversed,
          kNumSources, kNumTargets, c.populate_edge_idxs);
      // A failed ASSERT leaves the whole test, which keeps the dereference below from running on
      // an error; the remaining cases and layouts are then not run.
      ASSERT_TRUE(index.ok()) << index.status();
      ExpectIndex(*index, c.expected);
    }
  }
}

TEST(BuildAdjacencyIndexTest, BlockOrderDoesNotDependOnColumnOrder) {
  // Edges (0->5, t=3), (0->2, t=3), (0->9, t=1) in every column order.
  Values order = {0, 1, 2};
  const Values targets = {5, 2, 9};
  const Values times = {3, 3, 1};
  // std::next_permutation stops after the highest ordering, so order must start sorted to visit
  // all six. The do-while form includes that starting order itself.
  do {
    SCOPED_TRACE(::testing::PrintToString(order));
    Values row1, row_times;
    // Target and timestamp move together, so each permutation describes the same three edges. With
    // time, 9 comes first at t=1 and the tie at t=3 puts 2 before 5.
    for (int64_t i : order) {
      row1.push_back(targets[i]);
      row_times.push_back(times[i]);
    }
    const StoredRows rows = Store(Layout::kRowMajor, {0, 0, 0}, row1, row_times);
    const auto timed = BuildAdjacencyIndex(rows.sources(), rows.targets(), rows.timestamps(),
                                           false, 1, 10, false);
    ASSERT_TRUE(timed.ok());
    ExpectIndex(*timed, {{0, 3}, {9, 2, 5}, {1, 3, 3}, {}});
    const auto untimed = BuildAdjacencyIndex(rows.sources(), rows.targets(), std::nullopt, false,
                                             1, 10, false);
    ASSERT_TRUE(untimed.ok());
    ExpectIndex(*untimed, {{0, 3}, {2, 5, 9}, {}, {}});
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST(BuildAdjacencyIndexTest, NoEdgesGiveZeroBlocks) {
  // Even zero source nodes need one block start, so the expected array is never empty. Zero
  // timestamps are enough for zero edges.
  for (uint64_t num_sources : {0, 1, 5}) {
    for (bool timestamps : {false, true}) {
      SCOPED_TRACE(::testing::Message() << num_sources << " sources, timestamps " << timestamps);
      const Values none;
      const StoredRows rows = Store(Layout::kRowMajor, none, none, none);
      const auto index =
          BuildAdjacencyIndex(rows.sources(), rows.targets(),
                              timestamps ? std::optional(rows.timestamps()) : std::nullopt,
                              false, num_sources, 3, false);
      ASSERT_TRUE(index.ok());
      ExpectIndex(*index, {Unsigned(num_sources + 1, 0), {}, {}, {}});
    }
  }
}

TEST(BuildAdjacencyIndexTest, ExtraTimestampsAreIgnored) {
  const Values times = {5, 4, 99, 98};  // two more than there are edges
  const Int64View view{times.data(), times.size(), 1};
  const StoredRows rows = Store(Layout::kRowMajor, {0, 0}, {1, 2}, {0, 0});
  // Edge 0->1 takes 5 and edge 0->2 takes 4, so target 2 comes first. The zeros stored in rows are
  // filler; had they been used, the targets would be in the order 1, 2.
  const auto index =
      BuildAdjacencyIndex(rows.sources(), rows.targets(), view, false, 1, 3, false);
  ASSERT_TRUE(index.ok());
  ExpectIndex(*index, {{0, 2}, {2, 1}, {4, 5}, {}});
}

TEST(BuildAdjacencyIndexTest, InvalidInputsFailWithTheirMessage) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* name;
    Values row0;
    Values row1;
    std::optional<Values> times;
    bool reversed;
    uint64_t num_sources;
    uint64_t num_targets;
    bool populate_edge_idxs;
    std::string message;
  };
  // The upper number in a message is exclusive: with 4 sources, index 4 is refused. Validation
  // goes column by column, not row by row, so target 11 in column 5 is reported ahead of source 9
  // in column 9. Reversed, row 1 is the source side and is bounded by the target count, so 7 fails
  // against 7 with a source message.
  const Case kCases[] = {
      {"negative source", {0, -1}, {0, 0}, std::nullopt, false, 4, 10, false,
       "Invalid source node index -1. The node index should be between 0 and 4."},
      {"source at its bound", {4}, {0}, std::nullopt, false, 4, 10, false,
       "Invalid source node index 4. The node index should be between 0 and 4."},
      {"lowest source", {kMin}, {0}, std::nullopt, false, 4, 10, false,
       "Invalid source node index -9223372036854775808. The node index should be between 0 "
       "and 4."},
      {"target at its bound", {0, 1}, {0, 10}, std::nullopt, false, 4, 10, false,
       "Invalid target node index 10. The node index should be between 0 and 10."},
      {"source reported before target of the same column", {0, 7}, {0, 70}, std::nullopt, false,
       4, 10, false, "Invalid source node index 7. The node index should be between 0 and 4."},
      {"first bad column wins", {0, 0, 0, 0, 0, 5, 0, 0, 0, 9}, Values(10, 0), std::nullopt,
       false, 4, 10, false,
       "Invalid source node index 5. The node index should be between 0 and 4."},
      {"first bad column wins across rows", {0, 0, 0, 0, 0, 0, 0, 0, 0, 9},
       {0, 0, 0, 0, 0, 11, 0, 0, 0, 0}, std::nullopt, false, 4, 10, false,
       "Invalid target node index 11. The node index should be between 0 and 10."},
      {"reversed: row 1 bounded by the target count", {0, 0}, {6, 7}, std::nullopt, true, 3, 7,
       false, "Invalid source node index 7. The node index should be between 0 and 7."},
      {"reversed: row 0 bounded by the source count", {0, 3}, {0, 0}, std::nullopt, true, 3, 7,
       false, "Invalid target node index 3. The node index should be between 0 and 3."},
      {"timestamps with edge idxs", {0}, {0}, Values{1}, false, 4, 10, true,
       "Check failed !populate_edge_idxs"},
      {"timestamps with edge idxs, before any edge is read", {-1}, {0}, Values{1}, false, 4, 10,
       true, "Check failed !populate_edge_idxs"},
      {"fewer timestamps than edges", {0, 0}, {0, 0}, Values{1}, false, 4, 10, false,
       "py_timestamps has 1 elements but py_adjacency has 2 edges; every edge needs a "
       "timestamp"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // row0 is passed again only to fill the third row, which must match the others in length. The
    // real timestamps get a view of their own below, so that they can be shorter than the edges.
    const StoredRows rows = Store(Layout::kColumnMajor, c.row0, c.row1, c.row0);
    std::optional<Int64View> times;
    if (c.times.has_value()) times = Int64View{c.times->data(), c.times->size(), 1};
    const auto index = BuildAdjacencyIndex(rows.sources(), rows.targets(), times, c.reversed,
                                           c.num_sources, c.num_targets, c.populate_edge_idxs);
    // Comparing whole statuses checks the code and the exact message, and also fails if the input
    // was accepted.
    EXPECT_EQ(index.status(), absl::InvalidArgumentError(c.message));
  }
}

TEST(BuildAdjacencyIndexTest, ReversedIndexHasOneBlockPerTargetNode) {
  // Both edges end at node 6, the last of 7 targets, so the reversed index has 8 block starts and
  // node 6's block holds the sources 2 and 0, sorted to 0, 2.
  const StoredRows rows = Store(Layout::kRowMajor, {2, 0}, {6, 6}, {0, 0});
  const auto index = BuildAdjacencyIndex(rows.sources(), rows.targets(), std::nullopt,
                                         /*reversed=*/true, 3, 7, false);
  ASSERT_TRUE(index.ok());
  EXPECT_EQ(index->source_blocks.size(), 8u);
  EXPECT_EQ(index->Degree(6), 2u);
  EXPECT_EQ((Unsigned{index->NeighborAt(6, 0), index->NeighborAt(6, 1)}), (Unsigned{0, 2}));
}

TEST(BuildAdjacencyIndexTest, NodeCountWithoutRoomForItsBlocksIsAnAllocationFailure) {
  const StoredRows rows = Store(Layout::kRowMajor, {0}, {0}, {0});
  // A block array needs one start more than there are nodes, and for this count the sum wraps to
  // 0. The count must fail as an allocation and not yield an array of length zero. The single edge
  // 0->0 is valid, so no index error can come first.
  EXPECT_THROW(AdjacencyIndex::CreateEmpty(kAllOnes, 1), std::bad_alloc);
  EXPECT_THROW((void)BuildAdjacencyIndex(rows.sources(), rows.targets(), std::nullopt, false,
                                         kAllOnes, 1, false),
               std::bad_alloc);
  // Reversed, the blocks belong to the target nodes, so here the huge count is the target count.
  EXPECT_THROW((void)BuildAdjacencyIndex(rows.sources(), rows.targets(), std::nullopt,
                                         /*reversed=*/true, 1, kAllOnes, false),
               std::bad_alloc);
}

TEST(AdjacencyIndexTest, CreateEmptyHasOnlyZeroBlocks) {
  for (uint64_t n : {0, 1, 7}) {
    SCOPED_TRACE(n);
    // The target count leaves no trace in the arrays, so the result depends on n alone.
    ExpectIndex(AdjacencyIndex::CreateEmpty(n, /*num_target_nodes=*/100),
                {Unsigned(n + 1, 0), {}, {}, {}});
  }
}

// A skewed graph (a few hubs, many leaves, duplicates, ties in time) built
// once through BuildAdjacencyIndex and once through CreateFromEdgeList, which
// sorts the whole edge list: both must give the same index.
TEST(AdjacencyIndexTest, BuildAgreesWithCreateFromEdgeList) {
  constexpr uint64_t kNodes = 60;
  Values row0, row1, times;
  uint64_t state = 12345;
  const auto next = [&](uint64_t bound) {
    // The fixed seed makes the graph the same in every run, and the uint64_t arithmetic wraps by
    // definition. The shift keeps the top 31 bits, because the low bits of such a generator repeat
    // after short periods.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<int64_t>((state >> 33) % bound);
  };
  for (int i = 0; i < 3000; ++i) {
    const int64_t hub_or_any = next(4) == 0 ? next(kNodes) : next(3);  // 3 hubs get most edges
    row0.push_back(hub_or_any);
    // At most 60 * 30 = 1800 different pairs exist for 3000 edges, so duplicates are certain.
    // Timestamps take the 20 values from -10 to 9, which makes ties in time frequent as well.
    row1.push_back(next(kNodes / 2));
    times.push_back(next(20) - 10);
  }
  const StoredRows rows = Store(Layout::kStrided, row0, row1, times);
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "reversed" : "forward");
    // The edge list has no reversed flag, so the swap of rows is done by hand here, and that of
    // the node counts below. Edge indexes still count the original columns.
    const Values& src = reversed ? row1 : row0;
    const Values& dst = reversed ? row0 : row1;
    const auto s = [&](size_t i) { return static_cast<uint64_t>(src[i]); };
    const auto t = [&](size_t i) { return static_cast<uint64_t>(dst[i]); };
    std::vector<Edge<false, false>> plain;
    std::vector<Edge<true, false>> timed;
    std::vector<Edge<false, true>> with_idxs;
    for (size_t i = 0; i < src.size(); ++i) {
      plain.push_back({s(i), t(i)});
      timed.push_back({s(i), t(i), times[i]});
      with_idxs.push_back({s(i), t(i), i});
    }
    const uint64_t num_sources = reversed ? kNodes / 2 : kNodes;
    const uint64_t num_targets = reversed ? kNodes : kNodes / 2;
    const auto build = [&](std::optional<Int64View> ts, bool populate) {
      // The counts are passed unswapped, since the builder exchanges them itself when reversed.
      // EXPECT is used because ASSERT cannot appear in a function that returns a value.
      auto index = BuildAdjacencyIndex(rows.sources(), rows.targets(), ts, reversed, kNodes,
                                       kNodes / 2, populate);
      EXPECT_TRUE(index.ok()) << index.status();
      return *std::move(index);
    };
    // The builder stores 32-bit entries, the edge-list factory 64-bit ones;
    // both read and print the same.
    const AdjacencyIndex compact = build(std::nullopt, false);
    const AdjacencyIndex wide =
        *AdjacencyIndex::CreateFromEdgeList(std::move(plain), num_sources, num_targets);
    EXPECT_TRUE(compact.source_blocks.compact() && compact.target_node_idxs.compact());
    EXPECT_FALSE(wide.source_blocks.compact() || wide.target_node_idxs.compact());
    EXPECT_EQ(compact.ToString(), wide.ToString());
    for (uint64_t node = 0; node < num_sources; ++node) {
      // Samples every seventh target, such as 0, 7, 14, 21 and 28 of 30 in the forward case;
      // ExpectSameIndex below compares the arrays in full.
      for (uint64_t target = 0; target < num_targets; target += 7) {
        ASSERT_EQ(compact.HasEdge(node, target), wide.HasEdge(node, target));
      }
    }
    ExpectSameIndex(compact, wide);
    // Entries with equal timestamp and target are indistinguishable without edge indexes, so the
    // two arrays must match position by position.
    ExpectSameIndex(build(rows.timestamps(), false),
                    *AdjacencyIndex::CreateFromEdgeList(std::move(timed), num_sources, num_targets));
    ExpectSameIndex(
        build(std::nullopt, true),
        *AdjacencyIndex::CreateFromEdgeList(std::move(with_idxs), num_sources, num_targets));
  }
}

TEST(AdjacencyIndexTest, CreateFromEdgeListKeepsDuplicatesAndSelfLoops) {
  std::vector<Edge<false, true>> edges = {{2, 2, 0}, {0, 1, 1}, {2, 2, 2}, {0, 0, 3}};
  const auto index = AdjacencyIndex::CreateFromEdgeList(std::move(edges), 4, 3);
  ASSERT_TRUE(index.ok());
  // Source 0 sorts to targets 0 and 1, from edges 3 and 1. The self loop 2->2 appears twice, as
  // edges 0 and 2, and the nodes 1 and 3 get empty blocks.
  ExpectIndex(*index, {{0, 2, 2, 4, 4}, {0, 1, 2, 2}, {}, {3, 1, 0, 2}});
}

// The hints are given for nodes that the selection after them checks, so
// they must read nothing outside the arrays for any node index (the
// sanitizer builds catch a read past the block starts).
TEST(AdjacencyIndexTest, PrefetchHintsAcceptAnyNode) {
  std::vector<Edge<false, false>> edges;
  // Node 1's block spans many cache lines, node 2's a few.
  for (uint64_t target = 0; target < 100; ++target) edges.push_back({1, target});
  for (uint64_t target = 0; target < 3; ++target) edges.push_back({2, target});
  const auto index = AdjacencyIndex::CreateFromEdgeList(std::move(edges), 3, 100);
  ASSERT_TRUE(index.ok());
  for (const AdjacencyIndex& hinted :
       {AdjacencyIndex(), AdjacencyIndex::CreateEmpty(2, 2), *index}) {
    // The built index has 3 nodes, so node 3 has a start but no end in the block array. For the
    // maximum value node + 1 wraps to 0, which a bound check written with that sum would let
    // through. The test has no expectations on results: it passes if the calls return.
    for (const uint64_t node : {uint64_t{0}, uint64_t{1}, uint64_t{2}, uint64_t{3},
                                std::numeric_limits<uint64_t>::max()}) {
      hinted.PrefetchBlockStart(node);
      hinted.PrefetchBlock(node);
    }
  }
}

TEST(AdjacencyIndexTest, CopiesShareTheArraysAndKeepThemAlive) {
  // The optional allows the original to be destroyed in mid-test, while the copy is still in use.
  std::optional<AdjacencyIndex> original =
      AdjacencyIndex::FromArrays(IndexArrays{{0, 2, 3}, {1, 2, 0}, {}, {4, 5, 6}});
  const AdjacencyIndex copy = *original;
  EXPECT_EQ(copy.target_node_idxs.AddressOf(0), original->target_node_idxs.AddressOf(0));
  original.reset();
  EXPECT_EQ(copy.ToString(),
            "AdjacencyIndex(source_blocks=(3)[0, 2, 3], target_node_idxs=(3)[1, 2, 0])");
  // ToString prints neither timestamps nor edge indexes, so the edge indexes need a check of their
  // own.
  EXPECT_EQ(ValuesOf(copy.edge_idxs), (Unsigned{4, 5, 6}));

  // The move is made from a second copy, which leaves copy intact for the comparison.
  AdjacencyIndex source = copy;
  const AdjacencyIndex moved = std::move(source);
  EXPECT_EQ(moved.ToString(), copy.ToString());
  // A moved-from index must drop its columns together with its storage; otherwise they would still
  // refer to arrays it no longer keeps alive.
  EXPECT_TRUE(source.source_blocks.empty() && source.target_node_idxs.empty() &&  // NOLINT
              source.edge_idxs.empty() && source.storage == nullptr);
}

TEST(AdjacencyIndexTest, ToStringShowsAtMostTenValuesOfEachArray) {
  struct Case {
    const char* name;
    Unsigned source_blocks;
    Unsigned target_node_idxs;
    std::string text;
  };
  Unsigned twelve(12);
  for (uint64_t i = 0; i < 12; ++i) twelve[i] = i;
  // The number in parentheses is the full size, also when the list is cut. Ten values print
  // completely and the eleventh turns into an ellipsis. Values print as unsigned 64-bit numbers,
  // so all bits set does not come out as -1.
  const Case kCases[] = {
      {"small", {0, 2, 3}, {1, 2, 0},
       "AdjacencyIndex(source_blocks=(3)[0, 2, 3], target_node_idxs=(3)[1, 2, 0])"},
      {"empty", {0}, {}, "AdjacencyIndex(source_blocks=(1)[0], target_node_idxs=(0)[])"},
      {"ten values", Unsigned(10, 0), {},
       "AdjacencyIndex(source_blocks=(10)[0, 0, 0, 0, 0, 0, 0, 0, 0, 0], "
       "target_node_idxs=(0)[])"},
      {"eleven values", Unsigned(11, 0), {},
       "AdjacencyIndex(source_blocks=(11)[0, 0, 0, 0, 0, 0, 0, 0, 0, 0, ...], "
       "target_node_idxs=(0)[])"},
      {"twelve targets", {0, 12}, twelve,
       "AdjacencyIndex(source_blocks=(2)[0, 12], "
       "target_node_idxs=(12)[0, 1, 2, 3, 4, 5, 6, 7, 8, 9, ...])"},
      {"large values", {0, 1}, {kAllOnes},
       "AdjacencyIndex(source_blocks=(2)[0, 1], target_node_idxs=(1)[18446744073709551615])"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const AdjacencyIndex index = AdjacencyIndex::FromArrays(IndexArrays{
        {c.source_blocks.begin(), c.source_blocks.end()},
         {c.target_node_idxs.begin(), c.target_node_idxs.end()},
         /*timestamps=*/{5} /* never printed */,
         {}});
    EXPECT_EQ(index.ToString(), c.text);
  }
}

}  // namespace
}  // namespace vorl::sampling::in_memory_sampler
