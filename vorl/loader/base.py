"""What every loader shares: epochs, passes, explicit resuming, and batches
made side by side.

A loader is a ``SeedSchedule`` (which seed positions form batch i of
epoch e on this rank) composed with a function that turns one batch of
positions into a training batch. Subclasses supply that function in two
parts, ``_make_batch(epoch, i, positions)`` (sampling) and
``_finish(made)`` (gathering features, laying out, ``transform``); the
loader runs both for a batch on one thread. They must depend only on their
arguments and on state that the loader does not change while iterating,
so that several batches can be made at once and several iterators run at
once.

Batches side by side: with ``prefetch`` > 0 an iterator makes up to
``num_threads`` batches at once, each on a thread of its own whose native
calls (sampling, feature gathering) stay on that thread (``budget``), and
hands them out in order; at most ``num_threads + prefetch`` batches are
finished or being made at any time. With ``prefetch=0`` every batch is
made on the iterating thread when it is asked for, its native calls on
all of the sampler's threads. Nothing waits by polling, and a loop broken
off stops the threads within the time of one batch.

Keys: batch j of epoch e is keyed by (loader seed, e, j), j counted over
all ranks (``batch_key``), and a loader over a vorl sampler samples it by
that key. So with the sampler's seed and the loader's seed fixed, an epoch
is the same batch for batch, neighbourhoods included, whatever the thread
count, prefetch depth, world size, and however other passes or calls run
beside it. A sampler that takes no keys is sampled unkeyed, one batch at a
time, from its own generator in batch order.

Each ``iter()`` is a pass of its own over the current epoch, from its first
batch, as PyG's and DGL's loaders do: ``next(iter(loader))`` to peek at a
batch changes nothing, ``zip(loader, loader)`` gives every batch twice, and
threads that each iterate the loader each get the whole epoch. A pass that
hands out the last batch of the current epoch moves the loader to the next
epoch; a pass broken off leaves the epoch where it is, and the next
``iter()`` starts it again from its first batch.

Resuming is explicit. ``state_dict()`` is the position after the batch
handed out last (by whichever iterator), with what the loader was made for;
``load_state_dict(state)`` makes the next ``iter()`` start there, in a loader
made with the same batch size, seeds and shuffle seed. With keyed batches a
resumed pass gives exactly the batches the saved run would have given.
"""

from __future__ import annotations

import functools
import threading
import weakref
from typing import Any, Iterator, Mapping, Optional

import numpy as np

from vorl.loader.budget import limited_to, raise_if_cancelled
from vorl.loader.prefetch import Prefetcher
from vorl.loader.schedule import SeedSchedule, check_count
from vorl.sampler import Sampler
from vorl.src.sampling import _in_memory_sampler_ext as _ext

__all__ = ["BatchLoader", "LoaderIterator", "batch_key", "batches_in_flight", "takes_keys"]


def batch_key(seed: int, epoch: int, batch: int, part: int = 0) -> int:
    """The key of global batch ``batch`` of ``epoch`` of a loader seeded
    with ``seed`` (``part`` tells apart the calls that make one batch): a
    64-bit hash of the four, the same on every rank and in every run."""
    words = np.random.SeedSequence([seed, epoch, batch, part]).generate_state(2, np.uint32)
    return (int(words[0]) << 32) | int(words[1])


def takes_keys(sampler: Any) -> bool:
    """Whether ``sampler`` samples a batch by a key (a vorl sampler does)."""
    return isinstance(sampler, (Sampler, _ext.Sampler))


def batches_in_flight(num_threads: Any, *samplers: Any) -> int:
    """How many batches a loader over ``samplers`` makes at once:
    ``num_threads``, or by default the first sampler's thread count (at
    least 1). Samplers that take no keys draw from their generators in
    batch order, so their batches are made one at a time.

    Raises:
        TypeError: ``num_threads`` is not an integer.
        ValueError: ``num_threads`` is not positive, or more than 1 for a
            sampler that takes no keys.
    """
    keyed = all(takes_keys(sampler) for sampler in samplers)
    if num_threads is None:
        return max(1, int(getattr(samplers[0], "num_threads", 1))) if keyed else 1
    num_threads = check_count("num_threads", num_threads, minimum=1)
    if num_threads > 1 and not keyed:
        raise ValueError(f"num_threads = {num_threads} needs a vorl sampler (create_sampler), "
                         "which samples batches by key side by side; this sampler draws from "
                         "one generator in batch order: pass num_threads=1")
    return num_threads


# What a state from state_dict() must agree on with the loader it is loaded
# into: each changes which seeds form batch i of an epoch.
_SCHEDULE_KEYS = ("num_seeds", "batch_size", "shuffle", "seed", "drop_last", "world_size")


