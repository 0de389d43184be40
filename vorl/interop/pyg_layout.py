"""Sampled batches laid out as PyG's neighbour loaders lay theirs out.

PyG's batches list, per node type, the nodes hop by hop (the seeds first, in
seed order), and per edge type the edges hop by hop, where an edge of hop k
was drawn for a node first reached at hop k - 1; in disjoint mode each hop
is ordered by seed. ``pyg_layout`` brings a ``SampledBatch`` of the plans of
``vorl.interop.pyg_plan`` (every plan edge walked from the edge set's target
to its source) into that order.

A shared batch must be sampled with ``expand_once=True``: the sampler then
expands nodes by PyG's rule itself (a node is walked from once per edge
type, at the hop where it is first reached), and is stored hop by hop
already. Per-seed batches expand a node at every plan node that reaches
it, as vorl's per-seed mode does.
"""

from __future__ import annotations

from typing import Optional

import numpy as np

from vorl.src.sampling.sampled_batch import BatchEdgeSet, BatchNodeSet, SampledBatch

__all__ = ["pyg_layout", "merge_shared"]


def _edge_idxs(edges: BatchEdgeSet) -> Optional[np.ndarray]:
    return getattr(edges, "edge_idxs", None)


def _like(edges: BatchEdgeSet, adjacency: np.ndarray) -> BatchEdgeSet:
    """A new edge set of ``edges``' class (which holds ``edge_idxs`` when the
    sampler reports them) and ends."""
    return type(edges)(adjacency, None, edges.source, edges.target)


def _reached_hops(batch: SampledBatch, roots: dict[str, np.ndarray],
                  num_hops: int) -> dict[str, np.ndarray]:
    """Per node set, each node's distance from the roots along the edges
    walked from target to source."""
    hop_of = {name: np.full(nodes.num_nodes, -1, dtype=np.int64)
              for name, nodes in batch.node_sets.items()}
    for name, positions in roots.items():
        hop_of[name][positions] = 0
    for hop in range(1, num_hops + 1):
        for edges in batch.edge_sets.values():
            sources, targets = edges.adjacency
            reached = hop_of[edges.target][targets] == hop - 1
            sources = sources[reached]
            hop_of[edges.source][sources[hop_of[edges.source][sources] == -1]] = hop
    return hop_of


def _with_hops(batch: SampledBatch, num_hops: int) -> SampledBatch:
    """``batch`` with counts for ``num_hops`` hops: a plan whose last hops
    walk nothing (all their widths 0) is shallower, and PyG counts them."""
    def padded(counts: dict[str, np.ndarray], size: int) -> dict[str, np.ndarray]:
        return {name: np.pad(values, (0, size - len(values))) for name, values in counts.items()}

    if all(len(v) == num_hops + 1 for v in batch.num_sampled_nodes.values()) and all(
            len(v) == num_hops for v in batch.num_sampled_edges.values()):
        return batch
    return SampledBatch(batch.num_seeds, batch.node_sets, batch.edge_sets,
                        padded(batch.num_sampled_nodes, num_hops + 1),
                        padded(batch.num_sampled_edges, num_hops))


def _hop_starts(counts: np.ndarray) -> np.ndarray:
    return np.concatenate([[0], np.cumsum(counts)])


def _segment_sums(mask: np.ndarray, starts: np.ndarray) -> np.ndarray:
    """How many of ``mask`` are set in each segment ``starts[i]:starts[i + 1]``."""
    # A count per segment: a handful of hops, where a running sum would
    # make a pass over the whole mask and an int64 copy of it.
    return np.array([np.count_nonzero(mask[lo:hi]) for lo, hi in zip(starts[:-1], starts[1:])],
                    dtype=np.int64)


