"""Stored samplers: save and load against build, file size, loaded against
in-memory sampling, and the memory several processes share.

On random graphs of one node set (10 edges per node on average) with a
2-hop plan (widths 10, 5) walking one edge set forward:
  * build: create_sampler (reading the arrays, building the index);
  * save: Sampler.save, including the flush to disk;
  * file size against the bytes of the index arrays;
  * load: load_sampler with the default checks (verify=True: every checksum
    and the structure of every index, in parallel) and with verify=False,
    from the page cache; and with verify=True after the file's pages were
    dropped from the page cache (POSIX_FADV_DONTNEED on that file only), so
    read from disk;
  * sampling throughput (seeds/s of Sample, batches of 1024 seeds) of the
    loaded sampler against the in-memory one, after a warm-up, interleaved,
    median of the rounds;
  * proportional set size (Pss of /proc/<pid>/smaps_rollup) summed over 4
    processes that each load the same file (with the checks, which touch
    every page) and sample from it, against one process doing the same.

    .venv/bin/python -m bench.bench_sampler_file                   # 10^7, 5*10^7, 2*10^8 edges
    .venv/bin/python -m bench.bench_sampler_file --edges 1e7       # chosen sizes
    .venv/bin/python -m bench.bench_sampler_file --quick           # small, seconds
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import vorl
from vorl.src.data.graph_schema import EdgeSetSpec, GraphSchema, NodeSetSpec
from vorl.src.data.in_memory_graph import InMemoryEdgeSet, InMemoryGraph, InMemoryNodeSet
from vorl.src.sampling.sampling_plan import PlanNode, SamplingPlan

BATCH_SIZE = 1024
RESULTS = Path(__file__).resolve().parent / "results" / "sampler_file.json"
SEED = 7


def make_graph(num_edges: int) -> tuple[InMemoryGraph, SamplingPlan, GraphSchema, int]:
    num_nodes = max(num_edges // 10, 1)
    rng = np.random.default_rng(0)
    adjacency = rng.integers(0, num_nodes, size=(2, num_edges), dtype=np.int64)
    graph = InMemoryGraph({"node": InMemoryNodeSet(num_nodes, {})},
                          {"links": InMemoryEdgeSet(adjacency)})
    schema = GraphSchema({"node": NodeSetSpec()}, {"links": EdgeSetSpec("node", "node")})
    root = PlanNode("node")
    root.follow("links", "node", 10).follow("links", "node", 5)
    return graph, SamplingPlan(root), schema, num_nodes


def timed(fn):
    start = time.perf_counter()
    value = fn()
    return time.perf_counter() - start, value


def drop_from_page_cache(path: Path) -> None:
    fd = os.open(path, os.O_RDONLY)
    try:
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def seed_batches(num_nodes: int, count: int) -> list[np.ndarray]:
    rng = np.random.default_rng(1)
    return [rng.integers(0, num_nodes, BATCH_SIZE, dtype=np.int64) for _ in range(count)]


def seeds_per_second(sampler, batches) -> float:
    start = time.perf_counter()
    for seeds in batches:
        sampler.Sample(seeds)
    return len(batches) * BATCH_SIZE / (time.perf_counter() - start)


def compare_throughput(built, loaded, num_nodes: int, batches: int, rounds: int) -> dict:
    """Median seeds/s of both samplers over interleaved rounds, after a
    warm-up that samples every batch once with each."""
    work = seed_batches(num_nodes, batches)
    for sampler in (built, loaded):
        seeds_per_second(sampler, work)
    rates = {"in_memory": [], "loaded": []}
    for _ in range(rounds):
        rates["in_memory"].append(seeds_per_second(built, work))
        rates["loaded"].append(seeds_per_second(loaded, work))
    medians = {name: statistics.median(values) for name, values in rates.items()}
    medians["loaded_over_in_memory"] = medians["loaded"] / medians["in_memory"]
    return medians


def pss_kib(pid: int) -> int:
    for line in Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines():
        if line.startswith("Pss:"):
            return int(line.split()[1])
    raise RuntimeError("no Pss line")


def worker(path: str, num_nodes: int, batches: int) -> None:
    """Loads `path`, samples, reports ready and waits for a line on stdin."""
    sampler = vorl.load_sampler(path, num_threads=1, seed=SEED)
    seeds_per_second(sampler, seed_batches(num_nodes, batches))
    print("ready", flush=True)
    sys.stdin.readline()


def summed_pss(path: Path, num_nodes: int, processes: int, batches: int) -> int:
    """KiB of Pss summed over `processes` workers alive at the same time."""
    children = [subprocess.Popen([sys.executable, "-m", "bench.bench_sampler_file", "--worker",
                                  str(path), "--nodes", str(num_nodes),
                                  "--batches", str(batches)],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                 cwd=Path(__file__).resolve().parent.parent)
                for _ in range(processes)]
    try:
        for child in children:
            if child.stdout.readline().strip() != "ready":
                raise RuntimeError("a worker failed")
        return sum(pss_kib(child.pid) for child in children)
    finally:
        for child in children:
            child.communicate("\n")


def measure(num_edges: int, directory: Path, args) -> dict:
    graph, plan, schema, num_nodes = make_graph(num_edges)
    build_s, built = timed(lambda: vorl.create_sampler(graph, plan, schema, num_threads=2,
                                                       seed=SEED))
    del graph  # the arrays are no longer needed by the built sampler
    path = directory / f"graph-{num_edges}.sampler"
    save_s, _ = timed(lambda: built.save(path))
    index_bytes = 8 * (num_nodes + 1) + 8 * num_edges
    row = {"edges": num_edges, "nodes": num_nodes, "build_s": build_s, "save_s": save_s,
           "file_bytes": path.stat().st_size, "index_bytes": index_bytes}
    for name, verify in [("load_verify_s", True), ("load_no_verify_s", False)]:
        row[name] = min(timed(lambda: vorl.load_sampler(path, num_threads=2, seed=SEED,
                                                        verify=verify))[0]
                        for _ in range(3))
    drop_from_page_cache(path)
    row["load_verify_from_disk_s"] = timed(
        lambda: vorl.load_sampler(path, num_threads=2, seed=SEED))[0]
    print(f"{num_edges:>12,} edges: build {build_s:6.2f} s, save {save_s:6.2f} s, "
          f"file {row['file_bytes'] / 2**20:8.1f} MiB for {index_bytes / 2**20:8.1f} MiB of "
          f"index, load {row['load_verify_s']:.3f} s checked / "
          f"{row['load_no_verify_s'] * 1e3:.2f} ms unchecked / "
          f"{row['load_verify_from_disk_s']:.3f} s checked from disk", flush=True)
    if num_edges in args.throughput_at:
        for threads in (1, 2):
            built_t = vorl.create_sampler(*make_graph(num_edges)[:3], num_threads=threads,
                                          seed=SEED) if threads != 2 else built
            loaded = vorl.load_sampler(path, num_threads=threads, seed=SEED)
            rates = compare_throughput(built_t, loaded, num_nodes, args.batches, args.rounds)
            row[f"throughput_{threads}_threads"] = rates
            print(f"{'':>12}  {threads} thread(s): in memory {rates['in_memory']:10,.0f} "
                  f"seeds/s, loaded {rates['loaded']:10,.0f} seeds/s "
                  f"({rates['loaded_over_in_memory']:.3f}x)", flush=True)
            del built_t, loaded
    if num_edges in args.pss_at:
        one = summed_pss(path, num_nodes, 1, args.batches)
        four = summed_pss(path, num_nodes, 4, args.batches)
        row["pss_one_process_kib"] = one
        row["pss_four_processes_kib"] = four
        print(f"{'':>12}  Pss: 1 process {one / 1024:8.1f} MiB, 4 processes "
              f"{four / 1024:8.1f} MiB ({four / one:.2f}x)", flush=True)
    path.unlink()
    return row


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--edges", type=float, nargs="*", default=[1e7, 5e7, 2e8])
    parser.add_argument("--throughput-at", type=float, nargs="*", default=[1e7, 5e7])
    parser.add_argument("--pss-at", type=float, nargs="*", default=[1e7, 5e7, 2e8])
    parser.add_argument("--batches", type=int, default=60)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--quick", action="store_true", help="small graphs, few batches")
    parser.add_argument("--directory", type=Path, default=None,
                        help="where to write the files (default: a temporary directory)")
    parser.add_argument("--worker", help=argparse.SUPPRESS)
    parser.add_argument("--nodes", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.worker:
        worker(args.worker, args.nodes, args.batches)
        return
    if args.quick:
        args.edges, args.throughput_at, args.pss_at = [1e5, 1e6], [1e6], [1e6]
        args.batches, args.rounds = 5, 3
    args.edges = [int(e) for e in args.edges]
    args.throughput_at = {int(e) for e in args.throughput_at}
    args.pss_at = {int(e) for e in args.pss_at}
    with tempfile.TemporaryDirectory(dir=args.directory) as directory:
        rows = [measure(num_edges, Path(directory), args) for num_edges in args.edges]
    if not args.quick:
        RESULTS.write_text(json.dumps({"machine": platform.processor() or platform.machine(),
                                       "cpus": os.cpu_count(), "rows": rows}, indent=2) + "\n")


if __name__ == "__main__":
    main()
