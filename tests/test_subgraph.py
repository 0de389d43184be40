"""Sampler.SubGraph and Sampler.MultiSubGraphs: plan-shaped expansion from
seeds, the layout of the returned graphs, reproducibility and errors.

The hand-checked cases use debug sampling (the first neighbours of every
block, i.e. all of them with hop width -1) on this graph:

    paper (5 nodes)   cites:  0->1 0->2 1->2 2->3 3->0
    author (4 nodes)  writes: a0->p0 a0->p1 a1->p1 a2->p3 a3->p4
"""

import dataclasses
import threading

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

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
# Node count far above what per-node arrays of subgraph marks may take: such
# a node set's marks are hash maps, a small one's are arrays.
BIG = 300_000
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
    # All samplers build on this thread with the same per-thread scratch;
    # stale marks of one graph must never leak into the next. The last one's
    # papers are too many for per-node arrays, so its marks are hashed.
    deep = make_sampler(plan_from("paper", *CITES_TWICE))
    shallow = make_sampler(plan_from("paper", *AUTHORS_OF))
    big = make_sampler(plan_from("paper", *CITES_TWICE[:1]), graph=small_graph(num_papers=50))
    huge = make_sampler(plan_from("paper", *CITES_TWICE), graph=small_graph(num_papers=BIG))
    for _ in range(3):
        assert as_dict(deep.SubGraph([0]))["paper"] == [0, 1, 2, 3]
        assert as_dict(shallow.SubGraph([1]))["author"] == [0, 1]
        assert as_dict(big.SubGraph([49, 0]))["paper"] == [49, 0, 1, 2]
        assert as_dict(huge.SubGraph([BIG - 1, 2, BIG - 1])) == {
            **EMPTY, "paper": [BIG - 1, 2, BIG - 1, 3, 0], "cites": [[1, 3], [3, 4]]}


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


# ---------------------------------------------------------------------------
# Random graphs mixing node sets of very different sizes: papers few enough
# for per-node arrays, authors (BIG of them) only in hash maps, so one build
# uses both kinds of marks.

