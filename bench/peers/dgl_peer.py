"""DGL adapter: dgl.sampling.sample_neighbors hop by hop on a heterograph.

Each relation of the job becomes an edge type walked outwards (edge_dir
"out"), so a frontier node draws up to the hop's width of its out-edges of
every relation, without replacement, as the plan does. Differences from a
per-seed sampler: DGL samples the batch as one frontier, so a node reached
from several seeds of the batch is expanded once, and the result is one
shared graph per hop rather than one neighbourhood per seed.
"""

from __future__ import annotations

import time

from peer_common import limit_threads, measure, run


def main(job: dict) -> dict:
    limit_threads(job["threads"])
    import dgl
    import torch
    torch.set_num_threads(job["threads"])

    start = time.perf_counter()
    data = {}
    for relation in job["relations"]:
        sources, targets = job["adjacency"][relation["edgeset"]]
        if relation["reversed"]:
            sources, targets = targets, sources
        data[(relation["from"], relation["name"], relation["to"])] = (
            torch.from_numpy(sources), torch.from_numpy(targets))
    used = {t for (src, _, dst) in data for t in (src, dst)}
    graph = dgl.heterograph(data, num_nodes_dict={t: job["num_nodes"][t] for t in used})
    graph = graph.formats("csr")
    graph.create_formats_()
    build_seconds = time.perf_counter() - start

    def sample_batch(seeds):
        frontier = {job["root"]: torch.from_numpy(seeds)}
        edges = 0
        for width in job["widths"]:
            fanout = {relation["name"]: width for relation in job["relations"]}
            hop = dgl.sampling.sample_neighbors(graph, frontier, fanout, edge_dir="out",
                                                replace=False)
            reached = {}
            for (_, name, dst) in hop.canonical_etypes:
                _, targets = hop.edges(etype=name)
                edges += len(targets)
                reached.setdefault(dst, []).append(targets)
            frontier = {t: torch.unique(torch.cat(parts)) for t, parts in reached.items()}
        return edges

    result = measure(job, sample_batch)
    result.update(index_build_s=build_seconds, version=f"dgl {dgl.__version__}, torch {torch.__version__}",
                  notes="one shared frontier per batch: nodes reached by several seeds are expanded once")
    return result


if __name__ == "__main__":
    run(main)
