"""Building a sampler from a graph, a plan and a schema, and the sampler that
users call.

``create_sampler`` checks its inputs in the user's terms (vorl.checks), then
builds the native sampler with ``CreateSampler``. The ``Sampler`` it returns
checks each call's arguments the same way before the native call; the
native sampler, with the native messages, stays reachable as
``Sampler.native``.

    sampler = create_sampler(graph, plan, schema, temporal=True, seed=7)
    samples = sampler.Sample([0, 1], seed_timestamps=[2015, 2019])
"""

from __future__ import annotations

import inspect
import os
from typing import Any, Optional, Sequence, Union

import numpy as np

from vorl import checks
from vorl.src.data.graph_schema import GraphSchema
from vorl.src.data.in_memory_graph import InMemoryGraph, InMemoryNodeSet
from vorl.src.sampling.sampled_batch import SampledBatch
from vorl.src.sampling import _in_memory_sampler_ext as _ext
from vorl.src.sampling.sampling_plan import SamplingPlan

__all__ = ["Sampler", "create_sampler"]


class Sampler:
    """A sampler over one graph, built by ``create_sampler``.

    Its calls are those of the native sampler
    (``vorl.src.sampling._in_memory_sampler_ext.Sampler``, see its
    docstrings for the semantics): each first checks its arguments against
    what the sampler was built with and raises a message in the user's terms,
    and takes lists as well as NumPy arrays. Calls it does not define go to
    the native sampler unchanged.

    Thread safety: as the native sampler's; any number of threads may call
    one sampler at once.
    """

    __slots__ = ("_native", "_settings", "__weakref__")

    def __init__(self, native: _ext.Sampler, settings: checks.SamplingSettings) -> None:
        """Wraps ``native``, whose arguments are checked against ``settings``;
        use ``create_sampler`` to build one."""
        self._native = native
        self._settings = settings

    @property
    def native(self) -> _ext.Sampler:
        """The native sampler: the same calls, unchecked, with the native
        entry points' messages."""
        return self._native

    @property
    def settings(self) -> checks.SamplingSettings:
        """What the sampler was built with (its root node set, time bounds,
        masked edge set), as its calls check their arguments against."""
        return self._settings

    def Sample(self, seed_node_idxs: Any, seed_timestamps: Any = None,
               masked_edge_idxs: Any = None) -> list[InMemoryGraph]:
        """Samples the plan's neighbourhood of every seed, each on its own.

        Args:
            seed_node_idxs: Node indexes of the plan root's node set; an
                integer array of shape (n,) or a list.
            seed_timestamps: Required by a sampler built with timestamps
                whose plan walks a timestamped edge set, refused by one
                without: per seed, the latest time of an edge the sample may
                follow (edges at exactly that time are followed); the
                sampler's ``time_window`` and ``temporal_strategy`` say
                which of the edges up to it.
            masked_edge_idxs: Only for a sampler built with
                ``edgeset_to_mask``: per seed, the column of the masked edge
                set's adjacency never to follow, or -1 for none.

        Returns:
            One ``InMemoryGraph`` per seed, in seed order: every node set of
            the schema with the sampled node indexes as feature "#idx" (the
            seed first in the root's node set) and ``num_nodes`` their
            count; every edge set with an int64 (2, E) ``adjacency`` of
            local indexes (positions in "#idx"), in the edge set's own
            direction whichever way the plan walked it. An edge set that the
            plan walks more than once may list an edge more than once
            (``np.unique(adjacency, axis=1)`` removes the repeats).

        Raises:
            TypeError: An argument does not hold integers.
            ValueError: A seed is not a node of the root's node set, a masked
                edge is not an edge of the masked edge set, an array's length
                differs from the seeds', or an argument is given that the
                sampler was not built for (or missing where it is needed).
        """
        seeds, times, masks = checks.check_seed_arguments(self._settings, seed_node_idxs,
                                                          seed_timestamps, masked_edge_idxs)
        return self._native.Sample(seeds, times, masks)

    def SampleBatch(self, seed_node_idxs: Any, seed_timestamps: Any = None,
                    masked_edge_idxs: Any = None, *, shared: bool = False,
                    batch_time: Optional[int] = None, expand_once: bool = False,
                    key: Optional[int] = None,
                    num_threads: Optional[int] = None) -> SampledBatch:
        """Samples a batch of seeds into one ``SampledBatch`` of flat arrays.

        Args:
            seed_node_idxs: As for ``Sample``.
            seed_timestamps: As for ``Sample``; per-seed mode only.
            masked_edge_idxs: As for ``Sample``; per-seed mode only.
            shared: False: one neighbourhood per seed, those ``Sample``
                returns, stored seed after seed (``seed_offsets``). True:
                one neighbourhood for the whole batch, in which a node
                reached from several seeds is expanded once, stored hop by
                hop (``num_sampled_nodes``, ``num_sampled_edges``).
            batch_time: Shared mode only: one time that bounds the whole
                batch as ``seed_timestamps`` bound each seed (the sampler's
                time window and temporal strategy included); required when
                the plan walks a timestamped edge set.
            expand_once: Shared mode only. False: each plan step walks from
                every node its parent edge drew. True: a node is walked from
                once, by the plan step whose draws listed it first in the
                batch (at its first hop); later draws that reach it add
                their edges but walk no further from it. With a plan whose
                steps of one node set and hop have the same child edges
                (as ``vorl.interop.pyg_plan`` builds them), that is how
                PyG's neighbour loaders expand nodes.
            key: None, or an int in 0 .. 2**64 - 1 that keys the batch: it
                is then a pure function of the sampler's seed, the key and
                the other arguments, the same whatever other calls run on
                the sampler at the same time and whatever the thread count,
                in both modes. Without a key the call draws from the
                sampler's generator, so that the batches of a run depend on
                the order of its calls.
            num_threads: At most this many threads for this call, the
                calling thread one of them (0 or 1: the calling thread
                alone); None: all of the sampler's. The batch does not
                depend on it.

        Returns:
            The ``SampledBatch``: every node set's ``node_idxs`` (int64,
            (N,)) and every edge set's ``adjacency`` (int64, (2, E), positions
            in the source and target node sets' ``node_idxs``).

        Raises:
            TypeError: As ``Sample``; ``shared`` or ``expand_once`` not a bool.
            ValueError: As ``Sample``; with ``shared=True``, per-seed
                timestamps or masks given, or no ``batch_time`` for a
                sampler whose plan walks a timestamped edge set;
                ``batch_time`` or ``expand_once`` without ``shared=True``;
                ``batch_time`` to a sampler without timestamps.
        """
        key = checks.check_key(key)
        num_threads = checks.check_call_threads(num_threads)
        shared = checks.check_flag("shared", shared)
        expand_once = checks.check_flag("expand_once", expand_once)
        batch_time = checks.check_batch_time(self._settings, batch_time, shared)
        seeds, times, masks = checks.check_seed_arguments(
            self._settings, seed_node_idxs, seed_timestamps, masked_edge_idxs, shared=shared,
            batch_time=batch_time)
        return self._native.SampleBatch(seeds, times, masks, shared=shared,
                                        batch_time=batch_time, expand_once=expand_once,
                                        key=key, num_threads=num_threads)

    def SampleBatches(self, seed_node_idxs: Sequence[Any],
                      seed_timestamps: Optional[Sequence[Any]] = None,
                      masked_edge_idxs: Optional[Sequence[Any]] = None, *,
                      shared: bool = False, batch_times: Optional[Sequence[Any]] = None,
                      expand_once: bool = False, keys: Optional[Sequence[Any]] = None,
                      num_threads: Optional[int] = None) -> list[SampledBatch]:
        """Samples many batches at once, side by side: batch i is what
        ``SampleBatch`` returns for ``seed_node_idxs[i]`` and entry i of
        each list given, with ``shared``, ``expand_once`` and
        ``num_threads`` for all of them.

        With at least as many batches as the call has threads, each batch
        is sampled whole on one thread, so that a batch's merge never waits
        for another batch's threads: that is how many cores make a training
        job fast. With fewer, the batches run one after the other on all
        threads. One call for all, without the GIL.

        Args:
            seed_node_idxs: One seed array (or list) per batch.
            seed_timestamps: None, or one array per batch (as for
                ``SampleBatch``).
            masked_edge_idxs: None, or one array per batch (as for
                ``SampleBatch``).
            shared: As for ``SampleBatch``, for every batch.
            expand_once: As for ``SampleBatch``, for every batch.
            batch_times: None, or one time per batch (shared mode).
            keys: None, or one key per batch. Unkeyed batches draw from the
                sampler's generator as their threads reach it, in no fixed
                order: key them for batches that repeat.
            num_threads: As for ``SampleBatch``.

        Returns:
            The batches, in order.

        Raises:
            TypeError, ValueError: As ``SampleBatch`` for any batch, the
                message prefixed with ``batches[i]:``; a list whose length
                is not the number of batches, or with entries for some
                batches only.
        """
        num_threads = checks.check_call_threads(num_threads)
        shared = checks.check_flag("shared", shared)
        expand_once = checks.check_flag("expand_once", expand_once)
        if isinstance(seed_node_idxs, np.ndarray) or not isinstance(seed_node_idxs, Sequence):
            raise TypeError("seed_node_idxs must be a list of seed arrays, one per batch, not "
                            f"{type(seed_node_idxs).__name__}")
        num_batches = len(seed_node_idxs)
        per_batch = {"seed_timestamps": seed_timestamps, "masked_edge_idxs": masked_edge_idxs,
                     "batch_times": batch_times, "keys": keys}
        for name, values in per_batch.items():
            if values is not None and len(values) != num_batches:
                raise ValueError(f"{name} must have one entry per batch ({num_batches}), got "
                                 f"{len(values)}")
        lists: dict[str, list] = {name: [] for name in per_batch}
        seeds_list = []
        for i, seeds in enumerate(seed_node_idxs):
            entry = {name: None if values is None else values[i]
                     for name, values in per_batch.items()}
            try:
                key = checks.check_key(entry["keys"])
                batch_time = checks.check_batch_time(self._settings, entry["batch_times"],
                                                     shared)
                seeds, times, masks = checks.check_seed_arguments(
                    self._settings, seeds, entry["seed_timestamps"], entry["masked_edge_idxs"],
                    shared=shared, batch_time=batch_time)
            except (TypeError, ValueError) as error:
                raise type(error)(f"batches[{i}]: {error}") from None
            seeds_list.append(np.ascontiguousarray(seeds))
            for name, value in (("seed_timestamps", times), ("masked_edge_idxs", masks),
                                ("batch_times", batch_time), ("keys", key)):
                lists[name].append(value)
        native_lists = {name: _all_or_none(lists[name], name) for name in per_batch}
        return self._native.SampleBatches(
            seeds_list, native_lists["seed_timestamps"], native_lists["masked_edge_idxs"],
            shared=shared, batch_times=native_lists["batch_times"],
            expand_once=expand_once, keys=native_lists["keys"], num_threads=num_threads)

    def SubGraph(self, seed_node_idxs: Any, /) -> InMemoryGraph:
        """Grows one subgraph along the plan from all seeds together.

        Args:
            seed_node_idxs: Node indexes of the plan root's node set; an
                integer array of shape (n,) or a list.

        Returns:
            One ``InMemoryGraph`` laid out as ``Sample``'s results are, the
            seeds first in the root's node set.

        Raises:
            TypeError: The seeds are not integers.
            ValueError: A seed is not a node of the root's node set, or the
                plan walks an edge set with timestamps (subgraphs have no
                time bound).
        """
        return self._native.SubGraph(checks.check_seeds(self._settings, seed_node_idxs).tolist())

    def MultiSubGraphs(self, seed_node_idxs: Any, /) -> list[InMemoryGraph]:
        """Grows one subgraph along the plan per seed, in parallel.

        Args:
            seed_node_idxs: As for ``SubGraph``.

        Returns:
            One ``InMemoryGraph`` per seed, in seed order, laid out as
            ``SubGraph``'s.

        Raises:
            TypeError: As ``SubGraph``.
            ValueError: As ``SubGraph``.
        """
        return self._native.MultiSubGraphs(
            checks.check_seeds(self._settings, seed_node_idxs).tolist())

    def RandomWalkNegativeSampling(self, seed_node_idxs: Any, target_edgeset_idx: int,
                                   num_walks: int, num_negatives_per_seed: int, *,
                                   key: Optional[int] = None,
                                   num_threads: Optional[int] = None) -> np.ndarray:
        """Draws per seed nodes it is not linked to in the target edge set,
        preferring hard negatives: nodes that random walks along the plan
        from the seed reach often.

        Args:
            seed_node_idxs: Node indexes of the plan root's node set, which
                must be the target edge set's source node set; an integer
                array of shape (n,) or a list.
            target_edgeset_idx: Index of the target edge set
                (``EdgesetNameToEdgesetIdx``); the plan must walk it
                forward.
            num_walks: Random walks per seed.
            num_negatives_per_seed: Negatives per seed.
            key: As for ``SampleBatch``: with a key the walks draw nothing
                from the sampler's generator.
            num_threads: As for ``SampleBatch``.

        Returns:
            An int64 array of shape (n, num_negatives_per_seed): row i holds
            nodes of the target edge set's target node set for seed i, the
            most visited first, filled up with uniform draws (which may
            repeat, or be true neighbours) when the walks find too few.

        Raises:
            TypeError: The seeds are not integers.
            ValueError: A seed is not a node of the root's node set, or the
                target edge set is unknown, not walked forward, or does not
                start at the seeds' node set.
        """
        key = checks.check_key(key)
        num_threads = checks.check_call_threads(num_threads)
        seeds = checks.check_seeds(self._settings, seed_node_idxs)
        return self._native.RandomWalkNegativeSampling(seeds, target_edgeset_idx, num_walks,
                                                       num_negatives_per_seed, key=key,
                                                       num_threads=num_threads)

    def EdgesetNameToEdgesetIdx(self, name: str, /) -> int:
        """The index of edge set ``name``, as ``RandomWalkNegativeSampling``
        takes it.

        Raises:
            ValueError: No edge set has that name (the message lists the
                close ones).
        """
        if isinstance(name, str) and name not in self._settings.edgeset_names:
            raise ValueError(f"Edgeset '{name}' not found"
                             f"{checks.did_you_mean(name, self._settings.edgeset_names)}")
        return self._native.EdgesetNameToEdgesetIdx(name)

    def save(self, path: Union[str, os.PathLike]) -> None:
        """Writes the sampler to ``path`` for ``vorl.load_sampler``.

        The file holds the plan, the schema's names and numbering, the node
        set sizes, the flags and every index; it is written beside ``path``
        and renamed into place once complete, so ``path`` never holds a
        partial file. Sampling may go on meanwhile.

        Raises:
            OSError: The file cannot be written.
        """
        self._native.save(path)

    def __getattr__(self, name: str) -> Any:
        # Only reached for names the class does not define; the guard keeps
        # copying and unpickling (which look up names before __init__ ran)
        # from recursing.
        if name.startswith("_"):
            raise AttributeError(name)
        return getattr(self._native, name)

    def __str__(self) -> str:
        return str(self._native)

    def __repr__(self) -> str:
        settings = self._settings
        return (f"<vorl.Sampler root={settings.root_nodeset!r} "
                f"temporal={bool(settings.timestamped_edgesets)} "
                f"edgeset_to_mask={settings.edgeset_to_mask!r} "
                f"edge_idxs={settings.edge_idxs}"
                f"{_temporal_options_text(settings)}{_weights_and_replace_text(settings)}>")


