"""NodeLoader, SeedSchedule and the prefetch thread.

What this file ensures:
  * an epoch hands out every seed exactly once (drop_last=False) or only
    full batches (drop_last=True), in a new order every shuffled epoch and
    in the same order for the same seed;
  * rank shards of three epochs are disjoint and together the epoch, for
    several world sizes; with drop_last every rank gets as many batches;
    the rank is read from an initialised torch.distributed group;
  * each batch is SampleBatch of its seeds keyed by (loader seed, epoch,
    batch), features gathered, seed positions pointing at the seeds; the
    same sampler seed and loader seed give the same batches, with or
    without prefetching;
  * each iter() is a pass of its own over the current epoch: peeking with
    next(iter(loader)) skips nothing, zip(loader, loader) pairs every batch
    with itself, and only a finished pass moves to the next epoch;
  * resuming is explicit: a loop broken off (or failing in its body) and
    resumed with load_state_dict(state_dict()) loses and repeats no batch;
    a state refuses a loader made for other seeds, batch size or seed;
  * loader.close() stops its live iterators, which then raise instead of
    ending as if the epoch were over;
  * no prefetch thread outlives 1,000 loaders broken off mid-epoch or a
    KeyboardInterrupt while the loop waits, and batches in flight when a
    loop is broken off are given up at their next native call, and an error in any batch
    reaches the loop unchanged, after the batches before it;
  * epochs are the same, batch for batch, for any num_threads, prefetch
    depth and world size, and a run resumed from state_dict() in a new
    loader goes on exactly as the saved one;
  * shared batches with seed timestamps follow no edge later than the
    batch's earliest seed time (and every edge up to it at a width of -1),
    and repeat for equal seeds at any thread count;
  * arguments that do not fit together are refused with a clear message.
"""

from __future__ import annotations

import gc
import os
import re
import signal
import sys
import threading
import time
import types

import numpy as np
import pytest

import vorl
from vorl.datasets import EDGE_SET_ENDS, bibliographic_graph
from vorl.loader import FeatureGatherer, NodeLoader, SeedSchedule, batch_key, distributed_rank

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
    for i, node_batch in enumerate(loader):
        batch = node_batch.batch
        check_batches_equal(batch, twin.SampleBatch(node_batch.seed_idxs,
                                                    key=batch_key(4, epoch=0, batch=i)))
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
def test_broken_loops_resume_explicitly_without_loss_or_repeats(data, prefetch):
    loader = NodeLoader(make_sampler(data), "paper", np.arange(40), batch_size=3, shuffle=True,
                        seed=2, prefetch=prefetch)
    expected = [loader.schedule.batch(e, i) for e in range(2) for i in range(len(loader))]
    got = []
    for stop_after in (2, 1, 5, 100, 4, 100):  # the 100s run to the end of the epoch
        for i, batch in enumerate(loader):
            got.append(batch.seed_idxs)
            if i + 1 == stop_after:
                break
        loader.load_state_dict(loader.state_dict())
    with pytest.raises(RuntimeError, match="body failed"):
        for batch in loader:
            got.append(batch.seed_idxs)
            raise RuntimeError("body failed")
    assert len(got) == len(expected) + 1
    for a, b in zip(got, expected):
        np.testing.assert_array_equal(a, b)
    assert loader.state_dict()["epoch"] == 2 and loader.state_dict()["batch"] == 1


@pytest.mark.parametrize("prefetch", [0, 2])
def test_every_iter_is_a_pass_of_its_own(data, prefetch):
    loader = NodeLoader(make_sampler(data), "paper", np.arange(20), batch_size=3, shuffle=True,
                        seed=2, prefetch=prefetch)
    epoch0 = [loader.schedule.batch(0, i).tolist() for i in range(len(loader))]
    epoch1 = [loader.schedule.batch(1, i).tolist() for i in range(len(loader))]
    # Peeking (to size lazy modules) neither skips a batch nor ends the epoch.
    assert next(iter(loader)).seed_idxs.tolist() == epoch0[0]
    assert loader.epoch == 0
    assert [b.seed_idxs.tolist() for b in loader] == epoch0
    assert loader.epoch == 1
    # Two passes at once each give the whole epoch; the epoch moves on once.
    pairs = [(a.seed_idxs.tolist(), b.seed_idxs.tolist()) for a, b in zip(loader, loader)]
    assert pairs == list(zip(epoch1, epoch1))
    assert loader.epoch == 2
    # A pass broken off starts its epoch again.
    for _ in loader:
        break
    assert loader.epoch == 2
    assert next(iter(loader)).seed_idxs.tolist() == loader.schedule.batch(2, 0).tolist()


