"""Sampler.SampleBatch: a batch of per-seed neighbourhoods as flat arrays.

What this file ensures:
  * the batch is exactly the concatenation of what Sample returns for the
    same seeds from a twin sampler (same construction seed), with edges in
    batch numbering and CSR seed offsets, in every node-identity mode, with
    seed timestamps and masked edges, for 0, 1 and 3 worker threads, on
    random graphs and plans;
  * Sample and SampleBatch draw alike from the main generator, so the two
    twins stay in step call after call, through failures too;
  * arrays are int64, C-contiguous, writable and the caller's own; an empty
    seed array gives empty arrays and offsets [0]; every schema node set and
    edge set is present.
Argument errors are shared with Sample (test_sample.py runs its table of
bad arguments through both).
"""

from __future__ import annotations

import numpy as np
import pytest
from hypothesis import assume, given
from hypothesis import strategies as st

from vorl import SampledBatch

from result_invariants import batch_from_samples, check_batches_equal
from test_fuzz_api import TIME_VALUES, World, node_lists, worlds
from test_sample import TEMPORAL, MASKED, as_plain, cites_then_authors, i64, make_sampler
from test_shared_batch import plan_steps

ENDS = {"cites": ("paper", "paper"), "has_topic": ("paper", "topic"),
        "writes": ("author", "paper")}


def assert_twins_agree(per_seed, batched, seeds, ends, **kwargs):
    """Sample on one twin, SampleBatch on the other: same neighbourhoods or
    the same error."""
    try:
        samples = per_seed.Sample(seeds, **kwargs)
    except ValueError as error:
        with pytest.raises(ValueError) as batch_error:
            batched.SampleBatch(seeds, **kwargs)
        return "error", str(error), str(batch_error.value)
    batch = batched.SampleBatch(seeds, **kwargs)
    assert isinstance(batch, SampledBatch) and not batch.shared
    if samples:
        check_batches_equal(batch, batch_from_samples(samples, ends))
        for i in (0, len(samples) - 1):
            assert as_plain([batch.seed_graph(i)]) == as_plain([samples[i]])
    return "ok"


@pytest.mark.parametrize("plan_flags", [{}, {"with_replacement": True}, {"multi_visit": True}])
@pytest.mark.parametrize("num_threads", [0, 1, 3])
@pytest.mark.parametrize("debug", [False, True])
def test_batch_is_the_concatenation_of_samples(plan_flags, num_threads, debug):
    twins = [make_sampler(cites_then_authors(2, 2, **plan_flags), debug=debug,
                          num_threads=num_threads, seed=11) for _ in range(2)]
    rng = np.random.default_rng(0)
    for size in (1, 7, 300, 2000):
        assert assert_twins_agree(*twins, i64(rng.integers(0, 4, size)), ENDS) == "ok"
    # The generators are still in step.
    assert as_plain(twins[0].Sample(i64([0, 1, 2]))) == as_plain(twins[1].Sample(i64([0, 1, 2])))


@pytest.mark.parametrize("options, kwargs", [
    (TEMPORAL, {"seed_timestamps": i64([0, 5, 10, 20, 1, 100])}),
    (MASKED, {"masked_edge_idxs": i64([0, 1, 2, 3, -1, 4])}),
])
def test_batch_honours_timestamps_and_masks(options, kwargs):
    twins = [make_sampler(cites_then_authors(3, 2), num_threads=2, seed=4, **options)
             for _ in range(2)]
    seeds = i64([0, 0, 0, 1, 2, 3])
    assert assert_twins_agree(*twins, seeds, ENDS, **kwargs) == "ok"


def test_twins_stay_in_step_through_failures():
    twins = [make_sampler(cites_then_authors(), num_threads=2, seed=9) for _ in range(2)]
    outcome = assert_twins_agree(*twins, i64([0, 1, 9, 2]), ENDS)
    assert outcome[0] == "error" and outcome[1] == outcome[2]
    assert "The source node idx 9 is out of bounds" in outcome[1]
    assert assert_twins_agree(*twins, i64([3, 2, 1, 0]), ENDS) == "ok"


