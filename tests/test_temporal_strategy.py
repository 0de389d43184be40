"""Temporal strategies and time windows: create_sampler(...,
temporal_strategy=..., time_window=...).

What this file ensures:
  * "last" samples exactly the hop_width latest edges up to each seed's time
    at every hop (ties in index order: time, target, edge index), within
    the window when there is one, and with a masked edge skips it for the
    next latest, against a brute-force reference on a random temporal graph
    with many ties and parallel edges;
  * a window keeps out every edge before its start and after the seed's
    time, and uniform selection picks every edge inside it equally often
    (a statistic that a rule biased to either end fails); debug_sampling
    takes the window's earliest edges;
  * weighted draws and draws with replacement keep to the window, by
    weight; "last" takes the latest edges whatever the weights say;
  * results are the same for 0, 1 and 3 threads, and Sample gives what
    SampleBatch gives;
  * bad arguments raise errors that name the argument and the fix, before
    the graph is read, from create_sampler and from the native
    CreateSampler alike;
  * str() and repr() show the options; save / load keeps them and the
    results; a file of format version 2 loads with the defaults.
"""

from __future__ import annotations

import pathlib
import struct

import numpy as np
import pytest

import vorl
from vorl import create_sampler
from vorl.src.data.graph_schema import EdgeSetSpec, GraphSchema, NodeSetSpec
from vorl.src.data.in_memory_graph import InMemoryEdgeSet, InMemoryGraph, InMemoryNodeSet
from vorl.src.sampling import _in_memory_sampler_ext as ext
from vorl.src.sampling.sampling_plan import PlanNode, SamplingPlan

NUM_USERS, NUM_ITEMS = 30, 12
SCHEMA = GraphSchema({"user": NodeSetSpec(), "item": NodeSetSpec()},
                     {"buys": EdgeSetSpec("user", "item"), "rated": EdgeSetSpec("item", "user")})
TIMES = {"buys": "time", "rated": "time"}


def _random_edges(rng: np.random.Generator, num_sources: int, num_targets: int,
                  num_edges: int) -> InMemoryEdgeSet:
    # Few targets and few distinct times: many ties and parallel edges.
    adjacency = np.stack([rng.integers(0, num_sources, num_edges),
                          rng.integers(0, num_targets, num_edges)]).astype(np.int64)
    return InMemoryEdgeSet(adjacency, {"time": rng.integers(-3, 8, num_edges).astype(np.int64)})


def _graph(seed: int = 0) -> InMemoryGraph:
    rng = np.random.default_rng(seed)
    return InMemoryGraph(
        {"user": InMemoryNodeSet(NUM_USERS, {}), "item": InMemoryNodeSet(NUM_ITEMS, {})},
        {"buys": _random_edges(rng, NUM_USERS, NUM_ITEMS, 500),
         "rated": _random_edges(rng, NUM_ITEMS, NUM_USERS, 400)})


GRAPH = _graph()


def _plan(buys_width: int = 3, rated_width: int = 2) -> SamplingPlan:
    root = PlanNode("user")
    root.follow("buys", "item", buys_width).follow("rated", "user", rated_width)
    return SamplingPlan(root)


def _sampler(graph=GRAPH, plan=None, **options) -> vorl.Sampler:
    options.setdefault("num_threads", 0)
    options.setdefault("seed", 5)
    return create_sampler(graph, plan or _plan(), SCHEMA, edgeset_timestamp_features=TIMES,
                          **options)


def _last_reference(edges: InMemoryEdgeSet, node: int, time: int, window, width: int,
                    masked: int = -1) -> list[int]:
    """The edge indexes that "last" must give: the rule written out."""
    sources, targets = edges.adjacency
    times = edges.features["time"]
    idxs = np.arange(sources.size)
    keep = (sources == node) & (times <= time) & (idxs != masked)
    if window is not None:
        keep &= times >= time - window
    idxs = idxs[keep]
    order = np.lexsort((idxs, targets[idxs], times[idxs]))
    return sorted(idxs[order][max(0, idxs.size - width):].tolist())


