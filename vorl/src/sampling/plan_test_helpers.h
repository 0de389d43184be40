// Helpers the sampler's C++ tests share to pass seeds and build plans by
// hand. Test code only.
#ifndef VORL_SRC_SAMPLING_PLAN_TEST_HELPERS_H_
#define VORL_SRC_SAMPLING_PLAN_TEST_HELPERS_H_

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "vorl/src/sampling/sampler.h"
#include "vorl/src/sampling/sampling_plan.h"

namespace vorl::sampling::in_memory_sampler {

/// A contiguous view of `values`, as the samplers take seeds.
inline Int64View View(const std::vector<int64_t>& values) {
  return Int64View{values.data(), values.size(), 1};
}

/// Adds to `node` a plan edge over edge set `edgeset_idx` (walked against
/// its direction when `reversed`) of width `hop_width`, into node set
/// `nodeset_idx`; returns the new child node.
inline SamplingPlan::Node& Follow(SamplingPlan::Node& node, int32_t edgeset_idx, bool reversed,
                                  int32_t hop_width, int32_t nodeset_idx) {
  SamplingPlan::Edge edge;
  edge.edgeset_idx = edgeset_idx;
  edge.reversed = reversed;
  edge.hop_width = hop_width;
  edge.node = std::make_unique<SamplingPlan::Node>();
  edge.node->nodeset_idx = nodeset_idx;
  node.children.push_back(std::move(edge));
  return *node.children.back().node;
}

}  // namespace vorl::sampling::in_memory_sampler

#endif  // VORL_SRC_SAMPLING_PLAN_TEST_HELPERS_H_
