"""Sampled batches laid out as PyG's neighbour loaders lay theirs out.

PyG's batches list, per node type, the nodes hop by hop (the seeds first, in
seed order), and per edge type the edges hop by hop, where an edge of hop k
was drawn for a node first reached at hop k - 1; in disjoint mode each hop
is ordered by seed. ``pyg_layout`` brings a ``SampledBatch`` of the plans of
``vorl.interop.pyg_plan`` (every plan edge walked from the edge set's target
to its source) into that order.

In shared mode it also applies PyG's expansion rule, which vorl's tree of
plan nodes does not follow by itself: PyG draws neighbours for a node once
per edge type, at the hop where the node is first reached. The draws that
vorl made for a node reached again at a later hop, or at a second plan node
of the same hop, are dropped, and so are the nodes only those draws
reached. The draws of one plan node for one node are consecutive in an edge
set, which is how the first ones are told from the others; two plan nodes
whose draws for the same node happen to meet end to end are taken for one.
Per-seed batches keep every draw: their edges do not say which plan node
drew them.
"""

from __future__ import annotations

from typing import Optional

import numpy as np

from vorl.src.sampling.sampled_batch import BatchEdgeSet, BatchNodeSet, SampledBatch

__all__ = ["pyg_layout"]


def _edge_idxs(edges: BatchEdgeSet) -> Optional[np.ndarray]:
    return getattr(edges, "edge_idxs", None)


def _reached_hops(batch: SampledBatch, roots: dict[str, np.ndarray], num_hops: int,
                  keep: dict[str, np.ndarray]) -> dict[str, np.ndarray]:
    """Per node set, each node's distance from the roots along the kept
    edges walked from target to source (-1: not reached)."""
    hop_of = {name: np.full(nodes.num_nodes, -1, dtype=np.int64)
              for name, nodes in batch.node_sets.items()}
    for name, positions in roots.items():
        hop_of[name][positions] = 0
    for hop in range(1, num_hops + 1):
        for name, edges in batch.edge_sets.items():
            sources, targets = edges.adjacency[:, keep[name]]
            reached = hop_of[edges.target][targets] == hop - 1
            reached &= hop_of[edges.source][sources] == -1
            hop_of[edges.source][sources[reached]] = hop
    return hop_of


def _first_expansions(edges: BatchEdgeSet, hop_of: dict[str, np.ndarray],
                      edge_hops: np.ndarray) -> np.ndarray:
    """Mask of the edges PyG would have drawn: those of a target first
    reached at the hop before the edge's, from its first run of draws."""
    targets = edges.adjacency[1]
    if targets.size == 0:
        return np.ones(0, dtype=bool)
    starts = np.empty(targets.size, dtype=bool)
    starts[0] = True
    np.not_equal(targets[1:], targets[:-1], out=starts[1:])
    starts[1:] |= edge_hops[1:] != edge_hops[:-1]
    run_of = np.cumsum(starts) - 1
    run_starts = np.flatnonzero(starts)
    run_targets = targets[run_starts]
    candidates = np.flatnonzero(hop_of[edges.target][run_targets] == edge_hops[run_starts] - 1)
    _, first = np.unique(run_targets[candidates], return_index=True)
    chosen = np.zeros(run_starts.size, dtype=bool)
    chosen[candidates[first]] = True
    return chosen[run_of]


def _reorder(batch: SampledBatch, hop_of: dict[str, np.ndarray], group_of: dict[str, np.ndarray],
             num_groups: int, keep: dict[str, np.ndarray],
             num_hops: int) -> tuple[SampledBatch, dict[str, np.ndarray]]:
    """The batch with its reached nodes ordered by (hop, group) and its kept
    edges by (hop, group of the target), counts per hop filled in; and each
    node's group in the new order."""
    node_sets, new_position, new_group, num_sampled_nodes = {}, {}, {}, {}
    for name, nodes in batch.node_sets.items():
        hops = hop_of[name]
        reached = np.flatnonzero(hops >= 0)
        order = reached[np.argsort(hops[reached] * num_groups + group_of[name][reached],
                                   kind="stable")]
        new_position[name] = np.full(nodes.num_nodes, -1, dtype=np.int64)
        new_position[name][order] = np.arange(order.size, dtype=np.int64)
        node_sets[name] = BatchNodeSet(nodes.node_idxs[order], None)
        new_group[name] = group_of[name][order]
        num_sampled_nodes[name] = np.bincount(hops[reached], minlength=num_hops + 1)
    edge_sets, num_sampled_edges = {}, {}
    for name, edges in batch.edge_sets.items():
        kept = np.flatnonzero(keep[name])
        sources, targets = edges.adjacency[:, kept]
        hops = hop_of[edges.target][targets]
        order = np.argsort(hops * num_groups + group_of[edges.target][targets], kind="stable")
        adjacency = np.stack([new_position[edges.source][sources[order]],
                              new_position[edges.target][targets[order]]])
        edge_sets[name] = BatchEdgeSet(adjacency, None, edges.source, edges.target)
        edge_idxs = _edge_idxs(edges)
        if edge_idxs is not None:
            edge_sets[name].edge_idxs = edge_idxs[kept[order]]
        # An edge of hop k was drawn for a target first reached at hop k - 1.
        num_sampled_edges[name] = np.bincount(hops, minlength=num_hops)
    return (SampledBatch(batch.num_seeds, node_sets, edge_sets, num_sampled_nodes,
                         num_sampled_edges), new_group)


def pyg_layout(batch: SampledBatch, root: str,
               num_hops: int) -> tuple[SampledBatch, Optional[dict[str, np.ndarray]]]:
    """``batch`` in PyG's order (module docstring).

    Args:
        batch: A batch sampled with a plan of ``vorl.interop.pyg_plan``
            rooted at node set ``root`` with ``num_hops`` hops.

    Returns:
        The batch (``seed_offsets`` None, ``num_sampled_nodes`` and
        ``num_sampled_edges`` filled in; arrays shared with ``batch`` where
        nothing changed) and, for a per-seed batch, per node set the seed
        each node was sampled for (PyG's ``batch``); None for a shared one.
    """
    every_edge = {name: np.ones(edges.num_edges, dtype=bool)
                  for name, edges in batch.edge_sets.items()}
    if batch.shared:
        hop_of = {name: np.repeat(np.arange(num_hops + 1), batch.num_sampled_nodes[name])
                  for name in batch.node_sets}
        keep = {name: _first_expansions(edges, hop_of,
                                        np.repeat(np.arange(1, num_hops + 1),
                                                  batch.num_sampled_edges[name]))
                for name, edges in batch.edge_sets.items()}
        if all(mask.all() for mask in keep.values()):
            return batch, None
        roots = {root: np.arange(batch.num_seeds)}
        hop_of = _reached_hops(batch, roots, num_hops, keep)
        groups = {name: np.zeros(nodes.num_nodes, dtype=np.int64)
                  for name, nodes in batch.node_sets.items()}
        return _reorder(batch, hop_of, groups, 1, keep, num_hops)[0], None
    groups = {name: np.repeat(np.arange(batch.num_seeds, dtype=np.int64),
                              np.diff(nodes.seed_offsets))
              for name, nodes in batch.node_sets.items()}
    roots = {root: batch.node_sets[root].seed_offsets[:-1]}
    hop_of = _reached_hops(batch, roots, num_hops, every_edge)
    return _reorder(batch, hop_of, groups, batch.num_seeds, every_edge, num_hops)
