"""Sampled batches as PyTorch Geometric ``HeteroData``.

Node types are the node sets, edge types are (source node set, edge set
name, target node set), every one present in every batch (empty ones too),
so a model built for one batch fits all of them.

Per node type: ``n_id`` (the graph's node indexes, int64), ``num_nodes``,
every gathered feature under its own name (``x`` when the feature is called
"x"), and in per-seed mode ``batch``, the seed each node was sampled for.
Per edge type: ``edge_index`` in batch numbering, row 0 the edge set's
source side and row 1 its target side, and, when the sampler carries edge
indexes, ``e_id`` (the graph's edge behind each column, int64) and every
gathered edge feature under its own name (``edge_attr`` when the feature is
called "edge_attr", so ``data.edge_attr_dict`` works). Messages flow from
source to target, the direction PyG's message passing (``flow="source_to_target"``)
takes. The sampler may have walked an edge set against its orientation
(a reversed plan edge); to pass messages toward the seeds along such edge
sets, add reverse edge types, e.g. with
``torch_geometric.transforms.ToUndirected()``. In shared mode, node types
carry ``num_sampled_nodes`` and edge types ``num_sampled_edges`` (per hop
lists, as PyG's loaders give them). ``data.num_seeds`` is the seed count.

Tensors share memory with the batch's arrays (see ``vorl.interop.torch``),
except the seeds' node type of a per-seed batch given with its seed
positions, whose rows are copied seeds first.
"""

from __future__ import annotations

from typing import Any, Optional

import numpy as np

from vorl.interop.torch import as_tensor, import_torch
from vorl.src.sampling.sampled_batch import SampledBatch

__all__ = ["import_pyg", "to_pyg"]


def import_pyg() -> Any:
    """The torch_geometric module.

    Raises:
        ImportError: torch or torch_geometric is not installed; the message
            says what to install.
    """
    import_torch()
    try:
        import torch_geometric
        import torch_geometric.data
    except ImportError as error:
        raise ImportError("this needs PyTorch Geometric: pip install 'vorl[torch]' "
                          "(or pip install torch_geometric)") from error
    return torch_geometric


def to_pyg(batch: SampledBatch, node_set: Optional[str] = None,
           seed_positions: Optional[np.ndarray] = None) -> Any:
    """``batch`` as ``HeteroData`` (module docstring).

    Args:
        batch: A per-seed or shared batch.
        node_set: The seeds' node set; with ``seed_positions``, that node
            type's rows are reordered to put the seeds first, in seed order,
            and it gets ``batch_size`` (the seed count) and ``seed_index``
            (where seed i is among its nodes: i), as PyG's node loaders set
            them, so that ``out[:batch_size]`` are the seeds' outputs.
        seed_positions: int64 positions of the seeds in ``node_set``.
    """
    pyg = import_pyg()
    data = pyg.data.HeteroData()
    data.num_seeds = batch.num_seeds
    for name, nodes in batch.node_sets.items():
        store = data[name]
        store.n_id = as_tensor(nodes.node_idxs)
        store.num_nodes = nodes.num_nodes
        for key, value in nodes.features.items():
            store[key] = as_tensor(value)
        if nodes.seed_offsets is not None:
            store.batch = as_tensor(np.repeat(np.arange(batch.num_seeds, dtype=np.int64),
                                              np.diff(nodes.seed_offsets)))
        if batch.num_sampled_nodes is not None:
            store.num_sampled_nodes = batch.num_sampled_nodes[name].tolist()
    for name, edges in batch.edge_sets.items():
        store = data[edges.source, name, edges.target]
        store.edge_index = as_tensor(edges.adjacency)
        if edges.edge_idxs is not None:
            store.e_id = as_tensor(edges.edge_idxs)
        for key, value in edges.features.items():
            store[key] = as_tensor(value)
        if batch.num_sampled_edges is not None:
            store.num_sampled_edges = batch.num_sampled_edges[name].tolist()
    if node_set is not None and seed_positions is not None:
        _seeds_first(data, node_set, np.asarray(seed_positions, dtype=np.int64))
    return data


def _seeds_first(data: Any, node_set: str, positions: np.ndarray) -> None:
    """Sets ``seed_index`` and ``batch_size`` of ``node_set`` so that PyG's
    ``out[:batch_size]`` are the seeds' rows, in seed order.

    A per-seed batch puts seed i first in its own neighbourhood, not first
    in the node set: its rows are reordered, seeds first and the other nodes
    after them in batch order, and the edge types touching the node set
    renumbered; the reordered tensors are copies. A shared batch has its
    seeds first already and is left as it is. Seeds at repeated positions
    cannot all be first: then only ``seed_index`` is set, no ``batch_size``.
    """
    torch = import_torch()
    store = data[node_set]
    num_seeds, num_nodes = len(positions), store.num_nodes
    if not np.array_equal(positions, np.arange(num_seeds)):
        if len(np.unique(positions)) != num_seeds:
            store.seed_index = as_tensor(positions)
            return
        others = np.ones(num_nodes, dtype=bool)
        others[positions] = False
        order = as_tensor(np.concatenate([positions, np.flatnonzero(others)]))
        for key, value in list(store.items()):
            if torch.is_tensor(value) and value.dim() > 0 and value.size(0) == num_nodes:
                store[key] = value[order]
        renumber = torch.empty(num_nodes, dtype=torch.int64)
        renumber[order] = torch.arange(num_nodes)
        for edge_type in data.edge_types:
            rows = [row for row, end in ((0, edge_type[0]), (1, edge_type[2])) if end == node_set]
            if rows:
                edge_index = data[edge_type].edge_index.clone()
                edge_index[rows] = renumber[edge_index[rows]]
                data[edge_type].edge_index = edge_index
    store.seed_index = torch.arange(num_seeds)
    store.batch_size = num_seeds


# PyG's loaders on vorl: graph conversion, plans, NeighborLoader, LinkNeighborLoader.
from vorl.interop.pyg_convert import PygGraph, from_pyg  # noqa: E402
from vorl.interop.pyg_link_loader import LinkNeighborLoader  # noqa: E402
from vorl.interop.pyg_loader import NeighborLoader  # noqa: E402
from vorl.interop.pyg_plan import sampling_plan  # noqa: E402

__all__ += ["PygGraph", "from_pyg", "NeighborLoader", "LinkNeighborLoader", "sampling_plan"]
