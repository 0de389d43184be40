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
from vorl.datasets import NUM_LABELS, bibliographic_graph
from vorl.loader import FeatureGatherer, NodeBatch, NodeLoader


def parse_args(argv: Optional[Sequence[str]] = None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scale", type=float, default=0.02, help="graph size (1 = 0.74M papers)")
    parser.add_argument("--epochs", type=int, default=5)
    parser.add_argument("--batch-size", type=int, default=128)
    parser.add_argument("--hidden", type=int, default=32)
    parser.add_argument("--feature-dim", type=int, default=16)
    parser.add_argument("--widths", type=int, nargs=2, default=(10, 5), help="hop widths")
    parser.add_argument("--shared", action="store_true",
                        help="sample each batch as one shared neighbourhood")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--small", action="store_true", help="a tiny graph and one epoch (CI)")
    args = parser.parse_args(argv)
    if args.small:
        args.scale, args.epochs, args.batch_size, args.feature_dim = 0.002, 1, 64, 8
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


def build(args: argparse.Namespace) -> Setup:
    """The graph, its sampler, the two loaders and the model."""
    data = bibliographic_graph(scale=args.scale, seed=args.seed, feature_dim=args.feature_dim)
    graph = data.graph()
    # One sampling thread: the other core trains.
    sampler = vorl.create_sampler(graph, data.plan(hops=2, widths=args.widths), data.schema(),
                                  seed=args.seed, num_threads=1)
    papers = np.random.default_rng(args.seed).permutation(data.num_nodes["paper"])
    split = int(0.8 * len(papers))
    common = dict(batch_size=args.batch_size, shared=args.shared, transform=to_training_input,
                  features=FeatureGatherer.from_graph(graph, {name: ["x"] for name in graph.node_sets}
                                                      | {"paper": ["x", "label"]}))
    train_loader = NodeLoader(sampler, "paper", papers[:split], shuffle=True, seed=args.seed,
                              **common)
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


def train_epoch(setup: Setup, progress: bool = True) -> float:
    """One epoch; returns the mean training loss."""
    setup.model.train()
    total, count = 0.0, 0
    for data, labels in tqdm(setup.train_loader, desc="train", leave=False, disable=not progress):
        setup.optimizer.zero_grad()
        loss = F.cross_entropy(setup.model(data), labels)
        loss.backward()
        setup.optimizer.step()
        total += loss.item() * len(labels)
        count += len(labels)
    return total / max(count, 1)


@torch.no_grad()
def evaluate(setup: Setup, loader: NodeLoader, progress: bool = True) -> tuple[float, float]:
    """Mean loss and accuracy over one epoch of ``loader``."""
    setup.model.eval()
    loss, correct, count = 0.0, 0, 0
    for data, labels in tqdm(loader, desc="eval", leave=False, disable=not progress):
        logits = setup.model(data)
        loss += float(F.cross_entropy(logits, labels, reduction="sum"))
        correct += int((logits.argmax(dim=1) == labels).sum())
        count += len(labels)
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
