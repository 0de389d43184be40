// KeyedRng: a small 64-bit generator whose stream is a pure function of a
// key of three words, for draws that must not depend on which thread makes
// them or in which order.
//
// A shared batch draws the neighbours of every frontier node from a stream
// keyed by (one draw of the call from the sampler's main generator, plan
// step, node index), so a batch is the same whatever the number of workers
// and however the frontier is split between them. Seeding a Mersenne
// Twister per node would cost more than the draws (its state is 312 words);
// this generator's state is one word, set up by two mixing rounds.
//
// The stream is the SplitMix64 sequence (a Weyl sequence with step
// 0x9e3779b97f4a7c15 passed through a 64-bit finaliser), started from a mix
// of the key. Outputs cover the full 64-bit range, as UniformUint64 needs.
//
// Not thread-safe; cheap to copy. Satisfies the parts of
// UniformRandomBitGenerator that selection uses.
//
//   KeyedRng rng(call_key, step_idx, node_idx);
//   uint64_t pos = UniformUint64(0, degree - 1, &rng);
#ifndef VORL_SRC_SAMPLING_KEYED_RNG_H_
#define VORL_SRC_SAMPLING_KEYED_RNG_H_

#include <cstdint>

namespace vorl::sampling::in_memory_sampler {

class KeyedRng {
 public:
  using result_type = uint64_t;
  static constexpr uint64_t min() { return 0; }
  static constexpr uint64_t max() { return ~uint64_t{0}; }

  KeyedRng(uint64_t key, uint64_t a, uint64_t b)
      : state_(Mix(key ^ Mix(a + kGolden * (Mix(b) | 1)))) {}

  uint64_t operator()() {
    state_ += kGolden;
    return Mix(state_);
  }

 private:
  static constexpr uint64_t kGolden = 0x9e3779b97f4a7c15ULL;

  static uint64_t Mix(uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }

  uint64_t state_;
};

}  // namespace vorl::sampling::in_memory_sampler

#endif  // VORL_SRC_SAMPLING_KEYED_RNG_H_
