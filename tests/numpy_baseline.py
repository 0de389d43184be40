"""A neighbourhood sampler written with plain NumPy, as a baseline.

This is what a user writes without a sampling library: compressed rows
(CSR) built with ``argsort``, and each plan step done for the whole batch
at once with array operations. It follows a ``SamplingPlan`` with the
sampler's default semantics (no replacement, each node expanded once per
plan step, one neighbourhood per seed), so its output can be checked
against the native sampler and its speed compared with it.

What it does, per plan step, for all (seed, node) pairs that reached the
step's node set:

- a node with at most ``hop_width`` neighbours takes all of them;
- a node with up to twice as many shuffles its row (a sort on random keys)
  and takes the first ``hop_width``: exact uniform sampling without
  replacement;
- a wider node draws 2 * ``hop_width`` positions with replacement and keeps
  the first ``hop_width`` distinct ones, which is again a uniform subset,
  short of ``hop_width`` only when the draws repeat a lot (rare);
- the reached nodes are deduplicated per seed before the next step.

Nodes of a seed are numbered (local indexes) in ascending node index order
within each node set, not in discovery order.

    baseline = NumpySampler(num_nodes, adjacency, edge_set_ends, plan, seed=0)
    batch = baseline.sample(np.array([3, 5], dtype=np.int64))
    batch.nodes["paper"]       # (seed position, node index) pairs
"""

from __future__ import annotations

import dataclasses
from typing import Mapping

import numpy as np

from vorl.src.sampling.sampling_plan import PlanNode, SamplingPlan

__all__ = ["NumpySampler", "NumpySample", "SampledNodes", "SampledEdges"]


@dataclasses.dataclass(frozen=True)
class SampledNodes:
    """The nodes of one node set sampled for a batch, sorted by (seed, node).

    Attributes:
        seed: Position of the seed (in the batch) whose neighbourhood holds
            the node.
        node_idx: The node's index in its node set. Distinct per seed.
    """

    seed: np.ndarray
    node_idx: np.ndarray

    def of_seed(self, position: int) -> np.ndarray:
        """The node indexes sampled for the seed at ``position``; element k
        is the node of local index k."""
        lo, hi = np.searchsorted(self.seed, [position, position + 1])
        return self.node_idx[lo:hi]


@dataclasses.dataclass(frozen=True)
class SampledEdges:
    """The edges of one edge set sampled for a batch, in the edge set's own
    orientation.

    Attributes:
        seed: Position of the seed whose neighbourhood holds the edge.
        source: Local index of the source node within that seed's nodes.
        target: Local index of the target node within that seed's nodes.
    """

    seed: np.ndarray
    source: np.ndarray
    target: np.ndarray

    def of_seed(self, position: int) -> np.ndarray:
        """The (2, E) local-index adjacency of the seed at ``position``."""
        mask = self.seed == position
        return np.stack([self.source[mask], self.target[mask]])


@dataclasses.dataclass(frozen=True)
class NumpySample:
    """The neighbourhoods of one batch of seeds, packed per node and edge set."""

    nodes: dict[str, SampledNodes]
    edges: dict[str, SampledEdges]

    @property
    def num_edges(self) -> int:
        """Sampled edges over all seeds and edge sets."""
        return sum(len(edges.seed) for edges in self.edges.values())


@dataclasses.dataclass(frozen=True)
class _Csr:
    """One edge set seen from one side: row r lists the far-side nodes of
    the edges at node r."""

    indptr: np.ndarray
    neighbors: np.ndarray


