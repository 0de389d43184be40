"""A whole batch of sampled neighbourhoods as flat arrays: what
``Sampler.SampleBatch`` returns.

Every node set and edge set of the schema is present, empty ones included.
All arrays are int64, C-contiguous, writable and owned by NumPy.

Per-seed (disjoint) mode: the batch is the disjoint union of the
neighbourhoods that ``Sampler.Sample`` returns for the same seeds.

* ``node_sets[name].node_idxs`` holds the graph's node indexes; seed i's
  nodes form one block, blocks in seed order, each block in the order of
  that seed's ``"#idx"``. Seed i's block is
  ``node_idxs[seed_offsets[i]:seed_offsets[i + 1]]`` (``seed_offsets`` has
  ``num_seeds + 1`` entries, CSR style), and seed i itself is at position
  ``node_sets[root].seed_offsets[i]``.
* ``edge_sets[name].adjacency`` is (2, E): row 0 the source, row 1 the target,
  as positions in the source and target node sets' ``node_idxs`` (batch
  numbering); seed i's edges form the block given by the edge set's
  ``seed_offsets``, in the order ``Sample`` gives them.
* ``edge_sets[name].edge_idxs`` (int64 [E], in both modes) names the
  graph's edge behind each column of ``adjacency``: its column in the edge
  set's adjacency array, so that ``node_idxs`` of ``adjacency[:, j]`` are the
  graph's ``adjacency[:, edge_idxs[j]]``, parallel edges told apart. None for
  a sampler built with ``edge_idxs=False``.

Shared mode: one neighbourhood for the whole batch. Each node set lists a
node once (seed i at position i of the root node set, repeated seeds
included), ``seed_offsets`` is None, and ``num_sampled_nodes`` /
``num_sampled_edges`` say how many nodes and edges each hop added, so that
a layer-wise GNN can trim its input: ``num_sampled_nodes[name][h]`` nodes of
node set ``name`` were first reached at hop h (``num_hops + 1`` entries,
hop 0 being the seeds), ``num_sampled_edges[name][h]`` edges of edge set
``name`` were sampled at hop h + 1 (``num_hops`` entries). Nodes and edges
are stored hop by hop, so the first ``sum(num_sampled_nodes[name][:h + 1])``
nodes are those within h hops.
"""

from __future__ import annotations

from typing import Any, Optional

import numpy as np

from vorl.src.data.in_memory_graph import InMemoryEdgeSet, InMemoryGraph, InMemoryNodeSet

__all__ = ["SampledBatch", "BatchNodeSet", "BatchEdgeSet"]


class BatchNodeSet:
    """The sampled nodes of one node set in a batch.

    Attributes:
        node_idxs: int64 [N], the graph's node indexes; position = batch index.
        seed_offsets: int64 [num_seeds + 1] in per-seed mode, None in shared mode.
        features: Feature name to an array with one row per entry of
            ``node_idxs``; empty unless a loader gathered features.
    """

    __slots__ = ("node_idxs", "seed_offsets", "features")

    def __init__(self, node_idxs: np.ndarray, seed_offsets: Optional[np.ndarray]) -> None:
        self.node_idxs = node_idxs
        self.seed_offsets = seed_offsets
        self.features: dict[str, Any] = {}

    @property
    def num_nodes(self) -> int:
        """Number of sampled nodes in the batch."""
        return int(self.node_idxs.shape[0])

    def __repr__(self) -> str:
        return f"BatchNodeSet(num_nodes={self.num_nodes})"


class BatchEdgeSet:
    """The sampled edges of one edge set in a batch.

    Attributes:
        adjacency: int64 [2, E] in batch numbering: row 0 positions in the
            source node set's ``node_idxs``, row 1 in the target's.
        seed_offsets: int64 [num_seeds + 1] in per-seed mode, None in shared mode.
        source: Name of the node set on the edges' source side (schema).
        target: Name of the node set on the edges' target side (schema).
        edge_idxs: int64 [E], the graph's edge (column of the edge set's
            adjacency array) behind each column of ``adjacency``; None when
            the sampler carries no edge indexes.
        features: Feature name to an array with one row per edge; empty
            unless a loader gathered features.
    """

    __slots__ = ("adjacency", "seed_offsets", "source", "target", "edge_idxs", "features")

    def __init__(self, adjacency: np.ndarray, seed_offsets: Optional[np.ndarray], source: str,
                 target: str, edge_idxs: Optional[np.ndarray] = None) -> None:
        self.adjacency = adjacency
        self.seed_offsets = seed_offsets
        self.source = source
        self.target = target
        self.edge_idxs = edge_idxs
        self.features: dict[str, Any] = {}

    @property
    def num_edges(self) -> int:
        """Number of sampled edges in the batch."""
        return int(self.adjacency.shape[1])

    def __repr__(self) -> str:
        return f"BatchEdgeSet(num_edges={self.num_edges})"


