"""End to end, on 1, 2, 4, 8 and 14 cores: vorl's loaders against PyG's
``NeighborLoader`` and DGL's ``DataLoader``, each against the ceiling of
its core count.

The graphs: both that vorl generates (``vorl.datasets``), the bibliographic
one (papers, authors, institutions, fields of study; the seeds are papers)
and the social one (users following users and buying items, heavy hubs;
the seeds are users), each edge set with a reverse edge type beside it
(``rev_<name>``, source and target swapped), so that a walk reaches every
node type. Every node type has 128 float32 features, the seeds' node type
labels (the bibliographic graph's own; random classes on the social one).
An epoch is ``--batches`` shuffled batches of 1024 seeds (one fixed set of
seeds per graph), fan-outs [10, 5] per edge type (DGL's [5, 10]: its list
runs from the input layer to the seeds). Each batch's features and the
seeds' labels are read by the loop, as a training step would.

The loaders (``LOADERS``), on N cores:
  vorl NeighborLoader: vorl's PyG-style loader (``vorl.interop.pyg``),
        ``num_workers=N`` sampling threads in the loop's process; batches
        are shared neighbourhoods walked by PyG's rule (each node expanded
        once, at the hop where it is first reached), laid out as PyG's
        ``HeteroData``; the loader's own threads (prefetch, gathering)
        besides.
  vorl NodeLoader: ``vorl.loader.NodeLoader`` over a sampler of N threads
        with the same edge sets and plan, one neighbourhood per seed
        (``SampleBatch``), features gathered natively on N threads
        (``FeatureGatherer``), batches handed out as vorl's ``NodeBatch``;
        the loader gets ``num_threads=N`` where its signature has it
        (it then keeps N batches in flight, one per thread). Its batches
        hold many times the nodes of a shared one (rows/seed in the
        table), so it is held against its ceiling and floor only, not
        against the peers, whose batches are shared.
  vorl NodeLoader shared: the same, one neighbourhood per batch
        (``SampleBatch(shared=True)``: each node expanded at most once per
        plan step).
  PyG NeighborLoader (over torch-sparse) and DGL DataLoader with a
        NeighborSampler (features and labels prefetched by DGL), each in
        two variants: in process (``num_workers=0``: sampling, gathering and
        collating on the loop's thread, torch's intra-op threads set to N)
        and with N worker processes (``num_workers=N``, persistent, forked,
        each making whole batches). Both variants are pinned inside the
        same N cores. "Best" is the faster of the two at that core count.

Every configuration runs in a process of its own (bench/peers/loader_runner.py,
with this interpreter), pinned to the first N cores this harness may use
before it imports anything that starts a thread, so that every helper
thread and worker process counts against the N cores. It builds its loader,
runs ``--warm-up`` untimed epochs (a process's first epochs run slower),
says it is ready, and times one epoch when told to. Reported per
configuration: wall time per epoch and seeds/s, CPU-seconds per epoch of
every thread of every process of the configuration (the loop's process and
its live or finished workers, from /proc and getrusage), and the ratio to
the ceiling.

The ceiling on N cores (bench/processes.py): N independent processes of
the loader's one-core configuration (one sampling thread for vorl's,
``num_workers=0`` with one torch thread for a peer's), each pinned to its
own one of the N cores, each loading 1/N of the epoch's seeds in whole
batches, started together (all set up and warmed up, then told to go at
once); its throughput is the total batches (seeds) over the slowest
process's epoch time. On one core the ceiling is the one-core configuration
itself. "/ceiling" is a configuration's seeds/s over its own loader's
ceiling at the same N, paired by repetition (median of the per-repetition
ratios); a peer's two variants share their loader's ceiling.

The floor, on one core, for each vorl loader: the same seed batches of the
same epoch sampled by the loader's own sampler (``SampleBatch`` as the loader
calls it), in a plain loop on one thread, plus ``numpy.take`` of the same
features of every sampled node and the seeds' labels; no loader, no layout,
no threads. "epoch / floor" is the one-core epoch's wall time over the
floor's, paired by repetition.

Repetitions: in each, every configuration (ceilings and floors included)
is measured once, graph by graph, in an order that starts at another place
in every repetition, each after a pause of 0.1 s; the tables show the median
over repetitions (spread: (max - min) / median of the wall times). A loader
that cannot run here (PyG or DGL not installed) is reported as not available.

    .venv-peers/bin/python -m bench.bench_pyg_loaders            # scale 0.25, 112 batches
    .venv-peers/bin/python -m bench.bench_pyg_loaders --quick    # a smoke run, about a minute
    make bench-loaders [QUICK=1]

Runs in the peers' venv (make peers-env), vorl imported from this tree. The
JSON goes to bench/results/pyg_loaders.json (not in quick mode unless
``--out`` is given).
"""

