"""How many threads the native calls made on the current thread may use.

A loader that samples several batches side by side runs each batch on a
thread of its own and wants every native call of that batch (sampling,
feature gathering) to stay on that thread, so that the pipeline keeps to
the cores it was given. The calls are made deep inside code that the
loader does not own (a ``FeatureGatherer``, a PyG layout), so the bound is
set for the thread rather than passed down:

    with limited_to(1):
        batch = loader_step()          # sample_batch and gather_rows use 1 thread

``call_threads()`` is None outside such a block: the callee's own default.
"""

from __future__ import annotations

import contextlib
import threading
from typing import Iterator, Optional

__all__ = ["call_threads", "limited_to"]

_local = threading.local()


def call_threads() -> Optional[int]:
    """The bound set by the innermost ``limited_to`` on this thread, or None."""
    return getattr(_local, "threads", None)


@contextlib.contextmanager
def limited_to(threads: Optional[int]) -> Iterator[None]:
    """Bounds the native calls made on this thread within the block to
    ``threads`` threads (None: no bound)."""
    previous = call_threads()
    _local.threads = threads
    try:
        yield
    finally:
        _local.threads = previous
