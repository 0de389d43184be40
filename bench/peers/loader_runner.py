"""One process of bench/bench_pyg_loaders.py: builds one loader, runs its
untimed epochs, then one timed epoch when told to, and ends.

    VORL_BENCH_CORES=0,1 python bench/peers/loader_runner.py JOB.json

``peer_common`` is imported first, so the process is pinned to the cores of
``VORL_BENCH_CORES`` before anything starts a thread (its docstring); the
loader's threads and worker processes inherit the mask. The job names:

- "data": a folder of .npy files (``peer_common.load_arrays``, shared
  copy-on-write): ``x__<node type>`` float32 features of every node type,
  ``y`` int64 labels of the seeds' node type, ``edge_index__<src>__<rel>__<dst>``
  int64 (2, E) per edge type (row 0 the source side, as in PyG), ``seeds``;
- "node_types" (name -> count), "edge_types" ([src, rel, dst] each), "root";
- "loader": a key of ``LOADERS``; "threads": vorl's sampling threads, or
  torch's intra-op threads for a peer; "workers": a peer's ``num_workers``;
- "share": [start, stop), the slice of ``seeds`` this process loads (a
  ceiling's process takes 1/N of them); "warm_up": untimed epochs;
  "floor": time the vorl loader's sampler and ``numpy.take`` of the
  features instead of the loader (see ``floor_epoch``);
- "widths", "batch_size", "seed".

Protocol on stdout (a private copy; the process's own stdout goes to
stderr, so a library's prints cannot be taken for an answer): one line
{"ready": true, "batches": ..., "version": ...} or {"error": reason} once
set up and warmed up; then, on the line "go" from stdin, the timed epoch's
{"wall_s", "cpu_s", "batches", "seeds", "feature_rows"}, and the process
ends. "cpu_s" counts every thread of this process and of its worker
processes over the epoch (``peer_common.ProcessTreeCpu``).
"""

from __future__ import annotations

import inspect
import json
import os
import sys
import time
import traceback
from typing import Any, Callable

from peer_common import ProcessTreeCpu, load_arrays

import numpy as np


class Graph:
    """The job's arrays: features per node type, the seeds' labels, edge
    indexes per edge type and this process's seeds."""

    def __init__(self, job: dict) -> None:
        arrays = load_arrays(job["data"])
        self.root: str = job["root"]
        self.node_types: dict[str, int] = job["node_types"]
        self.edge_types = [tuple(edge_type) for edge_type in job["edge_types"]]
        self.x = {name: arrays[f"x__{name}"] for name in self.node_types}
        self.y = arrays["y"]
        self.edge_index = {t: arrays["edge_index__" + "__".join(t)] for t in self.edge_types}
        start, stop = job["share"]
        self.seeds = np.ascontiguousarray(arrays["seeds"][start:stop])


def hetero_data(graph: Graph) -> Any:
    """The graph as a PyG ``HeteroData``, sharing memory with the arrays."""
    import torch
    from torch_geometric.data import HeteroData
    data = HeteroData()
    for name in graph.node_types:
        data[name].x = torch.from_numpy(graph.x[name])
    data[graph.root].y = torch.from_numpy(graph.y)
    for edge_type in graph.edge_types:
        data[edge_type].edge_index = torch.from_numpy(graph.edge_index[edge_type])
    return data


def vorl_pyg_loader(graph: Graph, job: dict) -> Any:
    """vorl's PyG-style ``NeighborLoader``, ``num_workers`` sampling threads."""
    import torch
    from vorl.interop.pyg import NeighborLoader
    return NeighborLoader(hetero_data(graph), num_neighbors=job["widths"],
                          input_nodes=(graph.root, torch.from_numpy(graph.seeds)),
                          batch_size=job["batch_size"], shuffle=True,
                          num_workers=job["threads"], seed=job["seed"])


