#include "vorl/src/sampling/subgraph_scratch.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "vorl/src/sampling/sampler.h"

namespace vorl::sampling::in_memory_sampler {
namespace {

template <typename T>
size_t VectorBytes(const std::vector<T>& values) {
  return values.capacity() * sizeof(T);
}

}  // namespace

bool UseDenseMarks(uint64_t num_nodes, uint64_t num_steps) {
  // node_stamp_, local_idx_ and one step stamp per step.
  const uint64_t bytes_per_node =
      sizeof(uint64_t) + sizeof(uint32_t) + sizeof(uint64_t) * num_steps;
  return num_nodes <= kDenseMarksMaxBytes / bytes_per_node;
}

void NodeSetMarks::StartGraph(uint64_t num_nodes, uint64_t num_steps, uint64_t generation) {
  dense_ = UseDenseMarks(num_nodes, num_steps);
  if (dense_) {
    generation_ = generation;
    // Growing fills new entries with 0, older than any generation in use.
    // A new stride reinterprets old step stamps, but none of them equals
    // the new generation, so none reads as current.
    stride_ = num_steps;
    if (node_stamp_.size() < num_nodes) {
      node_stamp_.resize(num_nodes);
      local_idx_.resize(num_nodes);
    }
    if (step_stamp_.size() < num_nodes * num_steps) step_stamp_.resize(num_nodes * num_steps);
    return;
  }
  local_idxs_.Clear();
  if (expanded_at_step_.size() < num_steps) expanded_at_step_.resize(num_steps);
  for (StampedHashMap<bool>& expanded : expanded_at_step_) expanded.Clear();
}

void NodeSetMarks::ForgetStamps() {
  std::fill(node_stamp_.begin(), node_stamp_.end(), 0);
  std::fill(step_stamp_.begin(), step_stamp_.end(), 0);
}

size_t NodeSetMarks::MemoryBytes() const {
  size_t bytes = VectorBytes(node_stamp_) + VectorBytes(local_idx_) + VectorBytes(step_stamp_) +
                 local_idxs_.MemoryBytes();
  for (const StampedHashMap<bool>& expanded : expanded_at_step_) bytes += expanded.MemoryBytes();
  return bytes;
}

void SubGraphScratch::StartGraph(const Sampler& sampler) {
  if (grown_bytes > 0 && grown_for.expired()) *this = SubGraphScratch();

  const uint64_t num_steps = sampler.plan().num_steps;
  const auto& nodesets = sampler.nodesets();
  if (per_node_set.size() < nodesets.size()) per_node_set.resize(nodesets.size());
  // A plan is at most num_steps levels deep.
  if (neighbors_by_depth.size() < num_steps) neighbors_by_depth.resize(num_steps);
  if (++generation == 0) {
    // Wrapped around: stamps of old graphs could now equal a new generation.
    for (NodeSetMarks& marks : per_node_set) marks.ForgetStamps();
    generation = 1;
  }
  for (size_t i = 0; i < nodesets.size(); ++i) {
    per_node_set[i].StartGraph(nodesets[i].num_nodes, num_steps, generation);
  }
}

void SubGraphScratch::FinishGraph(const Sampler& sampler) {
  // Capacity only grows between drops, so more bytes than after the last
  // growth means this build grew the scratch.
  const size_t bytes = MemoryBytes();
  if (bytes > grown_bytes) {
    grown_bytes = bytes;
    grown_for = sampler.lifetime();
  }
}

size_t SubGraphScratch::MemoryBytes() const {
  size_t bytes = 0;
  for (const NodeSetMarks& marks : per_node_set) bytes += marks.MemoryBytes();
  for (const std::vector<uint64_t>& neighbors : neighbors_by_depth) bytes += VectorBytes(neighbors);
  return bytes;
}

SubGraphScratch& ThisThreadSubGraphScratch() {
  thread_local SubGraphScratch scratch;
  return scratch;
}

}  // namespace vorl::sampling::in_memory_sampler
