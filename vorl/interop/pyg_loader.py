"""PyG's ``NeighborLoader`` on vorl's sampler: change the import, keep the
training script.

    from vorl.interop.pyg import NeighborLoader   # was torch_geometric.loader

    loader = NeighborLoader(data, num_neighbors=[10, 5], input_nodes=("paper", train_mask),
                            batch_size=1024, shuffle=True, num_workers=2)
    for batch in loader:
        out = model(batch.x_dict, batch.edge_index_dict)["paper"][:batch["paper"].batch_size]

Each batch is laid out as PyG's loader lays it out: a copy of ``data``
(for PyG's ``(FeatureStore, GraphStore)`` pair a new ``HeteroData`` or
``Data`` with ``num_nodes``, the feature store's node attributes and no edge
attributes, as PyG builds it: ``vorl.interop.pyg_stores``) whose node types
hold the sampled nodes, the seeds first in their node type
(``out[:batch_size]`` are the seeds' rows, in seed order, in disjoint mode
too), then the nodes of hop 1, hop 2, ... (``num_sampled_nodes`` per node
type, ``num_sampled_edges`` per edge type, for ``trim_to_layer``); ``n_id``
(the nodes' indexes in ``data``), every node attribute sliced to them;
``edge_index`` per edge type in batch numbering, row 0 the edge type's
source side, so messages flow toward the seeds as in PyG; ``batch_size``,
``input_id`` (which seeds, named as PyG names them: see ``input_nodes`` of
``NeighborLoader``) and ``seed_time`` (with ``input_time``) on the seeds'
node type; ``batch`` (the seed each node was sampled for) per node type in
disjoint mode. When the sampler
reports edge indexes, edge types also carry ``e_id`` and every edge
attribute sliced to the sampled edges; otherwise edge attributes are left
out of the batches. With ``subgraph_type="bidirectional"`` or
``"induced"`` the edges are the sampled ones made symmetric, or every edge
among the sampled nodes, without hop counts (``vorl.interop.pyg_subgraph``).
``loader(index)`` gives the batch of the seeds at positions ``index`` of
``input_nodes`` at once, as PyG's loaders do.

Instead of worker processes, ``num_workers`` threads (at least one) each
make whole batches side by side (``vorl.loader.NodeLoader``): sampling,
feature gathering and the building of the PyG batch, each batch keyed by
(seed, epoch, batch) so that an epoch is the same for every
``num_workers``. Shared batches follow PyG's
expansion rule (sampled with ``expand_once``); disjoint ones may give a
node more neighbours than PyG (``vorl.interop.pyg_plan``).
"""

from __future__ import annotations

import copy
import warnings
from typing import Any, Callable, Optional

import numpy as np

from vorl.interop.pyg_convert import PygGraph, from_pyg
from vorl.interop.pyg_layout import pyg_layout
from vorl.interop.pyg_plan import num_hops as hops_of
from vorl.interop.pyg_plan import sampling_plan
from vorl.interop.pyg_stores import from_stores, is_store_pair
from vorl.interop.pyg_subgraph import Directional, subgraph_step
from vorl.interop.torch import as_tensor, import_torch
from vorl.loader.features import FeatureGatherer, gather_rows
from vorl.loader.node_loader import NodeLoader, sample_batch
from vorl.src.sampling.sampled_batch import SampledBatch

__all__ = ["NeighborLoader", "PygBatchBuilder", "DataFeatures", "graph_and_features",
           "build_sampler", "check_supported", "unsupported"]

# The feature that carries each edge's time into a temporal sampler.
_TIME_FEATURE = "#time"

# torch.utils.data.DataLoader arguments that have nothing to do with
# sampling, with the value at which vorl does what PyG would.
_DATALOADER_DEFAULTS = {"sampler": None, "batch_sampler": None, "pin_memory": False,
                        "timeout": 0, "worker_init_fn": None, "multiprocessing_context": None,
                        "pin_memory_device": "", "in_order": True}


