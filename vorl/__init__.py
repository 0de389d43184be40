"""vorl: neighbourhood sampling of large heterogeneous in-memory graphs.

    from vorl import GraphSchema, NodeSetSpec, EdgeSetSpec, PlanNode, SamplingPlan
    from vorl import InMemoryGraph, InMemoryNodeSet, InMemoryEdgeSet, create_sampler

    root = PlanNode("paper")
    root.follow("writes", "author", hop_width=2, reversed=True)
    sampler = create_sampler(graph, SamplingPlan(root), schema, seed=7)
    samples = sampler.Sample([0, 1])

``create_sampler`` and the ``Sampler`` it returns check their inputs and
say what to fix in the terms of their arguments. The native entry points
(``CreateSampler``, ``BuildAdjacencyIndex`` and their classes) skip those
checks and keep their own messages; they stay importable from here and from
``vorl.src.sampling._in_memory_sampler_ext``.

Training input pipelines (loaders with prefetching, feature gathering,
negatives for link prediction) are in ``vorl.loader``; the hand-off to
PyTorch and PyTorch Geometric in ``vorl.interop`` (optional extra
``vorl[torch]``).
"""

from vorl.sampler import Sampler, create_sampler
from vorl.src.data.graph_schema import (EdgeSetSpec, FeatureFormat, FeatureSpec, GraphSchema,
                                        NodeSetSpec)
from vorl.src.data.in_memory_graph import InMemoryEdgeSet, InMemoryGraph, InMemoryNodeSet
from vorl.src.sampling.sampled_batch import BatchEdgeSet, BatchNodeSet, SampledBatch
from vorl.src.sampling._in_memory_sampler_ext import (AdjacencyIndex, BuildAdjacencyIndex,
                                                      CreateSampler)
from vorl.src.sampling.sampling_plan import PlanEdge, PlanNode, SamplingPlan
from vorl.sampler_file import load_sampler

__all__ = [
    "Sampler", "create_sampler", "load_sampler",
    "AdjacencyIndex", "BuildAdjacencyIndex", "CreateSampler",
    "EdgeSetSpec", "FeatureFormat", "FeatureSpec", "GraphSchema", "NodeSetSpec",
    "InMemoryEdgeSet", "InMemoryGraph", "InMemoryNodeSet",
    "BatchEdgeSet", "BatchNodeSet", "SampledBatch",
    "PlanEdge", "PlanNode", "SamplingPlan",
]


def __dir__() -> list[str]:
    # Importing the package binds its submodules (src, sampler, checks) as
    # attributes too; dir() shows the public API only.
    return sorted(__all__)
