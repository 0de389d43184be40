"""The demonstration run by ``python -m vorl demo``.

Generates a bibliographic graph, builds a sampler with the standard 2-hop
plan, samples batches of seed papers with a progress bar and reports the
throughput, then shows each sampling operation once on a single seed: a
plain neighbourhood, a temporal one, one with a masked citation, a subgraph
and a row of hard negatives.
"""

from __future__ import annotations

import sys
import time
from typing import Iterator, Sequence, TypeVar

import numpy as np

from vorl import InMemoryGraph, create_sampler
from vorl.datasets import BibliographicGraph, bibliographic_graph

__all__ = ["run_demo", "count_edges", "BATCH_SIZE"]

#: Seeds per sampled batch.
BATCH_SIZE = 1024

_T = TypeVar("_T")


def count_edges(samples: Sequence[InMemoryGraph]) -> int:
    """Sampled edges over a list of sampled graphs."""
    return sum(edge_set.adjacency.shape[1] for sample in samples
               for edge_set in sample.edge_sets.values())


def run_demo(scale: float = 0.1, threads: int = 2, batches: int = 20, seed: int = 0) -> None:
    """Runs the demonstration and prints its report.

    Args:
        scale: Size of the generated graph relative to the full one (0.74M papers).
        threads: Worker threads of the samplers.
        batches: Number of batches of ``BATCH_SIZE`` seeds to sample.
        seed: Seed of the graph generator, the samplers and the seed draws.
    """
    start = time.perf_counter()
    data = bibliographic_graph(scale, seed)
    _heading(f"Graph (scale {scale}, generated in {time.perf_counter() - start:.2f} s)")
    for name, count in data.num_nodes.items():
        print(f"  node set {name:<16} {count:>12,} nodes")
    for name in data.adjacency:
        print(f"  edge set {name:<16} {data.num_edges(name):>12,} edges")

    graph, schema, plan = data.graph(), data.schema(), data.plan(hops=2)
    start = time.perf_counter()
    sampler = create_sampler(graph, plan, schema, num_threads=threads, seed=seed)
    build_seconds = time.perf_counter() - start

    rng = np.random.default_rng(seed)
    num_papers = data.num_nodes["paper"]
    elapsed, edges = 0.0, 0
    for _ in _progress(range(batches), "sampling"):
        seeds = rng.integers(0, num_papers, BATCH_SIZE, dtype=np.int64)
        start = time.perf_counter()
        samples = sampler.Sample(seeds)
        elapsed += time.perf_counter() - start
        edges += count_edges(samples)
    _heading(f"Sampling: 2 hops of widths 15, 10 over cites, writes (reversed), has_topic; "
             f"{threads} thread{'s' * (threads != 1)}")
    print(f"  index build        {build_seconds:10.3f} s")
    print(f"  seeds sampled      {batches * BATCH_SIZE:10,} in {batches} batches of {BATCH_SIZE}")
    print(f"  seeds per second   {batches * BATCH_SIZE / elapsed:10,.0f}")
    print(f"  edges per second   {edges / elapsed:10,.0f}  ({edges / (batches * BATCH_SIZE):.0f} per seed)")

    paper = _pick_paper(data)
    _heading(f"One neighbourhood of paper {paper}")
    _summarise(sampler.Sample(np.array([paper], dtype=np.int64))[0])

    _temporal_demo(data, graph, schema, threads, seed)
    _masked_demo(data, graph, schema, plan, threads, seed)

    subgraph_seeds = [paper, _pick_paper(data, 1), _pick_paper(data, 2)]
    _heading(f"Subgraph grown from papers {subgraph_seeds}")
    _summarise(sampler.SubGraph(subgraph_seeds))

    cites = sampler.EdgesetNameToEdgesetIdx("cites")
    negatives = sampler.RandomWalkNegativeSampling(
        np.array([paper], dtype=np.int64), cites, num_walks=200, num_negatives_per_seed=10)[0]
    cited = set(_neighbours(data, "cites", paper).tolist())
    _heading(f"Hard negatives for paper {paper} on cites (random walks along the plan)")
    print(f"  {negatives.tolist()}")
    print(f"  {sum(n not in cited for n in negatives.tolist())} of {len(negatives)} "
          f"are papers that {paper} does not cite")


def _progress(items: Sequence[_T], desc: str) -> Iterator[_T]:
    """Iterates over batches with a progress bar, or with plain progress lines
    where tqdm (the optional ``demo`` extra) is not installed."""
    try:
        from tqdm import tqdm
    except ImportError:
        return _plain_progress(items, desc)
    return iter(tqdm(items, desc=desc, unit="batch"))


