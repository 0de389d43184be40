"""A bounded pool of background producers that hands out results in order.

``Prefetcher(produce, jobs, depth, num_workers=n)`` calls ``produce(job)``
for the jobs in order on ``n`` threads of its own, each thread one job at a
time, and ``get()`` returns the results in job order. A thread starts job
j only while j is less than ``depth + num_workers`` ahead of the next
result ``get()`` hands out, so that at most that many results, finished or
being made, exist at once. An exception raised by ``produce`` is raised by
``get()`` as the same object (type, message and the worker's traceback),
after the results of the jobs before it; no job after it is started.

Nothing waits by polling: the threads and ``get()`` sleep on one
condition, woken when a result is stored or taken, or by ``close()``.
``close()`` drops the results not taken, wakes everyone and joins the
threads, each after the job it is running, so that it returns within the
time of one job; with ``cancel=event`` it sets the event first, for jobs
that look at it to give up early (the loaders' batches do, at each native
call: ``budget``). The threads hold no reference to whoever owns the
prefetcher, so an owner can stop them from a finalizer. Native sampling
and gathering release the GIL, so the threads work while the caller's
Python code runs, and side by side.
"""

from __future__ import annotations

import threading
from typing import Any, Callable, Iterable, Optional

__all__ = ["Prefetcher"]


class Prefetcher:
    """Runs ``produce`` over ``jobs`` ahead of the consumer (module docstring).

    Args:
        produce: Called once per job, on one of the threads; must be safe to
            call from several threads at once when ``num_workers`` > 1.
        jobs: The jobs, in order; iterated under the prefetcher's lock.
        depth: Results kept waiting at most beyond one per worker; at least 1.
        num_workers: Threads that run ``produce``; at least 1.
        name: Name of the threads (numbered when there are several).
        cancel: Set by ``close()`` before it waits for the running jobs.

    Thread safety: one consumer thread calls ``get``; ``close`` may be called
    from any thread, including from a finalizer.
    """

    def __init__(self, produce: Callable[[Any], Any], jobs: Iterable[Any], depth: int,
                 num_workers: int = 1, name: str = "vorl-prefetch",
                 cancel: Optional[threading.Event] = None) -> None:
        if depth < 1:
            raise ValueError(f"depth = {depth} must be at least 1")
        if num_workers < 1:
            raise ValueError(f"num_workers = {num_workers} must be at least 1")
        self._produce = produce
        self._cancel = cancel
        self._jobs = iter(jobs)
        self._window = depth + num_workers
        self._changed = threading.Condition()
        # Guarded by _changed: the next job to start, the next result to
        # hand out, the results not handed out yet (index -> (ok, value)),
        # the job count once the jobs ran out, the first failed job.
        self._next_job = 0
        self._next_result = 0
        self._results: dict[int, tuple[bool, Any]] = {}
        self._num_jobs: Optional[int] = None
        self._failed_at: Optional[int] = None
        self._stopped = False
        self._threads = [
            threading.Thread(target=self._work,
                             name=name if num_workers == 1 else f"{name}-{k}", daemon=True)
            for k in range(num_workers)]
        for thread in self._threads:
            thread.start()

    def _next(self) -> Optional[tuple[int, Any]]:
        """The next job to run and its index, waiting until the window lets
        it start; None when there is nothing more to run."""
        with self._changed:
            while True:
                if self._stopped:
                    return None
                j = self._next_job
                if self._num_jobs is not None or (self._failed_at is not None
                                                  and j > self._failed_at):
                    return None
                if j < self._next_result + self._window:
                    break
                self._changed.wait()
            self._next_job = j + 1
            try:
                return j, next(self._jobs)
            except StopIteration:
                self._num_jobs = j
            except BaseException as error:  # noqa: BLE001 - handed to the consumer unchanged
                self._store(j, False, error)
            self._changed.notify_all()
            return None

    def _store(self, j: int, ok: bool, value: Any) -> None:
        """Keeps job j's outcome for ``get``; requires the lock."""
        if self._stopped:
            return
        self._results[j] = (ok, value)
        if not ok and (self._failed_at is None or j < self._failed_at):
            self._failed_at = j
        self._changed.notify_all()

    def _work(self) -> None:
        while (job := self._next()) is not None:
            j, payload = job
            try:
                outcome = (True, self._produce(payload))
            except BaseException as error:  # noqa: BLE001 - handed to the consumer unchanged
                outcome = (False, error)
            with self._changed:
                self._store(j, *outcome)
            del job, payload, outcome  # not kept alive while the thread waits

    def get(self) -> Any:
        """The next result.

        Raises:
            StopIteration: Every job has been handed out, or the prefetcher
                was closed.
            BaseException: Whatever ``produce`` raised for this job.
        """
        with self._changed:
            while True:
                if self._stopped:
                    raise StopIteration
                if self._next_result in self._results:
                    ok, value = self._results.pop(self._next_result)
                    self._next_result += 1
                    self._changed.notify_all()
                    break
                if self._num_jobs is not None and self._next_result >= self._num_jobs:
                    ok, value = None, None  # every job handed out
                    break
                self._changed.wait()
        if ok is None:
            self.close()  # the threads have nothing left to run: joined at once
            raise StopIteration
        if not ok:
            self.close()
            raise value
        return value

    def close(self) -> None:
        """Stops the threads after their current jobs and joins them; results
        not handed out are dropped. Safe to call more than once, from any
        thread."""
        if self._cancel is not None:
            self._cancel.set()
        with self._changed:
            self._stopped = True
            self._results.clear()
            self._changed.notify_all()
        for thread in self._threads:
            if thread is not threading.current_thread():
                thread.join()

    @property
    def alive(self) -> bool:
        """Whether a thread still runs."""
        return any(thread.is_alive() for thread in self._threads)
