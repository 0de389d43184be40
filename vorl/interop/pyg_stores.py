"""PyG's ``(FeatureStore, GraphStore)`` pair as vorl's graph, with each
batch's node features fetched from the feature store.

    loader = NeighborLoader((feature_store, graph_store), num_neighbors=[10, 5],
                            input_nodes=("paper", train_idx), batch_size=1024)

PyG keeps graphs and features outside ``HeteroData`` behind two
interfaces: a ``GraphStore`` holds each edge type's edges (``EdgeAttr``:
edge type, layout, ``is_sorted``, size), a ``FeatureStore`` each node
type's attributes (``TensorAttr``: group name, attribute name, index).
``from_stores`` reads every edge type's edges once, through
``get_edge_index``, into vorl's graph (a copy, int64 [2, E]; the graph
store is not read again): COO as it is, CSR (row pointers and
columns) and CSC (rows and column pointers) unpacked to one column per
edge, in the layout's own order; of several layouts of one edge type the
one PyG's sampler reads (CSC, else COO, else CSR), so that ``e_id`` names
the same edges as in PyG: an edge's position in that layout. ``is_sorted``
is not needed: vorl indexes the edges itself (PyG's sampler wants edges
sorted by target, and by time within a neighbourhood, for ``time_attr``).

The graph is heterogeneous unless every edge type of the graph store is
``None`` (PyG's rule); a homogeneous one is vorl's node set ``"node"`` and
edge type ``("node", "to", "node")``, as ``from_pyg`` names a ``Data``'s.
Node types are the feature store's group names that are strings and the
ends of the graph store's edge types; a node type's node count is the
``size`` its edge types give, else the row count of its first attribute,
else one more than its largest node index (PyG's order of looking).

Features are not copied: ``StoreFeatures`` asks for each batch's rows with
one ``feature_store.multi_get_tensor`` call, every node attribute with the
batch's node indexes as ``index`` (a ``Data``'s batch takes every
attribute, a ``HeteroData``'s those of its node types, as PyG's
``filter_custom_store`` and ``filter_custom_hetero_store`` do), so any
backend plugged into PyG works. Edge attributes are not attached to the
batches, as in PyG. What sampling needs is read whole once, as PyG reads
it: ``time_attr`` (node-level for the attributes of node types, edge-level
for those of edge types; in a homogeneous store node-level when it is
called ``"time"``, as in PyG) and ``weight_attr`` (edge-level, which
PyG's sampler refuses for stores), each edge attribute in the order of the
edges read. A homogeneous store's batches leave these edge-level
attributes out; every other attribute is a node attribute, as in PyG.
"""

from __future__ import annotations

import copy
from typing import Any, Optional

import numpy as np

from vorl.interop.pyg_convert import (HOMOGENEOUS_EDGE_TYPE, HOMOGENEOUS_NODE_TYPE, PygGraph,
                                      _as_numpy, checked_edge_index, pyg_graph)
from vorl.interop.torch import import_torch
from vorl.src.data.in_memory_graph import InMemoryNodeSet
from vorl.src.sampling.sampled_batch import SampledBatch

__all__ = ["is_store_pair", "from_stores", "StoreFeatures"]

# The layouts PyG's sampler reads an edge type from, in its order of
# preference (GraphStore.csc()): e_id is a position in the one read.
_LAYOUT_PREFERENCE = ("csc", "coo", "csr")

# What get_edge_index gives in each layout, for messages.
_PARTS = {"coo": "rows and columns", "csr": "row pointers and columns",
          "csc": "rows and column pointers"}


def is_store_pair(data: Any) -> bool:
    """Whether ``data`` is PyG's ``(FeatureStore, GraphStore)`` pair."""
    from vorl.interop.pyg import import_pyg
    pyg = import_pyg()
    return (isinstance(data, (tuple, list)) and len(data) == 2
            and isinstance(data[0], pyg.data.FeatureStore)
            and isinstance(data[1], pyg.data.GraphStore))


