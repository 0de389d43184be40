"""Batches of seed nodes for node-level tasks.

    loader = NodeLoader(sampler, "paper", train_papers, batch_size=512, shuffle=True,
                        seed=0, features=FeatureGatherer.from_graph(graph))
    for epoch in range(3):
        for batch in loader:              # NodeBatch, sampled ahead of time
            data = batch.to_pyg()         # or batch.batch's NumPy arrays
"""

from __future__ import annotations

import dataclasses
from typing import Any, Callable, Optional

import numpy as np

from vorl import checks
from vorl.loader.base import BatchLoader, batches_in_flight, takes_keys
from vorl.loader.budget import call_threads, raise_if_cancelled
from vorl.loader.features import FeatureGatherer
from vorl.loader.schedule import SeedSchedule
from vorl.src.sampling.sampled_batch import SampledBatch

__all__ = ["NodeBatch", "NodeLoader", "check_root", "earliest_time", "sample_batch",
           "seed_positions"]


@dataclasses.dataclass
class NodeBatch:
    """One batch of a ``NodeLoader``.

    Attributes:
        batch: The sampled neighbourhoods, features gathered.
        node_set: The seeds' node set (the sampler's root).
        seed_idxs: int64 [num_seeds], the seeds' node indexes in the graph.
        seed_positions: int64 [num_seeds], where each seed is in
            ``batch.node_sets[node_set].node_idxs``: model outputs at these
            rows are the predictions for the seeds, in seed order.
        seed_timestamps: int64 [num_seeds] or None, as given to the loader.
        batch_time: A shared batch's one time bound (the earliest of
            ``seed_timestamps``), or None.
    """

    batch: SampledBatch
    node_set: str
    seed_idxs: np.ndarray
    seed_positions: np.ndarray
    seed_timestamps: Optional[np.ndarray] = None
    batch_time: Optional[int] = None

    @property
    def num_seeds(self) -> int:
        return self.batch.num_seeds

    def to_pyg(self) -> Any:
        """The batch as ``torch_geometric.data.HeteroData`` (see
        ``vorl.interop.pyg.to_pyg``), the seeds first in ``node_set`` in
        seed order, so that ``out[:batch_size]`` and ``y[:batch_size]`` are
        the seeds' (``data[node_set].batch_size``, ``seed_index``). A
        per-seed batch's ``node_set`` rows are reordered for it (copies;
        ``seed_positions`` indexes ``self.batch``, not the HeteroData)."""
        from vorl.interop.pyg import to_pyg
        return to_pyg(self.batch, node_set=self.node_set, seed_positions=self.seed_positions)


def sample_batch(sampler: Any, seeds: np.ndarray, seed_timestamps: Optional[np.ndarray] = None,
                 masked_edge_idxs: Optional[np.ndarray] = None, shared: bool = False,
                 batch_time: Optional[int] = None, expand_once: bool = False,
                 key: Optional[int] = None) -> SampledBatch:
    """``sampler.SampleBatch``, keyed by ``key`` and on as many threads as
    this thread's budget allows (``budget.call_threads``) when the sampler
    takes keys; ``shared`` (and a shared batch's ``batch_time`` and
    ``expand_once``) passed only when set, so that per-seed sampling works
    with any sampler that has the method."""
    raise_if_cancelled()
    options: dict[str, Any] = {}
    if shared or batch_time is not None:
        options["shared"] = True
    if batch_time is not None:
        options["batch_time"] = batch_time
    if expand_once:
        options["expand_once"] = True
    if takes_keys(sampler):
        options.update(key=key, num_threads=call_threads())
    return sampler.SampleBatch(seeds, seed_timestamps, masked_edge_idxs, **options)


def earliest_time(times: Optional[np.ndarray]) -> Optional[int]:
    """The one time that bounds a shared batch of seeds with these times:
    the earliest, so that no seed sees an edge later than its own time
    (later seeds see less than they would alone). None without times."""
    return None if times is None or not len(times) else int(times.min())


def check_shared_times(sampler: Any, times: Optional[np.ndarray], argument: str) -> None:
    """Checks, for a loader in shared mode, that ``argument`` (the seeds'
    times) is given exactly when the sampler bounds its walk by time.

    Raises:
        ValueError: Times for a sampler without timestamps, or none for a
            sampler whose plan walks timestamped edge sets.
    """
    settings = _sampler_settings(sampler)
    if settings is None:
        return
    if times is not None and not settings.timestamped_edgesets:
        raise ValueError(f"{argument} given, but the sampler does not bound samples by time: "
                         "build it with edgeset_timestamp_features or temporal=True, or leave "
                         f"{argument} out")
    if times is None and settings.walked_timestamped_edgesets:
        names = ", ".join(f"'{n}'" for n in settings.walked_timestamped_edgesets)
        raise ValueError(f"the sampler follows timestamped edge sets ({names}) only up to a "
                         f"time: pass {argument} (a shared batch is bounded by the earliest "
                         "time of its seeds), or sample per seed (shared=False)")