class NumpySampler:
    """Samples the neighbourhood that a plan describes for batches of seeds.

    Args:
        num_nodes: Node set name to node count.
        adjacency: Edge set name to its int64 (2, E) array of (source, target)
            node indexes.
        edge_set_ends: Edge set name to its (source node set, target node set).
        plan: The plan to follow (``with_replacement`` and ``multi_visit``
            must be false).
        seed: Seed of the random generator.

    Raises:
        ValueError: The plan asks for replacement or multiple visits, or
            walks an edge set from the wrong node set.
    """

    def __init__(self, num_nodes: Mapping[str, int], adjacency: Mapping[str, np.ndarray],
                 edge_set_ends: Mapping[str, tuple[str, str]], plan: SamplingPlan,
                 seed: int = 0) -> None:
        if plan.with_replacement or plan.multi_visit:
            raise ValueError("NumpySampler samples without replacement, one visit per step")
        self._num_nodes = dict(num_nodes)
        self._ends = dict(edge_set_ends)
        self._plan = plan
        self._rng = np.random.default_rng(seed)
        self._csr: dict[tuple[str, bool], _Csr] = {}
        self._index_plan(plan.root, adjacency)

    def _index_plan(self, node: PlanNode, adjacency: Mapping[str, np.ndarray]) -> None:
        for edge in node.children:
            source, target = self._ends[edge.edgeset]
            near, far = (target, source) if edge.reversed else (source, target)
            if (near, far) != (node.nodeset, edge.node.nodeset):
                raise ValueError(f"plan walks edge set '{edge.edgeset}' from '{node.nodeset}' "
                                 f"to '{edge.node.nodeset}'; it connects '{source}' and '{target}'")
            key = (edge.edgeset, edge.reversed)
            if key not in self._csr:
                rows, cols = adjacency[edge.edgeset][::-1] if edge.reversed else adjacency[edge.edgeset]
                self._csr[key] = _build_csr(rows, cols, self._num_nodes[near])
            self._index_plan(edge.node, adjacency)

    def sample(self, seeds: np.ndarray) -> NumpySample:
        """Samples one neighbourhood per seed.

        Args:
            seeds: int64 node indexes in the root node set.

        Returns:
            The batch's sampled nodes and edges.
        """
        seeds = np.asarray(seeds, dtype=np.int64)
        positions = np.arange(len(seeds), dtype=np.int64)
        reached = {name: [] for name in self._num_nodes}
        # Edges as global (seed, source node, target node) until local
        # indexes exist.
        edges = {name: [] for name in self._ends}
        reached[self._plan.root.nodeset].append((positions, seeds))
        pending = [(self._plan.root, positions, seeds)]
        while pending:
            node, seed_of, node_idx = pending.pop()
            for edge in node.children:
                csr = self._csr[(edge.edgeset, edge.reversed)]
                rows, neighbors = _select(csr, node_idx, edge.hop_width, self._rng)
                seed_of_edge, parent = seed_of[rows], node_idx[rows]
                pair = (neighbors, parent) if edge.reversed else (parent, neighbors)
                edges[edge.edgeset].append((seed_of_edge, *pair))
                far = edge.node.nodeset
                child_seed, child_node = _distinct_per_seed(seed_of_edge, neighbors,
                                                            self._num_nodes[far])
                reached[far].append((child_seed, child_node))
                pending.append((edge.node, child_seed, child_node))

        nodes = {}
        for name, parts in reached.items():
            seed_of, node_idx = _concat_columns(parts, 2)
            nodes[name] = SampledNodes(*_distinct_per_seed(seed_of, node_idx, self._num_nodes[name]))
        sampled_edges = {}
        for name, parts in edges.items():
            source, target = self._ends[name]
            seed_of, src, tgt = _concat_columns(parts, 3)
            sampled_edges[name] = SampledEdges(
                seed_of, _local_index(nodes[source], seed_of, src, self._num_nodes[source]),
                _local_index(nodes[target], seed_of, tgt, self._num_nodes[target]))
        return NumpySample(nodes, sampled_edges)


def _concat_columns(parts: list[tuple[np.ndarray, ...]], width: int) -> tuple[np.ndarray, ...]:
    """Concatenates a list of equal-width tuples of arrays column by column."""
    if not parts:
        return (np.empty(0, dtype=np.int64),) * width
    return tuple(np.concatenate(column) for column in zip(*parts))


def _build_csr(rows: np.ndarray, cols: np.ndarray, num_rows: int) -> _Csr:
    order = np.argsort(rows, kind="stable")
    indptr = np.zeros(num_rows + 1, dtype=np.int64)
    np.cumsum(np.bincount(rows, minlength=num_rows), out=indptr[1:])
    return _Csr(indptr, cols[order])