def _temporal_options_text(settings: checks.SamplingSettings) -> str:
    """The temporal strategy and window for ``repr``, when not the defaults."""
    text = ""
    if settings.temporal_strategy != "uniform":
        text += f" temporal_strategy={settings.temporal_strategy!r}"
    if settings.time_window is not None:
        text += f" time_window={settings.time_window}"
    return text


def create_sampler(graph: InMemoryGraph, plan: SamplingPlan, schema: GraphSchema, *,
                   num_threads: Optional[int] = None, seed: int = -1,
                   debug_sampling: bool = False, edgeset_to_mask: Optional[str] = None,
                   edgeset_timestamp_features: Optional[dict[str, str]] = None,
                   temporal: bool = False, edge_idxs: bool = True,
                   temporal_strategy: str = "uniform",
                   time_window: Optional[int] = None,
                   edgeset_weight_features: Optional[dict[str, str]] = None,
                   replace: bool = False) -> Sampler:
    """Builds a sampler over ``graph`` that samples as ``plan`` says.

    The inputs are checked first, in the terms of these arguments: the schema
    names its edge sets' node sets; the plan, ``edgeset_to_mask`` and
    ``edgeset_timestamp_features`` name node sets, edge sets and features
    that exist (an unknown name comes with the close ones); every plan edge
    walks its edge set in the schema's direction (or against it with
    ``reversed=True``) and has a ``hop_width`` of -1 or more; every node set
    has a non-negative integer ``num_nodes`` (NumPy integers accepted) and
    node feature arrays of one row per node; every edge set has an int64
    ``adjacency`` of shape (2, E) whose rows hold nodes of its source and
    target node sets; timestamp features are int64 arrays of one value per
    edge. The checks take a few passes over the
    adjacency arrays, a small part of building the indexes.

    Args:
        graph: The graph; every node set and edge set of ``schema`` must be in
            it.
        plan: The sampling plan, rooted at the seeds' node set. Each plan edge
            follows its edge set from the schema's source to its target, or
            with ``reversed=True`` from target to source.
        schema: The graph's schema.
        num_threads: Worker threads; None uses one per CPU, 0 runs every task
            on the calling thread. ``SampleBatch`` spreads a batch
            over ``num_threads`` threads in all, the calling thread one of
            them (1 and 0 both sample on the caller alone).
        seed: Seed of the sampler's generator; a negative seed draws one from
            the system's random device. Equal seeds repeat results call for
            call, whatever the number of threads.
        debug_sampling: Take the first neighbours instead of random ones.
        edgeset_to_mask: Edge set whose edges ``Sample`` may mask per seed
            (``masked_edge_idxs``). With timestamps, needs ``edge_idxs``.
        edgeset_timestamp_features: Edge set name to the name of its int64
            edge feature holding each edge's time; ``Sample`` then takes
            ``seed_timestamps`` and follows those edge sets only up to each
            seed's time. Excludes ``temporal``.
        temporal: Bound samples by time using the edge features that the
            schema marks ``is_creation_time=True`` (one per edge set), as
            ``edgeset_timestamp_features`` would name them. This is what the
            message "Mark a node or edge feature as 'is_creation_time' in the
            graph schema" asks for: mark the feature, then pass
            ``temporal=True``.
        edge_idxs: Keep beside every index entry the edge it stands for, so
            that ``SampleBatch`` names the sampled edges
            (``edge_sets[name].edge_idxs``; loaders gather edge features by
            them) and a seed may be both time-bounded and masked. False
            saves the memory (4 bytes per entry and direction walked on
            graphs below 2^32 edges) and a little time per draw; batches
            then carry ``edge_idxs=None``. Draws are the same either way.
        temporal_strategy: How a time-bounded sample picks among the edges
            up to the seed's time: "uniform" (uniformly at random, the
            default) or "last" (the ``hop_width`` most recent ones, as
            PyG's ``temporal_strategy="last"``; equal times in the index's
            order: ascending target node, then edge index). A masked edge
            is skipped and the next latest taken. Edge sets without
            timestamps are sampled uniformly; ``debug_sampling`` still takes
            the earliest ones. Needs timestamps.
        time_window: None, or an int >= 0: time-bounded samples follow only
            edges with ``seed_time - time_window <= time <= seed_time``
            (uniformly, or the latest, among them). Needs timestamps.
            "last" takes the latest edges of timestamped edge sets whatever
            ``edgeset_weight_features`` and ``replace`` say; "uniform"
            draws among the window's edges by weight, or with replacement,
            when they ask for it.
        edgeset_weight_features: Edge set name to the name of its float32
            or float64 edge feature holding one finite, non-negative weight
            per edge (as PyG's ``weight_attr`` and DGL's ``prob``):
            neighbours along those edge sets are drawn in proportion to
            their weight, each next pick among those not picked yet; a zero
            weight is never drawn, and a node whose candidate edges all
            weigh zero has no neighbours there. Time bounds, masks and both
            ``SampleBatch`` modes apply as to uniform draws;
            ``debug_sampling`` still takes the first neighbours, and
            ``SubGraph`` and ``RandomWalkNegativeSampling`` still walk
            uniformly. Weights of any magnitude are drawn in proportion,
            however far apart within one node's edges. The walked indexes
            of these edge sets keep edge indexes and 8 bytes of running
            weight sums per entry, and 8 bytes more per edge of a node
            whose edge weights lie so far apart (a positive one below
            2^-28 of their sum) that the sums cannot hold them.
        replace: Draw each node's ``hop_width`` neighbours independently
            (uniformly, or by weight), so that a neighbour may be drawn,
            and its edge listed, more than once (as PyG's and DGL's
            ``replace``). A ``hop_width`` of -1 still takes every
            neighbour once. The plan's ``with_replacement`` is another
            matter: it decides how sampled nodes are listed.

    Returns:
        The new ``Sampler``.

    Raises:
        TypeError: An input or a part of it has the wrong type or dtype;
            also a function, method or class given for ``graph``, ``plan``
            or ``schema`` (the message says what to call); a flag
            (``debug_sampling``, ``temporal``, ``edge_idxs``, ``replace``)
            that is not a bool, or a feature map that is not a dict.
        ValueError: The inputs disagree with each other or with the schema,
            a node index is out of bounds, a name is unknown, ``temporal``
            finds no marked feature, or options exclude each other; an
            unknown ``temporal_strategy``, a negative ``time_window``, or
            either given to a sampler without timestamps; also
            ``num_threads`` negative or more threads than the process can
            start, and ``seed`` of 2**63 or more.
    """
    _check_input_kinds(graph, plan, schema)
    debug_sampling = checks.check_flag("debug_sampling", debug_sampling)
    temporal = checks.check_flag("temporal", temporal)
    edge_idxs = checks.check_flag("edge_idxs", edge_idxs)
    replace = checks.check_flag("replace", replace)
    edgeset_timestamp_features = checks.check_feature_map("edgeset_timestamp_features",
                                                          edgeset_timestamp_features)
    weight_features = checks.check_feature_map("edgeset_weight_features",
                                               edgeset_weight_features)
    ends = checks.read_schema_ends(schema)
    walked = checks.check_plan_names(plan, ends)
    checks.check_plan_edges(plan, ends)
    checks.check_name(edgeset_to_mask, ends.edge_sets, f"edgeset_to_mask '{edgeset_to_mask}'",
                      "edge set")
    timestamp_features = _timestamp_features(schema, ends, edgeset_timestamp_features, temporal)
    time_window = _check_temporal_options(temporal_strategy, time_window,
                                          bool(timestamp_features))
    if edgeset_to_mask is not None and timestamp_features and not edge_idxs:
        raise ValueError(
            "edgeset_to_mask and timestamps exclude each other: a sampler either bounds samples "
            "by time or masks an edge per seed, not both, when built with edge_idxs=False (a masked "
            "edge set's index then keeps each edge's column where a timestamped one keeps its "
            "time). Build it with edge_idxs=True to do both, or pass a supervision edge's time "
            "minus one as the seed's timestamp to keep it out of a temporal sample")
    num_nodes = checks.check_graph(graph, ends, timestamp_features)
    checks.check_weight_features(graph, ends, weight_features)
    num_threads, seed = threads_and_seed(num_threads, seed)
    native = _ext.CreateSampler(
        _with_node_counts(graph, num_nodes), plan, debug_sampling, num_threads,
        seed, schema, edgeset_to_mask=edgeset_to_mask,
        edgeset_timestamp_features=timestamp_features, edge_idxs=edge_idxs,
        temporal_strategy=temporal_strategy, time_window=time_window,
        edgeset_weight_features=weight_features, replace=replace)
    root = plan.root.nodeset
    settings = checks.SamplingSettings(
        root_nodeset=root,
        num_root_nodes=num_nodes[root],
        timestamped_edgesets=tuple(timestamp_features),
        walked_timestamped_edgesets=tuple(n for n in timestamp_features if n in walked),
        edgeset_to_mask=edgeset_to_mask,
        num_masked_edges=(0 if edgeset_to_mask is None
                          else graph.edge_sets[edgeset_to_mask].adjacency.shape[1]),
        edgeset_names=tuple(ends.edge_sets),
        timestamp_features=dict(timestamp_features),
        edge_idxs=edge_idxs,
        temporal_strategy=temporal_strategy,
        time_window=time_window,
        weighted_edgesets=tuple(sorted(weight_features)),
        replace=replace)
    return Sampler(native, settings)


