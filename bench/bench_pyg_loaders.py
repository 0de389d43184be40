"""End to end: vorl's PyG ``NeighborLoader`` against PyG's ``NeighborLoader``
and DGL's ``DataLoader`` with a ``NeighborSampler``.

One ``HeteroData`` (the generated bibliographic graph with reverse edge
types, 128 float32 features on every node type, labels on papers; the
training papers are the seeds), fan-outs [10, 5] (DGL's [5, 10]: its list
runs from the input layer to the seeds), shuffled batches of 1024. Each
batch's features and labels are read by the loop, as a training step would.
Every loader runs two untimed epochs first (the first epochs of a process
run slower), then one epoch per turn, turns interleaved over loaders and
thread counts, so that a busy spell of the machine hits all of them, each
after a pause of 0.1 s that lets the previous loader's spinning OpenMP
threads go to sleep; the median epoch is reported, with batches/s and the
ratios.

What "threads" means for each (all of them set torch.set_num_threads):
  vorl: ``num_workers`` sampling threads of one process (1 thread for 1),
        each batch split over them, features gathered natively; in either
        case two prefetch threads overlap the loop, the sampling of the
        next batch and the gathering and layout of the one before.
  PyG, DGL: 1 thread is ``num_workers=0``: sampling, gathering and collating
        on the loop's thread, no overlap. 2 threads is ``num_workers=2``:
        two forked worker processes (persistent) that each make whole
        batches and hand them to the loop through shared memory.

Then vorl's own time outside its native calls (sampling, row gathering):
one epoch with prefetching off, so that everything runs on the loop's
thread, native calls timed; the rest is Python (layout, hand-off to torch,
the batch's HeteroData), given in seconds and as a share of vorl's epoch.
Each epoch's CPU time (of the loop's process) is given too: with one
thread every loader works in that process alone, so CPU time compares
them when the machine is too busy for wall time to (``cpu_ratio``); with
two, PyG's and DGL's workers are other processes and are not counted.

    .venv-peers/bin/python -m bench.bench_pyg_loaders           # 37k papers, 2.1M edges
    .venv-peers/bin/python -m bench.bench_pyg_loaders --quick   # seconds
    make bench-loaders [QUICK=1]

Runs in the peers' venv (make peers-env), vorl imported from this tree.
"""

from __future__ import annotations

import argparse
import json
import os
import platform
import statistics
import time
from pathlib import Path
from typing import Any, Callable, Iterable

import torch

from examples.pyg_drop_in import hetero_data

BATCH_SIZE = 1024
WIDTHS = [10, 5]
FEATURE_DIM = 128
RESULTS = Path(__file__).resolve().parent / "results" / "pyg_loaders.json"
# Seconds between two measured epochs.
SETTLE_S = 0.1
# Untimed epochs of every loader before the measured ones.
WARM_UP_EPOCHS = 2


def workers(threads: int) -> int:
    """``num_workers`` for a thread count (module docstring)."""
    return 0 if threads == 1 else threads


def vorl_loader(data: Any, seeds: torch.Tensor, threads: int, **options: Any) -> Iterable:
    from vorl.interop.pyg import NeighborLoader
    return NeighborLoader(data, num_neighbors=WIDTHS, input_nodes=("paper", seeds),
                          batch_size=BATCH_SIZE, shuffle=True, num_workers=workers(threads),
                          seed=0, **options)


def pyg_loader(data: Any, seeds: torch.Tensor, threads: int) -> Iterable:
    from torch_geometric.loader import NeighborLoader
    return NeighborLoader(data, num_neighbors=WIDTHS, input_nodes=("paper", seeds),
                          batch_size=BATCH_SIZE, shuffle=True, num_workers=workers(threads),
                          persistent_workers=threads > 1)