class DataFeatures:
    """The features of a ``HeteroData`` or ``Data`` for its batches, which
    are copies of it: node attributes gathered natively
    (``FeatureGatherer``) into new arrays that the batch's tensors share
    memory with; edge attributes sliced by ``e_id``.

    Args:
        data: The ``HeteroData`` or ``Data``.
        converted: ``from_pyg(data)``.
        num_threads: Threads per feature gather.
    """

    #: Node types keep ``num_nodes`` only where ``data`` has it.
    sets_num_nodes = False

    def __init__(self, data: Any, converted: PygGraph, num_threads: Optional[int] = None) -> None:
        self.data = data
        self.converted = converted
        self.gatherer = FeatureGatherer(
            {name: nodes.features for name, nodes in converted.graph.node_sets.items()},
            num_threads)

    def new_batch(self) -> Any:
        """A shallow copy of ``data``, whose attributes the batch replaces."""
        return copy.copy(self.data)

    def edge_features(self, edge_set: str) -> dict[str, np.ndarray]:
        """The edge attributes of ``edge_set``, one row per edge."""
        return self.converted.graph.edge_sets[edge_set].features

    def gather(self, batch: SampledBatch) -> SampledBatch:
        """``batch`` with its nodes' attributes gathered."""
        return self.gatherer(batch)


def graph_and_features(data: Any, time_attr: Optional[str] = None,
                       weight_attr: Optional[str] = None, custom_cls: Any = None,
                       num_threads: Optional[int] = None) -> tuple[PygGraph, Any]:
    """The graph the loaders sample of ``data`` and where its batches'
    features come from: ``from_pyg`` and ``DataFeatures`` for a
    ``HeteroData`` or ``Data``, ``from_stores`` and ``StoreFeatures`` for a
    ``(FeatureStore, GraphStore)`` pair (whose ``time_attr`` and
    ``weight_attr`` are read whole, and whose batches are ``custom_cls``
    objects when given, as in PyG).

    Raises:
        TypeError: ``data`` is none of these.
    """
    if is_store_pair(data):
        return from_stores(data[0], data[1], time_attr, weight_attr, custom_cls)
    from vorl.interop.pyg import import_pyg
    pyg = import_pyg()
    if not isinstance(data, (pyg.data.HeteroData, pyg.data.Data)):
        what = type(data).__name__
        if isinstance(data, (tuple, list)):
            what += " of " + ", ".join(type(part).__name__ for part in data)
        raise TypeError("data must be a torch_geometric.data.HeteroData, a Data or a "
                        f"(FeatureStore, GraphStore) pair, got {what}")
    converted = from_pyg(data)
    return converted, DataFeatures(data, converted, num_threads)


class PygBatchBuilder:
    """Turns sampled batches into PyG's output (module docstring).

    Args:
        data: The ``HeteroData`` or ``Data`` the sampler was built from, or
            the ``(FeatureStore, GraphStore)`` pair.
        converted: ``from_pyg(data)`` (``from_stores(*data)``).
        input_type: The seeds' node type.
        num_hops: Hops of the plan.
        num_threads: Threads per feature gather.
        subgraph: The edges each batch carries (``vorl.interop.pyg_subgraph``:
            a step from the laid-out batch to the one handed out); the
            sampled ones by default.
        features: Where the batches and their features come from
            (``DataFeatures``, the default, or
            ``vorl.interop.pyg_stores.StoreFeatures``).

    ``edge_index``, ``n_id`` and ``e_id`` share memory with the sampled
    batch's arrays.
    """

    def __init__(self, data: Any, converted: PygGraph, input_type: str, num_hops: int,
                 num_threads: Optional[int] = None, subgraph: Optional[Any] = None,
                 features: Optional[Any] = None) -> None:
        self.data = data
        self.converted = converted
        self.input_type = input_type
        self.num_hops = num_hops
        self.num_threads = num_threads
        self.subgraph = Directional() if subgraph is None else subgraph
        self.features = (DataFeatures(data, converted, num_threads) if features is None
                         else features)

    def store(self, out: Any, key: Any) -> Any:
        """The store of node or edge type ``key`` in ``out`` (a ``Data``'s
        only store)."""
        return out._store if self.converted.homogeneous else out[key]

    def __call__(self, batch: SampledBatch, laid_out: bool = False) -> Any:
        """The PyG batch of ``batch`` (the loader adds what it knows of the
        seeds: ``input_id``, ``batch_size``, ...); ``laid_out``: ``batch``
        is a shared batch in PyG's layout already."""
        seeds_of = None
        if not laid_out:
            batch, seeds_of = pyg_layout(batch, self.input_type, self.num_hops)
        batch = self.features.gather(self.subgraph(batch))
        hops = self.subgraph.keeps_hops
        out = self.features.new_batch()
        # In the graph's order of node and edge types, which a new batch
        # takes from the order they are set in.
        graph = self.converted.graph
        for name, nodes in _in_order(batch.node_sets, graph.node_sets):
            store = self.store(out, name)
            for key, values in nodes.features.items():
                store[key] = as_tensor(values)
            if self.features.sets_num_nodes or "num_nodes" in store:
                store.num_nodes = nodes.num_nodes
            store.n_id = as_tensor(nodes.node_idxs)
            if seeds_of is not None:
                store.batch = as_tensor(seeds_of[name])
            if hops:
                store.num_sampled_nodes = batch.num_sampled_nodes[name].tolist()
        for name, edges in _in_order(batch.edge_sets, graph.edge_sets):
            store = self.store(out, self.converted.edge_types[name])
            store.edge_index = as_tensor(edges.adjacency)
            edge_idxs = getattr(edges, "edge_idxs", None)
            for key, values in self.features.edge_features(name).items():
                if edge_idxs is None:
                    del store[key]
                else:
                    store[key] = as_tensor(gather_rows(values, edge_idxs,
                                                       num_threads=self.num_threads))
            if edge_idxs is not None:
                store.e_id = as_tensor(np.asarray(edge_idxs, dtype=np.int64))
            if hops:
                store.num_sampled_edges = batch.num_sampled_edges[name].tolist()
        return out


