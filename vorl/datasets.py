"""Synthetic graphs for demonstrations, tests and benchmarks.

``bibliographic_graph`` makes a heterogeneous citation graph shaped like a
large academic corpus: papers written by authors, citing older papers and
tagged with fields of study, authors affiliated with institutions. Degrees
are heavy-tailed on the popular side of every edge set (a few authors write
thousands of papers, a few papers are cited thousands of times), which is
what makes neighbourhood sampling of such graphs expensive and uneven.

``social_graph`` makes a graph of users who follow users and buy items, with
Pareto-distributed popularity: a few users have hundreds of thousands of
followers and a few items hundreds of thousands of buyers. Such hubs are
reached from many seeds of a batch, which changes how much work a sampler
does per seed depending on whether it expands them once per batch or once
per seed.

    data = bibliographic_graph(scale=0.1, seed=0)
    sampler = create_sampler(data.graph(), data.plan(hops=2), data.schema(), seed=1)
    samples = sampler.Sample(np.arange(4, dtype=np.int64))

A generated graph keeps what it is in attributes: its node counts and edge
arrays (``num_nodes``, ``adjacency``, the bibliographic graph's years,
features and labels) and, per kind of graph, the shape of its standard plans
(``root``, ``default_widths``, ``edge_set_ends``, ``plan_relations``). It
makes vorl's inputs with methods: ``graph()``, ``schema()`` and
``plan(...)`` build a new object on every call, which the caller owns and
may change (the arrays in it are shared, not copied). The rest of vorl
reads the same way: ``from_pyg(data).graph`` is an attribute, since the
converted graph holds it; ``loader.state_dict()`` is a method, since it
makes a new dict. Handed ``data.graph`` where ``data.graph()`` was meant,
``create_sampler`` says so.

Everything is generated with vectorised NumPy from one ``numpy.random.Generator``
seeded by ``seed``, so equal arguments give equal arrays on every machine.
"""

from __future__ import annotations

import dataclasses
from typing import ClassVar, Optional, Sequence

import numpy as np

from vorl.src.data.graph_schema import (EdgeSetSpec, FeatureFormat, FeatureSpec, GraphSchema,
                                        NodeSetSpec)
from vorl.src.data.in_memory_graph import InMemoryEdgeSet, InMemoryGraph, InMemoryNodeSet
from vorl.src.sampling.sampling_plan import PlanNode, SamplingPlan

__all__ = ["BibliographicGraph", "bibliographic_graph", "EDGE_SET_ENDS", "PLAN_RELATIONS",
           "FULL_SCALE_NODES", "FULL_SCALE_EDGES", "FIRST_YEAR", "LAST_YEAR", "NUM_LABELS",
           "SocialGraph", "social_graph", "SOCIAL_EDGE_SET_ENDS", "SOCIAL_PLAN_RELATIONS",
           "SOCIAL_FULL_SCALE_NODES", "SOCIAL_FULL_SCALE_EDGES"]

#: Node counts at scale 1.
FULL_SCALE_NODES = {
    "paper": 740_000,
    "author": 1_130_000,
    "institution": 8_700,
    "field_of_study": 60_000,
}

#: Edge counts drawn at scale 1 (slightly fewer remain after removing repeats).
FULL_SCALE_EDGES = {
    "writes": 7_100_000,
    "cites": 5_400_000,
    "has_topic": 7_500_000,
    "affiliated_with": 1_000_000,
}

#: Edge set name to its (source node set, target node set).
EDGE_SET_ENDS = {
    "writes": ("author", "paper"),
    "cites": ("paper", "paper"),
    "has_topic": ("paper", "field_of_study"),
    "affiliated_with": ("author", "institution"),
}

#: Publication years lie in FIRST_YEAR..LAST_YEAR.
FIRST_YEAR = 1980
LAST_YEAR = 2020

