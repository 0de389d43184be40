"""Thread counts the process cannot start, and arguments the binding layer
cannot take.

What this file ensures:
  * create_sampler and load_sampler asking for more worker threads than the
    process can start raise ValueError naming num_threads, leave no thread
    behind, and the process samples on afterwards;
  * gather_rows asking for 1024 threads never starts more than one per core,
    and reuses its workers from call to call;
  * wrong thread counts, seeds and paths raise TypeError or ValueError
    naming the argument (not the binding's "incompatible function arguments"
    listing), an exception raised by a path's __fspath__ reaches the caller
    unchanged, and an unsigned value too large for int64 is reported with
    its own value, not as a negative one.
The thread limits are tested in a child interpreter whose address space is
limited, so that thread stacks run out long before the machine's memory;
they are skipped under the sanitizers, whose runtimes need the address space.
"""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import vorl
from vorl.src.sampling import _in_memory_sampler_ext as ext

from test_sampler_file import GRAPH, SCHEMA, _small_plan, small_sampler

SANITIZED = "san.so" in os.environ.get("LD_PRELOAD", "")
TESTS = os.path.dirname(os.path.abspath(__file__))


def run_limited(body: str, stack_mib: int = 8, spare_mib: int = 1024) -> str:
    """Runs `body` in a new interpreter whose threads get stacks of
    stack_mib and whose address space may grow by spare_mib once vorl is
    imported; returns what it prints (it fails the test if the child does)."""
    script = textwrap.dedent("""
        import os, resource, sys
        import numpy as np
        import vorl
        from vorl.loader import gather_rows
        sys.path.insert(0, {tests!r})
        from test_sampler_file import GRAPH, SCHEMA, _small_plan

        def threads():
            return len(os.listdir("/proc/self/task"))

        def size():
            with open("/proc/self/statm") as statm:
                return int(statm.read().split()[0]) * os.sysconf("SC_PAGE_SIZE")

        limit = size() + {spare} * 2**20
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    """).format(tests=TESTS, spare=spare_mib) + textwrap.dedent(body)
    stack = stack_mib * 2**20
    completed = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, timeout=300,
        preexec_fn=lambda: __import__("resource").setrlimit(
            __import__("resource").RLIMIT_STACK, (stack, stack)))
    assert completed.returncode == 0, (completed.returncode, completed.stderr[-3000:])
    return completed.stdout


@pytest.mark.skipif(SANITIZED, reason="limits the address space the sanitizer runtime needs")
def test_more_threads_than_the_process_can_start_raise_and_leave_none(tmp_path):
    path = tmp_path / "small.sampler"
    small_sampler(temporal=False).save(path)
    out = run_limited(f"""
        before = threads()
        for make in (lambda: vorl.load_sampler({str(path)!r}, num_threads=2000),
                     lambda: vorl.create_sampler(GRAPH, _small_plan(), SCHEMA, num_threads=2000)):
            try:
                make()
                print("no error")
            except ValueError as error:
                print(str(error).split(":")[0], "|", "Pass a smaller num_threads" in str(error))
            print("threads left:", threads() - before)
        sampler = vorl.load_sampler({str(path)!r}, num_threads=2, seed=3)
        print("sampled:", len(sampler.SampleBatch([0, 1]).node_sets["paper"].node_idxs) > 0)
    """)
    assert out.splitlines() == [
        "num_threads = 2000 is more threads than this process can start | True", "threads left: 0",
        "num_threads = 2000 is more threads than this process can start | True", "threads left: 0",
        "sampled: True"]


@pytest.mark.skipif(SANITIZED, reason="limits the address space the sanitizer runtime needs")
def test_gather_rows_uses_a_bounded_reused_pool():
    # 64 MiB in 64 chunks of 1 MiB would ask for 64 threads, whose stacks of
    # 256 MiB (16 GiB) do not fit in 8 GiB; one per core does, with the
    # arrays and the threads' malloc arenas beside them (4 GiB left a
    # 15-core machine short of the 64 MiB table now and then).
    out = run_limited("""
        rng = np.random.default_rng(0)
        table = rng.integers(0, 100, (1 << 16, 128), dtype=np.int64)
        idxs = rng.integers(0, len(table), 1 << 16)
        before = threads()
        for _ in range(3):
            assert np.array_equal(gather_rows(table, idxs, num_threads=1024), table[idxs])
            print(threads() - before <= (os.cpu_count() or 1))
    """, stack_mib=256, spare_mib=8192)
    assert out.split() == ["True"] * 3


class RaisingPath:
    def __fspath__(self):
        raise LookupError("no path today")


@pytest.fixture(scope="module")
def saved(tmp_path_factory):
    path = tmp_path_factory.mktemp("arguments") / "small.sampler"
    small_sampler(temporal=False).save(path)
    return path


def _create(**options):
    return vorl.create_sampler(GRAPH, _small_plan(), SCHEMA, **options)


