"""Tests of the graph generators and of the NumPy baseline sampler.

They check that the generators are reproducible, well-formed, heavy-tailed
and scale as documented; that their plans and schemas are what the sampler
expects; that graph(), schema() and plan() make a new object on every call,
and that create_sampler, handed one of these methods instead of its result,
names the call that was meant; and that the baseline sampler returns exact neighbourhoods on a
hand-checked graph, agrees with the native sampler when every neighbour is
taken, and respects hop widths when it must choose.
"""

import numpy as np
import pytest

import vorl
from vorl.datasets import (EDGE_SET_ENDS, BibliographicGraph, FIRST_YEAR, FULL_SCALE_EDGES, FULL_SCALE_NODES,
                           LAST_YEAR, SOCIAL_EDGE_SET_ENDS, SOCIAL_FULL_SCALE_EDGES,
                           SOCIAL_FULL_SCALE_NODES, bibliographic_graph, social_graph)
from vorl.src.data.graph_schema import FeatureFormat

from numpy_baseline import NumpySampler


@pytest.fixture(scope="module")
def small():
    return bibliographic_graph(scale=0.005, seed=3)


def test_same_seed_same_graph_other_seed_other_graph(small):
    again = bibliographic_graph(scale=0.005, seed=3)
    other = bibliographic_graph(scale=0.005, seed=4)
    for name in EDGE_SET_ENDS:
        np.testing.assert_array_equal(small.adjacency[name], again.adjacency[name])
    np.testing.assert_array_equal(small.paper_year, again.paper_year)
    assert not np.array_equal(small.adjacency["cites"], other.adjacency["cites"])


@pytest.mark.parametrize("name", sorted(EDGE_SET_ENDS))
def test_edges_are_distinct_int64_pairs_inside_their_node_sets(small, name):
    adjacency = small.adjacency[name]
    source, target = EDGE_SET_ENDS[name]
    assert adjacency.dtype == np.int64 and adjacency.ndim == 2 and adjacency.shape[0] == 2
    assert adjacency.min() >= 0
    assert adjacency[0].max() < small.num_nodes[source]
    assert adjacency[1].max() < small.num_nodes[target]
    keys = adjacency[0] * small.num_nodes[target] + adjacency[1]
    assert len(np.unique(keys)) == adjacency.shape[1]


def test_citations_point_to_older_papers_and_carry_the_citing_year(small):
    citing, cited = small.adjacency["cites"]
    assert small.paper_year.dtype == np.int64 and small.cites_year.dtype == np.int64
    assert small.paper_year.min() >= FIRST_YEAR and small.paper_year.max() <= LAST_YEAR
    assert np.all(citing != cited)
    assert np.all(small.paper_year[citing] >= small.paper_year[cited])
    np.testing.assert_array_equal(small.cites_year, small.paper_year[citing])


@pytest.mark.parametrize("scale", [0.002, 0.01])
def test_counts_scale_linearly(scale):
    data = bibliographic_graph(scale=scale, seed=0)
    for name, full in FULL_SCALE_NODES.items():
        assert data.num_nodes[name] == max(1, round(full * scale))
    for name, full in FULL_SCALE_EDGES.items():
        # Dropping repeated pairs removes a few percent of the drawn edges.
        assert 0.8 * full * scale <= data.num_edges(name) <= full * scale


@pytest.mark.parametrize("generate", [bibliographic_graph, social_graph])
def test_tiny_scale_keeps_a_node_per_set_and_bad_scale_fails(generate):
    tiny = generate(scale=1e-7)
    assert min(tiny.num_nodes.values()) == 1
    with pytest.raises(ValueError, match="scale = 0 must be positive"):
        generate(scale=0)


def test_popular_side_is_heavy_tailed():
    data = bibliographic_graph(scale=0.02, seed=0)
    citations = np.bincount(data.adjacency["cites"][1])
    assert citations.max() > 50 * citations.mean()


def test_schema_marks_citation_year_as_creation_time_and_graph_fits_it(small):
    schema = small.schema()
    year = schema.edge_sets["cites"].features["year"]
    assert year.format is FeatureFormat.INTEGER_64 and year.is_creation_time
    assert {name: (s.source, s.target) for name, s in schema.edge_sets.items()} == EDGE_SET_ENDS
    small.graph().validate(schema)


@pytest.mark.parametrize("make", [lambda d: d.graph(), lambda d: d.schema(), lambda d: d.plan()])
def test_graph_schema_and_plan_make_a_new_object_on_every_call(small, make):
    assert make(small) is not make(small)


def test_changing_a_made_graph_or_schema_leaves_the_next_one_alone(small):
    graph, schema = small.graph(), small.schema()
    graph.node_sets["paper"].features["x"] = np.zeros(small.num_nodes["paper"])
    del graph.edge_sets["cites"]
    schema.edge_sets.clear()
    assert "x" not in small.graph().node_sets["paper"].features
    assert "cites" in small.graph().edge_sets and "cites" in small.schema().edge_sets


