"""PyG's ``LinkNeighborLoader`` on vorl.

    from vorl.interop.pyg import LinkNeighborLoader

    loader = LinkNeighborLoader(data, num_neighbors=[10, 5], edge_label_index=train_edges,
                                neg_sampling="binary", batch_size=256, shuffle=True)
    for batch in loader:
        h = model(batch.x, batch.edge_index)
        src, dst = batch.edge_label_index
        loss = bce(score(h[src], h[dst]), batch.edge_label)

A batch of supervision pairs (plus negatives) seeds one shared
neighbourhood of their ends, made unique and sorted per node type as PyG
makes them, laid out as ``NeighborLoader``'s batches
(``vorl.interop.pyg_loader``). vorl's plans have one root, so for an edge
type between two node types the neighbourhoods of the sources and of the
targets are sampled by two samplers (two indexes in memory) and merged as
PyG would have sampled them together (``vorl.interop.pyg_layout.merge_shared``).
The batches carry PyG's link fields: ``input_id`` (the pairs' positions in
``edge_label_index``) on the edge type, and

* without negatives or with ``neg_sampling="binary"``: ``edge_label_index``
  (positions of both ends in the batch; the negative pairs after the
  positive ones) and ``edge_label`` (the given labels, and 0 for negatives;
  with binary sampling given labels are raised by one when they start at
  0, as PyG does, and default to 1);
* with ``neg_sampling="triplet"``: ``src_index`` on the source node type,
  ``dst_pos_index`` and ``dst_neg_index`` ([B] or [B, amount]) on the
  target node type.

Negatives are uniform over their node type (or drawn by PyG's
``src_weight`` / ``dst_weight``), as PyG's, but a negative target
is never linked to its source (nor the source itself): such draws are drawn
again. They are drawn from the loader's seed, the epoch and the batch, so
runs repeat.

With ``disjoint=True`` every end is a seed of its own (none made unique),
sampled per seed, and ``batch`` per node type says which pair each node
was sampled for, as PyG numbers it: seed ``k`` of a node type belongs to
pair ``k % num_pos`` (``num_pos`` positive pairs in the batch; binary
negatives come after the positives, triplet negatives block by block, so
that the ``k``-th negative of pair ``i`` is seed ``num_pos * (1 + k) + i``
of the target type). For an edge type between two node types the source
and target of one pair grow one neighbourhood, as in PyG: a node reached
from both is listed once for the pair. ``edge_label_index`` (or
``src_index`` / ``dst_pos_index`` / ``dst_neg_index``) then points at the
seeds in order.

``edge_label_time`` with ``time_attr`` bounds each pair's neighbourhood by
its time, as PyG does (which makes the batches disjoint): no edge later
than the pair's time is followed (an edge-level ``time_attr``), or no node
later than it is reached (a node-level one); equal times are in, so
``edge_label_time`` minus one keeps the supervision edge itself out. A
negative pair takes the time of the positive pair it was drawn for
(``edge_label_time`` after the batch's positives and negatives); with a
node-level ``time_attr`` its ends are drawn among the nodes not later than
that time, as in PyG, and where a hundred draws find none (no unlinked
node is that early), the earliest node of the type is taken, as PyG takes
it.
"""

from __future__ import annotations

import itertools
import math
import numbers
from typing import Any, Callable, Optional

import numpy as np

from vorl.interop.pyg_convert import HOMOGENEOUS_EDGE_TYPE, edge_set_name
from vorl.interop.pyg_layout import merge_shared, pyg_layout
from vorl.interop.pyg_loader import (PygBatchBuilder, _as_int64_times, _input_id,
                                     _time_features, build_sampler, call_positions,
                                     check_supported, graph_and_features, subgraph_type_of)
from vorl.interop.pyg_plan import num_hops, sampling_plan
from vorl.interop.pyg_subgraph import subgraph_step
from vorl.interop.torch import as_tensor, import_torch
from vorl.loader.base import BatchLoader
from vorl.loader.link_loader import LinkedPairs
from vorl.loader.node_loader import sample_batch
from vorl.loader.schedule import SeedSchedule
from vorl.src.sampling.sampled_batch import BatchNodeSet, SampledBatch

