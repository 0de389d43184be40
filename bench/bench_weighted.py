"""Weighted neighbour sampling against uniform, and against DGL's weighted
``sample_neighbors``, in one run.

Every edge set of the benchmark graphs gets log-normal weights (sigma 1.5, a
fixed seed). Measured, interleaved as in bench_peers.py (each repetition
runs every sampler at every thread count once, in a rotated order; medians
over repetitions): vorl ``SampleBatch`` per seed and shared with uniform and
with weighted draws, DGL ``sample_neighbors`` hop by hop with and without
``prob=``. Reported: sampled edges/s, CPU ns per sampled edge, the ratios
that matter (weighted / uniform CPU per edge for vorl; vorl weighted / DGL
weighted edges/s), and the index build time and memory with and without
weights.

    python bench/bench_weighted.py --graphs social --scale 0.1 --reps 3
"""

from __future__ import annotations

import argparse
import statistics
import sys
import tempfile
from pathlib import Path
from typing import Sequence

import numpy as np

sys.path[:0] = [str(Path(__file__).resolve().parent), str(Path(__file__).resolve().parent.parent)]
from bench_peers import (GRAPHS, Sampler, SHARED, PER_SEED, _RunnerError,  # noqa: E402
                         _start_runner, _write_job)

SAMPLERS = (
    Sampler("vorl_batch", "vorl SampleBatch", PER_SEED, "vorl", "batch", "uniform"),
    Sampler("vorl_batch_weighted", "vorl SampleBatch weighted", PER_SEED, "vorl",
            "batch_weighted", "by weight"),
    Sampler("vorl_shared", "vorl shared", SHARED, "vorl", "shared", "uniform"),
    Sampler("vorl_shared_weighted", "vorl shared weighted", SHARED, "vorl", "shared_weighted",
            "by weight"),
    Sampler("dgl_neighbors", "DGL sample_neighbors", SHARED, "dgl", "neighbors", "uniform"),
    Sampler("dgl_neighbors_weighted", "DGL sample_neighbors prob", SHARED, "dgl",
            "neighbors_weighted", "prob= the weights"),
)

RATIOS = (
    ("SampleBatch weighted / uniform, CPU per edge", "vorl_batch_weighted", "vorl_batch",
     "cpu_ns_per_edge"),
    ("shared weighted / uniform, CPU per edge", "vorl_shared_weighted", "vorl_shared",
     "cpu_ns_per_edge"),
    ("SampleBatch weighted / DGL weighted, edges/s", "vorl_batch_weighted",
     "dgl_neighbors_weighted", "edges_per_s"),
    ("shared weighted / DGL weighted, edges/s", "vorl_shared_weighted",
     "dgl_neighbors_weighted", "edges_per_s"),
    ("DGL weighted / DGL uniform, CPU per edge", "dgl_neighbors_weighted", "dgl_neighbors",
     "cpu_ns_per_edge"),
)


def _weights(adjacency: dict[str, np.ndarray], seed: int) -> dict[str, np.ndarray]:
    rng = np.random.default_rng(seed)
    return {name: rng.lognormal(0.0, 1.5, edges.shape[1]).astype(np.float32)
            for name, edges in sorted(adjacency.items())}


def run(graphs: Sequence[str], scale: float, batches: int, reps: int,
        thread_counts: Sequence[int], seed: int = 0) -> None:
    for graph in graphs:
        data = GRAPHS[graph].generate(scale, seed)
        with tempfile.TemporaryDirectory() as folder:
            folder = Path(folder)
            job = _write_job(folder / "job", data, GRAPHS[graph].widths, batches, seed)
            np.savez(folder / "weights.npz", **_weights(data.adjacency, seed))
            job["weights_file"] = str(folder / "weights.npz")
            runners, facts = {}, {}
            try:
                for threads in thread_counts:
                    for family in ("vorl", "dgl"):
                        try:
                            runner = _start_runner(family, job, threads, SAMPLERS, None, folder)
                            facts[family, threads] = runner.answer()
                            runners[family, threads] = runner
                        except _RunnerError as error:
                            print(f"{family} at {threads} threads: not available ({error})")
                rows = {}
                for rep in range(reps):
                    order = list(runners.items())
                    order = order[rep % len(order):] + order[:rep % len(order)]
                    for (family, threads), runner in order:
                        for sampler in SAMPLERS:
                            if sampler.runner != family:
                                continue
                            status = facts[family, threads]["samplers"].get(sampler.name, {})
                            if status.get("status") != "ok":
                                continue
                            answer = runner.request(f"measure {sampler.name}")
                            rows.setdefault((sampler.key, threads), []).append(answer)
            finally:
                for runner in runners.values():
                    runner.close()
        _report(graph, scale, rows, facts, thread_counts)


def _median(answers: list[dict], metric: str) -> float:
    if metric == "edges_per_s":
        return statistics.median(a["edges"] / a["seconds"] for a in answers)
    return statistics.median(1e9 * a["cpu_seconds"] / a["edges"] for a in answers)


def _report(graph: str, scale: float, rows: dict, facts: dict,
            thread_counts: Sequence[int]) -> None:
    print(f"\n{graph} graph, scale {scale}")
    print(f"{'sampler':<28} {'threads':>7} {'edges/s':>12} {'CPU ns/edge':>12}")
    for sampler in SAMPLERS:
        for threads in thread_counts:
            answers = rows.get((sampler.key, threads))
            if answers:
                print(f"{sampler.label:<28} {threads:>7} "
                      f"{_median(answers, 'edges_per_s'):>12,.0f} "
                      f"{_median(answers, 'cpu_ns_per_edge'):>12.1f}")
    for what, top, bottom, metric in RATIOS:
        for threads in thread_counts:
            a, b = rows.get((top, threads)), rows.get((bottom, threads))
            if a and b:
                print(f"{what} at {threads} thread(s): "
                      f"{_median(a, metric) / _median(b, metric):.2f}")
    for threads in thread_counts:
        vorl = facts.get(("vorl", threads), {})
        if "weighted_index_bytes" in vorl:
            print(f"index at {threads} thread(s): build {vorl['build_s']:.2f} s uniform, "
                  f"{vorl['weighted_build_s']:.2f} s weighted; "
                  f"{vorl['index_bytes'] / 2**20:.1f} MiB uniform, "
                  f"{vorl['weighted_index_bytes'] / 2**20:.1f} MiB weighted")


def main(argv: Sequence[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--graphs", nargs="+", default=list(GRAPHS), choices=list(GRAPHS))
    parser.add_argument("--scale", type=float, default=0.1)
    parser.add_argument("--batches", type=int, default=10)
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--threads", type=int, nargs="+", default=[1, 2])
    args = parser.parse_args(argv)
    run(args.graphs, args.scale, args.batches, args.reps, args.threads)


if __name__ == "__main__":
    main()
