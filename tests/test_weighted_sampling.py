"""Weighted neighbours and draws with replacement through the Python API:
create_sampler(edgeset_weight_features=..., replace=...).

The draw rules themselves are checked exactly in weighted_selection_test.cc;
here the frequencies show that the weights reach the right edges (in both
directions, in both SampleBatch modes, with time bounds and masks), that
weights of any magnitude are drawn in proportion (far apart, past float64's
largest sum, subnormal) on one thread and three, and the rest covers
reproducibility, stored samplers (files of format version 3 included),
argument errors and descriptions.
"""

from __future__ import annotations

import itertools

import numpy as np
import pytest

from vorl import (EdgeSetSpec, GraphSchema, InMemoryEdgeSet, InMemoryGraph, InMemoryNodeSet,
                  NodeSetSpec, PlanNode, SamplingPlan, create_sampler)
from vorl.src.sampling import _in_memory_sampler_ext as ext

# User 0 bought items 0..5 (columns 2..7) at times 0, 10, ..., 50 with these
# weights; columns 0 and 1 (user 1) come first so that user 0's block does
# not start the index. Item 0 was bought by users 0 and 2..6 (columns 2 and
# 8..12) with the same weights, for the reversed direction.
WEIGHTS = np.array([1.0, 2.0, 0.0, 4.0, 8.0, 30.0])
FORWARD_COLUMNS = np.arange(2, 8)
REVERSED_COLUMNS = np.array([2, 8, 9, 10, 11, 12])


def _graph(dtype=np.float64):
    sources = np.array([1, 1, 0, 0, 0, 0, 0, 0, 2, 3, 4, 5, 6], np.int64)
    targets = np.array([1, 2, 0, 1, 2, 3, 4, 5, 0, 0, 0, 0, 0], np.int64)
    weights = np.zeros(13, dtype)
    weights[:2] = [5.0, 7.0]
    weights[FORWARD_COLUMNS] = WEIGHTS
    weights[REVERSED_COLUMNS[1:]] = WEIGHTS[1:]
    times = np.zeros(13, np.int64)
    times[FORWARD_COLUMNS] = 10 * np.arange(6)
    graph = InMemoryGraph(
        {"user": InMemoryNodeSet(7, {}), "item": InMemoryNodeSet(6, {})},
        {"buys": InMemoryEdgeSet(np.stack([sources, targets]),
                                 {"w": weights, "time": times,
                                  "count": np.ones(13, np.int64)})})
    schema = GraphSchema({"user": NodeSetSpec(), "item": NodeSetSpec()},
                         {"buys": EdgeSetSpec("user", "item")})
    return graph, schema


def _plan(reversed_: bool, hop_width: int = 2) -> SamplingPlan:
    root = PlanNode("item" if reversed_ else "user")
    root.follow("buys", "user" if reversed_ else "item", hop_width, reversed=reversed_)
    return SamplingPlan(root)


def _inclusion(weights: np.ndarray, k: int) -> np.ndarray:
    """Exact inclusion probabilities of k picks by successive sampling."""
    inclusion = np.zeros(len(weights))
    positive = [i for i in range(len(weights)) if weights[i] > 0]
    for order in itertools.permutations(positive, min(k, len(positive))):
        p, left = 1.0, weights.sum()
        for i in order:
            p *= weights[i] / left
            left -= weights[i]
        inclusion[list(order)] += p
    return inclusion


def _edge_counts(sampler, columns, num_samples, shared, **call):
    """How often each of `columns` was drawn over `num_samples` samples of
    the seed, and the sizes of the samples."""
    seed = 0
    counts = np.zeros(len(columns), np.int64)
    if shared:
        batches = [sampler.SampleBatch([seed], shared=True) for _ in range(num_samples)]
    else:
        batches = [sampler.SampleBatch(np.full(num_samples, seed), **{
            k: np.full(num_samples, v) for k, v in call.items()})]
    for batch in batches:
        drawn = batch.edge_sets["buys"].edge_idxs
        assert np.isin(drawn, columns).all(), drawn
        counts += (drawn[:, None] == columns[None, :]).sum(axis=0)
    return counts


