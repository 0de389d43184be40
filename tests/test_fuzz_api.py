"""Property-based tests of the whole Python API on random graphs, plans and
arguments, including hostile ones.

What this file ensures:
  * on random graphs (empty node sets, self-loop edge sets, duplicate edges,
    timestamps) and random plans (hop widths -1 and 0, repeated edge sets,
    deep chains), every call either returns a result that keeps the layout
    rules of result_invariants.py or raises ValueError with one of the
    system's messages; calls whose arguments are all valid succeed;
  * the same construction seed gives the same results, call for call, with
    0, 1 and 3 worker threads;
  * hostile arguments (wrong dtypes and shapes, strided and reversed views,
    huge and negative numbers, objects whose attributes raise, dict, list and
    str subclasses, cyclic and over-deep plans) raise only TypeError,
    ValueError or MemoryError, or let the caller's own exception through,
    and strided views give the results of their contiguous copies.

Example counts are small by default (profile "ci"); `make fuzz` selects the
"long" profile through VORL_HYPOTHESIS_PROFILE=long.
"""

from __future__ import annotations

import dataclasses
import os
from typing import Any, Optional

import numpy as np
import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st

import vorl
from vorl.src.data.graph_schema import EdgeSetSpec, FeatureFormat, FeatureSpec, GraphSchema, NodeSetSpec
from vorl.src.data.in_memory_graph import InMemoryEdgeSet, InMemoryGraph, InMemoryNodeSet
from vorl.src.sampling import _in_memory_sampler_ext as ext
from vorl.src.sampling.sampling_plan import PlanEdge, PlanNode, SamplingPlan

from result_invariants import (GraphFacts, check_batch_edge_idxs, check_graph_layout,
                               check_negatives, check_sample, check_subgraph)

_COMMON = dict(deadline=None, suppress_health_check=[HealthCheck.too_slow,
                                                     HealthCheck.data_too_large],
               database=None)
settings.register_profile("ci", max_examples=40, **_COMMON)
settings.register_profile("long", max_examples=10000, **_COMMON)
settings.load_profile(os.environ.get("VORL_HYPOTHESIS_PROFILE", "ci"))

NODE_SET_NAMES = ["paper", "author", "ñode", "B"]
EDGE_SET_NAMES = ["cites", "writes", "é", "A"]
HOP_WIDTHS = [-1, 0, 1, 2, 3, 2**31 - 1]
TIME_VALUES = [-(2**63), -3, 0, 1, 2, 5, 2**63 - 1]
WEIGHT_VALUES = [0.0, 0.5, 1.0, 3.0, 1e6]
# The messages a call on valid objects may fail with, by operation.
SELECTION_ERRORS = ("is out of bounds", "when timestamps are available",
                    "without a timestamp to bound the draw by",
                    "Check failed sampler.edgeset_to_mask_idx_ == -1")


class CallerError(Exception):
    """Raised by the caller's own objects; must come back unchanged."""


@dataclasses.dataclass
class World:
    """A random graph with its schema, a plan over it and sampler options."""

    graph: InMemoryGraph
    schema: GraphSchema
    plan: SamplingPlan
    facts: GraphFacts
    walked: dict[str, set[bool]]  # edge set -> directions the plan walks (reversed flags)
    mask: Optional[str]
    timestamp_features: dict[str, str]
    debug: bool
    seed: int
    # Keyword options of both CreateSampler and create_sampler: temporal
    # strategy, time window, weight features, replace.
    options: dict[str, Any] = dataclasses.field(default_factory=dict)

    def create(self, num_threads: int, edge_idxs: bool = False) -> ext.Sampler:
        return ext.CreateSampler(self.graph, self.plan, self.debug, num_threads, self.seed,
                                 self.schema, edgeset_to_mask=self.mask,
                                 edgeset_timestamp_features=self.timestamp_features,
                                 edge_idxs=edge_idxs, **self.options)

    @property
    def root_size(self) -> int:
        return self.facts.num_nodes[self.facts.root]

    @property
    def walked_temporal(self) -> bool:
        return any(name in self.walked for name in self.timestamp_features)

    @property
    def construction_fails(self) -> bool:
        # A masked index keeps edge indexes, which a timestamped index has
        # only when it has weights too (laid out by edge index).
        return (self.mask in self.timestamp_features and self.mask in self.walked
                and self.mask not in self.options.get("edgeset_weight_features", {}))


