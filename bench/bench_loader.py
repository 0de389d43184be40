"""Cost of the loaders on top of sampling, prefetch overlap, and feature
gathering against numpy.take.

1. Loader overhead: one epoch of NodeLoader (shuffled batches of 1024
   papers, no features) against calling SampleBatch on the same batches in
   a plain loop; seeds/s of both and the loader's own cost per batch.
   Measured with prefetch=0 (the loader's bookkeeping alone) and prefetch=2
   (plus the hand-off between threads); and the loader's own time outside
   SampleBatch, which the noise of sampling cannot hide.
2. Prefetch overlap: each batch followed by a simulated training step
   (a sleep, which like a native training step leaves the GIL free) as long
   as sampling one batch; an epoch with prefetch=0 takes about the sum of
   the two, with prefetch=2 about the longer.
3. Feature gathering: rows/s of gather_rows (1 and 2 threads) and of
   numpy.take, for 300,000 random rows of 128 float32 out of 500,000, and
   for 1-D int64 rows.

    .venv/bin/python -m bench.bench_loader            # scale 0.25 graph
    .venv/bin/python -m bench.bench_loader --quick    # small graph, few batches

An extension without SampleBatch is measured through a stand-in that
concatenates Sample's results (the output says so); overhead figures are
then given per batch as well, since the stand-in itself is slower.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import time
from pathlib import Path

import numpy as np

import vorl
from vorl.datasets import EDGE_SET_ENDS, bibliographic_graph
from vorl.loader import NodeLoader, gather_rows

BATCH_SIZE = 1024
RESULTS = Path(__file__).resolve().parent / "results" / "loader.json"


class _SampleConcat:
    """SampleBatch made of Sample's per-seed results, for extensions that lack it."""

    def __init__(self, sampler):
        self._sampler = sampler

    def SampleBatch(self, seeds, seed_timestamps=None, masked_edge_idxs=None):
        samples = self._sampler.Sample(seeds, seed_timestamps, masked_edge_idxs)
        node_sets = {}
        for name in samples[0].node_sets:
            blocks = [s.node_sets[name].features["#idx"] for s in samples]
            offsets = np.concatenate([[0], np.cumsum([len(b) for b in blocks])])
            node_sets[name] = vorl.BatchNodeSet(np.concatenate(blocks), offsets)
        edge_sets = {}
        for name, (source, target) in EDGE_SET_ENDS.items():
            shift = np.stack([node_sets[source].seed_offsets[:-1], node_sets[target].seed_offsets[:-1]])
            blocks = [s.edge_sets[name].adjacency + shift[:, i:i + 1] for i, s in enumerate(samples)]
            offsets = np.concatenate([[0], np.cumsum([b.shape[1] for b in blocks])])
            edge_sets[name] = vorl.BatchEdgeSet(np.concatenate(blocks, axis=1), offsets, source, target)
        return vorl.SampledBatch(len(samples), node_sets, edge_sets)


def best_of(runs: int, fn) -> float:
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def loader_overhead(sampler, seeds: np.ndarray, runs: int) -> dict:
    loaders = {prefetch: NodeLoader(sampler, "paper", seeds, batch_size=BATCH_SIZE, shuffle=True,
                                    seed=0, prefetch=prefetch) for prefetch in (0, 2)}
    batches = [loaders[0].schedule.batch(0, i) for i in range(len(loaders[0]))]

    def bare():
        # Keeps each batch until the next one arrives, as a training loop does.
        batch = None
        for positions in batches:
            batch = sampler.SampleBatch(seeds[positions])
        return batch

    def through(loader):
        def run():
            loader.set_epoch(0)
            for _ in loader:
                pass
        return run

    variants = {"bare": bare, **{f"loader, prefetch={p}": through(l) for p, l in loaders.items()}}
    # Interleaved, so that a busy spell of the machine hits every variant.
    times: dict[str, list[float]] = {name: [] for name in variants}
    for _ in range(runs):
        for name, run in variants.items():
            times[name].append(best_of(1, run))
    timings = {name: min(values) for name, values in times.items()}
    out = {}
    for name, seconds in timings.items():
        out[name] = {"seeds_per_s": len(seeds) / seconds,
                     "overhead_pct": 100 * (seconds / timings["bare"] - 1),
                     "overhead_us_per_batch": 1e6 * (seconds - timings["bare"]) / len(batches)}
    return out


