"""Sampled batches as PyTorch tensors.

``to_torch(batch)`` returns a ``SampledBatch`` of the same layout whose
arrays are ``torch.Tensor`` objects made by ``torch.from_numpy``: no copy,
the tensor and the NumPy array share memory, and the tensor keeps the array
alive. Arrays that cannot be shared are copied (negative strides) or left
as NumPy arrays (dtypes torch has no type for, such as strings or objects).
"""

from __future__ import annotations

from typing import Any

import numpy as np

from vorl.src.sampling.sampled_batch import BatchEdgeSet, BatchNodeSet, SampledBatch

__all__ = ["import_torch", "as_tensor", "to_torch"]


def import_torch() -> Any:
    """The torch module.

    Raises:
        ImportError: torch is not installed; the message says what to install.
    """
    try:
        import torch
    except ImportError as error:
        raise ImportError("this needs PyTorch: pip install 'vorl[torch]' "
                          "(or pip install torch)") from error
    return torch


def as_tensor(value: Any) -> Any:
    """``value`` as a tensor sharing its memory where torch allows; values
    that are not NumPy arrays, and arrays of types torch lacks, unchanged."""
    if not isinstance(value, np.ndarray):
        return value
    torch = import_torch()
    if not value.flags.writeable:
        # torch.from_numpy warns on read-only arrays: tensors are writable.
        value = value.copy()
    try:
        return torch.from_numpy(value)
    except TypeError:
        return value
    except ValueError:
        # Negative strides, which tensors cannot express.
        return torch.from_numpy(np.ascontiguousarray(value))


def _optional(value: Any) -> Any:
    return None if value is None else as_tensor(value)


def to_torch(batch: SampledBatch) -> SampledBatch:
    """``batch`` with every array turned into a tensor by ``as_tensor``
    (zero-copy: writing to one writes to the other)."""
    node_sets = {}
    for name, nodes in batch.node_sets.items():
        node_set = BatchNodeSet(as_tensor(nodes.node_idxs), _optional(nodes.seed_offsets))
        node_set.features = {key: as_tensor(value) for key, value in nodes.features.items()}
        node_sets[name] = node_set
    edge_sets = {}
    for name, edges in batch.edge_sets.items():
        edge_set = BatchEdgeSet(as_tensor(edges.adjacency), _optional(edges.seed_offsets),
                                edges.source, edges.target, _optional(edges.edge_idxs))
        edge_set.features = {key: as_tensor(value) for key, value in edges.features.items()}
        edge_sets[name] = edge_set
    counts = [None if c is None else {k: as_tensor(v) for k, v in c.items()}
              for c in (batch.num_sampled_nodes, batch.num_sampled_edges)]
    return SampledBatch(batch.num_seeds, node_sets, edge_sets, *counts)