# Skew of each endpoint, as the exponent a of rank = floor(n * u**a) for
# uniform u: the node of rank r is drawn with probability ~ r**(1/a - 1), so
# a = 1 is uniform and larger a gives heavier hubs (a = 2.5 puts about 2% of
# all citations on the 0.1% most cited papers).
_ENDPOINT_SKEW = {
    "writes": (2.0, 1.3),
    "cites": (1.5, 2.5),
    "has_topic": (1.2, 2.5),
    "affiliated_with": (1.5, 2.2),
}

# Exponent of the year draw: years ~ FIRST_YEAR + span * u**0.6, so that
# recent years hold more papers, as in real corpora.
_YEAR_SKEW = 0.6

#: The relations that the standard plans follow from every paper, as
#: (edge set, reversed): the papers it cites, its authors, its fields of study.
PLAN_RELATIONS = (("cites", False), ("writes", True), ("has_topic", False))

#: Classes of the papers' "label" feature.
NUM_LABELS = 8

# Weight of a paper's own label in its feature vector, against noise of
# weight 1: small, so that a paper's own features alone predict its label
# poorly and a model gains from its fields of study.
_PAPER_LABEL_SIGNAL = 0.25
# Noise in the feature vector of a field of study around its discipline.
_FIELD_NOISE = 0.5

#: Node counts of the social graph at scale 1.
SOCIAL_FULL_SCALE_NODES = {"user": 900_000, "item": 150_000}

#: Edge counts drawn for the social graph at scale 1 (under 1% are repeats,
#: removed).
SOCIAL_FULL_SCALE_EDGES = {"follows": 10_000_000, "buys": 8_000_000}

#: Social graph: edge set name to its (source node set, target node set).
SOCIAL_EDGE_SET_ENDS = {"follows": ("user", "user"), "buys": ("user", "item")}

#: Relations that the social graph's plans follow, as (edge set, reversed):
#: from a user, whom they follow, their followers and what they bought; from
#: an item, who bought it.
SOCIAL_PLAN_RELATIONS = (("follows", False), ("follows", True), ("buys", False), ("buys", True))

# Pareto shape of each endpoint's weight, as (source, target): an endpoint is
# drawn with probability proportional to its node's weight, and a weight is
# Pareto(alpha) distributed, so the smaller alpha the heavier the hubs. With
# 1.2 the 0.1% most followed users hold about a quarter of all followers and
# the most followed one about 2%; activity (2.5) is only mildly skewed.
_SOCIAL_PARETO = {"follows": (2.5, 1.2), "buys": (2.5, 1.3)}


