"""What every peer adapter shares: reading the job, timing, answering.

An adapter is a script run by ``python -m vorl bench`` in the peers' venv as

    python bench/peers/<adapter>.py JOB.json

The job names an .npz file written by the harness (num_nodes__<set>,
adjacency__<edge set> as (2, E) int64, seeds as (batches, batch size)
int64), the plan's relations and hop widths, and the thread count. The
adapter prints one JSON object on its last line of stdout: either a
measurement (see ``report``) or {"status": "not available", "reason": ...}.
"""

from __future__ import annotations

import json
import os
import sys
import time
import traceback
from typing import Callable

import numpy as np


def read_job() -> dict:
    """The job file named on the command line, with the graph loaded into
    job["num_nodes"], job["adjacency"] and job["seeds"]."""
    with open(sys.argv[1]) as f:
        job = json.load(f)
    arrays = np.load(job["graph"])
    job["num_nodes"] = {key.split("__", 1)[1]: int(arrays[key])
                        for key in arrays.files if key.startswith("num_nodes__")}
    job["adjacency"] = {key.split("__", 1)[1]: arrays[key]
                        for key in arrays.files if key.startswith("adjacency__")}
    job["seeds"] = arrays["seeds"]
    return job


def limit_threads(num_threads: int) -> None:
    """Caps OpenMP and torch at ``num_threads``; call before importing torch."""
    for name in ("OMP_NUM_THREADS", "MKL_NUM_THREADS", "OPENBLAS_NUM_THREADS"):
        os.environ[name] = str(num_threads)


def measure(job: dict, sample_batch: Callable[[np.ndarray], int]) -> dict:
    """Runs ``sample_batch`` (returns the number of sampled edges) over the
    job's batches after one warm-up batch and returns the rates."""
    seeds = job["seeds"]
    sample_batch(seeds[0])
    elapsed = 0.0
    edges = 0
    for batch in seeds[1:]:
        start = time.perf_counter()
        edges += sample_batch(batch)
        elapsed += time.perf_counter() - start
    num_seeds = seeds[1:].size
    return {"seconds": elapsed, "seeds_per_s": num_seeds / elapsed,
            "edges_per_s": edges / elapsed, "edges_per_seed": edges / num_seeds}


def report(result: dict) -> None:
    """Prints the adapter's answer as the last line of stdout."""
    print(json.dumps(result), flush=True)


def run(main: Callable[[dict], dict]) -> None:
    """Runs an adapter's ``main``; an import failure or any error becomes a
    "not available" answer instead of a crash."""
    try:
        job = read_job()
        result = main(job)
        result.setdefault("status", "ok")
    except ImportError as error:
        result = {"status": "not available", "reason": f"{type(error).__name__}: {error}"}
    except Exception as error:  # the harness reports whatever went wrong
        traceback.print_exc()
        result = {"status": "not available", "reason": f"{type(error).__name__}: {error}"}
    report(result)
