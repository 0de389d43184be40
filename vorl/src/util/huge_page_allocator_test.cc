// Ensures that HugePageAllocator:
//  * gives large arrays memory that starts on a huge page and carries the
//    huge-page hint for the whole array, and can be written to its last byte;
//  * serves small arrays from the ordinary allocator;
//  * keeps a vector's contents as it grows from small to large and beyond.
#include "vorl/src/util/huge_page_allocator.h"

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace vorl::util {
namespace {

template <typename T>
using HugeVector = std::vector<T, HugePageAllocator<T>>;

// Whether the mapping that holds `address` carries the huge-page hint, as
// /proc/self/smaps lists it ("hg" among its VmFlags).
bool HasHugePageHint(const void* address) {
  const auto where = reinterpret_cast<uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    uintptr_t begin = 0;
    uintptr_t end = 0;
    char dash = 0;
    std::istringstream range(line);
    if (range >> std::hex >> begin >> dash >> end && dash == '-') {
      inside = begin <= where && where < end;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line.find(" hg") != std::string::npos;
    }
  }
  return false;
}

// Kernels built without transparent huge pages refuse the hint.
bool KernelHasHugePages() {
  return std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled").good();
}

TEST(HugePageAllocatorTest, LargeArraysStartOnAHugePageAndCarryTheHint) {
  // Sizes just at the threshold, between two huge pages, and several pages.
  for (const size_t bytes : {kHugePageBytes, kHugePageBytes + 8, 5 * kHugePageBytes - 8}) {
    SCOPED_TRACE(bytes);
    HugeVector<uint64_t> values(bytes / sizeof(uint64_t), 7);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(values.data()) % kHugePageBytes, 0u);
    if (KernelHasHugePages()) {
      EXPECT_TRUE(HasHugePageHint(values.data()));
      EXPECT_TRUE(HasHugePageHint(&values.back()));
    }
    values.back() = 9;
    EXPECT_EQ(values.front() + values.back(), 16u);
  }
}

TEST(HugePageAllocatorTest, SmallArraysUseTheOrdinaryAllocator) {
  HugeVector<uint64_t> values(1000, 3);
  EXPECT_FALSE(HasHugePageHint(values.data()));
  EXPECT_EQ(values[999], 3u);
}

TEST(HugePageAllocatorTest, GrowingVectorKeepsItsContents) {
  HugeVector<uint32_t> values;
  const uint32_t count = 3 * kHugePageBytes / sizeof(uint32_t);
  for (uint32_t i = 0; i < count; ++i) values.push_back(i * 2654435761u);
  for (uint32_t i = 0; i < count; ++i) ASSERT_EQ(values[i], i * 2654435761u) << i;
  HugeVector<uint32_t> copy = values;
  values.clear();
  values.shrink_to_fit();
  EXPECT_EQ(copy.back(), (count - 1) * 2654435761u);
}

}  // namespace
}  // namespace vorl::util