@st.composite
def plans(draw, schema: GraphSchema, root: str, max_depth: int) -> tuple[PlanNode, dict]:
    walked: dict[str, set[bool]] = {}

    def steps_from(nodeset: str) -> list[tuple[str, bool, str]]:
        steps = []
        for name, edge_set in schema.edge_sets.items():
            if edge_set.source == nodeset:
                steps.append((name, False, edge_set.target))
            if edge_set.target == nodeset:
                steps.append((name, True, edge_set.source))
        return steps

    def grow(node: PlanNode, depth: int) -> None:
        steps = steps_from(node.nodeset)
        if depth >= max_depth or not steps:
            return
        for _ in range(draw(st.integers(0, 2))):
            edgeset, reversed_, child_set = draw(st.sampled_from(steps))
            walked.setdefault(edgeset, set()).add(reversed_)
            child = PlanNode(child_set)
            node.children.append(PlanEdge(edgeset, child, draw(st.sampled_from(HOP_WIDTHS)),
                                          reversed_))
            grow(child, depth + 1)

    root_node = PlanNode(root)
    if draw(st.integers(0, 9)) == 0:
        # A deep chain of single hops.
        node = root_node
        for _ in range(draw(st.integers(5, 40))):
            steps = steps_from(node.nodeset)
            if not steps:
                break
            edgeset, reversed_, child_set = draw(st.sampled_from(steps))
            walked.setdefault(edgeset, set()).add(reversed_)
            child = PlanNode(child_set)
            node.children.append(PlanEdge(edgeset, child, draw(st.sampled_from([1, 2])),
                                          reversed_))
            node = child
    else:
        grow(root_node, 0)
    return root_node, walked


def _hop_widths(node: PlanNode) -> list[int]:
    return [width for edge in node.children
            for width in [edge.hop_width, *_hop_widths(edge.node)]]


@st.composite
def worlds(draw) -> World:
    node_names = draw(st.lists(st.sampled_from(NODE_SET_NAMES), min_size=1, max_size=3,
                               unique=True))
    num_nodes = {name: draw(st.integers(0, 6)) for name in node_names}
    edge_names = draw(st.lists(st.sampled_from(EDGE_SET_NAMES), min_size=1, max_size=3,
                               unique=True))
    edge_sets, schema_edges, edges, timestamps, weights = {}, {}, {}, {}, {}
    for name in edge_names:
        source = draw(st.sampled_from(node_names))
        target = draw(st.sampled_from(node_names))
        pairs = []
        if num_nodes[source] and num_nodes[target]:
            pairs = draw(st.lists(st.tuples(st.integers(0, num_nodes[source] - 1),
                                            st.integers(0, num_nodes[target] - 1)),
                                  max_size=12))
        adjacency = np.array(pairs, dtype=np.int64).reshape(-1, 2).T.copy()
        features = {}
        if draw(st.integers(0, 3)) == 0:
            times = draw(st.lists(st.sampled_from(TIME_VALUES), min_size=len(pairs),
                                  max_size=len(pairs)))
            features["time"] = np.array(times, dtype=np.int64)
            timestamps[name] = times
        if pairs and draw(st.integers(0, 2)) == 0:
            drawn = draw(st.lists(st.sampled_from(WEIGHT_VALUES), min_size=len(pairs),
                                  max_size=len(pairs)))
            features["w"] = np.array(drawn, dtype=draw(st.sampled_from([np.float32, np.float64])))
            weights[name] = drawn
        edge_sets[name] = InMemoryEdgeSet(adjacency, features)
        schema_edges[name] = EdgeSetSpec(source, target)
        edges[name] = pairs
    schema = GraphSchema({name: NodeSetSpec() for name in node_names}, schema_edges)
    root = draw(st.sampled_from(node_names))
    root_node, walked = draw(plans(schema, root, max_depth=3))
    with_replacement = draw(st.booleans())
    plan = SamplingPlan(root_node, with_replacement, draw(st.booleans()))
    mask = draw(st.none() | st.sampled_from(edge_names))
    graph = InMemoryGraph({name: InMemoryNodeSet(n, {}) for name, n in num_nodes.items()},
                          edge_sets)
    # A temporal strategy and a window, only for a sampler with timestamps.
    options = {} if not timestamps else draw(st.fixed_dictionaries(
        {}, optional={"temporal_strategy": st.sampled_from(["uniform", "last"]),
                      "time_window": st.integers(0, 6)}))
    if weights:
        options["edgeset_weight_features"] = {name: "w" for name in weights}
    # With replacement every node draws hop_width edges whatever its degree,
    # so a width of 2**31 - 1 asks for more memory than the machine has.
    if max(_hop_widths(root_node), default=0) <= 3 and draw(st.integers(0, 3)) == 0:
        options["replace"] = True
    debug = draw(st.booleans())
    facts = GraphFacts(num_nodes=num_nodes,
                       ends={name: (s.source, s.target) for name, s in schema_edges.items()},
                       edges=edges, timestamps=timestamps, root=root,
                       with_replacement=with_replacement,
                       time_window=options.get("time_window"),
                       # Debug sampling takes the first neighbours, weights or not.
                       weights={} if debug else weights,
                       temporal_strategy=options.get("temporal_strategy", "uniform"))
    return World(graph, schema, plan, facts, walked, mask, {name: "time" for name in timestamps},
                 debug, draw(st.integers(0, 2**63 - 1)), options)


