"""No operation leaks memory, references or threads, on success or failure.

What this file ensures:
  * thousands of calls of every operation, failing ones included, leave the
    resident memory where it was after a warm-up (a leaked result, buffer or
    builder per call would add megabytes);
  * the reference counts of everything handed in (seed arrays, graph, plan,
    schema, their dicts and arrays, option objects, the host classes) come
    back to where they were, also after errors and after a host class raised
    while results were being converted;
  * creating samplers, also ones whose construction fails after their
    workers started, leaves no thread behind;
  * at interpreter exit nanobind reports no leaked instance, type or function
    after a script that uses every operation.
"""

from __future__ import annotations

import gc
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from vorl.src.data import in_memory_graph
from vorl.src.data.graph_schema import EdgeSetSpec, GraphSchema, NodeSetSpec
from vorl.src.data.in_memory_graph import InMemoryEdgeSet, InMemoryGraph, InMemoryNodeSet
from vorl.src.sampling import _in_memory_sampler_ext as ext
from vorl.src.sampling.sampling_plan import PlanNode, SamplingPlan

# ASan keeps freed memory in quarantine (hundreds of MB), so resident memory
# grows under it whatever the code does; the reference checks still apply.
UNDER_ASAN = "libasan" in open("/proc/self/maps").read()
NUM_PAPERS, NUM_AUTHORS = 200, 50
SCHEMA = GraphSchema(
    node_sets={"paper": NodeSetSpec(), "author": NodeSetSpec()},
    edge_sets={"cites": EdgeSetSpec("paper", "paper"), "writes": EdgeSetSpec("author", "paper")},
)


class HostError(Exception):
    pass


def make_inputs():
    rng = np.random.default_rng(3)
    cites = np.stack([rng.integers(0, NUM_PAPERS, 2000),
                      rng.integers(0, NUM_PAPERS, 2000)]).astype(np.int64)
    writes = np.stack([rng.integers(0, NUM_AUTHORS, 400),
                       rng.integers(0, NUM_PAPERS, 400)]).astype(np.int64)
    graph = InMemoryGraph(
        {"paper": InMemoryNodeSet(NUM_PAPERS, {}), "author": InMemoryNodeSet(NUM_AUTHORS, {})},
        {"cites": InMemoryEdgeSet(cites, {"time": np.arange(2000, dtype=np.int64)}),
         "writes": InMemoryEdgeSet(writes)})
    root = PlanNode("paper")
    root.follow("cites", "paper", 4).follow("writes", "author", 3, reversed=True)
    return graph, SamplingPlan(root)


GRAPH, PLAN = make_inputs()
SEEDS = np.arange(0, NUM_PAPERS, 6, dtype=np.int64)
BAD_SEEDS = np.array([0, NUM_PAPERS + 5], dtype=np.int64)
MASKS = np.arange(len(SEEDS), dtype=np.int64)
TIMES = np.full(len(SEEDS), 1000, dtype=np.int64)
MASK_NAME = "".join(["ci", "tes"])  # not interned: its own reference count
TIME_FEATURES = {"".join(["ci", "tes"]): "".join(["ti", "me"])}


def masked_sampler(num_threads=2):
    return ext.CreateSampler(GRAPH, PLAN, False, num_threads, 1, SCHEMA, edgeset_to_mask=MASK_NAME)


def temporal_sampler(num_threads=2):
    return ext.CreateSampler(GRAPH, PLAN, False, num_threads, 1, SCHEMA,
                             edgeset_timestamp_features=TIME_FEATURES)


def _expect(error_type, call):
    def run():
        with pytest.raises(error_type):
            call()
    return run