def test_batch_layout_and_ownership():
    sampler = make_sampler(cites_then_authors(), debug=True)
    batch = sampler.SampleBatch(i64([0, 3]))
    assert batch.num_seeds == 2
    assert list(batch.node_sets) == ["author", "paper", "topic"]
    assert list(batch.edge_sets) == ["cites", "has_topic", "writes"]
    # Worked out in test_sample.py: seed 0 gives papers [0, 1, 2], authors
    # [0, 2]; seed 3 gives papers [3, 0], author [0].
    np.testing.assert_array_equal(batch.node_sets["paper"].node_idxs, [0, 1, 2, 3, 0])
    np.testing.assert_array_equal(batch.node_sets["paper"].seed_offsets, [0, 3, 5])
    np.testing.assert_array_equal(batch.node_sets["author"].node_idxs, [0, 2, 0])
    np.testing.assert_array_equal(batch.edge_sets["cites"].adjacency, [[0, 0, 3], [1, 2, 4]])
    np.testing.assert_array_equal(batch.edge_sets["writes"].adjacency, [[0, 1, 2], [1, 2, 4]])
    np.testing.assert_array_equal(batch.edge_sets["writes"].seed_offsets, [0, 2, 3])
    assert (batch.edge_sets["writes"].source, batch.edge_sets["writes"].target) == (
        "author", "paper")
    arrays = [a for ns in batch.node_sets.values() for a in (ns.node_idxs, ns.seed_offsets)]
    arrays += [a for es in batch.edge_sets.values() for a in (es.adjacency, es.seed_offsets)]
    for array in arrays:
        assert array.dtype == np.int64 and array.flags.c_contiguous and array.flags.writeable
        array[...] = 99  # the caller's own: the next batch is unaffected
    again = sampler.SampleBatch(i64([0, 3]))
    np.testing.assert_array_equal(again.node_sets["paper"].node_idxs, [0, 1, 2, 3, 0])


def test_empty_seed_array_gives_empty_arrays():
    batch = make_sampler(cites_then_authors()).SampleBatch(i64([]))
    assert batch.num_seeds == 0
    for node_set in batch.node_sets.values():
        assert node_set.node_idxs.shape == (0,)
        np.testing.assert_array_equal(node_set.seed_offsets, [0])
    for edge_set in batch.edge_sets.values():
        assert edge_set.adjacency.shape == (2, 0)
        np.testing.assert_array_equal(edge_set.seed_offsets, [0])


@st.composite
def worlds_with_seed_calls(draw):
    world = draw(worlds())
    calls = []
    for _ in range(draw(st.integers(1, 3))):
        seeds = draw(node_lists(world))
        kwargs = {}
        if world.timestamp_features and draw(st.booleans()):
            kwargs["seed_timestamps"] = i64(draw(st.lists(
                st.sampled_from(TIME_VALUES), min_size=len(seeds), max_size=len(seeds))))
        if world.mask and draw(st.booleans()):
            kwargs["masked_edge_idxs"] = i64(draw(st.lists(
                st.integers(-1, len(world.facts.edges[world.mask])),
                min_size=len(seeds), max_size=len(seeds))))
        calls.append((i64(seeds), kwargs))
    return world, calls


@given(world_calls=worlds_with_seed_calls(), num_threads=st.sampled_from([0, 1, 3]))
def test_random_batches_equal_concatenated_samples(world_calls, num_threads):
    world, calls = world_calls
    assume(not world.construction_fails)
    # With replacement every drawn occurrence is expanded: a deep chain of
    # the plan generator grows exponentially.
    assume(not (world.plan.with_replacement and max(hop for _, hop in plan_steps(world.plan)) > 6))
    twins: list = [world.create(num_threads) for _ in range(2)]
    for seeds, kwargs in calls:
        outcome = assert_twins_agree(*twins, seeds, world.facts.ends, **kwargs)
        if outcome != "ok" and num_threads == 0:
            # Inline, the first failing seed is the one reported by both.
            assert outcome[1] == outcome[2]
    if world.root_size:
        probe = i64([0])
        assert_twins_agree(*twins, probe, world.facts.ends)
