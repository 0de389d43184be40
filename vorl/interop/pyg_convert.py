"""A PyTorch Geometric ``HeteroData`` or ``Data`` as vorl's graph and schema.

    converted = from_pyg(data)
    sampler = create_sampler(converted.graph, plan, converted.schema)
    converted.edge_type("paper__cites__paper")   # ('paper', 'cites', 'paper')

Node types become node sets of the same name. Edge types ``(src, rel, dst)``
become edge sets named ``"src__rel__dst"`` (PyG's own spelling of an edge
type as one string), with ``src`` as source and ``dst`` as target, so an
edge set's adjacency is the edge type's ``edge_index`` unchanged: column j is
edge j of the edge type, and a sampled edge's edge index is its ``e_id``. A
``Data`` becomes one node set ``"node"`` and one edge set
``"node__to__node"`` (edge type ``("node", "to", "node")``), none when it
has no edges. An edge store without ``edge_index`` (and no sparse
adjacency) is an edge type without edges, as PyG samples it.

Every node attribute (what PyG's loaders slice per node: a tensor whose
first dimension is the node count) becomes a feature of its node set, every
edge attribute (``edge_index`` aside) a feature of its edge set, under the
attribute's name. Features, and ``edge_index`` when it is int64, are NumPy
views of the tensors (no copy: they share memory with ``data``); an
``edge_index`` of another integer dtype is copied into int64.
"""

from __future__ import annotations

import dataclasses
from typing import Any, Optional

import numpy as np

from vorl.src.data.graph_schema import (EdgeSetSpec, FeatureFormat, FeatureSpec, GraphSchema,
                                        NodeSetSpec)
from vorl.src.data.in_memory_graph import InMemoryEdgeSet, InMemoryGraph, InMemoryNodeSet

__all__ = ["PygGraph", "from_pyg", "pyg_graph", "checked_edge_index", "edge_set_name",
           "HOMOGENEOUS_NODE_TYPE", "HOMOGENEOUS_EDGE_TYPE"]

HOMOGENEOUS_NODE_TYPE = "node"
HOMOGENEOUS_EDGE_TYPE = ("node", "to", "node")

# The attributes a PyG edge store holds its edges in; vorl reads edge_index.
_ADJACENCY_KEYS = ("edge_index", "adj_t", "adj")

# Attributes that PyG always reads per node or per edge: one of the wrong
# length is a broken graph, not a graph-level attribute.
_NODE_ATTRS = ("x", "pos")
_EDGE_ATTRS = ("edge_attr", "edge_weight")

_FORMATS = {np.dtype(np.int32): FeatureFormat.INTEGER_32,
            np.dtype(np.int64): FeatureFormat.INTEGER_64,
            np.dtype(np.float32): FeatureFormat.FLOAT_32,
            np.dtype(np.float64): FeatureFormat.FLOAT_64,
            np.dtype(np.bool_): FeatureFormat.BOOL}


def edge_set_name(edge_type: tuple[str, str, str]) -> str:
    """The edge set name of a PyG edge type: its parts joined by ``"__"``."""
    return "__".join(edge_type)


@dataclasses.dataclass
class PygGraph:
    """What ``from_pyg`` makes of a ``HeteroData`` or ``Data``.

    Attributes:
        graph: The vorl graph; arrays share memory with the PyG tensors
            (module docstring).
        schema: Its schema: node sets, edge sets with their ends, and the
            features whose dtype has a ``FeatureFormat`` (all features are
            in ``graph``).
        edge_types: Edge set name to its PyG edge type.
        homogeneous: True when made from a ``Data``.
    """

    graph: InMemoryGraph
    schema: GraphSchema
    edge_types: dict[str, tuple[str, str, str]]
    homogeneous: bool = False

    def edge_type(self, name: str) -> tuple[str, str, str]:
        """The PyG edge type of edge set ``name``."""
        return self.edge_types[name]

    def edge_set(self, edge_type: Any) -> str:
        """The edge set name of a PyG edge type (or of ``(src, dst)`` when
        one relation joins them, as PyG accepts)."""
        edge_type = tuple(edge_type)
        if len(edge_type) == 2:
            matches = [name for name, (src, _, dst) in self.edge_types.items()
                       if (src, dst) == edge_type]
            if len(matches) != 1:
                raise ValueError(f"edge type {edge_type} names {len(matches)} edge types of the "
                                 f"graph; give the relation too: one of "
                                 f"{sorted(self.edge_types.values())}")
            return matches[0]
        name = edge_set_name(edge_type)
        if name not in self.edge_types:
            raise ValueError(f"edge type {edge_type} is not in the graph: it has "
                             f"{sorted(self.edge_types.values())}")
        return name

    def canonical_edge_type(self, edge_type: Any) -> tuple[str, str, str]:
        """``edge_type`` as PyG's ``HeteroData`` spells it in full: a
        ``(src, dst)`` pair names the one edge type between them, or
        ``(src, "to", dst)`` when the graph has none (an edge type the graph
        lacks, as PyG allows for supervision pairs).

        Raises:
            ValueError: A pair that several edge types join, or a value that
                is not an edge type.
        """
        edge_type = tuple(edge_type)
        if len(edge_type) == 2:
            matches = [t for t in self.edge_types.values() if (t[0], t[2]) == edge_type]
            if len(matches) > 1:
                self.edge_set(edge_type)  # raises, naming them
            return matches[0] if matches else (edge_type[0], "to", edge_type[1])
        if len(edge_type) != 3 or not all(isinstance(part, str) for part in edge_type):
            raise ValueError(f"{edge_type!r} is not an edge type (src, rel, dst)")
        return edge_type  # type: ignore[return-value]

    @property
    def node_types(self) -> list[str]:
        return list(self.graph.node_sets)