def _keep_reached(batch: SampledBatch, roots: dict[str, int]) -> SampledBatch:
    """The hop-ordered shared ``batch`` with the nodes its draws reach from
    the first ``roots[name]`` nodes of node set ``name`` and the draws
    between them, order kept."""
    node_starts = {name: _hop_starts(batch.num_sampled_nodes[name]) for name in batch.node_sets}
    used, valid = _reached_by_draws(
        batch, roots, {name: int(starts[-2]) for name, starts in node_starts.items()})
    node_sets, new_position, num_sampled_nodes = {}, {}, {}
    for name, nodes in batch.node_sets.items():
        if used[name] is None:
            node_sets[name] = nodes
            num_sampled_nodes[name] = batch.num_sampled_nodes[name]
            continue
        kept = np.flatnonzero(used[name])
        new_position[name] = np.empty(nodes.num_nodes, dtype=np.int64)
        new_position[name][kept] = np.arange(kept.size, dtype=np.int64)
        node_sets[name] = BatchNodeSet(nodes.node_idxs[kept], None)
        num_sampled_nodes[name] = _segment_sums(used[name], node_starts[name])
    edge_sets, num_sampled_edges = {}, {}
    for name, edges in batch.edge_sets.items():
        mask = valid[name]
        rows = []
        for row, side in ((0, edges.source), (1, edges.target)):
            positions = edges.adjacency[row] if mask is None else edges.adjacency[row][mask]
            rows.append(positions if side not in new_position else new_position[side][positions])
        edge_sets[name] = _like(edges, np.stack(rows))
        edge_idxs = _edge_idxs(edges)
        if edge_idxs is not None:
            edge_sets[name].edge_idxs = edge_idxs if mask is None else edge_idxs[mask]
        num_sampled_edges[name] = (batch.num_sampled_edges[name] if mask is None else
                                   _segment_sums(mask, _hop_starts(batch.num_sampled_edges[name])))
    return SampledBatch(batch.num_seeds, node_sets, edge_sets, num_sampled_nodes,
                        num_sampled_edges)


def _reached_by_draws(
        batch: SampledBatch, roots: dict[str, int], last_hop_starts: dict[str, int],
) -> tuple[dict[str, Optional[np.ndarray]], dict[str, Optional[np.ndarray]]]:
    """Per node set the nodes that the draws reach from the roots, and per
    edge set the draws whose target is one of them (None: all of them).

    Shrinks from every node to the roots and the sources of draws whose
    targets are kept, until nothing changes: a few passes, as the nodes
    only a dropped listing's draws reached are rarely expanded again, and
    never when they are all of the last hop (``last_hop_starts``: where
    each node set's last hop starts), as always with two hops. (Nodes that
    only reach each other this way stay; no message of theirs reaches a
    seed.)
    """
    used: dict[str, Optional[np.ndarray]] = {name: None for name in batch.node_sets}
    while True:
        reached = {name: np.zeros(nodes.num_nodes, dtype=bool)
                   for name, nodes in batch.node_sets.items()}
        for name, num_roots in roots.items():
            reached[name][:num_roots] = True
        valid = {}
        for name, edges in batch.edge_sets.items():
            targets_used = used[edges.target]
            mask = None if targets_used is None else targets_used[edges.adjacency[1]]
            valid[name] = mask
            sources = edges.adjacency[0]
            reached[edges.source][sources if mask is None else sources[mask]] = True
        shrunk = {name: None if nodes.all() else nodes for name, nodes in reached.items()}
        if all(value is None for value in used.values()) and all(
                nodes[:last_hop_starts[name]].all() for name, nodes in reached.items()):
            return shrunk, valid  # no draw has a target that was dropped
        if all((shrunk[name] is None and used[name] is None) or
               (shrunk[name] is not None and used[name] is not None and
                np.array_equal(shrunk[name], used[name])) for name in used):
            return used, valid
        used = shrunk


