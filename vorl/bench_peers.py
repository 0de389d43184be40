"""The benchmark run by ``python -m vorl bench``: vorl against peer samplers.

Every sampler gets the same generated graph, the same plan (from each
paper: the papers it cites, its authors, its fields of study; hop widths
15 then 10), the same batches of 1024 seed papers and the same thread
counts, all in one run so that the ratios hold on a noisy machine:

- vorl, in this process;
- ``NumpySampler``, the plain NumPy baseline, in this process (single-threaded);
- DGL and PyG, through the adapters in bench/peers/, run as subprocesses
  with the peers' own venv (.venv-peers, made by ``make peers-env``). A peer
  that cannot be imported or run is reported as "not available: <reason>".

Each sampler samples one warm-up batch, then the timed batches; only the
sampling calls are timed. Results go to a table on stdout, to peers.json and
to a bar chart, peers.png.
"""

from __future__ import annotations

import json
import subprocess
import tempfile
import time
from pathlib import Path
from typing import Callable, Optional, Sequence

import numpy as np

from vorl import create_sampler
from vorl.datasets import EDGE_SET_ENDS, PLAN_RELATIONS, BibliographicGraph, bibliographic_graph
from vorl.demo import BATCH_SIZE, count_edges
from vorl.numpy_baseline import NumpySampler

__all__ = ["run_bench", "SEMANTICS"]

#: How each sampler's semantics differ from vorl's, printed under the table.
SEMANTICS = {
    "vorl": "one neighbourhood per seed; without replacement; each node expanded once per plan step",
    "numpy": "as vorl (rows wider than twice the width take the first distinct of "
             "repeated draws); whole batch per array operation; single-threaded",
    "dgl": "dgl.sampling.sample_neighbors per hop; the batch is one shared frontier, "
           "so a node reached by several seeds is expanded once (less work per seed)",
    "pyg": "NeighborSampler over torch-sparse; the batch is one shared neighbourhood "
           "(per-seed 'disjoint' sampling needs pyg-lib, not on PyPI)",
}

_REPO = Path(__file__).resolve().parent.parent
_PEERS = {"dgl": "dgl_peer.py", "pyg": "pyg_peer.py"}
_PEER_TIMEOUT_S = 1800


def run_bench(scale: float = 0.25, batches: int = 30, thread_counts: Sequence[int] = (1, 2),
              hops: int = 2, out_dir: str = "bench/results", seed: int = 0) -> list[dict]:
    """Measures every sampler and writes the table, the JSON and the chart.

    Args:
        scale: Size of the generated graph relative to the full one.
        batches: Timed batches of 1024 seeds per sampler and thread count.
        thread_counts: Thread counts to measure each sampler with.
        hops: Hops of the plan (2 or 3).
        out_dir: Directory for peers.json and peers.png.
        seed: Seed of the graph, the seed draws and the samplers.

    Returns:
        One result dict per (sampler, thread count).
    """
    data = bibliographic_graph(scale, seed)
    plan = data.plan(hops=hops)
    widths = [15, 10, 5][:hops]
    rng = np.random.default_rng(seed)
    seeds = rng.integers(0, data.num_nodes["paper"], (batches + 1, BATCH_SIZE), dtype=np.int64)
    print(f"graph: scale {scale}, {sum(data.num_nodes.values()):,} nodes, "
          f"{data.total_edges:,} edges; plan: {hops} hops, widths {widths}; "
          f"{batches} timed batches of {BATCH_SIZE} seeds", flush=True)

    results = []
    with tempfile.TemporaryDirectory(prefix="vorl-bench-") as tmp:
        job_path = _write_job(Path(tmp), data, seeds, widths)
        for threads in thread_counts:
            results.append(_run_vorl(data, plan, seeds, threads, seed))
            results.append(_run_numpy(data, plan, seeds, threads, seed))
            for name in _PEERS:
                results.append(_run_peer(name, job_path, threads))
    for threads in thread_counts:
        results.append(_not_available("tfgnn", threads, "not installed in the peers' environment"))

    _add_ratios(results)
    _print_table(results)
    out = Path(out_dir)
    out.mkdir(parents=True, exist_ok=True)
    config = {"scale": scale, "batches": batches, "batch_size": BATCH_SIZE, "hops": hops,
              "widths": widths, "thread_counts": list(thread_counts), "seed": seed,
              "num_nodes": data.num_nodes,
              "num_edges": {name: data.num_edges(name) for name in data.adjacency}}
    (out / "peers.json").write_text(json.dumps(
        {"config": config, "semantics": SEMANTICS, "results": results}, indent=2) + "\n")
    chart = _plot(results, out / "peers.png")
    print(f"\nwrote {out / 'peers.json'}" + (f" and {chart}" if chart else ""))
    return results


