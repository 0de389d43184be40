"""What the temporal strategies cost: time-bounded SampleBatch with
temporal_strategy "uniform" and "last", with and without a time window.

On the bibliographic graph, with the citation year as the cites edges'
time and the plan that also walks cites backwards (cited_by: the edges a
time bound cuts), samples batches of 1024 random paper seeds, each at the
year of a random citation (so that the bound cuts blocks anywhere), per
seed and shared (the batch bounded by its first seed's time), at 1 and 2
threads. The samplers are run interleaved round by round, so that they
see the same load, and the median over rounds of CPU ns per sampled edge
(process CPU time, all threads; steadier than wall time on a shared
machine) and edges/s (wall time) are reported, with each variant's CPU
ratio to uniform. A window leaves fewer edges per node, so the work per
node weighs more per edge.

    .venv/bin/python -m bench.bench_temporal --scale 0.1 --rounds 5
"""

from __future__ import annotations

import argparse
import statistics
import time

import numpy as np

from vorl import create_sampler
from vorl.datasets import bibliographic_graph

BATCH_SIZE = 1024
VARIANTS = {
    "uniform": {},
    "last": {"temporal_strategy": "last"},
    "uniform, window 3": {"time_window": 3},
    "last, window 3": {"temporal_strategy": "last", "time_window": 3},
}


def measure(sampler, batches, shared: bool) -> tuple[float, float]:
    """(CPU ns per sampled edge, sampled edges per wall second) of one pass
    over (seeds, times) batches, through the native call (no input checks):
    per seed, or shared with the first seed's time as the batch time."""
    edges = 0
    cpu, wall = time.process_time(), time.perf_counter()
    for seeds, times in batches:
        batch = (sampler.native.SampleBatch(seeds, shared=True, batch_time=int(times[0]))
                 if shared else sampler.native.SampleBatch(seeds, times))
        edges += sum(e.adjacency.shape[1] for e in batch.edge_sets.values())
    cpu, wall = time.process_time() - cpu, time.perf_counter() - wall
    return 1e9 * cpu / edges, edges / wall


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scale", type=float, default=0.1)
    parser.add_argument("--batches", type=int, default=5, help="batches per round")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    data = bibliographic_graph(scale=args.scale, seed=0)
    graph, schema, plan = data.graph(), data.schema(), data.plan(hops=2, cited_by=True)
    print(f"{data}; {data.total_edges} edges; per-seed batches of {BATCH_SIZE} seeds")
    rng = np.random.default_rng(1)
    years = graph.edge_sets["cites"].features["year"]
    batches = [(rng.integers(0, data.num_nodes["paper"], BATCH_SIZE, dtype=np.int64),
                years[rng.integers(0, years.size, BATCH_SIZE)].astype(np.int64))
               for _ in range(args.batches)]
    for num_threads in (1, 2):
        samplers = {name: create_sampler(graph, plan, schema, temporal=True, seed=7,
                                         num_threads=num_threads, **options)
                    for name, options in VARIANTS.items()}
        for shared in (False, True):
            results = {name: [] for name in VARIANTS}
            for sampler in samplers.values():
                measure(sampler, batches[:1], shared)  # warm the builders
            for _ in range(args.rounds):
                for name, sampler in samplers.items():
                    results[name].append(measure(sampler, batches, shared))
            uniform_ns = statistics.median(r[0] for r in results["uniform"])
            for name in VARIANTS:
                ns = statistics.median(r[0] for r in results[name])
                rate = statistics.median(r[1] for r in results[name])
                print(f"threads={num_threads} {'shared  ' if shared else 'per-seed'} "
                      f"{name:18s} {ns:6.1f} CPU ns/edge {rate / 1e6:6.2f} M edges/s  "
                      f"CPU ratio to uniform {ns / uniform_ns:.3f}")


if __name__ == "__main__":
    main()