# create_sampler's positional inputs, each with the attributes that an
# object of its kind has (the schema's are read by checks.read_schema_ends)
# and the kind as a message names it.
_INPUTS = (("graph", ("node_sets", "edge_sets"), "an InMemoryGraph"),
           ("plan", ("root",), "a SamplingPlan"),
           ("schema", ("node_sets",), "a GraphSchema"))


def _check_input_kinds(graph: Any, plan: Any, schema: Any) -> None:
    """Refuses what cannot be a graph, plan or schema before anything is
    read: a function, method or class where one belongs (a dataset's
    ``graph`` for ``graph()``), named with the call that was meant; then a
    graph or plan without the attributes of one, as
    ``checks.read_schema_ends`` refuses such a schema."""
    values = {"graph": graph, "plan": plan, "schema": schema}
    uncalled = [name for name, attributes, _ in _INPUTS
                if inspect.isclass(values[name])
                or callable(values[name]) and not hasattr(values[name], attributes[0])]
    if uncalled:
        raise TypeError(_call_them(uncalled, values))
    for name, attributes, kind in _INPUTS[:2]:
        for attribute in attributes:
            if not hasattr(values[name], attribute):
                raise TypeError(f"{name} has no attribute {attribute}; it must be {kind}")


def _call_them(uncalled: list[str], values: dict[str, Any]) -> str:
    """The message for inputs that are callables: what each one is, and the
    ``create_sampler`` call with each of them called. A method's object is
    named by a letter (``d``), which the message then says it stands for."""
    objects: dict[Any, tuple[str, str]] = {}  # a method's object -> (letter, its type)
    what, calls = [], {}
    for name in uncalled:
        value = values[name]
        function = getattr(value, "__name__", None)
        qualname = getattr(value, "__qualname__", function) or ""
        if inspect.isclass(value):
            what.append(f"the class {value.__name__}")
            calls[name] = f"{value.__name__}(...)"
            continue
        if inspect.ismethod(value) and not inspect.isclass(value.__self__):
            key, owner = id(value.__self__), type(value.__self__).__name__
        elif "." in qualname and "<" not in qualname:  # a method taken from its class
            key = owner = qualname.rpartition(".")[0]
        else:
            key = owner = None
        if owner is not None:
            letter, owner = objects.setdefault(key, ("def"[len(objects)], owner))
            what.append(f"the method {owner}.{function}")
            calls[name] = f"{letter}.{function}()"
        elif function is not None and function != "<lambda>":
            what.append(f"the function {function}")
            calls[name] = f"{function}()"
        else:
            what.append(f"a {'lambda' if function else type(value).__name__}")
            calls[name] = f"{name}()"
    clauses = [f"{uncalled[0]} is {what[0]}"] + [f"{n} {w}" for n, w in zip(uncalled[1:],
                                                                           what[1:])]
    arguments = ", ".join(calls.get(name, name) for name, _, _ in _INPUTS)
    text = (f"{_and(clauses)}; call {'it' if len(uncalled) == 1 else 'them'}: "
            f"create_sampler({arguments})")
    if objects:
        (letter, owner), *others = objects.values()
        text += " where " + _and([f"{letter} is the {owner}"] +
                                 [f"{letter} the {owner}" for letter, owner in others])
    return text


