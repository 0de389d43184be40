"""Sampler.SubGraph and Sampler.MultiSubGraphs: plan-shaped expansion from
seeds, the layout of the returned graphs, reproducibility and errors.

The hand-checked cases use debug sampling (the first neighbours of every
block, i.e. all of them with hop width -1) on this graph:

    paper (5 nodes)   cites:  0->1 0->2 1->2 2->3 3->0
    author (4 nodes)  writes: a0->p0 a0->p1 a1->p1 a2->p3 a3->p4
"""

import numpy as np
import pytest

from vorl.src.data.graph_schema import EdgeSetSpec, GraphSchema, NodeSetSpec
from vorl.src.data.in_memory_graph import InMemoryEdgeSet, InMemoryGraph, InMemoryNodeSet
from vorl.src.sampling import _in_memory_sampler_ext as ext
from vorl.src.sampling.sampling_plan import PlanNode, SamplingPlan

SCHEMA = GraphSchema(
    node_sets={"paper": NodeSetSpec(), "author": NodeSetSpec()},
    edge_sets={"writes": EdgeSetSpec("author", "paper"), "cites": EdgeSetSpec("paper", "paper")},
)
CITES = [(0, 1), (0, 2), (1, 2), (2, 3), (3, 0)]
WRITES = [(0, 0), (0, 1), (1, 1), (2, 3), (3, 4)]


def adjacency(pairs):
    return np.array(pairs, dtype=np.int64).reshape(-1, 2).T.copy()


def small_graph(cites=CITES, writes=WRITES, num_papers=5, num_authors=4, cites_features=None):
    return InMemoryGraph(
        {"paper": InMemoryNodeSet(num_papers, {}), "author": InMemoryNodeSet(num_authors, {})},
        {"cites": InMemoryEdgeSet(adjacency(cites), cites_features),
         "writes": InMemoryEdgeSet(adjacency(writes))},
    )


def plan_from(root_nodeset, *hops):
    """A chain plan: each hop is (edgeset, nodeset, hop_width, reversed)."""
    root = node = PlanNode(root_nodeset)
    for edgeset, nodeset, hop_width, reversed_ in hops:
        node = node.follow(edgeset, nodeset, hop_width, reversed=reversed_)
    return SamplingPlan(root)


CITES_TWICE = [("cites", "paper", -1, False)] * 2
AUTHORS_OF = [("writes", "author", -1, True)]


def make_sampler(plan, graph=None, debug=True, num_threads=0, seed=7, **kwargs):
    return ext.CreateSampler(graph or small_graph(), plan, debug, num_threads, seed, SCHEMA,
                             **kwargs)


def as_dict(graph):
    """{"node set": [#idx...], "edge set": [[sources], [targets]]}."""
    out = {name: node_set.features["#idx"].tolist() for name, node_set in graph.node_sets.items()}
    out.update({name: edge_set.adjacency.tolist() for name, edge_set in graph.edge_sets.items()})
    return out


EMPTY = {"author": [], "paper": [], "cites": [[], []], "writes": [[], []]}


@pytest.mark.parametrize(
    "hops, seeds, expected",
    [
        # Paper 2 is reached at step 2 (via 1) and again at step 1 (via 0):
        # listed once, expanded at both steps, so 2->3 is found.
        (CITES_TWICE, [0], {"paper": [0, 1, 2, 3], "cites": [[0, 0, 1, 2], [1, 2, 2, 3]]}),
        ([], [3, 1], {"paper": [3, 1]}),
        ([], [], {}),
        (CITES_TWICE, [], {}),
        # Repeated seed: listed twice, its local index is the last one (1), and
        # the second expansion records no new edge.
        (CITES_TWICE[:1], [0, 0], {"paper": [0, 0, 1, 2], "cites": [[1, 1], [2, 3]]}),
        # Reversed traversal stores (author local, paper local); author 0 is
        # shared by papers 0 and 1, listed once, both edges kept.
        (AUTHORS_OF, [0, 1], {"paper": [0, 1], "author": [0, 1],
                              "writes": [[0, 0, 1], [0, 1, 1]]}),
        # Edges leading back to an already expanded node are still recorded;
        # pairs come out sorted by source, then target.
        (CITES_TWICE[:1], [3, 0, 2],
         {"paper": [3, 0, 2, 1], "cites": [[0, 1, 1, 2], [1, 2, 3, 0]]}),
    ],
)
def test_subgraph_matches_hand_expansion(hops, seeds, expected):
    sampler = make_sampler(plan_from("paper", *hops))
    assert as_dict(sampler.SubGraph(seeds)) == {**EMPTY, **expected}