def _measure(seeds: np.ndarray, sample: Callable[[np.ndarray], object],
             count: Callable[[object], int]) -> dict:
    """Times ``sample`` over the timed batches after one warm-up batch;
    ``count`` (not timed) gives the sampled edges of one result."""
    sample(seeds[0])
    elapsed, edges = 0.0, 0
    for batch in seeds[1:]:
        start = time.perf_counter()
        result = sample(batch)
        elapsed += time.perf_counter() - start
        edges += count(result)
    num_seeds = seeds[1:].size
    return {"status": "ok", "seconds": elapsed, "seeds_per_s": num_seeds / elapsed,
            "edges_per_s": edges / elapsed, "edges_per_seed": edges / num_seeds}


def _run_vorl(data: BibliographicGraph, plan, seeds: np.ndarray, threads: int,
              seed: int) -> dict:
    print(f"vorl, {threads} thread(s) ...", flush=True)
    graph, schema = data.graph(), data.schema()
    start = time.perf_counter()
    sampler = create_sampler(graph, plan, schema, num_threads=threads, seed=seed)
    build = time.perf_counter() - start
    result = _measure(seeds, sampler.Sample, count_edges)
    return {"sampler": "vorl", "threads": threads, "index_build_s": build, **result}


def _run_numpy(data: BibliographicGraph, plan, seeds: np.ndarray, threads: int,
               seed: int) -> dict:
    if threads != 1:
        return _not_available("numpy", threads, "single-threaded")
    print("numpy, 1 thread ...", flush=True)
    start = time.perf_counter()
    sampler = NumpySampler(data.num_nodes, data.adjacency, EDGE_SET_ENDS, plan, seed)
    build = time.perf_counter() - start
    result = _measure(seeds, sampler.sample, lambda batch: batch.num_edges)
    return {"sampler": "numpy", "threads": threads, "index_build_s": build,
            "version": f"numpy {np.__version__}", **result}


def _write_job(tmp: Path, data: BibliographicGraph, seeds: np.ndarray,
               widths: Sequence[int]) -> Path:
    """Writes the graph, the seeds and the plan for the peer adapters."""
    arrays = {f"num_nodes__{name}": np.int64(count) for name, count in data.num_nodes.items()}
    arrays.update({f"adjacency__{name}": adj for name, adj in data.adjacency.items()})
    np.savez(tmp / "graph.npz", seeds=seeds, **arrays)
    relations = []
    for edge_set, reverse in PLAN_RELATIONS:
        source, target = EDGE_SET_ENDS[edge_set]
        relations.append({"edgeset": edge_set, "reversed": reverse,
                          "name": f"{edge_set}_reversed" if reverse else edge_set,
                          "from": target if reverse else source,
                          "to": source if reverse else target})
    job = {"graph": str(tmp / "graph.npz"), "root": "paper", "relations": relations,
           "widths": list(widths)}
    path = tmp / "job.json"
    path.write_text(json.dumps(job))
    return path


def _run_peer(name: str, job_path: Path, threads: int) -> dict:
    python = _REPO / ".venv-peers" / "bin" / "python"
    script = _REPO / "bench" / "peers" / _PEERS[name]
    if not python.exists() or not script.exists():
        return _not_available(name, threads, "no peers' venv here: run `make peers-env` "
                                             "from a checkout of the repository")
    print(f"{name}, {threads} thread(s) ...", flush=True)
    job = json.loads(job_path.read_text())
    job["threads"] = threads
    thread_job = job_path.with_name(f"job-{name}-{threads}.json")
    thread_job.write_text(json.dumps(job))
    try:
        done = subprocess.run([str(python), str(script), str(thread_job)], capture_output=True,
                              text=True, timeout=_PEER_TIMEOUT_S, cwd=script.parent)
    except subprocess.TimeoutExpired:
        return _not_available(name, threads, f"timed out after {_PEER_TIMEOUT_S} s")
    answer = _last_json_line(done.stdout)
    if answer is None:
        tail = (done.stderr or done.stdout).strip().splitlines()[-1:] or ["no output"]
        return _not_available(name, threads, f"exit code {done.returncode}: {tail[0]}")
    return {"sampler": name, "threads": threads, **answer}


