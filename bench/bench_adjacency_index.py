"""Adjacency index benchmark: build speed and peak memory against NumPy,
and the speed of neighbour selection.

For each size (10^6, 10^7 and 5 * 10^7 edges over E / 10 nodes, endpoints
drawn from a power law), with and without timestamps, forward and reversed,
a child process generates the edge list, resets its peak-memory mark and
builds the index once with ``ext.BuildAdjacencyIndex`` and once the way a
NumPy user would (``np.lexsort`` + ``np.searchsorted``). Each build runs in
its own child so that its peak resident size (``VmHWM``) is its own.

The memory budget of a build is what it cannot do without: the input arrays
(already resident before the build), the finished index, and one edge record
of 24 bytes per edge.

Neighbour selection has no Python entry; the C++ program
``bench_neighbor_selection`` (built with the C++ tests) times it and this
script collects its figures.

    python -m bench.bench_adjacency_index            # full run, a few minutes
    python -m bench.bench_adjacency_index --quick    # seconds

Prints a table and writes bench/results/adjacency_index.json.
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import platform
import subprocess
import sys
import time
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parent.parent
RESULTS = REPO / "bench" / "results" / "adjacency_index.json"
FULL_SIZES = [10**6, 10**7, 5 * 10**7]
QUICK_SIZES = [10**5, 10**6]
AVERAGE_DEGREE = 10
EDGE_RECORD_BYTES = 24
SEED = 0


def power_law_edges(num_edges: int, num_nodes: int, with_timestamps: bool, seed: int = SEED):
    """A (2, E) int64 adjacency whose endpoints have P(rank r) ~ r^(-2/3), the
    ranks shuffled over the node ids, and optional int64 timestamps."""
    rng = np.random.default_rng(seed)
    adjacency = np.empty((2, num_edges), dtype=np.int64)
    for row in adjacency:
        ranks = rng.random(num_edges)
        np.power(ranks, 3, out=ranks)
        ranks *= num_nodes
        np.take(rng.permutation(num_nodes), ranks.astype(np.int64), out=row)
        del ranks
    timestamps = rng.integers(0, 10**9, num_edges, dtype=np.int64) if with_timestamps else None
    return adjacency, timestamps


def numpy_build(adjacency, timestamps, reversed_, num_source_nodes, num_target_nodes):
    """The compressed rows as a NumPy user builds them: validate, sort the
    columns by (source, [timestamp,] target), and find block starts."""
    sources, targets = (adjacency[1], adjacency[0]) if reversed_ else (adjacency[0], adjacency[1])
    if reversed_:
        num_source_nodes, num_target_nodes = num_target_nodes, num_source_nodes
    if sources.size and (sources.min() < 0 or sources.max() >= num_source_nodes):
        raise ValueError("invalid source node index")
    if targets.size and (targets.min() < 0 or targets.max() >= num_target_nodes):
        raise ValueError("invalid target node index")
    if timestamps is None:
        order = np.lexsort((targets, sources))
    else:
        order = np.lexsort((targets, timestamps[: sources.size], sources))
    target_node_idxs = targets[order]
    sorted_timestamps = None if timestamps is None else timestamps[order]
    source_blocks = np.searchsorted(sources[order], np.arange(num_source_nodes + 1))
    return source_blocks, target_node_idxs, sorted_timestamps


def _memory_status(field: str) -> int:
    """A field of /proc/self/status in bytes (Linux)."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise RuntimeError(f"{field} not in /proc/self/status")


def _reset_peak_memory() -> bool:
    """Makes VmHWM restart from the current resident size (Linux >= 4.0)."""
    try:
        with open("/proc/self/clear_refs", "w") as clear_refs:
            clear_refs.write("5")
        return True
    except OSError:
        return False


def run_build(impl: str, num_edges: int, with_timestamps: bool, reversed_: bool) -> dict:
    """Runs in the child: generate, then time and measure one build."""
    num_nodes = max(num_edges // AVERAGE_DEGREE, 1)
    adjacency, timestamps = power_law_edges(num_edges, num_nodes, with_timestamps)
    if impl == "vorl":
        from vorl.src.sampling import _in_memory_sampler_ext as ext

        def build():
            return ext.BuildAdjacencyIndex(
                adjacency, timestamps, reversed_, num_nodes, num_nodes, False
            )
    else:

        def build():
            return numpy_build(adjacency, timestamps, reversed_, num_nodes, num_nodes)

    gc.collect()
    resident_before = _memory_status("VmRSS")
    peak_is_own = _reset_peak_memory()
    start = time.perf_counter()
    index = build()
    seconds = time.perf_counter() - start
    peak = _memory_status("VmHWM")
    del index
    input_bytes = adjacency.nbytes + (0 if timestamps is None else timestamps.nbytes)
    index_bytes = (num_nodes + 1) * 8 + num_edges * 8 * (2 if with_timestamps else 1)
    return {
        "impl": impl,
        "num_edges": num_edges,
        "num_nodes": num_nodes,
        "timestamps": with_timestamps,
        "reversed": reversed_,
        "seconds": seconds,
        "ns_per_edge": 1e9 * seconds / num_edges,
        "resident_before_mb": resident_before / 2**20,
        "peak_mb": peak / 2**20,
        "peak_is_own": peak_is_own,
        "input_mb": input_bytes / 2**20,
        "index_mb": index_bytes / 2**20,
        # Resident before the build already holds the inputs (and the interpreter).
        "budget_mb": (resident_before + index_bytes + EDGE_RECORD_BYTES * num_edges) / 2**20,
    }


def build_in_child(impl: str, num_edges: int, with_timestamps: bool, reversed_: bool) -> dict:
    args = [sys.executable, "-m", "bench.bench_adjacency_index", "--child", impl,
            str(num_edges), str(int(with_timestamps)), str(int(reversed_))]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(REPO), os.environ.get("PYTHONPATH", "")]))
    out = subprocess.run(args, cwd=REPO, env=env, check=True, capture_output=True, text=True)
    return json.loads(out.stdout.splitlines()[-1])


