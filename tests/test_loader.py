"""NodeLoader, SeedSchedule and the prefetch thread.

What this file ensures:
  * an epoch hands out every seed exactly once (drop_last=False) or only
    full batches (drop_last=True), in a new order every shuffled epoch and
    in the same order for the same seed;
  * rank shards of three epochs are disjoint and together the epoch, for
    several world sizes; with drop_last every rank gets as many batches;
    the rank is read from an initialised torch.distributed group;
  * each batch is SampleBatch of its seeds, features gathered, seed
    positions pointing at the seeds; the same sampler seed and loader seed
    give the same batches, with or without prefetching;
  * a loop broken off (or failing in its body) resumes with the next batch,
    losing and repeating none; state_dict restores the position;
  * no prefetch thread outlives 1,000 loaders broken off mid-epoch, and a
    sampling error reaches the loop with its type and message;
  * arguments that do not fit together are refused with a clear message.
"""

from __future__ import annotations

import gc
import sys
import threading
import types

import numpy as np
import pytest

import vorl
from vorl.datasets import EDGE_SET_ENDS, bibliographic_graph
from vorl.loader import FeatureGatherer, NodeLoader, SeedSchedule, distributed_rank

from batch_sampler import require_shared, with_sample_batch
from result_invariants import check_batches_equal


@pytest.fixture(scope="module")
def data():
    return bibliographic_graph(scale=0.002, seed=11, feature_dim=3)


def make_sampler(data, seed=5, num_threads=2):
    sampler = vorl.create_sampler(data.graph(), data.plan(hops=2, widths=(4, 3)), data.schema(),
                                  seed=seed, num_threads=num_threads)
    return with_sample_batch(sampler, EDGE_SET_ENDS)


def epoch_seeds(loader):
    return [batch.seed_idxs for batch in loader]


@pytest.mark.parametrize("num_seeds, batch_size, shuffle", [
    (10, 3, False), (10, 3, True), (9, 3, True), (2, 5, True), (0, 4, False), (1, 1, True)])
