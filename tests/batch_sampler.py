"""A sampler with ``SampleBatch`` for the loader tests.

``with_sample_batch(sampler, ends)`` returns the sampler itself when its
extension has ``SampleBatch``, and otherwise a stand-in whose
``SampleBatch`` is the per-seed batch built from ``Sample``'s results
(``batch_from_samples``), which is what the native method must return.
The stand-in raises TypeError for ``shared=True``, as an extension without
the shared mode does: tests of that mode call ``require_shared``.
"""

from __future__ import annotations

from typing import Any

import numpy as np
import pytest

from result_invariants import batch_from_samples


class SampleBatchStandIn:
    """Forwards everything to ``sampler``; adds ``SampleBatch``."""

    def __init__(self, sampler: Any, ends: dict[str, tuple[str, str]]) -> None:
        self._sampler = sampler
        self._ends = ends

    def SampleBatch(self, seed_node_idxs, seed_timestamps=None, masked_edge_idxs=None, *,
                    shared=False):
        if shared:
            raise TypeError("SampleBatch() got an unexpected keyword argument 'shared'")
        samples = self._sampler.Sample(seed_node_idxs, seed_timestamps, masked_edge_idxs)
        return batch_from_samples(samples, self._ends)

    def __getattr__(self, name: str) -> Any:
        return getattr(self._sampler, name)


def with_sample_batch(sampler: Any, ends: dict[str, tuple[str, str]]) -> Any:
    return sampler if hasattr(sampler, "SampleBatch") else SampleBatchStandIn(sampler, ends)


def require_shared(sampler: Any) -> None:
    """Skips the calling test unless ``sampler`` samples in shared mode."""
    try:
        sampler.SampleBatch(np.zeros(0, np.int64), shared=True)
    except TypeError:
        pytest.skip("this build of the extension has no shared mode")
