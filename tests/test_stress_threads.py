"""Several Python threads driving samplers at once.

What this file ensures:
  * one sampler shared by threads that call Sample (with masked edges),
    SubGraph, MultiSubGraphs, RandomWalkNegativeSampling, str() and
    EdgesetNameToEdgesetIdx at the same time gives, in debug mode, exactly the
    results a lone caller gets, and in random mode results that keep every
    layout rule;
  * a temporal sampler, a weighted one and one drawing with replacement are
    sampled alongside (never a zero-weight edge), and other samplers are created,
    used and destroyed (their workers joined) while all this runs;
  * keyed batches (per seed, shared, and many at once) computed meanwhile,
    on any number of threads per call, are exactly those a lone caller
    gets, in random mode too;
  * failing calls interleaved with good ones leave the shared samplers usable;
  * one loader iterated from several threads at once gives each thread every
    batch of the epoch, in order, with or without prefetching; a thread
    closing the loader meanwhile makes the others' iterators raise, never
    end short as if the epoch were over, and leaves no prefetch thread.

The normal suite runs a short version. `make tsan-py` runs it long
(VORL_STRESS=long) against an extension built with ThreadSanitizer, which
then reports any data race in the native code.
"""

from __future__ import annotations

import gc
import os
import threading

import numpy as np
import pytest

from vorl.src.data.graph_schema import EdgeSetSpec, GraphSchema, NodeSetSpec
from vorl.src.data.in_memory_graph import InMemoryEdgeSet, InMemoryGraph, InMemoryNodeSet
from vorl.src.sampling import _in_memory_sampler_ext as ext
from vorl.loader import NodeLoader
from vorl.src.sampling.sampling_plan import PlanNode, SamplingPlan

from result_invariants import (GraphFacts, check_batch_edge_idxs, check_negatives, check_sample,
                               check_subgraph)

ROUNDS = 150 if os.environ.get("VORL_STRESS") == "long" else 12
NUM_PAPERS, NUM_AUTHORS, NUM_CITES, NUM_WRITES = 60, 25, 300, 120
SCHEMA = GraphSchema(
    node_sets={"paper": NodeSetSpec(), "author": NodeSetSpec()},
    edge_sets={"cites": EdgeSetSpec("paper", "paper"), "writes": EdgeSetSpec("author", "paper")},
)


def _random_edges(rng, num_edges, num_sources, num_targets):
    return np.stack([rng.integers(0, num_sources, num_edges),
                     rng.integers(0, num_targets, num_edges)]).astype(np.int64)


@pytest.fixture(scope="module")
def world():
    rng = np.random.default_rng(5)
    cites = _random_edges(rng, NUM_CITES, NUM_PAPERS, NUM_PAPERS)
    writes = _random_edges(rng, NUM_WRITES, NUM_AUTHORS, NUM_PAPERS)
    times = rng.integers(0, 100, NUM_CITES).astype(np.int64)
    # Log-normal weights, a quarter of them zero.
    weights = rng.lognormal(0, 1.5, NUM_CITES) * (rng.random(NUM_CITES) > 0.25)
    graph = InMemoryGraph(
        {"paper": InMemoryNodeSet(NUM_PAPERS, {}), "author": InMemoryNodeSet(NUM_AUTHORS, {})},
        {"cites": InMemoryEdgeSet(cites, {"time": times, "w": weights}),
         "writes": InMemoryEdgeSet(writes)})
    root = PlanNode("paper")
    cited = root.follow("cites", "paper", 3)
    cited.follow("cites", "paper", 2)
    cited.follow("writes", "author", 2, reversed=True).follow("writes", "paper", 2)
    plan = SamplingPlan(root)
    facts = GraphFacts(
        num_nodes={"paper": NUM_PAPERS, "author": NUM_AUTHORS},
        ends={"cites": ("paper", "paper"), "writes": ("author", "paper")},
        edges={"cites": list(zip(*cites.tolist())), "writes": list(zip(*writes.tolist()))},
        root="paper")
    temporal_facts = GraphFacts(**{**facts.__dict__, "timestamps": {"cites": times.tolist()}})
    return graph, plan, facts, temporal_facts