@dataclasses.dataclass(frozen=True, eq=False)
class GeneratedGraph:
    """What every generated graph has: node counts, edges and a plan shape.

    What it holds is in attributes; ``graph()``, ``schema()`` and
    ``plan(...)`` make a new ``InMemoryGraph``, ``GraphSchema`` and
    ``SamplingPlan`` on every call (module docstring).

    Attributes:
        num_nodes: Node set name to node count.
        adjacency: Edge set name to its int64 array of shape (2, E): row 0
            holds source node indexes, row 1 target node indexes, in the
            orientation of ``edge_set_ends``; pairs are distinct.
        edge_set_ends: Edge set name to its (source node set, target node
            set); the same for every graph of a kind.
        root: The node set that the standard plans start from.
        plan_relations: (edge set, reversed) pairs that the standard plans
            follow from every node set they leave.
        default_widths: Hop widths of the standard plans, per hop from the
            root.
    """

    num_nodes: dict[str, int]
    adjacency: dict[str, np.ndarray]

    edge_set_ends: ClassVar[dict[str, tuple[str, str]]]
    root: ClassVar[str]
    plan_relations: ClassVar[tuple[tuple[str, bool], ...]]
    default_widths: ClassVar[tuple[int, ...]]

    def num_edges(self, edge_set: str) -> int:
        """Number of edges of ``edge_set``."""
        return int(self.adjacency[edge_set].shape[1])

    @property
    def total_edges(self) -> int:
        """Number of edges over all edge sets."""
        return sum(self.num_edges(name) for name in self.adjacency)

    def graph(self) -> InMemoryGraph:
        """The graph as a new ``InMemoryGraph``; arrays are shared, not
        copied."""
        return InMemoryGraph(
            {name: InMemoryNodeSet(count, {}) for name, count in self.num_nodes.items()},
            {name: InMemoryEdgeSet(adj) for name, adj in self.adjacency.items()})

    def schema(self) -> GraphSchema:
        """The graph's schema, a new ``GraphSchema``."""
        return GraphSchema({name: NodeSetSpec({}) for name in self.num_nodes},
                           {name: EdgeSetSpec(source, target, {})
                            for name, (source, target) in self.edge_set_ends.items()})

    def plan(self, hops: int = 2, widths: Optional[Sequence[int]] = None) -> SamplingPlan:
        """The standard plan: from the root, for each of ``hops`` hops, every
        relation of ``plan_relations`` that leaves the node set reached.

        Args:
            hops: Number of hops from the seed, at least 1.
            widths: Hop width per hop; defaults to the first ``hops`` of
                ``default_widths``.

        Returns:
            A ``SamplingPlan`` without replacement, each node expanded once
            per plan step.

        Raises:
            ValueError: ``hops`` is below 1, or ``widths`` has the wrong length.
        """
        return self._plan(hops, widths, self.plan_relations)

    def _plan(self, hops: int, widths: Optional[Sequence[int]],
              relations: Sequence[tuple[str, bool]]) -> SamplingPlan:
        if widths is None:
            if not 1 <= hops <= len(self.default_widths):
                raise ValueError(f"hops = {hops}: give widths for plans of more than "
                                 f"{len(self.default_widths)} hops")
            widths = self.default_widths[:hops]
        if hops < 1 or len(widths) != hops:
            raise ValueError(f"hops = {hops} needs {hops} widths, got {list(widths)}")
        root = PlanNode(self.root)
        frontier = [root]
        for width in widths:
            next_frontier = []
            for node in frontier:
                for edge_set, reverse in relations:
                    source, target = self.edge_set_ends[edge_set]
                    if (target if reverse else source) == node.nodeset:
                        next_frontier.append(node.follow(
                            edge_set, source if reverse else target, width, reverse))
            frontier = next_frontier
        return SamplingPlan(root)

    def __repr__(self) -> str:
        nodes = ", ".join(f"{name}={count:,}" for name, count in self.num_nodes.items())
        edges = ", ".join(f"{name}={self.num_edges(name):,}" for name in self.adjacency)
        return f"{type(self).__name__}(nodes: {nodes}; edges: {edges})"