def seed_positions(batch: SampledBatch, node_set: str, seeds: np.ndarray,
                   first: int = 0) -> np.ndarray:
    """Positions in ``batch.node_sets[node_set]`` of the seeds ``first``,
    ``first + 1``, ... of the ``SampleBatch`` call that made ``batch``,
    checked against their node indexes ``seeds``.

    Raises:
        ValueError: ``node_set`` is not the root of the sampler's plan.
    """
    nodes = batch.node_sets[node_set]
    if nodes.seed_offsets is not None:
        positions = nodes.seed_offsets[first:first + len(seeds)]
    else:
        positions = np.arange(first, first + len(seeds), dtype=np.int64)
    in_range = len(positions) == len(seeds) and (
        len(seeds) == 0 or 0 <= positions.min() and positions.max() < len(nodes.node_idxs))
    if not in_range or not np.array_equal(nodes.node_idxs[positions], seeds):
        raise ValueError(f"the seeds are not where the root of the plan puts them in node set "
                         f"'{node_set}': is '{node_set}' the root node set of the sampler's plan?")
    return positions


def _sampler_settings(sampler: Any) -> Optional[checks.SamplingSettings]:
    """What ``sampler`` was built with, when it says: a ``vorl.Sampler``
    (or anything forwarding to one) and a native sampler do."""
    settings = getattr(sampler, "settings", None)
    if isinstance(settings, checks.SamplingSettings):
        return settings
    native_settings = getattr(sampler, "_settings", None)
    return checks.SamplingSettings(**native_settings()) if callable(native_settings) else None


def check_root(sampler: Any, node_set: Any, argument: str,
               sampler_name: str = "sampler") -> SampledBatch:
    """Checks that ``node_set`` is the root node set of ``sampler``'s plan,
    where its seeds must be; returns the sampler's empty batch, which names
    every node set and edge set.

    A sampler that does not say its root (not a ``vorl.Sampler``) is only
    checked to have the node set; ``seed_positions`` catches the rest when
    a batch is made.

    Raises:
        TypeError: ``node_set`` is not a str.
        ValueError: The sampler has no such node set, or its plan is rooted
            elsewhere; the message names ``argument`` and ``sampler_name``.
    """
    if not isinstance(node_set, str):
        raise TypeError(f"{argument} = {node_set!r} must be the name (a str) of a node set")
    empty = sampler.SampleBatch(np.zeros(0, np.int64))
    checks.check_name(node_set, empty.node_sets, f"{argument} '{node_set}'", "node set")
    settings = _sampler_settings(sampler)
    if settings is not None and settings.root_nodeset != node_set:
        raise ValueError(f"{argument} '{node_set}' is not the root of the {sampler_name}'s plan, "
                         f"'{settings.root_nodeset}': the {sampler_name} takes seeds of node set "
                         f"'{settings.root_nodeset}' only; use a {sampler_name} whose plan is "
                         f"rooted at '{node_set}'")
    return empty


def check_features(features: Any, empty: SampledBatch) -> None:
    """Checks that a ``FeatureGatherer`` names node sets of the sampler
    (other callables are left alone)."""
    if isinstance(features, FeatureGatherer):
        features.check_node_sets(empty.node_sets)