def dgl_loader(data: Any, seeds: torch.Tensor, threads: int) -> Iterable:
    import dgl
    graph = dgl.heterograph(
        {edge_type: (store.edge_index[0], store.edge_index[1])
         for edge_type, store in zip(data.edge_types, data.edge_stores)},
        num_nodes_dict={node_type: data[node_type].num_nodes for node_type in data.node_types})
    for node_type in data.node_types:
        graph.nodes[node_type].data["x"] = data[node_type].x
    graph.nodes["paper"].data["y"] = data["paper"].y
    sampler = dgl.dataloading.NeighborSampler(
        WIDTHS[::-1], prefetch_node_feats={node_type: ["x"] for node_type in data.node_types},
        prefetch_labels={"paper": ["y"]})
    return dgl.dataloading.DataLoader(graph, {"paper": seeds}, sampler, batch_size=BATCH_SIZE,
                                      shuffle=True, num_workers=workers(threads),
                                      persistent_workers=threads > 1)


def touch_pyg(batch: Any) -> int:
    """Reads what a training step reads (features of every node type, the
    seeds' labels); returns the batch's feature rows."""
    labels = batch["paper"].y[:batch["paper"].batch_size]
    return sum(store.x.shape[0] for store in batch.node_stores) + 0 * labels.shape[0]


def touch_dgl(minibatch: Any) -> int:
    _, _, blocks = minibatch
    labels = blocks[-1].dstdata["y"]["paper"]
    return sum(x.shape[0] for x in blocks[0].srcdata["x"].values()) + 0 * labels.shape[0]


LOADERS: dict[str, tuple[Callable, Callable]] = {
    "vorl": (vorl_loader, touch_pyg), "PyG": (pyg_loader, touch_pyg), "DGL": (dgl_loader, touch_dgl)}


def epoch_seconds(loader: Iterable, touch: Callable) -> tuple[float, int, float]:
    """(wall seconds, batches, CPU seconds of this process's threads) of an
    epoch."""
    start, cpu = time.perf_counter(), time.process_time()
    batches = 0
    for batch in loader:
        touch(batch)
        batches += 1
    return time.perf_counter() - start, batches, time.process_time() - cpu


class _Timed:
    """Forwards ``name`` of ``target`` and adds up the seconds spent in it."""

    def __init__(self, target: Any, name: str, clock: list[float]) -> None:
        self._call = getattr(target, name)
        self._clock = clock

    def __call__(self, *args: Any, **kwargs: Any) -> Any:
        start = time.perf_counter()
        try:
            return self._call(*args, **kwargs)
        finally:
            self._clock[0] += time.perf_counter() - start


class _TimedSampler:
    def __init__(self, sampler: Any, clock: list[float]) -> None:
        self._sampler = sampler
        self.SampleBatch = _Timed(sampler, "SampleBatch", clock)

    def __getattr__(self, name: str) -> Any:
        return getattr(self._sampler, name)


