"""Processes of the benchmarks that compare core counts: which cores each
gets, how a ceiling's processes split the work, and a process driven line
by line.

A configuration measured "on N cores" is a process pinned to the first N
cores of the ones this harness may use (``machine_cores``), so that every
thread it starts, helper threads and worker processes included, runs on
them (bench/peers/peer_common.py pins it, from ``VORL_BENCH_CORES``, before
anything starts a thread). Its ceiling on N cores is N independent
one-core processes, the k-th pinned to the k-th of those cores, each doing
its share (``batch_shares``) of the same work, told to start at the same
moment; the ceiling's throughput is the total work over the slowest
process's time. What the N processes share is only the machine (caches,
memory bandwidth, whatever else runs on it), which is what a sampler's own
threads on N cores cannot avoid sharing either.
"""

from __future__ import annotations

import contextlib
import json
import os
import queue
import subprocess
import threading
from pathlib import Path
from typing import Optional, Sequence

__all__ = ["CORE_COUNTS", "machine_cores", "fitting_core_counts", "batch_shares",
           "pinned_environment", "Runner", "RunnerError", "ANSWER_TIMEOUT_S"]

#: Core counts measured by default, as far as the machine has cores.
CORE_COUNTS = (1, 2, 4, 8, 14)

#: Seconds a process may take to set up, or to answer a command.
ANSWER_TIMEOUT_S = 1800


def machine_cores() -> list[int]:
    """The CPUs this process may run on, in order: a configuration of N
    cores is pinned to the first N."""
    return sorted(os.sched_getaffinity(0))


def fitting_core_counts(requested: Optional[Sequence[int]] = None) -> list[int]:
    """The core counts of ``requested`` (default ``CORE_COUNTS``) that this
    machine has, at least 1 each, without repeats, in rising order; on a
    two-core machine the default gives [1, 2]."""
    available = len(machine_cores())
    counts = CORE_COUNTS if requested is None else requested
    return sorted({n for n in counts if 1 <= n <= available})


def batch_shares(num_batches: int, num_processes: int) -> list[tuple[int, int]]:
    """[start, stop) batch ranges that split ``num_batches`` over
    ``num_processes`` as evenly as whole batches allow (sizes differ by at
    most one; a process gets none when there are fewer batches than
    processes)."""
    return [(k * num_batches // num_processes, (k + 1) * num_batches // num_processes)
            for k in range(num_processes)]


def pinned_environment(cores: Sequence[int], threads: int, **extra: str) -> dict[str, str]:
    """The environment of a process pinned to ``cores`` with ``threads``
    threads: VORL_BENCH_CORES for the pinning, and the sizes that OpenMP,
    MKL and OpenBLAS pools take when they start (DGL's and torch's)."""
    sizes = {name: str(max(threads, 1))
             for name in ("OMP_NUM_THREADS", "MKL_NUM_THREADS", "OPENBLAS_NUM_THREADS")}
    return dict(os.environ, DGLBACKEND="pytorch", VORL_BENCH_CORES=",".join(map(str, cores)),
                **sizes, **extra)


class RunnerError(Exception):
    """A benchmark process died, hung or answered nonsense."""


class Runner:
    """One benchmark process, driven line by line: commands on its stdin,
    one JSON answer per line on its stdout, its stderr to a log file.

    A reader thread moves the process's answers into a queue so that every
    wait has a timeout; ``close`` ends the process and joins the thread.
    The process runs in the folder of its script (``argv[1]``)."""

    def __init__(self, argv: list[str], env: dict, log_path: Path) -> None:
        self._log_path = log_path
        self._log = open(log_path, "w")
        try:
            self._process = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                              stderr=self._log, text=True, env=env,
                                              cwd=Path(argv[1]).parent)
        except OSError as error:
            self._log.close()
            raise RunnerError(f"{type(error).__name__}: {error}") from None
        self._answers: queue.Queue[Optional[str]] = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self) -> None:
        for line in self._process.stdout:
            self._answers.put(line)
        self._answers.put(None)

    def answer(self) -> dict:
        """The next answer; raises RunnerError if none comes."""
        try:
            line = self._answers.get(timeout=ANSWER_TIMEOUT_S)
        except queue.Empty:
            raise RunnerError(f"no answer within {ANSWER_TIMEOUT_S} s") from None
        if line is None:
            code = self._process.wait()
            raise RunnerError(f"exit code {code}: {self._last_log_line()}")
        return json.loads(line)

    def send(self, command: str) -> None:
        try:
            self._process.stdin.write(command + "\n")
            self._process.stdin.flush()
        except OSError as error:
            raise RunnerError(f"{type(error).__name__}: {error}") from None

    def request(self, command: str) -> dict:
        self.send(command)
        return self.answer()

    def close(self) -> None:
        with contextlib.suppress(OSError):
            self._process.stdin.write("quit\n")
            self._process.stdin.close()
        try:
            self._process.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self._process.kill()
            self._process.wait()
        self._reader.join()
        self._log.close()

    def _last_log_line(self) -> str:
        self._log.flush()
        lines = self._log_path.read_text(errors="replace").strip().splitlines()
        return lines[-1] if lines else "no output"
