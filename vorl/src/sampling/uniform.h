// UniformUint64: a uniform integer in a closed range, drawn from a 64-bit
// Mersenne Twister by a fixed rule.
//
// Samplers must give the same result for the same generator state on every
// platform and standard library, so they cannot use
// std::uniform_int_distribution (whose algorithm is unspecified). This draw is
// Lemire's multiply-and-reject method: the 128-bit product of one generator
// output and the range size has the result in its high word; outputs whose low
// word falls in the small biased zone are rejected.
//
// Guarantees: the result is uniform in [lo, hi]; one generator output is used,
// plus one per rejection (a rejection happens with probability < R / 2^64).
// Requires lo <= hi. Thread safety: advances `rng`, which the caller owns.
//
//   std::mt19937_64 rng(seed);
//   uint64_t pos = UniformUint64(0, degree - 1, &rng);
#ifndef VORL_SRC_SAMPLING_UNIFORM_H_
#define VORL_SRC_SAMPLING_UNIFORM_H_

#include <cstdint>
#include <random>

namespace vorl::sampling::in_memory_sampler {

template <typename Rng>
inline uint64_t UniformUint64(uint64_t lo, uint64_t hi, Rng* rng) {
  static_assert(Rng::min() == 0 && Rng::max() == ~uint64_t{0},
                "the draw relies on full 64-bit generator outputs");
  const uint64_t span = hi - lo;
  if (span == ~uint64_t{0}) return lo + (*rng)();
  const uint64_t range = span + 1;
  unsigned __int128 product = static_cast<unsigned __int128>((*rng)()) * range;
  if (static_cast<uint64_t>(product) < range) {
    // (2^64 - range) mod range, computed in 64 bits as (-range) % range.
    const uint64_t threshold = (0 - range) % range;
    while (static_cast<uint64_t>(product) < threshold) {
      product = static_cast<unsigned __int128>((*rng)()) * range;
    }
  }
  return lo + static_cast<uint64_t>(product >> 64);
}

}  // namespace vorl::sampling::in_memory_sampler

#endif  // VORL_SRC_SAMPLING_UNIFORM_H_