def _selections(batch, seed: int, edge_set: str, source_set: str) -> dict[int, list[int]]:
    """Seed `seed`'s sampled edges of `edge_set`, grouped by source node, as
    sorted edge indexes."""
    edges = batch.edge_sets[edge_set]
    lo, hi = edges.seed_offsets[seed], edges.seed_offsets[seed + 1]
    sources = batch.node_sets[source_set].node_idxs[edges.adjacency[0, lo:hi]]
    grouped: dict[int, list[int]] = {}
    for source, edge_idx in zip(sources.tolist(), edges.edge_idxs[lo:hi].tolist()):
        grouped.setdefault(source, []).append(edge_idx)
    return {source: sorted(idxs) for source, idxs in grouped.items()}


SEEDS = np.arange(NUM_USERS, dtype=np.int64)
SEED_TIMES = np.random.default_rng(1).integers(-4, 9, NUM_USERS).astype(np.int64)


@pytest.mark.parametrize("window, masked", [(None, False), (2, False), (0, False), (None, True),
                                            (3, True)])
def test_last_takes_the_latest_edges_up_to_the_seeds_time_at_every_hop(window, masked):
    buys, rated = GRAPH.edge_sets["buys"], GRAPH.edge_sets["rated"]
    masks = None
    if masked:
        # Each seed masks its own latest eligible purchase, if it has one.
        masks = np.array([(_last_reference(buys, s, t, window, 1) or [-1])[0]
                          for s, t in zip(SEEDS, SEED_TIMES)], np.int64)
    sampler = _sampler(temporal_strategy="last", time_window=window,
                       edgeset_to_mask="buys" if masked else None)
    batch = sampler.SampleBatch(SEEDS, SEED_TIMES, masks)
    checked = 0
    for i, (seed, time) in enumerate(zip(SEEDS.tolist(), SEED_TIMES.tolist())):
        mask = -1 if masks is None else int(masks[i])
        expected = _last_reference(buys, seed, time, window, 3, mask)
        assert _selections(batch, i, "buys", "user").get(seed, []) == expected
        reached_items = GRAPH.edge_sets["buys"].adjacency[1, expected]
        got_rated = _selections(batch, i, "rated", "item")
        for item in set(reached_items.tolist()):
            assert got_rated.get(item, []) == _last_reference(rated, item, time, window, 2)
            checked += 1
    assert checked > 20  # the second hop is really exercised


def _purchases_at_their_item_times(weights=None) -> InMemoryGraph:
    """User 0 bought item t at time t, for t in 0 .. 39; nothing else is
    bought. `weights`, when given, is the purchases' feature "w"."""
    items = np.arange(40, dtype=np.int64)
    features = {"time": items} if weights is None else {"time": items, "w": weights}
    return InMemoryGraph(
        {"user": InMemoryNodeSet(1, {}), "item": InMemoryNodeSet(40, {})},
        {"buys": InMemoryEdgeSet(np.stack([np.zeros(40, np.int64), items]), features),
         "rated": InMemoryEdgeSet(np.zeros((2, 0), np.int64), {"time": np.zeros(0, np.int64)})})


def test_a_window_keeps_its_bounds_and_uniform_picks_evenly_inside_it():
    # User 0 bought item t at time t, for t in 0 .. 39 (and nothing else
    # is bought). Seeds at time 29 with a window of 9 may follow the ten
    # purchases at times 20 .. 29, three each: each is picked with
    # probability 0.3, 1800 times in 6000 seeds (standard deviation 35.5);
    # a bound of 180 fails a rule that favours either end by a tenth.
    graph = _purchases_at_their_item_times()
    seeds = np.zeros(6000, np.int64)
    times = np.full(6000, 29, np.int64)
    batch = _sampler(graph, time_window=9, seed=11).SampleBatch(seeds, times)
    counts = np.bincount(batch.edge_sets["buys"].edge_idxs, minlength=40)
    assert counts[:20].sum() == 0 and counts[30:].sum() == 0
    assert np.all(np.abs(counts[20:30] - 1800) < 180), counts[20:30]
    first = _sampler(graph, time_window=9, debug_sampling=True).SampleBatch(seeds[:1], times[:1])
    assert first.edge_sets["buys"].edge_idxs.tolist() == [20, 21, 22]
    last = _sampler(graph, time_window=9, temporal_strategy="last").SampleBatch(seeds[:1],
                                                                              times[:1])
    assert sorted(last.edge_sets["buys"].edge_idxs.tolist()) == [27, 28, 29]


