"""Smoke tests of the benchmark harnesses, which measure nothing (speed is
the benchmarks' business). This file ensures that:

- ``python -m vorl bench`` runs end to end at a tiny scale with vorl's
  runners only (this checkout, and this checkout again as the baseline), on
  both graphs, with and without edge weights, with its N-process ceilings
  on three cores, and writes its JSON;
- the loader benchmark (bench/bench_pyg_loaders.py) runs end to end with
  vorl's NodeLoaders (the loaders that need no torch), ceilings and floors
  included, and its configurations split the seeds and cores as documented;
- a benchmark process is pinned before NumPy starts its threads, so that
  every thread it has runs on its cores;
- a process tree's CPU clock counts worker processes, live or ended;
- core counts, batch shares and the pinned environment follow their rules.
"""

import json
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parent.parent

# The harness lives in bench/ of a source checkout; the sanitizer and torch
# venvs test an installed copy, from which it cannot be imported.
bench_peers = pytest.importorskip("bench.bench_peers",
                                  reason="the benchmark harness runs from a source checkout")
run_bench = bench_peers.run_bench


def test_harness_runs_vorl_on_both_graphs_at_tiny_scale(tmp_path):
    results = run_bench(scale=0.001, batches=1, reps=2, thread_counts=(1, 2), runners=("vorl",),
                        baseline_tree=str(REPO), out_dir=str(tmp_path))
    rows = {(r["graph"], r["sampler"], r["threads"]): r for r in results}
    assert len(rows) == len(results)
    assert {graph for graph, _, _ in rows} == {"bibliographic", "social"}
    for graph in ("bibliographic", "social"):
        for threads in (1, 2):
            for key in ("vorl_sample", "vorl_sample_before"):
                row = rows[(graph, key, threads)]
                assert row["status"] == "ok", row
                assert len(row["reps"]) == 2 and row["edges_per_seed"] > 0
                assert row["seeds_per_s"] > 0 and row["cpu_ns_per_edge"] > 0
            # Modes this checkout may not have yet are reported, not fatal.
            for key in ("vorl_batch", "vorl_shared", "vorl_batch_before", "vorl_shared_before"):
                row = rows[(graph, key, threads)]
                assert row["status"] == "ok" or row["reason"], row
    # Between thread counts: a ratio of medians and one paired by repetition;
    # and the two-process ceiling, with the two-thread run against it.
    for start in ("vorl Sample, seeds/s relative", "vorl Sample, seeds/s over 1 thread(s), paired",
                  "vorl SampleBatch shared, N 1-thread processes / 1 thread",
                  "vorl SampleBatch shared, N threads / N 1-thread processes"):
        scaling = [r for r in json.loads((tmp_path / "peers.json").read_text())["ratios"]
                   if r["what"].startswith(start)]
        assert [sorted(r["by_threads"]) for r in scaling] == [["2"], ["2"]]
    saved = json.loads((tmp_path / "peers.json").read_text())
    assert len(saved["results"]) == len(results)
    for graph in ("bibliographic", "social"):
        ceilings = rows[(graph, "vorl_shared", 2)]["ceiling_reps"]
        assert len(ceilings) == 2 and all(c["seeds_per_s"] > 0 for c in ceilings)
        assert "ceiling_reps" not in rows[(graph, "vorl_shared", 1)]
    assert set(saved["config"]["graphs"]) == {"bibliographic", "social"}
    # The weighted sampler is measured beside the uniform one, with its own
    # build and index (which holds the weights too).
    assert saved["config"]["weighted"] is True
    for graph in ("bibliographic", "social"):
        for threads in (1, 2):
            uniform = rows[(graph, "vorl_batch", threads)]
            for key in ("vorl_batch_weighted", "vorl_shared_weighted"):
                row = rows[(graph, key, threads)]
                assert row["status"] == "ok", row
                assert row["edges_per_seed"] > 0 and len(row["reps"]) == 2
                assert row["index_bytes"] > uniform["index_bytes"] > 0
    for what in ("SampleBatch weighted / uniform, CPU per edge",
                 "shared weighted / uniform, CPU per edge",
                 "weighted / uniform sampler, index memory"):
        found = [r for r in saved["ratios"] if r["what"] == what]
        assert [sorted(r["by_threads"]) for r in found] == [["1", "2"], ["1", "2"]], what
        assert all(v > 0 for r in found for v in r["by_threads"].values())


