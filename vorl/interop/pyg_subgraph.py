"""PyG's ``subgraph_type``: which edges a batch of sampled nodes carries.

A step of ``PygBatchBuilder``, between the layout and the features:

* ``"directional"``: the sampled edges, hop by hop (``Directional``).
* ``"bidirectional"``: every sampled edge also listed in reverse, each pair
  of ends once (``Bidirectional``), as PyG's ``to_bidirectional`` makes
  them. A ``Data``'s edges keep an ``e_id`` (and edge attributes): the
  sampled edge of that orientation when one was sampled, else the sampled
  edge the listing reverses. Edge types of a ``HeteroData`` merge with
  their reverse type (``(dst, "rev_" + rel, src)``, else the one edge type
  from ``dst`` to ``src``; an edge type within one node type without a
  ``rev_`` type merges with itself) and then carry no ``e_id`` nor edge
  attributes, as in PyG; an edge type without a reverse keeps its sampled
  edges, with a warning, as PyG warns.
* ``"induced"``: every edge of the graph among the sampled nodes, with
  ``e_id`` and edge attributes (``Induced``), found natively
  (``InducedEdgeFinder``: no Python loop over edges), listed by target in
  node order, then by source node index, as PyG lists them.

Neither of the last two keeps ``num_sampled_nodes`` / ``num_sampled_edges``
(``keeps_hops``), as in PyG: the edges no longer come hop by hop.
"""

from __future__ import annotations

import warnings
from typing import Any, Optional

import numpy as np

from vorl.interop.pyg_convert import PygGraph
from vorl.src.sampling._in_memory_sampler_ext import InducedEdgeFinder
from vorl.src.sampling.sampled_batch import BatchEdgeSet, SampledBatch

__all__ = ["Directional", "Bidirectional", "Induced", "subgraph_step", "SUBGRAPH_TYPES"]

SUBGRAPH_TYPES = ("directional", "bidirectional", "induced")


def _with_edges(batch: SampledBatch, edge_sets: dict[str, BatchEdgeSet]) -> SampledBatch:
    """``batch`` (nodes and hop counts shared) with other edge sets."""
    return SampledBatch(batch.num_seeds, batch.node_sets, {**batch.edge_sets, **edge_sets},
                        batch.num_sampled_nodes, batch.num_sampled_edges)


class Directional:
    """The sampled edges, as the sampler drew them."""

    keeps_hops = True

    def __call__(self, batch: SampledBatch) -> SampledBatch:
        return batch


def _union(forward: np.ndarray, backward: np.ndarray, num_sources: int,
           edge_idxs: Optional[np.ndarray] = None) -> tuple[np.ndarray, Optional[np.ndarray]]:
    """The pairs of ``forward`` and of ``backward`` reversed (both [2, E] in
    one edge type's numbering: row 0 positions of sources), each pair once,
    ordered by (target, source) as PyG's ``coalesce`` orders them; with
    ``edge_idxs`` (one per column of both, in that order), the edge index of
    each pair's first column, a column of ``forward`` before one of
    ``backward``."""
    pairs = np.concatenate([forward, backward[::-1]], axis=1)
    keys = pairs[1] * max(num_sources, 1) + pairs[0]
    # A stable sort keeps, among equal pairs, forward columns first.
    order = np.argsort(keys, kind="stable")
    sorted_keys = keys[order]
    first = np.ones(len(order), dtype=bool)
    first[1:] = sorted_keys[1:] != sorted_keys[:-1]
    kept = order[first]
    return pairs[:, kept], None if edge_idxs is None else edge_idxs[kept]