def test_epoch_holds_every_seed_once(num_seeds, batch_size, shuffle):
    schedule = SeedSchedule(num_seeds, batch_size, shuffle=shuffle, seed=1)
    assert len(schedule) == -(-num_seeds // batch_size)
    for epoch in range(3):
        batches = [schedule.batch(epoch, i) for i in range(len(schedule))]
        assert all(len(b) == batch_size for b in batches[:-1])
        assert sorted(np.concatenate(batches + [np.zeros(0, np.int64)]).tolist()) == list(
            range(num_seeds))


def test_shuffle_is_new_every_epoch_and_repeats_for_a_seed():
    first, again, other = (SeedSchedule(50, 50, shuffle=True, seed=s) for s in (3, 3, 4))
    assert not np.array_equal(first.batch(0, 0), first.batch(1, 0))
    np.testing.assert_array_equal(first.batch(1, 0), again.batch(1, 0))
    assert not np.array_equal(first.batch(1, 0), other.batch(1, 0))
    np.testing.assert_array_equal(SeedSchedule(7, 3).batch(2, 2), [6])


def test_drop_last_keeps_full_batches_only():
    schedule = SeedSchedule(10, 3, shuffle=True, seed=0, drop_last=True)
    assert len(schedule) == 3
    assert all(len(schedule.batch(0, i)) == 3 for i in range(3))


@pytest.mark.parametrize("world_size", [1, 2, 3, 4])
@pytest.mark.parametrize("num_seeds, batch_size", [(23, 4), (24, 4), (5, 2)])
def test_rank_shards_are_disjoint_and_cover_the_epoch(world_size, num_seeds, batch_size):
    for epoch in range(3):
        shards = []
        for rank in range(world_size):
            schedule = SeedSchedule(num_seeds, batch_size, shuffle=True, seed=9, rank=rank,
                                    world_size=world_size)
            shards.append([schedule.batch(epoch, i) for i in range(len(schedule))])
        sizes = [len(shard) for shard in shards]
        assert max(sizes) - min(sizes) <= 1
        seeds = np.concatenate([b for shard in shards for b in shard])
        assert sorted(seeds.tolist()) == list(range(num_seeds)), f"epoch {epoch}"


@pytest.mark.parametrize("world_size", [2, 3])
def test_drop_last_gives_every_rank_as_many_full_batches(world_size):
    schedules = [SeedSchedule(23, 4, shuffle=True, seed=2, drop_last=True, rank=rank,
                              world_size=world_size) for rank in range(world_size)]
    assert len({len(s) for s in schedules}) == 1
    seeds = np.concatenate([s.batch(1, i) for s in schedules for i in range(len(s))])
    assert len(seeds) == len(set(seeds.tolist())) == len(schedules[0]) * world_size * 4


def test_rank_comes_from_an_initialised_process_group(monkeypatch):
    assert distributed_rank() == (0, 1)
    dist = types.SimpleNamespace(is_available=lambda: True, is_initialized=lambda: True,
                                 get_rank=lambda: 2, get_world_size=lambda: 3)
    monkeypatch.setitem(sys.modules, "torch", types.SimpleNamespace(distributed=dist))
    assert distributed_rank() == (2, 3)
    assert distributed_rank(0, 1) == (0, 1)
    dist.is_initialized = lambda: False
    assert distributed_rank() == (0, 1)


@pytest.mark.parametrize("kwargs, message", [
    (dict(rank=2, world_size=2), "rank = 2 must lie in 0 .. world_size - 1 = 1"),
    (dict(rank=0), "give both rank and world_size, or neither"),
    (dict(rank=0, world_size=2, shuffle=True), "needs the same seed on every rank"),
    (dict(batch_size=0), "batch_size = 0 must be positive"),
])
def test_schedule_refuses_bad_arguments(kwargs, message):
    kwargs = {"batch_size": 4, **kwargs}
    with pytest.raises(ValueError, match=message):
        SeedSchedule(10, **kwargs)


def test_batches_are_sample_batch_of_their_seeds_with_features(data):
    graph = data.graph()
    seeds = np.arange(3, 60, 2, dtype=np.int64)
    loader = NodeLoader(make_sampler(data), "paper", seeds, batch_size=8, shuffle=True, seed=4,
                        features=FeatureGatherer.from_graph(graph))
    twin = make_sampler(data)
    handed_out = []
    for node_batch in loader:
        batch = node_batch.batch
        check_batches_equal(batch, twin.SampleBatch(node_batch.seed_idxs))
        np.testing.assert_array_equal(
            batch.node_sets["paper"].node_idxs[node_batch.seed_positions], node_batch.seed_idxs)
        for name, nodes in batch.node_sets.items():
            for feature, rows in nodes.features.items():
                np.testing.assert_array_equal(
                    rows, graph.node_sets[name].features[feature][nodes.node_idxs])
        handed_out.append(node_batch.seed_idxs)
    assert len(handed_out) == len(loader) == 4
    assert sorted(np.concatenate(handed_out).tolist()) == seeds.tolist()
    assert loader.epoch == 1


@pytest.mark.parametrize("prefetch", [0, 1, 3])
def test_same_seeds_give_same_batches_with_or_without_prefetch(data, prefetch):
    def run(prefetch):
        loader = NodeLoader(make_sampler(data, seed=8), "paper", np.arange(50), batch_size=7,
                            shuffle=True, seed=1, prefetch=prefetch)
        return [[b.batch for b in loader] for _ in range(2)]

    reference = run(0)
    for epoch_a, epoch_b in zip(reference, run(prefetch)):
        assert len(epoch_a) == len(epoch_b) == 8
        for a, b in zip(epoch_a, epoch_b):
            check_batches_equal(b, a)
    assert not np.array_equal(reference[0][0].node_sets["paper"].node_idxs,
                              reference[1][0].node_sets["paper"].node_idxs)


@pytest.mark.parametrize("prefetch", [0, 2])
def test_broken_loops_resume_without_loss_or_repeats(data, prefetch):
    loader = NodeLoader(make_sampler(data), "paper", np.arange(40), batch_size=3, shuffle=True,
                        seed=2, prefetch=prefetch)
    expected = [loader.schedule.batch(e, i) for e in range(2) for i in range(len(loader))]
    got = []
    for stop_after in (2, 1, 5, 100, 4, 100):  # the 100s run to the end of the epoch
        for i, batch in enumerate(loader):
            got.append(batch.seed_idxs)
            if i + 1 == stop_after:
                break
    with pytest.raises(RuntimeError, match="body failed"):
        for batch in loader:
            got.append(batch.seed_idxs)
            raise RuntimeError("body failed")
    assert len(got) == len(expected) + 1
    for a, b in zip(got, expected):
        np.testing.assert_array_equal(a, b)
    assert loader.state_dict() == {"epoch": 2, "batch": 1}


def test_state_dict_restores_the_position(data):
    loader = NodeLoader(make_sampler(data), "paper", np.arange(30), batch_size=4, shuffle=True,
                        seed=6)
    for i, _ in zip(range(3), loader):
        pass
    state = loader.state_dict()
    rest = [b.seed_idxs for b in loader]
    resumed = NodeLoader(make_sampler(data), "paper", np.arange(30), batch_size=4, shuffle=True,
                         seed=6)
    resumed.load_state_dict(state)
    for a, b in zip(rest, (b.seed_idxs for b in resumed), strict=True):
        np.testing.assert_array_equal(a, b)
    resumed.set_epoch(7)
    assert resumed.state_dict() == {"epoch": 7, "batch": 0}


def test_no_thread_outlives_broken_off_loaders(data):
    sampler = make_sampler(data)
    before = threading.active_count()
    for i in range(1000):
        loader = NodeLoader(sampler, "paper", np.arange(40), batch_size=4, prefetch=2)
        for _ in loader:
            break
        if i % 3 == 0:  # some are left for the collector, some closed, some dropped
            loader.close()
    iterator = iter(NodeLoader(sampler, "paper", np.arange(40), batch_size=4))
    next(iterator)
    del iterator
    gc.collect()
    assert threading.active_count() == before
    assert not [t for t in threading.enumerate() if t.name == "vorl-prefetch"]


@pytest.mark.parametrize("prefetch", [0, 2])
def test_sampling_error_reaches_the_loop_with_its_message(data, prefetch):
    seeds = np.array([1, 2, 3, 4, 10**9, 5], dtype=np.int64)
    loader = NodeLoader(make_sampler(data), "paper", seeds, batch_size=2, prefetch=prefetch)
    got = []
    with pytest.raises(ValueError) as failure:
        for batch in loader:
            got.append(batch.seed_idxs.tolist())
    assert got == [[1, 2], [3, 4]]
    assert "1000000000" in str(failure.value)
    assert not [t for t in threading.enumerate() if t.name == "vorl-prefetch" and t.is_alive()]
    # The failed batch was not handed out: the next loop tries it again.
    with pytest.raises(ValueError):
        next(iter(loader))


def test_loader_refuses_arguments_that_do_not_fit(data):
    sampler = make_sampler(data)
    with pytest.raises(ValueError, match="is 'author' the root node set"):
        next(iter(NodeLoader(sampler, "author", np.arange(4), batch_size=2, prefetch=0)))
    with pytest.raises(ValueError, match="seed_timestamps has 2 entries for 4 seeds"):
        NodeLoader(sampler, "paper", np.arange(4), seed_timestamps=[1, 2])
    with pytest.raises(ValueError, match="sample per seed"):
        NodeLoader(sampler, "paper", np.arange(4), seed_timestamps=np.arange(4), shared=True)
    with pytest.raises(ValueError, match="seeds must be a one-dimensional integer array"):
        NodeLoader(sampler, "paper", np.ones(4) / 2)


def test_shared_mode_puts_seeds_first(data):
    sampler = make_sampler(data)
    require_shared(sampler)
    seeds = np.array([5, 9, 5, 2], dtype=np.int64)
    batch = next(iter(NodeLoader(sampler, "paper", seeds, batch_size=4, shared=True)))
    assert batch.batch.shared
    np.testing.assert_array_equal(batch.seed_positions, np.arange(4))
    np.testing.assert_array_equal(batch.batch.node_sets["paper"].node_idxs[:4], seeds)