def _is_hetero(data: Any) -> bool:
    from vorl.interop.pyg import import_pyg
    pyg = import_pyg()
    if isinstance(data, pyg.data.HeteroData):
        return True
    if isinstance(data, pyg.data.Data):
        return False
    raise TypeError(f"data must be a torch_geometric.data.HeteroData or Data, got "
                    f"{type(data).__name__}")


def _stores(data: Any) -> tuple[list[tuple[str, Any]], list[tuple[tuple[str, str, str], Any]]]:
    """(node type, store) and (edge type, store) pairs of ``data``."""
    if _is_hetero(data):
        return ([(t, data[t]) for t in data.node_types],
                [(tuple(t), data[t]) for t in data.edge_types])
    store = data._store
    # A Data without edges has no edge type, as PyG samples it (nothing to
    # follow, no edge_index in its batches).
    has_edges = any(key in store for key in _ADJACENCY_KEYS)
    return [(HOMOGENEOUS_NODE_TYPE, store)], [(HOMOGENEOUS_EDGE_TYPE, store)] if has_edges else []


def _as_numpy(value: Any) -> Optional[np.ndarray]:
    """A NumPy view of a CPU tensor (or the array itself); None for values
    that are neither."""
    if isinstance(value, np.ndarray):
        return value
    torch = __import__("torch")
    if not isinstance(value, torch.Tensor) or value.layout != torch.strided:
        return None
    value = value.detach()
    if value.device.type != "cpu":
        raise ValueError(f"tensors must be on the CPU to be sampled, got one on {value.device}")
    try:
        return value.numpy()
    except TypeError:  # bfloat16 and other dtypes NumPy lacks
        return None


def _per_row(store: Any, count: int, kind: str, required: tuple[str, ...],
             what: str) -> dict[str, np.ndarray]:
    """Attributes of ``store`` that PyG slices per node (``kind`` "node") or
    per edge, with ``count`` rows, as arrays; ``required`` names must have
    ``count`` rows when present."""
    features = {}
    is_kind = store.is_node_attr if kind == "node" else store.is_edge_attr
    for key, value in store.items():
        if key in ("edge_index", "num_nodes") or not (key in required or is_kind(key)):
            continue
        array = _as_numpy(value)
        if array is None or array.ndim == 0:
            continue
        if array.shape[0] == count:
            features[key] = array
        elif key in required:
            raise ValueError(f"{what}: attribute '{key}' has {array.shape[0]} rows for {count} "
                             f"{kind}s")
    return features


def _edge_index(edge_type: tuple[str, str, str], store: Any,
                num_nodes: dict[str, int]) -> np.ndarray:
    what = f"edge type {edge_type}"
    if "edge_index" not in store:
        if any(key in store for key in _ADJACENCY_KEYS):
            raise ValueError(f"{what} has no edge_index (sparse adjacency layouts such as adj_t "
                             "are not read: give edge_index)")
        return np.zeros((2, 0), dtype=np.int64)  # a store without edges, as PyG reads it
    array = _as_numpy(store["edge_index"])
    if array is None or array.ndim != 2 or array.shape[0] != 2:
        shape = getattr(store["edge_index"], "shape", None)
        raise ValueError(f"{what}: edge_index must be a tensor of shape [2, num_edges], got "
                         f"shape {tuple(shape) if shape is not None else None}")
    return checked_edge_index(array, edge_type, num_nodes, f"{what}: edge_index")