@pytest.mark.parametrize("prefetch", [0, 2])
def test_loader_close_stops_live_iterators_loudly(data, prefetch):
    loader = NodeLoader(make_sampler(data), "paper", np.arange(20), batch_size=3, prefetch=prefetch)
    live, other = iter(loader), iter(loader)
    next(live)
    loader.close()
    for iterator in (live, other):
        with pytest.raises(RuntimeError, match=r"loader.close\(\) stopped this iterator"):
            next(iterator)
    assert not [t for t in threading.enumerate() if t.name.startswith("vorl-prefetch") and t.is_alive()]
    # The iterator's own close() ends it quietly, as a generator's does.
    closed = iter(loader)
    closed.close()
    assert list(closed) == []
    # A finished pass is not turned into an error by a later close().
    finished = iter(loader)
    assert len(list(finished)) == len(loader)
    loader.close()
    assert list(finished) == []
    assert len(list(loader)) == len(loader)


def test_state_dict_restores_the_position(data):
    loader = NodeLoader(make_sampler(data), "paper", np.arange(30), batch_size=4, shuffle=True,
                        seed=6)
    loader.set_epoch(1)
    for i, _ in zip(range(3), loader):
        pass
    state = loader.state_dict()
    assert (state["epoch"], state["batch"]) == (1, 3)
    rest = [loader.schedule.batch(1, i) for i in range(3, len(loader))]
    resumed = NodeLoader(make_sampler(data), "paper", np.arange(30), batch_size=4, shuffle=True,
                         seed=6)
    resumed.load_state_dict(state)
    assert resumed.epoch == 1
    for a, b in zip(rest, (b.seed_idxs for b in resumed), strict=True):
        np.testing.assert_array_equal(a, b)
    # The resumed pass finished epoch 1; the next pass is epoch 2 from its start.
    assert resumed.epoch == 2
    np.testing.assert_array_equal(next(iter(resumed)).seed_idxs, loader.schedule.batch(2, 0))
    resumed.set_epoch(7)
    assert (resumed.state_dict()["epoch"], resumed.state_dict()["batch"]) == (7, 0)


def _saved_state(data, **kwargs):
    kwargs = {"batch_size": 4, "shuffle": True, "seed": 6, **kwargs}
    loader = NodeLoader(make_sampler(data), "paper", np.arange(kwargs.pop("num_seeds", 30)),
                        **kwargs)
    next(iter(loader))
    return loader.state_dict()


@pytest.mark.parametrize("state, error, message", [
    (dict(batch_size=8), ValueError, "state was saved by a loader with batch_size=8, this one "
                                     "has batch_size=4: resume with the arguments"),
    (dict(seed=7), ValueError, "with seed=7, this one has seed=6"),
    (dict(num_seeds=31), ValueError, "with num_seeds=31, this one has num_seeds=30"),
    (dict(shuffle=False), ValueError, "with shuffle=False, this one has shuffle=True"),
    (dict(drop_last=True), ValueError, "with drop_last=True, this one has drop_last=False"),
    ({"epoch": -1}, ValueError, r"state\['epoch'\] = -1 must be non-negative"),
    ({"epoch": True}, TypeError, r"state\['epoch'\] = True is a bool"),
    ({"batch": 8}, ValueError, r"state\['batch'\] = 8 is out of range for 8 batches per epoch"),
    ({"batch": 1.5}, TypeError, r"state\['batch'\] = 1.5 is a float; it must be an integer"),
])
def test_load_state_dict_refuses_another_loaders_state(data, state, error, message):
    """``state``: the position patched into a saved state, or the arguments
    of the loader that saved it."""
    position = {k: v for k, v in state.items() if k in ("epoch", "batch")}
    saved = {**_saved_state(data, **{k: v for k, v in state.items() if k not in position}),
             **position}
    loader = NodeLoader(make_sampler(data), "paper", np.arange(30), batch_size=4, shuffle=True,
                        seed=6)
    with pytest.raises(error, match=message):
        loader.load_state_dict(saved)


def test_load_state_dict_refuses_a_state_without_what_it_was_made_for(data):
    loader = NodeLoader(make_sampler(data), "paper", np.arange(30), batch_size=4, seed=6)
    with pytest.raises(ValueError, match="state lacks 'num_seeds', 'batch_size', 'shuffle', "
                                         "'seed', 'drop_last', 'world_size': pass a dict from "
                                         r"state_dict\(\)"):
        loader.load_state_dict({"epoch": 0, "batch": 1})


