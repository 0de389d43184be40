"""Samplers inherited by forked processes (os.fork, multiprocessing, the
workers of PyTorch's DataLoader).

What this file ensures:
  * a sampler whose workers ran before the fork samples in the child, with 0,
    1 and 2 threads, per seed and shared, exactly what the parent samples
    for the same call (both continue from the same generator state), and
    keeps doing so in a grandchild and for a loaded sampler;
  * a child forked while another thread of the parent samples (and may hold
    the sampler's locks) samples too;
  * a child that only drops such a sampler, and one that exits with it,
    end at once;
  * feature gathering, whose pool the process shares, works in a child
    after a large gather in the parent;
  * two forked DataLoader workers sample batches whose seeds are where the
    layout puts them (run by `make test-torch`; skipped without torch).
A child that hangs is killed after a minute and fails the test.
"""

from __future__ import annotations

import gc
import os
import pickle
import signal
import threading
import time

import numpy as np
import pytest

import vorl
from vorl.loader import gather_rows
from vorl.src.data.graph_schema import EdgeSetSpec, GraphSchema, NodeSetSpec
from vorl.src.data.in_memory_graph import InMemoryEdgeSet, InMemoryGraph, InMemoryNodeSet
from vorl.src.sampling.sampling_plan import PlanNode, SamplingPlan

CHILD_TIMEOUT = 60.0
NUM_PAPERS, NUM_AUTHORS = 300, 80
SEEDS = np.arange(0, NUM_PAPERS, 7, dtype=np.int64)


def in_child(work, result_path):
    """What work() returns when run in a forked child, passed back through
    the file at result_path; an exception of work() is re-raised here as
    AssertionError with its text. Fails if the child dies or hangs."""
    pid = os.fork()
    if pid == 0:
        try:
            outcome = ("returned", work())
        except BaseException as error:  # noqa: BLE001 - everything goes back to the parent
            outcome = ("raised", f"{type(error).__name__}: {error}")
        with open(result_path, "wb") as file:
            pickle.dump(outcome, file)
        os._exit(0)
    deadline = time.monotonic() + CHILD_TIMEOUT
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            pytest.fail(f"the forked child still ran after {CHILD_TIMEOUT} s: it hangs")
        time.sleep(0.005)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0, \
        f"the forked child died: wait status {status}"
    with open(result_path, "rb") as file:
        kind, value = pickle.load(file)
    assert kind == "returned", value
    return value


@pytest.fixture(scope="module")
def world():
    rng = np.random.default_rng(3)
    cites = np.stack([rng.integers(0, NUM_PAPERS, 3000), rng.integers(0, NUM_PAPERS, 3000)])
    writes = np.stack([rng.integers(0, NUM_AUTHORS, 900), rng.integers(0, NUM_PAPERS, 900)])
    graph = InMemoryGraph(
        {"paper": InMemoryNodeSet(NUM_PAPERS, {}), "author": InMemoryNodeSet(NUM_AUTHORS, {})},
        {"cites": InMemoryEdgeSet(cites), "writes": InMemoryEdgeSet(writes)})
    schema = GraphSchema({"paper": NodeSetSpec(), "author": NodeSetSpec()},
                         {"cites": EdgeSetSpec("paper", "paper"),
                          "writes": EdgeSetSpec("author", "paper")})
    root = PlanNode("paper")
    root.follow("cites", "paper", 5).follow("writes", "author", 3, reversed=True)
    return graph, SamplingPlan(root), schema


def make_sampler(world, num_threads):
    graph, plan, schema = world
    return vorl.create_sampler(graph, plan, schema, num_threads=num_threads, seed=11)


def batch_snapshot(batch) -> tuple:
    return ({name: nodes.node_idxs.tolist() for name, nodes in batch.node_sets.items()},
            {name: edges.adjacency.tolist() for name, edges in batch.edge_sets.items()})


def calls(sampler, shared):
    """A batch, then a second one and subgraphs, all on the sampler's pool."""
    first = batch_snapshot(sampler.SampleBatch(SEEDS, shared=shared))
    second = batch_snapshot(sampler.SampleBatch(SEEDS[::-1], shared=shared))
    subgraphs = [g.node_sets["paper"].features["#idx"].tolist()
                 for g in sampler.MultiSubGraphs(SEEDS[:5])]
    return first, second, subgraphs