def find_selection_program() -> Path | None:
    candidates = [os.environ.get("VORL_BENCH_PROGRAM", "")]
    candidates += [str(d / "bench_neighbor_selection") for d in sorted(REPO.glob("build*"))]
    for candidate in candidates:
        if candidate and os.access(candidate, os.X_OK):
            return Path(candidate)
    return None


def time_selection(program: Path, num_edges: int) -> list[dict]:
    out = subprocess.run([str(program), str(num_edges)], check=True, capture_output=True, text=True)
    rows = [json.loads(line) for line in out.stdout.splitlines() if line.strip()]
    for row in rows:
        row["num_edges"] = num_edges
    return rows


def print_build_table(builds: list[dict]) -> None:
    print(f"{'edges':>10} {'ts':>3} {'rev':>3} | {'vorl ns/edge':>12} {'numpy ns/edge':>13} "
          f"{'speedup':>7} | {'vorl peak MB':>12} {'budget MB':>9} {'numpy peak MB':>13}")
    numpy_rows = {(r["num_edges"], r["timestamps"]): r for r in builds if r["impl"] == "numpy"}
    for ours in (r for r in builds if r["impl"] == "vorl"):
        edges, ts, rev = ours["num_edges"], ours["timestamps"], ours["reversed"]
        theirs = numpy_rows[(edges, ts)]
        print(f"{edges:>10} {'y' if ts else 'n':>3} {'y' if rev else 'n':>3} | "
              f"{ours['ns_per_edge']:>12.1f} {theirs['ns_per_edge']:>13.1f} "
              f"{theirs['seconds'] / ours['seconds']:>6.1f}x | "
              f"{ours['peak_mb']:>12.0f} {ours['budget_mb']:>9.0f} {theirs['peak_mb']:>13.0f}")


def print_selection_table(rows: list[dict]) -> None:
    print(f"\n{'edges':>10} {'method':<34} {'k':>3} | {'ns/neighbour':>12} {'ns/call':>8}")
    for row in rows:
        print(f"{row['num_edges']:>10} {row['method']:<34} {row['num_neighbors']:>3} | "
              f"{row['ns_per_neighbor']:>12.1f} {row['ns_per_call']:>8.1f}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="small sizes, a few seconds")
    parser.add_argument("--child", nargs=4, metavar=("IMPL", "EDGES", "TS", "REV"),
                        help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        impl, edges, ts, rev = args.child
        print(json.dumps(run_build(impl, int(edges), ts == "1", rev == "1")))
        return

    sizes = QUICK_SIZES if args.quick else FULL_SIZES
    builds = []
    for num_edges in sizes:
        for with_timestamps in (False, True):
            for reversed_ in (False, True):
                # Reversing only swaps the rows NumPy sorts, so its cost is the
                # forward one; the reversed rows are compared with that.
                for impl in ("vorl", "numpy") if not reversed_ else ("vorl",):
                    builds.append(build_in_child(impl, num_edges, with_timestamps, reversed_))
                    print(f"  built {impl:5} E={num_edges} ts={with_timestamps} "
                          f"reversed={reversed_}: {builds[-1]['seconds']:.2f} s", file=sys.stderr)
    print_build_table(builds)

    program = find_selection_program()
    selection = []
    if program is None:
        print("\nbench_neighbor_selection not built (configure with VORL_BUILD_TESTS=ON); "
              "selection not timed")
    else:
        for num_edges in sizes:
            selection += time_selection(program, num_edges)
        print_selection_table(selection)

    RESULTS.parent.mkdir(parents=True, exist_ok=True)
    RESULTS.write_text(json.dumps({
        "machine": {"cpus": os.cpu_count(), "platform": platform.platform(),
                    "python": platform.python_version(), "numpy": np.__version__},
        "quick": args.quick,
        "builds": builds,
        "selection": selection,
    }, indent=2) + "\n")
    print(f"\nwrote {RESULTS.relative_to(REPO)}")


if __name__ == "__main__":
    main()