D_IS = " where d is the BibliographicGraph"


@pytest.mark.parametrize("call, error, message", [
    (lambda d, s: vorl.create_sampler(d.graph, d.plan(), d.schema()), TypeError,
     "graph is the method BibliographicGraph.graph; call it: "
     "create_sampler(d.graph(), plan, schema)" + D_IS),
    (lambda d, s: vorl.create_sampler(d.graph(), d.plan, d.schema()), TypeError,
     "plan is the method BibliographicGraph.plan; call it: "
     "create_sampler(graph, d.plan(), schema)" + D_IS),
    # A newcomer's first try: every mistake at once, not the schema's first.
    (lambda d, s: vorl.create_sampler(d.graph, d.plan(), d.schema), TypeError,
     "graph is the method BibliographicGraph.graph and schema the method "
     "BibliographicGraph.schema; call them: create_sampler(d.graph(), plan, d.schema())" + D_IS),
    (lambda d, s: vorl.create_sampler(d.graph, d.plan, d.schema), TypeError,
     "graph is the method BibliographicGraph.graph, plan the method BibliographicGraph.plan and "
     "schema the method BibliographicGraph.schema; call them: "
     "create_sampler(d.graph(), d.plan(), d.schema())" + D_IS),
    (lambda d, s: vorl.create_sampler(d.graph, s.plan(), s.schema), TypeError,
     "graph is the method BibliographicGraph.graph and schema the method SocialGraph.schema; "
     "call them: create_sampler(d.graph(), plan, e.schema())" + D_IS + " and e the SocialGraph"),
    # Taken from the class: the method of any BibliographicGraph.
    (lambda d, s: vorl.create_sampler(BibliographicGraph.graph, d.plan(), d.schema()), TypeError,
     "graph is the method BibliographicGraph.graph; call it: "
     "create_sampler(d.graph(), plan, schema)" + D_IS),
    # The dataset itself is not a graph.
    (lambda d, s: vorl.create_sampler(d, d.plan(), d.schema()), TypeError,
     "graph has no attribute node_sets; it must be an InMemoryGraph"),
])
def test_create_sampler_names_the_dataset_call_that_was_meant(small, call, error, message):
    with pytest.raises(error) as raised:
        call(small, social_graph(scale=1e-7))
    assert str(raised.value) == message


def _plan_shape(node):
    """A plan tree as nested (edge set, reversed, width, child shape) tuples."""
    return [(e.edgeset, e.reversed, e.hop_width, e.node.nodeset, _plan_shape(e.node))
            for e in node.children]


def _hop(width, deeper):
    return [("cites", False, width, "paper", deeper),
            ("writes", True, width, "author", []),
            ("has_topic", False, width, "field_of_study", [])]


@pytest.mark.parametrize("kwargs, expected", [
    ({"hops": 1}, _hop(15, [])),
    ({"hops": 2}, _hop(15, _hop(10, []))),
    ({"hops": 3}, _hop(15, _hop(10, _hop(5, [])))),
    ({"hops": 2, "widths": [4, 2]}, _hop(4, _hop(2, []))),
])
def test_standard_plans(small, kwargs, expected):
    plan = small.plan(**kwargs)
    assert plan.root.nodeset == "paper"
    assert not plan.with_replacement and not plan.multi_visit
    assert _plan_shape(plan.root) == expected


def test_cited_by_plan_also_walks_citations_backwards(small):
    children = small.plan(hops=1, cited_by=True).root.children
    assert [(e.edgeset, e.reversed) for e in children] == [
        ("cites", False), ("writes", True), ("has_topic", False), ("cites", True)]


@pytest.mark.parametrize("kwargs", [{"hops": 0}, {"hops": 4}, {"hops": 2, "widths": [3]}])
def test_bad_plan_arguments_fail(small, kwargs):
    with pytest.raises(ValueError):
        small.plan(**kwargs)


@pytest.fixture(scope="module")
def social():
    return social_graph(scale=0.01, seed=3)


def test_social_graph_is_reproducible(social):
    again = social_graph(scale=0.01, seed=3)
    other = social_graph(scale=0.01, seed=4)
    for name in SOCIAL_EDGE_SET_ENDS:
        np.testing.assert_array_equal(social.adjacency[name], again.adjacency[name])
        assert not np.array_equal(social.adjacency[name], other.adjacency[name])


