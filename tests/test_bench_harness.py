"""Smoke test of ``python -m vorl bench``: the harness runs end to end at a
tiny scale with vorl's runners only (this checkout, and this checkout again
as the baseline), on both graphs, with and without edge weights, and writes
its JSON.

It measures nothing; speed is the benchmark's business.
"""

import json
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
                  "vorl SampleBatch shared, two 1-thread processes / 1 thread",
                  "vorl SampleBatch shared, 2 threads / two 1-thread processes"):
        scaling = [r for r in json.loads((tmp_path / "peers.json").read_text())["ratios"]
                   if r["what"].startswith(start)]
        assert [sorted(r["by_threads"]) for r in scaling] == [["2"], ["2"]]
    saved = json.loads((tmp_path / "peers.json").read_text())
    assert len(saved["results"]) == len(results)
    for graph in ("bibliographic", "social"):
        pairs = rows[(graph, "vorl_shared", 1)]["pair_reps"]
        assert len(pairs) == 2 and all(p["seeds_per_s"] > 0 for p in pairs)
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
