"""Node classification with a heterogeneous GraphSAGE (PyTorch Geometric) on
the generated bibliographic graph, fed by vorl's NodeLoader.

Each paper's label is the discipline most of its fields of study belong to
(see ``vorl.datasets.bibliographic_graph``): a paper's own features barely
show it, its fields' features do, so the model has to learn to read its
neighbourhood. Sampling, feature gathering and the hand-off to PyG run on
the loader's background thread while the model trains.

    python examples/node_classification.py            # a minute or two on two cores
    python examples/node_classification.py --small    # a few seconds, for CI

Needs torch, torch_geometric and tqdm (``pip install 'vorl[torch,demo]'``).
"""

from __future__ import annotations

import argparse
import dataclasses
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
from vorl.datasets import NUM_LABELS, BibliographicGraph, bibliographic_graph
from vorl.loader import FeatureGatherer, NodeBatch, NodeLoader


# What --small sets: a graph of about 1,500 papers, for CI.
SMALL = dict(scale=0.002, epochs=1, batch_size=64, feature_dim=8)


def argument_parser(description: str = __doc__.split("\n\n")[0]) -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--scale", type=float, default=0.02, help="graph size (1 = 0.74M papers)")
    parser.add_argument("--epochs", type=int, default=5)
    parser.add_argument("--batch-size", type=int, default=128)
    parser.add_argument("--hidden", type=int, default=32)
    parser.add_argument("--feature-dim", type=int, default=16)
    parser.add_argument("--widths", type=int, nargs=2, default=(10, 5), help="hop widths")
    parser.add_argument("--shared", action="store_true",
                        help="sample each batch as one shared neighbourhood")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--small", action="store_true", help="a tiny graph and few epochs (CI)")
    return parser


def parse_args(argv: Optional[Sequence[str]] = None) -> argparse.Namespace:
    args = argument_parser().parse_args(argv)
    if args.small:
        vars(args).update(SMALL)
    return args


@dataclasses.dataclass
class Setup:
    train_loader: NodeLoader
    test_loader: NodeLoader
    model: torch.nn.Module
    optimizer: torch.optim.Optimizer
    majority: float


# Every edge set also in reverse, so that messages reach the seed papers
# from their fields of study and authors, and cited papers reach citing ones.
_UNDIRECTED = T.ToUndirected()


def to_training_input(batch: NodeBatch) -> tuple[Any, torch.Tensor]:
    """The loader's transform, run on its background thread: the batch as
    undirected HeteroData, and the seeds' labels."""
    data = _UNDIRECTED(batch.to_pyg())
    seeds = data["paper"].seed_index
    return data, data["paper"].label[seeds]


class HeteroSAGE(torch.nn.Module):
    """GraphSAGE layers over every edge type, then a linear classifier of
    papers."""

    def __init__(self, edge_types: Sequence[tuple[str, str, str]], hidden: int, num_classes: int,
                 num_layers: int = 2) -> None:
        super().__init__()
        self.convs = torch.nn.ModuleList(
            HeteroConv({edge_type: SAGEConv((-1, -1), hidden) for edge_type in edge_types},
                       aggr="sum")
            for _ in range(num_layers))
        self.classify = Linear(hidden, num_classes)

    def forward(self, data: Any) -> torch.Tensor:
        x = data.x_dict
        for conv in self.convs:
            x = {node_type: F.relu(h) for node_type, h in conv(x, data.edge_index_dict).items()}
        return self.classify(x["paper"][data["paper"].seed_index])


def generate_graph(args: argparse.Namespace) -> BibliographicGraph:
    """The generated graph with its features and labels (the same for the
    same arguments)."""
    return bibliographic_graph(scale=args.scale, seed=args.seed, feature_dim=args.feature_dim)


def build_sampler(data: BibliographicGraph, args: argparse.Namespace) -> vorl.Sampler:
    """The sampler of 2-hop neighbourhoods of papers."""
    # One sampling thread: the other core trains.
    return vorl.create_sampler(data.graph(), data.plan(hops=2, widths=args.widths), data.schema(),
                               seed=args.seed, num_threads=1)