@pytest.mark.parametrize("name", sorted(SOCIAL_EDGE_SET_ENDS))
def test_social_edges_are_distinct_pairs_without_self_follows(social, name):
    adjacency = social.adjacency[name]
    source, target = SOCIAL_EDGE_SET_ENDS[name]
    assert adjacency.dtype == np.int64 and adjacency.shape[0] == 2
    assert adjacency.min() >= 0
    assert adjacency[0].max() < social.num_nodes[source]
    assert adjacency[1].max() < social.num_nodes[target]
    keys = adjacency[0] * social.num_nodes[target] + adjacency[1]
    assert len(np.unique(keys)) == adjacency.shape[1]
    if source == target:
        assert np.all(adjacency[0] != adjacency[1])


# Below about 0.01 the hubs are bought by most users, and dropping repeats
# takes away far more.
@pytest.mark.parametrize("scale", [0.01, 0.03])
def test_social_counts_scale_linearly(scale):
    data = social_graph(scale=scale, seed=0)
    assert data.num_nodes == {name: round(full * scale)
                              for name, full in SOCIAL_FULL_SCALE_NODES.items()}
    for name, full in SOCIAL_FULL_SCALE_EDGES.items():
        # Repeated pairs, mostly onto the hubs, are dropped.
        assert 0.8 * full * scale <= data.num_edges(name) <= full * scale


