"""Batches of supervision edges for link prediction on one edge set.

For a batch of edges (source s, target t) of the edge set, the loader
samples the neighbourhood of every s and every t, and of ``k`` negative
targets per source, each without the supervision edge itself, so that a
model cannot read the label off its input:

* masked: the sampler was created with ``edgeset_to_mask`` set to this edge
  set, and each seed of the batch masks its supervision edge
  (``masked_edge_idxs``); or
* time-bounded: each seed only sees edges strictly older than its edge
  (``seed_timestamps`` = edge time - 1, since the bound includes equal
  times), which leaves out the edge and everything after it; or
* both (a sampler built with ``edgeset_to_mask`` and timestamps, which
  needs ``edge_idxs=True``): each seed sees the edges up to its edge's
  time, equal times included, except its edge itself.

Negatives come from a strategy object: ``UniformNegatives`` (uniform over
the target node set), ``RandomWalkNegatives`` (hard negatives that random
walks from the source reach often, ``Sampler.RandomWalkNegativeSampling``)
or ``MixedNegatives`` (some of each, side by side).
Whatever the strategy, a negative is never a target the source is linked
to in the edge set, nor the source itself: such draws are replaced by
uniform ones.

    loader = LinkLoader(sampler, graph, "cites", mask_edges=True,
                        negatives=RandomWalkNegatives(5), batch_size=256, seed=0)
    for batch in loader:                        # LinkBatch
        scores = model(batch)[batch.edge_label_index]
"""

from __future__ import annotations

import dataclasses
from typing import Any, Callable, Optional

import numpy as np

from vorl import checks
from vorl.loader.base import BatchLoader, batches_in_flight, takes_keys
from vorl.loader.budget import call_threads
from vorl.loader.node_loader import (_int64_vector, _sampler_settings, check_features, check_root,
                                     check_shared_times, earliest_time, sample_batch,
                                     seed_positions)
from vorl.loader.schedule import SeedSchedule, check_count
from vorl.src.sampling.sampled_batch import BatchEdgeSet, BatchNodeSet, SampledBatch

__all__ = ["LinkBatch", "LinkLoader", "UniformNegatives", "RandomWalkNegatives", "MixedNegatives",
           "LinkedPairs"]

# Rounds of redrawing negatives that hit a linked target before giving up.
_MAX_REDRAWS = 100


@dataclasses.dataclass
class NegativeContext:
    """What a negative strategy may use.

    Attributes:
        sampler: The sampler rooted at the source node set.
        edgeset_idx: The edge set's index in the sampler.
        num_target_nodes: Size of the target node set.
    """

    sampler: Any
    edgeset_idx: int
    num_target_nodes: int


class UniformNegatives:
    """``num_negatives`` targets per source, uniform over the target node set."""

    def __init__(self, num_negatives: int) -> None:
        self.num_negatives = check_count("num_negatives", num_negatives, minimum=0)

    def draw(self, context: NegativeContext, sources: np.ndarray,
             rng: np.random.Generator) -> np.ndarray:
        return rng.integers(0, context.num_target_nodes, (len(sources), self.num_negatives),
                            dtype=np.int64)

    def __repr__(self) -> str:
        return f"UniformNegatives({self.num_negatives})"


class RandomWalkNegatives:
    """``num_negatives`` hard negatives per source from ``num_walks`` random
    walks along the sampler's plan (the plan must walk the edge set forward);
    the sampler fills up with uniform draws when the walks find too few."""

    def __init__(self, num_negatives: int, num_walks: int = 32) -> None:
        self.num_negatives = check_count("num_negatives", num_negatives, minimum=0)
        # No walk finds nothing, and every negative would silently be uniform.
        self.num_walks = check_count("num_walks", num_walks, minimum=1)

    def draw(self, context: NegativeContext, sources: np.ndarray,
             rng: np.random.Generator) -> np.ndarray:
        # Keyed by the batch's generator, so that the walks repeat with the
        # batch whatever else runs on the sampler.
        options = ({"key": int(rng.integers(2**63)), "num_threads": call_threads()}
                   if takes_keys(context.sampler) else {})
        return context.sampler.RandomWalkNegativeSampling(sources, context.edgeset_idx,
                                                          self.num_walks, self.num_negatives,
                                                          **options)

    def __repr__(self) -> str:
        return f"RandomWalkNegatives({self.num_negatives}, num_walks={self.num_walks})"


