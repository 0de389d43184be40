"""Checks that hold of every sampler result, whatever the graph and plan.

Shared by the property-based tests (test_fuzz_api.py) and the thread stress
test (test_stress_threads.py). `GraphFacts` holds what the checks need of the
graph a sampler was built from; each `check_*` function raises
AssertionError naming the broken rule.
"""

from __future__ import annotations

import dataclasses
from collections import Counter
from typing import Optional

import numpy as np


@dataclasses.dataclass
class GraphFacts:
    """The input graph as plain data.

    Attributes:
        num_nodes: Node set name to node count.
        ends: Edge set name to its (source, target) node set names.
        edges: Edge set name to the list of (source, target) edges, by column.
        timestamps: Edge set name to per-column timestamps, for the edge sets
            the sampler was given timestamps of.
        root: Node set of the plan's root.
        with_replacement: The plan's flag.
        time_window: The sampler's time window: a time-bounded sample
            follows no edge earlier than its time minus the window.
        weights: Edge set name to per-column weights, for the edge sets
            whose neighbours are drawn by weight (never a zero-weight edge).
        temporal_strategy: The sampler's; "last" takes the latest edges of
            a timestamped edge set whatever they weigh.
    """

    num_nodes: dict[str, int]
    ends: dict[str, tuple[str, str]]
    edges: dict[str, list[tuple[int, int]]]
    timestamps: dict[str, list[int]] = dataclasses.field(default_factory=dict)
    root: str = ""
    with_replacement: bool = False
    time_window: Optional[int] = None
    weights: dict[str, list[float]] = dataclasses.field(default_factory=dict)
    temporal_strategy: str = "uniform"

    def edge_counts(self, edgeset: str) -> Counter:
        return Counter(self.edges[edgeset])


def _check_array(array, ndim: int, what: str) -> None:
    assert isinstance(array, np.ndarray), f"{what} is not a NumPy array"
    assert array.dtype == np.int64, f"{what} has dtype {array.dtype}"
    assert array.ndim == ndim, f"{what} has shape {array.shape}"
    assert array.flags.c_contiguous and array.flags.writeable and array.flags.owndata is not None


def _global_pairs(graph, facts: GraphFacts, edgeset: str) -> list[tuple[int, int]]:
    """The sampled edges of `edgeset` as (source node, target node) pairs,
    after checking the local indexes against the node lists."""
    source, target = facts.ends[edgeset]
    adjacency = graph.edge_sets[edgeset].adjacency
    _check_array(adjacency, 2, f"adjacency of {edgeset}")
    assert adjacency.shape[0] == 2
    source_idx = graph.node_sets[source].features["#idx"]
    target_idx = graph.node_sets[target].features["#idx"]
    if adjacency.shape[1] == 0:
        return []
    assert adjacency.min() >= 0, f"negative local index in {edgeset}"
    assert adjacency[0].max() < len(source_idx), f"source local index out of range in {edgeset}"
    assert adjacency[1].max() < len(target_idx), f"target local index out of range in {edgeset}"
    return list(zip(source_idx[adjacency[0]].tolist(), target_idx[adjacency[1]].tolist()))


def check_graph_layout(graph, facts: GraphFacts,
                       seed_unchecked: bool = False) -> dict[str, list[tuple[int, int]]]:
    """Every node set and edge set, in name order, with in-range node indexes
    and local-index edges that are edges of the input graph. Returns the
    edges as global pairs per edge set. With `seed_unchecked`, the root's
    local node 0 may be out of range: Sample checks a seed only when it
    selects neighbours of it."""
    assert list(graph.node_sets) == sorted(facts.num_nodes, key=lambda n: n.encode())
    assert list(graph.edge_sets) == sorted(facts.ends, key=lambda n: n.encode())
    for name, node_set in graph.node_sets.items():
        idx = node_set.features["#idx"]
        assert list(node_set.features) == ["#idx"]
        _check_array(idx, 1, f"#idx of {name}")
        assert node_set.num_nodes == len(idx)
        if seed_unchecked and name == facts.root:
            idx = idx[1:]
        if len(idx):
            assert 0 <= idx.min() and idx.max() < facts.num_nodes[name], f"#idx of {name}"
    pairs = {}
    for name in graph.edge_sets:
        pairs[name] = _global_pairs(graph, facts, name)
        real = facts.edge_counts(name)
        missing = [pair for pair in pairs[name] if pair not in real]
        assert not missing, f"{name}: sampled edges {missing[:3]} are not in the graph"
    return pairs


