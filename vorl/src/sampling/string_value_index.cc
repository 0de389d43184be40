/*
 * Numbers strings in one forward pass where a later duplicate overwrites the earlier position, so
 * {"a", "b", "a"} gives a = 2, b = 1.
 */
#include "vorl/src/sampling/string_value_index.h"

namespace vorl::sampling::in_memory_sampler {

absl::flat_hash_map<std::string, int32_t> IndexStringValues(
    absl::Span<const std::string> values) {
  absl::flat_hash_map<std::string, int32_t> index;
  index.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    index.insert_or_assign(values[i], static_cast<int32_t>(i));
  }
  return index;
}

}  // namespace vorl::sampling::in_memory_sampler