def _and(items: list[str]) -> str:
    """``a``, ``a and b``, ``a, b and c``."""
    return items[0] if len(items) == 1 else ", ".join(items[:-1]) + " and " + items[-1]


_TEMPORAL_STRATEGIES = ("uniform", "last")


def _check_temporal_options(strategy: Any, window: Any, temporal: bool) -> Optional[int]:
    """Checks ``temporal_strategy`` and ``time_window`` as ``CreateSampler``
    does, before anything is read, and gives the window as an int (NumPy
    integers accepted)."""
    if not isinstance(strategy, str):
        raise TypeError(f"temporal_strategy must be a str, not {type(strategy).__name__}: pass "
                        "'uniform' or 'last'")
    if strategy not in _TEMPORAL_STRATEGIES:
        raise ValueError(f"temporal_strategy '{strategy}' is not a temporal strategy: pass "
                         "'uniform' (uniformly among the edges up to the seed's time) or 'last' "
                         "(the most recent of them)")
    if window is not None:
        if isinstance(window, bool) or not isinstance(window, (int, np.integer)):
            raise TypeError(f"time_window must be an int or None, not {type(window).__name__}: "
                            "pass a number of time units in the timestamps' own unit")
        window = int(window)
        if window < 0:
            raise ValueError(f"time_window = {window} is negative: pass a window of 0 or more "
                             "(the edges with seed_time - time_window <= time <= seed_time are "
                             "followed), or None for no window")
        if window >= 2**63:
            raise ValueError(f"time_window = {window} does not fit a signed 64-bit int: pass a "
                             "smaller window, or None for no window")
    if not temporal:
        fix = ("needs a sampler that bounds samples by time: build it with "
               "edgeset_timestamp_features or temporal=True, or leave ")
        if strategy != "uniform":
            raise ValueError(f"temporal_strategy='{strategy}' {fix}temporal_strategy='uniform'")
        if window is not None:
            raise ValueError(f"time_window={window} {fix}time_window=None")
    return window