def _run_threads(workers) -> None:
    """Starts every worker together and re-raises the first failure."""
    barrier = threading.Barrier(len(workers))
    errors = []

    def wrap(work):
        def run():
            try:
                barrier.wait()
                for round_idx in range(ROUNDS):
                    work(round_idx)
            except BaseException as error:  # noqa: BLE001 - handed to the main thread
                errors.append(error)
        return run

    threads = [threading.Thread(target=wrap(work)) for work in workers]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if errors:
        raise errors[0]


def _snapshot(graph):
    return ({k: v.features["#idx"].tolist() for k, v in graph.node_sets.items()},
            {k: v.adjacency.tolist() for k, v in graph.edge_sets.items()})


def _keyed_snapshots(sampler, seeds, masks):
    """Keyed per-seed and shared batches of keys 0, 1 and 2."""
    return [(_shared_snapshot(sampler.SampleBatch(seeds, masked_edge_idxs=masks, key=key)),
             _shared_snapshot(sampler.SampleBatch(seeds, shared=True, key=key)))
            for key in range(3)]


def _workers(sampler, temporal, weighted, world, expected=None):
    """One worker per operation on `sampler`, plus temporal sampling,
    weighted sampling (the samplers `weighted`, with and without
    replacement) and the creation of short-lived samplers. With `expected`
    (debug mode), results are compared with those of a lone caller; keyed
    batches are compared with a lone caller's in both modes."""
    graph, plan, facts, temporal_facts = world
    seeds = np.arange(0, NUM_PAPERS, 3, dtype=np.int64)
    masks = (np.arange(len(seeds), dtype=np.int64) * 7) % NUM_CITES
    cites_idx = sampler.EdgesetNameToEdgesetIdx("cites")
    adjacencies = {name: edges.adjacency for name, edges in graph.edge_sets.items()}

    def sample(_):
        result = sampler.Sample(seeds, masked_edge_idxs=masks)
        for seed, mask, element in zip(seeds.tolist(), masks.tolist(), result):
            check_sample(element, facts, seed, masked=("cites", mask))
        if expected:
            assert [_snapshot(g) for g in result] == expected["sample"]

    def batch(round_idx):
        result = sampler.SampleBatch(seeds, masked_edge_idxs=masks)
        check_batch_edge_idxs(result, adjacencies, ("cites", masks))
        for i in (0, round_idx % len(seeds)):
            check_sample(result.seed_graph(i), facts, int(seeds[i]), masked=("cites", int(masks[i])))
        if expected:
            assert [_snapshot(result.seed_graph(i)) for i in range(len(seeds))] == expected["sample"]
        shared = sampler.SampleBatch(seeds, shared=True)
        check_batch_edge_idxs(shared, adjacencies)
        assert shared.node_sets["paper"].node_idxs[:len(seeds)].tolist() == seeds.tolist()
        if expected:
            assert _shared_snapshot(shared) == expected["shared"]

    def keyed(round_idx):
        key, threads = round_idx % 3, round_idx % 4
        per_seed = sampler.SampleBatch(seeds, masked_edge_idxs=masks, key=key,
                                       num_threads=threads)
        shared = sampler.SampleBatch(seeds, shared=True, key=key, num_threads=threads)
        assert (_shared_snapshot(per_seed), _shared_snapshot(shared)) == keyed_expected[key]
        many = sampler.SampleBatches([seeds] * 5, shared=True, keys=[0, 1, 2, key, key])
        assert [_shared_snapshot(b) for b in many] == [
            keyed_expected[k][1] for k in (0, 1, 2, key, key)]

    def subgraph(round_idx):
        chosen = seeds[round_idx % 4::4].tolist()
        result = sampler.SubGraph(chosen)
        check_subgraph(result, facts, chosen)
        if expected:
            assert _snapshot(result) == expected["subgraph"][round_idx % 4]

    def multi(_):
        result = sampler.MultiSubGraphs(seeds.tolist())
        for seed, element in zip(seeds.tolist(), result):
            check_subgraph(element, facts, [seed])
        if expected:
            assert [_snapshot(g) for g in result] == expected["multi"]

    def negatives(_):
        result = sampler.RandomWalkNegativeSampling(seeds, cites_idx, 5, 4)
        check_negatives(result, facts, "cites", seeds.tolist(), 4)
        assert str(sampler) == expected_text

    def temporal_sample(round_idx):
        times = np.full(len(seeds), 20 + round_idx % 50, dtype=np.int64)
        result = temporal.Sample(seeds, seed_timestamps=times)
        for seed, time, element in zip(seeds.tolist(), times.tolist(), result):
            check_sample(element, temporal_facts, seed, timestamp=time)

    def weighted_batch(round_idx):
        cite_weights = graph.edge_sets["cites"].features["w"]
        for drawn_by_weight in weighted:
            per_seed = drawn_by_weight.SampleBatch(seeds, masked_edge_idxs=masks)
            check_batch_edge_idxs(per_seed, adjacencies, ("cites", masks))
            i = round_idx % len(seeds)
            check_sample(per_seed.seed_graph(i), facts, int(seeds[i]), masked=("cites", int(masks[i])))
            shared = drawn_by_weight.SampleBatch(seeds, shared=True)
            check_batch_edge_idxs(shared, adjacencies)
            if not expected:
                for batch in (per_seed, shared):
                    assert (cite_weights[batch.edge_sets["cites"].edge_idxs] > 0).all()

    def churn(round_idx):
        # Samplers that live for one round: construction, one call, a failing
        # call, destruction (joining their workers) while the others run.
        other = ext.CreateSampler(graph, plan, False, round_idx % 3, round_idx, SCHEMA)
        other.Sample(seeds[:4])
        with pytest.raises(ValueError, match="out of bounds"):
            other.SubGraph([NUM_PAPERS])
        with pytest.raises(ValueError, match="Invalid target_edgeset_idx"):
            sampler.RandomWalkNegativeSampling(seeds, 7, 1, 1)
        del other
        gc.collect()

    expected_text = str(sampler)
    keyed_expected = _keyed_snapshots(sampler, seeds, masks)
    return [sample, batch, keyed, subgraph, multi, negatives, temporal_sample, weighted_batch,
            churn]