def test_harness_without_weights_measures_no_weighted_sampler(tmp_path):
    results = run_bench(graphs=("social",), scale=0.001, batches=1, reps=1, thread_counts=(1,),
                        runners=("vorl",), out_dir=str(tmp_path), weighted=False)
    samplers = {r["sampler"] for r in results}
    assert "vorl_batch" in samplers
    assert not {s.key for s in bench_peers.SAMPLERS if s.weighted} & samplers
    saved = json.loads((tmp_path / "peers.json").read_text())
    assert not [r for r in saved["ratios"] if "weighted" in r["what"]]


@pytest.mark.parametrize("argv, weighted", [([], True), (["--no-weighted"], False),
                                            (["--weighted"], True)])
def test_command_line_weighted_switch(monkeypatch, argv, weighted):
    seen = {}
    monkeypatch.setattr(bench_peers, "run_bench", lambda **kwargs: seen.update(kwargs))
    bench_peers.main(argv)
    assert seen["weighted"] is weighted


@pytest.mark.parametrize("argv, expected", [
    ([], {"scale": 1.0, "batches": 20, "reps": 5, "thread_counts": None,
          "out_dir": "bench/results"}),
    (["--quick"], {"scale": 0.01, "batches": 2, "reps": 2, "thread_counts": [1, 2]}),
    (["--quick", "--reps", "3", "--threads", "1", "4", "--out", "x"],
     {"scale": 0.01, "batches": 2, "reps": 3, "thread_counts": [1, 4], "out_dir": "x"}),
    (["--batches", "7"], {"scale": 1.0, "batches": 7, "reps": 5}),
])
def test_command_line_quick_mode_and_what_overrides_it(monkeypatch, tmp_path, argv, expected):
    seen = {}
    monkeypatch.setattr(bench_peers, "run_bench", lambda **kwargs: seen.update(kwargs))
    monkeypatch.setattr(bench_peers.tempfile, "mkdtemp", lambda prefix: str(tmp_path))
    bench_peers.main(argv)
    assert {key: seen[key] for key in expected} == expected
    if argv[:1] == ["--quick"] and "--out" not in argv:
        # A smoke run leaves the results of real runs alone.
        assert seen["out_dir"] == str(tmp_path)


processes = pytest.importorskip("bench.processes")
bench_loaders = pytest.importorskip("bench.bench_pyg_loaders")
needs_three_cores = pytest.mark.skipif(len(os.sched_getaffinity(0)) < 3,
                                       reason="the machine has fewer than three cores")


@needs_three_cores
def test_sampler_ceiling_at_three_threads_is_paired_with_every_repetition(tmp_path):
    results = run_bench(graphs=("social",), scale=0.001, batches=1, reps=2, thread_counts=(1, 3),
                        runners=("vorl",), out_dir=str(tmp_path), weighted=False)
    rows = {(r["sampler"], r["threads"]): r for r in results}
    for key in ("vorl_batch", "vorl_shared"):
        ceilings = rows[key, 3]["ceiling_reps"]
        assert len(ceilings) == 2 and all(c["seeds_per_s"] > 0 and c["cpu_seconds"] > 0
                                          for c in ceilings)
        assert rows[key, 3]["ceiling_seeds_per_s"] > 0
        assert "ceiling_reps" not in rows[key, 1]
    saved = json.loads((tmp_path / "peers.json").read_text())
    against = [r for r in saved["ratios"]
               if r["what"] == "vorl SampleBatch, N threads / N 1-thread processes, paired"]
    assert [sorted(r["by_threads"]) for r in against] == [["3"]]


def _loader_rows(results, graph):
    return {(r["loader"], r["kind"], r["cores"]): r for r in results["graphs"][graph]["rows"]}