def _in_order(items: dict[str, Any], order: Any) -> list[tuple[str, Any]]:
    """The items of ``items`` in the order of the keys of ``order``, those
    it lacks after them."""
    return ([(key, items[key]) for key in order if key in items]
            + [(key, value) for key, value in items.items() if key not in order])


def _input_nodes(converted: PygGraph, input_nodes: Any,
                 input_id: Any = None) -> tuple[str, np.ndarray, Optional[np.ndarray]]:
    """(node type, int64 node indexes, int64 input_id of each or None) of
    PyG's ``input_nodes``, with ``input_id`` as PyG defines it: a boolean
    mask's seeds are named by their node indexes, indices by their
    positions (None), unless ``input_id`` (PyG's loader argument) names
    the seeds of a mask or of indices; every node of a type (``input_nodes``
    a node type, ``(type, None)`` or None) is named by its position,
    ``input_id`` ignored, as in PyG."""
    if converted.homogeneous:
        node_type, values = converted.node_types[0], input_nodes
    elif isinstance(input_nodes, str):
        node_type, values = input_nodes, None
    elif isinstance(input_nodes, (tuple, list)) and len(input_nodes) == 2 and isinstance(
            input_nodes[0], str):
        node_type, values = input_nodes
    else:
        raise ValueError("input_nodes must name the seeds' node type: 'paper' or "
                         f"('paper', indices or mask), got {type(input_nodes).__name__}")
    if node_type not in converted.graph.node_sets:
        raise ValueError(f"input_nodes: node type '{node_type}' is not in the graph: it has "
                         f"{converted.node_types}")
    num_nodes = converted.graph.node_sets[node_type].num_nodes
    if values is None:
        return node_type, np.arange(num_nodes, dtype=np.int64), None
    array = _numpy(values)
    if array.dtype == np.bool_:
        if array.shape != (num_nodes,):
            raise ValueError(f"input_nodes: the mask of node type '{node_type}' has shape "
                             f"{array.shape} for {num_nodes} nodes")
        seeds = np.flatnonzero(array).astype(np.int64)
        return node_type, seeds, seeds if input_id is None else _input_id(input_id, len(seeds))
    if array.ndim != 1 or not (array.dtype.kind in "iu" or array.size == 0):
        raise ValueError(f"input_nodes of node type '{node_type}' must be a one-dimensional "
                         f"index or boolean mask, got {array.dtype} of shape {array.shape}")
    array = array.astype(np.int64, copy=False)
    bad = np.flatnonzero((array < 0) | (array >= num_nodes))
    if bad.size:
        raise ValueError(f"input_nodes[{bad[0]}] = {array[bad[0]]} is out of range for node type "
                         f"'{node_type}' of {num_nodes} nodes")
    return node_type, array, None if input_id is None else _input_id(input_id, len(array))