@st.composite
def node_lists(draw, world: World) -> list[int]:
    """Seeds, mostly valid, sometimes just outside the root's node set."""
    if draw(st.integers(0, 4)) == 0:
        return draw(st.lists(st.integers(-1, world.root_size + 1) | st.just(2**62), max_size=6))
    if not world.root_size:
        return []
    return draw(st.lists(st.integers(0, world.root_size - 1), max_size=6))


@st.composite
def calls(draw, world: World) -> tuple:
    """One operation with concrete arguments."""
    op = draw(st.sampled_from(["sample", "subgraph", "multi", "negatives"]))
    seeds = draw(node_lists(world))
    if op == "sample":
        times = masks = None
        if world.timestamp_features and draw(st.booleans()):
            times = draw(st.lists(st.sampled_from(TIME_VALUES), min_size=len(seeds),
                                  max_size=len(seeds)))
        if world.mask and draw(st.booleans()):
            masks = draw(st.lists(st.integers(-1, len(world.facts.edges[world.mask])),
                                  min_size=len(seeds), max_size=len(seeds)))
        return op, seeds, times, masks
    if op == "negatives":
        return (op, seeds, draw(st.integers(-1, len(world.facts.ends))),
                draw(st.integers(-1, 6)), draw(st.integers(-1, 4)))
    # Sequence[int] takes no negative values: those are TypeErrors, fuzzed
    # with the hostile arguments below.
    return op, [s for s in seeds if s >= 0]


def run_sample(world: World, sampler, seeds, times, masks) -> Any:
    kwargs = {}
    if times is not None:
        kwargs["seed_timestamps"] = np.array(times, dtype=np.int64)
    if masks is not None:
        kwargs["masked_edge_idxs"] = np.array(masks, dtype=np.int64)
    try:
        result = sampler.Sample(np.array(seeds, dtype=np.int64), **kwargs)
    except ValueError as error:
        assert any(m in str(error) for m in SELECTION_ERRORS), str(error)
        all_valid = all(0 <= s < world.root_size for s in seeds)
        expected_ok = all_valid and (
            (times is not None and not world.mask) or
            (times is None and not world.walked_temporal))
        assert not expected_ok, f"valid call failed: {error}"
        return "error", str(error)
    assert len(result) == len(seeds)
    for i, (seed, graph) in enumerate(zip(seeds, result)):
        check_sample(graph, world.facts, seed,
                     timestamp=None if times is None else times[i],
                     masked=None if masks is None else (world.mask, masks[i]))
    return [snapshot(graph) for graph in result]


