"""LinkLoader: supervision edges, their exclusion, negatives and positions.

What this file ensures:
  * the supervision edge of a seed (its source, target and negatives) never
    appears in that seed's neighbourhood when masked, and a plan that takes
    every neighbour does sample it when nothing excludes it;
  * time-bounded seeds see only edges older than their edge; masked and
    time-bounded seeds see every edge up to their edge's time but that edge;
    a shared time-bounded batch sees every edge before its earliest edge's
    time and no supervision edge of the batch;
  * negatives, hard or uniform, are never linked to their source in the
    edge set and never the source itself, and repeat for a loader seed;
  * positions point at the seeds; edge_label_index and edge_label list the
    positives, then each source's negatives;
  * an edge set between two node sets samples targets on a sampler of
    their own and still masks the edge on both sides;
  * every supervision edge appears once per epoch;
  * arguments that do not fit together are refused when the loader is
    made, naming the argument: an unknown edge set, samplers not rooted at
    the edge set's ends, a misspelt feature node set, zero random walks, and
    edge times that are not the sampler's own (which would leak the label).
"""

from __future__ import annotations

import re

import numpy as np
import pytest

import vorl
from vorl.datasets import EDGE_SET_ENDS, bibliographic_graph
from vorl.loader import (FeatureGatherer, LinkLoader, MixedNegatives, RandomWalkNegatives,
                         UniformNegatives)
from vorl.loader.link_loader import LinkedPairs
from vorl.src.sampling.sampling_plan import PlanNode, SamplingPlan

from batch_sampler import with_sample_batch


@pytest.fixture(scope="module")
def data():
    return bibliographic_graph(scale=0.002, seed=21, feature_dim=2)


def make_sampler(data, plan=None, seed=3, **kwargs):
    plan = plan or data.plan(hops=2, widths=(4, 2), cited_by=True)
    sampler = vorl.create_sampler(data.graph(), plan, data.schema(), seed=seed, num_threads=2,
                                  **kwargs)
    return with_sample_batch(sampler, EDGE_SET_ENDS)


def seed_edges(link_batch):
    """For every seed of the batch's sampling calls, in call order: its
    supervision edge's column."""
    edges = link_batch.edge_idxs
    k = link_batch.negative_positions.shape[1]
    return np.concatenate([edges, edges, np.repeat(edges, k)])


def sampled_pairs(batch, edge_set, seed):
    """The graph pairs of ``edge_set`` in seed ``seed``'s neighbourhood."""
    edges = batch.edge_sets[edge_set]
    start, end = edges.seed_offsets[seed], edges.seed_offsets[seed + 1]
    source = batch.node_sets[edges.source].node_idxs[edges.adjacency[0, start:end]]
    target = batch.node_sets[edges.target].node_idxs[edges.adjacency[1, start:end]]
    return set(zip(source.tolist(), target.tolist()))


def test_masked_supervision_edge_is_never_in_its_seeds_neighbourhood(data):
    adjacency = data.adjacency["cites"]
    edge_idxs = np.arange(0, adjacency.shape[1], 29)
    # -1: every neighbour, so that an edge not excluded is always sampled.
    plan = data.plan(hops=2, widths=(-1, 2), cited_by=True)
    loaders = {
        masked: LinkLoader(make_sampler(data, plan, edgeset_to_mask="cites" if masked else None),
                           data.graph(), "cites", edge_idxs=edge_idxs, mask_edges=masked,
                           negatives=UniformNegatives(2), batch_size=16, shuffle=True, seed=1)
        for masked in (True, False)}
    for masked, loader in loaders.items():
        found = 0
        for link_batch in loader:
            for seed, edge in enumerate(seed_edges(link_batch)):
                pair = (int(adjacency[0, edge]), int(adjacency[1, edge]))
                in_neighbourhood = pair in sampled_pairs(link_batch.batch, "cites", seed)
                assert not (masked and in_neighbourhood), f"edge {edge} sampled for seed {seed}"
                found += in_neighbourhood
        # Without masking, every source and target reaches its edge at hop 1.
        assert masked or found >= 2 * len(edge_idxs)