class NodeLoader(BatchLoader):
    """Iterates over batches of seed nodes, sampling ahead on a thread.

    Each batch is ``sampler.SampleBatch`` of the batch's seeds (per-seed
    neighbourhoods, or with ``shared=True`` one neighbourhood for the whole
    batch), then ``features`` applied to it, then ``transform``, all on one
    thread, up to ``num_threads`` batches at once; it is handed out as a
    ``NodeBatch`` (or whatever ``transform`` returns), in batch order.
    Passes, epochs, resuming and sharding over ranks are those of
    ``BatchLoader`` and ``SeedSchedule``.

    Batch j of an epoch is keyed by (``seed``, epoch, j) (``BatchLoader``),
    so with the sampler's seed and ``seed`` fixed, every run gives the same
    batches, neighbourhoods included, whatever ``num_threads``,
    ``prefetch`` and world size, and a run resumed from ``state_dict``
    goes on exactly as the saved one would have. (A sampler that takes no
    keys is sampled one batch at a time, from its generator in batch order.)

    Args:
        sampler: A ``Sampler`` whose plan is rooted at ``node_set``.
        node_set: Node set of the seeds.
        seeds: int64 node indexes of the seeds.
        seed_timestamps: Optional int64 timestamp per seed: a per-seed
            neighbourhood follows no edge later than its seed's time; a
            shared one (``shared=True``) none later than the earliest
            time among the batch's seeds, so that no seed sees an edge
            after its own time. Sorting the seeds by time (and not
            shuffling) keeps each batch's times close together. Needed
            in shared mode when the plan walks timestamped edge sets.
        batch_size: Seeds per batch.
        shuffle: New seed order every epoch, from ``seed``.
        seed: Seed of the shuffle; every rank must use the same one.
        drop_last: Drop the seeds that do not fill a batch on every rank.
        shared: Sample each batch as one shared neighbourhood.
        features: Called on each ``SampledBatch``, e.g. a ``FeatureGatherer``.
        transform: Called on each ``NodeBatch``; its result is handed out.
        prefetch: Batches kept ready beyond those being made; 0 makes
            each batch on the iterating thread when it is asked for, on all
            of the sampler's threads.
        num_threads: Batches made at once, each on one thread, so that
            the loader keeps at most this many cores busy besides the
            iterating thread, and at most ``num_threads + prefetch``
            batches in memory; None: the sampler's thread count.
        rank: This process's shard (of ``world_size``); see
            ``distributed_rank``.
        world_size: The number of shards; see ``distributed_rank``.

    Raises:
        ValueError: Arguments that do not fit together (lengths, batch size,
            rank, timestamps in shared mode for a sampler without them or
            none for one with them), a ``node_set`` that is not the
            root of the sampler's plan, or a ``FeatureGatherer`` naming a node
            set the sampler lacks.
        TypeError: ``batch_size``, ``seed`` or ``prefetch`` is not an integer.
    """

    def __init__(self, sampler: Any, node_set: str, seeds: Any, *,
                 seed_timestamps: Any = None, batch_size: int = 512, shuffle: bool = False,
                 seed: Optional[int] = None, drop_last: bool = False, shared: bool = False,
                 features: Optional[Callable[[SampledBatch], SampledBatch]] = None,
                 transform: Optional[Callable[[NodeBatch], Any]] = None, prefetch: int = 2,
                 num_threads: Optional[int] = None, rank: Optional[int] = None,
                 world_size: Optional[int] = None) -> None:
        shared = checks.check_flag("shared", shared)
        empty = check_root(sampler, node_set, "node_set")
        check_features(features, empty)
        self.sampler = sampler
        self.node_set = node_set
        self.seeds = _int64_vector(seeds, "seeds")
        self.seed_timestamps = (None if seed_timestamps is None
                                else _int64_vector(seed_timestamps, "seed_timestamps"))
        if self.seed_timestamps is not None and len(self.seed_timestamps) != len(self.seeds):
            raise ValueError(f"seed_timestamps has {len(self.seed_timestamps)} entries for "
                             f"{len(self.seeds)} seeds")
        if shared:
            check_shared_times(sampler, self.seed_timestamps, "seed_timestamps")
        self.shared = shared
        self.features = features
        self.transform = transform
        super().__init__(SeedSchedule(len(self.seeds), batch_size, shuffle=shuffle, seed=seed,
                                      drop_last=drop_last, rank=rank, world_size=world_size),
                         prefetch, batches_in_flight(num_threads, sampler))

    def _make_batch(self, epoch: int, i: int, positions: np.ndarray) -> tuple:
        seeds = self.seeds[positions]
        timestamps = None if self.seed_timestamps is None else self.seed_timestamps[positions]
        if self.shared:
            batch_time = earliest_time(timestamps)
            batch = sample_batch(self.sampler, seeds, shared=True, batch_time=batch_time,
                                 key=self._key(epoch, i))
        else:
            batch_time = None
            batch = sample_batch(self.sampler, seeds, timestamps, key=self._key(epoch, i))
        return batch, seeds, timestamps, batch_time

    def _finish(self, made: tuple) -> Any:
        batch, seeds, timestamps, batch_time = made
        if self.features is not None:
            batch = self.features(batch)
        node_batch = NodeBatch(batch, self.node_set, seeds,
                               seed_positions(batch, self.node_set, seeds), timestamps,
                               batch_time)
        return node_batch if self.transform is None else self.transform(node_batch)

    def __repr__(self) -> str:
        mode = "shared" if self.shared else "per-seed"
        return (f"NodeLoader(node_set={self.node_set!r}, {mode}, {self.schedule!r}, "
                f"prefetch={self.prefetch}, num_threads={self.num_threads})")


def _int64_vector(values: Any, name: str) -> np.ndarray:
    array = checks.index_array(values)
    if array.ndim != 1 or array.dtype.kind not in "iu":
        raise ValueError(f"{name} must be a one-dimensional integer array, got {array.dtype} "
                         f"of shape {array.shape}")
    return checks.as_int64(name, array)