class StoreFeatures:
    """Fills a batch's node features from a ``FeatureStore`` (module
    docstring): one ``multi_get_tensor`` call per batch, each attribute's
    ``index`` the int64 tensor of the node type's sampled node indexes,
    ``convert_type=True`` (NumPy results become tensors, as PyG converts
    them). The loader's threads call it side by side, up to
    ``num_workers`` at once, as PyG's worker processes do: the store must
    take concurrent reads.

    Args:
        feature_store: The store.
        attrs: Node set name to the ``TensorAttr`` of each attribute its
            batches carry.
        homogeneous: Batches are ``Data`` (else ``HeteroData``).
        custom_cls: PyG's ``custom_cls``: the class of the batches.
    """

    #: Every node type gets ``num_nodes``, as PyG's filters set it.
    sets_num_nodes = True

    def __init__(self, feature_store: Any, attrs: dict[str, list[Any]], homogeneous: bool,
                 custom_cls: Any = None) -> None:
        self.feature_store = feature_store
        self.attrs = attrs
        self.homogeneous = homogeneous
        self.custom_cls = custom_cls

    def new_batch(self) -> Any:
        """An empty batch: ``custom_cls()``, or a ``Data`` or ``HeteroData``."""
        if self.custom_cls is not None:
            return self.custom_cls()
        from vorl.interop.pyg import import_pyg
        data = import_pyg().data
        return data.Data() if self.homogeneous else data.HeteroData()

    def edge_features(self, edge_set: str) -> dict[str, np.ndarray]:
        """No attributes: batches of stores carry no edge attributes, as in
        PyG."""
        return {}

    def gather(self, batch: SampledBatch) -> SampledBatch:
        """``batch`` with every node set's attributes fetched for its nodes.

        Raises:
            ValueError: The store gave an attribute with other than one
                row per node asked for.
        """
        torch = import_torch()
        requests, owners = [], []
        for name, attrs in self.attrs.items():
            nodes = batch.node_sets.get(name)
            if nodes is None:
                continue
            index = torch.from_numpy(np.asarray(nodes.node_idxs, dtype=np.int64))
            for attr in attrs:
                request = copy.copy(attr)
                request.index = index
                requests.append(request)
                owners.append((name, attr.attr_name, len(index)))
        if not requests:
            return batch
        tensors = self.feature_store.multi_get_tensor(requests, convert_type=True)
        for (name, key, count), tensor in zip(owners, tensors):
            rows = tensor.shape[0] if getattr(tensor, "ndim", 0) else None
            if rows != count:
                raise ValueError(f"the feature store gave {rows} rows of attribute '{key}' of "
                                 f"{_node_type_text(name, self.homogeneous)} for {count} nodes")
            batch.node_sets[name].features[key] = tensor
        return batch

    def __repr__(self) -> str:
        names = {name: [attr.attr_name for attr in attrs] for name, attrs in self.attrs.items()}
        return f"StoreFeatures({names})"


def _node_type_text(name: str, homogeneous: bool) -> str:
    return "the nodes" if homogeneous else f"node type '{name}'"


def _edge_type(value: Any) -> Optional[tuple[str, str, str]]:
    """An ``EdgeAttr``'s edge type as a tuple (None for a homogeneous one)."""
    if value is None:
        return None
    edge_type = tuple(value)
    if len(edge_type) != 3 or not all(isinstance(part, str) for part in edge_type):
        raise ValueError(f"data: the graph store holds edges of {value!r}, which is not an edge "
                         "type (src, rel, dst) nor None")
    return edge_type  # type: ignore[return-value]


def _layout(attr: Any) -> str:
    return str(getattr(attr.layout, "value", attr.layout))


def _read_edges(graph_store: Any, attr: Any, what: str) -> tuple[np.ndarray, int, int]:
    """(int64 [2, E] pairs in the layout's order, rows, columns) of one
    ``EdgeAttr``: the node counts a CSR's row pointers or a CSC's column
    pointers imply, or 0 where the layout implies none."""
    try:
        first, second = graph_store.get_edge_index(attr)
    except (TypeError, ValueError):  # not a pair
        first = second = None
    else:
        first, second = _as_numpy(first), _as_numpy(second)
    layout = _layout(attr)
    if (first is None or second is None or first.ndim != 1 or second.ndim != 1
            or first.dtype.kind not in "iu" or second.dtype.kind not in "iu"):
        raise ValueError(f"{what}: get_edge_index must give two one-dimensional integer "
                         f"tensors ({_PARTS[layout]})")
    first, second = first.astype(np.int64, copy=False), second.astype(np.int64, copy=False)
    if layout == "coo":
        if len(first) != len(second):
            raise ValueError(f"{what}: COO rows and columns differ in length ({len(first)} and "
                             f"{len(second)})")
        return np.stack([first, second]), 0, 0
    pointers, indexes = (first, second) if layout == "csr" else (second, first)
    counts = np.diff(pointers)
    if len(pointers) == 0 or pointers[0] != 0 or pointers[-1] != len(indexes) or (
            counts.size and counts.min() < 0):
        raise ValueError(f"{what}: {layout.upper()} pointers must rise from 0 to the number of "
                         f"edges ({len(indexes)})")
    unpacked = np.repeat(np.arange(len(counts), dtype=np.int64), counts)
    if layout == "csr":
        return np.stack([unpacked, indexes]), len(counts), 0
    return np.stack([indexes, unpacked]), 0, len(counts)


