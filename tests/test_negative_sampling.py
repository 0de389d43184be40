"""Sampler.RandomWalkNegativeSampling: walk-based hard negatives, the uniform
fill, the result array, reproducibility and argument errors.

Most cases use chains where every node has one neighbour, so the walks are
forced and the visit counts can be worked out by hand.
"""

import numpy as np
import pytest

from vorl.src.data.graph_schema import EdgeSetSpec, GraphSchema, NodeSetSpec
from vorl.src.data.in_memory_graph import InMemoryEdgeSet, InMemoryGraph, InMemoryNodeSet
from vorl.src.sampling import _in_memory_sampler_ext as ext
from vorl.src.sampling.sampling_plan import PlanNode, SamplingPlan

# Edge set indexes follow the sorted names: cites = 0, writes = 1.
CITES, WRITES = 0, 1
SCHEMA = GraphSchema(
    node_sets={"paper": NodeSetSpec(), "author": NodeSetSpec()},
    edge_sets={"writes": EdgeSetSpec("author", "paper"), "cites": EdgeSetSpec("paper", "paper")},
)


def adjacency(pairs):
    return np.array(pairs, dtype=np.int64).reshape(-1, 2).T.copy()


def make_sampler(cites, num_papers, hops=2, writes=(), num_authors=1, root="paper",
                 debug=False, num_threads=0, seed=11, cites_features=None, **kwargs):
    """A sampler whose plan starts at `root` (optionally one reversed-free
    writes hop from author) followed by `hops` forward cites hops."""
    graph = InMemoryGraph(
        {"paper": InMemoryNodeSet(num_papers, {}), "author": InMemoryNodeSet(num_authors, {})},
        {"cites": InMemoryEdgeSet(adjacency(cites), cites_features),
         "writes": InMemoryEdgeSet(adjacency(writes))},
    )
    top = node = PlanNode(root)
    if root == "author":
        node = node.follow("writes", "paper", -1)
    for _ in range(hops):
        node = node.follow("cites", "paper", -1)
    return ext.CreateSampler(graph, SamplingPlan(top), debug, num_threads, seed, SCHEMA, **kwargs)


def negatives(sampler, seeds, k, target=CITES, num_walks=20):
    return sampler.RandomWalkNegativeSampling(np.array(seeds, dtype=np.int64), target,
                                              num_walks, k)


# 0 -> 1 -> 2 -> 3 -> 2 (a cycle at the end): from seed 0 a 4-hop walk visits
# 1, 2, 3, 2, so 2 is counted twice per walk, 3 once, and 1 (a true
# neighbour of 0) is excluded.
CHAIN = [(0, 1), (1, 2), (2, 3), (3, 2)]


@pytest.mark.parametrize(
    "hops, k, expected_head",
    [
        (4, 1, [2]),        # most visited first
        (4, 2, [2, 3]),     # then the next count
        (3, 2, [2, 3]),     # equal counts: ascending node index
        (1, 0, []),         # no columns, walks still run
    ],
)
def test_walk_negatives_by_visit_count(hops, k, expected_head):
    result = negatives(make_sampler(CHAIN, num_papers=6, hops=hops), [0], k)
    assert result.shape == (1, k)
    assert result[0, : len(expected_head)].tolist() == expected_head


def test_fill_after_walk_candidates_excludes_only_the_seed():
    # Seed 0 with a 2-hop plan: only 2 is a walk candidate; the other 29
    # values are uniform draws from 0..5 that are never the seed itself.
    row = negatives(make_sampler(CHAIN, num_papers=6, hops=2), [0], 30)[0]
    assert row[0] == 2
    assert set(row[1:].tolist()) <= {1, 2, 3, 4, 5}
    assert len(set(row[1:].tolist())) > 1


@pytest.mark.parametrize("num_walks", [0, -3])
def test_no_walks_gives_uniform_draws(num_walks):
    row = make_sampler(CHAIN, num_papers=4).RandomWalkNegativeSampling(
        np.array([2], dtype=np.int64), CITES, num_walks, 40)[0]
    assert set(row.tolist()) == {0, 1, 3}


def test_true_neighbours_are_never_walk_negatives():
    # 0 links to 1..4; their neighbours are 0..4 and 9. Whatever the counts,
    # the only walk-based candidate is 9.
    cites = [(0, t) for t in (1, 2, 3, 4)] + [(t, (t % 4) + 1) for t in (1, 2, 3, 4)]
    cites += [(1, 0), (2, 9)]
    sampler = make_sampler(cites, num_papers=10, hops=2)
    for _ in range(5):
        assert negatives(sampler, [0], 1, num_walks=200)[0].tolist() == [9]


