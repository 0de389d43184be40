"""What every loader shares: epochs, resumable iteration and prefetching.

A loader is a ``SeedSchedule`` (which seed positions form batch i of
epoch e on this rank) composed with a function that turns one batch of
positions into a training batch. Subclasses supply that function as
``_make_batch(epoch, i, positions)``; it must depend only on its
arguments and on state that the loader does not change while iterating,
so that prefetching and not prefetching give the same batches.

Iteration continues where the previous loop stopped: the loader counts
the batches it has handed out, and a new ``iter()`` starts with the next
one. A batch counts as handed out when ``next()`` returns it, so breaking
out of a loop, or an exception in its body, loses no batch and repeats
none; batches that were prefetched but not handed out are dropped and
sampled again by the next loop. When the last batch of an epoch has been
handed out the loader moves to the next epoch, and that loop ends.
"""

from __future__ import annotations

import functools
import weakref
from typing import Any, Iterator, Optional

import numpy as np

from vorl.loader.prefetch import Prefetcher
from vorl.loader.schedule import SeedSchedule

__all__ = ["BatchLoader", "LoaderIterator"]


class BatchLoader:
    """Base class of the loaders (module docstring).

    Args:
        schedule: The seed batches of every epoch for this rank.
        prefetch: Batches made ahead on a background thread; 0 makes each
            batch on the iterating thread when it is asked for.

    Thread safety: one thread iterates a loader at a time.
    """

    def __init__(self, schedule: SeedSchedule, prefetch: int) -> None:
        if prefetch < 0:
            raise ValueError(f"prefetch = {prefetch} must not be negative")
        self.schedule = schedule
        self.prefetch = prefetch
        self._epoch = 0
        self._position = 0
        self._iterator: Optional[weakref.ref] = None

    def _make_batch(self, epoch: int, i: int, positions: np.ndarray) -> Any:
        raise NotImplementedError

    def _produce(self, job: tuple[int, int]) -> Any:
        epoch, i = job
        return self._make_batch(epoch, i, self.schedule.batch(epoch, i))

    def __len__(self) -> int:
        """Batches per epoch on this rank."""
        return len(self.schedule)

    @property
    def epoch(self) -> int:
        """The epoch that the next batch belongs to."""
        return self._epoch

    def __iter__(self) -> "LoaderIterator":
        self.close()
        iterator = LoaderIterator(self, self._epoch, self._position)
        self._iterator = weakref.ref(iterator)
        return iterator

    def _handed_out(self, epoch: int, i: int) -> None:
        if i + 1 < len(self):
            self._epoch, self._position = epoch, i + 1
        else:
            self._epoch, self._position = epoch + 1, 0

    def set_epoch(self, epoch: int) -> None:
        """Starts ``epoch`` from its first batch at the next ``iter()``."""
        self.close()
        self._epoch, self._position = epoch, 0

    def state_dict(self) -> dict[str, int]:
        """Where iteration stands: the epoch and the next batch within it."""
        return {"epoch": self._epoch, "batch": self._position}

    def load_state_dict(self, state: dict[str, int]) -> None:
        """Resumes at a position from ``state_dict()``; with the same seed
        and arguments, the remaining seed batches are those the saved loader
        would have given."""
        self.close()
        if not 0 <= state["batch"] < max(len(self), 1):
            raise ValueError(f"batch {state['batch']} is out of range for {len(self)} batches")
        self._epoch, self._position = int(state["epoch"]), int(state["batch"])

    def close(self) -> None:
        """Stops the current iterator and its prefetch thread, if any."""
        iterator = self._iterator() if self._iterator is not None else None
        if iterator is not None:
            iterator.close()
        self._iterator = None

    def __enter__(self) -> "BatchLoader":
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()


def _tagged(produce: Any, job: tuple[int, int]) -> tuple[tuple[int, int], Any]:
    return job, produce(job)


class LoaderIterator(Iterator[Any]):
    """One pass over the rest of an epoch; made by ``iter(loader)``.

    Owns the prefetch thread: it stops when the iterator is closed, when the
    loader starts another iterator, when the epoch ends or a batch fails,
    and, as a last resort, when the iterator is garbage collected.
    """

    def __init__(self, loader: BatchLoader, epoch: int, start: int) -> None:
        self._loader = loader
        self._jobs = iter([(epoch, i) for i in range(start, len(loader))])
        self._prefetcher: Optional[Prefetcher] = None
        if loader.prefetch > 0 and start < len(loader):
            self._prefetcher = Prefetcher(functools.partial(_tagged, loader._produce), self._jobs,
                                          loader.prefetch)
            # Holds the prefetcher, not the iterator, so it can run at collection.
            self._finalizer = weakref.finalize(self, self._prefetcher.close)
        self._closed = False

    def __next__(self) -> Any:
        if self._closed:
            raise StopIteration
        try:
            if self._prefetcher is not None:
                job, batch = self._prefetcher.get()
            else:
                job = next(self._jobs)
                batch = self._loader._produce(job)
        except BaseException:
            self.close()
            raise
        self._loader._handed_out(*job)
        return batch

    def close(self) -> None:
        """Stops prefetching; later ``next()`` calls raise StopIteration."""
        self._closed = True
        if self._prefetcher is not None:
            self._finalizer()