@dataclasses.dataclass(frozen=True, eq=False, repr=False)
class BibliographicGraph(GeneratedGraph):
    """A generated bibliographic graph.

    Attributes:
        num_nodes: Node set name to node count.
        adjacency: Edge set name to its int64 array of shape (2, E), in the
            orientation of ``EDGE_SET_ENDS``.
        paper_year: int64 publication year of every paper.
        cites_year: int64 year of every citation: the citing (source) paper's
            year. A paper only cites papers of its own year or earlier.
        node_features: Node set name to its float32 [num_nodes, dim]
            feature "x"; empty unless generated with ``feature_dim``.
        paper_label: int64 class in 0 .. NUM_LABELS - 1 of every paper, or
            None unless generated with ``feature_dim``.
    """

    paper_year: np.ndarray
    cites_year: np.ndarray
    node_features: dict[str, np.ndarray] = dataclasses.field(default_factory=dict)
    paper_label: Optional[np.ndarray] = None

    edge_set_ends: ClassVar[dict[str, tuple[str, str]]] = EDGE_SET_ENDS
    root: ClassVar[str] = "paper"
    plan_relations: ClassVar[tuple[tuple[str, bool], ...]] = PLAN_RELATIONS
    default_widths: ClassVar[tuple[int, ...]] = (15, 10, 5)

    def graph(self) -> InMemoryGraph:
        """The graph as an ``InMemoryGraph``; arrays are shared, not copied.

        Papers carry the feature "year"; cites edges carry "year", the
        citation's year, usable as the edge timestamp of temporal sampling.
        With generated features, every node set carries "x" and papers
        carry "label".
        """
        graph = super().graph()
        graph.node_sets["paper"].features["year"] = self.paper_year
        graph.edge_sets["cites"].features["year"] = self.cites_year
        for name, features in self.node_features.items():
            graph.node_sets[name].features["x"] = features
        if self.paper_label is not None:
            graph.node_sets["paper"].features["label"] = self.paper_label
        return graph

    def schema(self) -> GraphSchema:
        """The graph's schema; the citation year is the cites edges' creation time."""
        schema = super().schema()
        schema.node_sets["paper"] = NodeSetSpec({"year": FeatureSpec(FeatureFormat.INTEGER_64)})
        schema.edge_sets["cites"] = EdgeSetSpec(
            "paper", "paper", {"year": FeatureSpec(FeatureFormat.INTEGER_64, is_creation_time=True)})
        for name, features in self.node_features.items():
            schema.node_sets[name].features["x"] = FeatureSpec(FeatureFormat.FLOAT_32,
                                                               shape=(features.shape[1],))
        if self.paper_label is not None:
            schema.node_sets["paper"].features["label"] = FeatureSpec(FeatureFormat.INTEGER_64)
        return schema

    def plan(self, hops: int = 2, widths: Optional[Sequence[int]] = None,
             cited_by: bool = False) -> SamplingPlan:
        """The standard plan rooted at papers.

        From every paper reached (the seed included) the plan follows, for
        each of ``hops`` hops, the papers it cites, its authors (writes,
        reversed) and its fields of study (has_topic); authors and fields are
        leaves. The default widths are 15 then 10 (then 5 for a third hop).

        Args:
            hops: Number of hops from the seed paper, at least 1.
            widths: Hop width per hop; defaults to the first ``hops`` of
                (15, 10, 5).
            cited_by: Also follow the papers that cite each paper (cites,
                reversed): the edges that a temporal sample bounds in time,
                since a paper can be cited after its own year.

        Returns:
            A ``SamplingPlan`` without replacement, each node expanded once
            per plan step.

        Raises:
            ValueError: ``hops`` is below 1, or ``widths`` has the wrong length.
        """
        relations = PLAN_RELATIONS + ((("cites", True),) if cited_by else ())
        return self._plan(hops, widths, relations)


@dataclasses.dataclass(frozen=True, eq=False, repr=False)
class SocialGraph(GeneratedGraph):
    """A generated graph of users following users and buying items.

    Attributes:
        num_nodes: Node set name ("user", "item") to node count.
        adjacency: Edge set name to its int64 array of shape (2, E), in the
            orientation of ``SOCIAL_EDGE_SET_ENDS``: "follows" from follower
            to followed user, "buys" from user to item.

    Its standard plan starts at users and follows, hop by hop, every relation
    of ``SOCIAL_PLAN_RELATIONS``; the default widths are 10 then 5.
    """

    edge_set_ends: ClassVar[dict[str, tuple[str, str]]] = SOCIAL_EDGE_SET_ENDS
    root: ClassVar[str] = "user"
    plan_relations: ClassVar[tuple[tuple[str, bool], ...]] = SOCIAL_PLAN_RELATIONS
    default_widths: ClassVar[tuple[int, ...]] = (10, 5)