def test_loader_harness_measures_configurations_ceilings_and_floors(tmp_path):
    out = tmp_path / "loaders.json"
    results = bench_loaders.run(graphs=("social", "bibliographic"), scale=0.004, batches=3,
                                reps=2, core_counts=(1, 2), loaders=("vorl_node",
                                                                     "vorl_node_shared"),
                                out=out)
    assert json.loads(out.read_text()) == json.loads(json.dumps(results))
    for graph in ("social", "bibliographic"):
        rows = _loader_rows(results, graph)
        assert set(rows) == {(loader, kind, cores) for loader in ("vorl_node", "vorl_node_shared")
                             for kind, cores in (("threads", 1), ("floor", 1), ("threads", 2),
                                                 ("ceiling", 2))}
        num_seeds = results["graphs"][graph]["graph"]["num_seeds"]
        num_batches = -(-num_seeds // 1024)
        assert num_batches >= 2  # so that each ceiling process has a batch
        for row in rows.values():
            assert row["status"] == "ok", row
            assert len(row["reps"]) == 2
            for rep in row["reps"]:
                # A ceiling's processes load the epoch's seeds between them.
                assert rep["seeds"] == num_seeds and rep["batches"] == num_batches
                assert rep["processes"] == (2 if row["kind"] == "ceiling" else 1)
                assert rep["cpu_s"] > 0 and rep["feature_rows"] >= num_seeds
            assert row["seeds_per_s"] > 0 and row["rows_per_seed"] >= 1
        for loader in ("vorl_node", "vorl_node_shared"):
            assert rows[loader, "threads", 1]["over_ceiling"] == 1.0
            assert rows[loader, "threads", 1]["over_floor"] > 0
            assert rows[loader, "threads", 2]["over_ceiling"] > 0
            assert "over_floor" not in rows[loader, "threads", 2]
            assert rows[loader, "ceiling", 2]["over_one_process"] > 0
        # Per-seed and shared batches: the same seeds, different neighbourhoods.
        assert (rows["vorl_node", "threads", 1]["rows_per_seed"]
                > rows["vorl_node_shared", "threads", 1]["rows_per_seed"])
        # Without peers there is nothing to compare with.
        assert results["graphs"][graph]["comparisons"] == []


def test_loader_that_cannot_run_is_reported_for_every_configuration(tmp_path, monkeypatch):
    # A runner that fails like a missing library stands in for a peer.
    monkeypatch.setattr(bench_loaders, "_RUNNER", tmp_path / "runner.py")
    (tmp_path / "runner.py").write_text(
        "import json, sys\n"
        "print(json.dumps({'error': 'ModuleNotFoundError: No module named dgl'}), flush=True)\n")
    results = bench_loaders.run(graphs=("social",), scale=0.002, batches=2, reps=2,
                                core_counts=(1, 2), loaders=("dgl",), out=None)
    rows = _loader_rows(results, "social")
    assert set(rows) == {("dgl", kind, cores) for kind, cores in
                         (("in process", 1), ("workers", 1), ("in process", 2), ("workers", 2),
                          ("ceiling", 2))}
    for row in rows.values():
        assert row["status"] == "not available" and "dgl" in row["reason"]
        assert row["reps"] == []


@pytest.mark.parametrize("kind, cores, expected", [
    # (kind, N, per process: cores, threads, workers, floor, share of 2500 seeds)
    ("threads", 4, [([0, 1, 2, 3], 4, 0, False, [0, 2500])]),
    ("in process", 2, [([0, 1], 2, 0, False, [0, 2500])]),
    ("workers", 2, [([0, 1], 2, 2, False, [0, 2500])]),
    ("floor", 1, [([0], 1, 0, True, [0, 2500])]),
    # 3 batches (the last one short) over 2 processes, then over 4.
    ("ceiling", 2, [([0], 1, 0, False, [0, 1024]), ([1], 1, 0, False, [1024, 2500])]),
    ("ceiling", 4, [([0], 1, 0, False, [0, 0]), ([1], 1, 0, False, [0, 1024]),
                    ([2], 1, 0, False, [1024, 2048]), ([3], 1, 0, False, [2048, 2500])]),
])
def test_configuration_processes(kind, cores, expected):
    config = bench_loaders.Config(bench_loaders.LOADERS[0], cores, kind)
    got = [(p["cores"], p["threads"], p["workers"], p["floor"], p["share"])
           for p in config.processes([0, 1, 2, 3, 4], 2500)]
    assert got == expected


def test_peers_have_two_variants_and_one_ceiling_per_core_count():
    loaders = {loader.key: loader for loader in bench_loaders.LOADERS}
    configs = bench_loaders.configurations([loaders["vorl"], loaders["pyg"]], [1, 2])
    assert [(c.loader.key, c.kind, c.cores) for c in configs] == [
        ("vorl", "threads", 1), ("vorl", "floor", 1),
        ("pyg", "in process", 1), ("pyg", "workers", 1),
        ("vorl", "threads", 2), ("vorl", "ceiling", 2),
        ("pyg", "in process", 2), ("pyg", "workers", 2), ("pyg", "ceiling", 2)]
    # A peer's variants share their loader's ceiling; on one core it is the
    # one-core configuration in process.
    for config in configs:
        ceiling = bench_loaders.ceiling_of(config)
        assert ceiling.loader is config.loader and ceiling.cores == config.cores
        assert ceiling.kind == ("ceiling" if config.cores > 1 else
                                "in process" if config.loader.peer else "threads")
    assert len({c.key for c in configs}) == len(configs)


@pytest.mark.parametrize("num_batches, num_processes, expected", [
    (4, 1, [(0, 4)]),
    (4, 2, [(0, 2), (2, 4)]),
    (5, 2, [(0, 2), (2, 5)]),
    (112, 14, [(8 * k, 8 * k + 8) for k in range(14)]),
    (2, 4, [(0, 0), (0, 1), (1, 1), (1, 2)]),
])
def test_batch_shares_split_every_batch_once(num_batches, num_processes, expected):
    shares = processes.batch_shares(num_batches, num_processes)
    assert shares == expected
    sizes = [stop - start for start, stop in shares]
    assert sum(sizes) == num_batches and max(sizes) - min(sizes) <= 1


@pytest.mark.parametrize("available, requested, expected", [
    (2, None, [1, 2]),
    (15, None, [1, 2, 4, 8, 14]),
    (8, None, [1, 2, 4, 8]),
    (4, [4, 1, 1, 16, 0], [1, 4]),
])
def test_core_counts_fit_the_machine(monkeypatch, available, requested, expected):
    monkeypatch.setattr(processes.os, "sched_getaffinity", lambda pid: set(range(available)))
    assert processes.fitting_core_counts(requested) == expected


def test_pinned_environment_names_the_cores_and_pool_sizes():
    env = processes.pinned_environment([3, 5], 2, PYTHONPATH="x")
    assert env["VORL_BENCH_CORES"] == "3,5" and env["PYTHONPATH"] == "x"
    assert env["OMP_NUM_THREADS"] == env["OPENBLAS_NUM_THREADS"] == env["MKL_NUM_THREADS"] == "2"


def _run_in_peers_folder(code: str, env: dict) -> str:
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=REPO / "bench" / "peers",
                          env={**os.environ, **env}, capture_output=True, text=True,
                          check=True).stdout


