#include "vorl/src/sampling/stamped_hash_map.h"

#include <cstdint>
#include <random>
#include <unordered_map>

#include "gtest/gtest.h"

namespace vorl::sampling::in_memory_sampler {
namespace {

// Random fills of growing and shrinking sizes, with repeated and dense
// keys, inserted or overwritten, checked entry by entry against
// std::unordered_map; each fill starts
// with Clear(), so entries of earlier (larger) fills must never show through.
TEST(StampedHashMapTest, BehavesLikeAMapAcrossClears) {
  StampedHashMap<uint32_t> map;
  std::mt19937_64 rng(7);
  for (const size_t fill : {0, 1, 15, 16, 17, 300, 5, 1000, 2, 64}) {
    SCOPED_TRACE(fill);
    map.Clear();
    std::unordered_map<uint64_t, uint32_t> expected;
    for (size_t i = 0; i < fill; ++i) {
      // Half the keys dense (collide in the low bits), half anywhere.
      const uint64_t key = i % 2 ? rng() : rng() % (fill + 1);
      const uint32_t value = static_cast<uint32_t>(i);
      if (i % 3 == 2) {
        map.InsertOrAssign(key, value);
        expected[key] = value;
        continue;
      }
      const auto [stored, inserted] = map.TryEmplace(key, value);
      const auto [it, expected_inserted] = expected.try_emplace(key, value);
      EXPECT_EQ(inserted, expected_inserted);
      EXPECT_EQ(stored, it->second);
    }
    EXPECT_EQ(map.size(), expected.size());
    for (const auto& [key, value] : expected) {
      ASSERT_NE(map.Get(key), nullptr);
      EXPECT_EQ(*map.Get(key), value);
    }
    EXPECT_EQ(map.Get(~uint64_t{0}), expected.count(~uint64_t{0}) ? map.Get(~uint64_t{0}) : nullptr);
  }
}

TEST(StampedHashMapTest, InsertReportsOnlyTheFirstOccurrenceOfAKey) {
  StampedHashMap<bool> set;
  EXPECT_TRUE(set.Insert(3));
  EXPECT_FALSE(set.Insert(3));
  set.Clear();
  EXPECT_EQ(set.Get(3), nullptr);
  EXPECT_TRUE(set.Insert(3));
}

}  // namespace
}  // namespace vorl::sampling::in_memory_sampler
