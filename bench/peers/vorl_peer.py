"""vorl runner: ``Sample``, ``SampleBatch`` and ``SampleBatch(shared=True)``
of one sampler, from the vorl of a given source tree.

The job names the tree (job["tree"]): a checkout whose extension is built in
place. It goes first on sys.path, and the runner refuses to run if ``vorl``
is then imported from anywhere else, so that a baseline checkout is measured
and not whatever vorl the interpreter would find. The job also holds the
plan as nested JSON (job["plan"]) and the edge sets' ends, since an older
checkout may not have the generator of the graph.

The three samplers share one ``Sampler``, built as a user would: no
features, the graph's arrays as generated. A mode the tree does not have
(no ``SampleBatch``, or no ``shared`` argument) fails its warm-up and is
reported as not available. With weights in the job (a weighted run of
bench_peers.py), "batch_weighted" and "shared_weighted" sample a second
sampler that draws every edge set's neighbours by them.

Every sampler's build time and index memory (``IndexBytes``, where the tree
has it) are reported; a mode sampled by a sampler of its own reports its
own under "sampler_facts".
"""

from __future__ import annotations

import subprocess
import sys
import time
from pathlib import Path

from peer_common import BatchSampler, serve


def _count_sample_edges(samples) -> int:
    return sum(edge_set.adjacency.shape[1] for sample in samples
               for edge_set in sample.edge_sets.values())


def _count_batch_edges(batch) -> int:
    return sum(edge_set.adjacency.shape[1] for edge_set in batch.edge_sets.values())


def _plan_node(vorl, saved: dict):
    node = vorl.PlanNode(saved["nodeset"])
    for edge in saved["children"]:
        node.children.append(vorl.PlanEdge(edge["edgeset"], _plan_node(vorl, edge["node"]),
                                           edge["hop_width"], edge["reversed"]))
    return node


def _revision(tree: Path) -> str:
    """The tree's commit, marked when it has uncommitted changes."""
    try:
        head = subprocess.run(["git", "-C", str(tree), "rev-parse", "--short", "HEAD"],
                              capture_output=True, text=True, check=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", str(tree), "status", "--porcelain",
                                "--untracked-files=no"],
                               capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return "not a git checkout"
    return head + (" with local changes" if dirty else "")


def _phase_counters(vorl):
    """For a mode's name, what BatchSampler.counters wants: the mode's phase
    times ({"phases": {phase: {"cpu_ns", "serial_ns", "alone_ns"}}}) when
    the extension was built with phase timers, else None."""
    from vorl.src.sampling import _in_memory_sampler_ext as ext
    if not hasattr(ext, "_phase_totals"):
        return lambda mode: None

    def counters(mode: str):
        def take() -> dict:
            totals = ext._phase_totals()
            ext._reset_phase_totals()
            return {"phases": totals.get(mode, {})}
        return take
    return counters


def _build(vorl, *args, **kwargs) -> tuple:
    """(sampler, its facts: build time and index bytes where the tree
    counts them)."""
    start = time.perf_counter()
    sampler = vorl.create_sampler(*args, **kwargs)
    facts = {"build_s": time.perf_counter() - start}
    if hasattr(sampler, "IndexBytes"):
        facts["index_bytes"] = sampler.IndexBytes()
    return sampler, facts


def setup(job: dict):
    tree = Path(job["tree"]).resolve()
    sys.path.insert(0, str(tree))
    import vorl
    if tree not in Path(vorl.__file__).resolve().parents:
        raise ImportError(f"vorl was imported from {vorl.__file__}, not from {tree}")

    graph = vorl.InMemoryGraph(
        {name: vorl.InMemoryNodeSet(count, {}) for name, count in job["num_nodes"].items()},
        {name: vorl.InMemoryEdgeSet(adjacency) for name, adjacency in job["adjacency"].items()})
    schema = vorl.GraphSchema(
        {name: vorl.NodeSetSpec({}) for name in job["num_nodes"]},
        {name: vorl.EdgeSetSpec(source, target, {})
         for name, (source, target) in job["edge_set_ends"].items()})
    plan = vorl.SamplingPlan(_plan_node(vorl, job["plan"]["root"]),
                             with_replacement=job["plan"]["with_replacement"],
                             multi_visit=job["plan"]["multi_visit"])
    settings = {"num_threads": job["threads"], "seed": job["seed"]}
    facts, own_facts, modes = {}, {}, {}
    phases = _phase_counters(vorl)
    # A ceiling's process asks for one mode: it builds only that mode's sampler.
    if {"sample", "batch", "shared"} & set(job["samplers"]):
        sampler, facts = _build(vorl, graph, plan, schema, **settings)
        modes["sample"] = BatchSampler(sampler.Sample, _count_sample_edges)
        modes["batch"] = BatchSampler(lambda seeds: sampler.SampleBatch(seeds),
                                      _count_batch_edges, phases("per seed"))
        modes["shared"] = BatchSampler(lambda seeds: sampler.SampleBatch(seeds, shared=True),
                                       _count_batch_edges, phases("shared"))
    if {"batch_plain", "shared_plain"} & set(job["samplers"]):
        # The same sampler without edge indexes (a checkout that has them).
        plain, own_facts["batch_plain"] = _build(vorl, graph, plan, schema, **settings,
                                                 edge_idxs=False)
        own_facts["shared_plain"] = own_facts["batch_plain"]
        modes["batch_plain"] = BatchSampler(lambda seeds: plain.SampleBatch(seeds),
                                            _count_batch_edges, phases("per seed"))
        modes["shared_plain"] = BatchSampler(lambda seeds: plain.SampleBatch(seeds, shared=True),
                                             _count_batch_edges, phases("shared"))
    if {"batch_weighted", "shared_weighted"} & set(job["samplers"]):
        # The same sampler drawing every edge set's neighbours by weight.
        weighted_graph = vorl.InMemoryGraph(graph.node_sets, {
            name: vorl.InMemoryEdgeSet(edges.adjacency, {"w": job["weights"][name]})
            for name, edges in graph.edge_sets.items()})
        weighted, own_facts["batch_weighted"] = _build(
            vorl, weighted_graph, plan, schema, **settings,
            edgeset_weight_features={name: "w" for name in job["weights"]})
        own_facts["shared_weighted"] = own_facts["batch_weighted"]
        modes["batch_weighted"] = BatchSampler(lambda seeds: weighted.SampleBatch(seeds),
                                               _count_batch_edges, phases("per seed"))
        modes["shared_weighted"] = BatchSampler(
            lambda seeds: weighted.SampleBatch(seeds, shared=True), _count_batch_edges,
            phases("shared"))
    facts.update(version=f"vorl at {tree} ({_revision(tree)})", sampler_facts=own_facts)
    return facts, {name: modes[name] for name in job["samplers"]}


if __name__ == "__main__":
    serve(setup)
