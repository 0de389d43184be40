"""Phase times of a build with phase timers (-DVORL_PHASE_TIMERS=ON; run by
`make test-phase-timers`); skipped in every other build.

What this file ensures:
  * a shared batch reports CPU time in each of its phases under its mode,
    with the serial part within the total and the part run alone within the
    serial part;
  * with one thread every piece that can run alone does; totals add up over
    calls and reset to nothing;
  * the batches are those of the same sampler without timers (the timers
    only read clocks): equal for every thread count.
"""

from __future__ import annotations

import pytest

from vorl.src.sampling import _in_memory_sampler_ext as ext

from test_sample import cites_then_authors, i64, make_sampler
from test_shared_batch import as_lists

pytestmark = pytest.mark.skipif(not hasattr(ext, "_phase_totals"),
                                reason="the extension was built without phase timers")

PHASES = ["setup", "select", "merge", "frontier", "allocate", "copy out"]
SEEDS = i64([0, 1, 2, 3, 0, 2])


@pytest.mark.parametrize("num_threads", [0, 1, 2, 3])
def test_a_shared_batch_times_its_phases(num_threads):
    sampler = make_sampler(cites_then_authors(2, 2), num_threads=num_threads, seed=5)
    ext._reset_phase_totals()
    sampler.SampleBatch(SEEDS, shared=True)
    totals = ext._phase_totals()
    assert list(totals) == ["shared"]
    phases = totals["shared"]
    assert list(phases) == PHASES
    for name, phase in phases.items():
        assert 0 <= phase["alone_ns"] <= phase["serial_ns"] <= phase["cpu_ns"], name
    for name in ("select", "merge", "frontier", "copy out"):
        assert phases[name]["cpu_ns"] > 0, name
    # Drawing and copying out run in parallel pieces, the rest on one thread.
    for name in ("select", "copy out"):
        assert phases[name]["serial_ns"] == 0, name
    if num_threads <= 1:
        # No other thread takes part: a serial piece always runs alone.
        for name, phase in phases.items():
            assert phase["alone_ns"] == phase["serial_ns"], name


def test_totals_add_up_over_calls_and_reset():
    sampler = make_sampler(cites_then_authors(2, 2), num_threads=0, seed=5)
    ext._reset_phase_totals()
    assert ext._phase_totals() == {}
    sampler.SampleBatch(SEEDS, shared=True)
    once = ext._phase_totals()["shared"]["select"]["cpu_ns"]
    for _ in range(5):
        sampler.SampleBatch(SEEDS, shared=True)
    assert ext._phase_totals()["shared"]["select"]["cpu_ns"] > once
    ext._reset_phase_totals()
    assert ext._phase_totals() == {}


def test_timed_batches_do_not_depend_on_the_thread_count():
    samplers = [make_sampler(cites_then_authors(2, 2), num_threads=n, seed=5)
                for n in (0, 1, 2, 3, 8)]
    for _ in range(5):
        batches = [as_lists(s.SampleBatch(SEEDS, shared=True)) for s in samplers]
        assert all(b == batches[0] for b in batches[1:])
