"""Prefetcher: the bounded background producer under the loaders.

What this file ensures:
  * results come in job order, and never more than `depth` wait ahead;
  * an exception raised by a job is raised by get() as the same object,
    after the results before it, and ends production;
  * close() stops a producer blocked on a full queue or on endless jobs,
    from the consumer's thread or another one, and a consumer waiting in
    get() while another thread closes gets StopIteration.
"""

from __future__ import annotations

import itertools
import threading

import pytest

from vorl.loader import Prefetcher


def test_results_in_order_and_at_most_depth_ahead():
    produced = []
    prefetcher = Prefetcher(lambda job: produced.append(job) or job * 10, range(20), depth=2)
    first = prefetcher.get()
    prefetcher._thread.join(timeout=0.5)  # let it run ahead as far as it may
    # One result taken, `depth` waiting, and one produced but not yet handed over.
    assert first == 0 and len(produced) <= 1 + 2 + 1
    assert [first] + [prefetcher.get() for _ in range(19)] == [j * 10 for j in range(20)]
    with pytest.raises(StopIteration):
        prefetcher.get()
    assert not prefetcher.alive


def test_error_is_raised_as_the_same_object_after_earlier_results():
    error = KeyError("job 3 failed")

    def produce(job):
        if job == 3:
            raise error
        return job

    prefetcher = Prefetcher(produce, range(10), depth=4)
    assert [prefetcher.get() for _ in range(3)] == [0, 1, 2]
    with pytest.raises(KeyError) as raised:
        prefetcher.get()
    assert raised.value is error
    with pytest.raises(StopIteration):
        prefetcher.get()
    assert not prefetcher.alive


@pytest.mark.parametrize("from_other_thread", [False, True])
def test_close_stops_an_endless_producer(from_other_thread):
    prefetcher = Prefetcher(lambda job: job, itertools.count(), depth=1)
    assert prefetcher.get() == 0
    if from_other_thread:
        closer = threading.Thread(target=prefetcher.close)
        closer.start()
        closer.join()
    else:
        prefetcher.close()
    assert not prefetcher.alive
    with pytest.raises(StopIteration):
        prefetcher.get()


def test_consumer_waiting_in_get_stops_when_another_thread_closes():
    job_may_finish = threading.Event()
    prefetcher = Prefetcher(lambda job: job_may_finish.wait(), range(1), depth=1)
    # The closer stops the prefetcher while the consumer waits in get(); the
    # job it interrupts finishes later, and its result is never handed over.
    closer = threading.Timer(0.1, prefetcher.close)
    finisher = threading.Timer(0.3, job_may_finish.set)
    closer.start()
    finisher.start()
    with pytest.raises(StopIteration):
        prefetcher.get()
    closer.join()
    finisher.join()
    assert not prefetcher.alive
