// MersenneTwister64: the 64-bit Mersenne Twister (MT19937-64), output for
// output the same stream as std::mt19937_64, made cheap to reseed.
//
// Every seed of a sampling call gets a generator of its own, seeded afresh,
// and draws a few hundred numbers from it at most: one regeneration of the
// 312-word state per seed, not the occasional one that std::mt19937_64 is
// written for. The standard library regenerates with a branch on the low bit
// of every word, which is a coin flip the processor mispredicts half the
// time; that alone cost more than all the draws of a seed. Here the
// regeneration is branch-free and written as three loops whose iterations
// are independent (the recurrence reaches 156 words back), which the
// compiler vectorises.
//
// Guarantees: after seed(s) (or construction with s), the outputs equal
// those of std::mt19937_64(s), for any number of draws. Not thread-safe;
// copyable, and two generators compare equal when they will give the same
// outputs from here on.
//
//   MersenneTwister64 rng(task_seed);
//   uint64_t pos = UniformUint64(0, degree - 1, &rng);
#ifndef VORL_SRC_SAMPLING_MERSENNE_TWISTER_H_
#define VORL_SRC_SAMPLING_MERSENNE_TWISTER_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace vorl::sampling::in_memory_sampler {

class MersenneTwister64 {
 public:
  using result_type = uint64_t;
  static constexpr uint64_t min() { return 0; }
  static constexpr uint64_t max() { return ~uint64_t{0}; }
  /// The seed std::mt19937_64 uses when given none.
  static constexpr uint64_t kDefaultSeed = 5489u;

  explicit MersenneTwister64(uint64_t seed_value = kDefaultSeed) { seed(seed_value); }

  /// Restarts the stream from `seed_value`, as std::mt19937_64::seed does.
  void seed(uint64_t seed_value) {
    uint64_t word = seed_value;
    state_[0] = word;
    for (size_t i = 1; i < kWords; ++i) state_[i] = word = NextSeedWord(word, i);
    next_ = kWords;
  }

  /// a.seed(seed_a) and b.seed(seed_b) in one go. Seeding is a chain of
  /// kWords dependent multiplies, bound by their latency: two chains
  /// interleaved take little longer than one.
  static void SeedTwo(MersenneTwister64& a, uint64_t seed_a, MersenneTwister64& b,
                      uint64_t seed_b) {
    uint64_t word_a = seed_a;
    uint64_t word_b = seed_b;
    a.state_[0] = word_a;
    b.state_[0] = word_b;
    for (size_t i = 1; i < kWords; ++i) {
      word_a = NextSeedWord(word_a, i);
      word_b = NextSeedWord(word_b, i);
      a.state_[i] = word_a;
      b.state_[i] = word_b;
    }
    a.next_ = kWords;
    b.next_ = kWords;
  }

  uint64_t operator()() {
    if (next_ >= kWords) Regenerate();
    uint64_t y = state_[next_++];
    y ^= (y >> 29) & 0x5555555555555555ULL;
    y ^= (y << 17) & 0x71D67FFFEDA60000ULL;
    y ^= (y << 37) & 0xFFF7EEE000000000ULL;
    return y ^ (y >> 43);
  }

  friend bool operator==(const MersenneTwister64& a, const MersenneTwister64& b) {
    return a.next_ == b.next_ && std::equal(a.state_, a.state_ + kWords, b.state_);
  }
  friend bool operator!=(const MersenneTwister64& a, const MersenneTwister64& b) {
    return !(a == b);
  }

 private:
  static constexpr size_t kWords = 312;  ///< State size n.
  static constexpr size_t kShift = 156;  ///< Middle distance m.
  static constexpr uint64_t kInitMultiplier = 6364136223846793005ULL;

  // Word i of a freshly seeded state, from word i - 1.
  static uint64_t NextSeedWord(uint64_t previous, size_t i) {
    return kInitMultiplier * (previous ^ (previous >> 62)) + i;
  }

  // The new value of a word from the word itself, the one after it and the
  // one kShift further on, with the twist matrix applied by a mask instead
  // of a branch.
  static uint64_t Twist(uint64_t word, uint64_t next, uint64_t far) {
    const uint64_t x = (word & 0xFFFFFFFF80000000ULL) | (next & 0x7FFFFFFFULL);
    return far ^ (x >> 1) ^ ((0 - (x & 1)) & 0xB5026F5AA96619E9ULL);
  }

  void Regenerate() {
    // The first kWords - kShift words read words not yet regenerated; the
    // rest read words that the first loop already regenerated. The last word
    // wraps around to the first.
    for (size_t i = 0; i < kWords - kShift; ++i) {
      state_[i] = Twist(state_[i], state_[i + 1], state_[i + kShift]);
    }
    for (size_t i = kWords - kShift; i < kWords - 1; ++i) {
      state_[i] = Twist(state_[i], state_[i + 1], state_[i - (kWords - kShift)]);
    }
    state_[kWords - 1] = Twist(state_[kWords - 1], state_[0], state_[kShift - 1]);
    next_ = 0;
  }

  uint64_t state_[kWords];
  /// Index of the next word to temper; kWords when the state is used up.
  size_t next_;
};

}  // namespace vorl::sampling::in_memory_sampler

#endif  // VORL_SRC_SAMPLING_MERSENNE_TWISTER_H_