from __future__ import annotations

import argparse
import contextlib
import dataclasses
import json
import os
import platform
import statistics
import sys
import tempfile
import time
from pathlib import Path
from typing import Any, Optional, Sequence

import numpy as np

from bench.processes import (Runner, RunnerError, batch_shares, fitting_core_counts,
                             machine_cores, pinned_environment)
from vorl.datasets import NUM_LABELS, bibliographic_graph, social_graph

BATCH_SIZE = 1024
WIDTHS = [10, 5]
FEATURE_DIM = 128
RESULTS = Path(__file__).resolve().parent / "results" / "pyg_loaders.json"
# Seconds between two measurements: OpenMP workers (DGL's, torch's) spin
# for a while after their last task.
SETTLE_S = 0.1
_REPO = Path(__file__).resolve().parent.parent
_RUNNER = _REPO / "bench" / "peers" / "loader_runner.py"

GRAPHS = ("bibliographic", "social")


@dataclasses.dataclass(frozen=True)
class Loader:
    """A loader of the benchmark (module docstring).

    Attributes:
        key: Its key in bench/peers/loader_runner.py and in the JSON.
        label: Its name in the table.
        peer: A peer's loader, measured in process and with worker
            processes; vorl's are measured with N sampling threads.
        per_seed: Makes one neighbourhood per seed, many times the nodes
            of a shared batch (the table's rows/seed), so its epochs are
            compared with its ceiling and floor, not with the peers',
            whose batches are shared.
        floor: Has a floor (vorl's loaders).
    """

    key: str
    label: str
    peer: bool = False
    per_seed: bool = False

    @property
    def floor(self) -> bool:
        return not self.peer


LOADERS = (
    Loader("vorl", "vorl NeighborLoader"),
    Loader("vorl_node", "vorl NodeLoader", per_seed=True),
    Loader("vorl_node_shared", "vorl NodeLoader shared"),
    Loader("pyg", "PyG NeighborLoader", peer=True),
    Loader("dgl", "DGL DataLoader", peer=True),
)

# Kinds of configurations: vorl's loader with N threads, a peer in process
# or with N workers, a loader's ceiling, and vorl's floor.
THREADS, IN_PROCESS, WORKERS, CEILING, FLOOR = ("threads", "in process", "workers", "ceiling",
                                                "floor")