def build(args: argparse.Namespace, data: Optional[BibliographicGraph] = None,
          sampler: Optional[vorl.Sampler] = None, drop_last: bool = False) -> Setup:
    """The two loaders and the model; the graph and its sampler too unless
    given (``sampler`` must have been built from ``data``). ``drop_last``
    makes the training loader hand out full batches only (as many on every
    rank when the loaders are sharded)."""
    data = generate_graph(args) if data is None else data
    sampler = build_sampler(data, args) if sampler is None else sampler
    graph = data.graph()
    papers = np.random.default_rng(args.seed).permutation(data.num_nodes["paper"])
    split = int(0.8 * len(papers))
    common = dict(batch_size=args.batch_size, shared=args.shared, transform=to_training_input,
                  features=FeatureGatherer.from_graph(graph, {name: ["x"] for name in graph.node_sets}
                                                      | {"paper": ["x", "label"]}))
    train_loader = NodeLoader(sampler, "paper", papers[:split], shuffle=True, seed=args.seed,
                              drop_last=drop_last, **common)
    test_loader = NodeLoader(sampler, "paper", np.sort(papers[split:]), **common)
    torch.manual_seed(args.seed)
    first, _ = next(iter(test_loader))
    model = HeteroSAGE(first.edge_types, args.hidden, NUM_LABELS)
    with torch.no_grad():
        model(first)  # sizes the lazy layers
    test_loader.set_epoch(0)
    majority = np.bincount(data.paper_label[papers[split:]]).max() / (len(papers) - split)
    return Setup(train_loader, test_loader, model, torch.optim.Adam(model.parameters(), lr=0.01),
                 float(majority))


def train_totals(setup: Setup, progress: bool = True) -> tuple[float, int]:
    """One epoch; returns the training loss summed over the seeds, and the
    number of seeds."""
    setup.model.train()
    total, count = 0.0, 0
    for data, labels in tqdm(setup.train_loader, desc="train", leave=False, disable=not progress):
        setup.optimizer.zero_grad()
        loss = F.cross_entropy(setup.model(data), labels)
        loss.backward()
        setup.optimizer.step()
        total += loss.item() * len(labels)
        count += len(labels)
    return total, count


def train_epoch(setup: Setup, progress: bool = True) -> float:
    """One epoch; returns the mean training loss."""
    total, count = train_totals(setup, progress)
    return total / max(count, 1)


@torch.no_grad()
def evaluate_totals(setup: Setup, loader: NodeLoader,
                    progress: bool = True) -> tuple[float, int, int]:
    """Summed loss, correct predictions and seeds over one epoch of
    ``loader``."""
    setup.model.eval()
    loss, correct, count = 0.0, 0, 0
    for data, labels in tqdm(loader, desc="eval", leave=False, disable=not progress):
        logits = setup.model(data)
        loss += float(F.cross_entropy(logits, labels, reduction="sum"))
        correct += int((logits.argmax(dim=1) == labels).sum())
        count += len(labels)
    return loss, correct, count


def evaluate(setup: Setup, loader: NodeLoader, progress: bool = True) -> tuple[float, float]:
    """Mean loss and accuracy over one epoch of ``loader``."""
    loss, correct, count = evaluate_totals(setup, loader, progress)
    return loss / max(count, 1), correct / max(count, 1)


def main(argv: Optional[Sequence[str]] = None) -> list[dict[str, float]]:
    args = parse_args(argv)
    start = time.perf_counter()
    setup = build(args)
    print(f"{len(setup.train_loader)} training batches per epoch; most frequent class: "
          f"{setup.majority:.1%} of test papers (chance)", flush=True)
    history = []
    for epoch in range(1, args.epochs + 1):
        loss = train_epoch(setup)
        test_loss, accuracy = evaluate(setup, setup.test_loader)
        history.append({"loss": loss, "test_loss": test_loss, "test_accuracy": accuracy})
        print(f"epoch {epoch}: train loss {loss:.3f}, test loss {test_loss:.3f}, "
              f"test accuracy {accuracy:.1%} ({time.perf_counter() - start:.0f} s)", flush=True)
    return history


if __name__ == "__main__":
    main(sys.argv[1:])