def test_time_bounded_seeds_see_only_older_edges(data):
    graph = data.graph()
    sampler = make_sampler(data, edgeset_timestamp_features={"cites": "year"})
    loader = LinkLoader(sampler, graph, "cites", edge_idxs=np.arange(0, len(data.cites_year), 13),
                        edge_times=data.cites_year, negatives=RandomWalkNegatives(2, num_walks=8),
                        batch_size=32, seed=0)
    checked = 0
    for link_batch in loader:
        np.testing.assert_array_equal(link_batch.edge_times, data.cites_year[link_batch.edge_idxs])
        for seed, edge in enumerate(seed_edges(link_batch)):
            for source, _ in sampled_pairs(link_batch.batch, "cites", seed):
                assert data.paper_year[source] < data.cites_year[edge]
                checked += 1
    assert checked > 0


def test_masked_and_time_bounded_seeds_lose_exactly_their_edge(data):
    """Every neighbour taken (-1), so the exclusion decides what is in: the
    supervision edge never, another edge of its year (a cited paper's
    citation of the same year) sometimes, a later one never."""
    graph = data.graph()
    plan = data.plan(hops=2, widths=(-1, 2), cited_by=True)
    sampler = make_sampler(data, plan, edgeset_timestamp_features={"cites": "year"},
                           edgeset_to_mask="cites")
    loader = LinkLoader(sampler, graph, "cites", edge_idxs=np.arange(0, len(data.cites_year), 7),
                        edge_times=data.cites_year, mask_edges=True,
                        negatives=UniformNegatives(1), batch_size=32, seed=0)
    assert "masked and time-bounded" in repr(loader)
    same_time = 0
    for link_batch in loader:
        cites = link_batch.batch.edge_sets["cites"]
        for seed, edge in enumerate(seed_edges(link_batch)):
            block = cites.edge_idxs[cites.seed_offsets[seed]:cites.seed_offsets[seed + 1]]
            assert edge not in block.tolist(), f"supervision edge {edge} sampled for seed {seed}"
            times = data.cites_year[block]
            assert (times <= data.cites_year[edge]).all()
            same_time += int((times == data.cites_year[edge]).sum())
    assert same_time > 0


def test_a_shared_time_bounded_batch_leaves_out_every_supervision_edge(data):
    # One bound for the batch: its earliest edge's time minus one. Every
    # neighbour at hop 1, so that the bound decides what is in.
    plan = data.plan(hops=2, widths=(-1, 2), cited_by=True)
    sampler = make_sampler(data, plan, edgeset_timestamp_features={"cites": "year"})
    years = data.cites_year
    loader = LinkLoader(sampler, data.graph(), "cites", edge_idxs=np.arange(0, len(years), 11),
                        edge_times=years, negatives=UniformNegatives(1), batch_size=16,
                        shuffle=True, seed=0, shared=True)
    sources, targets = data.adjacency["cites"]
    for link_batch in loader:
        batch = link_batch.batch
        assert batch.shared
        bound = link_batch.edge_times.min() - 1
        sampled = batch.edge_sets["cites"].edge_idxs
        assert not np.isin(link_batch.edge_idxs, sampled).any()
        assert np.all(years[sampled] <= bound)
        seeds = batch.node_sets["paper"].node_idxs[:batch.num_seeds]
        at_seeds = np.isin(sources, seeds) | np.isin(targets, seeds)
        hop1 = sampled[:batch.num_sampled_edges["cites"][0]]
        assert set(hop1.tolist()) == set(np.flatnonzero(at_seeds & (years <= bound)).tolist())


@pytest.mark.parametrize("negatives", [
    UniformNegatives(4), RandomWalkNegatives(4, num_walks=16),
    MixedNegatives(RandomWalkNegatives(1, num_walks=16), UniformNegatives(3))], ids=repr)
