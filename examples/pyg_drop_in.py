"""One PyG training script, two loaders: PyG's NeighborLoader and vorl's.

The script is an ordinary PyG node classification loop over a
``HeteroData`` (the generated bibliographic graph: papers, authors,
institutions, fields of study, with reverse edges from ``ToUndirected``)
and a ``to_hetero(GraphSAGE)`` model. The loader is the only thing that
changes:

    from torch_geometric.loader import NeighborLoader   # PyG's
    from vorl.interop.pyg import NeighborLoader         # vorl's: same arguments

It trains with each loader that runs here (PyG's needs pyg-lib or
torch-sparse) and prints each epoch's loss and time.

    python examples/pyg_drop_in.py              # a minute or so on two cores
    python examples/pyg_drop_in.py --small      # seconds, for CI

Needs torch and torch_geometric (``pip install 'vorl[torch]'``).
"""

from __future__ import annotations

import argparse
import time
from typing import Any, Optional, Sequence

import torch
import torch.nn.functional as F
import torch_geometric.transforms as T
from torch_geometric.data import HeteroData
from torch_geometric.nn import GraphSAGE, to_hetero

from vorl.datasets import EDGE_SET_ENDS, NUM_LABELS, bibliographic_graph


def hetero_data(scale: float, feature_dim: int, seed: int) -> HeteroData:
    """The generated bibliographic graph as a PyG ``HeteroData``, reverse
    edge types added, 60% of the papers marked for training."""
    generated = bibliographic_graph(scale=scale, seed=seed, feature_dim=feature_dim)
    data = HeteroData()
    for name, count in generated.num_nodes.items():
        data[name].x = torch.from_numpy(generated.node_features[name])
    data["paper"].y = torch.from_numpy(generated.paper_label)
    generator = torch.Generator().manual_seed(seed)
    data["paper"].train_mask = torch.rand(data["paper"].num_nodes, generator=generator) < 0.6
    for name, (source, target) in EDGE_SET_ENDS.items():
        data[source, name, target].edge_index = torch.from_numpy(generated.adjacency[name])
    return T.ToUndirected()(data)


def pyg_loader_class() -> Optional[Any]:
    """PyG's NeighborLoader class, or None when it cannot sample here."""
    import torch_geometric.typing
    if not (torch_geometric.typing.WITH_PYG_LIB or torch_geometric.typing.WITH_TORCH_SPARSE):
        return None
    from torch_geometric.loader import NeighborLoader
    return NeighborLoader


def train(data: HeteroData, NeighborLoader: Any,
          args: argparse.Namespace) -> list[tuple[float, float]]:
    """The PyG training loop, unchanged whichever ``NeighborLoader`` it gets;
    (loss, seconds) of every epoch."""
    torch.manual_seed(args.seed)
    loader = NeighborLoader(data, num_neighbors=list(args.widths),
                            input_nodes=("paper", data["paper"].train_mask),
                            batch_size=args.batch_size, shuffle=True,
                            num_workers=args.num_workers)
    model = to_hetero(GraphSAGE((-1, -1), args.hidden, num_layers=len(args.widths),
                                out_channels=NUM_LABELS), data.metadata(), aggr="sum")
    with torch.no_grad():  # lazy layers take their sizes from a first batch
        batch = next(iter(loader))
        model(batch.x_dict, batch.edge_index_dict)
    optimizer = torch.optim.Adam(model.parameters(), lr=0.01)
    epochs = []
    for _ in range(args.epochs):
        start, total, count = time.perf_counter(), 0.0, 0
        for batch in loader:
            optimizer.zero_grad()
            batch_size = batch["paper"].batch_size
            out = model(batch.x_dict, batch.edge_index_dict)["paper"][:batch_size]
            loss = F.cross_entropy(out, batch["paper"].y[:batch_size])
            loss.backward()
            optimizer.step()
            total += loss.item() * batch_size
            count += batch_size
        epochs.append((total / count, time.perf_counter() - start))
    return epochs


def main(argv: Optional[Sequence[str]] = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scale", type=float, default=0.01, help="graph size (1 = 0.74M papers)")
    parser.add_argument("--epochs", type=int, default=3)
    parser.add_argument("--batch-size", type=int, default=512)
    parser.add_argument("--hidden", type=int, default=32)
    parser.add_argument("--feature-dim", type=int, default=16)
    parser.add_argument("--widths", type=int, nargs="+", default=(10, 5), help="hop widths")
    parser.add_argument("--num-workers", type=int, default=0)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--small", action="store_true", help="a tiny graph and one epoch")
    args = parser.parse_args(argv)
    if args.small:
        args.scale, args.epochs, args.batch_size, args.feature_dim = 0.002, 1, 64, 8
    data = hetero_data(args.scale, args.feature_dim, args.seed)
    print(f"{data['paper'].num_nodes} papers, {data.num_edges} edges, "
          f"{len(data.edge_types)} edge types")

    from vorl.interop.pyg import NeighborLoader as VorlNeighborLoader
    loaders = {"vorl": VorlNeighborLoader, "PyG": pyg_loader_class()}
    for name, loader_class in loaders.items():
        if loader_class is None:
            print(f"{name:>4}: its NeighborLoader needs pyg-lib or torch-sparse, which are not "
                  "installed here")
            continue
        for epoch, (loss, seconds) in enumerate(train(data, loader_class, args)):
            print(f"{name:>4}: epoch {epoch}  loss {loss:.4f}  {seconds:.2f} s")


if __name__ == "__main__":
    main()