CASES = {  # mode -> (create_sampler options, call arguments, candidate weights)
    "per seed": ({}, {}, WEIGHTS),
    "shared": ({}, {}, WEIGHTS),
    "time bound": ({"edgeset_timestamp_features": {"buys": "time"}}, {"seed_timestamps": 35},
                   np.where(np.arange(6) <= 3, WEIGHTS, 0.0)),
    "mask": ({"edgeset_to_mask": "buys"}, {"masked_edge_idxs": 6},  # item 4's purchase
             np.where(np.arange(6) == 4, 0.0, WEIGHTS)),
}


# The time bound and the mask are laid out on user 0's purchases: forward only.
@pytest.mark.parametrize("mode, reversed_", [(mode, False) for mode in CASES] +
                         [("per seed", True), ("shared", True)])
@pytest.mark.parametrize("replace", [False, True])
def test_draws_follow_the_weights_of_their_edges(mode, reversed_, replace):
    options, call, candidates = CASES[mode]
    graph, schema = _graph()
    sampler = create_sampler(graph, _plan(reversed_), schema, seed=3, num_threads=1,
                             edgeset_weight_features={"buys": "w"}, replace=replace, **options)
    num_samples = 2000 if mode == "shared" else 20000
    columns = REVERSED_COLUMNS if reversed_ else FORWARD_COLUMNS
    counts = _edge_counts(sampler, columns, num_samples, mode == "shared", **call)
    assert counts[candidates == 0].sum() == 0  # zero weights, later edges, the mask
    if replace:
        assert counts.sum() == 2 * num_samples
        expected = 2 * num_samples * candidates / candidates.sum()
        live = expected > 0
        chi_square = (((counts[live] - expected[live]) ** 2) / expected[live]).sum()
        assert chi_square < 30, (counts, expected)  # 5 cells at most: 30 is far in the tail
    else:
        p = _inclusion(candidates, 2)
        sigma = np.sqrt(p * (1 - p) / num_samples)
        np.testing.assert_array_less(np.abs(counts / num_samples - p), 5 * sigma + 1e-12)


TINY = float(np.finfo(np.float64).smallest_subnormal)
HUGE = float(np.finfo(np.float64).max)
MAGNITUDES = {  # case -> (edge weights of user 0, hop width, replace, inclusion or draw probabilities)
    "light edges after a heavy one": ([1e16, 1, 1], 2, False, [1, 0.5, 0.5]),
    "float32 weights 2**60 apart": (np.float32([2**60, 3, 5]), 2, False, [1, 0.375, 0.625]),
    "sums past float64's maximum": ([1e308] * 3, 1, False, [1 / 3] * 3),
    "float64's maximum, with replacement": ([HUGE] * 3, 2, True, [1 / 3] * 3),
    "equal subnormal weights": ([TINY] * 3, 1, False, [1 / 3] * 3),
    "subnormal weights beside 1": ([TINY, 1, TINY], 2, False, [0.5, 1, 0.5]),
}


@pytest.mark.parametrize("num_threads", [1, 3])
@pytest.mark.parametrize("shared", [False, True], ids=["per seed", "shared"])
@pytest.mark.parametrize("case", list(MAGNITUDES))
def test_weights_of_any_magnitude_are_drawn_in_proportion(case, shared, num_threads):
    weights, hop_width, replace, expected = MAGNITUDES[case]
    columns = np.arange(len(weights))
    graph = InMemoryGraph(
        {"user": InMemoryNodeSet(1, {}), "item": InMemoryNodeSet(len(weights), {})},
        {"buys": InMemoryEdgeSet(np.stack([columns * 0, columns]), {"w": np.asarray(weights)})})
    _, schema = _graph()
    sampler = create_sampler(graph, _plan(False, hop_width), schema, seed=4,
                             num_threads=num_threads, replace=replace,
                             edgeset_weight_features={"buys": "w"})
    num_samples = 2000 if shared else 20000
    counts = _edge_counts(sampler, columns, num_samples, shared)
    # Every edge weighs something: never fewer than hop_width of them.
    assert counts.sum() == hop_width * num_samples
    draws = num_samples * (hop_width if replace else 1)
    p = np.array(expected)
    np.testing.assert_array_less(np.abs(counts / draws - p),
                                 5 * np.sqrt(p * (1 - p) / draws) + 1e-12)