def run_subgraph(world: World, sampler, seeds, multi: bool) -> Any:
    try:
        result = sampler.MultiSubGraphs(seeds) if multi else sampler.SubGraph(seeds)
    except ValueError as error:
        assert any(m in str(error) for m in SELECTION_ERRORS[:2]), str(error)
        expected_ok = all(s < world.root_size for s in seeds) and not world.walked_temporal
        assert not expected_ok, f"valid call failed: {error}"
        return "error", str(error)
    if multi:
        assert len(result) == len(seeds)
        for seed, graph in zip(seeds, result):
            check_subgraph(graph, world.facts, [seed])
        return [snapshot(graph) for graph in result]
    check_subgraph(result, world.facts, seeds)
    return snapshot(result)


def run_negatives(world: World, sampler, seeds, target_idx, num_walks, k) -> Any:
    names = sorted(world.facts.ends, key=str.encode)
    try:
        result = sampler.RandomWalkNegativeSampling(np.array(seeds, dtype=np.int64), target_idx,
                                                    num_walks, k)
    except ValueError as error:
        target = names[target_idx] if 0 <= target_idx < len(names) else None
        expected_ok = (target is not None and False in world.walked.get(target, ())
                       and world.facts.ends[target][0] == world.facts.root
                       and k >= 0 and all(0 <= s < world.root_size for s in seeds))
        if expected_ok and k > 0 and seeds:
            # The fill needs a node other than the seed.
            source_set, target_set = world.facts.ends[target]
            size = world.facts.num_nodes[target_set]
            expected_ok = size > 1 or (size == 1 and source_set != target_set) or (
                size == 1 and 0 not in seeds)
        assert not expected_ok, f"valid call failed: {error}"
        return "error", str(error)
    check_negatives(result, world.facts, names[target_idx], seeds, k)
    return result.tolist()


def execute(world: World, sampler, call: tuple) -> Any:
    """Runs one call, checks its result, returns something comparable."""
    op, *args = call
    if op == "sample":
        return run_sample(world, sampler, *args)
    if op == "negatives":
        return run_negatives(world, sampler, *args)
    return run_subgraph(world, sampler, *args, multi=(op == "multi"))


def snapshot(graph) -> tuple:
    return ({k: v.features["#idx"].tolist() for k, v in graph.node_sets.items()},
            {k: v.adjacency.tolist() for k, v in graph.edge_sets.items()})


@st.composite
def worlds_with_calls(draw) -> tuple[World, list]:
    world = draw(worlds())
    return world, draw(st.lists(calls(world), min_size=1, max_size=5))


@given(world_calls=worlds_with_calls(), num_threads=st.sampled_from([0, 1, 3]))
def test_random_calls_keep_result_invariants(world_calls, num_threads):
    world, call_list = world_calls
    try:
        sampler = world.create(num_threads)
    except ValueError as error:
        assert world.construction_fails, str(error)
        assert str(error) == "Check failed !populate_edge_idxs"
        return
    assert not world.construction_fails
    for call in call_list:
        execute(world, sampler, call)


@given(world_calls=worlds_with_calls(), num_threads=st.sampled_from([0, 2]))
def test_edge_idxs_name_every_sampled_edge_and_change_no_draw(world_calls, num_threads):
    """A sampler that carries edge indexes samples what its twin without
    them samples (same seed), and names each sampled edge by its column."""
    world, call_list = world_calls
    assume(not world.construction_fails)
    plain, named = world.create(num_threads), world.create(num_threads, edge_idxs=True)
    adjacencies = {name: edges.adjacency for name, edges in world.graph.edge_sets.items()}
    for op, seeds, *rest in call_list:
        if op != "sample":
            continue
        times, masks = rest
        if times is not None and world.mask is not None:
            # Time bounds with a masked edge set only a sampler with edge
            # indexes can do.
            continue
        arrays = [None if a is None else np.array(a, dtype=np.int64) for a in (seeds, times, masks)]
        for shared in ([False, True] if times is None and masks is None else [False]):
            try:
                expected = plain.SampleBatch(*arrays, shared=shared)
            except ValueError:
                with pytest.raises(ValueError):
                    named.SampleBatch(*arrays, shared=shared)
                continue
            batch = named.SampleBatch(*arrays, shared=shared)
            assert batch_snapshot(batch) == batch_snapshot(expected)
            assert all(e.edge_idxs is None for e in expected.edge_sets.values())
            check_batch_edge_idxs(batch, adjacencies,
                                  None if masks is None else (world.mask, arrays[2]))


