"""vorl: neighbourhood sampling of large heterogeneous in-memory graphs.

    from vorl import GraphSchema, NodeSetSpec, EdgeSetSpec, PlanNode, SamplingPlan
    from vorl import InMemoryGraph, InMemoryNodeSet, InMemoryEdgeSet, create_sampler

    root = PlanNode("paper")
    root.follow("writes", "author", hop_width=2, reversed=True)
    sampler = create_sampler(graph, SamplingPlan(root), schema, seed=7)
    samples = sampler.Sample(np.array([0, 1], dtype=np.int64))

The native entry points stay importable from
``vorl.src.sampling._in_memory_sampler_ext``.
"""

from __future__ import annotations

import os
from typing import Any, Optional

from vorl.src.data.graph_schema import (EdgeSetSpec, FeatureFormat, FeatureSpec, GraphSchema,
                                        NodeSetSpec)
from vorl.src.data.in_memory_graph import InMemoryEdgeSet, InMemoryGraph, InMemoryNodeSet
from vorl.src.data.sampled_batch import BatchEdgeSet, BatchNodeSet, SampledBatch
from vorl.src.sampling._in_memory_sampler_ext import (AdjacencyIndex, BuildAdjacencyIndex,
                                                      CreateSampler, Sampler)
from vorl.src.sampling.sampling_plan import PlanEdge, PlanNode, SamplingPlan
from vorl.sampler_file import load_sampler

__all__ = [
    "AdjacencyIndex", "BuildAdjacencyIndex", "CreateSampler", "Sampler", "create_sampler",
    "load_sampler",
    "EdgeSetSpec", "FeatureFormat", "FeatureSpec", "GraphSchema", "NodeSetSpec",
    "InMemoryEdgeSet", "InMemoryGraph", "InMemoryNodeSet",
    "BatchEdgeSet", "BatchNodeSet", "SampledBatch",
    "PlanEdge", "PlanNode", "SamplingPlan",
]


def create_sampler(graph: InMemoryGraph, plan: SamplingPlan, schema: GraphSchema, *,
                   num_threads: Optional[int] = None, seed: int = -1,
                   debug_sampling: bool = False, edgeset_to_mask: Optional[str] = None,
                   edgeset_timestamp_features: Optional[dict[str, str]] = None) -> Sampler:
    """Builds a sampler over ``graph`` that samples as ``plan`` says.

    Args:
        graph: The graph; every node set and edge set of ``schema`` must be in it.
        plan: The sampling plan, rooted at the seed node set.
        schema: The graph's schema.
        num_threads: Worker threads; None uses one per CPU, 0 runs every task
            on the calling thread.
        seed: Seed of the sampler's generator; a negative seed draws one from
            the system's random device. Equal seeds repeat results call for call.
        debug_sampling: Take the first neighbours instead of random ones.
        edgeset_to_mask: Edge set whose edges ``Sample`` may mask per seed.
        edgeset_timestamp_features: Edge set name to the name of the edge
            feature holding its edges' timestamps.

    Returns:
        The new ``Sampler``.

    Raises:
        ValueError: The graph, plan or schema is malformed or they disagree.
        TypeError: An argument has the wrong type.
    """
    if num_threads is None:
        num_threads = os.cpu_count() or 0
    return CreateSampler(graph, plan, debug_sampling, num_threads, seed, schema,
                         edgeset_to_mask=edgeset_to_mask,
                         edgeset_timestamp_features=edgeset_timestamp_features or {})
