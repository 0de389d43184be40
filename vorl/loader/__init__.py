"""Loaders: from seeds to training batches.

* ``NodeLoader``: batches of seed nodes, sampled (and features gathered)
  side by side on background threads, each keyed by (loader seed, epoch,
  batch), while the training step runs.
* ``LinkLoader``: batches of supervision edges of one edge set, each
  endpoint's neighbourhood sampled without the edge itself, with negatives.
* ``FeatureGatherer`` / ``gather_rows``: node and edge features of sampled nodes and edges.
* ``SeedSchedule``: shuffled, resumable, per-rank batches of seeds.

Each piece is usable alone; the loaders compose them.
"""

from vorl.loader.base import BatchLoader, batch_key
from vorl.loader.features import FeatureGatherer, gather_rows
from vorl.loader.link_loader import (LinkBatch, LinkLoader, MixedNegatives, RandomWalkNegatives,
                                    UniformNegatives)
from vorl.loader.node_loader import NodeBatch, NodeLoader
from vorl.loader.prefetch import Prefetcher
from vorl.loader.schedule import SeedSchedule, distributed_rank

__all__ = [
    "BatchLoader", "batch_key", "FeatureGatherer", "gather_rows", "LinkBatch", "LinkLoader", "MixedNegatives",
    "RandomWalkNegatives", "UniformNegatives", "NodeBatch", "NodeLoader", "Prefetcher",
    "SeedSchedule", "distributed_rank",
]
