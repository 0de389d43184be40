"""DGL runner: two samplers over one heterograph (three with weights).

- "neighbors": ``dgl.sampling.sample_neighbors`` hop by hop; the next hop's
  frontier is the distinct nodes reached (``torch.unique`` per node type).
  The result is the raw sampled edges of every hop, in global node ids.
- "blocks": ``dgl.dataloading.MultiLayerNeighborSampler.sample_blocks``,
  what a DGL training loop calls: per hop ``sample_neighbors`` plus
  ``to_block``, which relabels the hop into a message-flow graph. The next
  hop expands all of a block's source nodes, the previous hop's included.
- "neighbors_weighted", when the job has weights (a weighted run):
  "neighbors" with ``prob=`` the edges' weights.

A relation walked from node set X to node set Y is stored as the edge type
(Y, name, X): edges point from the neighbour to the node it was drawn for,
the direction messages flow in, and both samplers draw in-edges (DGL's
default), up to the hop's width per relation, without replacement. Either
way the batch is one shared frontier: a node reached from several seeds is
expanded once per hop.
"""

from __future__ import annotations

import time

from peer_common import BatchSampler, serve


def setup(job: dict):
    import dgl
    import torch
    torch.set_num_threads(max(job["threads"], 1))

    start = time.perf_counter()
    data = {}
    for relation in job["relations"]:
        sources, targets = job["adjacency"][relation["edgeset"]]
        walked_from, reached = (targets, sources) if relation["reversed"] else (sources, targets)
        data[(relation["to"], relation["name"], relation["from"])] = (
            torch.from_numpy(reached), torch.from_numpy(walked_from))
    used = {t for (src, _, dst) in data for t in (src, dst)}
    graph = dgl.heterograph(data, num_nodes_dict={t: job["num_nodes"][t] for t in used})
    if "weights" in job:
        # Edges are in column order, so each relation takes its edge set's
        # weights as they are.
        for relation in job["relations"]:
            etype = (relation["to"], relation["name"], relation["from"])
            graph.edges[etype].data["w"] = torch.from_numpy(
                job["weights"][relation["edgeset"]].astype("float32"))
    graph = graph.formats("csc")
    graph.create_formats_()
    build_seconds = time.perf_counter() - start

    fanouts = [{relation["name"]: width for relation in job["relations"]}
               for width in job["widths"]]
    root = job["root"]

    def sample_hops(seeds, prob=None):
        frontier = {root: torch.from_numpy(seeds)}
        hops = []
        for depth, fanout in enumerate(fanouts):
            hop = dgl.sampling.sample_neighbors(graph, frontier, fanout, edge_dir="in",
                                                replace=False, prob=prob)
            hops.append(hop)
            if depth + 1 == len(fanouts):
                break
            reached = {}
            for etype in hop.canonical_etypes:
                neighbours, _ = hop.edges(etype=etype)
                reached.setdefault(etype[0], []).append(neighbours)
            frontier = {t: torch.unique(torch.cat(parts)) for t, parts in reached.items()}
        return hops

    # The block sampler lists fanouts from the input layer inwards: the last
    # one is drawn first, from the seeds.
    block_sampler = dgl.dataloading.MultiLayerNeighborSampler(list(reversed(fanouts)))

    def sample_blocks(seeds):
        return block_sampler.sample_blocks(graph, {root: torch.from_numpy(seeds)})

    samplers = {
        "neighbors": BatchSampler(sample_hops, lambda hops: sum(h.num_edges() for h in hops)),
        "blocks": BatchSampler(sample_blocks,
                               lambda result: sum(block.num_edges() for block in result[2])),
    }
    if "weights" in job:
        samplers["neighbors_weighted"] = BatchSampler(
            lambda seeds: sample_hops(seeds, prob="w"), lambda hops: sum(h.num_edges() for h in hops))
    facts = {"build_s": build_seconds, "version": f"dgl {dgl.__version__}, torch {torch.__version__}"}
    return facts, samplers


if __name__ == "__main__":
    serve(setup)