def _numpy(values: Any) -> np.ndarray:
    torch = import_torch()
    return (values.detach().cpu().numpy() if isinstance(values, torch.Tensor)
            else np.asarray(values))


def _input_id(input_id: Any, num_inputs: int) -> np.ndarray:
    """PyG's ``input_id`` loader argument: an int64 id per input."""
    array = _numpy(input_id)
    if array.shape != (num_inputs,) or not (array.dtype.kind in "iu" or array.size == 0):
        raise ValueError(f"input_id must hold one integer per input ({num_inputs}), got "
                         f"{array.dtype} of shape {array.shape}")
    return array.astype(np.int64, copy=False)


def call_positions(index: Any, num_inputs: int) -> tuple[np.ndarray, np.ndarray]:
    """The inputs that ``loader(index)`` samples: (positions among the
    loader's ``num_inputs`` inputs, the index as given, int64), as PyG's
    loaders index their input (negative positions count from the end; a
    boolean mask picks the positions of its True entries).

    Raises:
        TypeError: ``index`` is not a one-dimensional sequence of integers.
        IndexError: A position out of range.
    """
    torch = import_torch()
    array = (index.detach().cpu().numpy() if isinstance(index, torch.Tensor)
             else np.asarray(index))
    if array.dtype == np.bool_ and array.ndim == 1:
        if array.shape != (num_inputs,):
            raise IndexError(f"the mask of {array.shape[0]} entries does not fit the loader's "
                             f"{num_inputs} inputs")
        array = np.flatnonzero(array)
    if array.ndim != 1 or not (array.dtype.kind in "iu" or array.size == 0):
        raise TypeError(f"the loader's index must be a list or one-dimensional tensor of input "
                        f"positions, got {array.dtype} of shape {array.shape}")
    given = array.astype(np.int64)
    bad = np.flatnonzero((given < -num_inputs) | (given >= num_inputs))
    if bad.size:
        raise IndexError(f"index {given[bad[0]]} is out of bounds for the loader's {num_inputs} "
                         "inputs")
    return np.where(given < 0, given + num_inputs, given), given


def _as_int64_times(values: np.ndarray, what: str) -> np.ndarray:
    if values.dtype.kind in "iu":
        return values.astype(np.int64, copy=False)
    if values.dtype.kind == "f" and np.all(np.isfinite(values)) and np.all(
            values == np.round(values)):
        return values.astype(np.int64)
    raise ValueError(f"{what} must hold integer times (vorl bounds samples by int64 times), got "
                     f"{values.dtype}")


def _time_features(converted: PygGraph, time_attr: str,
                   ) -> tuple[dict[str, np.ndarray], Optional[dict[str, np.ndarray]]]:
    """Per edge set the time that bounds it, and per node type the node
    times (None for edge-level times). A node-level ``time_attr`` bounds an
    edge by its source node's time: the node the walk reaches, which PyG
    leaves out when it is later than the seed."""
    node_times = {name: _as_int64_times(nodes.features[time_attr],
                                        f"time_attr '{time_attr}' of node type '{name}'")
                  for name, nodes in converted.graph.node_sets.items()
                  if time_attr in nodes.features}
    edge_times = {}
    if node_times:
        for name, edges in converted.graph.edge_sets.items():
            source = converted.edge_types[name][0]
            if source in node_times:
                edge_times[name] = node_times[source][edges.adjacency[0]]
        return edge_times, node_times
    for name, edges in converted.graph.edge_sets.items():
        if time_attr in edges.features:
            edge_times[name] = _as_int64_times(edges.features[time_attr],
                                               f"time_attr '{time_attr}' of edge type "
                                               f"{converted.edge_types[name]}")
    if not edge_times:
        raise ValueError(f"time_attr '{time_attr}' is neither a node nor an edge attribute of "
                         "the graph")
    return edge_times, None


def unsupported(argument: str, value: Any, why: str) -> NotImplementedError:
    """The error for a PyG loader argument whose value vorl cannot honour."""
    return NotImplementedError(f"{argument}={value!r} is not supported by vorl's PyG loaders: "
                               f"{why}")