class MixedNegatives:
    """Several strategies' negatives side by side: per source, the columns of
    the first strategy, then those of the next, and so on. Mixing hard
    negatives with uniform ones keeps the easy cases a model must also rank
    right: ``MixedNegatives(RandomWalkNegatives(1), UniformNegatives(2))``.
    """

    def __init__(self, *strategies: Any) -> None:
        if not strategies:
            raise ValueError("MixedNegatives needs at least one strategy, e.g. "
                             "MixedNegatives(RandomWalkNegatives(1), UniformNegatives(2))")
        self.strategies = strategies
        self.num_negatives = sum(strategy.num_negatives for strategy in strategies)

    def draw(self, context: NegativeContext, sources: np.ndarray,
             rng: np.random.Generator) -> np.ndarray:
        return np.concatenate([np.asarray(strategy.draw(context, sources, rng), dtype=np.int64)
                               .reshape(len(sources), strategy.num_negatives)
                               for strategy in self.strategies], axis=1)

    def __repr__(self) -> str:
        return f"MixedNegatives({', '.join(repr(s) for s in self.strategies)})"


class LinkedPairs:
    """Which (source, target) pairs an edge set links: a sorted array of
    pair keys, searched in bulk.

    Args:
        adjacency: (2, E) int64 edges.
        num_targets: Size of the target node set.
    """

    def __init__(self, adjacency: np.ndarray, num_targets: int) -> None:
        num_sources = int(adjacency[0].max()) + 1 if adjacency.shape[1] else 0
        if num_sources * max(num_targets, 1) >= 2**63:
            raise ValueError("the edge set's node sets are too large to key pairs by int64")
        self.num_targets = num_targets
        self.keys = np.unique(adjacency[0] * num_targets + adjacency[1])

    def contains(self, sources: np.ndarray, targets: np.ndarray) -> np.ndarray:
        """Bool array: is sources[i] linked to targets[i] (broadcasting)."""
        keys = np.asarray(sources) * self.num_targets + np.asarray(targets)
        found = np.searchsorted(self.keys, keys)
        found[found == len(self.keys)] = 0
        return (self.keys[found] == keys) if len(self.keys) else np.zeros(keys.shape, bool)


@dataclasses.dataclass
class LinkBatch:
    """One batch of a ``LinkLoader``: B supervision edges, k negatives each.

    Positions index the batch's node sets: sources into
    ``batch.node_sets[source_node_set].node_idxs``, targets and negatives
    into ``batch.node_sets[target_node_set].node_idxs``.

    Attributes:
        batch: The sampled neighbourhoods of all sources, targets and
            negatives (in that seed order), features gathered.
        edge_set, source_node_set, target_node_set: The edge type.
        edge_idxs: int64 [B], the supervision edges' columns in the edge set.
        source_positions: int64 [B].
        target_positions: int64 [B].
        negative_positions: int64 [B, k], the negatives of each source.
        negative_idxs: int64 [B, k], the negatives' node indexes.
        edge_times: int64 [B], the edges' times when time-bounded, else None.
    """

    batch: SampledBatch
    edge_set: str
    source_node_set: str
    target_node_set: str
    edge_idxs: np.ndarray
    source_positions: np.ndarray
    target_positions: np.ndarray
    negative_positions: np.ndarray
    negative_idxs: np.ndarray
    edge_times: Optional[np.ndarray] = None

    @property
    def edge_label_index(self) -> np.ndarray:
        """int64 [2, B * (1 + k)]: the B positive pairs, then the negative
        pairs source by source, as (source position, target position)."""
        k = self.negative_positions.shape[1]
        sources = np.concatenate([self.source_positions, np.repeat(self.source_positions, k)])
        targets = np.concatenate([self.target_positions, self.negative_positions.ravel()])
        return np.stack([sources, targets])

    @property
    def edge_label(self) -> np.ndarray:
        """float32 [B * (1 + k)]: 1 for the positives, 0 for the negatives."""
        labels = np.zeros(self.negative_positions.size + len(self.source_positions), np.float32)
        labels[:len(self.source_positions)] = 1
        return labels

    @property
    def edge_label_time(self) -> Optional[np.ndarray]:
        """int64 [B * (1 + k)]: the time of each pair of ``edge_label_index``
        (a negative pair takes its positive's), or None without times."""
        if self.edge_times is None:
            return None
        k = self.negative_positions.shape[1]
        return np.concatenate([self.edge_times, np.repeat(self.edge_times, k)])

    def to_pyg(self) -> Any:
        """The batch as ``torch_geometric.data.HeteroData`` (see
        ``vorl.interop.pyg.to_pyg``), with ``edge_label_index``,
        ``edge_label``, ``edge_label_time`` (when the loader has times) and
        ``input_id`` (the supervision edges' columns, ``edge_idxs``) on the
        edge type (source, edge set, target), as PyG's link loaders give
        them."""
        from vorl.interop.pyg import to_pyg
        from vorl.interop.torch import as_tensor
        data = to_pyg(self.batch)
        store = data[self.source_node_set, self.edge_set, self.target_node_set]
        store.edge_label_index = as_tensor(self.edge_label_index)
        store.edge_label = as_tensor(self.edge_label)
        if self.edge_times is not None:
            store.edge_label_time = as_tensor(self.edge_label_time)
        store.input_id = as_tensor(np.asarray(self.edge_idxs, dtype=np.int64))
        return data


