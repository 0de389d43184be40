"""Sampler.Sample: seeded neighbourhood sampling and the shape of its results.

What this file ensures:
  * debug mode takes the first neighbours, numbers nodes depth first and
    returns sorted edges (worked out by hand on a four-paper graph);
  * the three node-identity modes (with replacement; without, visiting a node
    once per plan step; without, revisiting) each give the result only they
    would give;
  * random mode repeats itself exactly for one construction seed, whatever the
    number of worker threads, call after call;
  * a masked edge is never followed for its seed and still followed for
    others; a seed timestamp bounds the edges followed (equal included);
  * every node set and edge set is in every result, in name order, as
    C-contiguous, writable int64 arrays that belong to the caller;
  * bad arguments fail with the fixed messages (ValueError) or TypeError.
"""

from __future__ import annotations

from typing import Optional

import numpy as np
import pytest

from vorl.src.data import in_memory_graph
from vorl.src.data.graph_schema import EdgeSetSpec, GraphSchema, NodeSetSpec
from vorl.src.data.in_memory_graph import InMemoryEdgeSet, InMemoryGraph, InMemoryNodeSet
from vorl.src.sampling import _in_memory_sampler_ext as ext
from vorl.src.sampling.sampling_plan import PlanNode, SamplingPlan


def i64(values) -> np.ndarray:
    return np.array(values, dtype=np.int64)


# Four papers, three authors, two topics. Listed in non-sorted order on
# purpose: results must come out in name order.
#   cites:     column 0: 0->1, 1: 0->2, 2: 0->3, 3: 1->2, 4: 2->0, 5: 3->0
#   writes:    a0->p0, a0->p1, a1->p0, a2->p2, a1->p3
#   has_topic: p0->t1 (never walked by the plans below)
CITES = [[0, 0, 0, 1, 2, 3], [1, 2, 3, 2, 0, 0]]
CITES_TIMES = [5, 10, 20, 1, 1, 1]
WRITES = [[0, 0, 1, 2, 1], [0, 1, 0, 2, 3]]


def make_schema() -> GraphSchema:
    return GraphSchema(
        node_sets={"topic": NodeSetSpec(), "paper": NodeSetSpec(), "author": NodeSetSpec()},
        edge_sets={
            "writes": EdgeSetSpec("author", "paper"),
            "has_topic": EdgeSetSpec("paper", "topic"),
            "cites": EdgeSetSpec("paper", "paper"),
        })


def make_graph(cites=None, num_papers: int = 4) -> InMemoryGraph:
    """The graph above, or with other citations (which then carry no times)."""
    cites_set = (InMemoryEdgeSet(i64(CITES), {"time": i64(CITES_TIMES)}) if cites is None
                 else InMemoryEdgeSet(i64(cites)))
    return InMemoryGraph(
        {"topic": InMemoryNodeSet(2, {}), "paper": InMemoryNodeSet(num_papers, {}),
         "author": InMemoryNodeSet(3, {})},
        {"writes": InMemoryEdgeSet(i64(WRITES)),
         "has_topic": InMemoryEdgeSet(i64([[0], [1]])),
         "cites": cites_set})


def cites_then_authors(cites_width: int = 2, writes_width: int = 1, **plan_flags) -> SamplingPlan:
    root = PlanNode("paper")
    root.follow("cites", "paper", cites_width).follow("writes", "author", writes_width,
                                                      reversed=True)
    return SamplingPlan(root, **plan_flags)


def make_sampler(plan: SamplingPlan, *, graph: Optional[InMemoryGraph] = None,
                 debug: bool = False, num_threads: int = 0, seed: int = 1,
                 **options) -> ext.Sampler:
    return ext.CreateSampler(graph or make_graph(), plan, debug, num_threads, seed,
                             make_schema(), **options)


def nodes(sample: InMemoryGraph) -> dict[str, list[int]]:
    return {name: node_set.features["#idx"].tolist()
            for name, node_set in sample.node_sets.items()}


