// Ensures that GatherRows:
//  * copies row idxs[i] to slot i for every row size (the fixed sizes with
//    their own loops and the generic one), for padded and negative strides,
//    and for repeated indexes;
//  * gives the same bytes on one thread and on several, for gathers big
//    enough to be split;
//  * rejects a negative index and one equal to the row count, naming the
//    first bad position even when later chunks hold bad indexes too.
#include "vorl/src/features/row_gather.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace vorl::data {
namespace {

// A table whose byte k of row r is (r * 31 + k) mod 251, so every row
// differs from its neighbours, stored `padding` bytes apart beyond the row.
struct TestTable {
  std::vector<std::byte> storage;
  RowTable table;

  TestTable(uint64_t num_rows, uint64_t row_bytes, uint64_t padding, bool reversed) {
    const uint64_t stride = row_bytes + padding;
    storage.resize(num_rows * stride + 1);
    for (uint64_t r = 0; r < num_rows; ++r) {
      const uint64_t slot = reversed ? num_rows - 1 - r : r;
      for (uint64_t k = 0; k < row_bytes; ++k) {
        storage[slot * stride + k] = static_cast<std::byte>((r * 31 + k) % 251);
      }
    }
    const int64_t signed_stride = static_cast<int64_t>(stride);
    table = RowTable{storage.data() + (reversed ? (num_rows - 1) * stride : 0), num_rows,
                     row_bytes, reversed ? -signed_stride : signed_stride};
  }

  std::vector<std::byte> Expected(const std::vector<int64_t>& idxs) const {
    std::vector<std::byte> out;
    for (int64_t r : idxs) {
      for (uint64_t k = 0; k < table.row_bytes; ++k) {
        out.push_back(static_cast<std::byte>((r * 31 + k) % 251));
      }
    }
    return out;
  }
};

Int64View View(const std::vector<int64_t>& idxs) {
  return Int64View{idxs.data(), idxs.size(), 1};
}

TEST(GatherRowsTest, CopiesPickedRowsForEveryRowSizeAndLayout) {
  struct Case {
    const char* name;
    uint64_t row_bytes;
    uint64_t padding;
    bool reversed;
  };
  constexpr Case kCases[] = {
      {"1-byte rows", 1, 0, false},      {"2-byte rows", 2, 0, false},
      {"4-byte rows", 4, 0, false},      {"8-byte rows", 8, 0, false},
      {"12-byte rows", 12, 0, false},    {"16-byte rows", 16, 0, false},
      {"32-byte rows", 32, 0, false},    {"512-byte rows", 512, 0, false},
      {"padded 8-byte rows", 8, 24, false}, {"padded 12-byte rows", 12, 4, false},
      {"negative stride", 8, 0, true},   {"negative padded stride", 20, 3, true},
      {"empty rows", 0, 0, false},
  };
  const std::vector<int64_t> idxs = {5, 0, 39, 5, 17, 38, 1, 5, 20, 21, 22, 23, 2};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const TestTable t(40, c.row_bytes, c.padding, c.reversed);
    std::vector<std::byte> out(idxs.size() * c.row_bytes);
    ASSERT_TRUE(GatherRows(t.table, View(idxs), out.data(), /*num_threads=*/1).ok());
    EXPECT_EQ(out, t.Expected(idxs));
  }
}

TEST(GatherRowsTest, SplitGatherEqualsOneThreadGather) {
  constexpr uint64_t kRowBytes = 100;
  const TestTable t(5000, kRowBytes, 4, false);
  std::vector<int64_t> idxs;
  // Enough rows for several chunks of kMinBytesPerThread.
  for (uint64_t i = 0; i < 4 * kMinBytesPerThread / kRowBytes; ++i) {
    idxs.push_back(static_cast<int64_t>((i * 7919) % 5000));
  }
  for (int num_threads : {2, 3, 8}) {
    SCOPED_TRACE(num_threads);
    // Back to back, each into a buffer freed right after: a worker that
    // wakes after its gather is over must find nothing left to copy (the
    // sanitizer builds see any late write).
    for (int round = 0; round < 20; ++round) {
      std::vector<std::byte> out(idxs.size() * kRowBytes);
      ASSERT_TRUE(GatherRows(t.table, View(idxs), out.data(), num_threads).ok());
      ASSERT_EQ(out, t.Expected(idxs));
    }
  }
}

TEST(GatherRowsTest, OutOfRangeIndexNamesFirstBadPosition) {
  struct Case {
    const char* name;
    uint64_t num_idxs;
    std::vector<std::pair<uint64_t, int64_t>> bad;  // (position, value)
    int num_threads;
    std::string message;
  };
  const TestTable t(50, 1 << 12, 0, false);
  // 1024 rows of 4 KiB: 4 chunks of kMinBytesPerThread when split.
  const Case cases[] = {
      {"negative", 3, {{1, -1}}, 1, "idxs[1] = -1 is out of bounds for 50 rows"},
      {"equal to the row count", 3, {{2, 50}}, 1, "idxs[2] = 50 is out of bounds for 50 rows"},
      {"first of two, one thread", 1024, {{900, 77}, {100, 51}}, 1,
       "idxs[100] = 51 is out of bounds for 50 rows"},
      {"first of two in different chunks", 1024, {{1000, 77}, {300, -5}}, 4,
       "idxs[300] = -5 is out of bounds for 50 rows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int64_t> idxs(c.num_idxs, 3);
    for (const auto& [position, value] : c.bad) idxs[position] = value;
    std::vector<std::byte> out(idxs.size() * t.table.row_bytes);
    const absl::Status status = GatherRows(t.table, View(idxs), out.data(), c.num_threads);
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(status.message(), c.message);
  }
}

TEST(GatherRowsTest, EmptyTableRejectsEveryIndexAndAcceptsNone) {
  const RowTable empty{nullptr, 0, 8, 8};
  const std::vector<int64_t> none;
  EXPECT_TRUE(GatherRows(empty, View(none), nullptr, 2).ok());
  const std::vector<int64_t> zero = {0};
  std::vector<std::byte> out(8);
  EXPECT_EQ(GatherRows(empty, View(zero), out.data(), 2).message(),
            "idxs[0] = 0 is out of bounds for 0 rows");
}

}  // namespace
}  // namespace vorl::data