def batch_snapshot(batch) -> tuple:
    return ({k: v.node_idxs.tolist() for k, v in batch.node_sets.items()},
            {k: v.adjacency.tolist() for k, v in batch.edge_sets.items()})


@given(world_calls=worlds_with_calls())
def test_results_do_not_depend_on_the_thread_count(world_calls):
    world, call_list = world_calls
    assume(not world.construction_fails)
    outcomes = [[_without_message(execute(world, sampler, call)) for call in call_list]
                for sampler in (world.create(n) for n in (0, 1, 3))]
    assert outcomes[0] == outcomes[1] == outcomes[2]


@given(world=worlds(), seeds=st.lists(st.integers(0, 5), max_size=4),
       time=st.sampled_from(TIME_VALUES))
def test_user_api_accepts_what_the_native_api_accepts(world, seeds, time):
    """On valid random worlds the checks of vorl.create_sampler and of
    vorl.Sampler.Sample reject nothing that the native calls take, and the
    results are the native ones."""
    assume(not world.construction_fails)
    mask = None if world.timestamp_features else world.mask
    native = ext.CreateSampler(world.graph, world.plan, world.debug, 0, world.seed, world.schema,
                               edgeset_to_mask=mask,
                               edgeset_timestamp_features=world.timestamp_features,
                               **world.options)
    checked = vorl.create_sampler(world.graph, world.plan, world.schema, num_threads=0,
                                  seed=world.seed, debug_sampling=world.debug,
                                  edgeset_to_mask=mask,
                                  edgeset_timestamp_features=world.timestamp_features,
                                  **world.options)
    seeds = [s for s in seeds if s < world.root_size]
    times = [time] * len(seeds) if world.timestamp_features else None
    kwargs = {} if times is None else {"seed_timestamps": np.array(times, dtype=np.int64)}
    expected = [snapshot(g) for g in native.Sample(np.array(seeds, dtype=np.int64), **kwargs)]
    assert [snapshot(g) for g in checked.Sample(seeds, times)] == expected


def _without_message(outcome: Any) -> Any:
    # When several seeds fail, the error reported is the first one recorded
    # in order of completion, which the scheduling decides.
    return "error" if isinstance(outcome, tuple) and outcome[:1] == ("error",) else outcome


# ---------------------------------------------------------------------------
# Hostile arguments and objects.
# ---------------------------------------------------------------------------

# An ASan runtime ends the process on an allocation it cannot serve instead
# of throwing std::bad_alloc, so requests sized to fail are left out there.
UNDER_ASAN = "libasan" in open("/proc/self/maps").read()
ALLOWED = (TypeError, ValueError, MemoryError, CallerError)


class Obj:
    """A plain attribute bag; its class can be swapped for one whose
    attribute getter raises."""

    def __init__(self, **attrs):
        self.__dict__.update(attrs)


def raising_attribute(obj: Obj, name: str) -> None:
    def fail(self):
        raise CallerError(name)
    obj.__class__ = type("Raising", (Obj,), {name: property(fail)})


class Raises:
    """Fails every protocol the bindings could try on it."""

    def _fail(self, *args):
        raise CallerError("protocol")

    __index__ = __int__ = __len__ = __iter__ = __getitem__ = __array__ = _fail
    __dlpack__ = __dlpack_device__ = __buffer__ = _fail


class StrSub(str):
    pass


class IntSub(int):
    pass


class DictSub(dict):
    pass


class ListSub(list):
    pass


def _arrays():
    base = np.array([0, 3, 1, 4, 2, 2], dtype=np.int64)
    return [
        base, base[::2], base[::-1], base.astype(np.int32), base.astype(np.uint64),
        base.astype(np.float64), base.astype(">i8"), base.astype(bool), base.astype(object),
        base.reshape(2, 3), base.reshape(2, 3).T, np.asfortranarray(base.reshape(2, 3)),
        np.zeros((2, 0), np.int64), np.zeros((0,), np.int64), np.int64(3), np.array(7),
        np.array([-1, 2**62], np.int64), np.array([[0, 1], [1, 0], [0, 0]], np.int64),
        np.frombuffer(base.tobytes(), np.int64),  # read-only
        memoryview(base), np.zeros(3, dtype=[("a", np.int64)]),
    ]