def edges(sample: InMemoryGraph) -> dict[str, list[tuple[int, int]]]:
    return {name: [tuple(column) for column in edge_set.adjacency.T.tolist()]
            for name, edge_set in sample.edge_sets.items()}


def global_edges(sample: InMemoryGraph, edgeset: str, source: str,
                 target: str) -> list[tuple[int, int]]:
    """The sampled edges of `edgeset` as node index pairs of the full graph."""
    source_idx = sample.node_sets[source].features["#idx"]
    target_idx = sample.node_sets[target].features["#idx"]
    return [(int(source_idx[s]), int(target_idx[t])) for s, t in edges(sample)[edgeset]]


def as_plain(samples: list[InMemoryGraph]):
    return [(nodes(sample), edges(sample)) for sample in samples]


# --- debug mode: results worked out by hand ------------------------------


@pytest.mark.parametrize("seed, expected_nodes, expected_edges", [
    # p0 cites p1, p2 (first two); p1 is written by a0, p2 by a2.
    (0, {"author": [0, 2], "paper": [0, 1, 2], "topic": []},
     {"cites": [(0, 1), (0, 2)], "has_topic": [], "writes": [(0, 1), (1, 2)]}),
    # p3 cites p0 only; the first author of p0 is a0.
    (3, {"author": [0], "paper": [3, 0], "topic": []},
     {"cites": [(0, 1)], "has_topic": [], "writes": [(0, 1)]}),
])
def test_debug_sampling_takes_first_neighbours_depth_first(seed, expected_nodes, expected_edges):
    sampler = make_sampler(cites_then_authors(), debug=True)
    for _ in range(2):  # a second call repeats the first
        [sample] = sampler.Sample(i64([seed]))
        assert list(sample.node_sets) == ["author", "paper", "topic"]
        assert list(sample.edge_sets) == ["cites", "has_topic", "writes"]
        assert nodes(sample) == expected_nodes
        assert edges(sample) == expected_edges
        assert [ns.num_nodes for ns in sample.node_sets.values()] == [
            len(v) for v in expected_nodes.values()]


# Papers 0 -> 1 twice (parallel edges), 0 -> 2, 1 -> 2; paper 2 cites nothing.
# Plan: paper -cites(all)-> paper -cites(all)-> paper, seed 0, debug mode.
PARALLEL_CITES = [[0, 0, 0, 1], [1, 1, 2, 2]]


@pytest.mark.parametrize("with_replacement, multi_visit, expected_papers, expected_cites", [
    # Every occurrence is its own node and is expanded: 1 twice (each with
    # its own child 2), and 2 as a direct neighbour.
    (True, False, [0, 1, 2, 1, 2, 2], [(0, 1), (0, 3), (0, 5), (1, 2), (3, 4)]),
    (True, True, [0, 1, 2, 1, 2, 2], [(0, 1), (0, 3), (0, 5), (1, 2), (3, 4)]),
    # One local index per node; the second 0->1 edge is kept but 1 is not
    # expanded again at that step; 2, reached at the deeper step first, is
    # still expanded at the first step.
    (False, False, [0, 1, 2], [(0, 1), (0, 1), (0, 2), (1, 2)]),
    # Revisiting expands 1 twice; the repeated edges are merged.
    (False, True, [0, 1, 2], [(0, 1), (0, 2), (1, 2)]),
])
def test_node_identity_modes(with_replacement, multi_visit, expected_papers, expected_cites):
    root = PlanNode("paper")
    root.follow("cites", "paper", -1).follow("cites", "paper", -1)
    plan = SamplingPlan(root, with_replacement=with_replacement, multi_visit=multi_visit)
    sampler = make_sampler(plan, graph=make_graph(PARALLEL_CITES, num_papers=3), debug=True)
    [sample] = sampler.Sample(i64([0]))
    assert nodes(sample)["paper"] == expected_papers
    assert edges(sample)["cites"] == expected_cites


