"""PyG runner: torch_geometric.sampler.NeighborSampler on HeteroData.

PyG samples, for a frontier node of type B, the sources of its edges of
type (A, r, B). Each relation walked from X to Y is therefore stored as the
edge type (Y, name, X) with edge_index [Y nodes; X nodes]. Sampling is
without replacement with the plan's per-hop widths. Without pyg-lib PyG
cannot sample each seed apart (disjoint=True), so the batch is one shared
neighbourhood and a node reached by several seeds is expanded once.
"""

from __future__ import annotations

import time

import numpy as np

from peer_common import BatchSampler, serve


def setup(job: dict):
    import torch
    torch.set_num_threads(max(job["threads"], 1))
    import torch_sparse  # noqa: F401  (PyG's CPU sampler; ImportError means not available)
    import torch_geometric
    from torch_geometric.data import HeteroData
    from torch_geometric.sampler import NeighborSampler, NodeSamplerInput

    start = time.perf_counter()
    data = HeteroData()
    for name, count in job["num_nodes"].items():
        data[name].num_nodes = count
    num_neighbors = {}
    for relation in job["relations"]:
        sources, targets = job["adjacency"][relation["edgeset"]]
        if relation["reversed"]:
            sources, targets = targets, sources
        edge_type = (relation["to"], relation["name"], relation["from"])
        data[edge_type].edge_index = torch.from_numpy(np.stack([targets, sources]))
        num_neighbors[edge_type] = list(job["widths"])
    sampler = NeighborSampler(data, num_neighbors=num_neighbors, replace=False)
    build_seconds = time.perf_counter() - start

    def sample(seeds):
        return sampler.sample_from_nodes(
            NodeSamplerInput(input_id=None, node=torch.from_numpy(seeds), input_type=job["root"]))

    facts = {"build_s": build_seconds,
             "version": f"torch_geometric {torch_geometric.__version__}, "
                        f"torch_sparse {torch_sparse.__version__}, torch {torch.__version__}"}
    return facts, {"neighbor_sampler": BatchSampler(
        sample, lambda out: sum(int(row.numel()) for row in out.row.values()))}


if __name__ == "__main__":
    serve(setup)