@dataclasses.dataclass
class _EdgeLimits:
    """The time bound and masked edge of each supervision edge of a batch
    (either may be None), to repeat for every seed sampled for the edge."""

    timestamps: Optional[np.ndarray]
    edges: Optional[np.ndarray]

    def per_seed(self, copies: int,
                 num_negatives: int) -> tuple[Optional[np.ndarray], Optional[np.ndarray]]:
        """(seed_timestamps, masked_edge_idxs) for ``copies`` seeds per edge
        in blocks (e.g. sources, then targets), then ``num_negatives`` seeds
        per edge, edge by edge."""
        def repeat(values: Optional[np.ndarray]) -> Optional[np.ndarray]:
            if values is None:
                return None
            return np.concatenate([values] * copies + [np.repeat(values, num_negatives)])

        return repeat(self.timestamps), repeat(self.edges)


class LinkLoader(BatchLoader):
    """Iterates over batches of supervision edges (module docstring).

    Args:
        sampler: A ``Sampler`` whose plan is rooted at the edge set's source
            node set.
        graph: The graph the sampler was built from (for the edge set's
            adjacency and node counts).
        edge_set: The edge set to predict links of.
        edge_idxs: Columns of the edge set to supervise; None takes all.
        mask_edges: Mask each seed's supervision edge; the sampler (and
            ``target_sampler``) must have been created with
            ``edgeset_to_mask=edge_set``.
        edge_times: int64 time of every edge of the edge set (one per
            column): bound each seed by its edge's time minus one, or, with
            ``mask_edges``, by its edge's time (the edge itself masked).
            They must be the times the sampler bounds the edge set by (its
            timestamp feature, in its unit).
        negatives: A negative strategy, or None for positives only.
        target_sampler: For an edge set between two node sets: a sampler
            rooted at the target node set (built alike), which samples the
            targets and negatives. Not needed when both ends are one node set.
        batch_size: As for ``NodeLoader``; batches are of supervision
            edges.
        shuffle: As for ``NodeLoader``.
        seed: As for ``NodeLoader``.
        drop_last: As for ``NodeLoader``.
        prefetch: As for ``NodeLoader``.
        rank: As for ``NodeLoader``.
        world_size: As for ``NodeLoader``.
        shared: Sample each batch as one shared neighbourhood; allowed only
            without masking, and with one sampler. With ``edge_times`` the
            batch is bounded by its earliest supervision edge's time minus
            one, which leaves out every supervision edge of the batch (and
            more, for the later ones).
        features: Called on each ``SampledBatch``, e.g. a ``FeatureGatherer``.
        transform: Called on each ``LinkBatch``; its result is handed out.

    Raises:
        ValueError: Arguments that do not fit together: an edge set the
            sampler lacks, a sampler (or target sampler) not rooted at the
            edge set's source (target) node set, ``edge_times`` that are not
            the sampler's times, a ``FeatureGatherer`` naming a node set the
            sampler lacks.
    """

    def __init__(self, sampler: Any, graph: Any, edge_set: str, *, edge_idxs: Any = None,
                 mask_edges: bool = False, edge_times: Any = None,
                 negatives: Optional[Any] = None, target_sampler: Optional[Any] = None,
                 batch_size: int = 256, shuffle: bool = False, seed: Optional[int] = None,
                 drop_last: bool = False, shared: bool = False,
                 features: Optional[Callable[[SampledBatch], SampledBatch]] = None,
                 transform: Optional[Callable[[LinkBatch], Any]] = None, prefetch: int = 2,
                 num_threads: Optional[int] = None, rank: Optional[int] = None,
                 world_size: Optional[int] = None) -> None:
        shared = checks.check_flag("shared", shared)
        mask_edges = checks.check_flag("mask_edges", mask_edges)
        if shared and mask_edges:
            raise ValueError("a shared neighbourhood cannot mask an edge per seed: sample per "
                             "seed (shared=False), or leave the edges out by time (edge_times)")
        # An empty call returns every edge set with its two node sets.
        empty = sampler.SampleBatch(np.zeros(0, np.int64))
        checks.check_name(edge_set, empty.edge_sets, f"edge_set '{edge_set}'", "edge set")
        if not isinstance(edge_set, str):
            raise TypeError(f"edge_set = {edge_set!r} must be the name (a str) of an edge set")
        ends = empty.edge_sets[edge_set]
        self.source_node_set, self.target_node_set = ends.source, ends.target
        same_node_set = self.source_node_set == self.target_node_set
        if not same_node_set and target_sampler is None:
            raise ValueError(f"edge set '{edge_set}' links '{self.source_node_set}' to "
                             f"'{self.target_node_set}': pass a target_sampler rooted at "
                             f"'{self.target_node_set}'")
        if shared and not same_node_set:
            raise ValueError("shared mode needs both ends of the edge set in one node set")
        check_root(sampler, self.source_node_set, f"edge set '{edge_set}': its source node set",
                   "sampler")
        if not same_node_set:
            check_root(target_sampler, self.target_node_set,
                       f"edge set '{edge_set}': its target node set", "target_sampler")
        check_features(features, empty)
        self.sampler = sampler
        self.target_sampler = None if same_node_set else target_sampler
        self.edge_set = edge_set
        self.adjacency = graph.edge_sets[edge_set].adjacency
        self.edge_idxs, self.edge_times = _supervision(self.adjacency.shape[1], edge_idxs,
                                                       edge_times)
        if self.edge_times is not None:
            for name, bounded in (("sampler", sampler), ("target_sampler", self.target_sampler)):
                if bounded is not None:
                    _check_edge_times(self.edge_times, bounded, name, graph, edge_set)
        if shared:
            check_shared_times(sampler, self.edge_times, "edge_times")
        self.mask_edges = mask_edges
        self.shared = shared
        self.negatives = negatives
        self.features = features
        self.transform = transform
        num_targets = graph.node_sets[self.target_node_set].num_nodes
        self.negative_context = NegativeContext(sampler, sampler.EdgesetNameToEdgesetIdx(edge_set),
                                                num_targets)
        self.linked = LinkedPairs(self.adjacency, num_targets) if negatives is not None else None
        super().__init__(SeedSchedule(len(self.edge_idxs), batch_size, shuffle=shuffle, seed=seed,
                                      drop_last=drop_last, rank=rank, world_size=world_size),
                         prefetch, batches_in_flight(num_threads, sampler,
                                                     *filter(None, [self.target_sampler])))

    def _make_batch(self, epoch: int, i: int, positions: np.ndarray) -> Any:
        edges = self.edge_idxs[positions]
        sources, targets = self.adjacency[0, edges], self.adjacency[1, edges]
        # Uniform draws depend only on the loader seed, the epoch and the
        # batch, counted over all ranks (as the batch's keys).
        schedule = self.schedule
        rng = np.random.default_rng([schedule.seed, epoch, i * schedule.world_size + schedule.rank])
        negatives = self._draw_negatives(sources, rng)
        times = None if self.edge_times is None else self.edge_times[edges]
        # Every seed of a supervision edge (its source, target and negatives)
        # is bounded by that edge's time, or masks that edge, or both: masked,
        # the edge itself is left out and its time's other edges stay in.
        bounds = None if times is None else times if self.mask_edges else times - 1
        limits = _EdgeLimits(bounds, edges if self.mask_edges else None)
        sample = self._sample_together if self.target_sampler is None else self._sample_apart
        keys = (self._key(epoch, i), self._key(epoch, i, part=1))
        return sample(sources, targets, negatives, limits, keys), edges, negatives, times

    def _finish(self, made: tuple) -> Any:
        (batch, source_positions, target_positions), edges, negatives, times = made
        if self.features is not None:
            batch = self.features(batch)
        num = len(edges)
        link_batch = LinkBatch(
            batch, self.edge_set, self.source_node_set, self.target_node_set, edges,
            source_positions, target_positions[:num],
            target_positions[num:].reshape(negatives.shape), negatives, times)
        return link_batch if self.transform is None else self.transform(link_batch)

    def _sample_together(self, sources: np.ndarray, targets: np.ndarray, negatives: np.ndarray,
                         limits: "_EdgeLimits", keys: tuple[int, int]
                         ) -> tuple[SampledBatch, np.ndarray, np.ndarray]:
        """One call for sources, targets and negatives, all in one node set,
        keyed by keys[0]."""
        seeds = np.concatenate([sources, targets, negatives.ravel()])
        if self.shared:
            batch = sample_batch(self.sampler, seeds, shared=True,
                                 batch_time=earliest_time(limits.timestamps), key=keys[0])
        else:
            batch = sample_batch(self.sampler, seeds, *limits.per_seed(2, negatives.shape[1]),
                                 key=keys[0])
        return (batch, seed_positions(batch, self.source_node_set, sources),
                seed_positions(batch, self.target_node_set, seeds[len(sources):],
                               first=len(sources)))

    def _sample_apart(self, sources: np.ndarray, targets: np.ndarray, negatives: np.ndarray,
                      limits: "_EdgeLimits", keys: tuple[int, int]
                      ) -> tuple[SampledBatch, np.ndarray, np.ndarray]:
        """Sources on the sampler (keyed by keys[0]), targets and negatives
        on the target sampler (by keys[1]), concatenated into one batch."""
        source_batch = sample_batch(self.sampler, sources, *limits.per_seed(1, 0), key=keys[0])
        target_seeds = np.concatenate([targets, negatives.ravel()])
        target_batch = sample_batch(self.target_sampler, target_seeds,
                                    *limits.per_seed(1, negatives.shape[1]), key=keys[1])
        shift = len(source_batch.node_sets[self.target_node_set].node_idxs)
        return (concat_batches(source_batch, target_batch),
                seed_positions(source_batch, self.source_node_set, sources),
                seed_positions(target_batch, self.target_node_set, target_seeds) + shift)

    def _draw_negatives(self, sources: np.ndarray, rng: np.random.Generator) -> np.ndarray:
        """The strategy's negatives, with every target linked to its source
        (or equal to it) redrawn uniformly."""
        if self.negatives is None:
            return np.zeros((len(sources), 0), np.int64)
        negatives = np.array(self.negatives.draw(self.negative_context, sources, rng),
                             dtype=np.int64)
        column = sources[:, None]
        same = self.source_node_set == self.target_node_set
        assert self.linked is not None, "made with the negative strategy"
        for _ in range(_MAX_REDRAWS):
            bad = self.linked.contains(column, negatives)
            if same:
                bad |= negatives == column
            if not bad.any():
                return negatives
            negatives[bad] = rng.integers(0, self.negative_context.num_target_nodes,
                                          int(bad.sum()), dtype=np.int64)
        row = int(np.flatnonzero(bad.any(axis=1))[0])
        raise ValueError(f"no negatives found for source {sources[row]} of edge set "
                         f"'{self.edge_set}': it is linked to (nearly) every target")

    def __repr__(self) -> str:
        exclusion = ("masked and time-bounded" if self.mask_edges and self.edge_times is not None
                     else "masked" if self.mask_edges else
                     "time-bounded" if self.edge_times is not None else "not excluded")
        return (f"LinkLoader(edge_set={self.edge_set!r}, {exclusion}, negatives={self.negatives!r}, "
                f"{self.schedule!r}, prefetch={self.prefetch})")