def test_weighted_draws_stay_in_the_window_and_last_ignores_the_weights():
    # Inside the window (times 20 .. 29) purchase t weighs t - 19; the
    # purchases outside it weigh far more and must still never be drawn.
    # 6000 seeds draw three times each with replacement: purchase t is drawn
    # 18000 (t - 19) / 55 times on average; the bound is five standard
    # deviations, which a draw over the whole block or a uniform one fails.
    weights = np.full(40, 1000.0)
    weights[20:30] = np.arange(1, 11)
    graph = _purchases_at_their_item_times(weights)
    seeds = np.zeros(6000, np.int64)
    times = np.full(6000, 29, np.int64)
    weighted = {"edgeset_weight_features": {"buys": "w"}, "time_window": 9}
    batch = _sampler(graph, replace=True, seed=3, **weighted).SampleBatch(seeds, times)
    counts = np.bincount(batch.edge_sets["buys"].edge_idxs, minlength=40)
    assert counts[:20].sum() == 0 and counts[30:].sum() == 0
    p = np.arange(1, 11) / 55
    expected, sigma = 18000 * p, np.sqrt(18000 * p * (1 - p))
    assert np.all(np.abs(counts[20:30] - expected) < 5 * sigma), counts[20:30]
    without_replacement = _sampler(graph, **weighted).SampleBatch(seeds[:500], times[:500])
    assert set(without_replacement.edge_sets["buys"].edge_idxs.tolist()) <= set(range(20, 30))
    for replace in (False, True):
        last = _sampler(graph, temporal_strategy="last", replace=replace, **weighted)
        got = last.SampleBatch(seeds[:1], times[:1]).edge_sets["buys"].edge_idxs
        assert sorted(got.tolist()) == [27, 28, 29]


def _batch_arrays(batch) -> list:
    arrays = []
    for name in sorted(batch.node_sets):
        arrays += [batch.node_sets[name].node_idxs, batch.node_sets[name].seed_offsets]
    for name in sorted(batch.edge_sets):
        edges = batch.edge_sets[name]
        arrays += [edges.adjacency, edges.seed_offsets, edges.edge_idxs]
    return [None if a is None else a.tolist() for a in arrays]


@pytest.mark.parametrize("options", [{"temporal_strategy": "last"}, {"time_window": 3},
                                     {"temporal_strategy": "last", "time_window": 1}])
def test_results_are_the_same_for_any_thread_count_and_call(options):
    plan = _plan(buys_width=4, rated_width=3)
    results = [_sampler(plan=plan, num_threads=n, **options).SampleBatch(SEEDS, SEED_TIMES)
               for n in (0, 1, 3)]
    assert _batch_arrays(results[0]) == _batch_arrays(results[1]) == _batch_arrays(results[2])
    samples = _sampler(plan=plan, num_threads=3, **options).Sample(SEEDS, SEED_TIMES)
    batch_users = results[0].node_sets["user"]
    for i, sample in enumerate(samples):
        lo, hi = batch_users.seed_offsets[i], batch_users.seed_offsets[i + 1]
        assert sample.node_sets["user"].features["#idx"].tolist() == \
            batch_users.node_idxs[lo:hi].tolist()
    # A window that holds everything samples as no window does.
    everything = _sampler(plan=plan, time_window=2**40).SampleBatch(SEEDS, SEED_TIMES)
    assert _batch_arrays(everything) == _batch_arrays(_sampler(plan=plan).SampleBatch(
        SEEDS, SEED_TIMES))