def operations(sampler, temporal):
    """Name -> one call, each exercising one path (successes and failures)."""
    seed_list = SEEDS.tolist()
    return {
        "sample": lambda: sampler.Sample(SEEDS, masked_edge_idxs=MASKS),
        "sample_temporal": lambda: temporal.Sample(SEEDS, seed_timestamps=TIMES),
        "sample_error": _expect(ValueError, lambda: sampler.Sample(BAD_SEEDS)),
        "sample_bad_lengths": _expect(ValueError, lambda: sampler.Sample(SEEDS, None, MASKS[:1])),
        "batch": lambda: sampler.SampleBatch(SEEDS, masked_edge_idxs=MASKS),
        "batch_temporal": lambda: temporal.SampleBatch(SEEDS, seed_timestamps=TIMES),
        "batch_error": _expect(ValueError, lambda: sampler.SampleBatch(BAD_SEEDS)),
        "subgraph": lambda: sampler.SubGraph(seed_list),
        "subgraph_error": _expect(ValueError, lambda: sampler.SubGraph([NUM_PAPERS])),
        "multi": lambda: sampler.MultiSubGraphs(seed_list),
        "multi_error": _expect(ValueError, lambda: sampler.MultiSubGraphs([0, NUM_PAPERS, 1])),
        "negatives": lambda: sampler.RandomWalkNegativeSampling(SEEDS, 0, 8, 64),
        # Fails after the output buffer (here 272 KB) was allocated.
        "negatives_error": _expect(ValueError, lambda: sampler.RandomWalkNegativeSampling(
            np.append(SEEDS, NUM_PAPERS), 0, 2, 1000)),
        "type_error": _expect(TypeError, lambda: sampler.Sample(SEEDS.astype(np.float64))),
        "lookup": lambda: (sampler.EdgesetNameToEdgesetIdx(MASK_NAME), str(sampler)),
        "lookup_error": _expect(ValueError, lambda: sampler.EdgesetNameToEdgesetIdx("nope")),
        "index": lambda: str(ext.BuildAdjacencyIndex(GRAPH.edge_sets["cites"].adjacency, None,
                                                     True, NUM_PAPERS, NUM_PAPERS, True)),
        "index_error": _expect(ValueError, lambda: ext.BuildAdjacencyIndex(
            GRAPH.edge_sets["writes"].adjacency, None, False, 3, NUM_PAPERS)),
    }


def tracked_objects():
    """Everything the operations receive or read, by name."""
    objects = {"graph": GRAPH, "plan": PLAN, "schema": SCHEMA, "root": PLAN.root,
               "node_sets": GRAPH.node_sets, "edge_sets": GRAPH.edge_sets,
               "cites_adjacency": GRAPH.edge_sets["cites"].adjacency,
               "cites_time": GRAPH.edge_sets["cites"].features["time"],
               "seeds": SEEDS, "bad_seeds": BAD_SEEDS, "masks": MASKS, "times": TIMES,
               "mask_name": MASK_NAME, "time_features": TIME_FEATURES,
               "graph_class": InMemoryGraph, "node_set_class": InMemoryNodeSet,
               "edge_set_class": InMemoryEdgeSet, "host_module": in_memory_graph}
    return objects


def refcounts():
    gc.collect()
    return {name: sys.getrefcount(obj) for name, obj in tracked_objects().items()}


def resident_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def thread_count() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise AssertionError("no Threads line")


@pytest.fixture(scope="module")
def samplers():
    return masked_sampler(), temporal_sampler()


@pytest.mark.parametrize("name", list(operations(None, None)))
def test_repeated_calls_keep_reference_counts(samplers, name):
    call = operations(*samplers)[name]
    for _ in range(20):
        call()
    before = refcounts()
    for _ in range(300):
        call()
    assert refcounts() == before


@pytest.mark.skipif(UNDER_ASAN, reason="ASan's quarantine holds freed memory")
@pytest.mark.parametrize("name", list(operations(None, None)))
def test_repeated_calls_keep_memory_settled(samplers, name):
    call = operations(*samplers)[name]
    for _ in range(300):
        call()
    gc.collect()
    before = resident_bytes()
    for _ in range(3000):
        call()
    gc.collect()
    growth = resident_bytes() - before
    assert growth < 4 << 20, f"{name}: resident memory grew by {growth} bytes"


def test_creating_and_destroying_samplers_leaves_nothing_behind():
    threads = thread_count()

    def create_many():
        for i in range(40):
            sampler = masked_sampler(num_threads=i % 4)
            sampler.Sample(SEEDS[:3])
            del sampler
            # Fails after the workers started and the schema was read.
            with pytest.raises(ValueError, match="does not exist in schema"):
                ext.CreateSampler(GRAPH, PLAN, False, 3, 1, SCHEMA, edgeset_to_mask="nope")
            with pytest.raises(ValueError, match="Invalid source node index 200"):
                ext.CreateSampler(InMemoryGraph(
                    GRAPH.node_sets,
                    {**GRAPH.edge_sets,
                     "writes": InMemoryEdgeSet(np.array([[0], [NUM_PAPERS]], np.int64))}),
                    PLAN, False, 2, 1, SCHEMA)

    create_many()
    before = refcounts()
    memory = resident_bytes()
    create_many()
    assert refcounts() == before
    assert thread_count() == threads
    if not UNDER_ASAN:
        assert resident_bytes() - memory < 4 << 20


