#include "vorl/src/sampling/stored/crc32c.h"

#include <array>
#include <cstring>

namespace vorl::sampling::in_memory_sampler {
namespace {

constexpr uint32_t kPolynomial = 0x82F63B78;  // reflected Castagnoli polynomial

constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t byte = 0; byte < 256; ++byte) {
    uint32_t crc = byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (crc & 1 ? kPolynomial : 0);
    table[byte] = crc;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kTable = MakeTable();

// Both kernels work on the register value (the CRC without its final xor).
uint32_t ExtendWithTable(uint32_t state, const uint8_t* bytes, size_t size) {
  for (size_t i = 0; i < size; ++i) state = (state >> 8) ^ kTable[(state ^ bytes[i]) & 0xFF];
  return state;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) uint32_t ExtendWithInstruction(uint32_t state,
                                                                  const uint8_t* bytes,
                                                                  size_t size) {
  uint64_t wide = state;
  for (; size >= 8; size -= 8, bytes += 8) {
    uint64_t word;
    std::memcpy(&word, bytes, 8);  // unaligned-safe; the file is little-endian like the CPU
    wide = __builtin_ia32_crc32di(wide, word);
  }
  uint32_t narrow = static_cast<uint32_t>(wide);
  for (; size > 0; --size, ++bytes) narrow = __builtin_ia32_crc32qi(narrow, *bytes);
  return narrow;
}

// The same over three lanes of `lane_size` bytes (a multiple of 8) that
// follow one another at `bytes`, in one loop: the instruction takes three
// cycles but a new one can start every cycle, so three independent chains
// keep it busy.
__attribute__((target("sse4.2"))) void ExtendThreeLanes(const uint8_t* bytes, size_t lane_size,
                                                        uint32_t states[3]) {
  uint64_t a = states[0], b = states[1], c = states[2];
  for (size_t i = 0; i < lane_size; i += 8) {
    uint64_t words[3];
    std::memcpy(&words[0], bytes + i, 8);
    std::memcpy(&words[1], bytes + lane_size + i, 8);
    std::memcpy(&words[2], bytes + 2 * lane_size + i, 8);
    a = __builtin_ia32_crc32di(a, words[0]);
    b = __builtin_ia32_crc32di(b, words[1]);
    c = __builtin_ia32_crc32di(c, words[2]);
  }
  states[0] = static_cast<uint32_t>(a);
  states[1] = static_cast<uint32_t>(b);
  states[2] = static_cast<uint32_t>(c);
}

bool HasInstruction() {
  static const bool has = __builtin_cpu_supports("sse4.2");
  return has;
}
#endif

// Product of two polynomials modulo the CRC polynomial, in the reflected
// representation (bit 31 holds x^0).
uint32_t MultiplyModP(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  for (uint32_t bit = 1u << 31; bit != 0; bit >>= 1) {
    if (a & bit) product ^= b;
    b = (b >> 1) ^ (b & 1 ? kPolynomial : 0);
  }
  return product;
}

// x^(8 n) modulo the polynomial: the factor that shifts a CRC past n bytes.
uint32_t ShiftBytes(uint64_t n) {
  uint32_t result = 1u << 31;  // x^0
  uint32_t power = 1u << 23;   // x^8, then x^16, x^32, ... by squaring
  for (; n != 0; n >>= 1) {
    if (n & 1) result = MultiplyModP(power, result);
    power = MultiplyModP(power, power);
  }
  return result;
}

}  // namespace

uint32_t Crc32cExtend(uint32_t crc, const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
#if defined(__x86_64__)
  if (HasInstruction()) {
    // Below this size, joining three lanes costs more than it saves.
    constexpr size_t kMinLanesSize = 3 * 1024;
    if (size >= kMinLanesSize) {
      const size_t lane_size = size / 3 / 8 * 8;
      uint32_t states[3] = {~crc, ~0u, ~0u};
      ExtendThreeLanes(bytes, lane_size, states);
      const uint32_t joined =
          Crc32cCombine(Crc32cCombine(~states[0], ~states[1], lane_size), ~states[2], lane_size);
      return ~ExtendWithInstruction(~joined, bytes + 3 * lane_size, size - 3 * lane_size);
    }
    return ~ExtendWithInstruction(~crc, bytes, size);
  }
#endif
  return ~ExtendWithTable(~crc, bytes, size);
}

uint32_t Crc32cExtendPortable(uint32_t crc, const void* data, size_t size) {
  return ~ExtendWithTable(~crc, static_cast<const uint8_t*>(data), size);
}

uint32_t Crc32cCombine(uint32_t crc_a, uint32_t crc_b, uint64_t size_b) {
  // Appending B to A multiplies A's remainder by x^(8 |B|); the all-ones
  // initial value and final xor cancel out between the three CRCs.
  return MultiplyModP(ShiftBytes(size_b), crc_a) ^ crc_b;
}

}  // namespace vorl::sampling::in_memory_sampler