def checked_edge_index(array: np.ndarray, edge_type: tuple[str, str, str],
                       num_nodes: dict[str, int], what: str) -> np.ndarray:
    """``array`` ([2, E], source row first) as int64, every index checked
    against the node counts of ``edge_type``'s ends; ``what`` names the
    array in messages.

    Raises:
        ValueError: Not integers, an end that is not a node type of the
            graph, or an index out of range.
    """
    if array.dtype.kind not in "iu":
        raise ValueError(f"{what} must hold integers, got {array.dtype}")
    array = array.astype(np.int64, copy=False)
    for row, node_type in ((0, edge_type[0]), (1, edge_type[2])):
        if node_type not in num_nodes:
            raise ValueError(f"edge type {edge_type}: node type '{node_type}' is not in the "
                             "graph")
        indexes = array[row]
        if indexes.size == 0:
            continue
        bad = np.flatnonzero((indexes < 0) | (indexes >= num_nodes[node_type]))
        if bad.size:
            j = int(bad[0])
            raise ValueError(f"{what}[{row}, {j}] = {indexes[j]} is out of range for node "
                             f"type '{node_type}' of {num_nodes[node_type]} nodes")
    return array


def _feature_specs(features: dict[str, np.ndarray]) -> dict[str, FeatureSpec]:
    return {name: FeatureSpec(_FORMATS[values.dtype], tuple(values.shape[1:]) or None)
            for name, values in features.items() if values.dtype in _FORMATS}


def from_pyg(data: Any) -> PygGraph:
    """``data`` as vorl's graph and schema (module docstring).

    Args:
        data: A ``torch_geometric.data.HeteroData`` or ``Data`` on the CPU.

    Returns:
        The ``PygGraph``: graph, schema and the edge set names' edge types.

    Raises:
        TypeError: ``data`` is neither.
        ValueError: A node type without a node count, an ``edge_index``
            that is not [2, E] integers or holds a node index out of range,
            ``x``/``pos`` or ``edge_attr``/``edge_weight`` of the wrong
            length, or edge types whose names collide; the message names
            the node or edge type.
        ImportError: torch_geometric is not installed.
    """
    node_stores, edge_stores = _stores(data)
    node_sets = {}
    for node_type, store in node_stores:
        count = store.num_nodes
        if count is None:
            raise ValueError(f"node type '{node_type}' has no node count: set "
                             f"data['{node_type}'].num_nodes or give it a feature x")
        features = _per_row(store, int(count), "node", _NODE_ATTRS, f"node type '{node_type}'")
        node_sets[node_type] = InMemoryNodeSet(int(count), features)
    num_nodes = {node_type: nodes.num_nodes for node_type, nodes in node_sets.items()}
    edges = []
    for edge_type, store in edge_stores:
        adjacency = _edge_index(edge_type, store, num_nodes)
        features = _per_row(store, adjacency.shape[1], "edge", _EDGE_ATTRS,
                            f"edge type {edge_type}")
        edges.append((edge_type, adjacency, features))
    return pyg_graph(node_sets, edges, homogeneous=not _is_hetero(data))


def pyg_graph(node_sets: dict[str, InMemoryNodeSet],
              edges: list[tuple[tuple[str, str, str], np.ndarray, dict[str, np.ndarray]]],
              homogeneous: bool) -> PygGraph:
    """The ``PygGraph`` of node sets named by node type and of (edge type,
    int64 [2, E] adjacency, features) triples, with its schema.

    Raises:
        ValueError: Edge types whose edge set names collide.
    """
    node_specs = {name: NodeSetSpec(_feature_specs(nodes.features))
                  for name, nodes in node_sets.items()}
    edge_sets, edge_specs, edge_types = {}, {}, {}
    for edge_type, adjacency, features in edges:
        name = edge_set_name(edge_type)
        if name in edge_types:
            raise ValueError(f"edge types {edge_types[name]} and {edge_type} have the same edge "
                             f"set name '{name}': rename a type so that no part contains '__'")
        edge_types[name] = edge_type
        edge_sets[name] = InMemoryEdgeSet(adjacency, features)
        edge_specs[name] = EdgeSetSpec(edge_type[0], edge_type[2], _feature_specs(features))
    return PygGraph(InMemoryGraph(node_sets, edge_sets), GraphSchema(node_specs, edge_specs),
                    edge_types, homogeneous=homogeneous)