def test_negatives_are_never_linked_to_their_source_and_repeat_for_a_seed(data, negatives):
    adjacency = data.adjacency["cites"]
    linked = set(zip(*adjacency.tolist()))

    def run():
        loader = LinkLoader(make_sampler(data, edgeset_to_mask="cites"), data.graph(), "cites",
                            mask_edges=True, negatives=negatives, batch_size=64, shuffle=True,
                            seed=5, drop_last=True)
        return [b.negative_idxs for _, b in zip(range(3), loader)]

    first = run()
    for row_block in first:
        assert row_block.shape == (64, 4)
    for b, negative_idxs in zip(run(), first):
        np.testing.assert_array_equal(b, negative_idxs)
    loader = LinkLoader(make_sampler(data, edgeset_to_mask="cites"), data.graph(), "cites",
                        mask_edges=True, negatives=negatives, batch_size=64, seed=7)
    for link_batch, _ in zip(loader, range(12)):
        sources = adjacency[0, link_batch.edge_idxs]
        for source, row in zip(sources.tolist(), link_batch.negative_idxs.tolist()):
            assert source not in row
            assert not [n for n in row if (source, n) in linked], f"source {source}: {row}"


def test_positions_point_at_the_seeds_and_labels_line_up(data):
    graph = data.graph()
    loader = LinkLoader(make_sampler(data, edgeset_to_mask="cites"), graph, "cites",
                        mask_edges=True, negatives=UniformNegatives(3), batch_size=10,
                        features=FeatureGatherer.from_graph(graph, {"paper": ["x"]}))
    link_batch = next(iter(loader))
    papers = link_batch.batch.node_sets["paper"]
    sources, targets = data.adjacency["cites"][:, link_batch.edge_idxs]
    np.testing.assert_array_equal(papers.node_idxs[link_batch.source_positions], sources)
    np.testing.assert_array_equal(papers.node_idxs[link_batch.target_positions], targets)
    np.testing.assert_array_equal(papers.node_idxs[link_batch.negative_positions],
                                  link_batch.negative_idxs)
    np.testing.assert_array_equal(papers.features["x"], graph.node_sets["paper"].features["x"][
        papers.node_idxs])
    index, label = link_batch.edge_label_index, link_batch.edge_label
    assert index.shape == (2, 40) and label.dtype == np.float32
    np.testing.assert_array_equal(label, [1] * 10 + [0] * 30)
    np.testing.assert_array_equal(index[:, :10], [link_batch.source_positions,
                                                  link_batch.target_positions])
    np.testing.assert_array_equal(index[0, 10:13], [link_batch.source_positions[0]] * 3)
    np.testing.assert_array_equal(index[1, 10:13], link_batch.negative_positions[0])


def test_two_node_sets_sample_targets_apart_and_mask_both_sides(data):
    graph = data.graph()
    author_root = PlanNode("author")
    author_root.follow("writes", "paper", -1).follow("cites", "paper", 2)
    paper_root = PlanNode("paper")
    paper_root.follow("writes", "author", -1, reversed=True)
    kwargs = dict(edgeset_to_mask="writes")
    sampler = make_sampler(data, SamplingPlan(author_root), **kwargs)
    target_sampler = make_sampler(data, SamplingPlan(paper_root), **kwargs)
    with pytest.raises(ValueError, match="pass a target_sampler rooted at 'paper'"):
        LinkLoader(sampler, graph, "writes", mask_edges=True)
    loader = LinkLoader(sampler, graph, "writes", mask_edges=True, target_sampler=target_sampler,
                        negatives=RandomWalkNegatives(2, num_walks=8), batch_size=20)
    linked = set(zip(*data.adjacency["writes"].tolist()))
    for link_batch, _ in zip(loader, range(5)):
        batch = link_batch.batch
        assert batch.num_seeds == 20 * 4
        authors, papers = batch.node_sets["author"], batch.node_sets["paper"]
        sources, targets = data.adjacency["writes"][:, link_batch.edge_idxs]
        np.testing.assert_array_equal(authors.node_idxs[link_batch.source_positions], sources)
        np.testing.assert_array_equal(papers.node_idxs[link_batch.target_positions], targets)
        np.testing.assert_array_equal(papers.node_idxs[link_batch.negative_positions],
                                      link_batch.negative_idxs)
        for seed, edge in enumerate(seed_edges(link_batch)):
            pair = tuple(data.adjacency["writes"][:, edge].tolist())
            assert pair not in sampled_pairs(batch, "writes", seed)
        for source, row in zip(sources.tolist(), link_batch.negative_idxs.tolist()):
            assert not [n for n in row if (source, n) in linked]