def check_sample(graph, facts: GraphFacts, seed: int, timestamp: Optional[int] = None,
                 masked: Optional[tuple[str, int]] = None) -> None:
    """One element of Sampler.Sample's result for `seed`."""
    pairs = check_graph_layout(graph, facts, seed_unchecked=True)
    root_idx = graph.node_sets[facts.root].features["#idx"]
    assert len(root_idx) >= 1 and root_idx[0] == seed, "seed is not local index 0 of the root"
    if not facts.with_replacement:
        for name, node_set in graph.node_sets.items():
            idx = node_set.features["#idx"]
            assert len(set(idx.tolist())) == len(idx), f"repeated node in {name}"
    if timestamp is not None:
        for name, times in facts.timestamps.items():
            earliest = -2**63 if facts.time_window is None else timestamp - facts.time_window
            allowed = {pair for pair, t in zip(facts.edges[name], times)
                       if earliest <= t <= timestamp}
            late = [pair for pair in pairs[name] if pair not in allowed]
            assert not late, (f"{name}: edges {late[:3]} are later than {timestamp} or earlier "
                              f"than {earliest}")
    for name, weights in facts.weights.items():
        if timestamp is not None and name in facts.timestamps and facts.temporal_strategy == "last":
            continue
        drawable = {pair for pair, weight in zip(facts.edges[name], weights) if weight > 0}
        weightless = [pair for pair in pairs[name] if pair not in drawable]
        assert not weightless, f"{name}: edges {weightless[:3]} of weight zero drawn"
    if masked is not None:
        edgeset, column = masked
        if 0 <= column < len(facts.edges[edgeset]):
            edge = facts.edges[edgeset][column]
            # A duplicate of the masked edge is its own edge and may be taken.
            if facts.edge_counts(edgeset)[edge] == 1:
                assert edge not in pairs[edgeset], f"masked edge {edge} of {edgeset} followed"


def check_subgraph(graph, facts: GraphFacts, seeds: list[int]) -> None:
    """A SubGraph result (or one MultiSubGraphs element, seeds = [seed])."""
    check_graph_layout(graph, facts)
    root_idx = graph.node_sets[facts.root].features["#idx"].tolist()
    assert root_idx[:len(seeds)] == list(seeds), "seeds do not open the root's node list"
    for name, node_set in graph.node_sets.items():
        idx = node_set.features["#idx"].tolist()
        repeats = Counter(seeds) if name == facts.root else Counter()
        for node, count in Counter(idx).items():
            assert count == max(1, repeats[node]), f"node {node} listed {count} times in {name}"
    for name, edge_set in graph.edge_sets.items():
        columns = list(zip(*edge_set.adjacency.tolist())) if edge_set.adjacency.size else []
        assert columns == sorted(set(columns)), f"{name}: pairs not sorted and unique"


def check_negatives(negatives, facts: GraphFacts, edgeset: str, seeds: list[int],
                    num_negatives: int) -> None:
    """A RandomWalkNegativeSampling result for target edge set `edgeset`."""
    _check_array(negatives, 2, "negatives")
    assert negatives.shape == (len(seeds), num_negatives)
    source, target = facts.ends[edgeset]
    if negatives.size:
        assert negatives.min() >= 0 and negatives.max() < facts.num_nodes[target]
    if source == target:
        for seed, row in zip(seeds, negatives.tolist()):
            assert seed not in row, f"seed {seed} drawn as its own negative"


def batch_from_samples(samples, ends: dict[str, tuple[str, str]]):
    """The per-seed batch that ``SampleBatch`` must return for the seeds that
    gave ``samples`` (the list ``Sample`` returns): each seed's nodes and edges
    as one block, edges shifted into batch numbering. ``ends`` gives each edge
    set's (source, target) node set names."""
    from vorl import BatchEdgeSet, BatchNodeSet, SampledBatch

    node_names = list(samples[0].node_sets) if samples else sorted({n for e in ends.values() for n in e})
    node_sets, node_offsets = {}, {}
    for name in node_names:
        blocks = [s.node_sets[name].features["#idx"] for s in samples]
        offsets = np.zeros(len(samples) + 1, dtype=np.int64)
        offsets[1:] = np.cumsum([len(b) for b in blocks])
        node_offsets[name] = offsets
        node_sets[name] = BatchNodeSet(
            np.concatenate(blocks) if blocks else np.zeros(0, np.int64), offsets)
    edge_sets = {}
    for name, (source, target) in ends.items():
        blocks = [s.edge_sets[name].adjacency
                  + np.array([[node_offsets[source][i]], [node_offsets[target][i]]])
                  for i, s in enumerate(samples)]
        offsets = np.zeros(len(samples) + 1, dtype=np.int64)
        offsets[1:] = np.cumsum([b.shape[1] for b in blocks])
        adjacency = np.concatenate(blocks, axis=1) if blocks else np.zeros((2, 0), np.int64)
        edge_sets[name] = BatchEdgeSet(adjacency.astype(np.int64), offsets, source, target)
    return SampledBatch(len(samples), node_sets, edge_sets)