def outside_native(data: Any, seeds: torch.Tensor, threads: int, runs: int) -> dict:
    """vorl's time outside its native calls in an epoch without prefetching
    (module docstring), and the time in each kind of native call: the
    epoch of ``runs`` with the least time outside."""
    import vorl.loader.features as features
    loader = vorl_loader(data, seeds, threads, prefetch_factor=0)
    sampling, gathering = [0.0], [0.0]
    loader.sampler = _TimedSampler(loader.sampler, sampling)
    native = {name: getattr(features, name) for name in ("GatherRows",) if hasattr(features, name)}
    best = None
    try:
        for name in native:
            setattr(features, name, _Timed(features, name, gathering))
        for _ in range(runs):
            sampling[0] = gathering[0] = 0.0
            seconds, _, _ = epoch_seconds(loader, touch_pyg)
            row = {"epoch_s_no_prefetch": seconds, "sampling_s": sampling[0],
                   "gathering_s": gathering[0],
                   "outside_native_s": seconds - sampling[0] - gathering[0]}
            if best is None or row["outside_native_s"] < best["outside_native_s"]:
                best = row
    finally:
        for name, call in native.items():
            setattr(features, name, call)
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="a small graph, two runs")
    parser.add_argument("--runs", type=int, help="epochs per loader and thread count")
    parser.add_argument("--loaders", nargs="+", choices=list(LOADERS), default=list(LOADERS))
    parser.add_argument("--threads", nargs="+", type=int, default=[1, 2])
    args = parser.parse_args()
    scale, runs = (0.005, 2) if args.quick else (0.05, 3)
    runs = args.runs or runs
    data = hetero_data(scale=scale, feature_dim=FEATURE_DIM, seed=0)
    seeds = data["paper"].train_mask.nonzero().view(-1)
    loaders = {(name, threads): LOADERS[name][0](data, seeds, threads)
               for threads in args.threads for name in args.loaders}
    epochs: dict[tuple[str, int], list[float]] = {key: [] for key in loaders}
    cpu: dict[tuple[str, int], list[float]] = {key: [] for key in loaders}
    num_batches = {}
    # Epochs of each first, not timed: a loader's first epochs run slower
    # (up to twice as long) while its process's memory and workers settle,
    # and a training run is judged by its later ones.
    for _ in range(WARM_UP_EPOCHS):
        for (name, threads), loader in loaders.items():
            torch.set_num_threads(threads)
            epoch_seconds(loader, LOADERS[name][1])
    for _ in range(runs):
        for (name, threads), loader in loaders.items():
            torch.set_num_threads(threads)
            # OpenMP workers (DGL's, torch's) spin for a while after their
            # last task: the pause keeps them off the next loader's cores.
            time.sleep(SETTLE_S)
            seconds, num_batches[name, threads], cpu_seconds = epoch_seconds(loader,
                                                                            LOADERS[name][1])
            epochs[name, threads].append(seconds)
            cpu[name, threads].append(cpu_seconds)
    del loaders  # ends the peers' worker processes
    results: dict[str, Any] = {
        "machine": {"cpus": os.cpu_count(), "python": platform.python_version(),
                    "torch": torch.__version__, "load_average_1min": os.getloadavg()[0]},
        "graph": {"scale": scale, "nodes": {t: data[t].num_nodes for t in data.node_types},
                  "edges": int(sum(s.edge_index.shape[1] for s in data.edge_stores)),
                  "seeds": int(seeds.numel())},
        "batch_size": BATCH_SIZE, "num_neighbors": WIDTHS, "runs": runs, "epochs": {}}
    for (name, threads), values in epochs.items():
        median = statistics.median(values)
        results["epochs"][f"{name}, {threads} thread{'s' * (threads > 1)}"] = {
            "median_s": median, "all_s": values,
            "batches_per_s": num_batches[name, threads] / median,
            "cpu_s": statistics.median(cpu[name, threads])}
    results["speedup"] = {
        f"vorl / {peer}, {threads} thread{'s' * (threads > 1)}":
            statistics.median(epochs[peer, threads]) / statistics.median(epochs["vorl", threads])
        for peer in ("PyG", "DGL") for threads in args.threads
        if (peer, threads) in epochs and ("vorl", threads) in epochs}
    # With one thread every loader works in this process alone, so CPU time
    # compares them even on a machine too busy for wall time to.
    results["cpu_ratio"] = {
        f"{peer} / vorl, 1 thread": statistics.median(cpu[peer, 1]) / statistics.median(
            cpu["vorl", 1])
        for peer in ("PyG", "DGL") if (peer, 1) in cpu and ("vorl", 1) in cpu}
    if "vorl" in args.loaders:
        torch.set_num_threads(1)
        results["vorl_outside_native"] = {}
        for threads in args.threads:
            row = outside_native(data, seeds, threads, runs)
            row["pct_of_epoch"] = 100 * row["outside_native_s"] / statistics.median(
                epochs["vorl", threads])
            results["vorl_outside_native"][f"{threads} thread{'s' * (threads > 1)}"] = row
    print(json.dumps(results, indent=2))
    if not args.quick:
        RESULTS.parent.mkdir(exist_ok=True)
        RESULTS.write_text(json.dumps(results, indent=2) + "\n")


if __name__ == "__main__":
    main()