class BatchLoader:
    """Base class of the loaders (module docstring).

    Args:
        schedule: The seed batches of every epoch for this rank.
        prefetch: Batches made ahead beyond those being made; 0 makes each
            batch on the iterating thread when it is asked for.
        num_threads: Batches made at once, each on a thread of its own
            (with ``prefetch`` > 0).

    Thread safety: any number of threads may iterate one loader at once,
    each with its own iterator; ``set_epoch``, ``state_dict``,
    ``load_state_dict`` and ``close`` may be called from any thread.
    """

    def __init__(self, schedule: SeedSchedule, prefetch: int, num_threads: int = 1) -> None:
        check_count("prefetch", prefetch, minimum=0)
        self.schedule = schedule
        self.prefetch = prefetch
        self.num_threads = check_count("num_threads", num_threads, minimum=1)
        self._lock = threading.Lock()
        # The epoch the next iter() iterates; written under _lock.
        self._epoch = 0
        # (epoch, batch) the next iter() starts at, set by load_state_dict
        # and taken by that iter(); written under _lock.
        self._resume: Optional[tuple[int, int]] = None
        # (epoch, batch) after the batch handed out last; written under _lock.
        self._position = (0, 0)
        # Iterators not yet collected, for close(); guarded by _lock.
        self._iterators: "weakref.WeakSet[LoaderIterator]" = weakref.WeakSet()

    def _make_batch(self, epoch: int, i: int, positions: np.ndarray) -> Any:
        raise NotImplementedError

    def _finish(self, made: Any) -> Any:
        """The batch handed out for what ``_make_batch`` returned (module
        docstring)."""
        return made

    def _produce(self, job: tuple[int, int], threads: Optional[int],
                 cancelled: Optional[threading.Event] = None) -> Any:
        """Batch ``job`` = (epoch, i), its native calls bounded to
        ``threads`` threads (None: no bound), given up (``Cancelled``)
        once ``cancelled`` is set."""
        epoch, i = job
        with limited_to(threads, cancelled):
            made = self._make_batch(epoch, i, self.schedule.batch(epoch, i))
            raise_if_cancelled()
            return self._finish(made)

    def _key(self, epoch: int, i: int, part: int = 0) -> int:
        """The key of this rank's batch ``i`` of ``epoch`` (``batch_key``)."""
        schedule = self.schedule
        return batch_key(schedule.seed, epoch, i * schedule.world_size + schedule.rank, part)

    def __len__(self) -> int:
        """Batches per epoch on this rank."""
        return len(self.schedule)

    @property
    def epoch(self) -> int:
        """The epoch that the next ``iter()`` iterates."""
        with self._lock:
            return self._resume[0] if self._resume is not None else self._epoch

    def __iter__(self) -> "LoaderIterator":
        """A new pass over the current epoch, from its first batch or from
        the position ``load_state_dict`` gave."""
        with self._lock:
            epoch, start = self._resume if self._resume is not None else (self._epoch, 0)
            self._resume = None
            iterator = LoaderIterator(self, epoch, start)
            self._iterators.add(iterator)
        return iterator

    def _handed_out(self, epoch: int, i: int) -> None:
        with self._lock:
            if i + 1 < len(self):
                self._position = (epoch, i + 1)
                return
            self._position = (epoch + 1, 0)
            # Only a pass over the current epoch moves the loader on, once:
            # a second pass of the same epoch, or one of an epoch that
            # set_epoch has left, does not.
            if self._epoch == epoch:
                self._epoch = epoch + 1

    def set_epoch(self, epoch: int) -> None:
        """Makes the next ``iter()`` a pass over ``epoch``, from its first
        batch; iterators already made keep their epoch.

        Raises:
            TypeError, ValueError: ``epoch`` is not a non-negative integer.
        """
        epoch = check_count("epoch", epoch, minimum=0)
        with self._lock:
            self._epoch, self._resume, self._position = epoch, None, (epoch, 0)

    def state_dict(self) -> dict[str, Any]:
        """Where iteration stands (the epoch and the batch after the one
        handed out last) and what the loader was made for (seed count,
        batch size, shuffle and its seed, drop_last, world size)."""
        with self._lock:
            epoch, batch = self._resume if self._resume is not None else self._position
        schedule = self.schedule
        return {"epoch": epoch, "batch": batch, "num_seeds": schedule.num_seeds,
                "batch_size": schedule.batch_size, "shuffle": schedule.shuffle,
                "seed": schedule.seed, "drop_last": schedule.drop_last,
                "world_size": schedule.world_size}

    def load_state_dict(self, state: Mapping[str, Any]) -> None:
        """Makes the next ``iter()`` resume at the position of ``state``
        (from ``state_dict()``), and the epochs after it follow; the seed
        batches are those the saved loader would have given (module
        docstring: the sampler's draws are not restored).

        Raises:
            ValueError: ``state`` lacks an entry, was saved by a loader made
                for other seeds, batch size or shuffle seed, or its position
                is out of range.
            TypeError: The epoch or batch is not an integer.
        """
        missing = [key for key in ("epoch", "batch") + _SCHEDULE_KEYS if key not in state]
        if missing:
            raise ValueError(f"state lacks {', '.join(repr(k) for k in missing)}: pass a dict "
                             "from state_dict()")
        mine = self.state_dict()
        for key in _SCHEDULE_KEYS:
            if state[key] != mine[key]:
                raise ValueError(
                    f"state was saved by a loader with {key}={state[key]!r}, this one has "
                    f"{key}={mine[key]!r}: resume with the arguments the state was saved with "
                    "(a shuffled loader needs the same seed=)")
        epoch = check_count("state['epoch']", state["epoch"], minimum=0)
        batch = check_count("state['batch']", state["batch"], minimum=0)
        if batch >= max(len(self), 1):
            raise ValueError(f"state['batch'] = {batch} is out of range for {len(self)} "
                             "batches per epoch")
        with self._lock:
            self._epoch, self._resume, self._position = epoch, (epoch, batch), (epoch, batch)

    def close(self) -> None:
        """Stops every iterator of the loader and joins its prefetch threads;
        a ``next()`` on one of them then raises RuntimeError. The loader
        itself stays usable: the next ``iter()`` starts a new pass."""
        with self._lock:
            iterators = list(self._iterators)
            self._iterators = weakref.WeakSet()
        for iterator in iterators:
            iterator._stop(closed_by_loader=True)

    def __enter__(self) -> "BatchLoader":
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()


