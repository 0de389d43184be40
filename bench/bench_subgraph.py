"""Sampler.SubGraph and Sampler.MultiSubGraphs: cost against node set size,
and throughput on a bibliographic-shaped graph.

Node set size. A graph with one node set of N nodes (10^6, 10^8, 10^9) and
10^6 edges among 10^5 "active" nodes spread evenly over the whole index
range (so that node indexes reach the top of the range), walked forward by a
2-hop plan with widths 5 and 5. For each N and each worker count (1 and 2),
a child process builds the sampler and then times, and measures the growth
of its resident size (VmRSS) for, these calls, each made twice in a row
(first call, then the same call again):
  * SubGraph of 3 seeds (a few dozen nodes),
  * MultiSubGraphs of 8 seeds (one small graph per seed, on the pool),
  * SubGraph of 256 seeds (a few thousand nodes).
Each size runs in its own child so that its resident size is its own. The
sampler itself holds one CSR offset per node of the indexed node set (8 bytes
per node): that is reported as the RSS after the build, apart from the calls.

Throughput. The bibliographic graph (vorl.datasets.bibliographic_graph) with
its standard 2-hop plan (widths 15, 10), random paper seeds: SubGraph of 1
seed per call, SubGraph of 1024 seeds per call (one large graph) and
MultiSubGraphs of 1024 seeds per call, at 1 and 2 workers. Every
configuration is timed in several rounds and the median round is reported,
both in wall-clock time and in CPU time of the process (steadier than the
wall clock on a shared machine; with 2 workers it adds up both threads).

    .venv/bin/python -m bench.bench_subgraph             # full run
    .venv/bin/python -m bench.bench_subgraph --quick     # small graph, 10^6 and 10^7 nodes

Prints tables and writes bench/results/subgraph.json.
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import platform
import statistics
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

from vorl.src.data.graph_schema import EdgeSetSpec, GraphSchema, NodeSetSpec
from vorl.src.data.in_memory_graph import InMemoryEdgeSet, InMemoryGraph, InMemoryNodeSet
from vorl.src.sampling import _in_memory_sampler_ext as ext
from vorl.src.sampling.sampling_plan import PlanNode, SamplingPlan

REPO = Path(__file__).resolve().parent.parent
RESULTS = REPO / "bench" / "results" / "subgraph.json"
FULL_SIZES = [10**6, 10**8, 10**9]
QUICK_SIZES = [10**6, 10**7]
NUM_EDGES = 10**6
NUM_ACTIVE = 10**5
WIDTHS = (5, 5)
BATCH_SIZE = 1024
MIB = 2**20


def rss_bytes() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS in /proc/self/status")


def spread_graph(num_nodes: int, seed: int = 0):
    """(graph, schema, active nodes): NUM_EDGES random edges among NUM_ACTIVE
    nodes, one per stride of num_nodes / NUM_ACTIVE at a random offset."""
    rng = np.random.default_rng(seed)
    stride = num_nodes // NUM_ACTIVE
    active = np.arange(NUM_ACTIVE, dtype=np.int64) * stride + rng.integers(0, stride, NUM_ACTIVE)
    adjacency = active[rng.integers(0, NUM_ACTIVE, (2, NUM_EDGES))]
    graph = InMemoryGraph({"node": InMemoryNodeSet(num_nodes, {})},
                          {"link": InMemoryEdgeSet(adjacency)})
    schema = GraphSchema(node_sets={"node": NodeSetSpec()},
                         edge_sets={"link": EdgeSetSpec("node", "node")})
    return graph, schema, active


def subgraph_size(graph) -> int:
    return sum(node_set.num_nodes for node_set in graph.node_sets.values())


def run_size_child(num_nodes: int, num_threads: int) -> dict:
    """The node-set-size measurements of one (N, workers) pair, in this process."""
    graph, schema, active = spread_graph(num_nodes)
    root = PlanNode("node")
    root.follow("link", "node", WIDTHS[0]).follow("link", "node", WIDTHS[1])
    rss_before_build = rss_bytes()
    start = time.perf_counter()
    sampler = ext.CreateSampler(graph, SamplingPlan(root), False, num_threads, 7, schema)
    build_seconds = time.perf_counter() - start
    del graph
    gc.collect()
    rss_built = rss_bytes()

    rng = np.random.default_rng(1)
    calls = [
        ("SubGraph(3 seeds)", sampler.SubGraph, rng.choice(active, 3).tolist()),
        ("MultiSubGraphs(8 seeds)", sampler.MultiSubGraphs, rng.choice(active, 8).tolist()),
        ("SubGraph(256 seeds)", sampler.SubGraph, rng.choice(active, 256).tolist()),
    ]
    rows = []
    for name, call, seeds in calls:
        for attempt in ("first", "again"):
            rss = rss_bytes()
            start = time.perf_counter()
            result = call(seeds)
            seconds = time.perf_counter() - start
            graphs = result if isinstance(result, list) else [result]
            rows.append({"call": name, "attempt": attempt, "ms": round(1e3 * seconds, 3),
                         "rss_growth_mib": round((rss_bytes() - rss) / MIB, 1),
                         "nodes": sum(subgraph_size(g) for g in graphs)})
            del result, graphs
    return {"num_nodes": num_nodes, "num_threads": num_threads,
            "sampler_build_s": round(build_seconds, 2),
            "sampler_rss_mib": round((rss_built - rss_before_build) / MIB, 1),
            "rss_after_calls_mib": round(rss_bytes() / MIB, 1), "calls": rows}


def size_rows(sizes: list[int]) -> list[dict]:
    rows = []
    for num_nodes in sizes:
        for num_threads in (1, 2):
            child = subprocess.run(
                [sys.executable, "-m", "bench.bench_subgraph", "--child", str(num_nodes),
                 str(num_threads)], cwd=REPO, capture_output=True, text=True)
            if child.returncode != 0:
                row = {"num_nodes": num_nodes, "num_threads": num_threads,
                       "failed": f"exit status {child.returncode}: {child.stderr[-400:]}"}
                print(f"N={num_nodes:.0e} threads={num_threads}: FAILED ({row['failed']})")
                rows.append(row)
                continue
            row = json.loads(child.stdout.splitlines()[-1])
            rows.append(row)
            print(f"N={num_nodes:.0e} threads={num_threads}: sampler built in "
                  f"{row['sampler_build_s']} s, +{row['sampler_rss_mib']} MiB")
            for call in row["calls"]:
                print(f"    {call['call']:<24} {call['attempt']:<6} {call['ms']:>10.2f} ms  "
                      f"RSS +{call['rss_growth_mib']:>8.1f} MiB  {call['nodes']:>6} nodes")
    return rows


def median_seconds(call, batches, rounds: int) -> tuple[float, float]:
    """Medians over rounds of the wall-clock and the CPU time (all threads of
    the process) taken to make `call` once per batch."""
    call(batches[0])  # warms the per-thread state and the allocator
    wall, cpu = [], []
    for _ in range(rounds):
        start, start_cpu = time.perf_counter(), time.process_time()
        for seeds in batches:
            call(seeds)
        wall.append(time.perf_counter() - start)
        cpu.append(time.process_time() - start_cpu)
    return statistics.median(wall), statistics.median(cpu)


def throughput_rows(scale: float, num_batches: int, rounds: int) -> tuple[str, list[dict]]:
    from vorl.datasets import bibliographic_graph

    data = bibliographic_graph(scale=scale, seed=0)
    graph, schema = data.graph(), data.schema()
    rng = np.random.default_rng(1)
    num_papers = data.num_nodes["paper"]
    singles = [[int(s)] for s in rng.integers(0, num_papers, num_batches * 16)]
    batches = [rng.integers(0, num_papers, BATCH_SIZE).tolist() for _ in range(num_batches)]
    rows = []
    for num_threads in (1, 2):
        sampler = ext.CreateSampler(graph, data.plan(hops=2), False, num_threads, 7, schema)
        nodes_per_batch = subgraph_size(sampler.SubGraph(batches[0]))
        configs = [("SubGraph, 1 seed per call", sampler.SubGraph, singles),
                   (f"SubGraph, {BATCH_SIZE} seeds per call", sampler.SubGraph, batches),
                   (f"MultiSubGraphs, {BATCH_SIZE} seeds per call", sampler.MultiSubGraphs,
                    batches)]
        for name, call, seed_lists in configs:
            seconds, cpu_seconds = median_seconds(call, seed_lists, rounds)
            num_seeds = sum(len(seeds) for seeds in seed_lists)
            row = {"call": name, "num_threads": num_threads, "seeds": num_seeds,
                   "median_seconds": round(seconds, 4),
                   "seeds_per_s": round(num_seeds / seconds, 1),
                   "median_cpu_seconds": round(cpu_seconds, 4),
                   "seeds_per_cpu_s": round(num_seeds / cpu_seconds, 1)}
            if name.startswith("SubGraph, 1024"):
                row["nodes_per_graph"] = nodes_per_batch
            rows.append(row)
            print(f"{name:<36} threads={num_threads}  {row['seeds_per_s']:>10.0f} seeds/s  "
                  f"{row['seeds_per_cpu_s']:>10.0f} seeds per CPU second")
    return repr(data), rows


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help="small graph, few rounds, node sets of 10^6 and 10^7")
    parser.add_argument("--sizes", type=float, nargs="*",
                        help="node set sizes to measure (default 1e6 1e8 1e9; none: skip)")
    parser.add_argument("--scale", type=float,
                        help="bibliographic graph scale (default 1, or 0.05 quick)")
    parser.add_argument("--rounds", type=int, help="timed rounds per configuration")
    parser.add_argument("--output", type=Path, default=RESULTS)
    parser.add_argument("--child", type=int, nargs=2, metavar=("NUM_NODES", "NUM_THREADS"),
                        help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps(run_size_child(*args.child)))
        return
    sizes = [int(s) for s in args.sizes] if args.sizes is not None else (
        QUICK_SIZES if args.quick else FULL_SIZES)
    scale = args.scale if args.scale is not None else (0.05 if args.quick else 1.0)
    rounds = args.rounds or (3 if args.quick else 7)
    num_batches = 2 if args.quick else 8

    sizes_report = size_rows(sizes)
    graph_name, throughput = throughput_rows(scale, num_batches, rounds)
    report = {
        "benchmark": "Sampler.SubGraph / MultiSubGraphs from Python",
        "node_set_sizes": {
            "graph": f"one node set of N nodes, {NUM_EDGES:,} edges among {NUM_ACTIVE:,} "
                     f"nodes spread over the range, plan of 2 hops widths {list(WIDTHS)}",
            "results": sizes_report},
        "throughput": {"graph": graph_name, "scale": scale, "plan": "2 hops, widths [15, 10]",
                       "rounds": rounds, "statistic": "median round, wall-clock and CPU time",
                       "results": throughput},
        "machine": {"cpus": os.cpu_count(), "python": platform.python_version(),
                    "platform": platform.platform()},
    }
    args.output.parent.mkdir(parents=True, exist_ok=True)
    args.output.write_text(json.dumps(report, indent=2) + "\n")
    print(f"wrote {args.output}")


if __name__ == "__main__":
    main()
