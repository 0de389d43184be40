"""Edge indexes: batches that name the graph's edges they hold.

What this file ensures:
  * every sampled edge of a batch (per seed and shared, temporal, masked,
    both, debug, reversed plan edges, edge sets walked twice, parallel
    edges) is the graph's edge its edge_idxs names, in the edge set's own
    orientation (result_invariants.check_batch_edge_idxs);
  * a sampler built with edge_idxs=True draws exactly what one built with
    edge_idxs=False draws; the latter's batches carry edge_idxs=None;
  * time-bounded and masked together: the masked edge never appears, an
    edge at the seed's time does, nothing later does; without edge indexes
    the two still exclude each other;
  * stored samplers keep edge_idxs through a round trip, files of format
    version 1 still load (and say they carry none), and a damaged edge
    index section is rejected.
"""

from __future__ import annotations

import pathlib

import numpy as np
import pytest

import vorl
from vorl import (EdgeSetSpec, GraphSchema, InMemoryEdgeSet, InMemoryGraph, InMemoryNodeSet,
                  NodeSetSpec, PlanNode, SamplingPlan, create_sampler)
from vorl.loader import FeatureGatherer
from vorl.src.sampling import _in_memory_sampler_ext as ext

from result_invariants import check_batch_edge_idxs

NUM_USERS, NUM_ITEMS = 40, 30


def _shop(seed: int = 5):
    """Users buy items (with many parallel purchases: few distinct pairs),
    users follow users. Every edge set has a time feature."""
    rng = np.random.default_rng(seed)
    buys = np.stack([rng.integers(0, NUM_USERS, 600), rng.integers(0, 6, 600)])
    follows = np.stack([rng.integers(0, NUM_USERS, 300), rng.integers(0, NUM_USERS, 300)])
    graph = InMemoryGraph(
        {"user": InMemoryNodeSet(NUM_USERS, {}), "item": InMemoryNodeSet(NUM_ITEMS, {})},
        {"buys": InMemoryEdgeSet(buys, {"time": rng.integers(0, 50, 600)}),
         "follows": InMemoryEdgeSet(follows, {"time": rng.integers(0, 50, 300)})})
    schema = GraphSchema({"user": NodeSetSpec(), "item": NodeSetSpec()},
                         {"buys": EdgeSetSpec("user", "item"),
                          "follows": EdgeSetSpec("user", "user")})
    return graph, schema


def _plan(kind: str) -> SamplingPlan:
    root = PlanNode("user")
    if kind == "walked twice":  # buys forward, then back; follows both ways
        root.follow("buys", "item", 4).follow("buys", "user", 3, reversed=True)
        root.follow("follows", "user", 3).follow("follows", "user", 2, reversed=True)
        return SamplingPlan(root)
    if kind == "multi_visit":  # the same edge found twice is listed once
        root.follow("follows", "user", -1).follow("follows", "user", -1, reversed=True)
        return SamplingPlan(root, multi_visit=True)
    root.follow("buys", "item", 20).follow("buys", "user", 2, reversed=True)  # parallel edges
    return SamplingPlan(root)


def _adjacencies(graph) -> dict[str, np.ndarray]:
    return {name: edges.adjacency for name, edges in graph.edge_sets.items()}


def _snapshot(batch) -> tuple:
    def offsets(owner):
        return None if owner.seed_offsets is None else owner.seed_offsets.tolist()
    return ({k: (v.node_idxs.tolist(), offsets(v)) for k, v in batch.node_sets.items()},
            {k: (v.adjacency.tolist(), offsets(v)) for k, v in batch.edge_sets.items()})


SEEDS = np.array([0, 3, 3, 7, 12, 39, 20], np.int64)
TIMES = np.array([10, 25, 49, 0, 30, 40, 5], np.int64)
MASKS = np.array([4, -1, 100, 7, 299, 0, 42], np.int64)  # columns of follows


@pytest.mark.parametrize("kind", ["parallel", "walked twice", "multi_visit"])
@pytest.mark.parametrize("mode", ["per seed", "shared", "temporal", "masked",
                                  "temporal and masked", "debug"])