def test_root_without_edges_returns_only_the_seed_for_any_value():
    sampler = make_sampler(SamplingPlan(PlanNode("paper")))
    samples = sampler.Sample(i64([3, 100, -1]))
    assert [nodes(s) for s in samples] == [
        {"author": [], "paper": [seed], "topic": []} for seed in (3, 100, -1)]
    for sample in samples:
        assert all(es.adjacency.shape == (2, 0) for es in sample.edge_sets.values())


def test_empty_seed_array_returns_empty_list():
    assert make_sampler(cites_then_authors()).Sample(i64([])) == []


# --- random mode ------------------------------------------------------------


def random_graph(num_papers: int = 60, num_edges: int = 400) -> InMemoryGraph:
    rng = np.random.default_rng(0)
    cites = rng.integers(0, num_papers, size=(2, num_edges))
    graph = make_graph(cites, num_papers=num_papers)
    graph.edge_sets["writes"] = InMemoryEdgeSet(
        np.stack([rng.integers(0, 3, 200), rng.integers(0, num_papers, 200)]))
    return graph


@pytest.mark.parametrize("plan_flags", [
    {}, {"with_replacement": True}, {"multi_visit": True}])
def test_random_results_repeat_whatever_the_thread_count(plan_flags):
    graph = random_graph()
    seeds = i64(np.arange(0, 60, 3))

    def run(num_threads):
        sampler = make_sampler(cites_then_authors(3, 2, **plan_flags), graph=graph,
                               num_threads=num_threads, seed=42)
        # Two calls: the second reuses pooled builders and draws no
        # creation seeds, so it differs from the first but repeats too.
        return [as_plain(sampler.Sample(seeds)) for _ in range(2)]

    reference = run(0)
    assert reference[0] != reference[1]
    assert run(1) == reference
    assert run(3) == reference


def test_large_calls_then_small_ones_repeat_and_results_outlive_their_call():
    """Calls of many seeds leave more builders than the pool keeps later, and
    their arrays count in a memory that is trimmed once they are all gone:
    neither changes any result, whatever the thread count, and arrays kept
    from such a call stay intact and writable."""
    graph = random_graph()
    rng = np.random.default_rng(3)
    large = i64(rng.integers(0, 60, 70_000))
    small = [i64(rng.integers(0, 60, 20)) for _ in range(6)]

    def run(num_threads):
        sampler = make_sampler(cites_then_authors(3, 2), graph=graph,
                               num_threads=num_threads, seed=8)
        samples = sampler.Sample(large)
        kept = samples[::9973]
        expected = as_plain(kept)
        del samples
        batch = sampler.SampleBatch(large)
        adjacency = batch.edge_sets["cites"].adjacency
        adjacency_copy = adjacency.copy()
        del batch
        later = [as_plain(sampler.Sample(seeds)) for seeds in small]
        assert as_plain(kept) == expected
        assert np.array_equal(adjacency, adjacency_copy)
        for array in (kept[0].node_sets["paper"].features["#idx"], adjacency):
            array[0] = -5
            assert array.flags.writeable and array.flat[0] == -5
        return expected, adjacency_copy.tolist(), later

    reference = run(0)
    assert run(1) == reference
    assert run(3) == reference


def test_random_samples_respect_hop_widths_and_edges_of_the_graph():
    graph = random_graph()
    all_cites = set(map(tuple, graph.edge_sets["cites"].adjacency.T.tolist()))
    sampler = make_sampler(cites_then_authors(3, 2), graph=graph, num_threads=2)
    for seed, sample in zip(range(60), sampler.Sample(i64(range(60)))):
        assert nodes(sample)["paper"][0] == seed
        cited = global_edges(sample, "cites", "paper", "paper")
        assert set(cited) <= all_cites
        assert len(cited) <= 3
        assert len(edges(sample)["writes"]) <= 2 * len(cited)
        assert len(set(nodes(sample)["paper"])) == len(nodes(sample)["paper"])


# --- masks and timestamps -----------------------------------------------------