class SampledBatch:
    """Sampled neighbourhoods of a batch of seeds (see the module docstring).

    Attributes:
        num_seeds: Number of seeds in the batch.
        node_sets: Node set name to ``BatchNodeSet``.
        edge_sets: Edge set name to ``BatchEdgeSet``.
        num_sampled_nodes: Shared mode: node set name to int64 [num_hops + 1],
            nodes first reached at each hop; None in per-seed mode.
        num_sampled_edges: Shared mode: edge set name to int64 [num_hops],
            edges sampled at each hop; None in per-seed mode.
    """

    __slots__ = ("num_seeds", "node_sets", "edge_sets", "num_sampled_nodes", "num_sampled_edges")

    def __init__(self, num_seeds: int, node_sets: dict[str, BatchNodeSet],
                 edge_sets: dict[str, BatchEdgeSet],
                 num_sampled_nodes: Optional[dict[str, np.ndarray]] = None,
                 num_sampled_edges: Optional[dict[str, np.ndarray]] = None) -> None:
        self.num_seeds = num_seeds
        self.node_sets = node_sets
        self.edge_sets = edge_sets
        self.num_sampled_nodes = num_sampled_nodes
        self.num_sampled_edges = num_sampled_edges

    @property
    def shared(self) -> bool:
        """True for a batch sampled as one shared neighbourhood."""
        return self.num_sampled_nodes is not None

    def seed_graph(self, i: int) -> InMemoryGraph:
        """Seed i's neighbourhood as ``Sample`` gives it: node indexes under
        ``"#idx"``, edges in that seed's local numbering (per-seed mode only).

        Raises:
            ValueError: The batch was sampled in shared mode.
            IndexError: ``i`` is not in ``range(num_seeds)``.
        """
        if self.shared:
            raise ValueError("a shared-mode batch has no per-seed neighbourhoods")
        if not 0 <= i < self.num_seeds:
            raise IndexError(f"seed {i} is out of range for a batch of {self.num_seeds} seeds")
        node_sets = {}
        for name, nodes in self.node_sets.items():
            start, end = nodes.seed_offsets[i], nodes.seed_offsets[i + 1]
            node_sets[name] = InMemoryNodeSet(int(end - start),
                                              {"#idx": nodes.node_idxs[start:end].copy()})
        edge_sets = {}
        for name, edges in self.edge_sets.items():
            starts = np.array([[self.node_sets[edges.source].seed_offsets[i]],
                               [self.node_sets[edges.target].seed_offsets[i]]])
            block = edges.adjacency[:, edges.seed_offsets[i]:edges.seed_offsets[i + 1]]
            edge_sets[name] = InMemoryEdgeSet(block - starts)
        return InMemoryGraph(node_sets, edge_sets)

    def to_torch(self) -> "SampledBatch":
        """The batch with its arrays as torch tensors sharing their memory
        (``vorl.interop.torch.to_torch``; needs ``vorl[torch]``)."""
        from vorl.interop.torch import to_torch
        return to_torch(self)

    def to_pyg(self) -> Any:
        """The batch as ``torch_geometric.data.HeteroData``
        (``vorl.interop.pyg.to_pyg``, which says how edges are oriented;
        needs ``vorl[torch]``)."""
        from vorl.interop.pyg import to_pyg
        return to_pyg(self)

    def __repr__(self) -> str:
        mode = "shared" if self.shared else "per-seed"
        return (f"SampledBatch(num_seeds={self.num_seeds}, {mode}, "
                f"node_sets={self.node_sets!r}, edge_sets={self.edge_sets!r})")
