"""Link prediction on the citations of the generated bibliographic graph,
fed by vorl's LinkLoader: training with uniform negatives, with a mix of
hard and uniform ones, and with hard ones only.

Every supervision edge is kept out of the neighbourhoods sampled for it:
masked (the default: the sampler masks the edge for its own seeds), or
time-bounded (``--exclude time``: seeds see only citations older than the
edge, and the newest citations are the test set). One model is trained per
kind of training negatives: uniform, mixed (``--hard-ratio`` of the
``--negatives`` per citation are hard, the rest uniform) and hard (papers
that random walks from the citing paper reach often). Each then ranks every
test citation against uniform and against hard negatives; the table reports
the mean reciprocal rank (MRR) of the cited paper. Whether hard negatives
help depends on the graph and the training length: compare the rows on
your own graph before choosing.

    python examples/link_prediction.py            # two to three minutes on two cores
    python examples/link_prediction.py --small    # a few seconds, for CI

Needs torch, torch_geometric and tqdm (``pip install 'vorl[torch,demo]'``).
"""

from __future__ import annotations

import argparse
import sys
import time
from typing import Any, Optional, Sequence

import numpy as np
import torch
import torch.nn.functional as F
import torch_geometric.transforms as T
from torch_geometric.nn import HeteroConv, Linear, SAGEConv
from tqdm import tqdm

import vorl
from vorl.datasets import LAST_YEAR, bibliographic_graph
from vorl.loader import (FeatureGatherer, LinkBatch, LinkLoader, MixedNegatives,
                         RandomWalkNegatives, UniformNegatives)