def test_no_thread_outlives_broken_off_loaders(data):
    sampler = make_sampler(data, num_threads=3)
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
    assert not [t for t in threading.enumerate() if t.name.startswith("vorl-prefetch")]


@pytest.mark.parametrize("prefetch, num_threads", [(0, 1), (2, 1), (2, 4)])
def test_sampling_error_reaches_the_loop_with_its_message(data, prefetch, num_threads):
    seeds = np.array([1, 2, 3, 4, 10**9, 5], dtype=np.int64)
    loader = NodeLoader(make_sampler(data, num_threads=num_threads), "paper", seeds,
                        batch_size=2, prefetch=prefetch)
    got = []
    with pytest.raises(ValueError) as failure:
        for batch in loader:
            got.append(batch.seed_idxs.tolist())
    assert got == [[1, 2], [3, 4]]
    assert "1000000000" in str(failure.value)
    assert not [t for t in threading.enumerate() if t.name.startswith("vorl-prefetch") and t.is_alive()]
    # The failed batch was not handed out: resuming tries it again.
    loader.load_state_dict(loader.state_dict())
    with pytest.raises(ValueError):
        next(iter(loader))


@pytest.mark.parametrize("prefetch, num_threads", [(0, 1), (2, 1), (2, 3)])
def test_features_run_once_per_batch_and_their_error_reaches_the_loop(data, prefetch,
                                                                       num_threads):
    # Features and transform run on the batch's thread: once per batch, in
    # batch order on one thread, and a failure reaches the loop after the
    # batches before it and ends the pass.
    calls = []
    error = ValueError("features of batch 2 failed")

    def features(batch):
        first = int(batch.node_sets["paper"].node_idxs[0])
        calls.append(first)
        if first == 4:
            raise error
        return batch

    seeds = np.arange(12, dtype=np.int64)
    loader = NodeLoader(make_sampler(data, num_threads=num_threads), "paper", seeds,
                        batch_size=2, shared=True, features=features,
                        transform=lambda batch: batch.seed_idxs.tolist(), prefetch=prefetch)
    got = []
    with pytest.raises(ValueError) as raised:
        for batch in loader:
            got.append(batch)
    assert raised.value is error
    assert got == [[0, 1], [2, 3]] and len(calls) == len(set(calls)) and 4 in calls
    if num_threads == 1:
        assert calls == [0, 2, 4]
    assert not [t for t in threading.enumerate() if t.name.startswith("vorl-prefetch")
                and t.is_alive()]


@pytest.mark.parametrize("kwargs, error, message", [
    # Refused when the loader is made, not at its first batch.
    (dict(node_set="author"), ValueError,
     "node_set 'author' is not the root of the sampler's plan, 'paper': the sampler takes "
     "seeds of node set 'paper' only; use a sampler whose plan is rooted at 'author'"),
    (dict(node_set="papers"), ValueError,
     "node_set 'papers' is not a node set of the schema; did you mean 'paper'?"),
    (dict(node_set=3), TypeError, "node_set = 3 must be the name"),
    (dict(features=FeatureGatherer({"papr": {"x": np.zeros((5, 1))}})), ValueError,
     "FeatureGatherer: node set 'papr' is not a node set of the sampler; did you mean 'paper'?"),
    (dict(seed=-1), ValueError, "seed = -1 must be non-negative"),
    (dict(batch_size=True), TypeError, "batch_size = True is a bool; it must be an integer"),
    (dict(batch_size=2.0), TypeError, "batch_size = 2.0 is a float; it must be an integer"),
    (dict(prefetch=-1), ValueError, "prefetch = -1 must be non-negative"),
    (dict(seeds=np.array([0, 2**64 - 1], np.uint64)), ValueError,
     "seeds[1] = 18446744073709551615 does not fit int64"),
    (dict(shared="yes"), TypeError, "shared must be True or False, got str"),
    (dict(shuffle=1), TypeError, "shuffle must be True or False, got int"),
])
def test_loader_refuses_bad_arguments_when_made(data, kwargs, error, message):
    kwargs = {"node_set": "paper", "seeds": np.arange(4), "batch_size": 2, "shuffle": True,
              "seed": 0, **kwargs}
    with pytest.raises(error, match=f"^{re.escape(message)}"):
        NodeLoader(make_sampler(data), **kwargs)