def _check_dataloader_kwargs(kwargs: dict[str, Any]) -> None:
    for key, value in kwargs.items():
        if key not in _DATALOADER_DEFAULTS:
            raise TypeError(f"NeighborLoader got an unexpected keyword argument '{key}'")
        default = _DATALOADER_DEFAULTS[key]
        if value is not default and value != default:
            raise unsupported(key, value, "vorl samples on threads of its own, in the "
                                   f"loader's seed order; leave it at {default!r}")


def build_sampler(converted: PygGraph, plan: Any, num_threads: int, seed: int,
                  edge_times: Optional[dict[str, np.ndarray]] = None,
                  temporal_strategy: str = "uniform", replace: bool = False,
                  weight_attr: Optional[str] = None) -> Any:
    """A vorl sampler over ``converted`` walking ``plan``, with edge indexes
    (create_sampler's default), ``edge_times`` (per edge set, int64
    per edge) as time bounds picked by ``temporal_strategy`` (which, as in
    PyG, only matters with times), PyG's ``replace``, and neighbours drawn
    by the edge attribute ``weight_attr`` of every edge type that has it."""
    from vorl.sampler import create_sampler
    graph = converted.graph
    options: dict[str, Any] = {"replace": replace} if replace else {}
    if weight_attr is not None:
        options["edgeset_weight_features"] = {
            name: weight_attr for name, edges in graph.edge_sets.items()
            if weight_attr in edges.features}
        if not options["edgeset_weight_features"]:
            raise ValueError(f"weight_attr '{weight_attr}' is not an edge attribute of any edge "
                             "type of the graph")
    if edge_times:
        edge_sets = dict(graph.edge_sets)
        for name, times in edge_times.items():
            edges = graph.edge_sets[name]
            edge_sets[name] = type(edges)(edges.adjacency, {**edges.features, _TIME_FEATURE: times})
        graph = type(graph)(graph.node_sets, edge_sets)
        options["edgeset_timestamp_features"] = {name: _TIME_FEATURE for name in edge_times}
        options["temporal_strategy"] = temporal_strategy
    return create_sampler(graph, plan, converted.schema, num_threads=num_threads, seed=seed,
                          **options)


def check_supported(*, temporal_strategy: str, transform_sampler_output: Any,
                    neighbor_sampler: Any, kwargs: dict[str, Any]) -> None:
    """Raises ``NotImplementedError`` naming the first of PyG's loader
    arguments that asks for what vorl cannot do (``TypeError`` for an
    unknown keyword)."""
    kwargs.pop("dataset", None)  # as PyG does, for PyTorch Lightning
    kwargs.pop("collate_fn", None)
    _check_dataloader_kwargs(kwargs)
    if temporal_strategy not in ("uniform", "last"):
        raise ValueError(f"temporal_strategy {temporal_strategy!r} is not a temporal strategy: "
                         "pass 'uniform' or 'last', as in PyG")
    for argument, value in (("transform_sampler_output", transform_sampler_output),
                            ("neighbor_sampler", neighbor_sampler)):
        if value is not None:
            raise unsupported(argument, value, "vorl's batches do not pass through "
                                   "PyG's sampler")


def subgraph_type_of(subgraph_type: Any, directed: bool, loader: str) -> Any:
    """PyG's ``subgraph_type``, or ``"induced"`` for its deprecated
    ``directed=False``, with PyG's warning."""
    if directed:
        return subgraph_type
    warnings.warn(f"The usage of the 'directed' argument in '{loader}' is deprecated. Use "
                  "`subgraph_type='induced'` instead.", stacklevel=3)
    return "induced"