def test_a_heavy_weight_is_drawn_first_almost_always():
    graph, schema = _graph()
    graph.edge_sets["buys"].features["w"][FORWARD_COLUMNS[1]] = 1e6 * 30
    sampler = create_sampler(graph, _plan(False, hop_width=1), schema, seed=8,
                             edgeset_weight_features={"buys": "w"})
    drawn = sampler.SampleBatch(np.zeros(5000, np.int64)).edge_sets["buys"].edge_idxs
    assert (drawn == FORWARD_COLUMNS[1]).sum() >= 4990


def test_nodes_whose_weights_are_all_zero_have_no_neighbours():
    graph, schema = _graph(np.float32)
    graph.edge_sets["buys"].features["w"][:] = 0
    for replace, shared in itertools.product((False, True), (False, True)):
        sampler = create_sampler(graph, _plan(False), schema, seed=1, replace=replace,
                                 edgeset_weight_features={"buys": "w"})
        batch = sampler.SampleBatch([0, 1], shared=shared)
        assert batch.edge_sets["buys"].num_edges == 0


def test_with_replacement_an_edge_comes_once_per_draw():
    graph, schema = _graph()
    sampler = create_sampler(graph, _plan(False, hop_width=40), schema, seed=2, replace=True)
    drawn = sampler.SampleBatch([0]).edge_sets["buys"].edge_idxs
    assert len(drawn) == 40 and set(drawn.tolist()) == set(FORWARD_COLUMNS.tolist())
    # A hop width of -1 still takes every neighbour once.
    every = create_sampler(graph, _plan(False, hop_width=-1), schema, seed=2, replace=True)
    assert sorted(every.SampleBatch([0]).edge_sets["buys"].edge_idxs) == FORWARD_COLUMNS.tolist()


def _walk_plan() -> SamplingPlan:
    root = PlanNode("user")
    root.follow("buys", "item", 3).follow("buys", "user", 4, reversed=True)
    return SamplingPlan(root)


def _random_shop(seed=4, spread="log-normal"):
    """50 users' 2000 purchases of 40 items, a fifth of them weighing zero;
    with spread="heavy-tailed" the weights span 10^-30 to 10^30 times
    log-normal ones, so that many blocks keep their weights beside their
    running sums."""
    rng = np.random.default_rng(seed)
    adjacency = np.stack([rng.integers(0, 50, 2000), rng.integers(0, 40, 2000)])
    weights = rng.lognormal(0, 2, 2000)
    if spread == "heavy-tailed":
        weights *= 10.0 ** rng.uniform(-30, 30, 2000)
    weights[rng.random(2000) < 0.2] = 0
    graph = InMemoryGraph(
        {"user": InMemoryNodeSet(50, {}), "item": InMemoryNodeSet(40, {})},
        {"buys": InMemoryEdgeSet(adjacency, {"w": weights.astype(np.float32),
                                             "time": rng.integers(0, 100, 2000)})})
    schema = GraphSchema({"user": NodeSetSpec(), "item": NodeSetSpec()},
                         {"buys": EdgeSetSpec("user", "item")})
    return graph, schema, weights.astype(np.float32)


SPREADS = ["log-normal", "heavy-tailed"]


@pytest.mark.parametrize("spread", SPREADS)
@pytest.mark.parametrize("mode", ["per seed", "shared", "time bound and mask"])
@pytest.mark.parametrize("replace", [False, True])
def test_thread_counts_give_the_same_batches(mode, replace, spread):
    graph, schema, weights = _random_shop(spread=spread)
    seeds = np.arange(0, 50, dtype=np.int64)
    options, call = {}, {"shared": mode == "shared"}
    if mode == "time bound and mask":
        options = {"edgeset_timestamp_features": {"buys": "time"}, "edgeset_to_mask": "buys"}
        call.update(seed_timestamps=np.full(50, 60), masked_edge_idxs=np.arange(50) * 7)
    results = []
    for num_threads in (0, 1, 3):
        sampler = create_sampler(graph, _walk_plan(), schema, seed=9, num_threads=num_threads,
                                 replace=replace, edgeset_weight_features={"buys": "w"},
                                 **options)
        batch = sampler.SampleBatch(seeds, **call)
        drawn = batch.edge_sets["buys"].edge_idxs
        assert (weights[drawn] > 0).all()
        if mode == "time bound and mask":
            assert (graph.edge_sets["buys"].features["time"][drawn] <= 60).all()
        results.append((batch.edge_sets["buys"].adjacency.tolist(), drawn.tolist(),
                        {k: v.node_idxs.tolist() for k, v in batch.node_sets.items()}))
    assert results[0] == results[1] == results[2]