def _weights_and_replace_text(settings: checks.SamplingSettings) -> str:
    """The part of a sampler's repr on weights and replacement; empty for
    uniform draws without replacement."""
    text = ""
    if settings.weighted_edgesets:
        text += f" weighted_edgesets={settings.weighted_edgesets!r}"
    if settings.replace:
        text += " replace=True"
    return text


def _timestamp_features(schema: Any, ends: checks.SchemaEnds,
                        edgeset_timestamp_features: dict[str, str],
                        temporal: bool) -> dict[str, str]:
    """The edge set -> timestamp feature map the native build takes."""
    if temporal:
        if edgeset_timestamp_features:
            raise ValueError("temporal=True takes the timestamp features from the schema: pass "
                             "it or edgeset_timestamp_features, not both")
        return checks.creation_time_features(schema)
    for name in edgeset_timestamp_features:
        checks.check_name(name, ends.edge_sets, f"edgeset_timestamp_features key '{name}'",
                          "edge set")
    return edgeset_timestamp_features


def _with_node_counts(graph: Any, num_nodes: dict[str, int]) -> Any:
    """``graph`` with its node counts as the ints the checks made of them, so
    that NumPy integers reach the native reader as ints. Shares every array
    and edge set with ``graph``."""
    node_sets = getattr(graph, "node_sets", None)
    if not isinstance(node_sets, dict) or not hasattr(graph, "edge_sets"):
        return graph
    converted = {name: InMemoryNodeSet(count, getattr(node_sets[name], "features", {}))
                 for name, count in num_nodes.items()}
    return InMemoryGraph({**node_sets, **converted}, graph.edge_sets)


