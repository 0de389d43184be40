// Ensures:
//  * Crc32cExtend gives the published CRC-32C check values;
//  * the instruction path and the table path agree on every length and
//    alignment (the instruction path handles 8 bytes at a time plus a tail,
//    and long buffers in three lanes that it joins);
//  * extending in pieces and combining pieces both give the one-shot value.
#include "vorl/src/sampling/stored/crc32c.h"

#include <cstdint>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace vorl::sampling::in_memory_sampler {
namespace {

TEST(Crc32cTest, GivesThePublishedCheckValues) {
  std::vector<uint8_t> ascending(32);
  std::iota(ascending.begin(), ascending.end(), 0);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    uint32_t crc;
  };
  const std::string digits = "123456789";
  const Case kCases[] = {
      {"empty", {}, 0x00000000},
      {"digits", {digits.begin(), digits.end()}, 0xE3069283},
      {"32 zeros", std::vector<uint8_t>(32, 0x00), 0x8A9136AA},
      {"32 ones", std::vector<uint8_t>(32, 0xFF), 0x62A8AB43},
      {"0 to 31", ascending, 0x46DD794E},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Crc32cExtend(0, c.bytes.data(), c.bytes.size()), c.crc);
    EXPECT_EQ(Crc32cExtendPortable(0, c.bytes.data(), c.bytes.size()), c.crc);
  }
}

TEST(Crc32cTest, PiecesExtendAndCombineToTheWholeValue) {
  std::mt19937_64 rng(7);
  std::vector<uint8_t> bytes(10000);
  for (uint8_t& byte : bytes) byte = static_cast<uint8_t>(rng());
  for (size_t begin : {0, 1, 3, 8}) {
    // Sizes on both sides of the one where three lanes are used.
    for (size_t size : {0, 1, 7, 8, 9, 63, 64, 65, 500, 3071, 3072, 3073, 3095, 9000}) {
      SCOPED_TRACE(testing::Message() << "begin " << begin << ", size " << size);
      const uint8_t* data = bytes.data() + begin;
      const uint32_t whole = Crc32cExtendPortable(0, data, size);
      EXPECT_EQ(Crc32cExtend(0, data, size), whole);
      for (size_t cut : {size_t{0}, size / 3, size}) {
        const uint32_t head = Crc32cExtend(0, data, cut);
        const uint32_t tail = Crc32cExtend(0, data + cut, size - cut);
        EXPECT_EQ(Crc32cExtend(head, data + cut, size - cut), whole);
        EXPECT_EQ(Crc32cCombine(head, tail, size - cut), whole);
      }
    }
  }
}

}  // namespace
}  // namespace vorl::sampling::in_memory_sampler