__all__ = ["LinkNeighborLoader"]

# Rounds of redrawing negatives that are linked to their source.
_MAX_REDRAWS = 100

# Negatives of loader(index) calls are keyed by (seed, this, call number):
# an epoch number no run reaches, so that calls never repeat an epoch's draws.
_CALL_STREAM = 2**32


def _numpy(value: Any) -> np.ndarray:
    torch = import_torch()
    return value.detach().cpu().numpy() if isinstance(value, torch.Tensor) else np.asarray(value)


def _negatives_per_pair(what: str, amount: Any, zero_allowed: bool) -> float:
    """``amount`` of negative pairs per positive pair (the argument
    ``what``) as a float.

    Raises:
        TypeError: It is not a real number.
        ValueError: It is NaN, infinite, negative, or 0 where that is not
            allowed.
    """
    if isinstance(amount, bool) or not isinstance(amount, numbers.Real):
        raise TypeError(f"{what} must be a number of negative pairs per positive pair, got "
                        f"{type(amount).__name__}")
    amount = float(amount)
    if not math.isfinite(amount) or amount < 0 or (amount == 0 and not zero_allowed):
        least = "of 0 or more" if zero_allowed else "above 0"
        raise ValueError(f"{what} must be a finite number {least} (negative pairs per positive "
                         f"pair), got {amount}")
    return amount


def _negative_sampling(neg_sampling: Any, neg_sampling_ratio: Optional[float],
                       ) -> tuple[Optional[str], float, Any, Any]:
    """(mode, amount, src_weight, dst_weight) of PyG's ``neg_sampling``
    argument."""
    if neg_sampling is None:
        if neg_sampling_ratio is None:
            return None, 0.0, None, None
        return "binary", _negatives_per_pair("neg_sampling_ratio", neg_sampling_ratio,
                                             zero_allowed=True), None, None
    if isinstance(neg_sampling, str):
        neg_sampling = {"mode": neg_sampling}
    if not isinstance(neg_sampling, dict):  # torch_geometric.sampler.NegativeSampling
        neg_sampling = {key: getattr(neg_sampling, key, None)
                        for key in ("mode", "amount", "src_weight", "dst_weight")}
    unknown = sorted(set(neg_sampling) - {"mode", "amount", "src_weight", "dst_weight"})
    if unknown:
        raise TypeError(f"neg_sampling got an unexpected key {unknown[0]!r}: it takes mode, "
                        "amount, src_weight and dst_weight, as PyG's NegativeSampling")
    mode = neg_sampling.get("mode")
    mode = getattr(mode, "value", mode)  # an enum member
    amount = neg_sampling.get("amount")
    amount = 1 if amount is None else amount
    if mode not in ("binary", "triplet"):
        raise ValueError(f"neg_sampling mode must be 'binary' or 'triplet', got {mode!r}")
    amount = _negatives_per_pair("neg_sampling amount", amount, zero_allowed=False)
    if mode == "triplet" and amount != math.ceil(amount):
        raise ValueError(f"neg_sampling amount must be an integer for 'triplet', got {amount}")
    return mode, amount, neg_sampling.get("src_weight"), neg_sampling.get("dst_weight")


class NodeDraws:
    """Draws nodes of one node type: uniformly, or in proportion to a weight
    per node (PyG's ``src_weight`` / ``dst_weight``; need not sum to one).

    Args:
        num_nodes: Size of the node type.
        weight: None, or one finite non-negative weight per node, not all 0.
        what: The argument's name in messages.

    Raises:
        ValueError: A weight that does not fit.
    """

    def __init__(self, num_nodes: int, weight: Any, what: str) -> None:
        self.num_nodes = num_nodes
        self.cumulative = None
        if weight is None:
            return
        weight = _numpy(weight).astype(np.float64)
        if weight.shape != (num_nodes,):
            raise ValueError(f"{what} must hold one weight per node ({num_nodes}), got shape "
                             f"{weight.shape}")
        if not np.all(np.isfinite(weight)) or weight.min(initial=0) < 0 or not weight.sum() > 0:
            raise ValueError(f"{what} must be finite and non-negative with a positive sum")
        # A weighted draw is a search of a uniform value in the running sum;
        # zero weights are empty intervals that no search lands in.
        self.cumulative = np.cumsum(weight)
        self.last = int(np.flatnonzero(weight)[-1])  # where rounding may run past the sum

    def __call__(self, rng: np.random.Generator, size: Any) -> np.ndarray:
        if self.cumulative is None:
            return rng.integers(0, self.num_nodes, size, dtype=np.int64)
        found = np.searchsorted(self.cumulative, rng.random(size) * self.cumulative[-1],
                                side="right")
        return np.minimum(found, self.last).astype(np.int64)