def _plain_progress(items: Sequence[_T], desc: str) -> Iterator[_T]:
    """Yields `items`, writing a line to stderr (where tqdm draws its bar)
    after each tenth of them and after the last."""
    total = len(items)
    step = max(1, total // 10)
    for done, item in enumerate(items, 1):
        yield item
        if done % step == 0 or done == total:
            print(f"{desc}: {done}/{total} batches", file=sys.stderr, flush=True)


def _temporal_demo(data: BibliographicGraph, graph: InMemoryGraph, schema, threads: int,
                   seed: int) -> None:
    """Samples the papers citing a paper with and without the time bound."""
    plan = data.plan(hops=2, cited_by=True)
    citers = np.bincount(data.adjacency["cites"][1], minlength=data.num_nodes["paper"])
    # A much-cited paper whose citations mostly come later than itself.
    paper = int(np.argmax(citers))
    year = int(data.paper_year[paper])
    seeds = np.array([paper], dtype=np.int64)
    unbounded = create_sampler(graph, plan, schema, num_threads=threads, seed=seed).Sample(seeds)[0]
    temporal = create_sampler(graph, plan, schema, num_threads=threads, seed=seed,
                              edgeset_timestamp_features={"cites": "year"})
    bounded = temporal.Sample(seeds, seed_timestamps=np.array([year], dtype=np.int64))[0]
    _heading(f"Temporal sample of paper {paper} ({year}, cited {citers[paper]} times), "
             f"plan with 'cited by'")
    for label, sample in (("without time bound", unbounded), (f"edges up to {year}", bounded)):
        years = _citation_years(data, sample)
        print(f"  {label:<20} {sample.node_sets['paper'].num_nodes:4} papers, "
              f"{len(years):4} cites edges, latest citation year {years.max(initial=0)}")


def _citation_years(data: BibliographicGraph, sample: InMemoryGraph) -> np.ndarray:
    """Year of every cites edge of a sample (the citing paper's year)."""
    papers = sample.node_sets["paper"].features["#idx"]
    citing = papers[sample.edge_sets["cites"].adjacency[0]]
    return data.paper_year[citing]


def _masked_demo(data: BibliographicGraph, graph: InMemoryGraph, schema, plan, threads: int,
                 seed: int) -> None:
    """Masks one citation of a paper, as when it is the positive example of
    a link prediction task."""
    adjacency = data.adjacency["cites"]
    out_degree = np.bincount(adjacency[0], minlength=data.num_nodes["paper"])
    # A paper with a few citations, all of which a hop of width 15 takes.
    paper = int(np.flatnonzero((out_degree >= 3) & (out_degree <= 15))[0])
    edge = int(np.searchsorted(adjacency[0], paper))  # its first cites edge (edges sort by source)
    cited = int(adjacency[1, edge])
    sampler = create_sampler(graph, plan, schema, num_threads=threads, seed=seed,
                             edgeset_to_mask="cites")
    seeds = np.array([paper], dtype=np.int64)
    _heading(f"Masked sample of paper {paper}: cites edge {edge} ({paper} -> {cited}) masked")
    for label, mask in (("no mask", -1), (f"edge {edge} masked", edge)):
        sample = sampler.Sample(seeds, masked_edge_idxs=np.array([mask], dtype=np.int64))[0]
        papers = sample.node_sets["paper"].features["#idx"]
        from_seed = sample.edge_sets["cites"].adjacency
        direct = sorted(papers[from_seed[1, from_seed[0] == 0]].tolist())
        print(f"  {label:<20} papers cited by the seed: {direct}")


def _pick_paper(data: BibliographicGraph, rank: int = 0) -> int:
    """A paper with citations, for single-seed examples."""
    out_degree = np.bincount(data.adjacency["cites"][0], minlength=data.num_nodes["paper"])
    return int(np.flatnonzero(out_degree >= 5)[rank])


def _neighbours(data: BibliographicGraph, edge_set: str, node: int) -> np.ndarray:
    adjacency = data.adjacency[edge_set]
    lo, hi = np.searchsorted(adjacency[0], [node, node + 1])
    return adjacency[1, lo:hi]


def _summarise(sample: InMemoryGraph) -> None:
    for name, node_set in sample.node_sets.items():
        idx = node_set.features["#idx"]
        preview = ", ".join(map(str, idx[:6].tolist())) + (", ..." if len(idx) > 6 else "")
        print(f"  node set {name:<16} {node_set.num_nodes:5} nodes  [{preview}]")
    for name, edge_set in sample.edge_sets.items():
        print(f"  edge set {name:<16} {edge_set.adjacency.shape[1]:5} edges")


def _heading(text: str) -> None:
    print(f"\n{text}\n{'-' * min(len(text), 78)}")