class Bidirectional:
    """Every sampled edge listed in both directions (module docstring).

    Args:
        converted: The graph the batches are sampled from.
    """

    keeps_hops = False

    def __init__(self, converted: PygGraph) -> None:
        self.converted = converted
        # Per edge set: the edge set whose reversed edges it merges with
        # (itself for a loop type), and whether it takes the other's result
        # reversed (a rev_ type); None keeps it as it is.
        self.partner: dict[str, Optional[tuple[str, bool]]] = {}
        names = {edge_type: name for name, edge_type in converted.edge_types.items()}
        for name, (src, rel, dst) in converted.edge_types.items():
            if rel.startswith("rev_"):
                continue
            rev = names.get((dst, f"rev_{rel}", src))
            if src == dst and rev is None:
                self.partner[name] = (name, False)
            elif rev is not None:
                self.partner[name] = (rev, False)
                self.partner[rev] = (name, True)
            else:
                between = [n for t, n in names.items() if (t[0], t[2]) == (dst, src)]
                if len(between) == 1:
                    self.partner[name] = (between[0], False)
                else:
                    self.partner[name] = None
                    warnings.warn(f"Cannot convert to bidirectional graph since the edge type "
                                  f"{(src, rel, dst)} does not seem to have a reverse edge type",
                                  stacklevel=4)  # the loader's caller

    def __call__(self, batch: SampledBatch) -> SampledBatch:
        edge_sets = {}
        for name, partner in self.partner.items():
            if partner is None:
                continue
            other, transposed = partner
            if transposed:  # made with its partner's merge, below
                continue
            edges = batch.edge_sets[name]
            num_sources = batch.node_sets[edges.source].num_nodes
            ids = None
            if self.converted.homogeneous and edges.edge_idxs is not None:
                ids = np.concatenate([edges.edge_idxs, edges.edge_idxs])
            pairs, edge_idxs = _union(edges.adjacency, batch.edge_sets[other].adjacency,
                                      num_sources, ids)
            # A Data's edges keep an edge index; merged edge types cannot.
            edge_sets[name] = BatchEdgeSet(pairs, None, edges.source, edges.target, edge_idxs)
            if self.partner.get(other) == (name, True):
                edge_sets[other] = BatchEdgeSet(np.ascontiguousarray(pairs[::-1]), None,
                                                edges.target, edges.source)
        return _with_edges(batch, edge_sets)


class Induced:
    """Every edge of the graph among the sampled nodes (module docstring).

    Args:
        converted: The graph the batches are sampled from.
        num_threads: Threads the native pass may use per batch.

    The finder keeps its own index of every edge set, keyed by target
    (built once, here): the sampler's indexes cover only the edge sets and
    directions its plan walks.
    """

    keeps_hops = False

    def __init__(self, converted: PygGraph, num_threads: int) -> None:
        graph = converted.graph
        self.node_sets = list(graph.node_sets)
        self.edge_sets = list(graph.edge_sets)
        position = {name: i for i, name in enumerate(self.node_sets)}
        ends = [(position[converted.edge_types[name][0]], position[converted.edge_types[name][2]])
                for name in self.edge_sets]
        self.finder = InducedEdgeFinder.Create(
            [graph.node_sets[name].num_nodes for name in self.node_sets],
            [graph.edge_sets[name].adjacency for name in self.edge_sets], ends,
            max(int(num_threads), 1))

    def __call__(self, batch: SampledBatch) -> SampledBatch:
        found = self.finder.Find([batch.node_sets[name].node_idxs for name in self.node_sets])
        edge_sets = {}
        for name, (adjacency, edge_idxs) in zip(self.edge_sets, found):
            edges = batch.edge_sets[name]
            edge_sets[name] = BatchEdgeSet(adjacency, None, edges.source, edges.target, edge_idxs)
        return _with_edges(batch, edge_sets)


def subgraph_step(subgraph_type: Any, converted: PygGraph, num_threads: int,
                  disjoint: bool) -> Any:
    """The step of PyG's ``subgraph_type`` (a name or PyG's ``SubgraphType``).

    Raises:
        ValueError: An unknown type, or ``"induced"`` with ``disjoint``
            (or a time attribute, which makes batches disjoint), which PyG
            refuses too.
    """
    name = str(getattr(subgraph_type, "value", subgraph_type))
    if name not in SUBGRAPH_TYPES:
        raise ValueError(f"subgraph_type {subgraph_type!r} is not a subgraph type: pass one of "
                         f"{', '.join(repr(t) for t in SUBGRAPH_TYPES)}, as in PyG")
    if name == "directional":
        return Directional()
    if name == "bidirectional":
        return Bidirectional(converted)
    if disjoint:
        raise ValueError("'disjoint' sampling not supported for neighbor sampling with "
                         "`subgraph_type='induced'`")
    return Induced(converted, num_threads)
