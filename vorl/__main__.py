"""Command line: ``python -m vorl demo`` and ``python -m vorl bench``."""

from __future__ import annotations

import argparse


def main() -> None:
    parser = argparse.ArgumentParser(prog="python -m vorl")
    commands = parser.add_subparsers(dest="command", required=True)

    demo = commands.add_parser("demo", help="sample a generated graph and show every operation")
    demo.add_argument("--scale", type=float, default=0.1,
                      help="graph size relative to the full graph of 0.74M papers (default 0.1)")
    demo.add_argument("--threads", type=int, default=2, help="sampler worker threads (default 2)")
    demo.add_argument("--batches", type=int, default=20,
                      help="batches of 1024 seeds to sample (default 20)")
    demo.add_argument("--seed", type=int, default=0, help="seed of everything random (default 0)")

    bench = commands.add_parser(
        "bench", help="compare vorl's samplers with DGL's and PyG's on two generated graphs")
    bench.add_argument("--graphs", nargs="+", choices=["bibliographic", "social"],
                       default=["bibliographic", "social"],
                       help="graphs to run on (default both)")
    bench.add_argument("--scale", type=float, default=1.0,
                       help="graph size relative to the full graphs (default 1)")
    bench.add_argument("--batches", type=int, default=20,
                       help="timed batches of 1024 seeds per sampler and repetition (default 20)")
    bench.add_argument("--reps", type=int, default=5,
                       help="interleaved repetitions; the table shows the median (default 5)")
    bench.add_argument("--threads", type=int, nargs="+", default=[1, 2],
                       help="thread counts to measure (default 1 2)")
    bench.add_argument("--runners", nargs="+", choices=["vorl", "dgl", "pyg"],
                       default=["vorl", "dgl", "pyg"],
                       help="sampler families to measure (default all)")
    bench.add_argument("--baseline-tree", metavar="PATH",
                       help="also measure Sample of the vorl checkout at PATH (its extension "
                            "built in place), as 'vorl Sample (before)'")
    bench.add_argument("--out", default="bench/results",
                       help="directory of peers.json and peers.png (default bench/results)")
    bench.add_argument("--seed", type=int, default=0, help="seed of everything random (default 0)")

    args = parser.parse_args()
    if args.command == "demo":
        from vorl.demo import run_demo
        run_demo(scale=args.scale, threads=args.threads, batches=args.batches, seed=args.seed)
    else:
        from vorl.bench_peers import run_bench
        run_bench(graphs=args.graphs, scale=args.scale, batches=args.batches, reps=args.reps,
                  thread_counts=args.threads, runners=args.runners,
                  baseline_tree=args.baseline_tree, out_dir=args.out, seed=args.seed)


if __name__ == "__main__":
    main()