def test_every_supervision_edge_once_per_epoch(data):
    edge_idxs = np.arange(5, 200, 3)
    loader = LinkLoader(make_sampler(data), data.graph(), "cites", edge_idxs=edge_idxs,
                        batch_size=16, shuffle=True, seed=2, prefetch=1)
    for _ in range(2):
        seen = np.concatenate([b.edge_idxs for b in loader])
        assert sorted(seen.tolist()) == edge_idxs.tolist()


def test_linked_pairs_answers_in_bulk():
    pairs = LinkedPairs(np.array([[0, 0, 2, 2], [1, 3, 0, 3]]), num_targets=4)
    np.testing.assert_array_equal(pairs.contains(np.array([[0], [2], [1]]), np.array([[1, 2, 3]])),
                                  [[True, False, True], [False, False, True],
                                   [False, False, False]])
    assert not LinkedPairs(np.zeros((2, 0), np.int64), 5).contains(np.array([1]), np.array([1]))


@pytest.mark.parametrize("kwargs, message", [
    (dict(mask_edges=True, shared=True), "sample per seed"),
    (dict(edge_idxs=[0, 10**7]), "edge_idxs must lie in 0 .."),
    (dict(edge_times=np.zeros(3, np.int64)), "edge_times has 3 entries"),
])
def test_link_loader_refuses_arguments_that_do_not_fit(data, kwargs, message):
    with pytest.raises(ValueError, match=message):
        LinkLoader(make_sampler(data), data.graph(), "cites", **kwargs)


def test_a_shared_link_loader_needs_edge_times_on_a_temporal_sampler(data):
    sampler = make_sampler(data, edgeset_timestamp_features={"cites": "year"},
                           plan=data.plan(hops=2, widths=(4, 2), cited_by=True))
    with pytest.raises(ValueError, match=r"^the sampler follows timestamped edge sets "
                       r"\('cites'\) only up to a time: pass edge_times"):
        LinkLoader(sampler, data.graph(), "cites", shared=True)


def _author_rooted(data, **kwargs):
    root = PlanNode("author")
    root.follow("writes", "paper", 2)
    return make_sampler(data, SamplingPlan(root), **kwargs)


@pytest.mark.parametrize("make, error, message", [
    (lambda data, graph: LinkLoader(make_sampler(data), graph, "nope"), ValueError,
     "edge_set 'nope' is not an edge set of the schema; the known ones are 'affiliated_with', "
     "'cites', 'has_topic', 'writes'"),
    (lambda data, graph: LinkLoader(make_sampler(data), graph, "cite"), ValueError,
     "edge_set 'cite' is not an edge set of the schema; did you mean 'cites' or 'writes'?"),
    (lambda data, graph: LinkLoader(_author_rooted(data), graph, "cites"), ValueError,
     "edge set 'cites': its source node set 'paper' is not the root of the sampler's plan, "
     "'author'"),
    (lambda data, graph: LinkLoader(_author_rooted(data), graph, "writes",
                                    target_sampler=_author_rooted(data)), ValueError,
     "edge set 'writes': its target node set 'paper' is not the root of the "
     "target_sampler's plan, 'author'"),
    (lambda data, graph: LinkLoader(
        make_sampler(data), graph, "cites",
        features=FeatureGatherer({"Paper": {"x": np.zeros((3, 1))}})), ValueError,
     "FeatureGatherer: node set 'Paper' is not a node set of the sampler; did you mean "
     "'paper'?"),
    (lambda data, graph: RandomWalkNegatives(3, num_walks=0), ValueError,
     "num_walks = 0 must be positive"),
    (lambda data, graph: UniformNegatives(-1), ValueError, "num_negatives = -1 must be "
                                                           "non-negative"),
    (lambda data, graph: UniformNegatives(2.5), TypeError, "num_negatives = 2.5 is a float"),
])
def test_link_loader_errors_name_the_argument(data, make, error, message):
    with pytest.raises(error, match=f"^{re.escape(message)}"):
        make(data, data.graph())