def _tagged(loader: BatchLoader, threads: int, cancelled: threading.Event,
            job: tuple[int, int]) -> tuple[tuple[int, int], Any]:
    return job, loader._produce(job, threads, cancelled)


class LoaderIterator(Iterator[Any]):
    """One pass over an epoch, from a given batch; made by ``iter(loader)``.

    Owns its threads (``Prefetcher``): they stop when the iterator is
    closed (by itself or by ``loader.close()``), when the epoch ends or a
    batch fails, and, as a last resort, when the iterator is garbage
    collected.

    Thread safety: one thread calls ``next``; ``close`` may be called from
    any thread.
    """

    def __init__(self, loader: BatchLoader, epoch: int, start: int) -> None:
        self._loader = loader
        self.epoch = epoch
        self._jobs = iter([(epoch, i) for i in range(start, len(loader))])
        self._remaining = len(loader) - start
        self._prefetcher: Optional[Prefetcher] = None
        if loader.prefetch > 0 and start < len(loader):
            # Fewer batches left than threads: each gets a share of them.
            workers = min(loader.num_threads, self._remaining)
            threads = loader.num_threads // workers
            cancelled = threading.Event()
            self._prefetcher = Prefetcher(functools.partial(_tagged, loader, threads, cancelled),
                                          self._jobs, loader.prefetch, num_workers=workers,
                                          cancel=cancelled)
            # Holds the prefetcher, not the iterator, so it can run at collection.
            self._finalizer = weakref.finalize(self, self._prefetcher.close)
        self._done = False
        self._closed_by_loader = False

    def __next__(self) -> Any:
        if not self._done:
            try:
                if self._prefetcher is not None:
                    job, batch = self._prefetcher.get()
                else:
                    job = next(self._jobs)
                    batch = self._loader._produce(job, None)
            except StopIteration:
                self._stop()
            except BaseException:
                self._stop()
                raise
            else:
                self._remaining -= 1
                self._loader._handed_out(*job)
                return batch
        # Ending a pass that loader.close() cut short would look like the
        # end of the epoch.
        if self._closed_by_loader and self._remaining > 0:
            raise RuntimeError("loader.close() stopped this iterator before the end of its "
                               "epoch: start a new pass with iter(loader), or resume with "
                               "load_state_dict(state_dict())")
        raise StopIteration

    def _stop(self, closed_by_loader: bool = False) -> None:
        if closed_by_loader:
            self._closed_by_loader = True
        self._done = True
        if self._prefetcher is not None:
            self._finalizer()

    def close(self) -> None:
        """Stops prefetching; later ``next()`` calls raise StopIteration."""
        self._stop()