def test_result_layout():
    graph = make_sampler(plan_from("paper", *CITES_TWICE)).SubGraph([0])
    assert list(graph.node_sets) == ["author", "paper"]
    assert list(graph.edge_sets) == ["cites", "writes"]
    paper = graph.node_sets["paper"]
    assert type(paper.num_nodes) is int and paper.num_nodes == 4
    assert list(paper.features) == ["#idx"]
    assert graph.node_sets["author"].num_nodes == 0
    arrays = [ns.features["#idx"] for ns in graph.node_sets.values()]
    arrays += [es.adjacency for es in graph.edge_sets.values()]
    for array in arrays:
        assert array.dtype == np.int64
        assert array.flags.c_contiguous and array.flags.writeable
    assert graph.edge_sets["writes"].adjacency.shape == (2, 0)


def test_returned_arrays_are_private_copies():
    sampler = make_sampler(plan_from("paper", *CITES_TWICE))
    first = sampler.SubGraph([0])
    first.node_sets["paper"].features["#idx"][:] = -1
    first.edge_sets["cites"].adjacency[:] = -1
    assert as_dict(sampler.SubGraph([0])) == as_dict(make_sampler(
        plan_from("paper", *CITES_TWICE)).SubGraph([0]))


def test_multi_subgraphs_builds_one_graph_per_seed():
    sampler = make_sampler(plan_from("paper", *CITES_TWICE))
    graphs = sampler.MultiSubGraphs((2, 0, 4))
    assert isinstance(graphs, list) and len(graphs) == 3
    assert [as_dict(g) for g in graphs] == [as_dict(sampler.SubGraph([s])) for s in (2, 0, 4)]
    assert [g.node_sets["paper"].features["#idx"][0] for g in graphs] == [2, 0, 4]
    assert sampler.MultiSubGraphs([]) == []


def test_scratch_is_reused_across_samplers_of_different_shapes():
    # Both samplers build on this thread with the same per-thread scratch;
    # stale marks of one graph must never leak into the next.
    deep = make_sampler(plan_from("paper", *CITES_TWICE))
    shallow = make_sampler(plan_from("paper", *AUTHORS_OF))
    big = make_sampler(plan_from("paper", *CITES_TWICE[:1]), graph=small_graph(num_papers=50))
    for _ in range(3):
        assert as_dict(deep.SubGraph([0]))["paper"] == [0, 1, 2, 3]
        assert as_dict(shallow.SubGraph([1]))["author"] == [0, 1]
        assert as_dict(big.SubGraph([49, 0]))["paper"] == [49, 0, 1, 2]


def random_graph(num_papers=40, num_edges=200, seed=0):
    rng = np.random.default_rng(seed)
    cites = rng.integers(0, num_papers, size=(num_edges, 2))
    writes = np.stack([rng.integers(0, 4, size=60), rng.integers(0, num_papers, size=60)], 1)
    return small_graph(cites=cites, writes=writes, num_papers=num_papers)


RANDOM_PLAN_HOPS = [("cites", "paper", 3, False), ("writes", "author", 2, True)]


def test_random_subgraphs_reproduce_whatever_the_thread_count():
    def run(num_threads):
        sampler = make_sampler(plan_from("paper", *RANDOM_PLAN_HOPS), graph=random_graph(),
                               debug=False, num_threads=num_threads, seed=123)
        return ([as_dict(sampler.SubGraph([0, 5, 9]))]
                + [as_dict(g) for g in sampler.MultiSubGraphs(list(range(12)))]
                + [as_dict(sampler.SubGraph([3]))])

    results = [run(n) for n in (0, 1, 3)]
    assert results[0] == results[1] == results[2]
    # The sampler's generator advances: the same seeds differ between calls.
    sampler = make_sampler(plan_from("paper", *RANDOM_PLAN_HOPS), graph=random_graph(),
                           debug=False, seed=123)
    assert len({str(as_dict(sampler.SubGraph(list(range(10))))) for _ in range(5)}) > 1