UNTIMED = {"edgeset_timestamp_features": {}}
BAD_OPTIONS = [
    ({"temporal_strategy": "latest"}, ValueError,
     "temporal_strategy 'latest' is not a temporal strategy: pass 'uniform' (uniformly among "
     "the edges up to the seed's time) or 'last' (the most recent of them)"),
    ({"time_window": -1}, ValueError,
     "time_window = -1 is negative: pass a window of 0 or more (the edges with seed_time - "
     "time_window <= time <= seed_time are followed), or None for no window"),
    ({"temporal_strategy": "last", **UNTIMED}, ValueError,
     "temporal_strategy='last' needs a sampler that bounds samples by time: build it with "
     "edgeset_timestamp_features or temporal=True, or leave temporal_strategy='uniform'"),
    ({"time_window": 5, **UNTIMED}, ValueError,
     "time_window=5 needs a sampler that bounds samples by time: build it with "
     "edgeset_timestamp_features or temporal=True, or leave time_window=None"),
]
PYTHON_ONLY_BAD_OPTIONS = [
    ({"time_window": 2.5}, TypeError, "time_window must be an int or None, not float"),
    ({"time_window": True}, TypeError, "time_window must be an int or None, not bool"),
    ({"temporal_strategy": None}, TypeError, "temporal_strategy must be a str, not NoneType"),
    ({"time_window": 2**63}, ValueError, "time_window = 9223372036854775808 does not fit"),
]


@pytest.mark.parametrize("options, error, message", BAD_OPTIONS + PYTHON_ONLY_BAD_OPTIONS)
def test_bad_options_are_refused_before_the_graph_is_read(options, error, message):
    # The graph's adjacency is of the wrong dtype: an error about the
    # options shows that they were checked first.
    broken = InMemoryGraph(GRAPH.node_sets, {**GRAPH.edge_sets, "buys": InMemoryEdgeSet(
        GRAPH.edge_sets["buys"].adjacency.astype(np.float64), GRAPH.edge_sets["buys"].features)})
    kwargs = {"edgeset_timestamp_features": TIMES, **options}
    with pytest.raises(error) as raised:
        create_sampler(broken, _plan(), SCHEMA, **kwargs)
    assert str(raised.value).startswith(message)


@pytest.mark.parametrize("options, error, message", BAD_OPTIONS)
def test_the_native_maker_refuses_them_alike(options, error, message):
    kwargs = {"edgeset_timestamp_features": TIMES, **options}
    with pytest.raises(error, match="^" + message.replace("(", r"\(").replace(")", r"\)")
                       .replace("+", r"\+") + "$"):
        ext.CreateSampler(None, None, False, 0, 1, None, **kwargs)


def test_str_and_repr_show_the_options_only_when_set():
    plain = _sampler()
    assert "temporal_strategy" not in str(plain) and "time_window" not in str(plain)
    assert "temporal_strategy" not in repr(plain) and "time_window" not in repr(plain)
    sampler = _sampler(temporal_strategy="last", time_window=np.int64(3))
    assert str(sampler).endswith(",\n  temporal_strategy='last',\n  time_window=3\n)")
    assert repr(sampler).endswith("temporal_strategy='last' time_window=3>")
    assert sampler.settings.time_window == 3 and type(sampler.settings.time_window) is int


@pytest.mark.parametrize("options", [{"temporal_strategy": "last", "time_window": 2},
                                     {"time_window": 0}, {"temporal_strategy": "last"}, {}])
def test_save_and_load_keep_the_options_and_the_results(tmp_path, options):
    saved = _sampler(seed=9, **options)
    saved.save(tmp_path / "s.vorl")
    loaded = vorl.load_sampler(tmp_path / "s.vorl", seed=9, num_threads=0)
    assert str(loaded) == str(saved) and repr(loaded) == repr(saved)
    assert loaded.settings.temporal_strategy == options.get("temporal_strategy", "uniform")
    assert loaded.settings.time_window == options.get("time_window")
    assert _batch_arrays(loaded.SampleBatch(SEEDS, SEED_TIMES)) == \
        _batch_arrays(saved.SampleBatch(SEEDS, SEED_TIMES))


