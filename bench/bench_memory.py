"""What a sampler keeps after a large call.

On a power-law graph of 1.5M nodes and 10^7 edges (one node set, 2 hops of
widths 10 and 10, 2 workers), measures the resident size (VmRSS) before a
call of 200,000 seeds, right after it, and after its results are dropped,
for Sample and SampleBatch; then a few small calls, which must not bring the
memory back. The sampler keeps a bounded number of idle builders, so the
last figure should be back within about 10% of the first.

    python -m bench.bench_memory            # full size
    python -m bench.bench_memory --quick    # small graph, seconds
"""

from __future__ import annotations

import argparse
import gc

import numpy as np

from vorl import (EdgeSetSpec, GraphSchema, InMemoryEdgeSet, InMemoryGraph, InMemoryNodeSet,
                  NodeSetSpec, PlanNode, SamplingPlan, create_sampler)


def rss_mb() -> float:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no VmRSS in /proc/self/status")


def power_law_graph(num_nodes: int, num_edges: int, seed: int = 0):
    rng = np.random.default_rng(seed)
    sources = rng.integers(0, num_nodes, num_edges)
    targets = np.minimum((rng.pareto(1.2, num_edges) * 10).astype(np.int64), num_nodes - 1)
    graph = InMemoryGraph({"node": InMemoryNodeSet(num_nodes, {})},
                          {"link": InMemoryEdgeSet(np.stack([sources, targets]))})
    schema = GraphSchema({"node": NodeSetSpec()}, {"link": EdgeSetSpec("node", "node")})
    root = PlanNode("node")
    root.follow("link", "node", 10).follow("link", "node", 10)
    return graph, SamplingPlan(root), schema


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    num_nodes, num_edges, big = ((150_000, 1_000_000, 20_000) if args.quick
                                 else (1_500_000, 10_000_000, 200_000))
    graph, plan, schema = power_law_graph(num_nodes, num_edges)
    sampler = create_sampler(graph, plan, schema, num_threads=2, seed=1)
    del graph
    gc.collect()
    rng = np.random.default_rng(1)
    small = [rng.integers(0, num_nodes, 1024) for _ in range(5)]
    for batch in small:  # warm: pools at their usual size
        sampler.Sample(batch), sampler.SampleBatch(batch)
    print(f"{num_nodes:,} nodes, {num_edges:,} edges; one call of {big:,} seeds")
    print(f"{'call':<14}{'before MB':>10}{'peak-ish MB':>12}{'dropped MB':>11}"
          f"{'after small MB':>15}{'kept':>8}")
    for name in ("Sample", "SampleBatch"):
        gc.collect()
        before = rss_mb()
        result = getattr(sampler, name)(rng.integers(0, num_nodes, big))
        during = rss_mb()
        del result
        gc.collect()
        dropped = rss_mb()
        for batch in small:
            getattr(sampler, name)(batch)
        after = rss_mb()
        print(f"{name:<14}{before:>10.0f}{during:>12.0f}{dropped:>11.0f}{after:>15.0f}"
              f"{(after - before) / before:>8.1%}")


if __name__ == "__main__":
    main()