def parse_args(argv: Optional[Sequence[str]] = None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scale", type=float, default=0.01, help="graph size (1 = 0.74M papers)")
    parser.add_argument("--exclude", choices=("mask", "time"), default="mask",
                        help="how a supervision edge is kept out of its neighbourhoods")
    parser.add_argument("--epochs", type=int, default=2)
    parser.add_argument("--batch-size", type=int, default=64)
    parser.add_argument("--negatives", type=int, default=3, help="negatives per training edge")
    parser.add_argument("--hard-ratio", type=float, default=1 / 3,
                        help="share of the negatives that are hard in the mixed training")
    parser.add_argument("--test-negatives", type=int, default=9,
                        help="negatives each test edge is ranked against")
    parser.add_argument("--train-edges", type=int, default=4000)
    parser.add_argument("--test-edges", type=int, default=500)
    parser.add_argument("--hidden", type=int, default=32)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--small", action="store_true", help="a tiny graph and one epoch (CI)")
    args = parser.parse_args(argv)
    if not 0 <= args.hard_ratio <= 1:
        parser.error(f"--hard-ratio {args.hard_ratio} must lie in 0 .. 1")
    if args.small:
        args.scale, args.epochs, args.train_edges, args.test_edges = 0.002, 1, 256, 64
    return args


class LinkModel(torch.nn.Module):
    """Two GraphSAGE layers over every edge type give papers' embeddings
    (summing over neighbours, so that how often a paper is cited shows); an
    MLP scores a (citing, cited) pair from the two embeddings."""

    def __init__(self, edge_types: Sequence[tuple[str, str, str]], hidden: int) -> None:
        super().__init__()
        self.convs = torch.nn.ModuleList(
            HeteroConv({edge_type: SAGEConv((-1, -1), hidden, aggr="sum")
                        for edge_type in edge_types}, aggr="sum")
            for _ in range(2))
        self.score = torch.nn.Sequential(Linear(2 * hidden, hidden), torch.nn.ReLU(),
                                         Linear(hidden, 1))

    def forward(self, data: Any, pairs: torch.Tensor) -> torch.Tensor:
        x = data.x_dict
        for conv in self.convs:
            x = {node_type: F.relu(h) for node_type, h in conv(x, data.edge_index_dict).items()}
        papers = x["paper"]
        return self.score(torch.cat([papers[pairs[0]], papers[pairs[1]]], dim=1)).squeeze(1)


_UNDIRECTED = T.ToUndirected()


def to_training_input(batch: LinkBatch) -> tuple[Any, torch.Tensor, torch.Tensor]:
    """The loader's transform (background thread): undirected HeteroData
    with the papers' year as one more input column, the pairs to score
    (positives, then each source's negatives) and their labels."""
    data = batch.to_pyg()
    papers = data["paper"]
    papers.x = torch.cat([papers.x, (papers.year.float()[:, None] - 2000) / 20], dim=1)
    del papers.year
    data = _UNDIRECTED(data)
    store = data["paper", "cites", "paper"]
    return data, store.edge_label_index, store.edge_label


def make_loader(sampler: Any, graph: Any, edge_idxs: np.ndarray, negatives: Any, args: Any,
                edge_times: Optional[np.ndarray], shuffle: bool) -> LinkLoader:
    exclusion = {"mask_edges": True} if edge_times is None else {"edge_times": edge_times}
    features = FeatureGatherer.from_graph(graph, {name: ["x"] for name in graph.node_sets}
                                          | {"paper": ["x", "year"]})
    return LinkLoader(sampler, graph, "cites", edge_idxs=edge_idxs, negatives=negatives,
                      batch_size=args.batch_size, shuffle=shuffle, seed=args.seed,
                      features=features, transform=to_training_input, **exclusion)


def train(loader: LinkLoader, args: Any, progress: bool = True) -> tuple[LinkModel, list[float]]:
    """A new model trained for ``args.epochs`` epochs; and the mean loss of
    each epoch."""
    torch.manual_seed(args.seed)
    model = None
    losses = []
    for _ in range(args.epochs):
        total, count = 0.0, 0
        for data, pairs, labels in tqdm(loader, desc="train", leave=False, disable=not progress):
            if model is None:
                model = LinkModel(data.edge_types, args.hidden)
                with torch.no_grad():
                    model(data, pairs)  # sizes the lazy layers
                optimizer = torch.optim.Adam(model.parameters(), lr=0.005)
            optimizer.zero_grad()
            loss = F.binary_cross_entropy_with_logits(model(data, pairs), labels)
            loss.backward()
            optimizer.step()
            total += loss.item() * len(labels)
            count += len(labels)
        losses.append(total / max(count, 1))
    return model, losses


@torch.no_grad()
def mean_reciprocal_rank(model: LinkModel, loader: LinkLoader, progress: bool = True) -> float:
    """MRR of each positive among its source's negatives (ties count against it)."""
    model.eval()
    reciprocal = []
    for data, pairs, labels in tqdm(loader, desc="test", leave=False, disable=not progress):
        scores = model(data, pairs)
        num_edges = int(labels.sum())
        positive = scores[:num_edges]
        negative = scores[num_edges:].view(num_edges, -1)
        rank = 1 + (negative >= positive[:, None]).sum(dim=1)
        reciprocal.append(1.0 / rank.double())
    model.train()
    return float(torch.cat(reciprocal).mean())


def split_edges(data: Any, args: Any) -> tuple[np.ndarray, np.ndarray]:
    """Training and test citations: at random, or the newest for test."""
    rng = np.random.default_rng(args.seed)
    num_edges = data.num_edges("cites")
    if args.exclude == "time":
        newest = data.cites_year >= LAST_YEAR - 1
        train, test = np.flatnonzero(~newest), np.flatnonzero(newest)
    else:
        order = rng.permutation(num_edges)
        train, test = order[:num_edges // 10 * 9], order[num_edges // 10 * 9:]
    return (np.sort(rng.choice(train, min(args.train_edges, len(train)), replace=False)),
            np.sort(rng.choice(test, min(args.test_edges, len(test)), replace=False)))


def main(argv: Optional[Sequence[str]] = None) -> dict[str, dict[str, float]]:
    args = parse_args(argv)
    start = time.perf_counter()
    data = bibliographic_graph(scale=args.scale, seed=args.seed, feature_dim=16)
    graph = data.graph()
    plan = data.plan(hops=2, widths=(6, 3), cited_by=True)
    if args.exclude == "time":
        sampler = vorl.create_sampler(graph, plan, data.schema(), seed=args.seed, num_threads=1,
                                      edgeset_timestamp_features={"cites": "year"})
        edge_times = data.cites_year
    else:
        sampler = vorl.create_sampler(graph, plan, data.schema(), seed=args.seed, num_threads=1,
                                      edgeset_to_mask="cites")
        edge_times = None
    train_edges, test_edges = split_edges(data, args)
    num_hard = round(args.hard_ratio * args.negatives)
    training = {"uniform": UniformNegatives(args.negatives),
                f"mixed {num_hard}+{args.negatives - num_hard}": MixedNegatives(
                    RandomWalkNegatives(num_hard), UniformNegatives(args.negatives - num_hard)),
                "hard": RandomWalkNegatives(args.negatives)}
    testing = {"uniform": UniformNegatives(args.test_negatives),
               "hard": RandomWalkNegatives(args.test_negatives)}
    print(f"{len(train_edges)} training and {len(test_edges)} test citations, "
          f"{args.exclude} exclusion", flush=True)
    results = {}
    for trained_with, negatives in training.items():
        loader = make_loader(sampler, graph, train_edges, negatives, args, edge_times,
                             shuffle=True)
        model, losses = train(loader, args)
        results[trained_with] = {"loss": losses[-1]}
        for tested_with, test_negatives in testing.items():
            test_loader = make_loader(sampler, graph, test_edges, test_negatives, args,
                                      edge_times, shuffle=False)
            results[trained_with][tested_with] = mean_reciprocal_rank(model, test_loader)
        print(f"trained with {trained_with} negatives: final loss {losses[-1]:.3f} "
              f"({time.perf_counter() - start:.0f} s)", flush=True)
    print(f"\nMRR of the cited paper among {args.test_negatives} negatives "
          f"(random ranking: {np.mean(1 / np.arange(1, args.test_negatives + 2)):.3f})")
    print(f"{'trained with':>14} {'uniform test':>13} {'hard test':>10}")
    for trained_with, row in results.items():
        print(f"{trained_with:>14} {row['uniform']:>13.3f} {row['hard']:>10.3f}")
    return results


if __name__ == "__main__":
    main(sys.argv[1:])