@dataclasses.dataclass(frozen=True)
class Config:
    """One measured configuration: a loader, a core count and a kind."""

    loader: Loader
    cores: int
    kind: str

    @property
    def key(self) -> str:
        return f"{self.loader.key}/{self.kind}/{self.cores}"

    @property
    def label(self) -> str:
        n = self.cores
        return {THREADS: f"{self.loader.label}, {n} thread{'s' * (n > 1)}",
                IN_PROCESS: f"{self.loader.label}, in process",
                WORKERS: f"{self.loader.label}, {n} worker{'s' * (n > 1)}",
                CEILING: f"ceiling: {n} x {self.loader.label} on 1 core",
                FLOOR: f"floor: {self.loader.label}'s SampleBatch + numpy.take"}[self.kind]

    def processes(self, cores: Sequence[int], num_seeds: int) -> list[dict]:
        """Per process: its cores, threads, workers, [start, stop) of the
        seeds and whether it times the floor."""
        n = self.cores
        if self.kind == CEILING:
            shares = batch_shares(-(-num_seeds // BATCH_SIZE), n)
            return [{"cores": [cores[k]], "threads": 1, "workers": 0, "floor": False,
                     "share": [start * BATCH_SIZE, min(stop * BATCH_SIZE, num_seeds)]}
                    for k, (start, stop) in enumerate(shares)]
        return [{"cores": list(cores[:n]), "threads": n,
                 "workers": n if self.kind == WORKERS else 0, "floor": self.kind == FLOOR,
                 "share": [0, num_seeds]}]


def configurations(loaders: Sequence[Loader], core_counts: Sequence[int]) -> list[Config]:
    """Every configuration to measure, core count by core count."""
    configs = []
    for n in core_counts:
        for loader in loaders:
            configs += ([Config(loader, n, IN_PROCESS), Config(loader, n, WORKERS)]
                        if loader.peer else [Config(loader, n, THREADS)])
            if n > 1:
                configs.append(Config(loader, n, CEILING))
            elif loader.floor:
                configs.append(Config(loader, n, FLOOR))
    return configs


def one_core(config: Config) -> Config:
    """The configuration whose processes make up ``config``'s loader's
    ceiling: its one-core configuration."""
    return Config(config.loader, 1, IN_PROCESS if config.loader.peer else THREADS)


def ceiling_of(config: Config) -> Config:
    """The ceiling a configuration is compared with: its loader's at the
    same core count (on one core, the one-core configuration)."""
    return one_core(config) if config.cores == 1 else Config(config.loader, config.cores, CEILING)


def write_graph(name: str, scale: float, num_batches: int, seed: int, folder: Path) -> dict:
    """Generates graph ``name``, writes its arrays for the runners (see
    bench/peers/loader_runner.py) and returns what the jobs need to know
    of it: node types and counts, edge types, the seeds' node type."""
    folder.mkdir(parents=True)
    rng = np.random.default_rng([seed, 3])
    if name == "bibliographic":
        generated = bibliographic_graph(scale=scale, seed=seed, feature_dim=FEATURE_DIM)
        features, labels = generated.node_features, generated.paper_label
    else:
        generated = social_graph(scale=scale, seed=seed)
        features = {node_type: rng.standard_normal((count, FEATURE_DIM), dtype=np.float32)
                    for node_type, count in generated.num_nodes.items()}
        labels = rng.integers(0, NUM_LABELS, generated.num_nodes[generated.root])
    root = generated.root
    for node_type, values in features.items():
        np.save(folder / f"x__{node_type}.npy", values)
    np.save(folder / "y.npy", labels.astype(np.int64))
    edge_types = []
    for edge_set, (source, target) in generated.edge_set_ends.items():
        adjacency = generated.adjacency[edge_set]
        for edge_type, edge_index in (((source, edge_set, target), adjacency),
                                      ((target, f"rev_{edge_set}", source), adjacency[::-1])):
            np.save(folder / ("edge_index__" + "__".join(edge_type) + ".npy"),
                    np.ascontiguousarray(edge_index, dtype=np.int64))
            edge_types.append(list(edge_type))
    num_roots = generated.num_nodes[root]
    seeds = rng.permutation(num_roots)[:num_batches * BATCH_SIZE]
    np.save(folder / "seeds.npy", seeds.astype(np.int64))
    return {"data": str(folder), "node_types": dict(generated.num_nodes),
            "edge_types": edge_types, "root": root,
            "num_edges": int(2 * generated.total_edges), "num_seeds": int(len(seeds))}


def measure(config: Config, graph: dict, cores: Sequence[int], warm_up: int, seed: int,
            folder: Path) -> dict:
    """Runs ``config``'s processes: starts them, waits until all are set up
    and warmed up, tells them to go at once and sums up their epochs. Raises
    RunnerError when one of them fails."""
    with contextlib.ExitStack() as stack:
        runners = []
        for k, process in enumerate(config.processes(cores, graph["num_seeds"])):
            job = {key: graph[key] for key in ("data", "node_types", "edge_types", "root")}
            job.update(loader=config.loader.key, warm_up=warm_up, widths=WIDTHS,
                       batch_size=BATCH_SIZE, seed=seed,
                       **{key: process[key] for key in ("threads", "workers", "share", "floor")})
            name = f"{config.key.replace('/', '-')}-{k}"
            job_path = folder / f"job-{name}.json"
            job_path.write_text(json.dumps(job))
            env = pinned_environment(process["cores"], process["threads"], PYTHONPATH=os.pathsep.join(
                [str(_REPO)] + [p for p in [os.environ.get("PYTHONPATH")] if p]))
            runner = Runner([sys.executable, str(_RUNNER), str(job_path)], env,
                            folder / f"log-{name}.txt")
            stack.callback(runner.close)
            runners.append(runner)
        for runner in runners:
            ready = runner.answer()
            if "error" in ready:
                raise RunnerError(ready["error"])
        for runner in runners:
            runner.send("go")
        epochs = [runner.answer() for runner in runners]
    return {"wall_s": max(e["wall_s"] for e in epochs),
            "cpu_s": sum(e["cpu_s"] for e in epochs),
            "batches": sum(e["batches"] for e in epochs),
            "seeds": sum(e["seeds"] for e in epochs),
            "feature_rows": sum(e["feature_rows"] for e in epochs),
            "processes": len(epochs)}


def measure_graph(name: str, graph: dict, configs: Sequence[Config], cores: Sequence[int],
                  reps: int, warm_up: int, seed: int, folder: Path) -> dict[str, dict]:
    """Every configuration ``reps`` times, interleaved (module docstring);
    rows keyed by ``Config.key`` with each repetition's measurement."""
    rows = {c.key: {"config": c.key, "loader": c.loader.key, "kind": c.kind, "cores": c.cores,
                    "label": c.label, "status": "ok", "reps": []} for c in configs}
    for rep in range(reps):
        turn = rep * len(configs) // max(reps, 1)
        print(f"  {name}, repetition {rep + 1} of {reps}", flush=True)
        for config in list(configs[turn:]) + list(configs[:turn]):
            row = rows[config.key]
            if row["status"] != "ok":
                continue
            time.sleep(SETTLE_S)
            try:
                row["reps"].append(measure(config, graph, cores, warm_up, seed, folder))
            except RunnerError as error:
                reason = str(error)
                # A library that is not installed fails every configuration
                # of its loader alike: they are not tried again.
                missing = reason.startswith(("ModuleNotFoundError", "ImportError"))
                for other in rows.values():
                    if other is row or (missing and other["loader"] == row["loader"]):
                        other.update(status="not available", reason=reason)
    return rows


def summarise(rows: dict[str, dict], configs: Sequence[Config]) -> None:
    """Adds medians, the ratios to the ceiling and to the floor, each
    paired by repetition, to the rows that were measured."""
    for config in configs:
        row = rows[config.key]
        if row["status"] != "ok":
            continue
        reps = row["reps"]
        wall = statistics.median(r["wall_s"] for r in reps)
        row.update(epoch_s=wall, seeds_per_s=reps[0]["seeds"] / wall,
                   batches=reps[0]["batches"], cpu_s=statistics.median(r["cpu_s"] for r in reps),
                   cpu_per_wall=statistics.median(r["cpu_s"] / r["wall_s"] for r in reps),
                   rows_per_seed=statistics.median(r["feature_rows"] / r["seeds"] for r in reps),
                   spread=(max(r["wall_s"] for r in reps) - min(r["wall_s"] for r in reps)) / wall)
    for config in configs:
        row = rows[config.key]
        if row["status"] != "ok":
            continue
        if config.kind == CEILING:
            single = rows.get(one_core(config).key)
            if single and single["status"] == "ok":
                row["over_one_process"] = _paired(row, single, "seeds")
        elif config.kind != FLOOR:
            ceiling = rows.get(ceiling_of(config).key)
            if ceiling and ceiling["status"] == "ok":
                row["over_ceiling"] = _paired(row, ceiling, "seeds")
            floor = rows.get(Config(config.loader, 1, FLOOR).key)
            if config.cores == 1 and floor and floor["status"] == "ok":
                row["over_floor"] = 1 / _paired(row, floor, "seeds")


def _paired(row: dict, base: dict, unit: str) -> float:
    """Median over repetitions of row's ``unit``/s over base's in the same
    repetition."""
    return statistics.median((r[unit] / r["wall_s"]) / (b[unit] / b["wall_s"])
                             for r, b in zip(row["reps"], base["reps"]))


def comparisons(rows: dict[str, dict], loaders: Sequence[Loader],
                core_counts: Sequence[int]) -> list[dict]:
    """Per vorl loader of shared batches, peer and core count: the peer's
    best epoch (the faster variant) over vorl's, in wall time and in
    CPU-seconds."""
    out = []
    for n in core_counts:
        for peer in (loader for loader in loaders if loader.peer):
            variants = [rows[Config(peer, n, kind).key] for kind in (IN_PROCESS, WORKERS)]
            variants = [v for v in variants if v["status"] == "ok"]
            if not variants:
                continue
            best = min(variants, key=lambda v: v["epoch_s"])
            for loader in (loader for loader in loaders if not (loader.peer or loader.per_seed)):
                mine = rows[Config(loader, n, THREADS).key]
                if mine["status"] == "ok":
                    out.append({"cores": n, "loader": loader.key, "peer": peer.key,
                                "peer_best": best["kind"],
                                "wall_ratio": best["epoch_s"] / mine["epoch_s"],
                                "cpu_ratio": best["cpu_s"] / mine["cpu_s"],
                                "what": f"{peer.label} ({best['label'].split(', ')[-1]}) / "
                                        f"{loader.label}"})
    return out


def print_table(name: str, graph: dict, rows: dict[str, dict], configs: Sequence[Config],
                compared: list[dict], reps: int) -> None:
    print(f"\n== {name}: {sum(graph['node_types'].values()):,} nodes, {graph['num_edges']:,} "
          f"edges (reverse edge types included); {graph['num_seeds']:,} {graph['root']} seeds "
          f"in batches of {BATCH_SIZE}, fan-outs {WIDTHS}, {FEATURE_DIM} floats per node; "
          f"median of {reps}")
    header = (f"{'configuration':<58} {'cores':>5} {'epoch s':>8} {'seeds/s':>10} {'CPU s':>7} "
              f"{'CPU/wall':>8} {'/ceiling':>8} {'/floor':>7} {'rows/seed':>9} {'spread':>6}")
    print(header)
    print("-" * len(header))
    for config in configs:
        row = rows[config.key]
        start = f"{row['label']:<58} {row['cores']:>5}"
        if row["status"] != "ok":
            print(f"{start}  n/a: {' '.join(row['reason'].split())[:100]}")
            continue
        ratio = row.get("over_ceiling", row.get("over_one_process"))
        print(f"{start} {row['epoch_s']:>8.3f} {row['seeds_per_s']:>10,.0f} {row['cpu_s']:>7.2f} "
              f"{row['cpu_per_wall']:>8.2f} "
              + (f"{ratio:>8.2f}" if ratio is not None else f"{'':>8}")
              + (f" {row['over_floor']:>7.2f}" if "over_floor" in row else f" {'':>7}")
              + f" {row['rows_per_seed']:>9.1f} {100 * row['spread']:>5.0f}%")
    if compared:
        print("peer's best epoch over vorl's (wall time; CPU-seconds):")
        for c in compared:
            print(f"  {c['what']:<72} {c['cores']:>2} cores {c['wall_ratio']:>7.2f}x "
                  f"{c['cpu_ratio']:>7.2f}x")
    print("/ceiling: seeds/s over the loader's ceiling on as many cores (a ceiling's own row: "
          "over one process on one core); /floor: epoch over floor.")


def run(graphs: Sequence[str] = GRAPHS, scale: float = 0.25, batches: int = 112, reps: int = 3,
        core_counts: Optional[Sequence[int]] = None,
        loaders: Sequence[str] = tuple(loader.key for loader in LOADERS), warm_up: int = 1,
        seed: int = 0, out: Optional[Path] = RESULTS) -> dict:
    """Measures every configuration on every graph; prints the tables and
    writes the JSON to ``out`` (None: nowhere). Returns the results."""
    chosen = [loader for loader in LOADERS if loader.key in loaders]
    counts = fitting_core_counts(core_counts)
    cores = machine_cores()
    configs = configurations(chosen, counts)
    results: dict[str, Any] = {
        "machine": {"cpus": os.cpu_count(), "cores_used": cores[:max(counts)],
                    "python": platform.python_version(), "platform": platform.platform(),
                    "load_average_1min": os.getloadavg()[0]},
        "config": {"scale": scale, "batches": batches, "batch_size": BATCH_SIZE,
                   "num_neighbors": WIDTHS, "feature_dim": FEATURE_DIM, "reps": reps,
                   "warm_up_epochs": warm_up, "core_counts": counts, "seed": seed,
                   "loaders": [dataclasses.asdict(loader) for loader in chosen]},
        "graphs": {}}
    with tempfile.TemporaryDirectory(prefix="vorl-bench-loaders-") as tmp:
        for name in graphs:
            graph = write_graph(name, scale, batches, seed, Path(tmp) / name)
            rows = measure_graph(name, graph, configs, cores, reps, warm_up, seed, Path(tmp))
            summarise(rows, configs)
            compared = comparisons(rows, chosen, counts)
            print_table(name, graph, rows, configs, compared, reps)
            results["graphs"][name] = {
                "graph": {key: graph[key] for key in ("node_types", "num_edges", "num_seeds",
                                                      "root")}
                | {"edge_types": graph["edge_types"]},
                "rows": list(rows.values()), "comparisons": compared}
    if out is not None:
        out.parent.mkdir(parents=True, exist_ok=True)
        out.write_text(json.dumps(results, indent=2) + "\n")
        print(f"\nwrote {out}")
    return results


def main(argv: Optional[Sequence[str]] = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help="a smoke run: the small social graph, 4 batches, 1 and 2 cores, "
                             "one repetition")
    parser.add_argument("--graphs", nargs="+", choices=GRAPHS,
                        help="graphs (default both; social in quick mode)")
    parser.add_argument("--loaders", nargs="+", choices=[loader.key for loader in LOADERS],
                        default=[loader.key for loader in LOADERS])
    parser.add_argument("--cores", nargs="+", type=int,
                        help="core counts (default 1 2 4 8 14, as far as the machine has cores)")
    parser.add_argument("--scale", type=float, help="graph size (default 0.25)")
    parser.add_argument("--batches", type=int, help="batches of 1024 seeds per epoch "
                                                    "(default 112)")
    parser.add_argument("--reps", type=int, help="repetitions (default 3)")
    parser.add_argument("--warm-up", type=int, default=1,
                        help="untimed epochs of each process before its timed one (default 1)")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--out", type=Path,
                        help=f"JSON file (default {RESULTS.relative_to(_REPO)}; none in quick mode)")
    args = parser.parse_args(argv)
    # Each configuration's processes import their libraries anew (two or
    # three seconds for torch and a peer): a smoke run keeps them few.
    quick = {"graphs": ["social"], "scale": 0.01, "batches": 4, "reps": 1,
             "core_counts": [1, 2], "out": None}
    full = {"graphs": list(GRAPHS), "scale": 0.25, "batches": 112, "reps": 3,
            "core_counts": None, "out": RESULTS}
    settings = quick if args.quick else full
    given = {"graphs": args.graphs, "scale": args.scale, "batches": args.batches,
             "reps": args.reps, "core_counts": args.cores, "out": args.out}
    settings.update({key: value for key, value in given.items() if value is not None})
    run(loaders=args.loaders, warm_up=args.warm_up, seed=args.seed, **settings)


if __name__ == "__main__":
    main()
