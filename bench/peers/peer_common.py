"""What every sampler process of ``python -m vorl bench`` shares.

A runner is a script that the harness starts once per (graph, thread count)
as

    python bench/peers/<runner>.py JOB.json

and then drives over stdin, so that all samplers of one run are measured
interleaved, each in a process of its own that keeps its graph loaded:

1. The runner reads the job: a folder of .npy files written by the harness
   (num_nodes__<set>, adjacency__<edge set> as (2, E) int64, seeds as
   (batches + 1, batch size) int64), mapped copy-on-write so that the
   runners of one graph share its pages, the plan, the thread count and
   any runner-specific settings.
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

Pinning: a process started with ``VORL_BENCH_CORES`` (a comma-separated
list of CPU numbers) in its environment is pinned to those cores when this
module is imported, before NumPy or any sampler library is. Every thread
that starts later (OpenBLAS's at NumPy's import, OpenMP's, a loader's,
a forked worker process) inherits the mask, so all of them count against
the cores given; ``os.sched_setaffinity(0, ...)`` itself moves only the
calling thread, which is why it has to come first. A runner script
imports this module before anything that starts a thread.
"""

from __future__ import annotations

import os

# Before the imports below: see the module docstring.
if os.environ.get("VORL_BENCH_CORES"):
    os.sched_setaffinity(0, [int(core) for core in os.environ["VORL_BENCH_CORES"].split(",")])

import dataclasses
import json
import resource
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


def load_arrays(folder: str) -> dict[str, np.ndarray]:
    """Every ``NAME.npy`` of ``folder`` as NAME -> array, mapped
    copy-on-write: the processes that read one folder share its pages until
    one writes to them, so a ceiling's N processes hold one copy of the
    graph, and the arrays are writable (torch.from_numpy warns about
    read-only ones)."""
    return {path.name[:-len(".npy")]: np.load(path.path, mmap_mode="c")
            for path in sorted(os.scandir(folder), key=lambda entry: entry.name)
            if path.name.endswith(".npy")}


def read_job(path: str) -> dict:
    """The job file, with the graph loaded into job["num_nodes"],
    job["adjacency"] and job["seeds"]."""
    with open(path) as f:
        job = json.load(f)
    arrays = load_arrays(job["graph"])
    job["num_nodes"] = {key.split("__", 1)[1]: int(value)
                        for key, value in arrays.items() if key.startswith("num_nodes__")}
    job["adjacency"] = {key.split("__", 1)[1]: value
                        for key, value in arrays.items() if key.startswith("adjacency__")}
    job["seeds"] = np.asarray(arrays["seeds"])
    if job.get("weights_file"):
        # Per edge set, one weight per edge (a weighted run of bench_peers.py).
        job["weights"] = load_arrays(job["weights_file"])
    return job


class ProcessTreeCpu:
    """CPU seconds spent by this process's tree since ``start()``: this
    process (every thread), its children that it has waited for, and every
    live descendant (every thread, plus the children each of them has
    waited for).

    The count includes worker processes, also one that starts or ends in
    between: a descendant alive at ``start()`` and waited for before
    ``seconds()`` is counted first live, then in its parent's waited-for
    total, which holds its whole life. Finding the descendants means reading
    /proc/*/stat, a few milliseconds of this process's CPU; ``start()``
    does that before it reads this process's own time and ``seconds()``
    after, so that neither scan is counted. /proc counts in clock ticks
    (usually 10 ms), this process's own time is in microseconds.
    """

    def __init__(self) -> None:
        self._start = 0.0

    def start(self) -> None:
        live = _descendants_cpu_seconds()
        self._start = _own_cpu_seconds() + live

    def seconds(self) -> float:
        own = _own_cpu_seconds()
        return own + _descendants_cpu_seconds() - self._start


def _own_cpu_seconds() -> float:
    """This process's threads and the children it has waited for."""
    own = resource.getrusage(resource.RUSAGE_SELF)
    waited = resource.getrusage(resource.RUSAGE_CHILDREN)
    return own.ru_utime + own.ru_stime + waited.ru_utime + waited.ru_stime


def _descendants_cpu_seconds() -> float:
    tick = os.sysconf("SC_CLK_TCK")
    total = 0
    for pid in _descendants(os.getpid()):
        fields = _stat_fields(pid)
        if fields:
            # utime, stime, cutime, cstime: fields 14 to 17 of proc(5).
            total += sum(int(value) for value in fields[11:15])
    return total / tick


def _stat_fields(pid: int) -> Optional[list[str]]:
    """The fields of /proc/PID/stat after the command name (which may hold
    spaces), so that [0] is the state and [1] the parent's pid; None for a
    process that is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rpartition(")")[2].split()
    except OSError:
        return None


def _descendants(root: int) -> list[int]:
    """Pids of the live processes below ``root``."""
    children: dict[int, list[int]] = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            fields = _stat_fields(int(entry))
            if fields:
                children.setdefault(int(fields[1]), []).append(int(entry))
    found, stack = [], [root]
    while stack:
        for child in children.get(stack.pop(), []):
            found.append(child)
            stack.append(child)
    return found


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