def test_set_epoch_refuses_a_negative_epoch(data):
    loader = NodeLoader(make_sampler(data), "paper", np.arange(4), shuffle=True, seed=0)
    with pytest.raises(ValueError, match="epoch = -1 must be non-negative"):
        loader.set_epoch(-1)


def test_native_sampler_is_checked_for_its_root(data):
    with pytest.raises(ValueError, match="node_set 'author' is not the root"):
        NodeLoader(make_sampler(data).native, "author", np.arange(4))


def test_loader_refuses_arguments_that_do_not_fit(data):
    sampler = make_sampler(data)
    with pytest.raises(ValueError, match="seed_timestamps has 2 entries for 4 seeds"):
        NodeLoader(sampler, "paper", np.arange(4), seed_timestamps=[1, 2])
    with pytest.raises(ValueError, match="^seed_timestamps given, but the sampler does not "
                       "bound samples by time"):
        NodeLoader(sampler, "paper", np.arange(4), seed_timestamps=np.arange(4), shared=True)
    with pytest.raises(ValueError, match=r"^the sampler follows timestamped edge sets \('cites'\) "
                       r"only up to a time: pass seed_timestamps \(a shared batch is bounded"):
        NodeLoader(temporal_sampler(data), "paper", np.arange(4), shared=True)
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


def temporal_sampler(data, seed=5, num_threads=2, widths=(-1, 3)):
    """Cited and citing papers up to a time (every one at hop 1)."""
    return vorl.create_sampler(data.graph(), data.plan(hops=2, widths=widths, cited_by=True),
                               data.schema(), seed=seed, num_threads=num_threads,
                               edgeset_timestamp_features={"cites": "year"})


def shared_arrays(batch):
    """Everything a shared batch holds, as lists, to compare batches."""
    return ({name: nodes.node_idxs.tolist() for name, nodes in batch.node_sets.items()},
            {name: (edges.adjacency.tolist(), edges.edge_idxs.tolist())
             for name, edges in batch.edge_sets.items()})


def test_shared_batches_are_bounded_by_their_earliest_seed_time(data):
    # Every neighbour at hop 1: the cites edges at the seeds are exactly the
    # edges of the seeds up to the earliest seed time, which a bound taken
    # from any later seed's time would exceed.
    rng = np.random.default_rng(0)
    seeds = rng.permutation(data.num_nodes["paper"])[:40]
    years = data.cites_year
    times = rng.integers(years.min(), years.max() + 1, len(seeds))
    loader = NodeLoader(temporal_sampler(data), "paper", seeds, seed_timestamps=times,
                        batch_size=8, shuffle=True, seed=3, shared=True)
    sources, targets = data.adjacency["cites"]
    bounded = 0
    for node_batch in loader:
        assert node_batch.batch_time == node_batch.seed_timestamps.min()
        cites = node_batch.batch.edge_sets["cites"]
        assert np.all(years[cites.edge_idxs] <= node_batch.batch_time)
        hop1 = cites.edge_idxs[:node_batch.batch.num_sampled_edges["cites"][0]]
        at_seeds = np.isin(sources, node_batch.seed_idxs) | np.isin(targets, node_batch.seed_idxs)
        expected = np.flatnonzero(at_seeds & (years <= node_batch.batch_time))
        assert set(hop1.tolist()) == set(expected.tolist())
        bounded += int((at_seeds & (years > node_batch.batch_time)).sum())
    assert bounded > 0  # the bound left edges out


def test_shared_timed_batches_repeat_for_equal_seeds_at_any_thread_count(data):
    seeds = np.arange(0, 60, 2)
    times = np.asarray(data.cites_year[seeds])

    def epoch(num_threads, prefetch):
        loader = NodeLoader(temporal_sampler(data, num_threads=num_threads, widths=(3, 2)),
                            "paper", seeds, seed_timestamps=times, batch_size=7, shuffle=True,
                            seed=1, shared=True, prefetch=prefetch)
        return [shared_arrays(batch.batch) for batch in loader]

    first = epoch(1, 0)
    assert epoch(1, 0) == first
    assert epoch(3, 2) == first


def loader_arrays(loader):
    """Every array of every batch of one pass, per-seed or shared, features
    included."""
    return [(shared_arrays(batch.batch),
             {name: {feature: rows.tolist() for feature, rows in nodes.features.items()}
              for name, nodes in batch.batch.node_sets.items()})
            for batch in loader]