def _last_json_line(text: str) -> Optional[dict]:
    for line in reversed(text.strip().splitlines()):
        try:
            return json.loads(line)
        except json.JSONDecodeError:
            continue
    return None


def _not_available(name: str, threads: int, reason: str) -> dict:
    return {"sampler": name, "threads": threads, "status": "not available", "reason": reason}


def _add_ratios(results: list[dict]) -> None:
    """Adds each measured sampler's rates relative to vorl at the same thread count."""
    vorl = {r["threads"]: r for r in results if r["sampler"] == "vorl" and r["status"] == "ok"}
    for r in results:
        base = vorl.get(r["threads"])
        if r["status"] == "ok" and base:
            r["seeds_per_s_vs_vorl"] = r["seeds_per_s"] / base["seeds_per_s"]
            r["edges_per_s_vs_vorl"] = r["edges_per_s"] / base["edges_per_s"]


def _print_table(results: list[dict]) -> None:
    header = (f"\n{'sampler':<8} {'threads':>7} {'seeds/s':>10} {'edges/s':>12} "
              f"{'edges/seed':>10} {'x vorl':>7} {'x vorl':>7} {'build s':>8}")
    print(header)
    print(f"{'':<8} {'':>7} {'':>10} {'':>12} {'':>10} {'seeds':>7} {'edges':>7}")
    print("-" * (len(header) - 1))
    for r in sorted(results, key=lambda r: (r["threads"], list(SEMANTICS).index(r["sampler"])
                                            if r["sampler"] in SEMANTICS else 99)):
        if r["status"] != "ok":
            print(f"{r['sampler']:<8} {r['threads']:>7}  not available: {r['reason']}")
            continue
        print(f"{r['sampler']:<8} {r['threads']:>7} {r['seeds_per_s']:>10,.0f} "
              f"{r['edges_per_s']:>12,.0f} {r['edges_per_seed']:>10.1f} "
              f"{r.get('seeds_per_s_vs_vorl', float('nan')):>7.2f} "
              f"{r.get('edges_per_s_vs_vorl', float('nan')):>7.2f} {r['index_build_s']:>8.2f}")
    print("\nHow the samplers differ:")
    for name, text in SEMANTICS.items():
        print(f"  {name:<6} {text}")


def _plot(results: list[dict], path: Path) -> Optional[Path]:
    """Bar chart of seeds/s and edges/s per sampler and thread count."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        print("matplotlib is not installed: no chart (pip install -r requirements-bench.txt)")
        return None
    measured = [r for r in results if r["status"] == "ok"]
    samplers = [name for name in SEMANTICS if any(r["sampler"] == name for r in measured)]
    thread_counts = sorted({r["threads"] for r in measured})
    figure, axes = plt.subplots(1, 2, figsize=(11, 4.2))
    width = 0.8 / max(len(thread_counts), 1)
    for ax, key, title in ((axes[0], "seeds_per_s", "seeds per second"),
                           (axes[1], "edges_per_s", "sampled edges per second")):
        for k, threads in enumerate(thread_counts):
            values = [next((r[key] for r in measured
                            if r["sampler"] == name and r["threads"] == threads), 0.0)
                      for name in samplers]
            positions = np.arange(len(samplers)) + (k - (len(thread_counts) - 1) / 2) * width
            ax.bar(positions, values, width, label=f"{threads} thread{'s' * (threads != 1)}")
        ax.set_xticks(np.arange(len(samplers)), samplers)
        ax.set_title(title)
        ax.grid(axis="y", alpha=0.3)
        ax.legend()
    figure.suptitle("Neighbourhood sampling, batches of 1024 seed papers (higher is better)")
    missing = sorted({r["sampler"] for r in results} - set(samplers))
    if missing:
        figure.text(0.01, 0.01, "not available: " + ", ".join(missing), fontsize=8)
    figure.tight_layout(rect=(0, 0.04 if missing else 0, 1, 1))
    figure.savefig(path, dpi=110)
    plt.close(figure)
    return path