def _scalars():
    values = [None, True, False, 0, 1, -1, 2**31, -(2**31) - 1, 2**63, 2**64, -(2**64), 1.5,
              float("nan"), "0", "cites", StrSub("cites"), b"cites", "\udcff", "cites\x00",
              IntSub(1), [0, 1], (0, 1), ListSub([1]), [-1], [2**64], [True], [1.0], range(3),
              {}, {0: 1}, DictSub(), Raises(), object()]
    return values


HOSTILE = _arrays() + _scalars()


def hostile_values():
    return st.sampled_from(HOSTILE)


def _small_world():
    schema = GraphSchema(
        {"paper": NodeSetSpec({"year": FeatureSpec(FeatureFormat.INTEGER_64, (None, 2))}),
         "author": NodeSetSpec()},
        {"cites": EdgeSetSpec("paper", "paper"), "writes": EdgeSetSpec("author", "paper")})
    cites = np.array([[0, 0, 1, 2, 3, 4, 4], [1, 2, 2, 3, 4, 0, 4]], np.int64)
    writes = np.array([[0, 1, 2, 2], [0, 1, 3, 4]], np.int64)
    graph = InMemoryGraph(
        {"paper": InMemoryNodeSet(5, {}), "author": InMemoryNodeSet(3, {})},
        {"cites": InMemoryEdgeSet(cites, {"time": np.arange(7, dtype=np.int64)}),
         "writes": InMemoryEdgeSet(writes)})
    root = PlanNode("paper")
    root.follow("cites", "paper", 2).follow("writes", "author", 1, reversed=True)
    facts = GraphFacts({"paper": 5, "author": 3},
                       {"cites": ("paper", "paper"), "writes": ("author", "paper")},
                       {"cites": list(zip(*cites.tolist())),
                        "writes": list(zip(*writes.tolist()))}, root="paper")
    return graph, SamplingPlan(root), schema, facts


SMALL_GRAPH, SMALL_PLAN, SMALL_SCHEMA, SMALL_FACTS = _small_world()


def _small_sampler(**options):
    return ext.CreateSampler(SMALL_GRAPH, SMALL_PLAN, True, 2, 5, SMALL_SCHEMA, **options)


METHOD_ARGS = {
    "Sample": [np.array([0, 4], np.int64), None, None],
    "SampleBatch": [np.array([0, 4], np.int64), None, None],
    "SubGraph": [[0, 4]],
    "MultiSubGraphs": [[0, 4]],
    "RandomWalkNegativeSampling": [np.array([0, 4], np.int64), 0, 3, 2],
    "EdgesetNameToEdgesetIdx": ["cites"],
}


def _check_success(method: str, args: list, result) -> None:
    if method == "Sample":
        for graph in result:
            check_graph_layout(graph, SMALL_FACTS, seed_unchecked=True)
    elif method == "SampleBatch":
        for i in range(result.num_seeds):
            check_graph_layout(result.seed_graph(i), SMALL_FACTS, seed_unchecked=True)
    elif method == "SubGraph":
        check_graph_layout(result, SMALL_FACTS)
    elif method == "MultiSubGraphs":
        for graph in result:
            check_graph_layout(graph, SMALL_FACTS)
    elif method == "RandomWalkNegativeSampling":
        assert result.dtype == np.int64 and result.ndim == 2
    else:
        assert result in (0, 1)


@given(method=st.sampled_from(sorted(METHOD_ARGS)), data=st.data())
def test_hostile_method_arguments_raise_only_type_or_value_errors(method, data):
    sampler = _small_sampler(edgeset_to_mask="cites")
    args = list(METHOD_ARGS[method])
    position = data.draw(st.integers(0, len(args) - 1))
    value = data.draw(hostile_values())
    if UNDER_ASAN and method == "RandomWalkNegativeSampling" and position == 3:
        assume(not (isinstance(value, int) and value >= 2**20))
    args[position] = value
    try:
        result = getattr(sampler, method)(*args)
    except ALLOWED:
        pass
    else:
        _check_success(method, args, result)
    # The sampler is still fine.
    assert len(sampler.Sample(np.array([1], np.int64))) == 1