def test_host_class_raising_during_conversion_releases_everything(monkeypatch):
    """A host class that raises while Sample converts its results: the
    error comes through, the call's builders and finished objects are freed,
    and the sampler goes on working once the class behaves."""
    calls = {"count": 0, "fail": True}

    class FailingEdgeSet(InMemoryEdgeSet):
        __slots__ = ()

        def __init__(self, adjacency, features=None):
            calls["count"] += 1
            if calls["fail"] and calls["count"] % 3 == 0:
                raise HostError("edge set")
            super().__init__(adjacency, features)

    monkeypatch.setattr(in_memory_graph, "InMemoryEdgeSet", FailingEdgeSet)
    sampler = masked_sampler()
    failing_class_refs = sys.getrefcount(FailingEdgeSet)
    for _ in range(20):
        with pytest.raises(HostError):
            sampler.Sample(SEEDS)
    before = refcounts()
    for _ in range(300):
        with pytest.raises(HostError):
            sampler.Sample(SEEDS)
        with pytest.raises(HostError):
            sampler.MultiSubGraphs(SEEDS.tolist())
    assert refcounts() == before
    assert sys.getrefcount(FailingEdgeSet) == failing_class_refs
    calls["fail"] = False
    assert len(sampler.Sample(SEEDS)) == len(SEEDS)


LEAK_SCRIPT = textwrap.dedent("""
    import gc
    import numpy as np
    from vorl.src.data.graph_schema import EdgeSetSpec, GraphSchema, NodeSetSpec
    from vorl.src.data.in_memory_graph import InMemoryEdgeSet, InMemoryGraph, InMemoryNodeSet
    from vorl.src.sampling import _in_memory_sampler_ext as ext
    from vorl.src.sampling.sampling_plan import PlanNode, SamplingPlan

    def main():
        schema = GraphSchema({"a": NodeSetSpec()}, {"e": EdgeSetSpec("a", "a")})
        adjacency = np.array([[0, 1, 2, 2], [1, 2, 0, 1]], np.int64)
        graph = InMemoryGraph({"a": InMemoryNodeSet(3, {})},
                              {"e": InMemoryEdgeSet(adjacency, {"t": np.arange(4)})})
        root = PlanNode("a")
        root.follow("e", "a", 2).follow("e", "a", -1)
        plan = SamplingPlan(root)
        seeds = np.array([0, 1, 2], np.int64)
        for num_threads in (0, 2):
            sampler = ext.CreateSampler(graph, plan, False, num_threads, 1, schema,
                                        edgeset_to_mask="e")
            sampler.Sample(seeds, masked_edge_idxs=seeds)
            sampler.SubGraph([0, 1])
            sampler.MultiSubGraphs([2, 0])
            sampler.RandomWalkNegativeSampling(seeds, 0, 3, 2)
            sampler.EdgesetNameToEdgesetIdx("e")
            str(sampler)
            for bad in (lambda: sampler.Sample(np.array([9], np.int64)),
                        lambda: sampler.SubGraph([9]),
                        lambda: sampler.RandomWalkNegativeSampling(seeds, 5, 1, 1),
                        lambda: sampler.EdgesetNameToEdgesetIdx("x"),
                        lambda: sampler.Sample([0.5])):
                try:
                    bad()
                except (TypeError, ValueError):
                    pass
            temporal = ext.CreateSampler(graph, plan, True, num_threads, 1, schema,
                                         edgeset_timestamp_features={"e": "t"})
            temporal.Sample(seeds, seed_timestamps=seeds)
        index = ext.BuildAdjacencyIndex(adjacency, None, False, 3, 3, True)
        str(index)
        try:
            ext.CreateSampler(graph, plan, False, 2, 1, schema, edgeset_to_mask="x")
        except ValueError:
            pass
        # Kept alive to the end on purpose: collected at interpreter exit.
        return index

    KEPT = main()
    gc.collect()
    print("done")
""")


def test_nanobind_reports_no_leak_at_exit():
    package_root = os.path.dirname(os.path.dirname(os.path.dirname(
        os.path.abspath(ext.__file__))))
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(
        [os.path.dirname(package_root)] + os.environ.get("PYTHONPATH", "").split(os.pathsep))}
    result = subprocess.run([sys.executable, "-c", LEAK_SCRIPT], capture_output=True,
                            text=True, env=env, timeout=300)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "done"
    assert "leaked" not in result.stderr, result.stderr