def from_stores(feature_store: Any, graph_store: Any, time_attr: Optional[str] = None,
                weight_attr: Optional[str] = None, custom_cls: Any = None,
                ) -> tuple[PygGraph, StoreFeatures]:
    """The graph of a ``(FeatureStore, GraphStore)`` pair and the fetcher
    of its batches' node features (module docstring).

    Args:
        feature_store: PyG's ``FeatureStore``.
        graph_store: PyG's ``GraphStore``.
        time_attr: An attribute of the feature store read whole, as the
            graph's node or edge times (``NeighborLoader``'s ``time_attr``).
        weight_attr: An edge attribute of the feature store read whole, as
            the edges' weights.
        custom_cls: PyG's ``custom_cls``: the class of the batches.

    Returns:
        The ``PygGraph`` (times and weights its only features) and the
        ``StoreFeatures`` of its batches.

    Raises:
        ValueError: Edges that do not fit their layout or node types, a
            node type without a node count, or a ``time_attr`` or
            ``weight_attr`` the stores do not hold (or hold with rows that
            do not fit); the message names what to fix.
    """
    tensor_attrs = list(feature_store.get_all_tensor_attrs())
    edge_attrs = list(graph_store.get_all_edge_attrs())
    by_type: dict[Any, list[Any]] = {}
    for attr in edge_attrs:
        by_type.setdefault(_edge_type(attr.edge_type), []).append(attr)
    homogeneous = (set(by_type) == {None} or not by_type and bool(tensor_attrs)
                   and all(attr.group_name is None for attr in tensor_attrs))
    if None in by_type and len(by_type) > 1:
        raise ValueError("data: the graph store holds edges both of edge types and without one "
                         "(None, a homogeneous graph's): give every edge type, or only None")

    def chosen(attrs: list[Any]) -> Any:
        return min(attrs, key=lambda attr: _LAYOUT_PREFERENCE.index(_layout(attr)))

    if homogeneous:
        node_types = [HOMOGENEOUS_NODE_TYPE]
        edge_reads = [(HOMOGENEOUS_EDGE_TYPE, chosen(attrs)) for attrs in by_type.values()]
    else:
        node_types = list(dict.fromkeys(
            [attr.group_name for attr in tensor_attrs if isinstance(attr.group_name, str)]
            + [end for edge_type in by_type for end in (edge_type[0], edge_type[2])]))
        edge_reads = [(edge_type, chosen(attrs)) for edge_type, attrs in by_type.items()]

    def node_type_of(group: Any) -> Optional[str]:
        if homogeneous:
            return HOMOGENEOUS_NODE_TYPE
        return group if isinstance(group, str) else None

    # Node counts: edge types' sizes first, then the first attribute's rows.
    num_nodes: dict[str, int] = {}
    for edge_type, attrs in by_type.items():
        for attr in attrs:
            if attr.size is None:
                continue
            src, _, dst = edge_type or HOMOGENEOUS_EDGE_TYPE
            for node_type, size in ((src, attr.size[0]), (dst, attr.size[1])):
                num_nodes[node_type] = max(num_nodes.get(node_type, 0), int(size))
    edge_level = _edge_level_names(time_attr, weight_attr, homogeneous)
    node_attrs: dict[str, list[Any]] = {name: [] for name in node_types}
    for attr in tensor_attrs:
        node_type = node_type_of(attr.group_name)
        if node_type is None or (homogeneous and attr.attr_name in edge_level):
            continue
        node_attrs[node_type].append(attr)
        if node_type not in num_nodes:
            size = feature_store.get_tensor_size(copy.copy(attr))
            if size is not None and len(size):
                num_nodes[node_type] = int(size[0])

    edges, spanned = [], {}  # spanned: the nodes each node type's edges imply
    for edge_type, attr in edge_reads:
        what = ("data: the graph store's edges" if homogeneous
                else f"data: edge type {edge_type}")
        pairs, rows, columns = _read_edges(graph_store, attr, what)
        for node_type, implied, row in ((edge_type[0], rows, 0), (edge_type[2], columns, 1)):
            spanned[node_type] = max(spanned.get(node_type, 0), implied,
                                     int(pairs[row].max(initial=-1)) + 1)
        edges.append((edge_type, pairs, f"{what}: {_layout(attr).upper()} edge_index"))
    for node_type, count in spanned.items():  # the last resort
        num_nodes.setdefault(node_type, count)
    missing = [name for name in node_types if name not in num_nodes]
    if missing:
        raise ValueError(f"data: node type '{missing[0]}' has no node count: give the graph "
                         "store's edge types a size or the feature store an attribute of it")
    checked = [(edge_type, checked_edge_index(pairs, edge_type, num_nodes, what), {})
               for edge_type, pairs, what in edges]

    node_sets = {name: InMemoryNodeSet(num_nodes[name], {}) for name in node_types}
    _read_whole(feature_store, tensor_attrs, node_sets, checked, homogeneous, time_attr,
                weight_attr)
    converted = pyg_graph(node_sets, checked, homogeneous)
    return converted, StoreFeatures(feature_store, node_attrs, homogeneous, custom_cls)