class LinkNeighborLoader(BatchLoader):
    """PyG's ``torch_geometric.loader.LinkNeighborLoader`` on vorl (module
    docstring). Arguments as PyG's and ``vorl.interop.pyg.NeighborLoader``'s.

    Args:
        data: A ``HeteroData`` or ``Data`` on the CPU, or PyG's
            ``(FeatureStore, GraphStore)`` pair (as ``NeighborLoader``'s).
        num_neighbors: Widths per hop, as a list or a dict per edge type.
        edge_label_index: The supervision pairs: a [2, N] tensor (``Data``),
            an edge type (all its edges) or (edge type, [2, N] tensor or
            None); None takes every edge of a ``Data``, and ``(None,
            pairs)`` is PyG's spelling of ``pairs`` for a homogeneous store.
        edge_label: Optional label per pair ([N, ...]).
        neg_sampling: None, ``"binary"``, ``"triplet"``, a dict with
            ``mode``, ``amount`` and optionally ``src_weight`` /
            ``dst_weight``, or PyG's ``NegativeSampling``: negative
            sources (binary) and targets are drawn in proportion to the
            weights when given, uniformly otherwise, as in PyG.
        neg_sampling_ratio: PyG's older spelling of binary sampling's amount.
        batch_size: As ``NeighborLoader``'s.
        shuffle: As ``NeighborLoader``'s.
        drop_last: As ``NeighborLoader``'s.
        num_workers: As ``NeighborLoader``'s.
        prefetch_factor: As ``NeighborLoader``'s.
        generator: As ``NeighborLoader``'s.
        seed: As ``NeighborLoader``'s.
        transform: As ``NeighborLoader``'s.
        edge_label_time: Optional time per pair ([N]); needs ``time_attr``.
        time_attr: The node or edge attribute of integer times that
            ``edge_label_time`` bounds (as ``NeighborLoader``'s); needs
            ``edge_label_time``. Implies ``disjoint``.
        disjoint: One neighbourhood per pair (module docstring).
        subgraph_type: As ``NeighborLoader``'s.
        directed: As ``NeighborLoader``'s.
        temporal_strategy: ``"uniform"`` or ``"last"``; matters only with
            times.
        **kwargs: ``input_id`` (PyG's ``LinkLoader`` argument: an id per
            pair, which batches report as ``input_id`` instead of the
            pairs' positions), ``custom_cls`` (as ``NeighborLoader``'s);
            other ``DataLoader`` arguments, only at their defaults.

    Raises:
        NotImplementedError: An argument that ``NeighborLoader`` refuses too.
        ValueError: Pairs out of range, labels or times of the wrong length,
            or only one of ``edge_label_time`` and ``time_attr``.
    """

    def __init__(self, data: Any, num_neighbors: Any, edge_label_index: Any = None,
                 edge_label: Any = None, edge_label_time: Any = None, replace: bool = False,
                 subgraph_type: Any = "directional", disjoint: bool = False,
                 temporal_strategy: str = "uniform", neg_sampling: Any = None,
                 neg_sampling_ratio: Optional[float] = None, time_attr: Optional[str] = None,
                 weight_attr: Optional[str] = None, transform: Optional[Callable] = None,
                 transform_sampler_output: Optional[Callable] = None, is_sorted: bool = False,
                 filter_per_worker: Optional[bool] = None, neighbor_sampler: Any = None,
                 directed: bool = True, *, batch_size: int = 1, shuffle: bool = False,
                 drop_last: bool = False, num_workers: int = 0,
                 prefetch_factor: Optional[int] = None, persistent_workers: bool = False,
                 generator: Any = None, seed: Optional[int] = None, **kwargs: Any) -> None:
        input_id = kwargs.pop("input_id", None)  # PyG's LinkLoader arguments
        custom_cls = kwargs.pop("custom_cls", None)
        check_supported(temporal_strategy=temporal_strategy,
                        transform_sampler_output=transform_sampler_output,
                        neighbor_sampler=neighbor_sampler, kwargs=kwargs)
        subgraph_type = subgraph_type_of(subgraph_type, directed, "LinkNeighborLoader")
        if (edge_label_time is None) != (time_attr is None):
            def state(value: Any) -> str:
                return "not set" if value is None else "set"
            raise ValueError(f"Received conflicting 'edge_label_time' and 'time_attr' arguments: "
                             f"'edge_label_time' is {state(edge_label_time)} while 'time_attr' "
                             f"is {state(time_attr)}. Both arguments must be provided for "
                             "temporal sampling.")
        torch = import_torch()
        num_threads = max(int(num_workers), 1)
        self.data = data
        self.converted, features = graph_and_features(data, time_attr, weight_attr, custom_cls,
                                                      num_threads)
        self.edge_type, self.pairs = self._edge_label_index(edge_label_index)
        self._input_id = None if input_id is None else _input_id(input_id, self.pairs.shape[1])
        self.src_type, self.dst_type = self.edge_type[0], self.edge_type[2]
        self.neg_mode, self.neg_amount, src_weight, dst_weight = _negative_sampling(
            neg_sampling, neg_sampling_ratio)
        self.edge_label = None if edge_label is None else _numpy(edge_label)
        if self.edge_label is not None:
            if len(self.edge_label) != self.pairs.shape[1]:
                raise ValueError(f"edge_label has {len(self.edge_label)} entries for "
                                 f"{self.pairs.shape[1]} pairs of edge_label_index")
            if self.neg_mode == "triplet":
                raise ValueError("edge_label cannot be given with neg_sampling='triplet' (PyG "
                                 "labels triplets by position)")
            if self.neg_mode == "binary" and self.edge_label.size and self.edge_label.min() == 0:
                self.edge_label = self.edge_label + 1  # 0 now means "negative", as in PyG
        edge_times = self.label_time = None
        # Per node type the node times of a node-level time_attr: negatives
        # are drawn among the nodes not later than their pair, as in PyG.
        self.node_times: dict[str, np.ndarray] = {}
        if time_attr is not None:
            edge_times, node_times = _time_features(self.converted, time_attr)
            self.node_times = node_times or {}
            self.label_time = _as_int64_times(_numpy(edge_label_time), "edge_label_time")
            if self.label_time.shape != (self.pairs.shape[1],):
                raise ValueError(f"edge_label_time has shape {tuple(self.label_time.shape)} for "
                                 f"{self.pairs.shape[1]} pairs of edge_label_index")
            disjoint = True  # as in PyG: a time per pair needs a neighbourhood per pair
        self.disjoint = disjoint
        self.time_attr = time_attr
        node_sets = self.converted.graph.node_sets
        self.num_src_nodes = node_sets[self.src_type].num_nodes
        self.num_dst_nodes = node_sets[self.dst_type].num_nodes
        self.src_draws = NodeDraws(self.num_src_nodes, src_weight, "neg_sampling src_weight")
        self.dst_draws = NodeDraws(self.num_dst_nodes, dst_weight, "neg_sampling dst_weight")
        edges = self.converted.graph.edge_sets.get(edge_set_name(self.edge_type))
        self.linked = LinkedPairs(np.zeros((2, 0), np.int64) if edges is None else
                                  edges.adjacency, self.num_dst_nodes)
        self.num_neighbors = num_neighbors
        self.num_hops = num_hops(self.converted.edge_types.values(), num_neighbors)
        if seed is None:
            seed = int(torch.randint(2**62, (), generator=generator))
        # One sampler per seed node type: the plan's root is the seeds' type.
        self.samplers = {}
        for node_type in dict.fromkeys((self.src_type, self.dst_type)):
            plan = sampling_plan(self.converted.edge_types.values(), num_neighbors, node_type)
            self.samplers[node_type] = build_sampler(self.converted, plan, num_threads, seed,
                                                     edge_times, temporal_strategy,
                                                     replace=replace, weight_attr=weight_attr)
        self.sampler = self.samplers[self.src_type]
        self.builder = PygBatchBuilder(data, self.converted, self.src_type, self.num_hops,
                                       num_threads, subgraph_step(subgraph_type, self.converted,
                                                                  num_threads, disjoint),
                                       features)
        self.transform = transform
        self._calls = itertools.count()  # loader(index) calls so far
        super().__init__(SeedSchedule(self.pairs.shape[1], batch_size, shuffle=shuffle, seed=seed,
                                      drop_last=drop_last, rank=0, world_size=1),
                         2 if prefetch_factor is None else prefetch_factor, num_threads)

    def _edge_label_index(self, edge_label_index: Any) -> tuple[tuple[str, str, str], np.ndarray]:
        """(edge type, int64 [2, N] pairs) of PyG's ``edge_label_index``.
        As in PyG, the pairs may be of an edge type the graph lacks (given
        as ``(src, dst)``, it is ``(src, "to", dst)``), and of a graph
        without edges."""
        converted = self.converted
        if converted.homogeneous:
            edge_type, pairs = HOMOGENEOUS_EDGE_TYPE, edge_label_index
            if isinstance(pairs, (tuple, list)) and len(pairs) == 2 and pairs[0] is None:
                pairs = pairs[1]  # (None, pairs): PyG's spelling for a homogeneous store
        elif isinstance(edge_label_index, (tuple, list)) and len(edge_label_index) == 2 and \
                not isinstance(edge_label_index[0], str):
            edge_type, pairs = edge_label_index
        else:
            edge_type, pairs = edge_label_index, None
        edge_type = converted.canonical_edge_type(edge_type)
        for node_type in (edge_type[0], edge_type[2]):
            if node_type not in converted.graph.node_sets:
                raise ValueError(f"edge_label_index: node type '{node_type}' of edge type "
                                 f"{edge_type} is not in the graph: it has "
                                 f"{converted.node_types}")
        if pairs is None:
            if edge_set_name(edge_type) not in converted.edge_types:
                raise ValueError(f"edge_label_index names edge type {edge_type}, which the "
                                 "graph does not have: give its pairs, (edge type, [2, N] "
                                 "tensor)")
            pairs = converted.graph.edge_sets[edge_set_name(edge_type)].adjacency
        pairs = _numpy(pairs)
        if pairs.ndim != 2 or pairs.shape[0] != 2 or pairs.dtype.kind not in "iu":
            raise ValueError(f"edge_label_index must be integer pairs of shape [2, N], got "
                             f"{pairs.dtype} of shape {pairs.shape}")
        pairs = pairs.astype(np.int64, copy=False)
        for row, node_type in ((0, edge_type[0]), (1, edge_type[2])):
            num_nodes = converted.graph.node_sets[node_type].num_nodes
            bad = np.flatnonzero((pairs[row] < 0) | (pairs[row] >= num_nodes))
            if bad.size:
                raise ValueError(f"edge_label_index[{row}, {bad[0]}] = {pairs[row, bad[0]]} is "
                                 f"out of range for node type '{node_type}' of {num_nodes} nodes")
        return edge_type, pairs

    def _negatives(self, sources: np.ndarray, rng: np.random.Generator,
                   times: Optional[np.ndarray] = None) -> np.ndarray:
        """Targets drawn by ``dst_draws``, none linked to (or equal to) its
        row's source, nor, with node times, later than its row's time;
        where no draw finds one, the earliest node of the type (as PyG
        takes it)."""
        negatives = self.dst_draws(rng, sources.shape)
        same_type = self.src_type == self.dst_type
        node_times = self.node_times.get(self.dst_type) if times is not None else None
        for _ in range(_MAX_REDRAWS):
            bad = self.linked.contains(sources, negatives)
            if same_type:
                bad |= negatives == sources
            if node_times is not None:
                bad |= node_times[negatives] > times
            if not bad.any():
                return negatives
            negatives[bad] = self.dst_draws(rng, int(bad.sum()))
        if node_times is not None:
            negatives[bad] = np.argmin(node_times)
            return negatives
        raise ValueError(f"no negatives found for source {sources[bad][0]} of edge type "
                         f"{self.edge_type}: it is linked to (nearly) every node")

    def _negative_sources(self, num: int, rng: np.random.Generator,
                          times: Optional[np.ndarray]) -> np.ndarray:
        """Sources of binary negatives drawn by ``src_draws``, with node
        times none later than its pair's time (or the earliest node, as in
        ``_negatives``)."""
        sources = self.src_draws(rng, num)
        node_times = self.node_times.get(self.src_type) if times is not None else None
        if node_times is None:
            return sources
        for _ in range(_MAX_REDRAWS):
            bad = node_times[sources] > times
            if not bad.any():
                return sources
            sources[bad] = self.src_draws(rng, int(bad.sum()))
        sources[bad] = np.argmin(node_times)
        return sources

    def _sample(self, src: np.ndarray, dst: np.ndarray,
                keys: tuple[Optional[int], Optional[int]]) -> tuple[list, np.ndarray, np.ndarray]:
        """The shared batches of the ends ``src`` and ``dst`` (PyG's seeds:
        unique per node type), one per seed node type (keyed by ``keys`` in
        turn), and each end's position among its node type's seeds, which
        come first in the PyG batch (``_build``)."""
        if self.src_type == self.dst_type:
            seeds, inverse = np.unique(np.concatenate([src, dst]), return_inverse=True)
            batch = sample_batch(self.sampler, seeds, shared=True, expand_once=True, key=keys[0])
            return [batch], inverse[:len(src)], inverse[len(src):]
        batches = []
        inverses = []
        for (node_type, ends), key in zip(((self.src_type, src), (self.dst_type, dst)), keys):
            seeds, inverse = np.unique(ends, return_inverse=True)
            batches.append(sample_batch(self.samplers[node_type], seeds, shared=True,
                                        expand_once=True, key=key))
            inverses.append(inverse)
        return batches, inverses[0], inverses[1]

    def _sample_disjoint(self, src: np.ndarray, dst: np.ndarray, src_time: Optional[np.ndarray],
                         dst_time: Optional[np.ndarray],
                         keys: tuple[Optional[int], Optional[int]]
                         ) -> tuple[list, np.ndarray, np.ndarray]:
        """``_sample`` in disjoint mode: every end a seed of its own, per
        seed, bounded by its time (when there are times)."""
        num_src = len(src)
        if self.src_type == self.dst_type:
            times = None if src_time is None else np.concatenate([src_time, dst_time])
            batch = sample_batch(self.sampler, np.concatenate([src, dst]), times, key=keys[0])
            return [batch], np.arange(num_src), np.arange(num_src, num_src + len(dst))
        batches = [sample_batch(self.samplers[node_type], ends, times, key=key)
                   for (node_type, ends, times), key in zip(((self.src_type, src, src_time),
                                                             (self.dst_type, dst, dst_time)), keys)]
        return batches, np.arange(num_src), np.arange(len(dst))

    def _build(self, batches: list, num_pos: int) -> Any:
        """The PyG batch of what ``_sample`` or ``_sample_disjoint``
        sampled; disjoint, with ``batch`` per node type, the pair of each
        node (module docstring)."""
        if len(batches) == 1:
            out = self.builder(batches[0])
            if not self.disjoint:
                return out
        elif not self.disjoint:
            laid_out = [pyg_layout(batch, node_type, self.num_hops)[0]
                        for batch, node_type in zip(batches, (self.src_type, self.dst_type))]
            merged = merge_shared(laid_out[0], self.src_type, laid_out[1], self.dst_type,
                                  self.num_hops)
            return self.builder(merged, laid_out=True)
        else:
            laid_out = [pyg_layout(batch, node_type, self.num_hops)
                        for batch, node_type in zip(batches, (self.src_type, self.dst_type))]
            merged, seeds_of = merge_disjoint(laid_out[0], self.src_type, laid_out[1],
                                              self.dst_type, self.num_hops)
            out = self.builder(merged, laid_out=True)
            for node_type, seeds in seeds_of.items():
                self.builder.store(out, node_type).batch = as_tensor(seeds)
        # A disjoint batch: PyG numbers the neighbourhoods by pair.
        for node_type in self.converted.graph.node_sets:
            store = self.builder.store(out, node_type)
            store.batch = store.batch % num_pos
        return out

    def _make_batch(self, epoch: int, i: int, positions: np.ndarray) -> Any:
        rng = np.random.default_rng([self.schedule.seed, epoch, i])
        keys = (self._key(epoch, i), self._key(epoch, i, part=1))
        return self._draw(positions, self._input_ids(positions, positions), rng, keys)

    def _input_ids(self, positions: np.ndarray, index: np.ndarray) -> np.ndarray:
        """PyG's ``input_id`` of the pairs at ``positions``, asked for by
        ``index``: the given ``input_id`` of them, or the index itself."""
        return index if self._input_id is None else self._input_id[positions]

    def _draw(self, positions: np.ndarray, index: np.ndarray, rng: np.random.Generator,
              keys: tuple[Optional[int], Optional[int]]) -> tuple:
        """Negatives from ``rng`` and the sampled batches of the pairs at
        ``positions`` (keyed by ``keys``, one per sampling call), for
        ``_finish``, which reports ``index`` as their ``input_id``."""
        src, dst = self.pairs[:, positions]
        num_pos = len(positions)
        num_neg = math.ceil(num_pos * self.neg_amount)
        times = None if self.label_time is None else self.label_time[positions]
        src_time = dst_time = times
        if self.neg_mode == "binary":
            # Negative j takes the time of pair j % num_pos.
            neg_time = None if times is None else np.resize(times, num_neg)
            src_neg = self._negative_sources(num_neg, rng, neg_time)
            dst_neg = self._negatives(src_neg, rng, neg_time)
            src, dst = np.concatenate([src, src_neg]), np.concatenate([dst, dst_neg])
            if times is not None:
                src_time = dst_time = np.concatenate([times, neg_time])
        elif self.neg_mode == "triplet":
            amount = int(self.neg_amount)
            # Disjoint, the k-th negatives of all pairs form block k, as PyG
            # numbers them; shared, each pair's negatives are side by side.
            sources = np.tile(src, amount) if self.disjoint else np.repeat(src, amount)
            neg_time = None if times is None else np.tile(times, amount)
            dst = np.concatenate([dst, self._negatives(sources, rng, neg_time)])
            if times is not None:
                dst_time = np.tile(times, 1 + amount)
        if self.disjoint:
            batches, src_index, dst_index = self._sample_disjoint(src, dst, src_time, dst_time,
                                                                  keys)
        else:
            batches, src_index, dst_index = self._sample(src, dst, keys)
        return batches, src_index, dst_index, positions, index, num_neg, src_time

    def _finish(self, made: tuple) -> Any:
        batches, src_index, dst_index, positions, index, num_neg, src_time = made
        num_pos = len(positions)
        out = self._build(batches, num_pos)
        src_index, dst_index = src_index.astype(np.int64), dst_index.astype(np.int64)
        edge_store = self.builder.store(out, self.edge_type)
        edge_store.input_id = as_tensor(np.asarray(index, dtype=np.int64))
        if self.neg_mode == "triplet":
            self.builder.store(out, self.src_type).src_index = as_tensor(src_index)
            dst_store = self.builder.store(out, self.dst_type)
            dst_store.dst_pos_index = as_tensor(dst_index[:num_pos])
            negatives = (dst_index[num_pos:].reshape(-1, num_pos).T if self.disjoint
                         else dst_index[num_pos:].reshape(num_pos, -1))
            dst_store.dst_neg_index = as_tensor(np.ascontiguousarray(
                negatives[:, 0] if negatives.shape[1] == 1 else negatives))
            if src_time is not None:
                for node_type in (self.src_type, self.dst_type):
                    self.builder.store(out, node_type).seed_time = as_tensor(src_time)
        else:
            edge_store.edge_label_index = as_tensor(np.stack([src_index, dst_index]))
            labels = self._labels(positions, num_neg)
            if labels is not None:
                edge_store.edge_label = as_tensor(labels)
            if src_time is not None:
                edge_store.edge_label_time = as_tensor(src_time)
        return out if self.transform is None else self.transform(out)

    def __call__(self, index: Any) -> Any:
        """The batch of the pairs at ``index`` (positions in
        ``edge_label_index``, a list or tensor), as PyG's
        ``LinkLoader.__call__`` gives it: negatives drawn, sampled and laid
        out as the loader's batches, ``transform`` applied; ``input_id`` is
        ``index``. Each call draws new negatives (from the loader's seed and
        a count of calls) and samples unkeyed, from the samplers'
        generators: the epochs' batches, which are keyed, stay as they are.

        Raises:
            TypeError, IndexError: ``index`` is not a list of positions of
                ``edge_label_index``.
        """
        positions, given = call_positions(index, self.pairs.shape[1])
        rng = np.random.default_rng([self.schedule.seed, _CALL_STREAM, next(self._calls)])
        return self._finish(self._draw(positions, self._input_ids(positions, given), rng,
                                       (None, None)))

    def _labels(self, positions: np.ndarray, num_neg: int) -> Optional[np.ndarray]:
        if self.edge_label is None:
            if self.neg_mode is None:
                return None
            labels = np.ones(len(positions), dtype=np.float32)
        else:
            labels = self.edge_label[positions]
        if self.neg_mode is None:
            return labels
        zeros = np.zeros((num_neg,) + labels.shape[1:], dtype=labels.dtype)
        return np.concatenate([labels, zeros])

    def __repr__(self) -> str:
        return f"{type(self).__name__}()"  # PyG's repr, which its tests compare