@given(values=st.lists(st.integers(0, 4), min_size=1, max_size=8),
       view=st.sampled_from(["every_other", "reversed", "column"]))
def test_strided_views_give_the_results_of_contiguous_copies(values, view):
    base = np.array(values * 2, dtype=np.int64)
    strided = {"every_other": base[::2], "reversed": base[::-1],
               "column": np.stack([base, base], axis=1)[:, 1]}[view]
    copy = np.ascontiguousarray(strided)
    assert strided.strides[0] != 8
    runs = []
    for seeds in (strided, copy):
        sampler = ext.CreateSampler(SMALL_GRAPH, SMALL_PLAN, False, 2, 17, SMALL_SCHEMA,
                                    edgeset_to_mask="cites")
        samples = sampler.Sample(seeds, masked_edge_idxs=seeds[::-1])
        negatives = sampler.RandomWalkNegativeSampling(seeds, 0, 4, 3)
        runs.append(([snapshot(g) for g in samples], negatives.tolist()))
    assert runs[0] == runs[1]
    adjacency = np.stack([base, base[::-1]])
    index = str(ext.BuildAdjacencyIndex(adjacency[:, ::-1], None, False, 5, 5))
    assert index == str(ext.BuildAdjacencyIndex(np.ascontiguousarray(adjacency[:, ::-1]),
                                                None, False, 5, 5))


def _fresh_objects():
    """Plain-object copies of the small world, free to be damaged."""
    feature = Obj(format=Obj(value="INTEGER_64"), shape=(None, 2), is_timeseries=False,
                  is_creation_time=False, group=None)
    schema = Obj(node_sets={"paper": Obj(features={"year": feature}),
                            "author": Obj(features={})},
                 edge_sets={"cites": Obj(source="paper", target="paper", features={}),
                            "writes": Obj(source="author", target="paper", features={})})
    child = Obj(nodeset="author", children=[])
    middle = Obj(nodeset="paper", children=[Obj(edgeset="writes", reversed=True, hop_width=1,
                                                node=child)])
    edge = Obj(edgeset="cites", reversed=False, hop_width=2, node=middle)
    root = Obj(nodeset="paper", children=[edge])
    plan = Obj(root=root, with_replacement=False, multi_visit=False)
    graph = Obj(node_sets={name: Obj(num_nodes=ns.num_nodes, features={})
                           for name, ns in SMALL_GRAPH.node_sets.items()},
                edge_sets={name: Obj(adjacency=es.adjacency.copy(), features=dict(es.features))
                           for name, es in SMALL_GRAPH.edge_sets.items()})
    owners = {"plan": plan, "root": root, "edge": edge, "middle": middle, "child": child,
              "schema": schema, "schema_paper": schema.node_sets["paper"],
              "schema_cites": schema.edge_sets["cites"], "feature": feature,
              "format": feature.format, "graph": graph, "graph_paper": graph.node_sets["paper"],
              "graph_cites": graph.edge_sets["cites"]}
    return graph, plan, schema, owners


SITES = [(owner, name) for owner, names in {
    "plan": ["root", "with_replacement", "multi_visit"], "root": ["nodeset", "children"],
    "edge": ["edgeset", "reversed", "hop_width", "node"], "middle": ["children"],
    "child": ["nodeset", "children"], "schema": ["node_sets", "edge_sets"],
    "schema_paper": ["features"], "schema_cites": ["source", "target", "features"],
    "feature": ["format", "shape", "is_timeseries", "is_creation_time", "group"],
    "format": ["value"], "graph": ["node_sets", "edge_sets"], "graph_paper": ["num_nodes"],
    "graph_cites": ["adjacency", "features"]}.items() for name in names]

TIMESTAMP_FEATURES = [{}, {"cites": "time"}, {"cites": StrSub("time")}, DictSub(cites="time"),
                      {1: "time"}, {"cites": 1}, {"cites": "missing"}, {"nope": "time"},
                      {"writes": "time"}, Raises(), None]