def vorl_node_loader(graph: Graph, job: dict, shared: bool) -> Any:
    """vorl's ``NodeLoader`` over a sampler of ``threads`` threads, on the
    same edge sets and plan as the PyG-style loader, features and labels
    gathered natively on as many threads."""
    import vorl
    from vorl.interop.pyg_plan import sampling_plan
    from vorl.loader import FeatureGatherer, NodeLoader
    names = {t: "__".join(t) for t in graph.edge_types}
    native = vorl.InMemoryGraph(
        {name: vorl.InMemoryNodeSet(count, {}) for name, count in graph.node_types.items()},
        {names[t]: vorl.InMemoryEdgeSet(graph.edge_index[t]) for t in graph.edge_types})
    schema = vorl.GraphSchema({name: vorl.NodeSetSpec({}) for name in graph.node_types},
                              {names[t]: vorl.EdgeSetSpec(t[0], t[2], {})
                               for t in graph.edge_types})
    threads = job["threads"]
    sampler = vorl.create_sampler(native, sampling_plan(graph.edge_types, job["widths"],
                                                        graph.root),
                                  schema, num_threads=threads, seed=job["seed"])
    features = {name: {"x": x} for name, x in graph.x.items()}
    features[graph.root]["y"] = graph.y
    options = {}
    # Loaders that sample several batches at once take their thread count.
    if "num_threads" in inspect.signature(NodeLoader).parameters:
        options["num_threads"] = threads
    return NodeLoader(sampler, graph.root, graph.seeds, batch_size=job["batch_size"],
                      shuffle=True, seed=job["seed"], shared=shared,
                      features=FeatureGatherer(features, num_threads=threads), **options)


def pyg_loader(graph: Graph, job: dict) -> Any:
    import torch
    import torch_sparse  # noqa: F401  (PyG's CPU sampler here; ImportError: not available)
    from torch_geometric.loader import NeighborLoader
    workers = job["workers"]
    return NeighborLoader(hetero_data(graph), num_neighbors=job["widths"],
                          input_nodes=(graph.root, torch.from_numpy(graph.seeds)),
                          batch_size=job["batch_size"], shuffle=True, num_workers=workers,
                          persistent_workers=workers > 0)


def dgl_loader(graph: Graph, job: dict) -> Any:
    import dgl
    import torch
    heterograph = dgl.heterograph(
        {t: (torch.from_numpy(graph.edge_index[t][0]), torch.from_numpy(graph.edge_index[t][1]))
         for t in graph.edge_types}, num_nodes_dict=graph.node_types)
    for name in graph.node_types:
        heterograph.nodes[name].data["x"] = torch.from_numpy(graph.x[name])
    heterograph.nodes[graph.root].data["y"] = torch.from_numpy(graph.y)
    # DGL lists fan-outs from the input layer to the seeds.
    sampler = dgl.dataloading.NeighborSampler(
        job["widths"][::-1], prefetch_node_feats={name: ["x"] for name in graph.node_types},
        prefetch_labels={graph.root: ["y"]})
    workers = job["workers"]
    return dgl.dataloading.DataLoader(heterograph, {graph.root: torch.from_numpy(graph.seeds)},
                                      sampler, batch_size=job["batch_size"], shuffle=True,
                                      num_workers=workers, persistent_workers=workers > 0)


def touch_pyg(batch: Any, root: str) -> int:
    """Reads what a training step reads (features of every node type, the
    seeds' labels); returns the batch's feature rows."""
    labels = batch[root].y[:batch[root].batch_size]
    return sum(store.x.shape[0] for store in batch.node_stores) + 0 * labels.shape[0]


def touch_node_batch(batch: Any, root: str) -> int:
    labels = batch.batch.node_sets[root].features["y"][batch.seed_positions]
    return (sum(nodes.features["x"].shape[0] for nodes in batch.batch.node_sets.values())
            + 0 * labels.shape[0])


def touch_dgl(minibatch: Any, root: str) -> int:
    _, _, blocks = minibatch
    labels = blocks[-1].dstdata["y"]
    labels = labels[root] if isinstance(labels, dict) else labels
    return sum(x.shape[0] for x in blocks[0].srcdata["x"].values()) + 0 * labels.shape[0]