def _expected_debug_results(sampler, seeds):
    masks = (np.arange(len(seeds), dtype=np.int64) * 7) % NUM_CITES
    return {
        "sample": [_snapshot(g) for g in sampler.Sample(seeds, masked_edge_idxs=masks)],
        "subgraph": [_snapshot(sampler.SubGraph(seeds[k::4].tolist())) for k in range(4)],
        "multi": [_snapshot(g) for g in sampler.MultiSubGraphs(seeds.tolist())],
        "shared": _shared_snapshot(sampler.SampleBatch(seeds, shared=True)),
    }


def _shared_snapshot(batch) -> tuple:
    return ({k: v.node_idxs.tolist() for k, v in batch.node_sets.items()},
            {k: v.adjacency.tolist() for k, v in batch.edge_sets.items()})


@pytest.mark.parametrize("num_threads", [0, 3, 8])
@pytest.mark.parametrize("debug", [True, False], ids=["debug", "random"])
def test_shared_sampler_under_concurrent_calls(world, num_threads, debug):
    graph, plan, _, _ = world
    # The masked sampler carries edge indexes (which change no draw), so
    # that the batch worker checks every edge it names.
    sampler = ext.CreateSampler(graph, plan, debug, num_threads, 3, SCHEMA,
                                edgeset_to_mask="cites", edge_idxs=True)
    temporal = ext.CreateSampler(graph, plan, debug, num_threads, 4, SCHEMA,
                                 edgeset_timestamp_features={"cites": "time"})
    weighted = [ext.CreateSampler(graph, plan, debug, num_threads, 5, SCHEMA,
                                  edgeset_to_mask="cites", edge_idxs=True,
                                  edgeset_weight_features={"cites": "w"}, replace=replace)
                for replace in (False, True)]
    expected = None
    if debug:
        expected = _expected_debug_results(sampler, np.arange(0, NUM_PAPERS, 3, dtype=np.int64))
    _run_threads(_workers(sampler, temporal, weighted, world, expected))
    # Still usable, and still deterministic where it should be.
    if debug:
        assert _expected_debug_results(
            sampler, np.arange(0, NUM_PAPERS, 3, dtype=np.int64)) == expected