@pytest.mark.parametrize("debug", [True, False])
def test_masked_edge_is_skipped_only_for_its_seed(debug):
    sampler = make_sampler(cites_then_authors(cites_width=-1), debug=debug,
                           edgeset_to_mask="cites")
    # Edge column 1 is 0->2; -1 masks nothing; column 4 (2->0) lies
    # elsewhere in the graph and changes nothing for seed 0.
    masked, unmasked, elsewhere = sampler.Sample(i64([0, 0, 0]),
                                                 masked_edge_idxs=i64([1, -1, 4]))
    assert sorted(global_edges(masked, "cites", "paper", "paper")) == [(0, 1), (0, 3)]
    for sample in (unmasked, elsewhere):
        assert sorted(global_edges(sample, "cites", "paper", "paper")) == [(0, 1), (0, 2), (0, 3)]


def test_mask_applies_in_reversed_direction_and_at_depth():
    # paper -cites-> paper -cites(reversed)-> paper: the masked 0->2 edge
    # must not be followed backwards from 2 either.
    root = PlanNode("paper")
    root.follow("cites", "paper", -1).follow("cites", "paper", -1, reversed=True)
    sampler = make_sampler(SamplingPlan(root), edgeset_to_mask="cites")
    # Seed 1 cites 2; 2 is cited by 0 (masked) and by 1. Walked backwards,
    # 1->2 is recorded again, still in the edge set's own orientation.
    [sample] = sampler.Sample(i64([1]), masked_edge_idxs=i64([1]))
    assert sorted(global_edges(sample, "cites", "paper", "paper")) == [(1, 2), (1, 2)]
    [sample] = sampler.Sample(i64([1]), masked_edge_idxs=i64([-1]))
    assert sorted(global_edges(sample, "cites", "paper", "paper")) == [(0, 2), (1, 2), (1, 2)]


@pytest.mark.parametrize("debug", [True, False])
@pytest.mark.parametrize("timestamp, expected", [
    (4, []), (5, [1]), (10, [1, 2]), (19, [1, 2]), (20, [1, 2, 3])])
def test_seed_timestamp_bounds_the_edges_followed(debug, timestamp, expected):
    root = PlanNode("paper")
    root.follow("cites", "paper", -1)
    sampler = make_sampler(SamplingPlan(root), debug=debug,
                           edgeset_timestamp_features={"cites": "time"})
    [sample] = sampler.Sample(i64([0]), seed_timestamps=i64([timestamp]))
    assert sorted(nodes(sample)["paper"][1:]) == expected


# --- result arrays ------------------------------------------------------------


def test_result_arrays_are_owned_writable_int64():
    sampler = make_sampler(cites_then_authors(), debug=True)
    first = sampler.Sample(i64([0]))[0]
    arrays = [ns.features["#idx"] for ns in first.node_sets.values()]
    arrays += [es.adjacency for es in first.edge_sets.values()]
    for array in arrays:
        assert array.dtype == np.int64
        assert array.flags.c_contiguous and array.flags.writeable
    assert first.edge_sets["cites"].adjacency.shape == (2, 2)
    assert first.node_sets["topic"].features["#idx"].shape == (0,)
    expected = (nodes(first), edges(first))
    for array in arrays:
        array[...] = 99
    again = sampler.Sample(i64([0]))[0]
    assert (nodes(again), edges(again)) == expected


def test_conversion_error_propagates_unchanged(monkeypatch):
    class Broken:
        def __init__(self, *args):
            raise KeyError("host class failed")

    monkeypatch.setattr(in_memory_graph, "InMemoryEdgeSet", Broken)
    sampler = make_sampler(cites_then_authors(), debug=True)
    for _ in range(2):  # the failed call's builders are dropped, not reused
        with pytest.raises(KeyError, match="host class failed"):
            sampler.Sample(i64([0, 3]))


