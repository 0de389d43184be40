"""A bounded background producer that its owner stops and joins.

``Prefetcher(produce, jobs, depth)`` calls ``produce(job)`` for each job in
order on a thread of its own and keeps at most ``depth`` results waiting.
``get()`` returns them in job order; an exception raised by ``produce`` is
raised by ``get()`` as the same object (type, message and the worker's
traceback), after the results before it, and ends the production.

The thread holds no reference to whoever owns the prefetcher, so an owner
can stop it from a finalizer: ``close()`` sets a stop flag, empties the
queue so that a blocked hand-over returns, and joins the thread, which
stops after the job it is running. Native sampling and gathering release
the GIL, so the thread works while the caller's Python code runs.
"""

from __future__ import annotations

import queue
import threading
from typing import Any, Callable, Iterable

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
        try:
            item = produce(job)
        except BaseException as error:  # noqa: BLE001 - handed to the consumer unchanged
            hand_over(_Failed(error))
            return
        if not hand_over(item):
            return
    hand_over(_End())


class Prefetcher:
    """Runs ``produce`` over ``jobs`` ahead of the consumer (module docstring).

    Args:
        produce: Called once per job, on the prefetch thread.
        jobs: The jobs, in order; iterated on the prefetch thread.
        depth: Results kept waiting at most; at least 1.
        name: Name of the thread.

    Thread safety: one consumer thread calls ``get``; ``close`` may be called
    from any thread, including from a finalizer.
    """

    def __init__(self, produce: Callable[[Any], Any], jobs: Iterable[Any], depth: int,
                 name: str = "vorl-prefetch") -> None:
        if depth < 1:
            raise ValueError(f"depth = {depth} must be at least 1")
        self._results: queue.Queue = queue.Queue(maxsize=depth)
        self._stop = threading.Event()
        self._done = False
        self._thread = threading.Thread(target=_run, args=(produce, jobs, self._results, self._stop),
                                        name=name, daemon=True)
        self._thread.start()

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
                # Closed from another thread, or the thread is gone: nothing
                # more will come.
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
        """Stops the thread after its current job and joins it; waiting
        results are dropped. Safe to call more than once, from any thread."""
        self._done = True
        self._stop.set()
        while True:
            try:
                self._results.get_nowait()
            except queue.Empty:
                break
        if self._thread is not threading.current_thread():
            self._thread.join()

    @property
    def alive(self) -> bool:
        """Whether the thread still runs."""
        return self._thread.is_alive()
