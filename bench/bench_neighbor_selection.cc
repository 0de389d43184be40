// Times neighbour selection, which has no Python entry, on a power-law graph.
//
//   bench_neighbor_selection <num_edges> [<seed>]
//
// Generates num_edges edges over num_edges / 10 nodes whose endpoints follow
// the same power law as bench/bench_adjacency_index.py (node rank
// floor(n * u^3), ranks shuffled over the id range), builds the index once
// without and once with timestamps, and asks every node for 10 and 25
// neighbours with SampleRandomUniform and SampleRandomUniformWithTimestamp
// (bound: the median timestamp). Prints one JSON object per line:
//   {"method": ..., "num_neighbors": k, "calls": c, "selected": s, "ns_per_neighbor": x, ...}
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <optional>
#include <vector>

#include "vorl/src/sampling/adjacency_index.h"
#include "vorl/src/sampling/mersenne_twister.h"
#include "vorl/src/sampling/uniform.h"

namespace {

using vorl::Int64View;
using vorl::sampling::in_memory_sampler::AdjacencyIndex;
using vorl::sampling::in_memory_sampler::BuildAdjacencyIndex;
using vorl::sampling::in_memory_sampler::kNoMaskedEdge;
using vorl::sampling::in_memory_sampler::MersenneTwister64;
using vorl::sampling::in_memory_sampler::UniformUint64;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Node ids with P(rank r) ~ r^(-2/3): a few hubs and a long tail.
std::vector<int64_t> PowerLawEndpoints(uint64_t num_edges, uint64_t num_nodes,
                                       MersenneTwister64* rng) {
  std::vector<int64_t> shuffled(num_nodes);
  std::iota(shuffled.begin(), shuffled.end(), 0);
  for (uint64_t i = num_nodes; i > 1; --i) {
    std::swap(shuffled[i - 1], shuffled[UniformUint64(0, i - 1, rng)]);
  }
  std::vector<int64_t> ids(num_edges);
  for (int64_t& id : ids) {
    const double u = static_cast<double>((*rng)() >> 11) * 0x1.0p-53;
    id = shuffled[static_cast<uint64_t>(static_cast<double>(num_nodes) * u * u * u)];
  }
  return ids;
}

template <typename Select>
void TimeSelection(const char* method, const AdjacencyIndex& index, uint64_t num_neighbors,
                   Select select) {
  MersenneTwister64 rng(7);
  std::vector<uint64_t> neighbors;
  neighbors.reserve(num_neighbors);
  uint64_t selected = 0;
  const uint64_t num_nodes = index.num_source_nodes();
  const auto start = Clock::now();
  for (uint64_t node = 0; node < num_nodes; ++node) {
    if (!select(node, num_neighbors, &neighbors, &rng).ok()) std::abort();
    selected += neighbors.size();
  }
  const double seconds = SecondsSince(start);
  std::printf(
      "{\"method\": \"%s\", \"num_neighbors\": %llu, \"calls\": %llu, \"selected\": %llu, "
      "\"seconds\": %.6f, \"ns_per_neighbor\": %.3f, \"ns_per_call\": %.3f}\n",
      method, static_cast<unsigned long long>(num_neighbors),
      static_cast<unsigned long long>(num_nodes), static_cast<unsigned long long>(selected),
      seconds, 1e9 * seconds / std::max<uint64_t>(selected, 1),
      1e9 * seconds / std::max<uint64_t>(num_nodes, 1));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <num_edges> [<seed>]\n", argv[0]);
    return 2;
  }
  const uint64_t num_edges = std::strtoull(argv[1], nullptr, 10);
  const uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 0;
  const uint64_t num_nodes = std::max<uint64_t>(num_edges / 10, 1);
  MersenneTwister64 rng(seed);
  const std::vector<int64_t> sources = PowerLawEndpoints(num_edges, num_nodes, &rng);
  const std::vector<int64_t> targets = PowerLawEndpoints(num_edges, num_nodes, &rng);
  std::vector<int64_t> times(num_edges);
  for (int64_t& t : times) t = static_cast<int64_t>(UniformUint64(0, 999'999'999, &rng));
  const int64_t median_time = 500'000'000;

  const Int64View source_view{sources.data(), num_edges, 1};
  const Int64View target_view{targets.data(), num_edges, 1};
  const Int64View time_view{times.data(), num_edges, 1};
  auto plain = BuildAdjacencyIndex(source_view, target_view, std::nullopt, false, num_nodes,
                                   num_nodes, false);
  auto timed = BuildAdjacencyIndex(source_view, target_view, time_view, false, num_nodes,
                                   num_nodes, false);
  if (!plain.ok() || !timed.ok()) return 1;

  for (uint64_t k : {10, 25}) {
    TimeSelection("SampleRandomUniform", *plain, k,
                  [&](uint64_t node, uint64_t n, std::vector<uint64_t>* out, MersenneTwister64* r) {
                    return plain->SampleRandomUniform(node, n, out, r, kNoMaskedEdge);
                  });
    TimeSelection("SampleRandomUniformWithTimestamp", *timed, k,
                  [&](uint64_t node, uint64_t n, std::vector<uint64_t>* out, MersenneTwister64* r) {
                    return timed->SampleRandomUniformWithTimestamp(node, median_time, n, out, r);
                  });
  }
  return 0;
}