@given(site=st.sampled_from(SITES), damage=st.sampled_from(["value", "missing", "raising"]),
       value=hostile_values(), options=st.fixed_dictionaries({
           "edgeset_to_mask": st.sampled_from([None, "cites", "writes", "nope", StrSub("cites"),
                                               1, Raises()]),
           "edgeset_timestamp_features": st.sampled_from(TIMESTAMP_FEATURES)}),
       num_threads=st.sampled_from([0, 2]))
def test_hostile_objects_in_construction_raise_only_type_or_value_errors(
        site, damage, value, options, num_threads):
    graph, plan, schema, owners = _fresh_objects()
    owner, name = owners[site[0]], site[1]
    if UNDER_ASAN and name == "num_nodes":
        assume(not (isinstance(value, int) and value >= 2**40))
    if damage == "value":
        setattr(owner, name, value)
    elif damage == "missing":
        delattr(owner, name)
    else:
        raising_attribute(owner, name)
    try:
        sampler = ext.CreateSampler(graph, plan, False, num_threads, 1, schema, **options)
    except ALLOWED:
        return
    for call in (lambda: sampler.Sample(np.array([0, 1], np.int64)),
                 lambda: sampler.SubGraph([0, 1]), lambda: sampler.MultiSubGraphs([2]),
                 lambda: sampler.RandomWalkNegativeSampling(np.array([0], np.int64), 0, 2, 2),
                 lambda: str(sampler)):
        try:
            call()
        except (ValueError, MemoryError):
            pass


@pytest.mark.parametrize("make_plan, message", [
    (lambda root: root.children[0].node.children.append(PlanEdge("cites", root, 1)),
     "The sampling plan has a cycle: an edge leads back to the node of nodeset 'paper' at "
     "depth 0"),
    (lambda root: root.children.append(PlanEdge("cites", root.children[0].node, 1)), None),
    (lambda root: _chain(root, 1001),
     "The sampling plan is deeper than the limit of 1000 levels"),
    (lambda root: _chain(root, 999), None),
])
def test_cyclic_and_deep_plans(make_plan, message):
    root = PlanNode("paper")
    root.follow("cites", "paper", 1)
    make_plan(root)
    plan = SamplingPlan(root)
    if message is None:
        # A node object shared by two edges is read twice; a deep chain
        # within the limit samples all the way down.
        sampler = ext.CreateSampler(SMALL_GRAPH, plan, True, 0, 1, SMALL_SCHEMA)
        graph = sampler.Sample(np.array([0], np.int64))[0]
        check_sample(graph, SMALL_FACTS, 0)
        check_subgraph(sampler.SubGraph([0]), SMALL_FACTS, [0])
        return
    with pytest.raises(ValueError) as raised:
        ext.CreateSampler(SMALL_GRAPH, plan, True, 0, 1, SMALL_SCHEMA)
    assert str(raised.value) == message


def _chain(root: PlanNode, length: int) -> None:
    node = root.children[0].node
    for _ in range(length - 1):
        node = node.follow("cites", "paper", 1)


@pytest.mark.parametrize("num_threads", [0, 1, 3])
def test_node_set_too_large_for_per_node_arrays_is_served(num_threads):
    """Subgraph scratch follows the graph built, not the node set: a node set
    of 2^50 nodes, far beyond what per-node arrays could hold, is served on
    whichever thread builds the graph, up to its last node."""
    schema = GraphSchema({"huge": NodeSetSpec()}, {"loop": EdgeSetSpec("huge", "huge")})
    graph = InMemoryGraph({"huge": InMemoryNodeSet(2**50, {})},
                          {"loop": InMemoryEdgeSet(np.zeros((2, 0), np.int64))})
    sampler = ext.CreateSampler(graph, SamplingPlan(PlanNode("huge")), False, num_threads, 1,
                                schema)
    last = 2**50 - 1
    assert sampler.SubGraph([1, last]).node_sets["huge"].features["#idx"].tolist() == [1, last]
    graphs = sampler.MultiSubGraphs([1, 2, last])
    assert [g.node_sets["huge"].features["#idx"].tolist() for g in graphs] == [[1], [2], [last]]
    assert sampler.Sample(np.array([5], np.int64))[0].node_sets["huge"].num_nodes == 1
