// Reading a SamplingPlan from the plan object of the host package.
//
// The plan object provides `root` (a plan node object), `with_replacement`
// and `multi_visit` (True / False); a plan node object `nodeset` (a str) and
// `children` (a list of plan edge objects); a plan edge object `edgeset` (a
// str), `reversed` (True / False), `hop_width` (an int in int32 range) and
// `node` (a plan node object). Objects may be of any class: only these
// attributes are read. Node set and edge set names are resolved through the
// schema.
//
// Reading is depth first and stops at the first problem, returned as a
// status (InvalidArgument for a missing attribute or wrong type, NotFound for
// an unknown name). One Python node object reached over two edges becomes two
// separate plan nodes. A node object that is its own ancestor (a cycle) and a
// tree deeper than kMaxPlanDepth edges are rejected with InvalidArgument:
// both would make every recursive walk of the plan unbounded.
//
// Needs the interpreter lock.
#ifndef VORL_SRC_BINDINGS_SAMPLING_PLAN_READER_PY_H_
#define VORL_SRC_BINDINGS_SAMPLING_PLAN_READER_PY_H_

#include <cstdint>

#include <nanobind/nanobind.h>

#include "absl/status/statusor.h"
#include "vorl/src/data/graph_schema.h"
#include "vorl/src/sampling/sampling_plan.h"

namespace vorl::sampling::in_memory_sampler {

/// Reads the plan and numbers its steps (ComputeStepIdx).
absl::StatusOr<SamplingPlan> CreateSamplingPlan(nanobind::handle plan,
                                                const data::GraphSchema& schema);

}  // namespace vorl::sampling::in_memory_sampler

#endif  // VORL_SRC_BINDINGS_SAMPLING_PLAN_READER_PY_H_