@pytest.mark.parametrize("shared", [False, True])
def test_epochs_are_the_same_whatever_the_threads_and_prefetch(data, shared):
    graph = data.graph()

    def epochs(num_threads, prefetch, sampler_threads):
        loader = NodeLoader(make_sampler(data, num_threads=sampler_threads), "paper",
                            np.arange(0, 120, 2), batch_size=7, shuffle=True, seed=3,
                            shared=shared, features=FeatureGatherer.from_graph(graph),
                            prefetch=prefetch, num_threads=num_threads)
        return [loader_arrays(loader) for _ in range(2)]

    reference = epochs(1, 0, 1)
    assert reference[0] != reference[1]  # a new epoch, new neighbourhoods
    for num_threads, prefetch, sampler_threads in [(1, 2, 1), (2, 0, 2), (2, 2, 2), (8, 2, 3),
                                                   (8, 1, 8)]:
        assert epochs(num_threads, prefetch, sampler_threads) == reference, \
            (num_threads, prefetch, sampler_threads)


@pytest.mark.parametrize("num_threads", [1, 4])
def test_a_resumed_run_goes_on_exactly_as_the_saved_one(data, num_threads):
    def loader():
        return NodeLoader(make_sampler(data, num_threads=num_threads), "paper", np.arange(50),
                          batch_size=4, shuffle=True, seed=9, num_threads=num_threads)

    uninterrupted = loader()
    expected = loader_arrays(uninterrupted) + loader_arrays(uninterrupted)
    saved = loader()
    got = []
    for i, batch in enumerate(saved):
        got += loader_arrays([batch])
        if i == 4:
            break
    state = saved.state_dict()
    del saved
    resumed = loader()  # a new process would build a new sampler too
    resumed.load_state_dict(state)
    got += loader_arrays(resumed) + loader_arrays(resumed)
    assert got == expected


def test_ranks_get_the_batches_of_a_run_on_one_rank(data):
    def loader(rank, world_size):
        return NodeLoader(make_sampler(data), "paper", np.arange(60), batch_size=5, shuffle=True,
                          seed=2, rank=rank, world_size=world_size)

    whole = loader_arrays(loader(0, 1))
    for rank in range(3):
        assert loader_arrays(loader(rank, 3)) == whole[rank::3]


def test_loaders_refuse_side_by_side_batches_of_a_sampler_without_keys(data):
    class Unkeyed:
        """A sampler that draws from one generator in call order."""

        def __init__(self, sampler):
            self.sampler = sampler

        def SampleBatch(self, *args, **kwargs):
            return self.sampler.SampleBatch(*args, **kwargs)

    unkeyed = Unkeyed(make_sampler(data, num_threads=4))
    assert NodeLoader(unkeyed, "paper", np.arange(10), batch_size=2).num_threads == 1
    with pytest.raises(ValueError, match="num_threads = 2 needs a vorl sampler"):
        NodeLoader(unkeyed, "paper", np.arange(10), batch_size=2, num_threads=2)


def test_keyboard_interrupt_while_waiting_leaves_no_thread(data):
    def slow_features(batch):
        time.sleep(0.3)  # leaves the GIL free, as a native gather does
        return batch

    loader = NodeLoader(make_sampler(data, num_threads=2), "paper", np.arange(40), batch_size=4,
                        features=slow_features)
    iterator = iter(loader)
    interrupter = threading.Timer(0.05, os.kill, (os.getpid(), signal.SIGINT))
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        interrupter.start()
        with pytest.raises(KeyboardInterrupt):
            next(iterator)
    finally:
        interrupter.join()
        signal.signal(signal.SIGINT, previous)
    assert not [t for t in threading.enumerate() if t.name.startswith("vorl-prefetch")
                and t.is_alive()]


def test_batches_in_flight_are_given_up_when_the_loop_is_broken_off(data):
    gatherer = FeatureGatherer.from_graph(data.graph())
    release = threading.Event()
    transformed = []

    def features(batch):
        # The batches beside the first wait until the loop has broken off;
        # the gather they then start gives them up.
        if batch.node_sets["paper"].node_idxs[0] != 0:
            release.wait(timeout=10)
        return gatherer(batch)

    loader = NodeLoader(make_sampler(data, num_threads=3), "paper", np.arange(40), batch_size=4,
                        features=features,
                        transform=lambda batch: transformed.append(batch.seed_idxs[0]) or batch)
    iterator = iter(loader)
    next(iterator)
    releaser = threading.Timer(0.2, release.set)
    releaser.start()
    iterator.close()  # gives up the batches in flight, then waits for their threads
    releaser.join()
    assert transformed == [0]
    assert not [t for t in threading.enumerate() if t.name.startswith("vorl-prefetch")
                and t.is_alive()]
