// IndexStringValues: numbers a sequence of strings by position.
//
// The result maps every distinct string of the sequence to the position at
// which it stands; a string that occurs more than once maps to the position
// of its last occurrence, so the map has one entry per distinct string.
// Comparison is byte-wise: strings differing only in case are distinct keys,
// and the empty string is an ordinary key. The sequence is expected to hold
// fewer than 2^31 strings, as positions are stored as int32_t.
//
// Thread safety: a pure function; it reads `values` and nothing else.
//
//   std::vector<std::string> names = {"paper", "author"};
//   absl::flat_hash_map<std::string, int32_t> idx = IndexStringValues(names);
//   // idx["paper"] == 0, idx["author"] == 1
#ifndef VORL_SRC_SAMPLING_STRING_VALUE_INDEX_H_
#define VORL_SRC_SAMPLING_STRING_VALUE_INDEX_H_

#include <cstdint>
#include <string>

#include "absl/container/flat_hash_map.h"
#include "absl/types/span.h"

namespace vorl::sampling::in_memory_sampler {

/// Maps each string of `values` to the position of its last occurrence.
absl::flat_hash_map<std::string, int32_t> IndexStringValues(
    absl::Span<const std::string> values);

}  // namespace vorl::sampling::in_memory_sampler

#endif  // VORL_SRC_SAMPLING_STRING_VALUE_INDEX_H_