def test_sampler_destroyed_while_another_thread_waits_on_its_own(world):
    """A sampler collected on one thread while another thread's sampler has
    work queued: each joins only its own workers."""
    graph, plan, facts, _ = world
    keep = ext.CreateSampler(graph, plan, False, 2, 9, SCHEMA)
    seeds = np.arange(NUM_PAPERS, dtype=np.int64)

    def busy(_):
        for seed, element in zip(seeds.tolist(), keep.Sample(seeds)):
            check_sample(element, facts, seed)

    def short_lived(round_idx):
        for num_threads in (0, 1, 4):
            sampler = ext.CreateSampler(graph, plan, False, num_threads, round_idx, SCHEMA)
            sampler.MultiSubGraphs([0, 1])
            del sampler

    _run_threads([busy, short_lived, short_lived])


def test_seed_array_rewritten_by_another_thread_during_a_call(world):
    """While a call runs without the interpreter lock, another Python thread
    may rewrite the seed array. Each seed is read once, so a call sees either
    value of it: a result or the out-of-bounds ValueError, never an index
    past the checked range."""
    graph, plan, facts, _ = world
    sampler = ext.CreateSampler(graph, plan, False, 2, 1, SCHEMA)
    seeds = np.zeros(20000, dtype=np.int64)
    stop = threading.Event()

    def rewrite():
        while not stop.is_set():
            seeds[:] = 1 << 40
            seeds[:] = 0

    writer = threading.Thread(target=rewrite)
    writer.start()
    try:
        for _ in range(ROUNDS * 5):
            try:
                negatives = sampler.RandomWalkNegativeSampling(seeds, 0, 3, 2)
            except ValueError as error:
                assert "is out of bounds" in str(error)
            else:
                assert negatives.shape == (len(seeds), 2)
                assert negatives.min() >= 0 and negatives.max() < NUM_PAPERS
            try:
                sampler.Sample(seeds[:200])
            except ValueError as error:
                assert "is out of bounds" in str(error)
    finally:
        stop.set()
        writer.join()


@pytest.mark.parametrize("prefetch", [0, 2])
def test_one_loader_iterated_from_several_threads(world, prefetch):
    graph, plan, _, _ = world
    sampler = ext.CreateSampler(graph, plan, False, 2, 7, SCHEMA)
    loader = NodeLoader(sampler, "paper", np.arange(NUM_PAPERS), batch_size=7, shuffle=True,
                        seed=3, prefetch=prefetch)

    def iterate(_):
        iterator = iter(loader)
        seen = [batch.seed_idxs for batch in iterator]
        # A pass of an epoch that another thread finished meanwhile is still
        # that epoch's pass, whole and in its order.
        assert len(seen) == len(loader)
        for i, seeds in enumerate(seen):
            np.testing.assert_array_equal(seeds, loader.schedule.batch(iterator.epoch, i))

    _run_threads([iterate] * 4)
    # Epochs moved on, at most once per finished epoch.
    assert 1 <= loader.epoch <= 4 * ROUNDS


@pytest.mark.parametrize("prefetch", [0, 2])
def test_loader_closed_while_other_threads_iterate(world, prefetch):
    graph, plan, _, _ = world
    sampler = ext.CreateSampler(graph, plan, False, 2, 8, SCHEMA)
    loader = NodeLoader(sampler, "paper", np.arange(NUM_PAPERS), batch_size=3, prefetch=prefetch)
    outcomes = []

    def iterate(_):
        count = 0
        try:
            for _ in loader:
                count += 1
        except RuntimeError as error:
            assert "loader.close() stopped this iterator" in str(error)
            outcomes.append("stopped")
            return
        assert count == len(loader), f"a pass ended silently after {count} batches"
        outcomes.append("whole")

    def close(_):
        loader.close()

    _run_threads([iterate, iterate, iterate, close])
    assert len(outcomes) == 3 * ROUNDS
    loader.close()
    gc.collect()
    assert not [t for t in threading.enumerate() if t.name.startswith("vorl-prefetch") and t.is_alive()]
