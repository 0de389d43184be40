"""Which seeds go into which batch, epoch by epoch and rank by rank.

``SeedSchedule`` cuts ``num_seeds`` seed positions into batches for each
epoch: in order, or shuffled by a generator seeded with (seed, epoch), so
that every epoch has its own order and the same seed repeats every epoch's
batches exactly.

Distributed training: the epoch's batches are dealt out round-robin, global
batch j going to rank ``j % world_size``. Shards are therefore disjoint and
deterministic, and together they are the epoch. With ``drop_last=False``
every seed is in exactly one shard and shard sizes differ by at most one
batch (nothing is padded or repeated, unlike ``DistributedSampler``); with
``drop_last=True`` only full batches are used, as many on every rank, so
that ranks of a DistributedDataParallel job step together, and up to
``world_size * batch_size - 1`` seeds of the epoch are left out.
"""

from __future__ import annotations

import operator
import sys
from typing import Any, Optional

import numpy as np

from vorl import checks

__all__ = ["SeedSchedule", "check_count", "distributed_rank"]


def check_count(name: str, value: Any, minimum: int) -> int:
    """``value`` as an int, after checking that it is an integer (Python or
    NumPy, not a bool) of at least ``minimum``; ``name`` is the argument as
    the caller spelt it.

    Raises:
        TypeError: ``value`` is not an integer, or is a bool.
        ValueError: ``value`` is below ``minimum``.
    """
    if isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} = {value} is a bool; it must be an integer")
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} = {value!r} is a {type(value).__name__}; it must be an "
                        "integer") from None
    if number < minimum:
        rule = {0: "non-negative", 1: "positive"}.get(minimum, f"at least {minimum}")
        raise ValueError(f"{name} = {number} must be {rule}")
    return number


def distributed_rank(rank: Optional[int] = None,
                     world_size: Optional[int] = None) -> tuple[int, int]:
    """The (rank, world_size) to shard seeds by.

    Both given: checked and returned. Both None: read from torch.distributed
    when torch is already imported and a process group is initialised,
    else (0, 1). torch is never imported here.

    Raises:
        ValueError: Only one of the two is given, or they do not satisfy
            0 <= rank < world_size.
    """
    if rank is None and world_size is None:
        torch = sys.modules.get("torch")
        dist = getattr(torch, "distributed", None) if torch is not None else None
        if dist is not None and dist.is_available() and dist.is_initialized():
            return dist.get_rank(), dist.get_world_size()
        return 0, 1
    if rank is None or world_size is None:
        raise ValueError("give both rank and world_size, or neither")
    if not 0 <= rank < world_size:
        raise ValueError(f"rank = {rank} must lie in 0 .. world_size - 1 = {world_size - 1}")
    return rank, world_size


class SeedSchedule:
    """Per-epoch batches of seed positions for one rank (module docstring).

    Args:
        num_seeds: Number of seeds; batches hold positions 0 .. num_seeds - 1.
        batch_size: Seeds per batch (the last batch of an epoch may be
            smaller unless ``drop_last``).
        shuffle: Shuffle the seeds anew every epoch.
        seed: Seed of the shuffle. None draws one at random, which makes
            epochs unrepeatable; every rank must pass the same seed.
        drop_last: Leave out the seeds that do not fill a batch on every rank.
        rank: This process's rank; see ``distributed_rank``.
        world_size: Number of ranks; see ``distributed_rank``.

    Raises:
        TypeError: ``batch_size``, ``num_seeds`` or ``seed`` is not an
            integer (a bool is not one).
        ValueError: ``batch_size`` is not positive, ``num_seeds`` or ``seed``
            is negative, the rank is invalid, or shuffling over several ranks
            without a seed.
    """

    def __init__(self, num_seeds: int, batch_size: int, *, shuffle: bool = False,
                 seed: Optional[int] = None, drop_last: bool = False,
                 rank: Optional[int] = None, world_size: Optional[int] = None) -> None:
        shuffle = checks.check_flag("shuffle", shuffle)
        drop_last = checks.check_flag("drop_last", drop_last)
        batch_size = check_count("batch_size", batch_size, minimum=1)
        num_seeds = check_count("num_seeds", num_seeds, minimum=0)
        if seed is not None:
            # A negative seed would fail only when the first epoch is shuffled.
            seed = check_count("seed", seed, minimum=0)
        self.rank, self.world_size = distributed_rank(rank, world_size)
        if shuffle and seed is None and self.world_size > 1:
            raise ValueError("shuffling over several ranks needs the same seed on every rank: "
                             "pass seed=")
        self.num_seeds = num_seeds
        self.batch_size = batch_size
        self.shuffle = shuffle
        self.seed: int = np.random.SeedSequence().generate_state(1)[0].item() if seed is None else seed
        self.drop_last = drop_last
        # (epoch, its permutation), for the shuffled epoch being iterated.
        self._order: Optional[tuple[int, np.ndarray]] = None

    @property
    def num_global_batches(self) -> int:
        """Batches of an epoch over all ranks."""
        if self.drop_last:
            full = self.num_seeds // self.batch_size
            return full - full % self.world_size
        return -(-self.num_seeds // self.batch_size)

    def __len__(self) -> int:
        """Batches of an epoch on this rank."""
        return max(0, -(-(self.num_global_batches - self.rank) // self.world_size))

    def batch(self, epoch: int, i: int) -> np.ndarray:
        """Seed positions of this rank's batch ``i`` of ``epoch`` (int64).

        Raises:
            IndexError: ``i`` is not in ``range(len(self))``.
            TypeError, ValueError: ``epoch`` is not a non-negative integer.
        """
        check_count("epoch", epoch, minimum=0)
        if not 0 <= i < len(self):
            raise IndexError(f"batch {i} is out of range for {len(self)} batches per epoch")
        start = (i * self.world_size + self.rank) * self.batch_size
        end = min(start + self.batch_size, self.num_seeds)
        if not self.shuffle:
            return np.arange(start, end, dtype=np.int64)
        return self._permutation(epoch)[start:end].copy()

    def _permutation(self, epoch: int) -> np.ndarray:
        """All seed positions of ``epoch`` in shuffled order, over all ranks;
        kept for the epoch being iterated."""
        cached = self._order
        if cached is None or cached[0] != epoch:
            rng = np.random.default_rng([self.seed, epoch])
            cached = (epoch, rng.permutation(self.num_seeds).astype(np.int64))
            self._order = cached
        return cached[1]

    def __repr__(self) -> str:
        return (f"SeedSchedule(num_seeds={self.num_seeds}, batch_size={self.batch_size}, "
                f"shuffle={self.shuffle}, drop_last={self.drop_last}, rank={self.rank}, "
                f"world_size={self.world_size})")
