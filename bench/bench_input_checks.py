"""What create_sampler's input checks cost next to the index build they guard.

One edge set "buys" of E edges between 10^7 users and 10^6 items (uniform
endpoints, an int64 time per edge), walked forward by the plan, so the
native build makes one index: the smallest build the checks can precede,
hence their largest share. Two cases: without timestamps, and temporal (the
timestamps are checked and go into the index). Each repetition times, in
turn, the checks alone (vorl.checks, as create_sampler runs them) and the
native build alone (``CreateSampler`` on the same inputs); the medians are
compared.

    python -m bench.bench_input_checks            # 5 * 10^7 edges, a minute or two
    python -m bench.bench_input_checks --quick    # 10^6 edges, seconds

Prints a table and writes bench/results/input_checks.json.
"""

from __future__ import annotations

import argparse
import json
import platform
import statistics
import time
from pathlib import Path

import numpy as np

from vorl import (EdgeSetSpec, FeatureFormat, FeatureSpec, GraphSchema, InMemoryEdgeSet,
                  InMemoryGraph, InMemoryNodeSet, NodeSetSpec, PlanNode, SamplingPlan, checks)
from vorl.src.sampling import _in_memory_sampler_ext as ext

RESULTS = Path(__file__).resolve().parent / "results" / "input_checks.json"
NUM_USERS, NUM_ITEMS = 10**7, 10**6


def inputs(num_edges: int):
    rng = np.random.default_rng(0)
    adjacency = np.empty((2, num_edges), dtype=np.int64)
    adjacency[0] = rng.integers(0, NUM_USERS, num_edges)
    adjacency[1] = rng.integers(0, NUM_ITEMS, num_edges)
    time_spec = FeatureSpec(FeatureFormat.INTEGER_64, is_creation_time=True)
    schema = GraphSchema({"user": NodeSetSpec(), "item": NodeSetSpec()},
                         {"buys": EdgeSetSpec("user", "item", {"time": time_spec})})
    graph = InMemoryGraph(
        {"user": InMemoryNodeSet(NUM_USERS, {}), "item": InMemoryNodeSet(NUM_ITEMS, {})},
        {"buys": InMemoryEdgeSet(adjacency, {"time": rng.integers(0, 10**9, num_edges)})})
    root = PlanNode("user")
    root.follow("buys", "item", 10)
    return graph, SamplingPlan(root), schema


def run_checks(graph, plan, schema, timestamps):
    """The checks create_sampler runs before the native build."""
    ends = checks.read_schema_ends(schema)
    checks.check_plan_names(plan, ends)
    checks.check_graph(graph, ends, timestamps)


def run_build(graph, plan, schema, timestamps):
    ext.CreateSampler(graph, plan, False, 0, 0, schema, edgeset_timestamp_features=timestamps)


def seconds(call, *args) -> float:
    start = time.perf_counter()
    call(*args)
    return time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="10^6 edges instead of 5 * 10^7")
    parser.add_argument("--repetitions", type=int, default=5)
    args = parser.parse_args()
    num_edges = 10**6 if args.quick else 5 * 10**7
    graph, plan, schema = inputs(num_edges)
    rows = []
    print(f"{num_edges:,} edges, {args.repetitions} repetitions, medians")
    print(f"  {'case':<12} {'checks':>10} {'index build':>12} {'checks / build':>15}")
    for case, timestamps in (("plain", {}), ("temporal", {"buys": "time"})):
        check_times, build_times = [], []
        for _ in range(args.repetitions):
            check_times.append(seconds(run_checks, graph, plan, schema, timestamps))
            build_times.append(seconds(run_build, graph, plan, schema, timestamps))
        check, build = statistics.median(check_times), statistics.median(build_times)
        rows.append({"case": case, "num_edges": num_edges, "checks_s": check,
                     "build_s": build, "ratio": check / build})
        print(f"  {case:<12} {check:9.3f}s {build:11.3f}s {check / build:14.1%}")
    if not args.quick:
        RESULTS.write_text(json.dumps({"machine": platform.processor() or platform.machine(),
                                       "rows": rows}, indent=2) + "\n")


if __name__ == "__main__":
    main()