TOO_LARGE = np.array([0, 2**64 - 1], dtype=np.uint64)

ARGUMENT_ERRORS = [
    ("load: __fspath__ raises", lambda p, s: vorl.load_sampler(RaisingPath()),
     LookupError, "no path today"),
    ("native load: __fspath__ raises", lambda p, s: ext.Sampler.Load(RaisingPath(), 1, 0),
     LookupError, "no path today"),
    ("save: __fspath__ raises", lambda p, s: s.save(RaisingPath()), LookupError, "no path today"),
    ("load: no path", lambda p, s: vorl.load_sampler(None), TypeError,
     "path must be a str, bytes or os.PathLike object, not NoneType"),
    ("load: NUL in the path", lambda p, s: vorl.load_sampler("a\0b"), ValueError,
     "path 'a\\x00b' holds a NUL byte, which no file name can hold"),
    ("save: NUL in the path", lambda p, s: s.save(b"a\0b"), ValueError,
     "path b'a\\x00b' holds a NUL byte, which no file name can hold"),
    ("load: negative num_threads", lambda p, s: vorl.load_sampler(p, num_threads=-1), ValueError,
     "num_threads = -1 is negative: pass 0 to run every task on the calling thread, or None "
     "for one thread per CPU"),
    ("create: negative num_threads", lambda p, s: _create(num_threads=-1), ValueError,
     "num_threads = -1 is negative: pass 0 to run every task on the calling thread, or None "
     "for one thread per CPU"),
    ("load: num_threads past int", lambda p, s: vorl.load_sampler(p, num_threads=2**31),
     ValueError, "num_threads = 2147483648 is more than 2147483647: pass None for one thread "
     "per CPU, as fast as sampling gets"),
    ("create: float num_threads", lambda p, s: _create(num_threads=2.0), TypeError,
     "num_threads must be an int, not float"),
    ("load: seed 2**64", lambda p, s: vorl.load_sampler(p, seed=2**64), ValueError,
     "seed = 18446744073709551616 does not fit a signed 64-bit int: pass a seed below 2**63 "
     "(or a negative one for a seed drawn from the system)"),
    ("create: seed 2**63", lambda p, s: _create(seed=2**63), ValueError,
     "seed = 9223372036854775808 does not fit a signed 64-bit int: pass a seed below 2**63 "
     "(or a negative one for a seed drawn from the system)"),
    ("create: bool seed", lambda p, s: _create(seed=True), TypeError,
     "seed must be an int, not bool"),
    ("load: verify not a bool", lambda p, s: vorl.load_sampler(p, verify="no"), TypeError,
     "verify must be True or False, got str"),
    ("negatives: uint64 seed", lambda p, s: s.native.RandomWalkNegativeSampling(TOO_LARGE, 0, 3, 2),
     ValueError, "seed_node_idxs[1] = 18446744073709551615 does not fit int64"),
    ("batch: uint64 mask",
     lambda p, s: s.native.SampleBatch(np.array([0, 1]), None, TOO_LARGE), ValueError,
     "masked_edge_idxs[1] = 18446744073709551615 does not fit int64"),
    ("index: uint64 adjacency",
     lambda p, s: ext.BuildAdjacencyIndex(np.stack([TOO_LARGE, TOO_LARGE * 0]), None, False, 3, 3),
     ValueError, "py_adjacency[0, 1] = 18446744073709551615 does not fit int64"),
    ("gather: uint64 indexes",
     lambda p, s: ext.GatherRows(np.zeros((3, 8), np.uint8), TOO_LARGE,
                                 np.zeros((2, 8), np.uint8), 1),
     ValueError, "idxs[1] = 18446744073709551615 does not fit int64"),
    ("gather_rows: uint64 indexes",
     lambda p, s: vorl.loader.gather_rows(np.zeros((3, 8), np.uint8), TOO_LARGE), ValueError,
     "idxs[1] = 18446744073709551615 does not fit int64"),
]


@pytest.mark.parametrize("call, error, message", [c[1:] for c in ARGUMENT_ERRORS],
                         ids=[c[0] for c in ARGUMENT_ERRORS])
def test_arguments_are_refused_by_name(saved, call, error, message):
    sampler = vorl.load_sampler(saved, num_threads=0, seed=1)
    with pytest.raises(Exception) as raised:
        call(saved, sampler)
    assert (raised.type, str(raised.value)) == (error, message)


@pytest.mark.parametrize("options", [{"seed": -(2**70)}, {"seed": np.int64(5)},
                                     {"num_threads": np.int32(2)}, {"num_threads": None}],
                         ids=["very negative seed", "numpy seed", "numpy threads", "default"])
def test_thread_counts_and_seeds_that_are_fine(saved, options):
    for sampler in (_create(**options), vorl.load_sampler(saved, **options)):
        assert len(sampler.SampleBatch([0]).node_sets["paper"].node_idxs) > 0
