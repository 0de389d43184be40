"""Command line: ``python -m vorl demo`` and ``python -m vorl bench``."""

from __future__ import annotations

import argparse
import sys
from pathlib import Path
from typing import Optional, Sequence

# The benchmark harness is not part of the installed package: it lives in
# bench/ of a source checkout, beside this package's folder.
_CHECKOUT = Path(__file__).resolve().parent.parent
_HARNESS = _CHECKOUT / "bench" / "bench_peers.py"


def main(argv: Optional[Sequence[str]] = None) -> None:
    parser = argparse.ArgumentParser(prog="python -m vorl")
    commands = parser.add_subparsers(dest="command", required=True)

    demo = commands.add_parser("demo", help="sample a generated graph and show every operation")
    demo.add_argument("--scale", type=float, default=0.1,
                      help="graph size relative to the full graph of 0.74M papers (default 0.1)")
    demo.add_argument("--threads", type=int, default=2, help="sampler worker threads (default 2)")
    demo.add_argument("--batches", type=int, default=20,
                      help="batches of 1024 seeds to sample (default 20)")
    demo.add_argument("--seed", type=int, default=0, help="seed of everything random (default 0)")

    commands.add_parser(
        "bench", add_help=False,
        help="compare vorl's samplers with DGL's and PyG's (from a source checkout; "
             "'python -m vorl bench --help' lists its options)")

    args, rest = parser.parse_known_args(argv)
    if args.command == "bench":
        _run_bench_of_checkout(rest)
        return
    if rest:
        parser.error(f"unrecognized arguments: {' '.join(rest)}")
    if args.command == "demo":
        from vorl.demo import run_demo
        run_demo(scale=args.scale, threads=args.threads, batches=args.batches, seed=args.seed)


def _run_bench_of_checkout(args: Sequence[str]) -> None:
    """Runs bench/bench_peers.py of the checkout this package was imported from."""
    if not _HARNESS.is_file():
        sys.exit(f"python -m vorl bench runs the benchmark harness of a source checkout "
                 f"({_HARNESS} does not exist: this vorl is an installed copy). Clone the "
                 f"repository and run 'make bench-peers' (or 'python -m vorl bench') in it.")
    sys.path.insert(0, str(_CHECKOUT))
    from bench.bench_peers import main as bench_main
    bench_main(args)


if __name__ == "__main__":
    main()
