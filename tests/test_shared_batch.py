"""Sampler.SampleBatch(..., shared=True): one neighbourhood per batch.

What this file ensures:
  * in debug mode (first neighbours, no draws) the batch is exactly what a
    plain breadth-first reference below builds, on random graphs and plans,
    in both node-identity modes: node numbering, edge order, per-hop counts;
  * in random mode every sampled edge is an edge of the graph, node sets
    hold no repeats (seeds aside), no node draws more than hop_width
    neighbours per plan edge, nor the same edge twice;
  * batches repeat exactly for 0, 1, 2, 3 and 8 workers and across samplers
    built alike, call after call, on small random worlds and on a graph
    large enough that every thread gets several tasks and shards of
    positions (hubs, repeated seeds, both orientations, edge indexes);
  * draws are uniform (chi-square on a star, loose bound);
  * per-seed time bounds and masks are refused with a message pointing to
    the per-seed mode; out-of-range seeds fail as in Sample.
"""

from __future__ import annotations

from collections import Counter, defaultdict

import numpy as np
import pytest
from hypothesis import assume, given
from hypothesis import strategies as st

from vorl.src.data.graph_schema import EdgeSetSpec, GraphSchema, NodeSetSpec
from vorl.src.data.in_memory_graph import InMemoryEdgeSet, InMemoryGraph, InMemoryNodeSet
from vorl.src.sampling import _in_memory_sampler_ext as ext
from vorl.src.sampling.sampling_plan import PlanNode, SamplingPlan

from test_fuzz_api import World, node_lists, worlds
from test_sample import MASKED, TEMPORAL, cites_then_authors, i64, make_graph, make_sampler


def plan_steps(plan: SamplingPlan) -> list:
    """Plan nodes in breadth-first order, as (node, hop)."""
    steps, level = [], [(plan.root, 0)]
    while level:
        steps += level
        level = [(edge.node, hop + 1) for node, hop in level for edge in node.children]
    return steps


def reference_debug_batch(world: World, seeds: list[int], expand_once: bool = False):
    """The shared batch of `seeds` in debug mode: first neighbours (the
    index lists each node's neighbours in target order), breadth first,
    merged in frontier order; with `expand_once` a plan step walks only
    from the nodes its parent's draws listed first."""
    facts, plan = world.facts, world.plan
    steps = plan_steps(plan)
    num_hops = max(hop for _, hop in steps)
    nodes = {name: [] for name in facts.num_nodes}
    positions = {name: {} for name in facts.num_nodes}
    edges = {name: ([], []) for name in facts.ends}
    nodes_per_hop = {name: [0] * (num_hops + 1) for name in facts.num_nodes}
    edges_per_hop = {name: [0] * num_hops for name in facts.ends}
    root = plan.root.nodeset
    for i, seed in enumerate(seeds):
        positions[root].setdefault(seed, i)
        nodes[root].append(seed)
    nodes_per_hop[root][0] = len(seeds)
    frontiers = {id(plan.root): list(range(len(seeds)))}
    for node, hop in steps:
        for edge in node.children:
            child_set = edge.node.nodeset
            frontier, seen = [], set()
            for source in frontiers[id(node)]:
                v = nodes[node.nodeset][source]
                pairs = facts.edges[edge.edgeset]
                block = sorted(s if edge.reversed else t for s, t in pairs
                               if (t if edge.reversed else s) == v)
                width = len(block) if edge.hop_width < 0 else edge.hop_width
                for neighbor in block[:width]:
                    listed_here = (plan.with_replacement
                                   or neighbor not in positions[child_set])
                    if listed_here:
                        positions[child_set].setdefault(neighbor, len(nodes[child_set]))
                        target = len(nodes[child_set])
                        nodes[child_set].append(neighbor)
                        nodes_per_hop[child_set][hop + 1] += 1
                    else:
                        target = positions[child_set][neighbor]
                    if target not in seen and (listed_here or not expand_once):
                        seen.add(target)
                        frontier.append(target)
                    pair = (target, source) if edge.reversed else (source, target)
                    edges[edge.edgeset][0].append(pair[0])
                    edges[edge.edgeset][1].append(pair[1])
                    edges_per_hop[edge.edgeset][hop] += 1
            frontiers[id(edge.node)] = frontier
    return nodes, edges, nodes_per_hop, edges_per_hop


