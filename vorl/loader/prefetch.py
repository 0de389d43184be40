"""A bounded background producer that its owner stops and joins.

``Prefetcher(produce, jobs, depth)`` calls ``produce(job)`` for each job in
order on a thread of its own and keeps at most ``depth`` results waiting.
``get()`` returns them in job order; an exception raised by ``produce`` is
raised by ``get()`` as the same object (type, message and the worker's
traceback), after the results before it, and ends the production.

``Prefetcher(produce, jobs, depth, finish=finish)`` makes a two-stage
pipeline: ``produce`` runs on one thread and ``finish`` on the results of
``produce``, in the same order, on a second, with at most one result of
``produce`` waiting between them. Each stage is sequential, so a
``produce`` that draws from a generator draws in job order as before,
while ``finish`` works on job i and ``produce`` on job i + 1 at once.

The threads hold no reference to whoever owns the prefetcher, so an owner
can stop them from a finalizer: ``close()`` sets a stop flag, empties the
queues so that a blocked hand-over returns, and joins the threads, which
stop after the job they are running. Native sampling and gathering release
the GIL, so the threads work while the caller's Python code runs.
"""

from __future__ import annotations

import queue
import threading
from typing import Any, Callable, Iterable, Iterator, Optional

__all__ = ["Prefetcher"]

# How often a thread blocked on a full queue looks at the stop flag; close()
# empties the queue, so this is a backstop, not the usual way out.
_POLL_SECONDS = 0.1


class _End:
    """Put after the last result."""


class _Failed:
    """Carries an exception raised by ``produce``."""

    __slots__ = ("error",)

    def __init__(self, error: BaseException) -> None:
        self.error = error


def _run(produce: Callable[[Any], Any], jobs: Iterable[Any], results: queue.Queue,
         stop: threading.Event) -> None:
    def hand_over(item: Any) -> bool:
        while not stop.is_set():
            try:
                results.put(item, timeout=_POLL_SECONDS)
                return True
            except queue.Full:
                pass
        return False

    for job in jobs:
        if stop.is_set():
            return
        if isinstance(job, _Failed):  # from the stage before: passed on, and the end
            hand_over(job)
            return
        try:
            item = produce(job)
        except BaseException as error:  # noqa: BLE001 - handed to the consumer unchanged
            hand_over(_Failed(error))
            return
        if not hand_over(item):
            return
    hand_over(_End())


def _queued(items: queue.Queue, stop: threading.Event) -> Iterator[Any]:
    """What the stage before puts on ``items``, up to its ``_End``."""
    while not stop.is_set():
        try:
            item = items.get(timeout=_POLL_SECONDS)
        except queue.Empty:
            continue
        if isinstance(item, _End):
            return
        yield item


class Prefetcher:
    """Runs ``produce`` over ``jobs`` ahead of the consumer (module docstring).

    Args:
        produce: Called once per job, on the first thread.
        jobs: The jobs, in order; iterated on the first thread.
        depth: Results kept waiting at most; at least 1.
        name: Name of the threads (the second one's ends in "-finish").
        finish: Called on each result of ``produce``, in order, on a second
            thread; None hands out what ``produce`` returns.

    Thread safety: one consumer thread calls ``get``; ``close`` may be called
    from any thread, including from a finalizer.
    """

    def __init__(self, produce: Callable[[Any], Any], jobs: Iterable[Any], depth: int,
                 name: str = "vorl-prefetch",
                 finish: Optional[Callable[[Any], Any]] = None) -> None:
        if depth < 1:
            raise ValueError(f"depth = {depth} must be at least 1")
        self._results: queue.Queue = queue.Queue(maxsize=depth)
        self._stop = threading.Event()
        self._done = False
        # Every queue close() empties, the results last; one per stage.
        self._queues = [self._results]
        self._threads = []
        if finish is not None:
            produced: queue.Queue = queue.Queue(maxsize=1)
            self._queues.insert(0, produced)
            self._threads.append(threading.Thread(
                target=_run, args=(finish, _queued(produced, self._stop), self._results,
                                   self._stop), name=f"{name}-finish", daemon=True))
            self._threads.append(threading.Thread(
                target=_run, args=(produce, jobs, produced, self._stop), name=name, daemon=True))
        else:
            self._threads.append(threading.Thread(
                target=_run, args=(produce, jobs, self._results, self._stop), name=name,
                daemon=True))
        # The thread that hands out the results.
        self._thread = self._threads[0]
        for thread in self._threads:
            thread.start()

    def get(self) -> Any:
        """The next result.

        Raises:
            StopIteration: Every job has been handed out, or the prefetcher
                was closed.
            BaseException: Whatever ``produce`` raised for this job.
        """
        while True:
            if self._done:
                raise StopIteration
            try:
                item = self._results.get(timeout=_POLL_SECONDS)
                break
            except queue.Empty:
                # Closed from another thread, or the last stage is gone:
                # nothing more will come.
                if not self._thread.is_alive() and self._results.empty():
                    self._done = True
        if isinstance(item, _End):
            self.close()
            raise StopIteration
        if isinstance(item, _Failed):
            self.close()
            raise item.error
        return item

    def close(self) -> None:
        """Stops the threads after their current jobs and joins them; waiting
        results are dropped. Safe to call more than once, from any thread."""
        self._done = True
        self._stop.set()
        for waiting in self._queues:
            while True:
                try:
                    waiting.get_nowait()
                except queue.Empty:
                    break
        for thread in self._threads:
            if thread is not threading.current_thread():
                thread.join()

    @property
    def alive(self) -> bool:
        """Whether a thread still runs."""
        return any(thread.is_alive() for thread in self._threads)