@pytest.mark.parametrize("edge_times, sampler_kwargs, loaded, message", [
    # Times in another unit put every supervision edge into its own neighbourhood.
    (lambda years: years * 1000, dict(edgeset_timestamp_features={"cites": "year"}), False,
     "edge_times[0] = {t0}, but the sampler bounds edge 0 of edge set 'cites' by time {y0} "
     "(its feature 'year'): a time that is not the sampler's own may leave the supervision "
     "edge in its own neighbourhood; pass "
     "edge_times=graph.edge_sets['cites'].features['year']"),
    (lambda years: years * 1000, dict(edgeset_timestamp_features={"cites": "year"}), True,
     "edge_times[0] = {t0}, but the sampler bounds edge 0 of edge set 'cites' by time {y0}"),
    (lambda years: years, dict(), False,
     "edge_times given, but the sampler does not bound edge set 'cites' by time, so a seed's "
     "neighbourhood may hold its own supervision edge: build it with "
     "edgeset_timestamp_features={{'cites': <time feature>}} (or temporal=True), or mask the "
     "edges instead (mask_edges=True, edgeset_to_mask='cites')"),
], ids=["factor", "factor, loaded sampler", "sampler without times"])
def test_edge_times_must_be_the_samplers_own(data, tmp_path, edge_times, sampler_kwargs, loaded,
                                             message):
    graph = data.graph()
    sampler = make_sampler(data, **sampler_kwargs)
    if loaded:
        sampler.save(tmp_path / "s.sampler")
        sampler = vorl.load_sampler(tmp_path / "s.sampler", seed=0)
    times = edge_times(data.cites_year)
    message = message.format(t0=times[0], y0=data.cites_year[0])
    with pytest.raises(ValueError, match=f"^{re.escape(message)}"):
        LinkLoader(sampler, graph, "cites", edge_times=times)
    # The sampler's own times, or a loaded sampler's, are taken.
    if sampler_kwargs:
        LinkLoader(sampler, graph, "cites", edge_times=data.cites_year)


@pytest.mark.parametrize("two_node_sets", [False, True], ids=["cites", "writes apart"])
def test_epochs_are_the_same_whatever_the_threads_and_prefetch(data, two_node_sets):
    graph = data.graph()
    mixed = MixedNegatives(RandomWalkNegatives(1, num_walks=8), UniformNegatives(2))

    def epoch(num_threads, prefetch):
        if two_node_sets:
            author_root, paper_root = PlanNode("author"), PlanNode("paper")
            author_root.follow("writes", "paper", 3).follow("cites", "paper", 2)
            paper_root.follow("writes", "author", 2, reversed=True)
            # Random walks need the plan to walk the edge set forward.
            negatives = UniformNegatives(2)
            loader = LinkLoader(make_sampler(data, SamplingPlan(author_root)), graph, "writes",
                                target_sampler=make_sampler(data, SamplingPlan(paper_root)),
                                negatives=negatives, batch_size=16, shuffle=True, seed=4,
                                prefetch=prefetch, num_threads=num_threads)
        else:
            loader = LinkLoader(make_sampler(data, edgeset_to_mask="cites"), graph, "cites",
                                mask_edges=True, negatives=mixed, batch_size=16, shuffle=True,
                                seed=4, prefetch=prefetch, num_threads=num_threads)
        return [(b.negative_idxs.tolist(),
                 {name: nodes.node_idxs.tolist() for name, nodes in b.batch.node_sets.items()},
                 {name: edges.adjacency.tolist() for name, edges in b.batch.edge_sets.items()})
                for _, b in zip(range(6), loader)]

    reference = epoch(1, 0)
    for num_threads, prefetch in [(1, 2), (3, 0), (3, 2)]:
        assert epoch(num_threads, prefetch) == reference, (num_threads, prefetch)
