"""Loading samplers that ``Sampler.save`` stored.

    sampler = vorl.create_sampler(graph, plan, schema, seed=7)
    sampler.save("graph.sampler")           # once, after the one build
    ...
    sampler = vorl.load_sampler("graph.sampler", seed=7)   # in every process

The file is mapped read-only and shared, so every process that loads it
samples from the same pages of the page cache. Its format, and what loading
checks, are described in ``vorl/src/sampling/stored/FORMAT.md``.
"""

from __future__ import annotations

import os
from typing import Optional, Union

from vorl import checks
from vorl.sampler import Sampler, threads_and_seed
from vorl.src.sampling import _in_memory_sampler_ext as _ext


def load_sampler(path: Union[str, os.PathLike], *, num_threads: Optional[int] = None,
                 seed: int = -1, verify: bool = True) -> Sampler:
    """Maps the sampler stored at ``path`` by ``Sampler.save``.

    The loaded sampler gives exactly the results of the sampler that was
    saved when both are seeded alike (``seed`` here, ``seed`` of
    ``create_sampler`` there).

    Args:
        path: The file ``Sampler.save`` wrote.
        num_threads: Worker threads; None uses one per CPU, 0 runs every task
            on the calling thread. The load's checks run on them too. ``SampleBatch`` spreads a batch
            over ``num_threads`` threads in all, the calling thread one of
            them (1 and 0 both sample on the caller alone).
        seed: Seed of the sampler's generator; a negative seed draws one from
            the system's random device.
        verify: Check every section's checksum and every index's structure,
            reading the whole file once in parallel (the default). False
            checks only the header, the section table and the metadata, so
            loading costs about nothing whatever the size; use it only for
            files this machine wrote and nothing has touched since, as a
            damaged index may then crash the process.

    Returns:
        The new ``Sampler``, reading its indexes from the mapped file, and
        checking call arguments as one from ``create_sampler`` does. The
        mapping lives as long as the sampler. Saving another sampler over the
        same path replaces the name, not the bytes this sampler reads. If the
        file itself is changed in place (``cp`` over it, truncated,
        rewritten), every later call of the sampler raises ValueError
        instead of reading the new bytes; see "Replacing a file that
        processes have loaded" in docs/files.md.

    Raises:
        ValueError: The file is not a sound sampler file (truncated, another
            format or version, a failed checksum, an index out of range...);
            the message names the file and the fault. Also: ``num_threads``
            negative or more threads than the process can start, ``seed``
            of 2**63 or more, or a path holding a NUL byte.
        TypeError: ``path`` is not a str, bytes or path-like object,
            ``num_threads`` / ``seed`` is not an int, or ``verify`` not a
            bool.
        OSError: The file cannot be opened or mapped (FileNotFoundError,
            PermissionError, IsADirectoryError; a FIFO, socket or device is
            refused before it is opened).
    """
    num_threads, seed = threads_and_seed(num_threads, seed)
    native = _ext.Sampler.Load(path, num_threads, seed, checks.check_flag("verify", verify))
    return Sampler(native, checks.SamplingSettings(**native._settings()))