def _supervision(num_edges: int, edge_idxs: Any,
                 edge_times: Any) -> tuple[np.ndarray, Optional[np.ndarray]]:
    """The supervised columns (all when None) and the edge times, checked
    against the edge set's size."""
    idxs = (np.arange(num_edges, dtype=np.int64) if edge_idxs is None
            else _int64_vector(edge_idxs, "edge_idxs"))
    if len(idxs) and (idxs.min() < 0 or idxs.max() >= num_edges):
        raise ValueError(f"edge_idxs must lie in 0 .. {num_edges - 1}")
    times = None if edge_times is None else _int64_vector(edge_times, "edge_times")
    if times is not None and len(times) != num_edges:
        raise ValueError(f"edge_times has {len(times)} entries for {num_edges} edges")
    return idxs, times


def _check_edge_times(edge_times: np.ndarray, sampler: Any, sampler_name: str, graph: Any,
                      edge_set: str) -> None:
    """Checks ``edge_times`` against the times that ``sampler`` bounds the
    edge set by. A seed bounded by its edge's time minus one leaves out the
    edge only when that time is the sampler's own: a later one (times in
    another unit, off by a factor) puts the supervision edge into its own
    neighbourhood, and the model reads the label off its input.

    The sampler's times are the graph's edge feature it was built with; a
    sampler that does not say which (one loaded from a file) is checked
    against every int64 feature of the edge set, one of which must match. A
    sampler that does not say what it was built with is not checked.

    Raises:
        ValueError: The sampler does not bound the edge set by time, or
            ``edge_times`` differs from its times.
    """
    settings = _sampler_settings(sampler)
    if settings is None:
        return
    if edge_set not in settings.timestamped_edgesets:
        raise ValueError(
            f"edge_times given, but the {sampler_name} does not bound edge set '{edge_set}' by "
            "time, so a seed's neighbourhood may hold its own supervision edge: build it with "
            f"edgeset_timestamp_features={{'{edge_set}': <time feature>}} (or temporal=True), or "
            f"mask the edges instead (mask_edges=True, edgeset_to_mask='{edge_set}')")
    features = getattr(graph.edge_sets[edge_set], "features", {})
    known = (settings.timestamp_features or {}).get(edge_set)
    names = [known] if known is not None else list(features)
    candidates = {name: np.asarray(features[name]) for name in names if name in features}
    candidates = {name: values for name, values in candidates.items()
                  if values.shape == edge_times.shape and values.dtype.kind in "iu"}
    if not candidates or any(np.array_equal(values, edge_times) for values in candidates.values()):
        return
    name, values = next(iter(candidates.items()))
    column = int(np.flatnonzero(values != edge_times)[0])
    raise ValueError(
        f"edge_times[{column}] = {edge_times[column]}, but the {sampler_name} bounds edge "
        f"{column} of edge set '{edge_set}' by time {values[column]} (its feature '{name}'): "
        f"a time that is not the sampler's own may leave the supervision edge in its own "
        f"neighbourhood; pass edge_times=graph.edge_sets['{edge_set}'].features['{name}']")