#: Loader key -> (what builds it from the graph and the job, what reads a batch).
LOADERS: dict[str, tuple[Callable[[Graph, dict], Any], Callable[[Any, str], int]]] = {
    "vorl": (vorl_pyg_loader, touch_pyg),
    "vorl_node": (lambda graph, job: vorl_node_loader(graph, job, shared=False),
                  touch_node_batch),
    "vorl_node_shared": (lambda graph, job: vorl_node_loader(graph, job, shared=True),
                         touch_node_batch),
    "pyg": (pyg_loader, touch_pyg),
    "dgl": (dgl_loader, touch_dgl),
}


#: The loaders that run without torch (the only ones a venv without it has).
WITHOUT_TORCH = frozenset({"vorl_node", "vorl_node_shared"})


def loader_epoch(loader: Any, touch: Callable[[Any, str], int], root: str) -> tuple[int, int]:
    """One pass over the loader, each batch read; (batches, feature rows)."""
    batches = rows = 0
    for batch in loader:
        rows += touch(batch, root)
        batches += 1
    return batches, rows


def floor_epoch(loader: Any, graph: Graph, epoch: int) -> tuple[int, int]:
    """What a vorl loader's epoch cannot do without: the same seed batches
    (its schedule's, for ``epoch``) sampled by its sampler alone, as the
    loader calls it (per seed, shared, PyG's expansion rule), on this
    thread, and ``numpy.take`` of the features of every sampled node and
    the labels of its seeds' node type; no loader, no layout, no threads."""
    from vorl.interop.pyg import NeighborLoader
    from vorl.loader.node_loader import sample_batch
    expand_once = isinstance(loader, NeighborLoader) and loader.shared
    batches = rows = 0
    for i in range(len(loader)):
        seeds = loader.seeds[loader.schedule.batch(epoch, i)]
        batch = sample_batch(loader.sampler, seeds, shared=loader.shared,
                             expand_once=expand_once)
        for name, nodes in batch.node_sets.items():
            rows += np.take(graph.x[name], nodes.node_idxs, axis=0).shape[0]
        np.take(graph.y, batch.node_sets[graph.root].node_idxs, axis=0)
        batches += 1
    return batches, rows


def _version(key: str) -> str:
    if key.startswith("vorl"):
        import vorl
        return f"vorl at {os.path.dirname(os.path.dirname(vorl.__file__))}"
    if key == "dgl":
        import dgl
        return f"dgl {dgl.__version__}"
    import torch_geometric
    return f"torch_geometric {torch_geometric.__version__}"


def main() -> None:
    channel = os.fdopen(os.dup(sys.stdout.fileno()), "w")
    os.dup2(sys.stderr.fileno(), sys.stdout.fileno())

    def answer(message: dict) -> None:
        channel.write(json.dumps(message) + "\n")
        channel.flush()

    with open(sys.argv[1]) as f:
        job = json.load(f)
    try:
        graph = Graph(job)
        make, touch = LOADERS[job["loader"]]
        if job["loader"] not in WITHOUT_TORCH:
            import torch
            torch.set_num_threads(job["threads"])
        loader = make(graph, job)
        if job["floor"]:
            def run(epoch: int) -> tuple[int, int]:
                return floor_epoch(loader, graph, epoch)
        else:
            def run(epoch: int) -> tuple[int, int]:
                return loader_epoch(loader, touch, graph.root)
        # The first epochs of a process run slower (up to twice as long):
        # its memory, caches and workers settle.
        for epoch in range(job["warm_up"]):
            run(epoch)
        version = _version(job["loader"])
    except Exception as error:  # reported, not raised: the other loaders go on
        traceback.print_exc()
        answer({"error": f"{type(error).__name__}: {error}"})
        return
    answer({"ready": True, "batches": len(loader), "version": version})
    if sys.stdin.readline().strip() != "go":
        return
    cpu = ProcessTreeCpu()
    cpu.start()
    start = time.perf_counter()
    batches, rows = run(job["warm_up"])
    wall = time.perf_counter() - start
    cpu = cpu.seconds()
    answer({"wall_s": wall, "cpu_s": cpu, "batches": batches, "seeds": int(len(graph.seeds)),
            "feature_rows": rows})
    close = getattr(loader, "close", None)
    if close:
        close()


if __name__ == "__main__":
    main()
