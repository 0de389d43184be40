"""Gathering node and edge features for the nodes and edges of a batch.

``gather_rows(array, idxs)`` is ``array[idxs]`` for the first axis: rows of
any dtype and trailing shape, copied into one new C-contiguous array. Rows
laid out contiguously (the usual case, and any slice along the first axis)
are copied natively as raw bytes, in parallel for large gathers and without
holding the GIL, so a loader's background thread gathers while the training
loop runs. Other layouts and object arrays go through ``numpy.take``.

``FeatureGatherer`` holds the feature arrays of a graph and fills
``batch.node_sets[name].features`` of a ``SampledBatch`` with the rows of
the batch's sampled nodes, and ``batch.edge_sets[name].features`` with the
rows of its sampled edges, which a sampler built with ``edge_idxs=True``
names (``BatchEdgeSet.edge_idxs``): features follow the edge, also between
nodes linked by several parallel edges.
"""

from __future__ import annotations

import math
import os
from typing import Any, Iterable, Mapping, Optional, Sequence

import numpy as np

from vorl.checks import did_you_mean, index_array
from vorl.loader.budget import call_threads, raise_if_cancelled
from vorl.src.sampling.sampled_batch import SampledBatch
from vorl.src.sampling._in_memory_sampler_ext import GatherRows

__all__ = ["gather_rows", "FeatureGatherer"]


def gather_rows(array: np.ndarray, idxs: np.ndarray, out: Optional[np.ndarray] = None,
                num_threads: Optional[int] = None) -> np.ndarray:
    """Rows ``array[idxs[0]], array[idxs[1]], ...`` as one new array.

    Unlike NumPy indexing, a negative index does not count from the end.

    Args:
        array: At least one dimension; rows are ``array[i]``. Anything else
            ``numpy.asarray`` takes (a list) is converted first.
        idxs: One-dimensional integer array of row indexes.
        out: Optional C-contiguous, writable array of shape
            ``(len(idxs),) + array.shape[1:]`` and ``array``'s dtype to fill
            instead of a new one.
        num_threads: Threads for large gathers; None uses one per core this
            process may run on. Within a loader's batch (``budget``) no
            more than the batch's own threads are used.

    Returns:
        ``out``, or a new C-contiguous array of that shape and dtype.

    Raises:
        ValueError: An index is outside ``0 .. len(array) - 1`` (the message
            names the first one), or ``out`` does not fit.
        TypeError: ``idxs`` is not an integer array, or ``out`` is not a
            NumPy array.
    """
    raise_if_cancelled()
    array = np.asarray(array)
    if array.ndim == 0:
        raise ValueError("array must have at least one dimension to gather rows of")
    idxs = index_array(idxs)
    if idxs.ndim != 1 or idxs.dtype.kind not in "iu":
        raise TypeError(f"idxs must be a one-dimensional integer array, got {idxs.dtype} "
                        f"of shape {idxs.shape}")
    shape = (len(idxs),) + array.shape[1:]
    if out is None:
        out = np.empty(shape, dtype=array.dtype)
    elif not isinstance(out, np.ndarray):
        raise TypeError(f"out is a {type(out).__name__}; it must be a NumPy array of shape "
                        f"{shape} and dtype {array.dtype}")
    elif (out.shape != shape or out.dtype != array.dtype or not out.flags.c_contiguous
          or not out.flags.writeable):
        raise ValueError(f"out must be a writable C-contiguous {array.dtype} array of shape "
                         f"{shape}, got {out.dtype} of shape {out.shape}")
    row_elems = math.prod(array.shape[1:])
    if _rows_are_contiguous(array) and row_elems > 0:
        table = array.reshape(array.shape[0], row_elems).view(np.uint8)
        rows = out.reshape(len(idxs), row_elems).view(np.uint8)
        GatherRows(table, idxs, rows, _gather_threads(num_threads))
        return out
    _check_bounds(idxs, array.shape[0])
    np.take(array, idxs, axis=0, out=out)
    return out