def _select(csr: _Csr, node_idx: np.ndarray, width: int,
            rng: np.random.Generator) -> tuple[np.ndarray, np.ndarray]:
    """Up to ``width`` distinct neighbours of every node (all of them when
    ``width`` is negative). Returns (row in ``node_idx``, neighbour) pairs."""
    start = csr.indptr[node_idx]
    degree = csr.indptr[node_idx + 1] - start
    if width < 0:
        width = int(degree.max(initial=0))
    parts = [
        _whole_rows(np.flatnonzero(degree <= width), start, degree),
        _shuffled_prefixes(np.flatnonzero((degree > width) & (degree <= 2 * width)),
                           start, degree, width, rng),
        _first_distinct_draws(np.flatnonzero(degree > 2 * width), start, degree, width, rng),
    ]
    rows = np.concatenate([p[0] for p in parts])
    return rows, csr.neighbors[np.concatenate([p[1] for p in parts])]


def _whole_rows(rows: np.ndarray, start: np.ndarray,
                degree: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Every entry of the given rows, as (row, CSR position) pairs grouped by row."""
    counts = degree[rows]
    row_of_entry = np.repeat(rows, counts)
    # Offset of each entry within its row: its rank minus the rank of the row's first entry.
    offsets = np.arange(len(row_of_entry), dtype=np.int64) - np.repeat(np.cumsum(counts) - counts,
                                                                        counts)
    return row_of_entry, start[row_of_entry] + offsets


def _shuffled_prefixes(rows: np.ndarray, start: np.ndarray, degree: np.ndarray, width: int,
                       rng: np.random.Generator) -> tuple[np.ndarray, np.ndarray]:
    """``width`` entries of each row, exactly uniform: every row is shuffled
    (sorting on group number + a random fraction keeps the rows apart) and
    its first ``width`` entries are kept."""
    row_of_entry, positions = _whole_rows(rows, start, degree)
    counts = degree[rows]
    keys = np.repeat(np.arange(len(rows)), counts) + rng.random(len(row_of_entry))
    order = np.argsort(keys)
    rank = np.arange(len(order)) - np.repeat(np.cumsum(counts) - counts, counts)
    keep = order[rank < width]
    return row_of_entry[keep], positions[keep]


def _first_distinct_draws(rows: np.ndarray, start: np.ndarray, degree: np.ndarray, width: int,
                          rng: np.random.Generator) -> tuple[np.ndarray, np.ndarray]:
    """The first ``width`` distinct values of 2 * ``width`` uniform draws per
    row: a uniform ``width``-subset, short only in the rare case that fewer
    than ``width`` distinct values come up."""
    draws = np.floor(rng.random((len(rows), 2 * width)) * degree[rows, None]).astype(np.int64)
    order = np.argsort(draws, axis=1, kind="stable")
    ordered = np.take_along_axis(draws, order, axis=1)
    repeat = np.zeros_like(draws, dtype=bool)
    # A draw repeats an earlier one when it equals its predecessor in the
    # stable sort; scatter that flag back to draw order.
    np.put_along_axis(repeat, order[:, 1:], ordered[:, 1:] == ordered[:, :-1], axis=1)
    keep = ~repeat & (np.cumsum(~repeat, axis=1) <= width)
    row_of_draw = np.broadcast_to(rows[:, None], draws.shape)[keep]
    return row_of_draw, (start[rows, None] + draws)[keep]


def _distinct_per_seed(seed_of: np.ndarray, node_idx: np.ndarray,
                       num_nodes: int) -> tuple[np.ndarray, np.ndarray]:
    """The distinct (seed, node) pairs, sorted by seed then node."""
    keys = np.sort(seed_of * num_nodes + node_idx)
    first = np.ones(len(keys), dtype=bool)
    first[1:] = keys[1:] != keys[:-1]
    keys = keys[first]
    return keys // num_nodes, keys % num_nodes


def _local_index(nodes: SampledNodes, seed_of: np.ndarray, node_idx: np.ndarray,
                 num_nodes: int) -> np.ndarray:
    """Local index of each (seed, node) within its seed's sorted node list."""
    keys = nodes.seed * num_nodes + nodes.node_idx
    global_position = np.searchsorted(keys, seed_of * num_nodes + node_idx)
    seed_start = np.searchsorted(nodes.seed, seed_of)
    return global_position - seed_start
