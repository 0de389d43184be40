"""What edge indexes cost: SampleBatch with and without them.

On the bibliographic graph, for the 2-hop plan (widths 15, 10), both modes
(per seed and shared) and 1 and 2 threads, samples batches of 1024 random
paper seeds with a sampler built with edge_idxs=False and one built with
edge_idxs=True, interleaved round by round so that both see the same load,
and reports the median over rounds of CPU ns per sampled edge (process CPU
time, all threads; steadier than wall time on a shared machine) and edges/s
(wall time). Also the index bytes per edge and the build time of both, and
the gathering of a 16-float edge feature for a batch of 300,000 edges by
FeatureGatherer's gather_rows against numpy.take (best of 5).

A checkout whose native CreateSampler has no edge_idxs argument (before edge
indexes) is measured without them only, so that the same script gives the
"before" figures:

    .venv/bin/python -m bench.bench_edge_idxs --scale 0.1 --rounds 5
"""

from __future__ import annotations

import argparse
import statistics
import time

import numpy as np

from vorl.datasets import bibliographic_graph
from vorl.src.sampling import _in_memory_sampler_ext as ext

BATCH_SIZE = 1024


def build(graph, plan, schema, num_threads: int, edge_idxs: bool):
    """The sampler and its build's CPU seconds."""
    options = {"edge_idxs": True} if edge_idxs else {}
    start = time.process_time()
    sampler = ext.CreateSampler(graph, plan, False, num_threads, 7, schema, **options)
    return sampler, time.process_time() - start


def measure(sampler, batches, shared: bool) -> tuple[float, float]:
    """(CPU ns per sampled edge, sampled edges per wall second) of one pass."""
    edges = 0
    cpu, wall = time.process_time(), time.perf_counter()
    for seeds in batches:
        batch = sampler.SampleBatch(seeds, shared=shared)
        edges += sum(e.adjacency.shape[1] for e in batch.edge_sets.values())
    cpu, wall = time.process_time() - cpu, time.perf_counter() - wall
    return 1e9 * cpu / edges, edges / wall


def gather_comparison(num_edges: int) -> None:
    """gather_rows against numpy.take for 300,000 edge indexes into a
    (num_edges, 16) float32 edge feature."""
    from vorl.loader.features import gather_rows
    rng = np.random.default_rng(2)
    feature = rng.random((num_edges, 16), dtype=np.float32)
    idxs = rng.integers(0, num_edges, 300_000, dtype=np.int64)
    for name, gather in [("numpy.take", lambda: np.take(feature, idxs, axis=0)),
                         ("gather_rows, 1 thread", lambda: gather_rows(feature, idxs,
                                                                       num_threads=1)),
                         ("gather_rows, 2 threads", lambda: gather_rows(feature, idxs,
                                                                        num_threads=2))]:
        best = float("inf")
        for _ in range(5):
            start = time.perf_counter()
            gather()
            best = min(best, time.perf_counter() - start)
        print(f"edge feature gather (300,000 x 16 float32), {name}: {best * 1e3:.2f} ms")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scale", type=float, default=0.1)
    parser.add_argument("--batches", type=int, default=5, help="batches per round")
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()

    data = bibliographic_graph(scale=args.scale, seed=0)
    graph, schema, plan = data.graph(), data.schema(), data.plan(hops=2)
    num_edges = sum(e.adjacency.shape[1] for e in graph.edge_sets.values())
    print(f"{data}; {num_edges} edges")
    rng = np.random.default_rng(1)
    batches = [rng.integers(0, data.num_nodes["paper"], BATCH_SIZE, dtype=np.int64)
               for _ in range(args.batches)]
    try:
        ext.CreateSampler(graph, plan, False, 0, 7, schema, edge_idxs=False)
        variants = (False, True)
    except TypeError:
        variants = (False,)

    gather_comparison(num_edges)
    for num_threads in (1, 2):
        samplers = {}
        for edge_idxs in variants:
            sampler, seconds = build(graph, plan, schema, num_threads, edge_idxs)
            samplers[edge_idxs] = sampler
            index_bytes = sampler.IndexBytes() if hasattr(sampler, "IndexBytes") else None
            if num_threads == 1:
                per_edge = "" if index_bytes is None else f", {index_bytes / num_edges:.2f} B/edge"
                print(f"edge_idxs={edge_idxs}: build {seconds:.2f} s CPU{per_edge}")
        for shared in (False, True):
            results = {v: [] for v in variants}
            for v in variants:
                measure(samplers[v], batches[:1], shared)  # warm the builders
            for _ in range(args.rounds):
                for v in variants:
                    results[v].append(measure(samplers[v], batches, shared))
            line = f"threads={num_threads} {'shared  ' if shared else 'per-seed'}"
            medians = {}
            for v in variants:
                ns = statistics.median(r[0] for r in results[v])
                rate = statistics.median(r[1] for r in results[v])
                medians[v] = (ns, rate)
                line += f"  edge_idxs={v}: {ns:6.1f} CPU ns/edge {rate / 1e6:6.2f} M edges/s"
            if len(variants) == 2:
                line += f"  ratio CPU {medians[True][0] / medians[False][0]:.3f}"
            print(line)


if __name__ == "__main__":
    main()