class NeighborLoader(NodeLoader):
    """PyG's ``torch_geometric.loader.NeighborLoader`` on vorl (module
    docstring). Arguments as PyG's; what vorl cannot do raises
    ``NotImplementedError`` naming the argument.

    Args:
        data: A ``HeteroData`` or ``Data`` on the CPU, or PyG's
            ``(FeatureStore, GraphStore)`` pair: the graph read from the
            graph store once, each batch's node attributes fetched from the
            feature store (``vorl.interop.pyg_stores``).
        num_neighbors: Widths per hop, as a list or a dict per edge type
            (``vorl.interop.pyg_plan``); -1 takes every neighbour.
        input_nodes: The seeds: ``None`` (every node of a ``Data``), a
            node type, or (node type, indices or boolean mask). Batches
            name them by ``input_id`` as PyG does: a mask's seeds by their
            node indexes, indices by their positions in ``input_nodes``,
            all nodes of a type by their node indexes.
        input_time: Per seed, the time the sample may not go past
            (overrides the seeds' own ``time_attr``).
        replace: Draw each node's neighbours independently, so that one
            may come more than once.
        subgraph_type: ``"directional"`` (the sampled edges),
            ``"bidirectional"`` (each also reversed) or ``"induced"`` (every
            edge among the sampled nodes; not with ``disjoint``, as in PyG):
            ``vorl.interop.pyg_subgraph``. The last two carry no
            ``num_sampled_nodes`` / ``num_sampled_edges``, as in PyG.
        disjoint: One neighbourhood per seed (PyG's ``batch`` says whose
            each node is), instead of one shared by the batch.
        temporal_strategy: ``"uniform"`` or ``"last"`` (the most recent
            neighbours up to the seed's time); matters only with
            ``time_attr``.
        time_attr: A node attribute (no neighbour later than the seed is
            sampled, as in PyG) or an edge attribute (no edge later than the
            seed is followed), holding integer times; implies ``disjoint``.
        weight_attr: An edge attribute of float weights (one finite,
            non-negative value per edge): neighbours along the edge types
            that have it are drawn in proportion to it, as in PyG.
        transform: Called on each batch; its result is handed out.
        transform_sampler_output: Only None.
        neighbor_sampler: Only None.
        is_sorted: Accepted and ignored.
        filter_per_worker: Accepted and ignored.
        directed: PyG's deprecated spelling: False is ``"induced"``.
        batch_size: As PyG's.
        shuffle: As PyG's.
        drop_last: As PyG's.
        num_workers: Threads that make batches side by side (at least 1,
            also for 0), each batch whole on one of them.
        prefetch_factor: Batches kept ready beyond those being made
            (default 2).
        persistent_workers: Accepted and ignored (the threads persist).
        generator: A ``torch.Generator`` to draw the loader's seed from.
        seed: vorl's own: seed of the shuffle and the draws; by default
            drawn from ``generator`` or torch's global generator, so that
            ``torch.manual_seed`` makes runs repeat.
        **kwargs: ``input_id`` (PyG's ``NodeLoader`` argument: an id per
            seed of a mask or of indices, for ``input_id``) and
            ``custom_cls`` (another: the class of the batches of a
            ``(FeatureStore, GraphStore)`` pair; ignored for a
            ``HeteroData`` or ``Data``, as in PyG); other ``DataLoader``
            arguments, only at their defaults.
    """

    def __init__(self, data: Any, num_neighbors: Any, input_nodes: Any = None,
                 input_time: Any = None, replace: bool = False,
                 subgraph_type: Any = "directional", disjoint: bool = False,
                 temporal_strategy: str = "uniform", time_attr: Optional[str] = None,
                 weight_attr: Optional[str] = None, transform: Optional[Callable] = None,
                 transform_sampler_output: Optional[Callable] = None, is_sorted: bool = False,
                 filter_per_worker: Optional[bool] = None, neighbor_sampler: Any = None,
                 directed: bool = True, *, batch_size: int = 1, shuffle: bool = False,
                 drop_last: bool = False, num_workers: int = 0,
                 prefetch_factor: Optional[int] = None, persistent_workers: bool = False,
                 generator: Any = None, seed: Optional[int] = None, **kwargs: Any) -> None:
        input_id = kwargs.pop("input_id", None)  # PyG's NodeLoader arguments
        custom_cls = kwargs.pop("custom_cls", None)
        check_supported(temporal_strategy=temporal_strategy,
                        transform_sampler_output=transform_sampler_output,
                        neighbor_sampler=neighbor_sampler, kwargs=kwargs)
        subgraph_type = subgraph_type_of(subgraph_type, directed, "NeighborLoader")
        torch = import_torch()
        if input_time is not None and time_attr is None:
            raise ValueError("Received conflicting 'input_time' and 'time_attr' arguments: "
                             "'input_time' is set while 'time_attr' is not set.")
        num_threads = max(int(num_workers), 1)
        self.data = data
        self.converted, features = graph_and_features(data, time_attr, weight_attr, custom_cls,
                                                      num_threads)
        input_type, seeds, self._input_id = _input_nodes(self.converted, input_nodes, input_id)
        self.input_type = input_type
        self.num_neighbors = num_neighbors
        num_hops = hops_of(self.converted.edge_types.values(), num_neighbors)
        plan = sampling_plan(self.converted.edge_types.values(), num_neighbors, input_type)

        seed_timestamps = seed_time = edge_times = None
        if time_attr is not None:
            edge_times, node_times = _time_features(self.converted, time_attr)
            if input_time is not None:
                times = input_time.detach().cpu().numpy() if isinstance(
                    input_time, torch.Tensor) else np.asarray(input_time)
                seed_timestamps = seed_time = _as_int64_times(times, "input_time")
            elif node_times is not None and input_type in node_times:
                seed_timestamps = node_times[input_type][seeds]
            else:
                raise ValueError(f"time_attr '{time_attr}' gives the seeds of node type "
                                 f"'{input_type}' no time: pass input_time")
            disjoint = True  # as in PyG: a time per seed needs a neighbourhood per seed
        self.disjoint = disjoint
        self.time_attr = time_attr
        if seed is None:
            seed = int(torch.randint(2**62, (), generator=generator))
        self.num_workers = num_workers
        self.builder = PygBatchBuilder(data, self.converted, input_type, num_hops, num_threads,
                                       subgraph_step(subgraph_type, self.converted, num_threads,
                                                     disjoint), features)
        self._seed_time = seed_time
        sampler = build_sampler(self.converted, plan, num_threads, seed, edge_times,
                                temporal_strategy, replace=replace, weight_attr=weight_attr)
        super().__init__(sampler, input_type, seeds, seed_timestamps=seed_timestamps,
                         batch_size=batch_size, shuffle=shuffle, seed=seed, drop_last=drop_last,
                         shared=not disjoint, transform=transform,
                         prefetch=2 if prefetch_factor is None else prefetch_factor,
                         num_threads=num_threads,
                         rank=0, world_size=1)  # PyG's loader does not shard by itself

    @property
    def batch_size(self) -> int:
        return self.schedule.batch_size

    def _make_batch(self, epoch: int, i: int, positions: np.ndarray) -> tuple:
        return (self._sample(positions, self._key(epoch, i)), positions,
                self._input_ids(positions, positions))

    def _input_ids(self, positions: np.ndarray, index: np.ndarray) -> np.ndarray:
        """PyG's ``input_id`` of the seeds at ``positions``, asked for by
        ``index``: the loader's ids of them, or the index itself."""
        return index if self._input_id is None else self._input_id[positions]

    def _sample(self, positions: np.ndarray, key: Optional[int]) -> SampledBatch:
        seeds = self.seeds[positions]
        timestamps = None if self.seed_timestamps is None else self.seed_timestamps[positions]
        return sample_batch(self.sampler, seeds, timestamps, shared=self.shared,
                            expand_once=self.shared, key=key)

    def _finish(self, made: tuple) -> Any:
        """The PyG batch of ``_make_batch``'s (batch, positions, index):
        ``index`` is what ``input_id`` reports of the seeds at ``positions``
        when the loader was given no ``input_id`` (PyG's rule)."""
        batch, positions, index = made
        out = self.builder(batch)
        store = self.builder.store(out, self.input_type)
        store.input_id = as_tensor(np.asarray(index, dtype=np.int64))
        if self._seed_time is not None:
            store.seed_time = as_tensor(self._seed_time[positions])
        store.batch_size = len(positions)
        return out if self.transform is None else self.transform(out)

    def __call__(self, index: Any) -> Any:
        """The batch of the seeds at ``index`` (positions in
        ``input_nodes``, a list or tensor), as PyG's ``NodeLoader.__call__``
        gives it: sampled and laid out as the loader's batches,
        ``transform`` applied; ``input_id`` is ``index`` (or, as in PyG,
        the ids the loader has of those seeds: a mask's node indexes or the
        given ``input_id``). Sampled unkeyed, from the sampler's generator:
        the epochs' batches, which are keyed, stay as they are.

        Raises:
            TypeError, IndexError: ``index`` is not a list of positions of
                ``input_nodes``.
        """
        positions, given = call_positions(index, len(self.seeds))
        return self._finish((self._sample(positions, key=None), positions,
                             self._input_ids(positions, given)))

    def __repr__(self) -> str:
        return f"{type(self).__name__}()"  # PyG's repr, which its tests compare
