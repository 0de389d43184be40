"""What the native calls made on the current thread may use, and whether
the batch they serve is still wanted.

A loader that makes several batches side by side runs each batch on a
thread of its own and wants every native call of that batch (sampling,
feature gathering) to stay on that thread, so that the pipeline keeps to
the cores it was given. The calls are made deep inside code that the
loader does not own (a ``FeatureGatherer``, a PyG layout), so the bound is
set for the thread rather than passed down:

    with limited_to(1, cancelled):
        batch = loader_step()   # sample_batch and gather_rows use 1 thread

``call_threads()`` is None outside such a block: the callee's own default.
When the loop that wanted the batch is broken off, the loader sets
``cancelled``: the next call that checks (``raise_if_cancelled``, before
each sampling call and each gather) raises ``Cancelled``, so that the
thread gives up the batch within one native call instead of finishing it.
"""

from __future__ import annotations

import contextlib
import threading
from typing import Iterator, Optional

__all__ = ["Cancelled", "call_threads", "limited_to", "raise_if_cancelled"]

_local = threading.local()


class Cancelled(Exception):
    """The batch being made on this thread is no longer wanted."""


def call_threads() -> Optional[int]:
    """The bound set by the innermost ``limited_to`` on this thread, or None."""
    return getattr(_local, "threads", None)


def raise_if_cancelled() -> None:
    """Raises ``Cancelled`` when the innermost ``limited_to`` block's event
    is set."""
    cancelled = getattr(_local, "cancelled", None)
    if cancelled is not None and cancelled.is_set():
        raise Cancelled


@contextlib.contextmanager
def limited_to(threads: Optional[int],
               cancelled: Optional[threading.Event] = None) -> Iterator[None]:
    """Bounds the native calls made on this thread within the block to
    ``threads`` threads (None: no bound); ``cancelled``, once set, makes
    them raise ``Cancelled`` instead."""
    previous = call_threads(), getattr(_local, "cancelled", None)
    _local.threads, _local.cancelled = threads, cancelled
    try:
        yield
    finally:
        _local.threads, _local.cancelled = previous
