"""In-memory heterogeneous graphs: the input of a sampler and its output.

A graph is a dict of node sets and a dict of edge sets, keyed by name. An
edge set's ``adjacency`` is an int64 array of shape (2, E): column i is edge
i, row 0 holds source node indexes, row 1 target node indexes. Features are
dicts from feature name to an array with one entry per node or edge.

The sampler builds many of these objects (one graph per seed), so the
constructors only store their arguments; call ``validate()`` to check a
hand-built graph against the rules above. A sampled graph has the same shape
as an input graph and can be handed to ``CreateSampler`` again.

    graph = InMemoryGraph(
        node_sets={"author": InMemoryNodeSet(3, {}), "paper": InMemoryNodeSet(2, {})},
        edge_sets={"writes": InMemoryEdgeSet(np.array([[0, 2], [1, 0]], dtype=np.int64))},
    )
"""

from __future__ import annotations

from typing import Any, Optional

import numpy as np

__all__ = ["InMemoryGraph", "InMemoryNodeSet", "InMemoryEdgeSet"]


class InMemoryNodeSet:
    """The nodes of one node set.

    Args:
        num_nodes: Number of nodes; node indexes run from 0 to num_nodes - 1.
        features: Feature name to per-node array. A sampled node set carries
            the sampled nodes' indexes in the original graph under "#idx".
    """

    __slots__ = ("num_nodes", "features")

    def __init__(self, num_nodes: int, features: dict[str, Any]) -> None:
        self.num_nodes = num_nodes
        self.features = features

    def validate(self) -> None:
        """Checks the node count and the feature lengths.

        Raises:
            ValueError: ``num_nodes`` is not a non-negative int, or a feature
                does not have one entry per node.
        """
        if type(self.num_nodes) is not int or self.num_nodes < 0:
            raise ValueError(f"num_nodes = {self.num_nodes!r} is not a non-negative int")
        _check_feature_lengths(self.features, self.num_nodes, "node")

    def __repr__(self) -> str:
        return f"InMemoryNodeSet(num_nodes={self.num_nodes}, features={_feature_names(self.features)})"


class InMemoryEdgeSet:
    """The edges of one edge set.

    Args:
        adjacency: int64 array of shape (2, E); column i holds the source and
            target node indexes of edge i.
        features: Feature name to per-edge array; a new empty dict when
            omitted.
    """

    __slots__ = ("adjacency", "features")

    def __init__(self, adjacency: np.ndarray, features: Optional[dict[str, Any]] = None) -> None:
        self.adjacency = adjacency
        self.features = {} if features is None else features

    @property
    def num_edges(self) -> int:
        """Number of edges (columns of ``adjacency``)."""
        return int(self.adjacency.shape[1])

    def validate(self) -> None:
        """Checks the adjacency array's type and shape and the feature lengths.

        Raises:
            ValueError: ``adjacency`` is not an int64 array of shape (2, E), or
                a feature does not have one entry per edge.
        """
        adjacency = self.adjacency
        if not isinstance(adjacency, np.ndarray) or adjacency.dtype != np.int64:
            raise ValueError("adjacency is not an int64 NumPy array")
        if adjacency.ndim != 2 or adjacency.shape[0] != 2:
            raise ValueError(f"adjacency has shape {adjacency.shape}, expected (2, E)")
        _check_feature_lengths(self.features, self.num_edges, "edge")

    def __repr__(self) -> str:
        shape = getattr(self.adjacency, "shape", None)
        return (f"InMemoryEdgeSet(adjacency=<shape {shape}>, "
                f"features={_feature_names(self.features)})")


class InMemoryGraph:
    """A heterogeneous graph: node sets and edge sets by name.

    Args:
        node_sets: Node set name to ``InMemoryNodeSet``.
        edge_sets: Edge set name to ``InMemoryEdgeSet``.
    """

    __slots__ = ("node_sets", "edge_sets")

    def __init__(self, node_sets: dict[str, InMemoryNodeSet],
                 edge_sets: dict[str, InMemoryEdgeSet]) -> None:
        self.node_sets = node_sets
        self.edge_sets = edge_sets

    def validate(self, schema: Any = None) -> None:
        """Checks every node set and edge set; with a schema, also that every
        edge's node indexes lie inside its source and target node sets.

        Args:
            schema: Optional ``GraphSchema`` naming each edge set's source and
                target node sets.

        Raises:
            ValueError: A node set or edge set is malformed, a schema entry is
                missing from the graph, or a node index is out of bounds.
        """
        for node_set in self.node_sets.values():
            node_set.validate()
        for edge_set in self.edge_sets.values():
            edge_set.validate()
        if schema is None:
            return
        for name, spec in schema.edge_sets.items():
            if name not in self.edge_sets:
                raise ValueError(f"edge set '{name}' of the schema is missing from the graph")
            adjacency = self.edge_sets[name].adjacency
            for row, side in ((0, spec.source), (1, spec.target)):
                if side not in self.node_sets:
                    raise ValueError(f"node set '{side}' of the schema is missing from the graph")
                num_nodes = self.node_sets[side].num_nodes
                indexes = adjacency[row]
                if indexes.size and (indexes.min() < 0 or indexes.max() >= num_nodes):
                    raise ValueError(f"edge set '{name}' has node indexes outside 0..{num_nodes - 1} "
                                     f"of node set '{side}'")

    def __repr__(self) -> str:
        return f"InMemoryGraph(node_sets={self.node_sets!r}, edge_sets={self.edge_sets!r})"


def _feature_names(features: Any) -> Any:
    return sorted(features) if isinstance(features, dict) else features


def _check_feature_lengths(features: Any, count: int, kind: str) -> None:
    if not isinstance(features, dict):
        raise ValueError("features is not a dict")
    for name, values in features.items():
        if len(values) != count:
            raise ValueError(f"feature '{name}' has {len(values)} values for {count} {kind}s")