@pytest.mark.parametrize("name", sorted(SOCIAL_EDGE_SET_ENDS))
def test_social_targets_have_heavy_hubs_and_sources_do_not(social, name):
    def top_percent_share(nodes):
        degrees = np.sort(np.bincount(nodes))[::-1]
        return degrees[:max(1, len(degrees) // 100)].sum() / degrees.sum()

    # Uniform draws would give the top 1% of nodes about 2% of the edges.
    sources, targets = social.adjacency[name]
    assert top_percent_share(targets) > 0.12
    assert top_percent_share(sources) < 0.09


def test_social_plan_walks_every_relation_leaving_each_node_set(social):
    from_user = [("follows", False, 5, "user", []), ("follows", True, 5, "user", []),
                 ("buys", False, 5, "item", [])]
    from_item = [("buys", True, 5, "user", [])]
    plan = social.plan()
    assert plan.root.nodeset == "user"
    assert _plan_shape(plan.root) == [("follows", False, 10, "user", from_user),
                                      ("follows", True, 10, "user", from_user),
                                      ("buys", False, 10, "item", from_item)]


def test_social_graph_fits_its_schema_and_samples(social):
    social.graph().validate(social.schema())
    sampler = vorl.create_sampler(social.graph(), social.plan(), social.schema(), num_threads=0,
                                  seed=1)
    samples = sampler.Sample(np.arange(0, social.num_nodes["user"], 50, dtype=np.int64))
    assert sum(s.edge_sets["follows"].adjacency.shape[1] for s in samples) > 0
    assert sum(s.edge_sets["buys"].adjacency.shape[1] for s in samples) > 0


# A graph small enough to expand by hand:
#   cites 0->1, 0->2, 1->3, 2->3, 3->4; writes a0->p0, a1->p0, a1->p1, a2->p3;
#   has_topic p0->f0, p1->f1, p3->f1.
TINY_NODES = {"paper": 5, "author": 3, "institution": 1, "field_of_study": 2}
TINY_EDGES = {
    "cites": [[0, 0, 1, 2, 3], [1, 2, 3, 3, 4]],
    "writes": [[0, 1, 1, 2], [0, 0, 1, 3]],
    "has_topic": [[0, 1, 3], [0, 1, 1]],
    "affiliated_with": [[0], [0]],
}


@pytest.fixture
def tiny():
    adjacency = {name: np.array(edges, dtype=np.int64) for name, edges in TINY_EDGES.items()}
    return BibliographicGraph(TINY_NODES, adjacency, paper_year=np.full(5, 2000, dtype=np.int64),
                              cites_year=np.full(5, 2000, dtype=np.int64))


def _global_edges(sample_nodes, sample_edges, name):
    """A seed's edges of one edge set as a sorted list of global pairs."""
    source, target = EDGE_SET_ENDS[name]
    src = sample_nodes[source][sample_edges[name][0]]
    tgt = sample_nodes[target][sample_edges[name][1]]
    return sorted(zip(src.tolist(), tgt.tolist()))


def test_numpy_sampler_expands_the_tiny_graph_exactly(tiny):
    batch = NumpySampler(tiny.num_nodes, tiny.adjacency, EDGE_SET_ENDS, tiny.plan(hops=2)).sample(
        np.array([0, 3], dtype=np.int64))
    expected = {
        0: ({"paper": [0, 1, 2, 3], "author": [0, 1], "field_of_study": [0, 1]},
            {"cites": [(0, 1), (0, 2), (1, 3), (2, 3)], "writes": [(0, 0), (1, 0), (1, 1)],
             "has_topic": [(0, 0), (1, 1)]}),
        1: ({"paper": [3, 4], "author": [2], "field_of_study": [1]},
            {"cites": [(3, 4)], "writes": [(2, 3)], "has_topic": [(3, 1)]}),
    }
    for position, (nodes, edges) in expected.items():
        got_nodes = {name: batch.nodes[name].of_seed(position) for name in TINY_NODES}
        got_edges = {name: batch.edges[name].of_seed(position) for name in EDGE_SET_ENDS}
        for name in TINY_NODES:
            assert got_nodes[name].tolist() == nodes.get(name, []), (position, name)
        for name in EDGE_SET_ENDS:
            assert _global_edges(got_nodes, got_edges, name) == edges.get(name, []), (position, name)


def test_numpy_sampler_agrees_with_native_sampler_when_widths_cover_every_degree(small):
    plan = small.plan(hops=2, widths=[10_000, 10_000])
    seeds = np.arange(0, small.num_nodes["paper"], 97, dtype=np.int64)
    batch = NumpySampler(small.num_nodes, small.adjacency, EDGE_SET_ENDS, plan).sample(seeds)
    native = vorl.create_sampler(small.graph(), plan, small.schema(), num_threads=0,
                                 seed=0).Sample(seeds)
    for position, sample in enumerate(native):
        nodes = {name: s.features["#idx"] for name, s in sample.node_sets.items()}
        edges = {name: s.adjacency for name, s in sample.edge_sets.items()}
        got_nodes = {name: batch.nodes[name].of_seed(position) for name in small.num_nodes}
        got_edges = {name: batch.edges[name].of_seed(position) for name in EDGE_SET_ENDS}
        for name in small.num_nodes:
            assert got_nodes[name].tolist() == sorted(nodes[name].tolist())
        for name in EDGE_SET_ENDS:
            assert (_global_edges(got_nodes, got_edges, name) ==
                    _global_edges(nodes, edges, name))


def test_numpy_sampler_respects_widths_and_takes_small_rows_whole(small):
    width = 3
    plan = small.plan(hops=1, widths=[width])
    seeds = np.arange(small.num_nodes["paper"], dtype=np.int64)
    batch = NumpySampler(small.num_nodes, small.adjacency, EDGE_SET_ENDS, plan, seed=5).sample(seeds)
    citing, cited = small.adjacency["cites"]
    degree = np.bincount(citing, minlength=len(seeds))
    taken = np.bincount(batch.edges["cites"].seed, minlength=len(seeds))
    assert np.all(taken <= width)
    np.testing.assert_array_equal(taken[degree <= width], degree[degree <= width])
    # Rows up to twice the width are shuffled: exactly ``width``. Wider rows
    # keep the first distinct of 2 * width draws: rarely fewer.
    np.testing.assert_array_equal(taken[(degree > width) & (degree <= 2 * width)], width)
    assert taken[degree > 2 * width].mean() >= 0.95 * width
    # Every sampled edge is an edge of the graph.
    nodes = batch.nodes["paper"]
    seed_start = np.searchsorted(nodes.seed, batch.edges["cites"].seed)
    src = nodes.node_idx[seed_start + batch.edges["cites"].source]
    tgt = nodes.node_idx[seed_start + batch.edges["cites"].target]
    graph_keys = set((citing * len(seeds) + cited).tolist())
    assert set((src * len(seeds) + tgt).tolist()) <= graph_keys
    np.testing.assert_array_equal(src, seeds[batch.edges["cites"].seed])


@pytest.mark.parametrize("degree", [5, 40])  # the shuffled path and the repeated-draws path
def test_numpy_sampler_picks_neighbours_uniformly(degree):
    width, repeats = 3, 3000
    num_nodes = {"paper": degree + 1, "author": 1, "institution": 1, "field_of_study": 1}
    adjacency = {name: np.zeros((2, 0), dtype=np.int64) for name in EDGE_SET_ENDS}
    adjacency["cites"] = np.array([[0] * degree, range(1, degree + 1)], dtype=np.int64)
    data = BibliographicGraph(num_nodes, adjacency, np.zeros(degree + 1, dtype=np.int64),
                              np.zeros(degree, dtype=np.int64))
    batch = NumpySampler(num_nodes, adjacency, EDGE_SET_ENDS, data.plan(hops=1, widths=[width]),
                         seed=11).sample(np.zeros(repeats, dtype=np.int64))
    assert len(batch.edges["cites"].seed) == width * repeats
    papers = batch.nodes["paper"]
    seed_start = np.searchsorted(papers.seed, batch.edges["cites"].seed)
    picked = papers.node_idx[seed_start + batch.edges["cites"].target]
    counts = np.bincount(picked, minlength=degree + 1)[1:]
    p = width / degree
    sigma = np.sqrt(repeats * p * (1 - p))
    assert np.all(np.abs(counts - repeats * p) < 5 * sigma), counts