def _gather_threads(num_threads: Optional[int]) -> int:
    """Threads for one gather: ``num_threads`` or the cores this process may
    run on, and no more than the calling thread's budget allows."""
    threads = num_threads or len(os.sched_getaffinity(0))
    budget = call_threads()
    return threads if budget is None else min(threads, budget)


def _rows_are_contiguous(array: np.ndarray) -> bool:
    """Whether each row's elements lie contiguously, in C order, so that a
    row is a block of bytes (the first axis may have any stride)."""
    if array.dtype.hasobject:
        return False
    expected = array.itemsize
    for size, stride in zip(reversed(array.shape[1:]), reversed(array.strides[1:])):
        if size != 1 and stride != expected:
            return False
        expected *= size
    return True


def _check_bounds(idxs: np.ndarray, num_rows: int) -> None:
    bad = np.flatnonzero((idxs < 0) | (idxs >= num_rows))
    if bad.size:
        first = int(bad[0])
        raise ValueError(f"idxs[{first}] = {idxs[first]} is out of bounds for {num_rows} rows")


class FeatureGatherer:
    """Gathers node and edge features for the sampled nodes and edges of
    batches.

    Calling the gatherer on a ``SampledBatch`` sets, for every node set it
    has features of, ``batch.node_sets[name].features[feature]`` to the
    rows of that node set's ``node_idxs`` (one row per sampled node, in
    batch order), and for every edge set it has features of,
    ``batch.edge_sets[name].features[feature]`` to the rows of that edge
    set's ``edge_idxs`` (one row per column of ``adjacency``). Every call
    makes new arrays, so a batch that a caller keeps is never overwritten by
    a later one. Rows of any dtype and trailing shape are copied natively,
    in parallel for large gathers (``gather_rows``).

    Args:
        features: Node set name to {feature name: array whose first
            dimension is the node count}.
        num_threads: Threads per gather; None uses one per core this
            process may run on (within a loader's batch: that batch's
            threads).
        edge_features: Edge set name to {feature name: array whose first
            dimension is the edge count}.
        require_edge_idxs: A batch without ``edge_idxs`` (from a sampler
            built with ``edge_idxs=False``) raises ValueError when True,
            and gets no edge features when False.
    """

    def __init__(self, features: Mapping[str, Mapping[str, Any]],
                 num_threads: Optional[int] = None,
                 edge_features: Optional[Mapping[str, Mapping[str, Any]]] = None,
                 require_edge_idxs: bool = True) -> None:
        self.features = {node_set: {name: np.asarray(values) for name, values in arrays.items()}
                         for node_set, arrays in features.items() if arrays}
        self.edge_features = {
            edge_set: {name: np.asarray(values) for name, values in arrays.items()}
            for edge_set, arrays in (edge_features or {}).items() if arrays}
        self.num_threads = num_threads
        self.require_edge_idxs = require_edge_idxs

    @classmethod
    def from_graph(cls, graph: Any, names: Optional[Mapping[str, Sequence[str]]] = None,
                   num_threads: Optional[int] = None,
                   edge_names: Optional[Mapping[str, Sequence[str]]] = None) -> "FeatureGatherer":
        """The node and edge features of an ``InMemoryGraph``.

        Args:
            graph: The graph the sampler was built from.
            names: Node set name to the features to gather; None gathers
                every feature of every node set.
            num_threads: As for the constructor.
            edge_names: Edge set name to the features to gather, for
                batches of a sampler built with ``edge_idxs=True`` (others
                raise ValueError); None gathers every feature of every edge
                set for the batches that carry ``edge_idxs`` and none for
                the others.

        Raises:
            ValueError: ``names`` or ``edge_names`` lists a node set, edge
                set or feature the graph lacks, or a feature does not have
                one row per node (edge) of its node set (edge set).
        """
        if names is None:
            names = {node_set: list(nodes.features) for node_set, nodes in graph.node_sets.items()}
        require_edge_idxs = edge_names is not None
        if edge_names is None:
            edge_names = {edge_set: list(getattr(edges, "features", None) or {})
                          for edge_set, edges in graph.edge_sets.items()}
        features = {
            node_set: _checked_features("names", "node set", node_set, graph.node_sets,
                                        wanted, lambda nodes: nodes.num_nodes)
            for node_set, wanted in names.items()}
        edge_features = {
            edge_set: _checked_features("edge_names", "edge set", edge_set, graph.edge_sets,
                                        wanted, lambda edges: np.shape(edges.adjacency)[1])
            for edge_set, wanted in edge_names.items()}
        return cls(features, num_threads, edge_features, require_edge_idxs)

    def check_node_sets(self, node_sets: Iterable[str]) -> None:
        """Checks that every node set the gatherer has features of is among
        ``node_sets`` (a sampler's), so that a misspelt name fails when a
        loader is made rather than at its first batch.

        Raises:
            ValueError: A node set is not among ``node_sets``.
        """
        node_sets = list(node_sets)
        for node_set in self.features:
            if node_set not in node_sets:
                raise ValueError(f"FeatureGatherer: node set '{node_set}' is not a node set of "
                                 f"the sampler{did_you_mean(node_set, node_sets)}")

    def __call__(self, batch: SampledBatch) -> SampledBatch:
        self.check_node_sets(batch.node_sets)
        for node_set, arrays in self.features.items():
            nodes = batch.node_sets[node_set]
            self._gather(arrays, nodes.node_idxs, nodes.features, f"node set '{node_set}'")
        for edge_set, arrays in self.edge_features.items():
            edges = batch.edge_sets[edge_set]
            if edges.edge_idxs is None:
                if not self.require_edge_idxs:
                    continue
                raise ValueError(
                    f"edge features of edge set '{edge_set}' need the batch's edge_idxs, which "
                    f"a sampler built with edge_idxs=False does not give: build it with "
                    f"create_sampler(..., edge_idxs=True)")
            self._gather(arrays, edges.edge_idxs, edges.features, f"edge set '{edge_set}'")
        return batch

    def _gather(self, arrays: Mapping[str, np.ndarray], idxs: np.ndarray,
                features: dict[str, np.ndarray], owner: str) -> None:
        """Gathers the rows ``idxs`` of each of ``arrays`` into ``features``."""
        for name, values in arrays.items():
            try:
                features[name] = gather_rows(values, idxs, num_threads=self.num_threads)
            except ValueError as error:
                raise ValueError(f"feature '{name}' of {owner}: {error}") from None

    def __repr__(self) -> str:
        names = {node_set: sorted(arrays) for node_set, arrays in self.features.items()}
        if not self.edge_features:
            return f"FeatureGatherer({names})"
        edge_names = {edge_set: sorted(arrays) for edge_set, arrays in self.edge_features.items()}
        return f"FeatureGatherer({names}, edge_features={edge_names})"


def _checked_features(argument: str, kind: str, set_name: str, sets: Mapping[str, Any],
                      wanted: Sequence[str], count_rows: Any) -> dict[str, np.ndarray]:
    """The features ``wanted`` of node or edge set ``set_name`` of a graph,
    each checked to have one row per node or edge: a longer array would be
    gathered without a word, a shorter one fail only when a sampled index
    runs past its end."""
    if set_name not in sets:
        raise ValueError(f"{argument}: {kind} '{set_name}' is not in the graph"
                         f"{did_you_mean(set_name, sets)}")
    items = sets[set_name]
    available = getattr(items, "features", None) or {}
    num_rows = count_rows(items)
    row = "node" if kind == "node set" else "edge"
    checked = {}
    for name in wanted:
        if name not in available:
            raise ValueError(f"{argument}: {kind} '{set_name}' has no feature '{name}'"
                             f"{did_you_mean(name, available)}")
        values = np.asarray(available[name])
        if values.ndim == 0 or len(values) != num_rows:
            rows = "no rows" if values.ndim == 0 else f"{len(values)} rows"
            raise ValueError(f"feature '{name}' of {kind} '{set_name}' has {rows} for "
                             f"{num_rows} {row}s: give one row per {row}")
        checked[name] = values
    return checked