def as_lists(batch):
    return ({k: v.node_idxs.tolist() for k, v in batch.node_sets.items()},
            {k: tuple(v.adjacency.tolist()) for k, v in batch.edge_sets.items()},
            {k: v.tolist() for k, v in batch.num_sampled_nodes.items()},
            {k: v.tolist() for k, v in batch.num_sampled_edges.items()})


def usable(world: World) -> bool:
    # Shared batches carry no timestamps, so walked temporal edge sets fail
    # (as Sample does without seed timestamps). With replacement every drawn
    # occurrence is expanded, so a deep chain grows exponentially.
    deep = max(hop for _, hop in plan_steps(world.plan)) > 6
    return (not world.construction_fails and not world.walked_temporal
            and not (world.plan.with_replacement and deep))


@st.composite
def worlds_and_seeds(draw):
    world = draw(worlds())
    valid = [s for s in draw(node_lists(world)) if 0 <= s < world.root_size]
    return world, valid


@given(world_seeds=worlds_and_seeds(), num_threads=st.sampled_from([0, 1, 3]),
       expand_once=st.booleans())
def test_debug_batch_matches_the_breadth_first_reference(world_seeds, num_threads, expand_once):
    world, seeds = world_seeds
    assume(usable(world))
    world.debug = True
    batch = world.create(num_threads).SampleBatch(i64(seeds), shared=True,
                                                  expand_once=expand_once)
    nodes, edges, nodes_per_hop, edges_per_hop = reference_debug_batch(world, seeds, expand_once)
    assert batch.shared and batch.num_seeds == len(seeds)
    assert as_lists(batch) == (nodes, {k: (a, b) for k, (a, b) in edges.items()},
                               nodes_per_hop, edges_per_hop)
    for node_set in batch.node_sets.values():
        assert node_set.seed_offsets is None
    for edge_set in batch.edge_sets.values():
        assert edge_set.seed_offsets is None and edge_set.adjacency.dtype == np.int64


def check_random_batch(world: World, seeds: list[int], batch, expand_once: bool = False) -> None:
    facts, plan = world.facts, world.plan
    # Each position's hop: where its node set listed it.
    listing_hop = {name: np.repeat(np.arange(len(counts)), counts)
                   for name, counts in batch.num_sampled_nodes.items()}
    root = plan.root.nodeset
    assert batch.node_sets[root].node_idxs[:len(seeds)].tolist() == seeds
    for name, node_set in batch.node_sets.items():
        listed = node_set.node_idxs.tolist()
        assert sum(batch.num_sampled_nodes[name]) == len(listed)
        if not plan.with_replacement:
            rest = listed[len(seeds):] if name == root else listed
            assert len(set(rest)) == len(rest), f"{name} lists a node twice"
            if name == root:
                assert not set(rest) & set(seeds)
    # Widths of the plan edges walking each (edge set, direction) at each hop.
    widths = defaultdict(int)
    walks = Counter()  # plan edges over each edge set at each hop
    for node, hop in plan_steps(plan):
        for edge in node.children:
            widths[edge.edgeset, edge.reversed, hop] += (
                10**9 if edge.hop_width < 0 else edge.hop_width)
            walks[edge.edgeset, hop] += 1
    for name, edge_set in batch.edge_sets.items():
        source, target = facts.ends[name]
        graph_edges = Counter(facts.edges[name])
        src, dst = edge_set.adjacency
        assert sum(batch.num_sampled_edges[name]) == len(src)
        start = 0
        for hop, count in enumerate(batch.num_sampled_edges[name].tolist()):
            # Counted by positions: a repeated seed has positions of its own.
            pairs = Counter(zip(src[start:start + count].tolist(),
                                dst[start:start + count].tolist()))
            drawable = {pair for pair, weight in zip(facts.edges[name],
                                                     facts.weights.get(name, ())) if weight > 0}
            for (s, t), times in pairs.items():
                pair = (int(batch.node_sets[source].node_idxs[s]),
                        int(batch.node_sets[target].node_idxs[t]))
                # Each plan edge over the edge set draws an edge at most once
                # (with replace=True as often as the width allows, below).
                if not world.options.get("replace"):
                    assert times <= graph_edges[pair] * walks[name, hop], (
                        f"{name}: {pair} sampled {times} times at hop {hop + 1}")
                if name in facts.weights:
                    assert pair in drawable, f"{name}: {pair} of weight zero drawn"
            for rev, ends in ((False, src), (True, dst)):
                expanding = Counter(ends[start:start + count].tolist())
                if widths[name, not rev, hop] == 0:
                    assert all(n <= widths[name, rev, hop] for n in expanding.values())
                    if expand_once and count:
                        # Walked from at the hop it was listed at, not later.
                        walked_from = target if rev else source
                        assert (listing_hop[walked_from][ends[start:start + count]]
                                == hop).all(), f"{name}: a node walked from after its hop"
            start += count