def test_true_neighbours_are_excluded_on_a_temporal_edge_set():
    # Seed 0's block is in time order (5, 1, 3), not target order; each of
    # them is a true neighbour and is visited far more often than 7.
    cites = [(0, 5), (0, 1), (0, 3), (5, 3), (5, 7), (1, 3), (3, 3)]
    time = np.array([1, 2, 3, 0, 0, 0, 0], dtype=np.int64)
    sampler = make_sampler(cites, num_papers=8, hops=2, cites_features={"time": time},
                           edgeset_timestamp_features={"cites": "time"})
    assert negatives(sampler, [0], 1, num_walks=100)[0].tolist() == [7]


def test_target_edge_set_must_start_at_the_seeds_node_set():
    # Root "author" against target edge set cites (paper -> paper): author
    # seeds would be looked up as papers. The call fails before any walk, so
    # it draws nothing from the sampler's generator: the next call gives what
    # it gives on a fresh sampler.
    def make():
        return make_sampler([(0, 1), (1, 2)], num_papers=3, hops=1, root="author",
                            writes=[(9, 0), (3, 1)], num_authors=10)

    sampler = make()
    with pytest.raises(ValueError) as error:
        negatives(sampler, [9, 3, 0], 2)
    assert str(error.value) == ("Edgeset 'cites' starts at nodeset 'paper', but the seeds are "
                                "nodes of nodeset 'author', the root of the SamplingPlan")
    np.testing.assert_array_equal(negatives(sampler, [9, 3, 0], 2, target=WRITES),
                                  negatives(make(), [9, 3, 0], 2, target=WRITES))


def test_result_array_owns_its_buffer():
    sampler = make_sampler(CHAIN, num_papers=6)
    result = negatives(sampler, [0, 1, 2], 4)
    assert result.dtype == np.int64 and result.shape == (3, 4)
    assert result.flags.c_contiguous and result.flags.writeable
    assert not result.flags.owndata and result.base is not None  # no copy was made
    del sampler
    assert result.sum() >= 0  # still readable once the sampler is gone


@pytest.mark.parametrize("k", [0, 3])
def test_empty_seed_array(k):
    assert negatives(make_sampler(CHAIN, num_papers=6), [], k).shape == (0, k)


def test_seeds_are_read_through_their_stride():
    sampler_a = make_sampler(CHAIN, num_papers=6, debug=True)
    sampler_b = make_sampler(CHAIN, num_papers=6, debug=True)
    strided = np.array([[0, 9], [1, 9], [2, 9]], dtype=np.int64)[:, 0]
    assert not strided.flags.c_contiguous
    np.testing.assert_array_equal(
        sampler_a.RandomWalkNegativeSampling(strided, CITES, 5, 3),
        sampler_b.RandomWalkNegativeSampling(np.array([0, 1, 2], dtype=np.int64), CITES, 5, 3))


def random_cites(num_papers=50, num_edges=300, seed=0):
    rng = np.random.default_rng(seed)
    return rng.integers(0, num_papers, size=(num_edges, 2)).tolist()


def test_results_do_not_depend_on_the_thread_count():
    def run(num_threads):
        sampler = make_sampler(random_cites(), num_papers=50, hops=3, num_threads=num_threads,
                               seed=99)
        seeds = np.arange(50, dtype=np.int64)
        return [sampler.RandomWalkNegativeSampling(seeds, CITES, 7, 5) for _ in range(2)]

    runs = [run(n) for n in (0, 1, 3)]
    for call in range(2):
        np.testing.assert_array_equal(runs[0][call], runs[1][call])
        np.testing.assert_array_equal(runs[0][call], runs[2][call])
    assert not np.array_equal(runs[0][0], runs[0][1])  # the main generator advances


def test_keyword_arguments():
    sampler_a = make_sampler(CHAIN, num_papers=6)
    sampler_b = make_sampler(CHAIN, num_papers=6)
    by_keyword = sampler_a.RandomWalkNegativeSampling(
        num_negatives_per_seed=2, num_walks=3, target_edgeset_idx=CITES,
        seed_node_idxs=np.array([0], dtype=np.int64))
    np.testing.assert_array_equal(by_keyword, negatives(sampler_b, [0], 2, num_walks=3))


