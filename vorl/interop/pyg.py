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

Tensors share memory with the batch's arrays (see ``vorl.interop.torch``).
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
            type gets ``seed_index`` (where seed i is among its nodes) and
            ``batch_size`` (the seed count), as PyG's node loaders set it.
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
        data[node_set].seed_index = as_tensor(np.asarray(seed_positions, dtype=np.int64))
        data[node_set].batch_size = batch.num_seeds
    return data