def test_sample_gives_weighted_host_graphs():
    graph, schema = _graph()
    sampler = create_sampler(graph, _plan(False, hop_width=3), schema, seed=6,
                             edgeset_weight_features={"buys": "w"})
    for sample in sampler.Sample(np.zeros(50, np.int64)):
        items = sample.node_sets["item"].features["#idx"]
        assert 2 not in items.tolist()  # weighs zero
        assert len(items) == 3


def test_debug_sampling_takes_the_first_neighbours_as_without_weights():
    graph, schema = _graph()
    batches = [create_sampler(graph, _plan(False), schema, debug_sampling=True, **options)
               .SampleBatch([0, 1]) for options in ({}, {"edgeset_weight_features": {"buys": "w"}})]
    assert batches[0].edge_sets["buys"].edge_idxs.tolist() == \
        batches[1].edge_sets["buys"].edge_idxs.tolist()


def _bad(graph, **changes):
    features = graph.edge_sets["buys"].features
    for name, value in changes.items():
        features[name] = value
    return graph


BAD_WEIGHTS = [  # (features changed, edgeset_weight_features, error, message)
    ({"w": np.array([1.0] * 12 + [-2.0])}, {"buys": "w"}, ValueError,
     r"^edgeset_weight_features\['buys'\] = 'w': edge 12 has weight -2.0; weights must be "
     r"finite and not negative$"),
    ({"w": np.array([1.0, np.nan] + [1.0] * 10 + [np.inf])}, {"buys": "w"}, ValueError,
     r"'w': edge 1 has weight nan"),
    ({"w": np.array([1.0] * 3 + [np.inf] * 10, np.float32)}, {"buys": "w"}, ValueError,
     r"'w': edge 3 has weight inf"),
    ({"w": np.ones(12)}, {"buys": "w"}, ValueError,
     r"^edgeset_weight_features\['buys'\] = 'w' has shape \(12,\), but edge set 'buys' has 13 "
     r"edges: give one weight per edge, shape \(13,\)$"),
    ({}, {"buys": "count"}, TypeError,
     r"^edgeset_weight_features\['buys'\] = 'count' has dtype int64; weights must be a float32 "
     r"or float64 NumPy array$"),
    ({"one": np.float64(3.0)}, {"buys": "one"}, TypeError,
     r"^edgeset_weight_features\['buys'\] = 'one' is a single float64 value; weights must be a "
     r"float32 or float64 NumPy array of one weight per edge, shape \(13,\)$"),
    ({"listed": [1.0] * 13}, {"buys": "listed"}, TypeError,
     r"^edgeset_weight_features\['buys'\] = 'listed' is a list; weights must be a float32 or "
     r"float64 NumPy array of one weight per edge, shape \(13,\)$"),
    ({}, {"buys": "wt"}, ValueError,
     r"^edgeset_weight_features\['buys'\] = 'wt': edge set 'buys' has no feature 'wt'; did you "
     r"mean 'w'\?$"),
    ({}, {"buy": "w"}, ValueError,
     r"^edgeset_weight_features key 'buy' is not an edge set of the schema; did you mean "
     r"'buys'\?$"),
]


@pytest.mark.parametrize("changes, weight_features, error, message", BAD_WEIGHTS)
def test_bad_weights_are_refused_naming_the_edge_set_feature_and_edge(
        changes, weight_features, error, message):
    graph, schema = _graph()
    with pytest.raises(error, match=message):
        create_sampler(_bad(graph, **changes), _plan(False), schema,
                       edgeset_weight_features=weight_features)