@given(world_seeds=worlds_and_seeds(), expand_once=st.booleans())
def test_random_batches_keep_invariants_and_ignore_the_thread_count(world_seeds, expand_once):
    world, seeds = world_seeds
    assume(usable(world))
    world.debug = False
    samplers = [world.create(n) for n in (0, 1, 2, 3, 8)]
    for _ in range(2):
        batches = [s.SampleBatch(i64(seeds), shared=True, expand_once=expand_once)
                   for s in samplers]
        check_random_batch(world, seeds, batches[0], expand_once)
        for other in batches[1:]:
            assert as_lists(other) == as_lists(batches[0])


def skewed_graph(num_papers: int, num_authors: int, rng) -> InMemoryGraph:
    # A few papers are cited by a tenth of all citations and one author
    # writes a tenth of all papers, so that some nodes are reached from
    # many frontier entries at once.
    cited = np.where(rng.random(8 * num_papers) < 0.1, rng.integers(0, 5, 8 * num_papers),
                     rng.integers(0, num_papers, 8 * num_papers))
    cites = np.stack([rng.integers(0, num_papers, 8 * num_papers), cited])
    writer = np.where(rng.random(2 * num_papers) < 0.1, 0,
                      rng.integers(0, num_authors, 2 * num_papers))
    writes = np.stack([writer, rng.integers(0, num_papers, 2 * num_papers)])
    return InMemoryGraph(
        {"topic": InMemoryNodeSet(2, {}), "paper": InMemoryNodeSet(num_papers, {}),
         "author": InMemoryNodeSet(num_authors, {})},
        {"writes": InMemoryEdgeSet(writes), "has_topic": InMemoryEdgeSet(i64([[0], [1]])),
         "cites": InMemoryEdgeSet(cites)})


def co_authors_plan(with_replacement: bool) -> SamplingPlan:
    # Two plan edges into the paper node set at the first hop and one into
    # the author node set (merged side by side, a node set each), and the
    # cited papers' authors' papers (a node set met again) below.
    root = PlanNode("paper")
    cited = root.follow("cites", "paper", 6)
    root.follow("cites", "paper", 3, reversed=True)
    root.follow("writes", "author", 2, reversed=True)
    cited.follow("writes", "author", 2, reversed=True).follow("writes", "paper", 3)
    cited.follow("cites", "paper", 2)
    return SamplingPlan(root, with_replacement=with_replacement)


def batch_with_edge_idxs(batch):
    return as_lists(batch), {k: v.edge_idxs.tolist() for k, v in batch.edge_sets.items()}


@pytest.mark.parametrize("with_replacement", [False, True])
@pytest.mark.parametrize("debug", [False, True])
def test_large_batches_do_not_depend_on_the_thread_count(with_replacement, debug):
    rng = np.random.default_rng(3)
    graph = skewed_graph(4000, 600, rng)
    samplers = [make_sampler(co_authors_plan(with_replacement), graph=graph, debug=debug,
                             num_threads=n, seed=11, edge_idxs=True) for n in (0, 1, 2, 3, 8)]
    for seeds in (rng.integers(0, 4000, 1500), np.repeat(rng.integers(0, 4000, 200), 3)):
        batches = [batch_with_edge_idxs(s.SampleBatch(i64(seeds), shared=True))
                   for s in samplers]
        nodes = batches[0][0][0]["paper"]
        assert nodes[:len(seeds)] == seeds.tolist()
        if not with_replacement:
            assert len(set(nodes[len(seeds):])) == len(nodes) - len(seeds)
            assert not set(nodes[len(seeds):]) & set(seeds.tolist())
        for other in batches[1:]:
            assert other == batches[0]


def test_batches_repeat_for_samplers_built_alike_and_change_call_to_call():
    twins = [make_sampler(cites_then_authors(2, 2), num_threads=n, seed=5) for n in (1, 3)]
    seeds = i64([0, 1, 2, 3, 0, 2])
    calls = [[as_lists(s.SampleBatch(seeds, shared=True)) for s in twins] for _ in range(20)]
    assert all(a == b for a, b in calls)
    assert len({repr(a) for a, _ in calls}) > 1
    # A repeated seed keeps its own position and draws what its first
    # position draws.
    for a, _ in calls:
        assert a[0]["paper"][:6] == [0, 1, 2, 3, 0, 2]