def only_reversed_cites_sampler():
    graph = InMemoryGraph(
        {"paper": InMemoryNodeSet(3, {}), "author": InMemoryNodeSet(1, {})},
        {"cites": InMemoryEdgeSet(adjacency([(0, 1)])), "writes": InMemoryEdgeSet(adjacency([]))},
    )
    root = PlanNode("paper")
    root.follow("cites", "paper", -1, reversed=True)
    return ext.CreateSampler(graph, SamplingPlan(root), False, 0, 1, SCHEMA)


@pytest.mark.parametrize(
    "make, seeds, target, k, message",
    [
        (lambda: make_sampler(CHAIN, 6), [0], -1, 1, "Invalid target_edgeset_idx"),
        (lambda: make_sampler(CHAIN, 6), [0], 2, 1, "Invalid target_edgeset_idx"),
        (lambda: make_sampler(CHAIN, 6), [0], WRITES, 1,
         "Edgeset 'writes' does not have a forward index. "
         "Ensure it is traversed forward in the SamplingPlan."),
        (only_reversed_cites_sampler, [0], CITES, 1,
         "Edgeset 'cites' does not have a forward index. "
         "Ensure it is traversed forward in the SamplingPlan."),
        (lambda: make_sampler(CHAIN, 6), [0, 1, 2, 6], CITES, 1,
         "seed_node_idxs[3] = 6 is out of bounds: the node set has 6 nodes"),
        (lambda: make_sampler(CHAIN, 6), [-1], CITES, 1,
         "seed_node_idxs[0] = -1 is out of bounds: the node set has 6 nodes"),
        (lambda: make_sampler(CHAIN, 6), [0], CITES, -1,
         "num_negatives_per_seed = -1 must not be negative"),
        (lambda: make_sampler(CHAIN, 6), [], CITES, -2,
         "num_negatives_per_seed = -2 must not be negative"),
        # A target node set that cannot supply a single fill value.
        (lambda: make_sampler([], num_papers=1, hops=1), [0], CITES, 1,
         "Cannot draw negatives for seed 0: the only node of the target node set of "
         "edgeset 'cites' is the seed itself"),
        (lambda: make_sampler([], num_papers=0, hops=1, root="author", num_authors=2),
         [1], WRITES, 1,
         "Cannot draw negatives for seed 1: the target node set of edgeset 'writes' has no nodes"),
    ],
)
def test_errors(make, seeds, target, k, message):
    with pytest.raises(ValueError) as error:
        negatives(make(), seeds, k, target=target)
    assert str(error.value) == message


@pytest.mark.parametrize(
    "make, seeds, target",
    [
        (lambda: make_sampler([], num_papers=1, hops=1), [0], CITES),
        (lambda: make_sampler([], num_papers=0, hops=1, root="author", num_authors=2), [1], WRITES),
    ],
)
def test_unfillable_target_is_fine_when_nothing_is_missing(make, seeds, target):
    assert negatives(make(), seeds, 0, target=target).shape == (1, 0)


def test_one_node_target_fills_for_another_seed():
    # Target node set of one node, but the seed is an author: nothing to exclude.
    sampler = make_sampler([], num_papers=1, hops=0, root="author", num_authors=3,
                           writes=[(2, 0)])
    assert negatives(sampler, [2], 3, target=WRITES).tolist() == [[0, 0, 0]]


@pytest.mark.parametrize("num_seeds, k", [(2**40, 2**21), (2**40, 2**31 - 1)])
def test_oversized_result_raises_memory_error(num_seeds, k):
    seeds = np.lib.stride_tricks.as_strided(np.zeros(1, dtype=np.int64), (num_seeds,), (0,))
    with pytest.raises(MemoryError):
        make_sampler(CHAIN, 6).RandomWalkNegativeSampling(seeds, CITES, 1, k)


@pytest.mark.parametrize(
    "seeds, args",
    [
        (np.array([0.0, 1.0]), (CITES, 1, 1)),
        (np.array([[0, 1]], dtype=np.int64), (CITES, 1, 1)),
        (np.array([0], dtype=np.int64), (CITES, 1, 2**31)),
        (np.array([0], dtype=np.int64), (CITES, 1.5, 1)),
        (np.array([0], dtype=np.int64), (CITES, 1)),
    ],
)
def test_bad_arguments_raise_type_error(seeds, args):
    with pytest.raises(TypeError):
        make_sampler(CHAIN, 6).RandomWalkNegativeSampling(seeds, *args)
