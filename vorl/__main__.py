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

    bench = commands.add_parser("bench", help="compare vorl with a NumPy sampler, DGL and PyG")
    bench.add_argument("--scale", type=float, default=0.25,
                       help="graph size relative to the full graph (default 0.25)")
    bench.add_argument("--batches", type=int, default=30,
                       help="timed batches of 1024 seeds per sampler (default 30)")
    bench.add_argument("--threads", type=int, nargs="+", default=[1, 2],
                       help="thread counts to measure (default 1 2)")
    bench.add_argument("--hops", type=int, default=2, help="hops of the plan (default 2)")
    bench.add_argument("--out", default="bench/results",
                       help="directory of peers.json and peers.png (default bench/results)")
    bench.add_argument("--seed", type=int, default=0, help="seed of everything random (default 0)")

    args = parser.parse_args()
    if args.command == "demo":
        from vorl.demo import run_demo
        run_demo(scale=args.scale, threads=args.threads, batches=args.batches, seed=args.seed)
    else:
        from vorl.bench_peers import run_bench
        run_bench(scale=args.scale, batches=args.batches, thread_counts=args.threads,
                  hops=args.hops, out_dir=args.out, seed=args.seed)


if __name__ == "__main__":
    main()