@pytest.mark.parametrize("num_threads", [0, 1, 3])
def test_sampling_failure_wins_over_a_conversion_error(monkeypatch, num_threads):
    class Broken:
        def __init__(self, *args):
            raise KeyError("host class failed")

    monkeypatch.setattr(in_memory_graph, "InMemoryEdgeSet", Broken)
    sampler = make_sampler(cites_then_authors(), debug=True, num_threads=num_threads)
    # Enough good seeds before the bad one that earlier results are being
    # converted while it is sampled.
    seeds = i64([0] * 300 + [9] + [3] * 300)
    with pytest.raises(ValueError, match="The source node idx 9 is out of bounds"):
        sampler.Sample(seeds)


# --- argument errors ------------------------------------------------------------

TEMPORAL = {"edgeset_timestamp_features": {"cites": "time"}}
MASKED = {"edgeset_to_mask": "cites"}


@pytest.mark.parametrize("options, kwargs, message", [
    ({}, {"seed_timestamps": i64([1])},
     "seed_timestamps provided but no temporal edgesets configured. Mark a node or edge "
     "feature as 'is_creation_time' in the graph schema."),
    (TEMPORAL, {"seed_timestamps": i64([1, 2])},
     "seed_node_idxs and seed_timestamps must have the same size"),
    ({}, {"masked_edge_idxs": i64([1])},
     "masked_edge_idxs provided but no edgeset to mask configured."),
    (MASKED, {"masked_edge_idxs": i64([])},
     "seed_node_idxs and masked_edge_idxs must have the same size"),
    # Timestamps and masks cannot be combined on one sampler, even without
    # masked_edge_idxs.
    ({"edgeset_to_mask": "writes", **TEMPORAL}, {"seed_timestamps": i64([1])},
     "Check failed sampler.edgeset_to_mask_idx_ == -1"),
    ({}, {"seed_node_idx": i64([4])},
     "The source node idx 4 is out of bounds. Should be lower than 4"),
    ({}, {"seed_node_idx": i64([0, -1])},
     "The source node idx 18446744073709551615 is out of bounds. Should be lower than 4"),
    # An edge set with timestamps needs seed timestamps in random mode.
    (TEMPORAL, {},
     "Cannot use SampleRandomUniform when timestamps are available. "
     "Use SampleRandomUniformWithTimestamp instead."),
])
@pytest.mark.parametrize("method", ["Sample", "SampleBatch"])
def test_bad_arguments_raise_value_error(options, kwargs, message, method):
    sampler = make_sampler(cites_then_authors(), **options)
    kwargs = dict(kwargs)
    seeds = kwargs.pop("seed_node_idx", i64([0]))
    with pytest.raises(ValueError) as error:
        getattr(sampler, method)(seeds, **kwargs)
    assert str(error.value) == message


@pytest.mark.parametrize("method", ["Sample", "SampleBatch"])
def test_sampler_stays_usable_after_a_failed_call(method):
    sampler = make_sampler(cites_then_authors(), debug=True)
    expected = as_plain(sampler.Sample(i64([0, 3])))
    with pytest.raises(ValueError):
        getattr(sampler, method)(i64([0, 7, 3]))
    assert as_plain(sampler.Sample(i64([0, 3]))) == expected


@pytest.mark.parametrize("kwargs", [
    {"seed_node_idx": np.array([0.0])},
    {"seed_node_idx": i64([0]), "seed_timestamps": np.array([1.5])},
    {"seed_node_idx": i64([0]), "masked_edge_idxs": np.array([1.0])},
    {"seed_node_idx": i64([[0]])},
])
def test_badly_typed_arrays_raise_type_error(kwargs):
    sampler = make_sampler(cites_then_authors(), **TEMPORAL)
    with pytest.raises(TypeError):
        sampler.Sample(**kwargs)


def test_strided_and_narrower_seed_arrays_are_accepted():
    sampler = make_sampler(cites_then_authors(), debug=True)
    strided = as_plain(sampler.Sample(i64([0, 9, 3])[::2]))
    narrow = as_plain(sampler.Sample(np.array([0, 3], dtype=np.int32)))
    assert strided == narrow == as_plain(sampler.Sample(i64([0, 3])))
