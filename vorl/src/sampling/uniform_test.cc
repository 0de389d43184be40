// Ensures that UniformUint64:
//  * maps one generator output x to lo + high word of x * R when no
//    rejection happens, and to lo + x (wrapping) over the full 64-bit range;
//  * rejects exactly the outputs whose low product word is below
//    (2^64 - R) mod R, consuming one more output per rejection;
//  * stays inside [lo, hi].
#include "vorl/src/sampling/uniform.h"

#include <cstdint>
#include <random>

#include "gtest/gtest.h"

namespace vorl::sampling::in_memory_sampler {
namespace {

constexpr uint64_t kMax = ~uint64_t{0};

// The draw rebuilt from the raw output stream, also counting the outputs used.
struct Expected {
  uint64_t value;
  int outputs;
};

Expected ReplayDraw(uint64_t lo, uint64_t hi, std::mt19937_64 raw) {
  if (hi - lo == kMax) return {lo + raw(), 1};
  const unsigned __int128 range = static_cast<unsigned __int128>(hi - lo) + 1;
  const unsigned __int128 threshold = ((static_cast<unsigned __int128>(1) << 64) - range) % range;
  int outputs = 0;
  while (true) {
    const unsigned __int128 product = raw() * range;
    ++outputs;
    if (static_cast<uint64_t>(product) >= threshold) {
      return {lo + static_cast<uint64_t>(product >> 64), outputs};
    }
  }
}

TEST(UniformUint64Test, MatchesMultiplyAndRejectRuleOnTheRawStream) {
  struct Case {
    const char* name;
    uint64_t lo;
    uint64_t hi;
  };
  constexpr Case kCases[] = {
      {"single value", 5, 5},
      {"ten values", 100, 109},
      {"full range", 0, kMax},
      {"all values but one", 1, kMax},
      {"half range plus one rejects often", 0, uint64_t{1} << 63},
      {"top of the range", kMax - 2, kMax},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    int total_rejections = 0;
    for (uint64_t seed = 0; seed < 200; ++seed) {
      std::mt19937_64 rng(seed);
      const Expected expected = ReplayDraw(c.lo, c.hi, rng);
      const uint64_t value = UniformUint64(c.lo, c.hi, &rng);
      EXPECT_EQ(value, expected.value);
      EXPECT_GE(value, c.lo);
      EXPECT_LE(value, c.hi);
      std::mt19937_64 consumed(seed);
      consumed.discard(expected.outputs);
      EXPECT_EQ(rng, consumed) << "seed " << seed;
      total_rejections += expected.outputs - 1;
    }
    if (c.hi - c.lo == uint64_t{1} << 63) {
      EXPECT_GT(total_rejections, 50);
    }
  }
}

}  // namespace
}  // namespace vorl::sampling::in_memory_sampler
