"""The node classification example (node_classification.py) trained by
several processes with DistributedDataParallel, on CPU (gloo).

    torchrun --standalone --nproc_per_node=2 examples/distributed_training.py --small

Rank 0 builds the sampler once and saves it (``--sampler-file``, by
default in a temporary directory); after a barrier every rank loads that
file with ``vorl.load_sampler``, so the processes of a machine map the same
pages of the page cache instead of each holding its own copy of the
indexes. ``--prebuilt`` skips the build and loads a file already at
``--sampler-file`` on every machine (written beforehand with
``--build-only``, which needs no torchrun).

Features and labels are not in the sampler file: every rank generates the
same graph from the same arguments (the generator is deterministic) and
gathers features from its own copy. That keeps the example short; the
graph's features are therefore held once per process.

Each rank's loaders read rank and world size from the process group and
take a disjoint shard of every epoch: global batch j goes to rank
j % world_size. The training loader drops the seeds that do not fill a
batch on every rank (``drop_last``), so all ranks take as many steps and
DistributedDataParallel's gradient averaging stays in step. Evaluation
keeps every test seed (shards then differ by at most one batch) and runs
the unwrapped model, which makes no collective calls; the ranks' sums are
added up once per epoch.

Rank 0 prints the loss of every epoch (over all ranks) and, last, one line
``result: {...}`` of JSON: the mean training loss of the first and last
epochs, the final test accuracy, the world size, the training batches per
rank and epoch, the batch size and the number of training seeds.
"""

from __future__ import annotations

import argparse
import dataclasses
import json
import os
import pathlib
import shutil
import sys
import tempfile
import time
from typing import Optional, Sequence

import torch
import torch.distributed as dist
from torch.nn.parallel import DistributedDataParallel

import vorl

# The single-process example lives beside this file; its directory is not on
# sys.path when Python runs with -P / PYTHONSAFEPATH.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import node_classification as example  # noqa: E402


def parse_args(argv: Optional[Sequence[str]] = None) -> argparse.Namespace:
    parser = example.argument_parser(__doc__.split("\n\n")[0])
    parser.add_argument("--sampler-file", type=pathlib.Path, default=None,
                        help="where rank 0 saves the sampler and every rank loads it "
                             "(default: a temporary directory, for a single machine)")
    parser.add_argument("--prebuilt", action="store_true",
                        help="load --sampler-file as it is on every machine; nothing is built")
    parser.add_argument("--build-only", action="store_true",
                        help="only write --sampler-file (no torchrun needed)")
    args = parser.parse_args(argv)
    if args.small:
        # A few epochs, so that the loss has room to fall.
        vars(args).update(example.SMALL, epochs=3)
    if args.epochs < 1:
        parser.error("--epochs must be at least 1")
    if (args.prebuilt or args.build_only) and args.sampler_file is None:
        parser.error("--prebuilt and --build-only need --sampler-file")
    return args


def all_ranks_sum(*values: float) -> list[float]:
    """Each value summed over the ranks (a collective: every rank calls it)."""
    totals = torch.tensor(values, dtype=torch.float64)
    dist.all_reduce(totals)
    return totals.tolist()


def sampler_path(args: argparse.Namespace, rank: int) -> tuple[pathlib.Path, Optional[str]]:
    """The sampler file every rank loads, and the temporary directory that
    rank 0 made for it (None if ``--sampler-file`` names it)."""
    if args.sampler_file is not None:
        return args.sampler_file, None
    folder = [tempfile.mkdtemp(prefix="vorl-ddp-") if rank == 0 else None]
    dist.broadcast_object_list(folder, src=0)
    return pathlib.Path(folder[0]) / "graph.sampler", folder[0] if rank == 0 else None


def main(argv: Optional[Sequence[str]] = None) -> Optional[dict[str, float]]:
    args = parse_args(argv)
    start = time.perf_counter()
    if args.build_only:
        example.build_sampler(example.generate_graph(args), args).save(args.sampler_file)
        print(f"sampler saved to {args.sampler_file}")
        return None
    if "RANK" not in os.environ:
        sys.exit(f"run under torchrun, e.g. torchrun --standalone --nproc_per_node=2 {sys.argv[0]}")

    dist.init_process_group("gloo")
    data = example.generate_graph(args)
    rank, world_size = dist.get_rank(), dist.get_world_size()
    path, temporary = sampler_path(args, rank)
    if rank == 0 and not args.prebuilt:
        example.build_sampler(data, args).save(path)
    dist.barrier()  # the file is complete before any rank maps it
    # One sampling thread per rank; each rank draws its own samples.
    sampler = vorl.load_sampler(path, num_threads=1, seed=args.seed + rank)

    setup = example.build(args, data=data, sampler=sampler, drop_last=True)
    # The convolutions of the last layer into node types other than papers
    # do not reach the loss: their parameters get no gradient.
    training = dataclasses.replace(
        setup, model=DistributedDataParallel(setup.model, find_unused_parameters=True))
    if rank == 0:
        print(f"{world_size} ranks, {len(setup.train_loader)} training batches per rank and "
              f"epoch; most frequent class: {setup.majority:.1%} of test papers (chance)",
              flush=True)

    history = []
    for epoch in range(1, args.epochs + 1):
        loss, count = all_ranks_sum(*example.train_totals(training, progress=rank == 0))
        test_loss, correct, test_count = all_ranks_sum(
            *example.evaluate_totals(setup, setup.test_loader, progress=rank == 0))
        history.append({"loss": loss / count, "test_loss": test_loss / test_count,
                        "test_accuracy": correct / test_count})
        if rank == 0:
            print(f"epoch {epoch}: train loss {loss / count:.3f}, test loss "
                  f"{test_loss / test_count:.3f}, test accuracy {correct / test_count:.1%} "
                  f"({time.perf_counter() - start:.0f} s)", flush=True)

    result = {"first_loss": history[0]["loss"], "last_loss": history[-1]["loss"],
              "test_accuracy": history[-1]["test_accuracy"], "world_size": world_size,
              "batches_per_rank": len(setup.train_loader), "batch_size": args.batch_size,
              "train_seeds": len(setup.train_loader.seeds)}
    if rank == 0:
        print("result: " + json.dumps(result), flush=True)
    setup.train_loader.close()
    setup.test_loader.close()
    dist.barrier()  # every rank is done with the file
    if temporary is not None:
        shutil.rmtree(temporary)
    dist.destroy_process_group()
    return result


if __name__ == "__main__":
    main(sys.argv[1:])