def _edge_level_names(time_attr: Optional[str], weight_attr: Optional[str],
                      homogeneous: bool) -> set[str]:
    """Attributes of a homogeneous store that are per edge, not per node:
    left out of its batches' node attributes."""
    names = {weight_attr} if weight_attr is not None else set()
    if time_attr is not None and homogeneous and time_attr != "time":
        names.add(time_attr)
    return names


def _read_whole(feature_store: Any, tensor_attrs: list[Any], node_sets: dict[str, Any],
                edges: list[tuple[tuple[str, str, str], np.ndarray, dict[str, np.ndarray]]],
                homogeneous: bool, time_attr: Optional[str],
                weight_attr: Optional[str]) -> None:
    """Reads ``time_attr`` and ``weight_attr`` whole, with one
    ``multi_get_tensor`` call, into the features of ``node_sets`` and of
    ``edges`` (their feature dicts)."""
    wanted = []  # (TensorAttr, argument, node type or edge type)
    if time_attr is not None:
        found = [attr for attr in tensor_attrs if attr.attr_name == time_attr]
        if homogeneous:
            owner = HOMOGENEOUS_NODE_TYPE if time_attr == "time" else HOMOGENEOUS_EDGE_TYPE
            owners = [(attr, owner) for attr in found[:1]]
        else:
            owners = [(attr, attr.group_name if isinstance(attr.group_name, str)
                       else _edge_type(attr.group_name)) for attr in found]
            if len({isinstance(owner, str) for _, owner in owners}) > 1:
                raise ValueError(f"Found time attribute '{time_attr}' for both node-level and "
                                 "edge-level types")
        if not owners:
            raise ValueError(f"time_attr '{time_attr}' is not an attribute of the feature store")
        wanted += [(attr, "time_attr", owner) for attr, owner in owners]
    if weight_attr is not None:
        found = [attr for attr in tensor_attrs if attr.attr_name == weight_attr
                 and (homogeneous or not isinstance(attr.group_name, (str, type(None))))]
        if not found:
            raise ValueError(f"weight_attr '{weight_attr}' is not an edge attribute of the "
                             "feature store (one whose group_name is an edge type)")
        wanted += [(attr, "weight_attr",
                    HOMOGENEOUS_EDGE_TYPE if homogeneous else _edge_type(attr.group_name))
                   for attr in found[:1 if homogeneous else None]]
    if not wanted:
        return
    requests = []
    for attr, _, _ in wanted:
        request = copy.copy(attr)
        request.index = None  # the whole attribute, as PyG reads times
        requests.append(request)
    edge_features = {edge_type: (pairs.shape[1], features) for edge_type, pairs, features in edges}
    for (attr, argument, owner), tensor in zip(wanted, feature_store.multi_get_tensor(requests)):
        if isinstance(owner, str):
            count, kind, place = node_sets[owner].num_nodes, "node", node_sets[owner].features
            text = _node_type_text(owner, homogeneous)
        elif owner in edge_features:
            (count, place), kind = edge_features[owner], "edge"
            text = "the edges" if homogeneous else f"edge type {owner}"
        else:
            continue  # an edge type the graph store has no edges of
        values = _as_numpy(tensor)
        rows = None if values is None or values.ndim == 0 else values.shape[0]
        # Node attributes may hold more rows than nodes (the first are read).
        if rows is None or rows < count or (kind == "edge" and rows != count):
            raise ValueError(f"{argument} '{attr.attr_name}' of {text} has "
                             f"{'no' if rows is None else rows} rows for {count} {kind}s")
        place[attr.attr_name] = values[:count]
