"""Throughput of Sampler.Sample on a bibliographic-shaped graph.

For each plan (2 hops with widths 15, 10 and 3 hops with widths 15, 10, 5,
from papers over cites, reversed writes and has_topic) and each worker count
(1 and 2), samples batches of 1024 random paper seeds end to end from Python
and reports seeds/s and sampled edges/s (edges summed over every edge set
of every result).

Share of time spent converting results into Python objects. The conversion
runs inside the same native call as the sampling, and the public API exposes
no timer for it, so it is estimated from two measurements taken here:
  * fixed per-result cost: the same batches sampled with a root-only plan on
    the same graph. Each result then has exactly the same Python objects (one
    InMemoryGraph, a node set with its "#idx" array per node set, an edge set
    with its adjacency array per edge set) but the arrays are almost empty
    and the expansion does nothing. This time also holds the (small) fan-out
    cost of validation, builder reuse and task scheduling, so it errs high;
  * copy cost: one NumPy copy of as many int64 values as the batch's result
    arrays hold in total (the conversion copies each array once, linearly).
The estimate is (fixed + copy) / end-to-end time per batch.

    .venv/bin/python -m bench.bench_sampling            # full scale
    .venv/bin/python -m bench.bench_sampling --quick    # small graph, few batches
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import time
from pathlib import Path

import numpy as np

from vorl.datasets import bibliographic_graph
from vorl.src.sampling import _in_memory_sampler_ext as ext
from vorl.src.sampling.sampling_plan import PlanNode, SamplingPlan

BATCH_SIZE = 1024
RESULTS = Path(__file__).resolve().parent / "results" / "sampling.json"


def result_sizes(samples) -> tuple[int, int]:
    """(sampled edges, int64 values in all result arrays) of one batch."""
    edges = values = 0
    for sample in samples:
        for edge_set in sample.edge_sets.values():
            edges += edge_set.adjacency.shape[1]
            values += edge_set.adjacency.size
        for node_set in sample.node_sets.values():
            values += node_set.features["#idx"].size
    return edges, values


def time_batches(sampler, batches) -> tuple[float, int, int]:
    """Seconds spent in Sample over all batches, sampled edges, array values."""
    sampler.Sample(batches[0])  # fills the builder pool
    seconds = 0.0
    edges = values = 0
    for seeds in batches:
        start = time.perf_counter()
        samples = sampler.Sample(seeds)
        seconds += time.perf_counter() - start
        batch_edges, batch_values = result_sizes(samples)
        edges += batch_edges
        values += batch_values
        del samples
    return seconds, edges, values


def copy_seconds(num_values: int, repeats: int = 5) -> float:
    """Best time of one linear copy of `num_values` int64 values."""
    source = np.arange(num_values, dtype=np.int64)
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        source.copy()
        best = min(best, time.perf_counter() - start)
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="small graph, few batches")
    parser.add_argument("--scale", type=float, help="graph scale (default 1, or 0.05 quick)")
    parser.add_argument("--batches", type=int, help="timed batches per configuration")
    parser.add_argument("--output", type=Path, default=RESULTS)
    args = parser.parse_args()
    scale = args.scale if args.scale is not None else (0.05 if args.quick else 1.0)
    num_batches = args.batches or (3 if args.quick else 20)

    start = time.perf_counter()
    data = bibliographic_graph(scale=scale, seed=0)
    graph, schema = data.graph(), data.schema()
    print(f"{data} generated in {time.perf_counter() - start:.1f} s")
    rng = np.random.default_rng(1)
    batches = [rng.integers(0, data.num_nodes["paper"], BATCH_SIZE, dtype=np.int64)
               for _ in range(num_batches)]
    root_only = SamplingPlan(PlanNode("paper"))

    rows = []
    for hops in (2, 3):
        for num_threads in (1, 2):
            start = time.perf_counter()
            sampler = ext.CreateSampler(graph, data.plan(hops=hops), False, num_threads, 7,
                                        schema)
            build_seconds = time.perf_counter() - start
            seconds, edges, values = time_batches(sampler, batches)
            fixed_seconds, _, _ = time_batches(
                ext.CreateSampler(graph, root_only, False, num_threads, 7, schema), batches)
            conversion = (fixed_seconds + num_batches * copy_seconds(values // num_batches))
            num_seeds = num_batches * BATCH_SIZE
            row = {
                "plan": f"{hops} hops, widths {list((15, 10, 5)[:hops])}",
                "num_threads": num_threads,
                "sampler_build_s": round(build_seconds, 3),
                "seeds": num_seeds,
                "seconds": round(seconds, 4),
                "seeds_per_s": round(num_seeds / seconds, 1),
                "edges_per_s": round(edges / seconds, 1),
                "edges_per_seed": round(edges / num_seeds, 1),
                "root_only_seconds": round(fixed_seconds, 4),
                "conversion_share_estimate": round(conversion / seconds, 3),
            }
            rows.append(row)
            print(f"{row['plan']:<26} threads={num_threads}  {row['seeds_per_s']:>9.0f} seeds/s  "
                  f"{row['edges_per_s']:>11.0f} edges/s  {row['edges_per_seed']:>7.1f} edges/seed  "
                  f"conversion ~{100 * row['conversion_share_estimate']:.0f}%")

    report = {
        "benchmark": "Sampler.Sample end to end from Python",
        "graph": repr(data),
        "scale": scale,
        "batch_size": BATCH_SIZE,
        "timed_batches": num_batches,
        "machine": {"cpus": os.cpu_count(), "python": platform.python_version(),
                    "platform": platform.platform()},
        "conversion_estimate_method": (
            "(time of the same batches with a root-only plan, which builds the same Python "
            "objects with almost empty arrays, plus one linear NumPy copy of as many int64 "
            "values as the results hold) / end-to-end time; the root-only time also holds "
            "the fan-out overhead, so the estimate errs high"),
        "results": rows,
    }
    args.output.parent.mkdir(parents=True, exist_ok=True)
    args.output.write_text(json.dumps(report, indent=2) + "\n")
    print(f"wrote {args.output}")


if __name__ == "__main__":
    main()