@pytest.mark.parametrize("num_threads", [0, 3])
def test_every_sampled_edge_is_the_edge_it_names(kind, mode, num_threads):
    graph, schema = _shop()
    options = {"num_threads": num_threads, "seed": 11, "debug_sampling": mode == "debug"}
    call = {"shared": mode == "shared"}
    if "temporal" in mode:
        options["edgeset_timestamp_features"] = {"buys": "time", "follows": "time"}
        call["seed_timestamps"] = TIMES
    if "masked" in mode:
        options["edgeset_to_mask"] = "follows"
        call["masked_edge_idxs"] = MASKS
    sampler = create_sampler(graph, _plan(kind), schema, **options)
    batch = sampler.SampleBatch(SEEDS, **call)
    assert sum(e.num_edges for e in batch.edge_sets.values()) > 0
    check_batch_edge_idxs(batch, _adjacencies(graph),
                          ("follows", MASKS) if "masked" in mode else None)
    if mode != "temporal and masked":  # which only edge indexes make possible
        plain = create_sampler(graph, _plan(kind), schema, edge_idxs=False, **options)
        expected = plain.SampleBatch(SEEDS, **call)
        assert _snapshot(batch) == _snapshot(expected)
        assert all(e.edge_idxs is None for e in expected.edge_sets.values())


def test_parallel_edges_are_told_apart():
    """One user bought one item five times: each purchase is its own edge."""
    graph = InMemoryGraph(
        {"user": InMemoryNodeSet(1, {}), "item": InMemoryNodeSet(1, {})},
        {"buys": InMemoryEdgeSet(np.zeros((2, 5), np.int64))})
    schema = GraphSchema({"user": NodeSetSpec(), "item": NodeSetSpec()},
                         {"buys": EdgeSetSpec("user", "item")})
    root = PlanNode("user")
    root.follow("buys", "item", 3)
    sampler = create_sampler(graph, SamplingPlan(root), schema, seed=2)
    for shared in (False, True):
        batch = sampler.SampleBatch(np.array([0, 0]), shared=shared)
        edge_idxs = batch.edge_sets["buys"].edge_idxs
        per_seed = edge_idxs.reshape(2, 3)
        assert all(len(set(row)) == 3 for row in per_seed.tolist()), edge_idxs
        assert set(edge_idxs.tolist()) <= set(range(5))


def test_time_bound_and_mask_together_exclude_exactly_the_masked_edge():
    """Seed 0 has edges at times 3, 5 (the supervision edge, column 2), 5
    and 8: bounded by 5 and masking column 2, it gets the edges at 3 and 5
    that are not the supervision edge, in every draw."""
    adjacency = np.array([[0, 0, 0, 0, 0], [1, 2, 3, 4, 3]], np.int64)
    times = np.array([3, 8, 5, 5, 9], np.int64)
    graph = InMemoryGraph({"n": InMemoryNodeSet(5, {})},
                          {"e": InMemoryEdgeSet(adjacency, {"t": times})})
    schema = GraphSchema({"n": NodeSetSpec()}, {"e": EdgeSetSpec("n", "n")})
    root = PlanNode("n")
    root.follow("e", "n", 4)
    for debug in (False, True):
        sampler = create_sampler(graph, SamplingPlan(root), schema, seed=1, debug_sampling=debug,
                                 edgeset_timestamp_features={"e": "t"}, edgeset_to_mask="e")
        batch = sampler.SampleBatch(np.zeros(20, np.int64), seed_timestamps=np.full(20, 5),
                                    masked_edge_idxs=np.full(20, 2))
        blocks = np.split(batch.edge_sets["e"].edge_idxs, batch.edge_sets["e"].seed_offsets[1:-1])
        assert all(sorted(block.tolist()) == [0, 3] for block in blocks)
    with pytest.raises(ValueError, match="edgeset_to_mask and timestamps exclude each other"):
        create_sampler(graph, SamplingPlan(root), schema, edge_idxs=False,
                       edgeset_timestamp_features={"e": "t"}, edgeset_to_mask="e")
    # The native entry point keeps its rule and message without edge indexes.
    with pytest.raises(ValueError, match="^Check failed !populate_edge_idxs$"):
        ext.CreateSampler(graph, SamplingPlan(root), False, 0, 1, schema, edgeset_to_mask="e",
                          edgeset_timestamp_features={"e": "t"})


