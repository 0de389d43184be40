// Ensures that IndexStringValues maps each distinct string to the position of
// its last occurrence, byte-wise (case matters, the empty string is a key).
#include "vorl/src/sampling/string_value_index.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace vorl::sampling::in_memory_sampler {
namespace {

using Index = absl::flat_hash_map<std::string, int32_t>;

TEST(IndexStringValuesTest, MapsEachStringToItsLastPosition) {
  const struct {
    const char* name;
    std::vector<std::string> values;
    Index expected;
  } cases[] = {
      {"empty", {}, {}},
      {"distinct", {"a", "b", "c"}, {{"a", 0}, {"b", 1}, {"c", 2}}},
      {"duplicate keeps last", {"a", "b", "a"}, {{"a", 2}, {"b", 1}}},
      {"empty string is a key", {"", "x"}, {{"", 0}, {"x", 1}}},
      {"case sensitive", {"Paper", "paper", "PAPER"}, {{"Paper", 0}, {"paper", 1}, {"PAPER", 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IndexStringValues(c.values), c.expected);
  }
}

}  // namespace
}  // namespace vorl::sampling::in_memory_sampler
