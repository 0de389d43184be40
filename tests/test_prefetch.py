"""Prefetcher: the bounded pool of background producers under the loaders.

What this file ensures, for one worker and for several:
  * results come in job order, and no job starts more than depth +
    num_workers ahead of the next result handed out;
  * an exception raised by a job is raised by get() as the same object,
    after the results before it, and no job after it is started;
  * close() stops producers waiting for room or running endless jobs, from
    the consumer's thread or another one, and a consumer waiting in get()
    while another thread closes gets StopIteration;
  * several workers run their jobs side by side (a job that only finishes
    once the other workers' jobs have started does not hang).
"""

from __future__ import annotations

import itertools
import threading

import pytest

from vorl.loader import Prefetcher

WORKERS = [1, 3]


@pytest.mark.parametrize("num_workers", WORKERS)
def test_results_in_order_and_at_most_the_window_ahead(num_workers):
    started = []
    lock = threading.Lock()
    may_finish = {j: threading.Event() for j in range(20)}

    def produce(job):
        with lock:
            started.append(job)
        # Later jobs finish first, so that order is the prefetcher's doing.
        may_finish[job].wait(timeout=10)
        return job * 10

    prefetcher = Prefetcher(produce, range(20), depth=2, num_workers=num_workers)
    for j in reversed(range(20)):
        may_finish[j].set()
    assert [prefetcher.get() for _ in range(20)] == [j * 10 for j in range(20)]
    with pytest.raises(StopIteration):
        prefetcher.get()
    prefetcher.close()
    assert sorted(started) == list(range(20))

    # The window: with nothing taken, only the first depth + num_workers start.
    started.clear()
    blocked = threading.Event()
    prefetcher = Prefetcher(lambda job: started.append(job) or blocked.wait(timeout=10) and job,
                            range(20), depth=2, num_workers=num_workers)
    for thread in prefetcher._threads:
        thread.join(timeout=0.2)
    assert sorted(started) == list(range(min(num_workers, 20)))
    blocked.set()
    assert [prefetcher.get() for _ in range(3)] == [0, 1, 2]
    prefetcher.close()
    assert max(started) < 3 + 2 + num_workers
    assert not prefetcher.alive


def _fails_at_3(error):
    def call(job):
        if job == 3:
            raise error
        return job
    return call


@pytest.mark.parametrize("num_workers", WORKERS)
def test_error_is_raised_as_the_same_object_after_earlier_results(num_workers):
    error = KeyError("job 3 failed")
    started = []
    produce = _fails_at_3(error)
    prefetcher = Prefetcher(lambda job: started.append(job) or produce(job), range(100),
                            depth=4, num_workers=num_workers)
    assert [prefetcher.get() for _ in range(3)] == [0, 1, 2]
    with pytest.raises(KeyError) as raised:
        prefetcher.get()
    assert raised.value is error
    with pytest.raises(StopIteration):
        prefetcher.get()
    assert not prefetcher.alive
    # Jobs started before the failure was known may have run; none after it.
    assert max(started) < 3 + 4 + num_workers


@pytest.mark.parametrize("num_workers", WORKERS)
@pytest.mark.parametrize("from_other_thread", [False, True])
def test_close_stops_an_endless_producer(from_other_thread, num_workers):
    prefetcher = Prefetcher(lambda job: job, itertools.count(), depth=1, num_workers=num_workers)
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


def test_workers_run_their_jobs_side_by_side():
    num_workers = 4
    all_started = threading.Barrier(num_workers, timeout=10)
    threads = set()

    def produce(job):
        threads.add(threading.get_ident())
        # Each of the first jobs waits for the others to start: one worker
        # at a time would break the barrier.
        if job < num_workers:
            all_started.wait()
        return job

    prefetcher = Prefetcher(produce, range(12), depth=1, num_workers=num_workers)
    assert [prefetcher.get() for _ in range(12)] == list(range(12))
    assert len(threads) == num_workers
    with pytest.raises(StopIteration):
        prefetcher.get()
    assert not prefetcher.alive


@pytest.mark.parametrize("kwargs, message", [
    ({"depth": 0}, "depth = 0 must be at least 1"),
    ({"depth": 1, "num_workers": 0}, "num_workers = 0 must be at least 1")])
def test_refuses_an_empty_window(kwargs, message):
    with pytest.raises(ValueError, match=message):
        Prefetcher(lambda job: job, range(3), **kwargs)