def bibliographic_graph(scale: float = 1.0, seed: int = 0,
                        feature_dim: int = 0) -> BibliographicGraph:
    """Generates a bibliographic graph.

    At scale 1 it has about 0.74M papers, 1.13M authors, 8.7K institutions
    and 60K fields of study, and about 7.1M writes (author -> paper), 5.4M
    cites (paper -> paper), 7.5M has_topic (paper -> field_of_study) and
    1.0M affiliated_with (author -> institution) edges. Node and edge counts
    scale linearly; every node set keeps at least one node.

    Each edge set draws its endpoints independently with power-law
    popularity, then drops repeated pairs (and self-citations). Which node
    is popular is decided by a random permutation per node set, so hubs
    are spread over the index range. Citations point from the newer paper
    to the older one.

    With ``feature_dim`` > 0 it also makes a node classification task
    whose label is learnable from the graph but not from a paper alone:
    every field of study belongs to one of NUM_LABELS disciplines, and a
    paper's "label" is the discipline most of its fields belong to (a
    random one for a paper without fields). Every node set gets a feature
    "x" of ``feature_dim`` float32 values: around its discipline's centre
    for a field of study, mostly noise with a faint trace of its label for a
    paper, pure noise for authors and institutions. The task is drawn after
    the graph, so the graph is the same with or without it.

    Args:
        scale: Size relative to the full graph; must be positive.
        seed: Seed of the generator; equal arguments give equal graphs.
        feature_dim: Width of the feature "x"; 0 makes no features or labels.

    Returns:
        The ``BibliographicGraph``.

    Raises:
        ValueError: ``scale`` is not positive, or ``feature_dim`` negative.
    """
    if not scale > 0:
        raise ValueError(f"scale = {scale} must be positive")
    if feature_dim < 0:
        raise ValueError(f"feature_dim = {feature_dim} must not be negative")
    rng = np.random.default_rng(seed)
    num_nodes = {name: max(1, round(count * scale)) for name, count in FULL_SCALE_NODES.items()}
    popularity = {name: rng.permutation(count) for name, count in num_nodes.items()}
    span = LAST_YEAR - FIRST_YEAR + 1
    paper_year = FIRST_YEAR + np.floor(span * rng.random(num_nodes["paper"]) ** _YEAR_SKEW)
    paper_year = paper_year.astype(np.int64)

    adjacency = {}
    for name, (source, target) in EDGE_SET_ENDS.items():
        count = round(FULL_SCALE_EDGES[name] * scale)
        source_skew, target_skew = _ENDPOINT_SKEW[name]
        sources = _draw_nodes(rng, popularity[source], count, source_skew)
        targets = _draw_nodes(rng, popularity[target], count, target_skew)
        if name == "cites":
            sources, targets = _orient_citations(sources, targets, paper_year)
        adjacency[name] = _distinct_pairs(sources, targets, num_nodes[target])
    cites_year = paper_year[adjacency["cites"][0]]
    if feature_dim == 0:
        return BibliographicGraph(num_nodes, adjacency, paper_year, cites_year)
    features, label = _node_classification_task(np.random.default_rng([seed, 1]), num_nodes,
                                                 adjacency["has_topic"], feature_dim)
    return BibliographicGraph(num_nodes, adjacency, paper_year, cites_year, features, label)