@pytest.mark.parametrize("changes, message", [
    ({"w": np.array([1.0] * 12 + [-2.0])},
     r"^edgeset_weight_features\['buys'\] = 'w': edge 12 has weight -2; weights must be "
     r"finite and not negative$"),
    ({"w": np.ones(12)},
     r"^edgeset_weight_features\['buys'\] = 'w' has 12 weights, but edge set 'buys' has 13 "
     r"edges: give one weight per edge$"),
    ({"w": np.ones(13, np.int64)},
     r"^edgeset_weight_features\['buys'\] = 'w' must be a float32 or float64 array of one "
     r"weight per edge$"),
])
def test_the_native_entry_point_checks_weights_too(changes, message):
    graph, schema = _graph()
    with pytest.raises(ValueError, match=message):
        ext.CreateSampler(_bad(graph, **changes), _plan(False), False, 0, 1, schema,
                          edgeset_weight_features={"buys": "w"})


def test_descriptions_say_weights_and_replace():
    graph, schema = _graph()
    plain = create_sampler(graph, _plan(False), schema)
    weighted = create_sampler(graph, _plan(False), schema, replace=True,
                              edgeset_weight_features={"buys": "w"})
    assert "weighted_edgesets" not in str(plain) and "replace=" not in str(plain)
    assert "weighted_edgesets" not in repr(plain) and "replace=" not in repr(plain)
    assert str(weighted) == str(plain)[:-2] + ",\n  weighted_edgesets=[buys],\n  replace=true\n)"
    assert repr(weighted).endswith(" weighted_edgesets=('buys',) replace=True>")


@pytest.mark.parametrize("spread", SPREADS)
@pytest.mark.parametrize("replace", [False, True])
def test_a_stored_sampler_keeps_weights_and_replace(tmp_path, replace, spread):
    import vorl

    graph, schema, weights = _random_shop(spread=spread)
    created = create_sampler(graph, _walk_plan(), schema, seed=5, num_threads=0, replace=replace,
                             edgeset_weight_features={"buys": "w"})
    created.save(tmp_path / "weighted.sampler")
    loaded = vorl.load_sampler(tmp_path / "weighted.sampler", num_threads=2, seed=5)
    assert repr(loaded) == repr(created) and str(loaded) == str(created)
    seeds = np.arange(50, dtype=np.int64)
    for shared in (False, True):
        drawn = [s.SampleBatch(seeds, shared=shared).edge_sets["buys"].edge_idxs
                 for s in (created, loaded)]
        assert drawn[0].tolist() == drawn[1].tolist()
        assert (weights[drawn[1]] > 0).all()  # a fifth of the edges weigh zero


def small_weighted_world() -> InMemoryGraph:
    """test_sampler_file.py's small world with writes weighing 1 to 5, as
    tests/data/make_sampler_v3.py stored it in sampler_v3.vorl."""
    from test_sampler_file import GRAPH, WRITES
    return InMemoryGraph(GRAPH.node_sets, {"cites": GRAPH.edge_sets["cites"],
                                           "writes": InMemoryEdgeSet(WRITES, {"w": np.arange(1.0, 6.0)})})


def test_a_file_of_format_version_3_draws_as_a_sampler_built_now():
    """tests/data/sampler_v3.vorl was written by a build before version 4
    (make_sampler_v3.py), whose running sums are not scaled."""
    import pathlib

    import vorl
    from test_sampler_file import SCHEMA, _small_plan
    path = pathlib.Path(__file__).with_name("data") / "sampler_v3.vorl"
    loaded = vorl.load_sampler(path, seed=3, num_threads=0)
    created = create_sampler(small_weighted_world(), _small_plan(), SCHEMA, seed=3, num_threads=0,
                             edgeset_timestamp_features={"cites": "time"},
                             edgeset_weight_features={"writes": "w"}, edge_idxs=False)
    assert repr(loaded) == repr(created)
    seeds = np.tile(np.arange(6, dtype=np.int64), 100)
    times = np.tile(np.array([0, 9, 4, 2, 3, 7], np.int64), 100)
    for call in ({"seed_timestamps": times}, {"shared": True, "batch_time": 7}):
        batches = [s.SampleBatch(seeds, **call) for s in (loaded, created)]
        sampled = [(b.node_sets["author"].node_idxs.tolist(), b.node_sets["paper"].node_idxs.tolist(),
                    b.edge_sets["writes"].adjacency.tolist()) for b in batches]
        assert sampled[0] == sampled[1]