def _metadata_tail(path: pathlib.Path, value: bytes) -> bytes:
    """The file at `path` with the metadata's last len(value) bytes (the
    temporal options) replaced by `value`, checksums made right."""
    from test_sampler_file import StoredFile
    stored = StoredFile(path.read_bytes())
    record = stored.records[stored.section("metadata")]
    end = record[6] + record[7]
    stored.data[end - len(value):end] = value
    return stored


@pytest.mark.parametrize("tail, message", [
    (struct.pack("<BBQ", 2, 0, 0), "the temporal strategy is 2, not 0 (uniform) or 1 (last)"),
    (struct.pack("<BBQ", 0, 2, 0), "the time window flag is 2, not 0 or 1"),
    (struct.pack("<BBQ", 0, 0, 4), "the time window is 4 with its flag 0"),
    (struct.pack("<BBQ", 0, 1, 2**63), "the time window is 9223372036854775808 with its flag 1"),
])
def test_damaged_temporal_options_are_rejected(tmp_path, tail, message):
    _sampler(time_window=1).save(tmp_path / "s.vorl")
    damaged = _metadata_tail(tmp_path / "s.vorl", tail).save(tmp_path / "damaged.vorl")
    with pytest.raises(ValueError, match="the metadata section is malformed: " +
                       message.replace("(", r"\(").replace(")", r"\)")):
        vorl.load_sampler(damaged)


def test_options_on_a_sampler_without_timestamps_are_rejected_in_a_file(tmp_path):
    from test_sampler_file import GRAPH as SMALL_GRAPH, SCHEMA as SMALL_SCHEMA, _small_plan
    create_sampler(SMALL_GRAPH, _small_plan(), SMALL_SCHEMA).save(tmp_path / "s.vorl")
    damaged = _metadata_tail(tmp_path / "s.vorl", struct.pack("<BBQ", 1, 0, 0))
    with pytest.raises(ValueError, match="temporal_strategy='last' needs a sampler that bounds"):
        vorl.load_sampler(damaged.save(tmp_path / "damaged.vorl"))


def test_a_file_of_format_version_2_loads_with_the_default_options():
    """tests/data/sampler_v2.vorl was written by a build before version 3
    (make_sampler_v2.py): test_sampler_file.py's small world, cites
    timestamped, with edge indexes."""
    from test_sampler_file import GRAPH as SMALL_GRAPH, SCHEMA as SMALL_SCHEMA, _small_plan
    path = pathlib.Path(__file__).with_name("data") / "sampler_v2.vorl"
    loaded = vorl.load_sampler(path, seed=3, num_threads=0)
    assert loaded.settings.temporal_strategy == "uniform" and loaded.settings.time_window is None
    created = create_sampler(SMALL_GRAPH, _small_plan(), SMALL_SCHEMA, seed=3, num_threads=0,
                             edgeset_timestamp_features={"cites": "time"})
    assert str(loaded) == str(created)
    seeds, times = np.arange(6, dtype=np.int64), np.array([0, 9, 4, 2, 3, 7], np.int64)
    assert _batch_arrays(loaded.SampleBatch(seeds, times)) == \
        _batch_arrays(created.SampleBatch(seeds, times))


# -- shared batches bounded by one time ---------------------------------------


def _shared_selections(batch, edge_set: str, source_set: str) -> dict[int, list[int]]:
    """A shared batch's edges of `edge_set` grouped by source node, as
    sorted edge indexes."""
    edges = batch.edge_sets[edge_set]
    sources = batch.node_sets[source_set].node_idxs[edges.adjacency[0]]
    grouped: dict[int, list[int]] = {}
    for source, edge_idx in zip(sources.tolist(), edges.edge_idxs.tolist()):
        grouped.setdefault(source, []).append(edge_idx)
    return {source: sorted(idxs) for source, idxs in grouped.items()}