def _node_classification_task(rng: np.random.Generator, num_nodes: dict[str, int],
                              has_topic: np.ndarray,
                              dim: int) -> tuple[dict[str, np.ndarray], np.ndarray]:
    """Features "x" of every node set and the papers' labels (see
    ``bibliographic_graph``)."""
    num_papers, num_fields = num_nodes["paper"], num_nodes["field_of_study"]
    papers, fields = has_topic
    # Disciplines are dealt to fields from the most popular down, each round
    # of NUM_LABELS fields in a random order, so that every class gets a
    # similar share of the hubs and the labels come out roughly balanced.
    by_popularity = np.argsort(-np.bincount(fields, minlength=num_fields), kind="stable")
    rounds = -(-num_fields // NUM_LABELS)
    dealt = np.argsort(rng.random((rounds, NUM_LABELS)), axis=1).ravel()[:num_fields]
    discipline = np.empty(num_fields, np.int64)
    discipline[by_popularity] = dealt
    votes = np.bincount(papers * NUM_LABELS + discipline[fields],
                        minlength=num_papers * NUM_LABELS).reshape(num_papers, NUM_LABELS)
    # Random fractions break ties, which argmax alone would settle for class 0.
    label = (votes + rng.random(votes.shape)).argmax(axis=1)
    no_field = votes.sum(axis=1) == 0
    label[no_field] = rng.integers(0, NUM_LABELS, int(no_field.sum()))
    centres = rng.standard_normal((NUM_LABELS, dim))

    def noise(name: str) -> np.ndarray:
        return rng.standard_normal((num_nodes[name], dim))

    features = {
        "author": noise("author"),
        "field_of_study": centres[discipline] + _FIELD_NOISE * noise("field_of_study"),
        "institution": noise("institution"),
        "paper": _PAPER_LABEL_SIGNAL * centres[label] + noise("paper"),
    }
    return ({name: values.astype(np.float32) for name, values in features.items()},
            label.astype(np.int64))


def social_graph(scale: float = 1.0, seed: int = 0) -> SocialGraph:
    """Generates a social graph with heavy hubs.

    At scale 1 it has 0.9M users and 0.15M items, about 9.9M follows (user ->
    user) and 8.0M buys (user -> item) edges. Node and edge counts scale
    linearly; every node set keeps at least one node.

    Every node gets a Pareto-distributed weight per role (how active it is as
    a source, how popular as a target); each edge draws its two endpoints
    independently with probability proportional to those weights, then
    repeated pairs and self-follows are dropped. The most followed user of
    the full graph has about 180K followers, the most bought item about 135K
    buyers (seed 0). Weights are independent of
    node indexes, so hubs are spread over the index range.

    Args:
        scale: Size relative to the full graph; must be positive.
        seed: Seed of the generator; equal arguments give equal graphs.

    Returns:
        The ``SocialGraph``.

    Raises:
        ValueError: ``scale`` is not positive.
    """
    if not scale > 0:
        raise ValueError(f"scale = {scale} must be positive")
    rng = np.random.default_rng(seed)
    num_nodes = {name: max(1, round(count * scale))
                 for name, count in SOCIAL_FULL_SCALE_NODES.items()}
    adjacency = {}
    for name, (source, target) in SOCIAL_EDGE_SET_ENDS.items():
        count = round(SOCIAL_FULL_SCALE_EDGES[name] * scale)
        source_alpha, target_alpha = _SOCIAL_PARETO[name]
        sources = _draw_weighted(rng, num_nodes[source], source_alpha, count)
        targets = _draw_weighted(rng, num_nodes[target], target_alpha, count)
        if source == target:
            keep = sources != targets
            sources, targets = sources[keep], targets[keep]
        adjacency[name] = _distinct_pairs(sources, targets, num_nodes[target])
    return SocialGraph(num_nodes, adjacency)


def _draw_weighted(rng: np.random.Generator, num_nodes: int, alpha: float,
                   count: int) -> np.ndarray:
    """Draws ``count`` node indexes, each node with probability proportional
    to a Pareto(``alpha``) weight of its own (drawn here)."""
    weights = rng.pareto(alpha, num_nodes) + 1.0
    # How often each node is drawn, then the draws in random order: the same
    # distribution as ``count`` independent draws, without a binary search
    # per draw.
    times = rng.multinomial(count, weights / weights.sum())
    return rng.permutation(np.repeat(np.arange(num_nodes, dtype=np.int64), times))


def _draw_nodes(rng: np.random.Generator, by_popularity: np.ndarray, count: int,
                skew: float) -> np.ndarray:
    """Draws ``count`` node indexes, the node at popularity rank r with
    probability ~ r**(1/skew - 1); ``by_popularity[r]`` is that node."""
    ranks = np.floor(len(by_popularity) * rng.random(count) ** skew).astype(np.int64)
    return by_popularity[ranks]


def _orient_citations(first: np.ndarray, second: np.ndarray,
                      paper_year: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Makes each pair point from the newer paper to the older one and drops
    self-citations."""
    keep = first != second
    first, second = first[keep], second[keep]
    swap = paper_year[first] < paper_year[second]
    return np.where(swap, second, first), np.where(swap, first, second)


def _distinct_pairs(sources: np.ndarray, targets: np.ndarray, num_targets: int) -> np.ndarray:
    """The distinct (source, target) pairs as a (2, E) int64 array, sorted by
    source, then target."""
    keys = np.sort(sources * num_targets + targets)
    # Sorting then dropping equal neighbours is several times faster than
    # np.unique on tens of millions of keys.
    first = np.ones(len(keys), dtype=bool)
    first[1:] = keys[1:] != keys[:-1]
    keys = keys[first]
    return np.stack([keys // num_targets, keys % num_targets]).astype(np.int64, copy=False)