@pytest.mark.parametrize("shared", [False, True], ids=["per-seed", "shared"])
@pytest.mark.parametrize("num_threads", [0, 1, 2])
def test_a_child_samples_what_the_parent_samples(world, tmp_path, num_threads, shared):
    sampler = make_sampler(world, num_threads)
    sampler.SampleBatch(SEEDS, shared=shared)  # the workers have run before the fork
    in_child_result = in_child(lambda: calls(sampler, shared), tmp_path / "child")
    assert in_child_result == calls(sampler, shared)


def test_a_grandchild_and_a_loaded_sampler_sample_too(world, tmp_path):
    path = tmp_path / "graph.sampler"
    make_sampler(world, 2).save(path)
    loaded = vorl.load_sampler(path, num_threads=2, seed=11)
    loaded.SampleBatch(SEEDS)

    def child():
        mine = calls(loaded, False)
        return mine, in_child(lambda: calls(loaded, True), tmp_path / "grandchild")

    assert in_child(child, tmp_path / "child") == (calls(loaded, False), calls(loaded, True))


def test_forks_while_another_thread_samples_leave_the_child_able_to_sample(world, tmp_path):
    # The forks land at random points of the other thread's calls, some of
    # them while it holds the sampler's locks.
    sampler = make_sampler(world, 2)
    stop = threading.Event()

    def sample_on():
        while not stop.is_set():
            for shared in (False, True):
                sampler.SampleBatch(SEEDS, shared=shared)

    other = threading.Thread(target=sample_on)
    other.start()
    try:
        for i in range(20):
            assert in_child(lambda: len(calls(sampler, i % 2 == 1)[0][0]["paper"]) > 0,
                            tmp_path / f"child{i}")
    finally:
        stop.set()
        other.join()


@pytest.mark.parametrize("how", ["drop", "exit"])
def test_a_child_that_does_not_sample_ends_at_once(world, tmp_path, how):
    sampler = make_sampler(world, 2)
    sampler.SampleBatch(SEEDS)

    def child():
        nonlocal sampler
        if how == "drop":
            del sampler
            gc.collect()
        return "done"

    assert in_child(child, tmp_path / "child") == "done"
    assert len(sampler.SampleBatch(SEEDS).node_sets["paper"].node_idxs) > 0


def test_feature_gathering_works_in_a_child(tmp_path):
    rng = np.random.default_rng(0)
    table = rng.integers(0, 1000, (1 << 15, 16), dtype=np.int64)  # 4 MiB, several chunks
    idxs = rng.integers(0, len(table), 1 << 15)
    expected = table[idxs]
    assert np.array_equal(gather_rows(table, idxs, num_threads=2), expected)
    child = in_child(lambda: gather_rows(table, idxs, num_threads=2), tmp_path / "c")
    assert np.array_equal(child, expected)


@pytest.mark.parametrize("shared", [False, True], ids=["per-seed", "shared"])
@pytest.mark.parametrize("num_threads", [0, 1, 2])
def test_forked_dataloader_workers_sample(world, num_threads, shared):
    torch = pytest.importorskip("torch")
    sampler = make_sampler(world, num_threads)
    sampler.SampleBatch(SEEDS, shared=shared)
    batches = [SEEDS[i::4] for i in range(4)]

    class Batches(torch.utils.data.Dataset):
        def __len__(self):
            return len(batches)

        def __getitem__(self, i):
            papers = sampler.SampleBatch(batches[i], shared=shared).node_sets["paper"]
            offsets = (np.arange(len(batches[i])) if shared else papers.seed_offsets[:-1])
            return i, torch.from_numpy(papers.node_idxs[offsets])

    loader = torch.utils.data.DataLoader(Batches(), batch_size=None, num_workers=2,
                                         multiprocessing_context="fork",
                                         timeout=CHILD_TIMEOUT)
    seen = {i: seeds.tolist() for i, seeds in loader}
    assert seen == {i: seeds.tolist() for i, seeds in enumerate(batches)}
