// Ensures that MersenneTwister64:
//  * gives the outputs of std::mt19937_64 for the same seed, across several
//    regenerations of the state and for seeds at the edges of the range;
//  * restarts the stream on seed(), whatever it was used for before;
//  * compares equal exactly when the remaining streams are equal.
#include "vorl/src/sampling/mersenne_twister.h"

#include <cstdint>
#include <random>

#include "gtest/gtest.h"

namespace vorl::sampling::in_memory_sampler {
namespace {

TEST(MersenneTwister64Test, MatchesTheStandardGenerator) {
  // 1000 draws cross three regenerations of the 312-word state.
  for (const uint64_t seed : {uint64_t{0}, uint64_t{1}, MersenneTwister64::kDefaultSeed,
                              uint64_t{1} << 63, ~uint64_t{0}, uint64_t{0x9E3779B97F4A7C15}}) {
    SCOPED_TRACE(seed);
    std::mt19937_64 expected(seed);
    MersenneTwister64 rng(seed);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(rng(), expected()) << "draw " << i;
  }
  std::mt19937_64 expected;
  MersenneTwister64 rng;
  EXPECT_EQ(rng(), expected());
}

TEST(MersenneTwister64Test, ReseedingRestartsTheStream) {
  MersenneTwister64 rng(3);
  for (const int used : {0, 1, 311, 312, 313, 700}) {
    SCOPED_TRACE(used);
    for (int i = 0; i < used; ++i) rng();
    rng.seed(42);
    std::mt19937_64 expected(42);
    for (int i = 0; i < 400; ++i) ASSERT_EQ(rng(), expected()) << "draw " << i;
  }
}

TEST(MersenneTwister64Test, SeedingTwoAtOnceSeedsEachAsAlone) {
  MersenneTwister64 a(3);
  MersenneTwister64 b(4);
  a();
  MersenneTwister64::SeedTwo(a, 42, b, ~uint64_t{0});
  EXPECT_EQ(a, MersenneTwister64(42));
  EXPECT_EQ(b, MersenneTwister64(~uint64_t{0}));
}

TEST(MersenneTwister64Test, EqualWhenTheRemainingStreamsAreEqual) {
  MersenneTwister64 a(7);
  MersenneTwister64 b(7);
  EXPECT_EQ(a, b);
  a();
  EXPECT_NE(a, b);
  b();
  EXPECT_EQ(a, b);
  EXPECT_NE(MersenneTwister64(7), MersenneTwister64(8));
}

}  // namespace
}  // namespace vorl::sampling::in_memory_sampler