def concat_batches(first: SampledBatch, second: SampledBatch) -> SampledBatch:
    """Two per-seed batches as one: the seeds of ``first``, then those of
    ``second``, with ``second``'s positions shifted past ``first``'s."""
    if first.shared or second.shared:
        raise ValueError("only per-seed batches can be concatenated")
    node_sets, shift = {}, {}
    for name, nodes in first.node_sets.items():
        more_nodes = second.node_sets[name]
        shift[name] = nodes.num_nodes
        node_sets[name] = BatchNodeSet(
            np.concatenate([nodes.node_idxs, more_nodes.node_idxs]),
            _concat_offsets(nodes.seed_offsets, more_nodes.seed_offsets, shift[name]))
    edge_sets = {}
    for name, edges in first.edge_sets.items():
        more_edges = second.edge_sets[name]
        moved = more_edges.adjacency + np.array([[shift[edges.source]], [shift[edges.target]]],
                                                dtype=np.int64)
        edge_idxs = None
        if edges.edge_idxs is not None and more_edges.edge_idxs is not None:
            edge_idxs = np.concatenate([edges.edge_idxs, more_edges.edge_idxs])
        edge_sets[name] = BatchEdgeSet(
            np.concatenate([edges.adjacency, moved], axis=1),
            _concat_offsets(edges.seed_offsets, more_edges.seed_offsets, edges.num_edges),
            edges.source, edges.target, edge_idxs)
    return SampledBatch(first.num_seeds + second.num_seeds, node_sets, edge_sets)


def _concat_offsets(first: Any, second: Any, shift: int) -> np.ndarray:
    return np.concatenate([first[:-1], second + shift])