@pytest.mark.parametrize("batch_time, window", [(3, None), (5, 2), (0, 0), (2**62, None)])
def test_a_shared_batch_time_bounds_every_hop_as_a_seeds_time_does(batch_time, window):
    buys, rated = GRAPH.edge_sets["buys"], GRAPH.edge_sets["rated"]
    batches = [_sampler(temporal_strategy="last", time_window=window, num_threads=n)
               .SampleBatch(SEEDS, shared=True, batch_time=batch_time) for n in (0, 1, 3)]
    assert _batch_arrays(batches[0]) == _batch_arrays(batches[1]) == _batch_arrays(batches[2])
    batch = batches[0]
    # Every node of a frontier is expanded once: its edges are "last"'s.
    got_buys = _shared_selections(batch, "buys", "user")
    for user in SEEDS.tolist():
        assert got_buys.get(user, []) == _last_reference(buys, user, batch_time, window, 3)
    items = set(batch.node_sets["item"].node_idxs.tolist())
    got_rated = _shared_selections(batch, "rated", "item")
    for item in items:
        assert got_rated.get(item, []) == _last_reference(rated, item, batch_time, window, 2)
    uniform = _sampler(time_window=window).SampleBatch(SEEDS, shared=True,
                                                       batch_time=batch_time)
    for name in ("buys", "rated"):
        times = GRAPH.edge_sets[name].features["time"][uniform.edge_sets[name].edge_idxs]
        assert np.all(times <= batch_time)
        assert window is None or np.all(times >= batch_time - window)


def test_a_shared_batch_time_picks_uniformly_inside_the_window():
    # The hub of test_a_window_keeps_its_bounds...: one seed, 4000 shared
    # batches, each drawing 3 of the 10 purchases at times 20 .. 29 (1200
    # expected each, standard deviation 29).
    items = np.arange(40, dtype=np.int64)
    graph = InMemoryGraph(
        {"user": InMemoryNodeSet(1, {}), "item": InMemoryNodeSet(40, {})},
        {"buys": InMemoryEdgeSet(np.stack([np.zeros(40, np.int64), items]), {"time": items}),
         "rated": InMemoryEdgeSet(np.zeros((2, 0), np.int64), {"time": np.zeros(0, np.int64)})})
    sampler = _sampler(graph, time_window=9, seed=13)
    counts = np.zeros(40, np.int64)
    for _ in range(4000):
        batch = sampler.SampleBatch([0], shared=True, batch_time=29)
        counts += np.bincount(batch.edge_sets["buys"].edge_idxs, minlength=40)
    assert counts[:20].sum() == 0 and counts[30:].sum() == 0
    assert np.all(np.abs(counts[20:30] - 1200) < 150), counts[20:30]


def test_a_batch_time_leaves_edge_sets_without_timestamps_as_they_were():
    # Only rated has times, and the plan walks buys alone.
    plan = SamplingPlan(PlanNode("user"))
    plan.root.follow("buys", "item", 3)
    options = dict(edgeset_timestamp_features={"rated": "time"}, seed=3, num_threads=0)
    bounded = create_sampler(GRAPH, plan, SCHEMA, **options).SampleBatch(
        SEEDS, shared=True, batch_time=-100)
    free = create_sampler(GRAPH, plan, SCHEMA, **options).SampleBatch(SEEDS, shared=True)
    assert _batch_arrays(bounded) == _batch_arrays(free)
    assert bounded.edge_sets["buys"].num_edges > 0


def test_the_native_batch_call_checks_the_batch_time():
    native = _sampler().native
    with pytest.raises(ValueError, match=r"^batch_time bounds a shared batch \(shared=True\) by "
                                         r"one time: per seed, pass seed_timestamps instead$"):
        native.SampleBatch(SEEDS, SEED_TIMES, batch_time=3)
    plain = create_sampler(GRAPH, _plan(), SCHEMA, num_threads=0).native
    with pytest.raises(ValueError, match=r"^batch_time given, but the sampler does not bound"):
        plain.SampleBatch(SEEDS, shared=True, batch_time=3)
    with pytest.raises(ValueError, match="Cannot use SampleRandomUniform when timestamps"):
        native.SampleBatch(SEEDS, shared=True)