@pytest.mark.parametrize("temporal", [False, True])
def test_a_stored_sampler_keeps_its_edge_idxs(tmp_path, temporal):
    graph, schema = _shop()
    options = {"edgeset_to_mask": "follows"}
    if temporal:
        options["edgeset_timestamp_features"] = {"buys": "time", "follows": "time"}
    call = {"seed_timestamps": TIMES} if temporal else {}
    created = create_sampler(graph, _plan("walked twice"), schema, seed=4, **options)
    created.save(tmp_path / "s.vorl")
    loaded = vorl.load_sampler(tmp_path / "s.vorl", seed=4, num_threads=2)
    assert "edge_idxs=True" in repr(loaded)
    for shared in ([False, True] if not temporal else [False]):
        expected = created.SampleBatch(SEEDS, masked_edge_idxs=MASKS, shared=shared, **call) \
            if not shared else created.SampleBatch(SEEDS, shared=True)
        got = loaded.SampleBatch(SEEDS, masked_edge_idxs=MASKS, shared=shared, **call) \
            if not shared else loaded.SampleBatch(SEEDS, shared=True)
        assert _snapshot(got) == _snapshot(expected)
        for name, edges in expected.edge_sets.items():
            np.testing.assert_array_equal(got.edge_sets[name].edge_idxs, edges.edge_idxs)
        check_batch_edge_idxs(got, _adjacencies(graph))


def test_a_file_of_format_version_1_loads_and_carries_no_edge_idxs():
    """tests/data/sampler_v1.vorl was written by a build before version 2
    (make_sampler_v1.py): test_sampler_file.py's small world, masked on
    writes."""
    from test_sampler_file import GRAPH, SCHEMA, _small_plan
    path = pathlib.Path(__file__).with_name("data") / "sampler_v1.vorl"
    loaded = vorl.load_sampler(path, seed=3, num_threads=0)
    assert "edge_idxs=False" in repr(loaded)
    created = ext.CreateSampler(GRAPH, _small_plan(), False, 0, 3, SCHEMA,
                                edgeset_to_mask="writes")
    seeds, masks = np.arange(6, dtype=np.int64), np.array([0, -1, 2, 4, 1, 3], np.int64)
    got = loaded.SampleBatch(seeds, masked_edge_idxs=masks)
    assert _snapshot(got) == _snapshot(created.SampleBatch(seeds, None, masks))
    assert all(e.edge_idxs is None for e in got.edge_sets.values())


def test_a_damaged_edge_idxs_section_is_rejected(tmp_path):
    from test_sampler_file import StoredFile
    graph, schema = _shop()
    create_sampler(graph, _plan("walked twice"), schema,
                   edgeset_timestamp_features={"buys": "time"}).save(tmp_path / "s.vorl")
    stored = StoredFile((tmp_path / "s.vorl").read_bytes())
    # buys (edge set 0) reversed: an index that carries times and edge indexes.
    stored.array(stored.section("edge_idxs", 0, 1))[5] = 600
    path = stored.save(tmp_path / "damaged.vorl")
    with pytest.raises(ValueError, match=r"the index of edge set 'buys' \(reversed\) is unsound: "
                                         r"edge_idxs\[5\] = 600 is out of range"):
        vorl.load_sampler(path)


def test_index_memory_with_and_without_edge_idxs():
    """Edge indexes take one entry's width more per index entry, nothing
    else (the smallest graphs use 32-bit entries)."""
    graph, schema = _shop()
    sizes = {}
    for edge_idxs in (False, True):
        sampler = create_sampler(graph, _plan("walked twice"), schema, edge_idxs=edge_idxs)
        sizes[edge_idxs] = sampler.native.IndexBytes()
    num_entries = 2 * (600 + 300)  # both edge sets, walked both ways
    assert sizes[True] - sizes[False] == 4 * num_entries


# ---------------------------------------------------------------------------
# Edge features follow the edge.
# ---------------------------------------------------------------------------

def _parallel_purchases():
    """User 0 bought item 0 six times and item 1 twice; every purchase has
    its own rating and a (2, 3) int16 feature: only the edge index tells
    which purchase a sampled edge is."""
    adjacency = np.array([[0, 0, 0, 0, 0, 0, 0, 0], [0, 0, 1, 0, 0, 1, 0, 0]], np.int64)
    features = {"rating": np.arange(8, dtype=np.float32) * 10,
                "edge_attr": np.arange(8 * 6, dtype=np.int16).reshape(8, 2, 3)}
    graph = InMemoryGraph({"user": InMemoryNodeSet(1, {"x": np.ones((1, 4), np.float32)}),
                           "item": InMemoryNodeSet(2, {})},
                          {"buys": InMemoryEdgeSet(adjacency, features)})
    schema = GraphSchema({"user": NodeSetSpec(), "item": NodeSetSpec()},
                         {"buys": EdgeSetSpec("user", "item")})
    root = PlanNode("user")
    root.follow("buys", "item", 5)
    return graph, schema, SamplingPlan(root)