class _TimedSampler:
    """Forwards SampleBatch and adds up the seconds spent in it."""

    def __init__(self, sampler):
        self._sampler = sampler
        self.seconds = 0.0

    def SampleBatch(self, *args, **kwargs):
        start = time.perf_counter()
        batch = self._sampler.SampleBatch(*args, **kwargs)
        self.seconds += time.perf_counter() - start
        return batch


def loader_own_cost(sampler, seeds: np.ndarray, runs: int) -> dict:
    """The loader's time outside SampleBatch (prefetch=0, so all of it is on
    the iterating thread), per batch and against the time in SampleBatch:
    a figure that the noise of sampling on a shared machine cannot hide."""
    timed = _TimedSampler(sampler)
    loader = NodeLoader(timed, "paper", seeds, batch_size=BATCH_SIZE, shuffle=True, seed=0,
                        prefetch=0)
    own, sampling = [], []
    for _ in range(runs):
        timed.seconds = 0.0
        loader.set_epoch(0)
        start = time.perf_counter()
        for _ in loader:
            pass
        own.append(time.perf_counter() - start - timed.seconds)
        sampling.append(timed.seconds)
    return {"us_per_batch": 1e6 * min(own) / len(loader),
            "pct_of_sample_batch": 100 * min(own) / min(sampling)}


def prefetch_overlap(sampler, seeds: np.ndarray) -> dict:
    loader = NodeLoader(sampler, "paper", seeds, batch_size=BATCH_SIZE, prefetch=0)
    start = time.perf_counter()
    for _ in loader:
        pass
    step = (time.perf_counter() - start) / len(loader)
    out = {"sampling_s_per_batch": step, "training_step_s": step}
    for prefetch in (0, 2):
        loader = NodeLoader(sampler, "paper", seeds, batch_size=BATCH_SIZE, prefetch=prefetch)
        start = time.perf_counter()
        for _ in loader:
            time.sleep(step)
        out[f"epoch_s, prefetch={prefetch}"] = time.perf_counter() - start
    out["sum_s"] = 2 * step * len(loader)
    out["longer_s"] = step * len(loader)
    return out


def gathering(num_rows: int, picks: int, runs: int) -> dict:
    rng = np.random.default_rng(0)
    out = {}
    for label, table in (("128 float32", rng.standard_normal((num_rows, 128), dtype=np.float32)),
                         ("1 int64", rng.integers(0, 1 << 40, num_rows))):
        idxs = rng.integers(0, num_rows, picks)
        row = {"numpy.take": picks / best_of(runs, lambda: np.take(table, idxs, axis=0))}
        for threads in (1, 2):
            row[f"gather_rows, {threads} thread{'s' * (threads > 1)}"] = picks / best_of(
                runs, lambda: gather_rows(table, idxs, num_threads=threads))
        out[label] = row
    return out


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    scale, num_seeds, runs = (0.02, 8 * BATCH_SIZE, 2) if args.quick else (0.25, 32 * BATCH_SIZE, 7)
    data = bibliographic_graph(scale=scale, seed=0)
    native = vorl.create_sampler(data.graph(), data.plan(hops=2), data.schema(), seed=1,
                                 num_threads=2)
    has_sample_batch = hasattr(native, "SampleBatch")
    sampler = native if has_sample_batch else _SampleConcat(native)
    seeds = np.random.default_rng(1).choice(data.num_nodes["paper"], num_seeds, replace=False)
    results = {
        "machine": {"cpus": os.cpu_count(), "python": platform.python_version(),
                    "load_average_1min": os.getloadavg()[0]},
        "graph_scale": scale, "batch_size": BATCH_SIZE, "num_seeds": num_seeds,
        "sample_batch": "native" if has_sample_batch else "stand-in from Sample",
        "loader_overhead": loader_overhead(sampler, seeds, runs),
        "loader_own_cost": loader_own_cost(sampler, seeds, runs),
        "prefetch_overlap": prefetch_overlap(sampler, seeds),
        "gathering_rows_per_s": gathering(50_000 if args.quick else 500_000,
                                          30_000 if args.quick else 300_000, runs),
    }
    print(json.dumps(results, indent=2))
    if not args.quick:
        RESULTS.parent.mkdir(exist_ok=True)
        RESULTS.write_text(json.dumps(results, indent=2) + "\n")


if __name__ == "__main__":
    main()