def test_draws_are_uniform_on_a_star():
    # Node 0 cites papers 1 .. 20; each call draws 5 of them.
    leaves = np.arange(1, 21)
    graph = InMemoryGraph({"paper": InMemoryNodeSet(21, {})},
                          {"cites": InMemoryEdgeSet(np.stack([np.zeros(20, np.int64), leaves]))})
    schema = GraphSchema({"paper": NodeSetSpec()}, {"cites": EdgeSetSpec("paper", "paper")})
    root = PlanNode("paper")
    root.follow("cites", "paper", 5)
    sampler = ext.CreateSampler(graph, SamplingPlan(root), False, 2, 17, schema)
    counts = Counter()
    num_calls = 4000
    for _ in range(num_calls):
        batch = sampler.SampleBatch(i64([0]), shared=True)
        counts.update(batch.node_sets["paper"].node_idxs[1:].tolist())
    expected = num_calls * 5 / 20
    chi2 = sum((counts[leaf] - expected) ** 2 / expected for leaf in leaves.tolist())
    # 19 degrees of freedom: P(chi2 > 50) is below 2e-4; a biased draw (a
    # leaf never drawn, or one twice as often) gives hundreds.
    assert chi2 < 50, counts


@pytest.mark.parametrize("options, kwargs", [
    (TEMPORAL, {"seed_timestamps": i64([1])}),
    (MASKED, {"masked_edge_idxs": i64([0])}),
])
def test_per_seed_bounds_are_refused(options, kwargs):
    sampler = make_sampler(cites_then_authors(), **options)
    with pytest.raises(ValueError, match=r"use the per-seed mode \(shared=False\)"):
        sampler.SampleBatch(i64([0]), shared=True, **kwargs)


@pytest.mark.parametrize("num_threads", [0, 2, 8])
def test_out_of_range_seed_fails_as_in_sample(num_threads):
    sampler = make_sampler(cites_then_authors(), num_threads=num_threads)
    with pytest.raises(ValueError, match="The source node idx 9 is out of bounds"):
        sampler.SampleBatch(i64([0, 9, 1]), shared=True)
    assert sampler.SampleBatch(i64([0, 1]), shared=True).num_seeds == 2
    # The first bad seed in frontier order is named, also when the hop is
    # merged node set by node set on several threads.
    graph = skewed_graph(40, 6, np.random.default_rng(1))
    merged_apart = make_sampler(co_authors_plan(False), graph=graph, num_threads=num_threads)
    for _ in range(3):
        with pytest.raises(ValueError, match="The source node idx 41 is out of bounds"):
            merged_apart.SampleBatch(i64([0, 41, 1, 40]), shared=True)
    assert merged_apart.SampleBatch(i64([0, 1]), shared=True).num_seeds == 2


def test_expand_once_is_refused_for_per_seed_batches():
    sampler = make_sampler(cites_then_authors())
    with pytest.raises(ValueError, match="expand_once applies to shared batches"):
        sampler.SampleBatch(i64([0]), expand_once=True)


def test_shared_is_keyword_only_and_empty_batches_work():
    sampler = make_sampler(cites_then_authors())
    with pytest.raises(TypeError):
        sampler.SampleBatch(i64([0]), None, None, True)
    batch = sampler.SampleBatch(i64([]), shared=True)
    assert batch.num_seeds == 0
    assert all(ns.num_nodes == 0 for ns in batch.node_sets.values())
    assert all(es.adjacency.shape == (2, 0) for es in batch.edge_sets.values())


@pytest.mark.parametrize("num_threads", [0, 2])
def test_a_frontier_that_runs_dry_ends_the_walk_below_it(num_threads):
    # Paper 3 cites nothing: the cited papers' frontier is empty, and so are
    # the steps below it (the papers they cite, and those papers' authors).
    root = PlanNode("paper")
    root.follow("cites", "paper", 2).follow("cites", "paper", 2).follow(
        "writes", "author", 1, reversed=True)
    sampler = make_sampler(SamplingPlan(root), graph=make_graph(cites=[[0], [1]]),
                           num_threads=num_threads)
    for _ in range(3):
        batch = sampler.SampleBatch(i64([3, 3]), shared=True)
        assert batch.node_sets["paper"].node_idxs.tolist() == [3, 3]
        assert all(es.adjacency.shape == (2, 0) for es in batch.edge_sets.values())