def check_batches_equal(actual, expected) -> None:
    """Asserts that two per-seed batches hold the same arrays, layout included."""
    assert actual.num_seeds == expected.num_seeds, "num_seeds differs"
    assert set(actual.node_sets) == set(expected.node_sets), "node set names differ"
    assert set(actual.edge_sets) == set(expected.edge_sets), "edge set names differ"
    for name, nodes in expected.node_sets.items():
        got = actual.node_sets[name]
        for field in ("node_idxs", "seed_offsets"):
            _check_array(getattr(got, field), 1, f"node set {name}: {field}")
            np.testing.assert_array_equal(getattr(got, field), getattr(nodes, field),
                                          err_msg=f"node set {name}: {field}")
    for name, edges in expected.edge_sets.items():
        got = actual.edge_sets[name]
        _check_array(got.adjacency, 2, f"edge set {name}: adjacency")
        _check_array(got.seed_offsets, 1, f"edge set {name}: seed_offsets")
        np.testing.assert_array_equal(got.adjacency, edges.adjacency,
                                      err_msg=f"edge set {name}: adjacency")
        np.testing.assert_array_equal(got.seed_offsets, edges.seed_offsets,
                                      err_msg=f"edge set {name}: seed_offsets")
        assert (got.source, got.target) == (edges.source, edges.target), f"edge set {name}: ends"


def check_batch_edge_idxs(batch, adjacencies: dict[str, np.ndarray],
                          masked: Optional[tuple[str, np.ndarray]] = None) -> None:
    """Every sampled edge of a ``SampledBatch`` (either mode) from a sampler
    that carries edge indexes is the graph's edge its ``edge_idxs`` names:
    ``adjacency[:, j]`` mapped through the node sets' ``node_idxs`` equals
    column ``edge_idxs[j]`` of the edge set's adjacency array, in the edge
    set's own orientation. ``adjacencies`` maps each edge set to the graph's
    (2, E) array. With ``masked`` (an edge set and, per seed, the masked
    column or -1), no seed's block holds its masked edge (per-seed mode)."""
    for name, edges in batch.edge_sets.items():
        edge_idxs = edges.edge_idxs
        assert edge_idxs is not None, f"edge set {name}: no edge_idxs"
        _check_array(edge_idxs, 1, f"edge set {name}: edge_idxs")
        assert edge_idxs.shape[0] == edges.adjacency.shape[1], f"edge set {name}: length"
        if edge_idxs.shape[0] == 0:
            continue
        graph_edges = adjacencies[name]
        assert edge_idxs.min() >= 0 and edge_idxs.max() < graph_edges.shape[1], (
            f"edge set {name}: edge index out of range")
        sources = batch.node_sets[edges.source].node_idxs[edges.adjacency[0]]
        targets = batch.node_sets[edges.target].node_idxs[edges.adjacency[1]]
        wrong = np.flatnonzero((sources != graph_edges[0, edge_idxs]) |
                               (targets != graph_edges[1, edge_idxs]))
        assert wrong.size == 0, (
            f"edge set {name}: sampled edge {wrong[0]} ({sources[wrong[0]]}, "
            f"{targets[wrong[0]]}) is not edge {edge_idxs[wrong[0]]} of the graph")
    if masked is not None:
        name, masks = masked
        edges = batch.edge_sets[name]
        for i, mask in enumerate(np.asarray(masks).tolist()):
            block = edges.edge_idxs[edges.seed_offsets[i]:edges.seed_offsets[i + 1]]
            assert mask < 0 or mask not in block.tolist(), (
                f"seed {i}: masked edge {mask} of {name} sampled")
