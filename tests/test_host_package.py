"""The host package's own classes: graphs, schemas and plans."""

import numpy as np
import pytest

import vorl
from vorl import (EdgeSetSpec, FeatureFormat, GraphSchema, InMemoryEdgeSet, InMemoryGraph,
                  InMemoryNodeSet, NodeSetSpec, PlanEdge, PlanNode, SamplingPlan)


def test_feature_format_values_are_the_texts_the_sampler_reads():
    assert [f.value for f in FeatureFormat] == [
        "INTEGER_32", "INTEGER_64", "FLOAT_32", "FLOAT_64", "BYTES", "BOOL"]


def test_follow_builds_chains_and_siblings():
    root = PlanNode("paper")
    authors = root.follow("writes", "author", 5, reversed=True)
    authors.follow("writes", "paper", 3)
    root.follow("cites", "paper", -1)
    assert root == PlanNode("paper", [
        PlanEdge("writes", PlanNode("author", [PlanEdge("writes", PlanNode("paper"), 3)]), 5, True),
        PlanEdge("cites", PlanNode("paper"), -1, False),
    ])
    assert PlanNode("a").children is not PlanNode("a").children
    plan = SamplingPlan(root)
    assert (plan.with_replacement, plan.multi_visit) == (False, False)


def test_graph_classes_store_their_arguments():
    adjacency = np.array([[0], [1]], dtype=np.int64)
    edge_set = InMemoryEdgeSet(adjacency)
    assert edge_set.adjacency is adjacency and edge_set.features == {}
    assert InMemoryEdgeSet(adjacency).features is not edge_set.features
    node_set = InMemoryNodeSet(2, {"#idx": np.array([4, 7])})
    graph = InMemoryGraph({"a": node_set}, {"e": edge_set})
    assert graph.node_sets["a"] is node_set and graph.edge_sets["e"] is edge_set
    assert repr(node_set) == "InMemoryNodeSet(num_nodes=2, features=['#idx'])"


def small_graph(adjacency):
    return InMemoryGraph({"a": InMemoryNodeSet(2, {}), "b": InMemoryNodeSet(3, {})},
                         {"e": InMemoryEdgeSet(adjacency)})


SCHEMA = GraphSchema({"a": NodeSetSpec(), "b": NodeSetSpec()}, {"e": EdgeSetSpec("a", "b")})


def test_validate_accepts_a_consistent_graph():
    small_graph(np.array([[0, 1], [2, 0]], dtype=np.int64)).validate(SCHEMA)


@pytest.mark.parametrize("adjacency,message", [
    (np.array([[0, 1], [2, 0]], dtype=np.int32), "adjacency is not an int64 NumPy array"),
    (np.zeros((3, 1), dtype=np.int64), "adjacency has shape (3, 1), expected (2, E)"),
    (np.array([[0, 2], [2, 0]], dtype=np.int64),
     "edge set 'e' has node indexes outside 0..1 of node set 'a'"),
    (np.array([[0, 1], [3, 0]], dtype=np.int64),
     "edge set 'e' has node indexes outside 0..2 of node set 'b'"),
])
def test_validate_rejects(adjacency, message):
    with pytest.raises(ValueError) as error:
        small_graph(adjacency).validate(SCHEMA)
    assert str(error.value) == message


def test_create_sampler_wrapper_takes_keywords():
    graph = small_graph(np.array([[0, 1], [2, 0]], dtype=np.int64))
    root = PlanNode("a")
    root.follow("e", "b", 1)
    sampler = vorl.create_sampler(graph, SamplingPlan(root), SCHEMA, num_threads=0, seed=3,
                                  edgeset_to_mask="e")
    assert sampler.EdgesetNameToEdgesetIdx("e") == 0