MIXED_SCHEMA = GraphSchema(
    node_sets={"paper": NodeSetSpec(), "author": NodeSetSpec()},
    edge_sets={"cites": EdgeSetSpec("paper", "paper"), "writes": EdgeSetSpec("author", "paper"),
               "knows": EdgeSetSpec("author", "author")},
)
MIXED_ENDS = {name: (spec.source, spec.target) for name, spec in MIXED_SCHEMA.edge_sets.items()}
# Author indexes at both ends of the range and in between.
SPREAD_AUTHORS = st.sampled_from([0, 1, 2, BIG // 2, BIG - 2, BIG - 1])


@dataclasses.dataclass
class MixedWorld:
    num_papers: int
    edges: dict[str, list[tuple[int, int]]]
    plan: SamplingPlan
    seed_lists: list[list[int]]

    def sampler(self, num_authors, debug, num_threads=0, seed=11):
        graph = InMemoryGraph(
            {"paper": InMemoryNodeSet(self.num_papers, {}),
             "author": InMemoryNodeSet(num_authors, {})},
            {name: InMemoryEdgeSet(adjacency(pairs)) for name, pairs in self.edges.items()})
        return ext.CreateSampler(graph, self.plan, debug, num_threads, seed, MIXED_SCHEMA)


@st.composite
def mixed_worlds(draw, authors):
    num_papers = draw(st.integers(1, 6))
    ids = {"paper": st.integers(0, num_papers - 1), "author": authors}
    edges = {name: draw(st.lists(st.tuples(ids[source], ids[target]), max_size=20))
             for name, (source, target) in MIXED_ENDS.items()}

    def grow(node, depth):
        moves = [(name, reversed_, there)
                 for name, (source, target) in MIXED_ENDS.items() for reversed_ in (False, True)
                 for here, there in [(target, source) if reversed_ else (source, target)]
                 if here == node.nodeset]
        for _ in range(draw(st.integers(0, 2)) if depth < 3 else 0):
            edgeset, reversed_, nodeset = draw(st.sampled_from(moves))
            grow(node.follow(edgeset, nodeset, draw(st.sampled_from([-1, 0, 1, 2, 3])),
                             reversed=reversed_), depth + 1)

    root = PlanNode(draw(st.sampled_from(["paper", "author"])))
    grow(root, 0)
    seed_lists = draw(st.lists(st.lists(ids[root.nodeset], max_size=5), min_size=1, max_size=4))
    return MixedWorld(num_papers, edges, SamplingPlan(root), seed_lists)


def first_neighbors_expansion(world, seeds):
    """The graph grown from `seeds` when every hop takes the first neighbours
    in ascending node order, in the form of as_dict."""
    blocks = {}
    for name, pairs in world.edges.items():
        for reversed_ in (False, True):
            block = blocks[name, reversed_] = {}
            for source, target in (((t, s) for s, t in pairs) if reversed_ else pairs):
                block.setdefault(source, []).append(target)
            for targets in block.values():
                targets.sort()
    nodes = {"paper": [], "author": []}
    local = {"paper": {}, "author": {}}
    pairs = {name: set() for name in MIXED_ENDS}
    expanded = set()

    def add(nodeset, node):
        local[nodeset][node] = len(nodes[nodeset])
        nodes[nodeset].append(node)

    def expand(plan_node, node, node_local):
        for edge in plan_node.children:
            neighbors = blocks[edge.edgeset, edge.reversed].get(node, [])
            for neighbor in neighbors if edge.hop_width < 0 else neighbors[:edge.hop_width]:
                child = edge.node
                if neighbor not in local[child.nodeset]:
                    add(child.nodeset, neighbor)
                neighbor_local = local[child.nodeset][neighbor]
                pairs[edge.edgeset].add((neighbor_local, node_local) if edge.reversed
                                        else (node_local, neighbor_local))
                if (id(child), neighbor) not in expanded:
                    expanded.add((id(child), neighbor))
                    expand(child, neighbor, neighbor_local)

    root = world.plan.root
    for seed in seeds:
        add(root.nodeset, seed)
        expanded.add((id(root), seed))
    for seed in seeds:
        expand(root, seed, local[root.nodeset][seed])
    return {**nodes, **{name: [list(column) for column in zip(*sorted(found))] or [[], []]
                        for name, found in pairs.items()}}


@settings(deadline=None)
@given(world=mixed_worlds(SPREAD_AUTHORS), num_threads=st.sampled_from([0, 2]))
def test_subgraphs_over_mixed_node_set_sizes_follow_the_plan(world, num_threads):
    sampler = world.sampler(BIG, debug=True, num_threads=num_threads)
    for seeds in world.seed_lists:
        assert as_dict(sampler.SubGraph(seeds)) == first_neighbors_expansion(world, seeds)
        assert [as_dict(g) for g in sampler.MultiSubGraphs(seeds)] == [
            first_neighbors_expansion(world, [seed]) for seed in seeds]


@settings(deadline=None)
@given(world=mixed_worlds(st.integers(0, 7)))
def test_random_subgraphs_do_not_depend_on_how_marks_are_stored(world):
    """The same graph with 8 authors (per-node arrays) and with BIG authors
    (hash maps) gives the same random graphs, call for call, while one thread
    serves both samplers in turn; and the same as one sampler alone on a
    thread of its own."""
    def calls(sampler):
        for seeds in world.seed_lists:
            yield as_dict(sampler.SubGraph(seeds))
            yield [as_dict(g) for g in sampler.MultiSubGraphs(seeds)]

    alone = []
    thread = threading.Thread(target=lambda: alone.extend(calls(world.sampler(8, debug=False))))
    thread.start()
    thread.join()
    arrays, hashed = world.sampler(8, debug=False), world.sampler(BIG, debug=False)
    for expected, from_arrays, from_hashed in zip(alone, calls(arrays), calls(hashed),
                                                  strict=True):
        assert from_arrays == expected
        assert from_hashed == expected