def merge_shared(first: SampledBatch, first_root: str, second: SampledBatch, second_root: str,
                 num_hops: int) -> SampledBatch:
    """Two shared batches in PyG's layout, from seeds of two node sets, as
    the one batch PyG samples from both seed sets at once: each node listed
    once, at the lower of its hops (``first``'s listing first on a tie),
    with the draws made for it where it is listed so, then the nodes those
    draws reach from both seed sets. With every width at -1 that is PyG's
    batch; the seeds of ``first_root`` and ``second_root`` (which must
    differ) come first in their node sets."""
    hops = {}
    node_sets, position_of, kept_listing, num_sampled_nodes = {}, {}, {}, {}
    for name, nodes in first.node_sets.items():
        ids = np.concatenate([nodes.node_idxs, second.node_sets[name].node_idxs])
        listed = np.concatenate([np.repeat(np.arange(num_hops + 1), first.num_sampled_nodes[name]),
                                 np.repeat(np.arange(num_hops + 1),
                                           second.num_sampled_nodes[name])])
        order = np.argsort(listed, kind="stable")
        rank = np.empty_like(order)
        rank[order] = np.arange(order.size)
        unique, inverse = np.unique(ids, return_inverse=True)
        best = np.full(unique.size, order.size, dtype=np.int64)
        np.minimum.at(best, inverse, rank)
        merged_of = np.empty(unique.size, dtype=np.int64)
        merged_of[np.argsort(best)] = np.arange(unique.size)
        kept = order[np.sort(best)]
        node_sets[name] = BatchNodeSet(ids[kept], None)
        hops[name] = listed[kept]
        num_sampled_nodes[name] = np.bincount(hops[name], minlength=num_hops + 1)
        position_of[name] = merged_of[inverse]
        kept_listing[name] = rank == best[inverse]
    edge_sets, num_sampled_edges = {}, {}
    for name, edges in first.edge_sets.items():
        parts, idxs = [], []
        for offset_of, batch in ((0, first), (1, second)):
            part = batch.edge_sets[name]
            shift = {side: 0 if offset_of == 0 else first.node_sets[side].num_nodes
                     for side in (edges.source, edges.target)}
            sources = part.adjacency[0] + shift[edges.source]
            targets = part.adjacency[1] + shift[edges.target]
            drawn = kept_listing[edges.target][targets]
            parts.append(np.stack([position_of[edges.source][sources[drawn]],
                                   position_of[edges.target][targets[drawn]]]))
            edge_idxs = _edge_idxs(part)
            if edge_idxs is not None:
                idxs.append(edge_idxs[drawn])
        adjacency = np.concatenate(parts, axis=1)
        edge_hops = hops[edges.target][adjacency[1]]
        order = np.argsort(edge_hops, kind="stable")
        edge_sets[name] = _like(edges, adjacency[:, order])
        if idxs:
            edge_sets[name].edge_idxs = np.concatenate(idxs)[order]
        num_sampled_edges[name] = np.bincount(edge_hops, minlength=num_hops)
    merged = SampledBatch(first.num_seeds + second.num_seeds, node_sets, edge_sets,
                          num_sampled_nodes, num_sampled_edges)
    return _keep_reached(merged, {first_root: first.num_seeds, second_root: second.num_seeds})


def _per_seed_layout(batch: SampledBatch, root: str,
                     num_hops: int) -> tuple[SampledBatch, dict[str, np.ndarray]]:
    """A per-seed batch with its nodes ordered by (hop, seed) and its edges
    by (hop, seed), counts per hop filled in; and each node's seed."""
    num_seeds = batch.num_seeds
    seed_of = {name: np.repeat(np.arange(num_seeds, dtype=np.int64), np.diff(nodes.seed_offsets))
               for name, nodes in batch.node_sets.items()}
    hop_of = _reached_hops(batch, {root: batch.node_sets[root].seed_offsets[:-1]}, num_hops)
    node_sets, new_position, new_seed_of, num_sampled_nodes = {}, {}, {}, {}
    for name, nodes in batch.node_sets.items():
        hops = hop_of[name]
        order = np.argsort(hops * num_seeds + seed_of[name], kind="stable")
        new_position[name] = np.empty_like(order)
        new_position[name][order] = np.arange(order.size, dtype=np.int64)
        node_sets[name] = BatchNodeSet(nodes.node_idxs[order], None)
        new_seed_of[name] = seed_of[name][order]
        num_sampled_nodes[name] = np.bincount(hops, minlength=num_hops + 1)
    edge_sets, num_sampled_edges = {}, {}
    for name, edges in batch.edge_sets.items():
        sources, targets = edges.adjacency
        # An edge of hop k was drawn for a target first reached at hop k - 1.
        hops = hop_of[edges.target][targets]
        order = np.argsort(hops * num_seeds + seed_of[edges.target][targets], kind="stable")
        adjacency = np.stack([new_position[edges.source][sources[order]],
                              new_position[edges.target][targets[order]]])
        edge_sets[name] = _like(edges, adjacency)
        edge_idxs = _edge_idxs(edges)
        if edge_idxs is not None:
            edge_sets[name].edge_idxs = edge_idxs[order]
        num_sampled_edges[name] = np.bincount(hops, minlength=num_hops)
    return (SampledBatch(num_seeds, node_sets, edge_sets, num_sampled_nodes, num_sampled_edges),
            new_seed_of)


def pyg_layout(batch: SampledBatch, root: str,
               num_hops: int) -> tuple[SampledBatch, Optional[dict[str, np.ndarray]]]:
    """``batch`` in PyG's order (module docstring).

    Args:
        batch: A batch sampled with a plan of ``vorl.interop.pyg_plan``
            rooted at node set ``root`` with ``num_hops`` hops (shared:
            with ``expand_once=True``).

    Returns:
        The batch (``seed_offsets`` None, ``num_sampled_nodes`` and
        ``num_sampled_edges`` filled in; arrays shared with ``batch`` where
        nothing changed) and, for a per-seed batch, per node set the seed
        each node was sampled for (PyG's ``batch``); None for a shared one.
    """
    if batch.shared:
        return _with_hops(batch, num_hops), None
    return _per_seed_layout(batch, root, num_hops)
