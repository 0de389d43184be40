"""Prefetcher: the bounded background producer under the loaders.

What this file ensures:
  * results come in job order, and never more than `depth` wait ahead;
  * an exception raised by a job is raised by get() as the same object,
    after the results before it, and ends production;
  * close() stops a producer blocked on a full queue or on endless jobs,
    from the consumer's thread or another one, and a consumer waiting in
    get() while another thread closes gets StopIteration;
  * with a second stage (finish=), all of the above hold for both stages,
    each stage runs its jobs in order on one thread, and the stages
    overlap: finish works on job i while produce works on job i + 1.
"""

from __future__ import annotations

import itertools
import threading

import pytest

from vorl.loader import Prefetcher


# (finish, what it makes of produce's result, jobs a second stage holds
# beyond one stage's: one in finish, one waiting between the stages).
STAGES = [(None, lambda made: made, 0), (lambda made: made + 1, lambda made: made + 1, 2)]


@pytest.mark.parametrize("finish,finished,held", STAGES, ids=["one stage", "two stages"])
def test_results_in_order_and_at_most_depth_ahead(finish, finished, held):
    produced = []
    prefetcher = Prefetcher(lambda job: produced.append(job) or job * 10, range(20), depth=2,
                            finish=finish)
    first = prefetcher.get()
    prefetcher._thread.join(timeout=0.5)  # let it run ahead as far as it may
    # One result taken, `depth` waiting, and one produced but not yet handed over.
    assert first == finished(0) and len(produced) <= 1 + 2 + 1 + held
    assert [first] + [prefetcher.get() for _ in range(19)] == [finished(j * 10)
                                                               for j in range(20)]
    with pytest.raises(StopIteration):
        prefetcher.get()
    assert not prefetcher.alive


def _fails_at_3(error):
    def call(job):
        if job == 3:
            raise error
        return job
    return call


@pytest.mark.parametrize("stage", ["produce", "finish", "produce, before finish"])
def test_error_is_raised_as_the_same_object_after_earlier_results(stage):
    error = KeyError("job 3 failed")
    produce, finish = {"produce": (_fails_at_3(error), None),
                       "finish": (lambda job: job, _fails_at_3(error)),
                       "produce, before finish": (_fails_at_3(error), lambda made: made)}[stage]
    prefetcher = Prefetcher(produce, range(10), depth=4, finish=finish)
    assert [prefetcher.get() for _ in range(3)] == [0, 1, 2]
    with pytest.raises(KeyError) as raised:
        prefetcher.get()
    assert raised.value is error
    with pytest.raises(StopIteration):
        prefetcher.get()
    assert not prefetcher.alive


@pytest.mark.parametrize("finish,finished,held", STAGES, ids=["one stage", "two stages"])
@pytest.mark.parametrize("from_other_thread", [False, True])
def test_close_stops_an_endless_producer(from_other_thread, finish, finished, held):
    prefetcher = Prefetcher(lambda job: job, itertools.count(), depth=1, finish=finish)
    assert prefetcher.get() == finished(0)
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


def test_finish_of_a_job_overlaps_produce_of_the_next_and_stages_keep_their_order():
    next_produced = threading.Event()
    threads = {"produce": set(), "finish": set()}
    order = {"produce": [], "finish": []}

    def produce(job):
        threads["produce"].add(threading.get_ident())
        order["produce"].append(job)
        if job == 1:
            next_produced.set()
        return job

    def finish(job):
        threads["finish"].add(threading.get_ident())
        order["finish"].append(job)
        # Job 0 finishes only once job 1 is produced: one thread doing both
        # stages would wait here in vain.
        return job, job != 0 or next_produced.wait(timeout=10)

    prefetcher = Prefetcher(produce, range(6), depth=1, finish=finish)
    assert [prefetcher.get() for _ in range(6)] == [(j, True) for j in range(6)]
    with pytest.raises(StopIteration):
        prefetcher.get()
    assert order == {"produce": list(range(6)), "finish": list(range(6))}
    assert len(threads["produce"]) == len(threads["finish"]) == 1
    assert threads["produce"] != threads["finish"]
    assert not prefetcher.alive