@pytest.mark.parametrize("shared", [False, True])
def test_edge_features_follow_the_edge_not_the_pair(shared):
    graph, schema, plan = _parallel_purchases()
    sampler = create_sampler(graph, plan, schema, seed=3, num_threads=2)
    gather = FeatureGatherer.from_graph(graph, num_threads=2)
    batch = gather(sampler.SampleBatch(np.zeros(4, np.int64), shared=shared))
    edges = batch.edge_sets["buys"]
    assert sorted(edges.features) == ["edge_attr", "rating"]
    for name, values in graph.edge_sets["buys"].features.items():
        got = edges.features[name]
        assert got.dtype == values.dtype and got.shape == (edges.num_edges,) + values.shape[1:]
        np.testing.assert_array_equal(got, values[edges.edge_idxs])
    # Each seed drew 5 of the 8 purchases: 5 distinct ratings, whatever the pairs.
    ratings = edges.features["rating"].reshape(-1, 5) if not shared else \
        edges.features["rating"][None, :5]
    assert all(len(set(row)) == 5 for row in ratings.tolist())


def test_edge_features_need_edge_idxs():
    graph, schema, plan = _parallel_purchases()
    batch = create_sampler(graph, plan, schema, edge_idxs=False).SampleBatch([0])
    # Named edge features cannot be gathered without edge indexes...
    with pytest.raises(ValueError, match="edge features of edge set 'buys' need the batch's "
                                         "edge_idxs"):
        FeatureGatherer.from_graph(graph, edge_names={"buys": ["rating"]})(batch)
    # ... while the default (every feature) leaves them out of such batches.
    gathered = FeatureGatherer.from_graph(graph)(batch)
    assert gathered.edge_sets["buys"].features == {}
    assert gathered.node_sets["user"].features["x"].shape == (1, 4)


def test_to_pyg_gives_e_id_and_edge_features():
    pytest.importorskip("torch_geometric")
    graph, schema, plan = _parallel_purchases()
    sampler = create_sampler(graph, plan, schema, seed=3)
    batch = FeatureGatherer.from_graph(graph)(sampler.SampleBatch([0, 0]))
    data = batch.to_pyg()
    store = data["user", "buys", "item"]
    np.testing.assert_array_equal(store.e_id.numpy(), batch.edge_sets["buys"].edge_idxs)
    np.testing.assert_array_equal(store.rating.numpy(), batch.edge_sets["buys"].features["rating"])
    assert data.edge_attr_dict[("user", "buys", "item")].shape == (10, 2, 3)


def test_link_batch_to_pyg_gives_edge_label_time_and_input_id():
    pytest.importorskip("torch_geometric")
    from vorl.loader import LinkLoader, UniformNegatives
    graph, schema = _shop()
    root = PlanNode("user")
    root.follow("follows", "user", 3)
    sampler = create_sampler(graph, SamplingPlan(root), schema, seed=1,
                             edgeset_timestamp_features={"follows": "time"},
                             edgeset_to_mask="follows")
    times = graph.edge_sets["follows"].features["time"]
    loader = LinkLoader(sampler, graph, "follows", edge_idxs=[5, 9, 2], edge_times=times,
                        mask_edges=True, negatives=UniformNegatives(2), batch_size=3,
                        features=FeatureGatherer.from_graph(graph))
    link_batch = next(iter(loader))
    store = link_batch.to_pyg()["user", "follows", "user"]
    np.testing.assert_array_equal(store.input_id.numpy(), [5, 9, 2])
    expected_times = times[[5, 9, 2]]
    np.testing.assert_array_equal(store.edge_label_time.numpy(),
                                  np.concatenate([expected_times, np.repeat(expected_times, 2)]))
    assert store.edge_label_index.shape == (2, 9)
    np.testing.assert_array_equal(store.time.numpy(), times[store.e_id.numpy()])


def test_to_torch_keeps_edge_idxs():
    torch = pytest.importorskip("torch")
    graph, schema, plan = _parallel_purchases()
    batch = create_sampler(graph, plan, schema, seed=3).SampleBatch([0])
    tensors = batch.to_torch()
    assert isinstance(tensors.edge_sets["buys"].edge_idxs, torch.Tensor)
    np.testing.assert_array_equal(tensors.edge_sets["buys"].edge_idxs.numpy(),
                                  batch.edge_sets["buys"].edge_idxs)