def test_random_subgraph_edges_are_real_edges_and_nodes_unique():
    graph = random_graph()
    cites = set(map(tuple, graph.edge_sets["cites"].adjacency.T.tolist()))
    writes = set(map(tuple, graph.edge_sets["writes"].adjacency.T.tolist()))
    sampler = make_sampler(plan_from("paper", *RANDOM_PLAN_HOPS), graph=graph, debug=False)
    for seeds in ([0], [1, 2, 3], list(range(40))):
        result = sampler.SubGraph(seeds)
        papers = result.node_sets["paper"].features["#idx"]
        authors = result.node_sets["author"].features["#idx"]
        assert papers[: len(seeds)].tolist() == seeds
        assert len(set(papers.tolist())) == len(papers)
        assert len(set(authors.tolist())) == len(authors)
        for name, src_ids, dst_ids, real in (("cites", papers, papers, cites),
                                             ("writes", authors, papers, writes)):
            adj = result.edge_sets[name].adjacency
            pairs = list(map(tuple, adj.T.tolist()))
            assert pairs == sorted(set(pairs))
            assert {(src_ids[s], dst_ids[t]) for s, t in pairs} <= real


@pytest.mark.parametrize("debug", [True, False])
@pytest.mark.parametrize("multi", [False, True])
@pytest.mark.parametrize("seeds, bad", [([5], 5), ([0, 1, 7], 7), ([2**64 - 1], 2**64 - 1)])
def test_out_of_range_seed_is_rejected(debug, multi, seeds, bad):
    sampler = make_sampler(plan_from("paper", *CITES_TWICE), debug=debug, num_threads=2)
    call = sampler.MultiSubGraphs if multi else sampler.SubGraph
    with pytest.raises(ValueError) as error:
        call(seeds)
    assert str(error.value) == f"The source node idx {bad} is out of bounds. Should be lower than 5"
    # The sampler still works afterwards.
    assert len(sampler.SubGraph([4]).node_sets["paper"].features["#idx"]) >= 1


def test_temporal_edge_set_cannot_be_expanded():
    graph = small_graph(cites_features={"time": np.arange(5, dtype=np.int64)})
    plan = plan_from("paper", *CITES_TWICE[:1])
    sampler = make_sampler(plan, graph=graph, debug=False,
                           edgeset_timestamp_features={"cites": "time"})
    with pytest.raises(ValueError) as error:
        sampler.SubGraph([0])
    assert str(error.value) == ("Cannot use SampleRandomUniform when timestamps are available. "
                                "Use SampleRandomUniformWithTimestamp instead.")
    debug_sampler = make_sampler(plan, graph=graph, debug=True,
                                 edgeset_timestamp_features={"cites": "time"})
    with pytest.raises(ValueError):
        debug_sampler.MultiSubGraphs([0])
    # A seed without edges still hits the refusal: the index kind decides.
    with pytest.raises(ValueError):
        sampler.SubGraph([4])


@pytest.mark.parametrize(
    "call",
    [
        lambda s: s.SubGraph(nodes=[0]),
        lambda s: s.MultiSubGraphs(seeds=[0]),
        lambda s: s.SubGraph([-1]),
        lambda s: s.MultiSubGraphs([0, -3]),
        lambda s: s.SubGraph([2**64]),
        lambda s: s.SubGraph(3),
        lambda s: s.SubGraph("01"),
        lambda s: s.SubGraph(),
    ],
)
def test_bad_arguments_raise_type_error(call):
    with pytest.raises(TypeError):
        call(make_sampler(plan_from("paper")))


def test_seed_sequences_of_any_kind_are_accepted():
    sampler = make_sampler(plan_from("paper"))
    for seeds in ([4, 2], (4, 2), range(4, 1, -2)):
        assert as_dict(sampler.SubGraph(seeds))["paper"] == [4, 2]
