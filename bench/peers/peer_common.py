"""What every sampler process of ``python -m vorl bench`` shares.

A runner is a script that the harness starts once per (graph, thread count)
as

    python bench/peers/<runner>.py JOB.json

and then drives over stdin, so that all samplers of one run are measured
interleaved, each in a process of its own that keeps its graph loaded:

1. The runner reads the job: an .npz file written by the harness
   (num_nodes__<set>, adjacency__<edge set> as (2, E) int64, seeds as
   (batches + 1, batch size) int64), the plan, the thread count and any
   runner-specific settings.
2. It builds its graph and samplers, samples ``seeds[0]`` once with each as
   a warm-up, and answers with one line: {"samplers": {name: {"status":
   "ok"} or {"status": "not available", "reason": ...}}, "build_s": ...,
   "version": ...}. A sampler whose set-up or warm-up fails is reported as
   not available with the error; the others still run.
3. For each line "measure NAME" it samples ``seeds[1:]`` with that sampler
   and answers {"seconds", "cpu_seconds", "edges", "seeds"}, with
   "counters" for a sampler that keeps some (vorl's phase times in a build
   with phase timers); "quit" ends it.

Only the sampling calls are timed. "seconds" is wall time summed over the
calls; "cpu_seconds" is the process's CPU time (``time.process_time``, all
threads) over the same calls, so that a sampler that keeps several cores
busy pays for all of them. Counting the edges of a result and freeing it
happen outside the timed calls.

Answers go to a private copy of the original stdout; the runner's own
stdout is pointed at stderr, so whatever a library prints cannot be taken
for an answer.
"""

from __future__ import annotations

import dataclasses
import json
import os
import sys
import time
import traceback
from typing import Any, Callable, Optional, TextIO

import numpy as np


@dataclasses.dataclass
class BatchSampler:
    """One way of sampling a batch, as a runner offers it.

    Attributes:
        sample: Samples one batch of seeds; this call is timed.
        count_edges: The number of sampled edges in ``sample``'s result.
        counters: Returns what the sampler counted since the last call and
            starts counting afresh; None for a sampler that counts nothing.
    """

    sample: Callable[[np.ndarray], Any]
    count_edges: Callable[[Any], int]
    counters: Optional[Callable[[], dict]] = None


def read_job(path: str) -> dict:
    """The job file, with the graph loaded into job["num_nodes"],
    job["adjacency"] and job["seeds"]."""
    with open(path) as f:
        job = json.load(f)
    with np.load(job["graph"]) as arrays:
        job["num_nodes"] = {key.split("__", 1)[1]: int(arrays[key])
                            for key in arrays.files if key.startswith("num_nodes__")}
        job["adjacency"] = {key.split("__", 1)[1]: arrays[key]
                            for key in arrays.files if key.startswith("adjacency__")}
        job["seeds"] = arrays["seeds"]
    if job.get("weights_file"):
        # Per edge set, one weight per edge (a weighted run of bench_peers.py).
        with np.load(job["weights_file"]) as arrays:
            job["weights"] = {name: arrays[name] for name in arrays.files}
    return job


def measure(sampler: BatchSampler, batches: np.ndarray) -> dict:
    """Samples every batch once; times only the sampling calls."""
    seconds = cpu_seconds = 0.0
    edges = 0
    if sampler.counters:
        sampler.counters()
    for seeds in batches:
        wall_start, cpu_start = time.perf_counter(), time.process_time()
        result = sampler.sample(seeds)
        cpu_seconds += time.process_time() - cpu_start
        seconds += time.perf_counter() - wall_start
        edges += sampler.count_edges(result)
        del result
    answer = {"seconds": seconds, "cpu_seconds": cpu_seconds, "edges": edges,
              "seeds": int(batches.size)}
    if sampler.counters:
        answer["counters"] = sampler.counters()
    return answer


def _not_available(error: BaseException) -> dict:
    return {"status": "not available", "reason": f"{type(error).__name__}: {error}"}


def _answer(channel: TextIO, message: dict) -> None:
    channel.write(json.dumps(message) + "\n")
    channel.flush()


def serve(setup: Callable[[dict], tuple[dict, dict[str, BatchSampler]]]) -> None:
    """Runs a runner: ``setup(job)`` builds the graph and returns (facts to
    report, such as "version" and "build_s"; name -> sampler). Setup may
    raise to report every sampler of the runner as not available."""
    channel = os.fdopen(os.dup(sys.stdout.fileno()), "w")
    os.dup2(sys.stderr.fileno(), sys.stdout.fileno())
    job = read_job(sys.argv[1])
    try:
        facts, samplers = setup(job)
    except Exception as error:  # reported, not raised: the other runners go on
        traceback.print_exc()
        _answer(channel, {"error": _not_available(error)})
        return
    status = {}
    for name, sampler in list(samplers.items()):
        try:
            sampler.count_edges(sampler.sample(job["seeds"][0]))
            status[name] = {"status": "ok"}
        except Exception as error:  # a missing or broken mode: reported per sampler
            traceback.print_exc()
            status[name] = _not_available(error)
            del samplers[name]
    _answer(channel, {**facts, "samplers": status})
    for line in sys.stdin:
        command, _, name = line.strip().partition(" ")
        if command == "quit":
            break
        if command == "measure" and name in samplers:
            _answer(channel, measure(samplers[name], job["seeds"][1:]))
        else:
            _answer(channel, {"error": f"unknown command {line.strip()!r}"})