def test_runner_is_pinned_before_numpy_starts_its_threads():
    core = max(os.sched_getaffinity(0))
    out = _run_in_peers_folder("""
        import os, threading
        import peer_common  # pins, then imports NumPy
        threading.Thread(target=lambda: None).start()
        allowed = set()
        for tid in os.listdir("/proc/self/task"):
            with open(f"/proc/self/task/{tid}/status") as f:
                allowed |= {line.split()[1] for line in f if line.startswith("Cpus_allowed_list")}
        print(len(os.listdir("/proc/self/task")), sorted(allowed))
    """, {"VORL_BENCH_CORES": str(core), "OPENBLAS_NUM_THREADS": "3"})
    num_threads, allowed = out.split(maxsplit=1)
    assert int(num_threads) >= 1
    assert allowed.strip() == str([str(core)])


def test_process_tree_cpu_counts_live_and_ended_workers():
    # Each worker burns 0.3 CPU-seconds of its own; the clock of the parent,
    # which burns almost nothing, must see both: one still alive when read,
    # one ended and waited for.
    out = _run_in_peers_folder("""
        import os, time
        from peer_common import ProcessTreeCpu

        def burn():
            while time.process_time() < 0.3:
                pass

        clock = ProcessTreeCpu()
        clock.start()
        read, write = os.pipe()
        live = os.fork()
        if live == 0:
            burn()
            os.write(write, b"x")
            time.sleep(60)
            os._exit(0)
        os.read(read, 1)
        ended = os.fork()
        if ended == 0:
            burn()
            os._exit(0)
        os.waitpid(ended, 0)
        print(clock.seconds())
        os.kill(live, 9)
        os.waitpid(live, 0)
    """, {})
    assert float(out) >= 0.55


@pytest.mark.parametrize("argv, expected", [
    ([], {"graphs": ["bibliographic", "social"], "scale": 0.25, "batches": 112, "reps": 3,
          "core_counts": None, "out": bench_loaders.RESULTS}),
    (["--quick"], {"graphs": ["social"], "scale": 0.01, "batches": 4, "reps": 1,
                   "core_counts": [1, 2], "out": None}),
    (["--quick", "--graphs", "bibliographic", "--cores", "1", "4", "--out", "r.json"],
     {"graphs": ["bibliographic"], "core_counts": [1, 4], "out": Path("r.json"), "reps": 1}),
    (["--reps", "5", "--warm-up", "2"], {"reps": 5, "warm_up": 2, "scale": 0.25}),
])
def test_loader_command_line_quick_mode_and_what_overrides_it(monkeypatch, argv, expected):
    seen = {}
    monkeypatch.setattr(bench_loaders, "run", lambda **kwargs: seen.update(kwargs))
    bench_loaders.main(argv)
    assert {key: seen[key] for key in expected} == expected