def merge_disjoint(first: tuple[SampledBatch, dict[str, np.ndarray]], first_root: str,
                   second: tuple[SampledBatch, dict[str, np.ndarray]], second_root: str,
                   num_hops: int) -> tuple[SampledBatch, dict[str, np.ndarray]]:
    """Two disjoint batches in PyG's layout (``pyg_layout`` of per-seed
    batches: the batch and each node's seed), from seeds of two node sets,
    as the one disjoint batch in which seed ``k`` of ``first_root`` and
    seed ``k`` of ``second_root`` grow one neighbourhood: ``merge_shared``
    of the two with every node keyed by (seed, node), then the nodes and
    edges of each hop ordered by seed. Returns the batch and each node's
    seed."""
    def keyed(laid_out: tuple[SampledBatch, dict[str, np.ndarray]]) -> SampledBatch:
        batch, seeds_of = laid_out
        node_sets = {name: BatchNodeSet(seeds_of[name] * sizes[name] + nodes.node_idxs, None)
                     for name, nodes in batch.node_sets.items()}
        return SampledBatch(batch.num_seeds, node_sets, batch.edge_sets, batch.num_sampled_nodes,
                            batch.num_sampled_edges)

    # One more than the largest node index of each node set keeps keys apart.
    sizes = {name: 1 + max([int(b.node_sets[name].node_idxs.max(initial=-1))
                            for b in (first[0], second[0])])
             for name in first[0].node_sets}
    merged = merge_shared(keyed(first), first_root, keyed(second), second_root, num_hops)
    node_sets, new_position, seeds_of = {}, {}, {}
    for name, nodes in merged.node_sets.items():
        seeds, node_idxs = np.divmod(nodes.node_idxs, sizes[name])
        hops = np.repeat(np.arange(num_hops + 1), merged.num_sampled_nodes[name])
        order = np.lexsort((seeds, hops))
        new_position[name] = np.empty_like(order)
        new_position[name][order] = np.arange(order.size, dtype=np.int64)
        node_sets[name] = BatchNodeSet(node_idxs[order], None)
        seeds_of[name] = seeds[order]
    edge_sets = {}
    for name, edges in merged.edge_sets.items():
        adjacency = np.stack([new_position[edges.source][edges.adjacency[0]],
                              new_position[edges.target][edges.adjacency[1]]])
        hops = np.repeat(np.arange(num_hops), merged.num_sampled_edges[name])
        order = np.lexsort((seeds_of[edges.target][adjacency[1]], hops))
        edge_sets[name] = type(edges)(adjacency[:, order], None, edges.source, edges.target)
        if getattr(edges, "edge_idxs", None) is not None:
            edge_sets[name].edge_idxs = edges.edge_idxs[order]
    return (SampledBatch(merged.num_seeds, node_sets, edge_sets, merged.num_sampled_nodes,
                         merged.num_sampled_edges), seeds_of)