def _all_or_none(values: list, name: str) -> Optional[list]:
    """``values`` for the native SampleBatches, which takes each per-batch
    argument for all batches or for none."""
    given = [value is not None for value in values]
    if all(given):
        return values
    if not any(given):
        return None
    raise ValueError(f"{name}: give an entry for every batch or for none (batch "
                     f"{given.index(False)} has none)")


def threads_and_seed(num_threads: Any, seed: Any) -> tuple[int, int]:
    """``num_threads`` and ``seed`` as the native calls take them: None
    threads become one per CPU, any negative seed -1 (a seed drawn from the
    system); NumPy integers are accepted.

    Raises:
        TypeError: Either is not an int (bools are refused).
        ValueError: ``num_threads`` is negative or past the int range of
            the native pool, or ``seed`` is 2**63 or more.
    """
    if num_threads is None:
        num_threads = os.cpu_count() or 0
    for name, value in (("num_threads", num_threads), ("seed", seed)):
        if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
            raise TypeError(f"{name} must be an int, not {type(value).__name__}")
    num_threads, seed = int(num_threads), int(seed)
    if num_threads < 0:
        raise ValueError(f"num_threads = {num_threads} is negative: pass 0 to run every task on "
                         "the calling thread, or None for one thread per CPU")
    if num_threads > _MAX_THREADS:
        raise ValueError(f"num_threads = {num_threads} is more than {_MAX_THREADS}: pass None "
                         "for one thread per CPU, as fast as sampling gets")
    if seed >= 2**63:
        raise ValueError(f"seed = {seed} does not fit a signed 64-bit int: pass a seed below "
                         "2**63 (or a negative one for a seed drawn from the system)")
    return num_threads, max(seed, -1)


# The native pools count their threads in a C int.
_MAX_THREADS = 2**31 - 1
