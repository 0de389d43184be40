// CreateSampler: builds a Sampler from the host package's graph, plan and
// schema objects.
//
// Reads the schema, then the plan, resolves the edge set to mask, reads the
// graph's node counts and adjacency arrays (and the timestamp features named
// in `edgeset_timestamp_features`), builds one adjacency index per edge set
// and direction the plan walks, and seeds the sampler. Adjacency and
// timestamp arrays must already be int64: they are read through their
// strides, never copied.
//
// The first problem found ends construction: the partly built sampler is
// destroyed (its workers joined) and the status returned. Runs on the
// calling thread with the interpreter lock held throughout.
#ifndef VORL_SRC_BINDINGS_CREATE_SAMPLER_PY_H_
#define VORL_SRC_BINDINGS_CREATE_SAMPLER_PY_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nanobind/nanobind.h>

#include "absl/status/statusor.h"
#include "vorl/src/sampling/sampler.h"

namespace vorl::sampling::in_memory_sampler {

/// `num_threads` workers (it must fit an int), generator seeded with `seed`
/// (negative: from the system's random device). `edgeset_to_mask` names the
/// edge set whose edges Sample may mask; `edgeset_timestamp_features` maps
/// edge set names to the name of the edge feature holding their timestamps.
/// With `edge_idxs`, every index carries its entries' edge indexes
/// (Sampler::set_carries_edge_idxs). `temporal_strategy` ("uniform" or
/// "last") and `time_window` (none, or >= 0) say how time-bounded
/// selections pick; anything but the defaults needs timestamps. They are
/// checked before anything is read or built. `edgeset_weight_features` maps
/// edge set names to the name of a float32 or float64 edge feature of one
/// finite, non-negative weight per edge, by which their neighbours are then
/// drawn; with `replace`, draws are made with replacement
/// (Sampler::set_replace).
absl::StatusOr<std::unique_ptr<Sampler>> CreateSampler(
    nanobind::handle graph, nanobind::handle plan, bool debug_sampling, uint64_t num_threads,
    int64_t seed, nanobind::handle py_schema, const std::optional<std::string>& edgeset_to_mask,
    const nanobind::dict& edgeset_timestamp_features, bool edge_idxs = false,
    std::string_view temporal_strategy = "uniform",
    std::optional<int64_t> time_window = std::nullopt,
    const nanobind::dict& edgeset_weight_features = nanobind::dict(), bool replace = false);

}  // namespace vorl::sampling::in_memory_sampler

#endif  // VORL_SRC_BINDINGS_CREATE_SAMPLER_PY_H_
