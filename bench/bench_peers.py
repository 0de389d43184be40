"""The benchmark run by ``python -m vorl bench``: vorl against peer samplers.

Every sampler gets the same generated graph, plan, batches of 1024 seeds and
thread counts, in one run, on two graphs:

- the bibliographic graph (``bibliographic_graph``): from each paper, the
  papers it cites, its authors and its fields of study; widths 15 then 10;
- the social graph (``social_graph``): users following users and buying
  items, with heavy hubs; from each user, whom they follow, their
  followers and what they bought, from each item its buyers; widths 10 then 5.

Samplers (``SAMPLERS``): vorl ``Sample``, ``SampleBatch`` and
``SampleBatch(shared=True)`` of this checkout, optionally the same of a
baseline checkout, DGL's ``sample_neighbors`` hop by hop and its
``sample_blocks``, and PyG's ``NeighborSampler``. With weights (on unless
``--no-weighted``), every edge set gets log-normal weights (sigma 1.5, from
the run's seed) and vorl ``SampleBatch``, per seed and shared, and DGL's
hop-by-hop ``sample_neighbors(..., prob=...)`` also draw by them; vorl's
weighted sampler is a second one, built in the same runner, so its index
build time and memory sit beside the uniform one's.

How they differ (each ``Sampler.about``, printed under the tables):
per seed, vorl ``Sample`` makes one neighbourhood object per seed and
``SampleBatch`` the same neighbourhoods as one flat batch; as one shared
frontier per batch, ``SampleBatch(shared=True)`` expands each node at most
once per plan step, DGL's ``sample_neighbors`` hop by hop expands the
distinct nodes a hop reached (raw edges in global ids), its ``sample_blocks``
(what a DGL training loop calls) also relabels each hop into a block and
expands every source node of a block again, the previous hops' included,
and PyG's ``NeighborSampler`` expands each node once, at the hop where it is
first reached. So per-seed samplers draw many more edges per seed than
shared ones (the table's edges/seed), and CPU per edge compares the work
behind an edge, seeds/s what a training loop gets.

Each sampler family runs
in a process of its own (bench/peers/*_peer.py; DGL and PyG with the peers'
venv, .venv-peers, made by ``make peers-env``), started once per graph and
thread count, one after the other, so that no setup competes with another.
All processes of a graph are then measured interleaved, every thread count
included: in each repetition every sampler at every thread count samples the
same timed batches once, each sampler's thread counts back to back, the
samplers in an order rotated from one repetition to the next, and the table
shows the median over repetitions. So a ratio between thread counts compares
runs of the same minutes, not of two stretches of a machine whose speed
drifts; it is given both as the ratio of the medians and as the median of
the ratios within each repetition, whose measurements lie a second or two
apart.

Thread counts default to 1, 2, 4, 8 and 14, as far as the machine has
cores, and the runner of N threads is pinned to the first N cores the
harness may use (bench/processes.py; bench/peers/peer_common.py pins it
before anything starts a thread), so that every thread it starts counts
against them. Right after each sampler's thread counts, each repetition
also measures the machine's ceiling for it at every thread count N above
one: N independent one-thread processes of the same sampler, the k-th
pinned to the k-th of those N cores, started for this (with that sampler
alone, which keeps the memory of a graph's processes in bounds) and warmed
up by one untimed pass, then all told at once to sample the same timed
batches. Their summed seeds/s is what N cores give N processes that share
nothing but the machine (caches, memory bandwidth, the other load); the
ceiling over the one-thread run says how far N such processes get, and a
sampler's N-thread seeds/s over its ceiling, paired by repetition, says how
close its threads come to it (1.00: the ceiling). Each measurement starts
after a short pause, so that the idle threads of the runner measured before
it (OpenMP workers spin for about 10 ms before they sleep) are asleep. A
sampler that cannot be imported or run, or a vorl mode that this checkout
does not have, is reported as not available.

Measured per sampler: seeds/s and sampled edges/s (wall time of the sampling
calls), and CPU time per sampled edge (the sampling process's CPU time over
the same calls, every thread counted). Results go to a table on stdout, to
peers.json and to a chart, peers.png.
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
from typing import Callable, Optional, Sequence

import numpy as np

from bench.processes import (Runner, RunnerError, fitting_core_counts, machine_cores,
                             pinned_environment)
from vorl.datasets import GeneratedGraph, bibliographic_graph, social_graph
from vorl.demo import BATCH_SIZE

__all__ = ["run_bench", "SAMPLERS", "GRAPHS", "Sampler", "Graph"]

PER_SEED = "per seed"
SHARED = "shared frontier"


@dataclasses.dataclass(frozen=True)
class Sampler:
    """A row of the benchmark.

    Attributes:
        key: Identifier in peers.json.
        label: Name in the table and the chart.
        mode: PER_SEED (one neighbourhood per seed) or SHARED (one frontier
            per batch: a node reached from several seeds is expanded once).
        runner: The process family that measures it ("vorl", "vorl_before",
            "dgl", "pyg").
        name: The sampler's name inside its runner.
        about: What exactly is called, and how it differs from the others.
        weighted: Draws neighbours by the edges' weights; measured only in
            a run with weights.
    """

    key: str
    label: str
    mode: str
    runner: str
    name: str
    about: str
    weighted: bool = False


SAMPLERS = (
    Sampler("vorl_sample", "vorl Sample", PER_SEED, "vorl", "sample",
            "one InMemoryGraph per seed, each node expanded once per plan step"),
    Sampler("vorl_sample_before", "vorl Sample (before)", PER_SEED, "vorl_before", "sample",
            "Sample of the baseline checkout given by --baseline-tree"),
    Sampler("vorl_batch", "vorl SampleBatch", PER_SEED, "vorl", "batch",
            "the neighbourhoods of Sample as one flat batch (a block per seed)"),
    Sampler("vorl_shared", "vorl SampleBatch shared", SHARED, "vorl", "shared",
            "SampleBatch(shared=True): one neighbourhood per batch, each node expanded at most "
            "once per plan step; the same batch whatever the thread count"),
    Sampler("vorl_batch_plain", "vorl SampleBatch no e_id", PER_SEED, "vorl", "batch_plain",
            "SampleBatch of a sampler built with edge_idxs=False (batches without edge_idxs)"),
    Sampler("vorl_shared_plain", "vorl shared no e_id", SHARED, "vorl", "shared_plain",
            "SampleBatch(shared=True) of a sampler built with edge_idxs=False"),
    Sampler("vorl_batch_before", "vorl SampleBatch (before)", PER_SEED, "vorl_before", "batch",
            "SampleBatch of the baseline checkout given by --baseline-tree"),
    Sampler("vorl_shared_before", "vorl shared (before)", SHARED, "vorl_before", "shared",
            "SampleBatch(shared=True) of the baseline checkout given by --baseline-tree"),
    Sampler("dgl_neighbors", "DGL sample_neighbors", SHARED, "dgl", "neighbors",
            "dgl.sampling.sample_neighbors per hop, next frontier = distinct nodes reached; "
            "raw edges in global ids, not relabelled"),
    Sampler("dgl_blocks", "DGL sample_blocks", SHARED, "dgl", "blocks",
            "MultiLayerNeighborSampler.sample_blocks, what a DGL training loop calls: "
            "sample_neighbors plus to_block per hop; each hop expands the previous hop's "
            "nodes again"),
    Sampler("vorl_batch_weighted", "vorl SampleBatch weighted", PER_SEED, "vorl",
            "batch_weighted", "SampleBatch of a sampler built with edgeset_weight_features: "
            "every edge set's neighbours drawn by weight, without replacement",
            weighted=True),
    Sampler("vorl_shared_weighted", "vorl shared weighted", SHARED, "vorl", "shared_weighted",
            "SampleBatch(shared=True) of the weighted sampler", weighted=True),
    Sampler("dgl_neighbors_weighted", "DGL sample_neighbors prob", SHARED, "dgl",
            "neighbors_weighted", "DGL sample_neighbors hop by hop with prob= the same weights",
            weighted=True),
    Sampler("pyg", "PyG NeighborSampler", SHARED, "pyg", "neighbor_sampler",
            "torch_geometric NeighborSampler over torch-sparse (per-seed 'disjoint' sampling "
            "needs pyg-lib, not on PyPI)"),
)


@dataclasses.dataclass(frozen=True)
class Graph:
    """A benchmark graph: its generator and the hop widths of its plan."""

    generate: Callable[[float, int], GeneratedGraph]
    widths: tuple[int, ...]


GRAPHS = {
    "bibliographic": Graph(bibliographic_graph, (15, 10)),
    "social": Graph(social_graph, (10, 5)),
}

#: Runner families and the scripts in bench/peers/ that run them.
_RUNNER_SCRIPTS = {"vorl": "vorl_peer.py", "vorl_before": "vorl_peer.py",
                   "dgl": "dgl_peer.py", "pyg": "pyg_peer.py"}

# Ratios printed under each table: (what, numerator, denominator, metric).
# CPU per edge is a cost, so its ratio puts the peer on top.
_COMPARISONS = (
    ("SampleBatch / DGL sample_neighbors, edges/s", "vorl_batch", "dgl_neighbors", "edges_per_s"),
    ("DGL sample_neighbors / SampleBatch, CPU per edge", "dgl_neighbors", "vorl_batch",
     "cpu_ns_per_edge"),
    ("SampleBatch / DGL sample_blocks, seeds/s", "vorl_batch", "dgl_blocks", "seeds_per_s"),
    ("SampleBatch shared / DGL sample_blocks, seeds/s", "vorl_shared", "dgl_blocks",
     "seeds_per_s"),
    ("SampleBatch shared / DGL sample_neighbors, edges/s", "vorl_shared", "dgl_neighbors",
     "edges_per_s"),
    ("SampleBatch weighted / uniform, CPU per edge", "vorl_batch_weighted", "vorl_batch",
     "cpu_ns_per_edge"),
    ("shared weighted / uniform, CPU per edge", "vorl_shared_weighted", "vorl_shared",
     "cpu_ns_per_edge"),
    ("SampleBatch weighted / DGL sample_neighbors prob, edges/s", "vorl_batch_weighted",
     "dgl_neighbors_weighted", "edges_per_s"),
    ("shared weighted / DGL sample_neighbors prob, edges/s", "vorl_shared_weighted",
     "dgl_neighbors_weighted", "edges_per_s"),
    ("DGL sample_neighbors prob / uniform, CPU per edge", "dgl_neighbors_weighted",
     "dgl_neighbors", "cpu_ns_per_edge"),
    ("weighted / uniform sampler, build time", "vorl_batch_weighted", "vorl_batch", "build_s"),
    ("weighted / uniform sampler, index memory", "vorl_batch_weighted", "vorl_batch",
     "index_bytes"),
    ("SampleBatch / SampleBatch no e_id, CPU per edge", "vorl_batch", "vorl_batch_plain",
     "cpu_ns_per_edge"),
    ("SampleBatch shared / shared no e_id, CPU per edge", "vorl_shared", "vorl_shared_plain",
     "cpu_ns_per_edge"),
    ("Sample / Sample (before), seeds/s", "vorl_sample", "vorl_sample_before", "seeds_per_s"),
    ("SampleBatch / SampleBatch (before), seeds/s", "vorl_batch", "vorl_batch_before",
     "seeds_per_s"),
    ("SampleBatch shared / shared (before), seeds/s", "vorl_shared", "vorl_shared_before",
     "seeds_per_s"),
)

# Pause before each measurement. A runner whose sampler uses OpenMP keeps
# its idle workers spinning for about 10 ms after its last call before they
# sleep; measured right away, the next sampler would share the cores with
# them, which in a training loop (one sampler per process) it never does.
_SETTLE_S = 0.05

_REPO = Path(__file__).resolve().parent.parent
_PEERS_PYTHON = _REPO / ".venv-peers" / "bin" / "python"


def run_bench(graphs: Sequence[str] = tuple(GRAPHS), scale: float = 1.0, batches: int = 20,
              reps: int = 5, thread_counts: Optional[Sequence[int]] = None,
              runners: Sequence[str] = ("vorl", "dgl", "pyg"),
              baseline_tree: Optional[str] = None, out_dir: str = "bench/results",
              seed: int = 0, weighted: bool = True) -> list[dict]:
    """Measures every sampler and writes the table, the JSON and the chart.

    Args:
        graphs: Names of ``GRAPHS`` to run on.
        scale: Size of the generated graphs relative to the full ones.
        batches: Timed batches of 1024 seeds per sampler and repetition.
        reps: Repetitions; the table shows their median.
        thread_counts: Thread counts to measure each sampler with, each
            pinned to as many cores; None: 1, 2, 4, 8 and 14, as far as
            the machine has cores.
        runners: Sampler families to run: "vorl", "dgl", "pyg".
        baseline_tree: A vorl checkout with its extension built in place,
            whose modes are measured too, marked "(before)"; a mode it
            does not have is reported as not available.
        out_dir: Directory for peers.json and peers.png.
        seed: Seed of the graphs, the seed draws, the weights and the samplers.
        weighted: Also measure the samplers that draw by edge weights.

    Returns:
        One result dict per (graph, sampler, thread count).
    """
    thread_counts = fitting_core_counts() if thread_counts is None else list(thread_counts)
    if baseline_tree:
        # The runners start in another folder.
        baseline_tree = str(Path(baseline_tree).resolve())
    families = list(runners) + (["vorl_before"] if baseline_tree else [])
    samplers = [s for s in SAMPLERS if s.runner in families and (weighted or not s.weighted)]
    results, configs = [], {}
    with tempfile.TemporaryDirectory(prefix="vorl-bench-") as tmp:
        for graph_name in graphs:
            data = GRAPHS[graph_name].generate(scale, seed)
            widths = GRAPHS[graph_name].widths
            job = _write_job(Path(tmp) / graph_name, data, widths, batches, seed, weighted)
            configs[graph_name] = {
                "num_nodes": data.num_nodes,
                "num_edges": {name: data.num_edges(name) for name in data.adjacency},
                "root": data.root, "widths": list(widths),
                "relations": [relation["name"] for relation in job["relations"]]}
            print(f"\n{graph_name}: {sum(data.num_nodes.values()):,} nodes, "
                  f"{data.total_edges:,} edges; plan: {len(widths)} hops from {data.root}, "
                  f"widths {list(widths)}", flush=True)
            del data
            results += _measure_group(graph_name, job, thread_counts, samplers, baseline_tree,
                                      reps, Path(tmp))
    ratios = _ratios(results, graphs, thread_counts)
    _print_tables(results, ratios, configs, reps, batches)

    out = Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    config = {"graphs": configs, "scale": scale, "batches": batches, "reps": reps,
              "batch_size": BATCH_SIZE, "thread_counts": list(thread_counts), "seed": seed,
              "baseline_tree": baseline_tree, "weighted": weighted,
              "machine": {"cpus": os.cpu_count(), "cores": machine_cores(),
                          "python": platform.python_version(),
                          "platform": platform.platform()}}
    described = [dataclasses.asdict(s) for s in samplers]
    (out / "peers.json").write_text(json.dumps(
        {"config": config, "samplers": described, "results": results, "ratios": ratios},
        indent=2) + "\n")
    chart = _plot(results, list(graphs), samplers, reps, out / "peers.png")
    print(f"\nwrote {out / 'peers.json'}" + (f" and {chart}" if chart else ""))
    return results


def _write_job(folder: Path, data: GeneratedGraph, widths: Sequence[int], batches: int,
               seed: int, weighted: bool = False) -> dict:
    """Writes the graph, the seed batches and, if `weighted`, the edge
    weights for the runners; returns the job (without thread count, runner
    settings or file path of its own).

    Seeds are distinct within a batch, as in an epoch over shuffled seeds,
    unless the root node set is smaller than a batch."""
    folder.mkdir()
    rng = np.random.default_rng(seed)
    num_roots = data.num_nodes[data.root]
    seeds = np.stack([rng.choice(num_roots, BATCH_SIZE, replace=num_roots < BATCH_SIZE)
                      for _ in range(batches + 1)]).astype(np.int64)
    arrays = {f"num_nodes__{name}": np.int64(count) for name, count in data.num_nodes.items()}
    arrays.update({f"adjacency__{name}": adj for name, adj in data.adjacency.items()})
    _save_arrays(folder / "graph", seeds=seeds, **arrays)
    relations = []
    for edge_set, reverse in data.plan_relations:
        source, target = data.edge_set_ends[edge_set]
        relations.append({"edgeset": edge_set, "reversed": reverse,
                          "name": f"{edge_set}_reversed" if reverse else edge_set,
                          "from": target if reverse else source,
                          "to": source if reverse else target})
    plan = data.plan(hops=len(widths), widths=widths)
    job = {"graph": str(folder / "graph"), "root": data.root, "relations": relations,
           "widths": list(widths), "edge_set_ends": data.edge_set_ends, "seed": seed,
           "plan": {"root": _plan_json(plan.root), "with_replacement": plan.with_replacement,
                    "multi_visit": plan.multi_visit}}
    if weighted:
        _save_arrays(folder / "weights", **_edge_weights(data.adjacency, seed))
        job["weights_file"] = str(folder / "weights")
    return job


def _save_arrays(folder: Path, **arrays: np.ndarray) -> None:
    """One NAME.npy per array in a new folder, which the runners map
    (bench/peers/peer_common.py: load_arrays), so that all the processes of
    a graph share one copy of it."""
    folder.mkdir()
    for name, values in arrays.items():
        np.save(folder / f"{name}.npy", values)


def _edge_weights(adjacency: dict[str, np.ndarray], seed: int) -> dict[str, np.ndarray]:
    """One positive float32 weight per edge of every edge set, log-normal
    with sigma 1.5: a few edges weigh a hundred times the median, so that
    a draw by weight differs from a uniform one on every hub."""
    rng = np.random.default_rng([seed, 2])
    return {name: rng.lognormal(0.0, 1.5, edges.shape[1]).astype(np.float32)
            for name, edges in sorted(adjacency.items())}


def _plan_json(node) -> dict:
    return {"nodeset": node.nodeset,
            "children": [{"edgeset": edge.edgeset, "hop_width": edge.hop_width,
                          "reversed": edge.reversed, "node": _plan_json(edge.node)}
                         for edge in node.children]}


def _start_runner(family: str, job: dict, threads: int, samplers: Sequence[Sampler],
                  baseline_tree: Optional[str], folder: Path, cores: Sequence[int],
                  name: Optional[str] = None) -> Runner:
    """Starts the process of one runner family for one thread count, pinned
    to `cores`, sampling with `samplers` (those of `family`); `name` names
    its files (default: family and thread count). Raises RunnerError when
    it cannot be started here."""
    script = _REPO / "bench" / "peers" / _RUNNER_SCRIPTS[family]
    python = Path(sys.executable) if family.startswith("vorl") else _PEERS_PYTHON
    if not script.exists():
        raise RunnerError(f"{script} is missing: run the benchmark from a source checkout")
    if not python.exists():
        raise RunnerError("no peers' venv here: run `make peers-env`")
    tree = {"vorl": str(_REPO), "vorl_before": baseline_tree}.get(family)
    job = {**job, "threads": threads, "tree": tree,
           "samplers": [s.name for s in samplers if s.runner == family]}
    name = name or f"{family}-{threads}"
    job_path = folder / f"job-{name}.json"
    job_path.write_text(json.dumps(job))
    return Runner([str(python), str(script), str(job_path)],
                  pinned_environment(cores, threads), folder / f"log-{name}.txt")


def _measure_group(graph: str, job: dict, thread_counts: Sequence[int],
                   samplers: Sequence[Sampler], baseline_tree: Optional[str], reps: int,
                   tmp: Path) -> list[dict]:
    """Measures every sampler at every thread count on one graph, interleaved,
    each thread count's runner pinned to as many cores; and, in every
    repetition, each sampler's N-process ceiling at every thread count N
    above one (as the N-thread row's "ceiling_reps")."""
    cases = [(s, threads) for threads in thread_counts for s in samplers]
    rows = {(s.key, threads): {"graph": graph, "sampler": s.key, "label": s.label,
                               "mode": s.mode, "threads": threads} for s, threads in cases}
    folder = tmp / graph
    cores = machine_cores()
    with contextlib.ExitStack() as stack:
        runners = {}
        for threads in thread_counts:
            for family in dict.fromkeys(s.runner for s in samplers):
                try:
                    runner = _start_runner(family, job, threads, samplers, baseline_tree, folder,
                                           cores[:max(threads, 1)])
                except RunnerError as error:
                    _fail(rows, samplers, family, threads, str(error))
                    continue
                stack.callback(runner.close)
                # Started one at a time: a runner builds its sampler alone,
                # so its build time is its own.
                try:
                    hello = runner.answer()
                except RunnerError as error:
                    hello = {"error": {"reason": str(error)}}
                if "error" in hello:
                    _fail(rows, samplers, family, threads, hello["error"]["reason"])
                    continue
                runners[family, threads] = runner
                # A runner that builds a sampler of its own for some modes
                # gives their build time and index memory apart.
                shared = {key: hello[key] for key in ("build_s", "index_bytes") if key in hello}
                own = hello.get("sampler_facts", {})
                for s in samplers:
                    if s.runner == family:
                        rows[s.key, threads].update(
                            {**hello["samplers"][s.name], **shared, **own.get(s.name, {})},
                            version=hello["version"], reps=[])
        live = [(s, threads) for s, threads in cases
                if rows[s.key, threads].get("status") == "ok"]
        print("  " + ", ".join(f"{s.label} ({threads} thr)" for s, threads in live), flush=True)
        # A sampler's thread counts are measured back to back, so that each
        # repetition also gives their ratio from measurements a second or
        # two apart. The samplers' order rotates from one repetition to the
        # next, and after each full turn the order of the thread counts
        # reverses, so that no sampler or thread count always goes first.
        blocks = [[case for case in live if case[0] is s] for s in samplers]
        blocks = [block for block in blocks if block]
        ceilings = [threads for threads in thread_counts if threads > 1]
        for rep in range(reps):
            turn = rep % len(blocks) if blocks else 0
            backwards = (rep // max(len(blocks), 1)) % 2 == 1
            for block in blocks[turn:] + blocks[:turn]:
                for s, threads in (block[::-1] if backwards else block):
                    row = rows[s.key, threads]
                    if row["status"] != "ok":
                        continue
                    time.sleep(_SETTLE_S)
                    try:
                        row["reps"].append(
                            runners[s.runner, threads].request(f"measure {s.name}"))
                    except RunnerError as error:
                        _fail(rows, samplers, s.runner, threads, str(error))
                if ceilings:
                    _measure_ceilings(rows, block[0][0], ceilings, job, baseline_tree, folder,
                                      cores, rep)
    for row in rows.values():
        if row.get("status") == "ok":
            row.update(_summary(row["reps"]))
            if row.get("ceiling_reps"):
                row["ceiling_seeds_per_s"] = statistics.median(
                    c["seeds_per_s"] for c in row["ceiling_reps"])
    return list(rows.values())


def _measure_ceilings(rows: dict, s: Sampler, thread_counts: Sequence[int], job: dict,
                      baseline_tree: Optional[str], folder: Path, cores: Sequence[int],
                      rep: int) -> None:
    """The N-process ceilings of `s` for every N of `thread_counts` (each
    above one), appended to the N-thread rows' "ceiling_reps" as
    {"seeds_per_s", "cpu_seconds"}: N one-thread processes of its family,
    the k-th pinned to the k-th core, each sampling the same timed batches,
    started at once; their seeds/s summed.

    The processes are started for this (new ones in every repetition, with
    `s` alone, so that the graph's many processes do not all hold every
    sampler at once), all together, and each samples the timed batches once
    untimed first: a measured runner has sampled them many times before.
    A process that fails costs the ceilings, not the sampler's rows."""
    wanted = [n for n in thread_counts if rows[s.key, n].get("status") == "ok"]
    if not wanted:
        return
    with contextlib.ExitStack() as stack:
        try:
            processes = []
            for k in range(max(wanted)):
                runner = _start_runner(s.runner, job, 1, [s], baseline_tree, folder, [cores[k]],
                                       name=f"{s.runner}-ceiling-{s.name}-{rep}-{k}")
                stack.callback(runner.close)
                processes.append(runner)
            for runner in processes:
                hello = runner.answer()
                status = hello.get("samplers", {}).get(s.name, hello.get("error", {}))
                if status.get("status") != "ok":
                    raise RunnerError(status.get("reason", "no answer for the sampler"))
            for runner in processes:
                runner.send(f"measure {s.name}")
            for runner in processes:
                runner.answer()
            for n in wanted:
                time.sleep(_SETTLE_S)
                for runner in processes[:n]:
                    runner.send(f"measure {s.name}")
                answers = [runner.answer() for runner in processes[:n]]
                rows[s.key, n].setdefault("ceiling_reps", []).append(
                    {"seeds_per_s": sum(a["seeds"] / a["seconds"] for a in answers),
                     "cpu_seconds": sum(a["cpu_seconds"] for a in answers)})
        except RunnerError as error:
            print(f"  {s.label}: no ceiling in repetition {rep + 1}: {error}", flush=True)


def _fail(rows: dict, samplers: Sequence[Sampler], family: str, threads: int,
          reason: str) -> None:
    """Marks the rows of `family`'s samplers at `threads` threads as not
    available; `rows` is keyed by (sampler key, thread count)."""
    for s in samplers:
        if s.runner == family:
            rows[s.key, threads].update(status="not available", reason=reason)


def _summary(reps: list[dict]) -> dict:
    """Medians over repetitions, the spread of seeds/s relative to its median,
    and the phase times over all repetitions where the runner had them."""
    seeds_per_s = [r["seeds"] / r["seconds"] for r in reps]
    median = statistics.median(seeds_per_s)
    return {
        **_phase_summary(reps),
        "seeds_per_s": median,
        "edges_per_s": statistics.median(r["edges"] / r["seconds"] for r in reps),
        "edges_per_seed": statistics.median(r["edges"] / r["seeds"] for r in reps),
        "cpu_ns_per_edge": statistics.median(1e9 * r["cpu_seconds"] / max(r["edges"], 1)
                                             for r in reps),
        "cpu_per_wall": statistics.median(r["cpu_seconds"] / r["seconds"] for r in reps),
        "spread": (max(seeds_per_s) - min(seeds_per_s)) / median,
    }


def _phase_summary(reps: list[dict]) -> dict:
    """{"phases": {phase: CPU ns summed over reps}, "sequential": share of
    the CPU time that ran on one thread, "alone": share that ran on one
    thread while the call's others waited}, or {} without phase times."""
    phase_reps = [r.get("counters", {}).get("phases") for r in reps]
    if not phase_reps or not all(phase_reps):
        return {}
    phases = {name: sum(p[name]["cpu_ns"] for p in phase_reps) for name in phase_reps[0]}
    cpu = sum(phases.values())
    serial = sum(p[name]["serial_ns"] for p in phase_reps for name in p)
    alone = sum(p[name]["alone_ns"] for p in phase_reps for name in p)
    return {"phases": phases, "sequential": serial / max(cpu, 1), "alone": alone / max(cpu, 1)}


def _ratios(results: list[dict], graphs: Sequence[str],
            thread_counts: Sequence[int]) -> list[dict]:
    """The comparisons of ``_COMPARISONS`` per graph, and each sampler's
    seeds/s relative to its own at the fewest threads, as a ratio of medians
    and as the median of the ratios within each repetition (whose thread
    counts were measured back to back); each as {"graph", "what",
    "by_threads": {thread count: ratio}}, where both were measured."""
    measured = {(r["graph"], r["sampler"], r["threads"]): r for r in results
                if r.get("status") == "ok"}
    fewest = min(thread_counts)
    ratios = []
    # (what, numerator, denominator, metric, the denominator's thread count
    # or None for the numerator's).
    wanted = [(*comparison, None) for comparison in _COMPARISONS]
    wanted += [(f"{s.label}, seeds/s relative to {fewest} thread(s)", s.key, s.key,
                "seeds_per_s", fewest) for s in SAMPLERS]
    for graph in graphs:
        for what, top, bottom, metric, bottom_threads in wanted:
            by_threads = {}
            for threads in thread_counts:
                a = measured.get((graph, top, threads))
                b = measured.get((graph, bottom, threads if bottom_threads is None
                                  else bottom_threads))
                if a and b and a is not b and metric in a and metric in b:
                    by_threads[threads] = a[metric] / b[metric]
            if by_threads:
                ratios.append({"graph": graph, "what": what, "by_threads": by_threads})
        for s in SAMPLERS:
            base = measured.get((graph, s.key, fewest))
            by_threads = {threads: _paired_ratio(measured[graph, s.key, threads], base)
                          for threads in thread_counts
                          if threads != fewest and base and (graph, s.key, threads) in measured}
            if by_threads:
                ratios.append({"graph": graph, "by_threads": by_threads,
                               "what": f"{s.label}, seeds/s over {fewest} thread(s), "
                                       "paired by repetition"})
        ratios += _ceiling_ratios(graph, {
            s: {threads: measured.get((graph, s.key, threads)) for threads in thread_counts}
            for s in SAMPLERS})
    return ratios


def _ceiling_ratios(graph: str, rows: dict) -> list[dict]:
    """Per sampler with N-process ceilings: each ceiling over the one-thread
    run (what N independent processes give), and the N-thread run over the
    ceiling (1.00: its threads do as well as processes that share nothing
    but the machine), each the median of the ratios within each repetition,
    under by_threads[N]; `rows` maps a sampler to {thread count: row}."""
    ratios = []
    for s, by_count in rows.items():
        over_one, against = {}, {}
        one = by_count.get(1)
        for n, row in sorted(by_count.items()):
            ceilings = (row or {}).get("ceiling_reps")
            # A repetition without a ceiling leaves nothing to pair with.
            if not ceilings or len(ceilings) != len(row["reps"]):
                continue
            against[n] = statistics.median((r["seeds"] / r["seconds"]) / c["seeds_per_s"]
                                           for c, r in zip(ceilings, row["reps"]))
            if one:
                over_one[n] = statistics.median(c["seeds_per_s"] / (r["seeds"] / r["seconds"])
                                                for c, r in zip(ceilings, one["reps"]))
        if over_one:
            ratios.append({"graph": graph, "by_threads": over_one,
                           "what": f"{s.label}, N 1-thread processes / 1 thread, paired"})
        if against:
            ratios.append({"graph": graph, "by_threads": against,
                           "what": f"{s.label}, N threads / N 1-thread processes, paired"})
    return ratios


def _paired_ratio(row: dict, base: dict) -> float:
    """Median over repetitions of row's seeds/s over base's in the same
    repetition: a machine whose speed drifts from one repetition to the next
    moves both alike."""
    return statistics.median((r["seeds"] / r["seconds"]) / (b["seeds"] / b["seconds"])
                             for r, b in zip(row["reps"], base["reps"]))


def _print_tables(results: list[dict], ratios: list[dict], configs: dict, reps: int,
                  batches: int) -> None:
    order = [s.key for s in SAMPLERS]
    thread_counts = sorted({r["threads"] for r in results})
    print(f"\nMedian of {reps} interleaved repetitions of {batches} batches of {BATCH_SIZE} "
          f"seeds. CPU: process CPU time (all threads) per sampled edge; spread: "
          f"(max - min) / median of seeds/s.")
    for graph, config in configs.items():
        print(f"\n== {graph}: plan {len(config['widths'])} hops from {config['root']}, "
              f"widths {config['widths']}, relations {', '.join(config['relations'])}")
        header = (f"{'sampler':<26} {'mode':<15} {'thr':>3} {'seeds/s':>10} {'edges/s':>12} "
                  f"{'edges/seed':>10} {'CPU ns/edge':>11} {'CPU/wall':>8} {'spread':>6} "
                  f"{'build s':>7} {'index MiB':>9}")
        print(header)
        print("-" * len(header))
        rows = sorted((r for r in results if r["graph"] == graph),
                      key=lambda r: (r["threads"], order.index(r["sampler"])))
        for r in rows:
            start = f"{r['label']:<26} {r['mode']:<15} {r['threads']:>3}"
            if r.get("status") != "ok":
                print(f"{start}  n/a: {' '.join(r['reason'].split())[:160]}")
                continue
            print(f"{start} {r['seeds_per_s']:>10,.0f} {r['edges_per_s']:>12,.0f} "
                  f"{r['edges_per_seed']:>10.1f} {r['cpu_ns_per_edge']:>11.1f} "
                  f"{r['cpu_per_wall']:>8.2f} {100 * r['spread']:>5.0f}% {r['build_s']:>7.2f}"
                  + (f" {r['index_bytes'] / 2**20:>9.1f}" if "index_bytes" in r else ""))
        graph_ratios = [r for r in ratios if r["graph"] == graph]
        if graph_ratios:
            print(f"{'ratios':<76}" + "".join(f"{f'{t} thr':>8}" for t in thread_counts))
            for r in graph_ratios:
                print(f"  {r['what']:<74}" + "".join(
                    f"{r['by_threads'][t]:>8.2f}" if t in r["by_threads"] else f"{'':>8}"
                    for t in thread_counts))
        _print_phases([r for r in results if r["graph"] == graph and "phases" in r], order)
    print("\nThe samplers:")
    for s in SAMPLERS:
        if any(r["sampler"] == s.key for r in results):
            print(f"  {s.label:<26} [{s.mode}] {s.about}")


def _print_phases(rows: list[dict], order: list[str]) -> None:
    """Where the CPU time of each sampler with phase times went (a vorl
    built with -DVORL_PHASE_TIMERS=ON): each phase's share, and the shares
    that ran on one thread ("sequential") and on one thread while the
    call's other threads waited ("alone")."""
    if not rows:
        return
    names = list(rows[0]["phases"])
    header = (f"{'phase CPU shares':<26} {'thr':>3} " + "".join(f"{n:>10}" for n in names)
              + f" {'sequential':>10} {'alone':>6}")
    print(header)
    for r in sorted(rows, key=lambda r: (r["threads"], order.index(r["sampler"]))):
        cpu = max(sum(r["phases"].values()), 1)
        print(f"  {r['label']:<24} {r['threads']:>3} "
              + "".join(f"{100 * r['phases'][n] / cpu:>9.1f}%" for n in names)
              + f" {100 * r['sequential']:>9.1f}% {100 * r['alone']:>5.1f}%")


def _plot(results: list[dict], graphs: list[str], samplers: Sequence[Sampler], reps: int,
          path: Path) -> Optional[Path]:
    """Horizontal bars per graph: seeds/s, edges/s and CPU per edge, one bar
    per thread count; samplers that were not available are marked n/a."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        from matplotlib.ticker import EngFormatter
    except ImportError:
        print("matplotlib is not installed: no chart (pip install -r requirements-bench.txt)")
        return None
    measured = {(r["graph"], r["sampler"], r["threads"]): r for r in results
                if r.get("status") == "ok"}
    thread_counts = sorted({r["threads"] for r in results})
    metrics = (("seeds_per_s", "seeds per second (higher is better)"),
               ("edges_per_s", "sampled edges per second (higher is better)"),
               ("cpu_ns_per_edge", "CPU ns per sampled edge (lower is better)"))
    figure, axes = plt.subplots(len(graphs), len(metrics), squeeze=False,
                                figsize=(17, 0.45 * len(samplers) * len(graphs) + 2.2))
    height = 0.8 / max(len(thread_counts), 1)
    positions = np.arange(len(samplers))[::-1]
    labels = [f"{s.label} [{s.mode}]" for s in samplers]
    for row, graph in enumerate(graphs):
        for column, (metric, title) in enumerate(metrics):
            ax = axes[row][column]
            for k, threads in enumerate(thread_counts):
                values = [measured[(graph, s.key, threads)][metric]
                          if (graph, s.key, threads) in measured else 0.0 for s in samplers]
                offset = ((len(thread_counts) - 1) / 2 - k) * height
                ax.barh(positions + offset, values, height,
                        label=f"{threads} thread{'s' * (threads != 1)}")
            for position, s in zip(positions, samplers):
                if not any((graph, s.key, t) in measured for t in thread_counts):
                    ax.text(0, position, " n/a", va="center", fontsize=8, color="gray")
            ax.xaxis.set_major_formatter(EngFormatter(sep=""))
            ax.set_yticks(positions, labels if column == 0 else [""] * len(samplers))
            ax.set_title(f"{graph}: {title}", fontsize=9)
            ax.grid(axis="x", alpha=0.3)
            ax.tick_params(labelsize=8)
        axes[row][0].legend(fontsize=8, loc="lower right")
    figure.suptitle(f"Neighbourhood sampling, batches of {BATCH_SIZE} seeds, median of {reps} "
                    "interleaved runs", fontsize=10)
    figure.tight_layout()
    figure.savefig(path, dpi=100)
    plt.close(figure)
    return path


def main(argv: Optional[Sequence[str]] = None) -> None:
    """The command line of ``python -m vorl bench``."""
    parser = argparse.ArgumentParser(
        prog="python -m vorl bench",
        description="compare vorl's samplers with DGL's and PyG's on two generated graphs")
    parser.add_argument("--graphs", nargs="+", choices=["bibliographic", "social"],
                       default=["bibliographic", "social"],
                       help="graphs to run on (default both)")
    parser.add_argument("--quick", action="store_true",
                       help="a smoke run: " + ", ".join(f"--{k} {v}" for k, v in _QUICK.items())
                            + ", the results in a new temporary folder unless --out is given")
    parser.add_argument("--scale", type=float,
                       help="graph size relative to the full graphs (default 1)")
    parser.add_argument("--batches", type=int,
                       help="timed batches of 1024 seeds per sampler and repetition (default 20)")
    parser.add_argument("--reps", type=int,
                       help="interleaved repetitions; the table shows the median (default 5)")
    parser.add_argument("--threads", type=int, nargs="+",
                       help="thread counts to measure, each pinned to as many cores "
                            "(default 1 2 4 8 14, as far as the machine has cores)")
    parser.add_argument("--runners", nargs="+", choices=["vorl", "dgl", "pyg"],
                       default=["vorl", "dgl", "pyg"],
                       help="sampler families to measure (default all)")
    parser.add_argument("--baseline-tree", metavar="PATH",
                       help="also measure Sample of the vorl checkout at PATH (its extension "
                            "built in place), as 'vorl Sample (before)'")
    parser.add_argument("--out", help="directory of peers.json and peers.png "
                                      "(default bench/results)")
    parser.add_argument("--seed", type=int, default=0, help="seed of everything random (default 0)")
    parser.add_argument("--weighted", action=argparse.BooleanOptionalAction, default=True,
                       help="also measure vorl's and DGL's sampling by log-normal edge weights "
                            "(default on)")
    args = parser.parse_args(argv)
    defaults = {"scale": 1.0, "batches": 20, "reps": 5, "threads": None}
    if args.quick:
        defaults.update(_QUICK)
    given = {key: getattr(args, key) for key in defaults}
    settings = {key: default if given[key] is None else given[key]
                for key, default in defaults.items()}
    out = args.out or (tempfile.mkdtemp(prefix="vorl-bench-quick-") if args.quick
                       else "bench/results")
    run_bench(graphs=args.graphs, scale=settings["scale"], batches=settings["batches"],
              reps=settings["reps"], thread_counts=settings["threads"], runners=args.runners,
              baseline_tree=args.baseline_tree, out_dir=out, seed=args.seed,
              weighted=args.weighted)


# What --quick changes: small graphs, few batches, one and two threads.
_QUICK = {"scale": 0.01, "batches": 2, "reps": 2, "threads": [1, 2]}


if __name__ == "__main__":
    main()
