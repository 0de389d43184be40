"""Hand-off to PyTorch and PyTorch Geometric.

What this file ensures:
  * importing vorl (loaders and interop included) imports neither torch nor
    torch_geometric, and without them to_torch / to_pyg raise ImportError
    naming what to install;
  * to_torch keeps the layout and shares memory with the batch's arrays;
  * to_pyg gives every node type n_id, gathered features and (per seed)
    batch, every edge type its edge_index in the edge set's orientation,
    and the seed count; a NodeBatch puts its seeds first, per seed and
    shared alike (out[:batch_size] are the seeds', the edges the same graph
    edges), with seed_index and batch_size; a LinkBatch adds
    edge_label_index and edge_label;
  * a HeteroConv forward pass runs on to_pyg() batches;
  * one epoch of the node classification example on a tiny graph lowers
    its loss.

The tests that need torch and torch_geometric are skipped without them;
`make test-torch` runs them in a venv that has both.
"""

from __future__ import annotations

import importlib.util
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import vorl
from vorl.datasets import EDGE_SET_ENDS, bibliographic_graph
from vorl.loader import FeatureGatherer, LinkLoader, NodeLoader, UniformNegatives

from batch_sampler import require_shared, with_sample_batch

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"


@pytest.fixture(scope="module")
def data():
    return bibliographic_graph(scale=0.002, seed=17, feature_dim=4)


@pytest.fixture(scope="module")
def sampler(data):
    sampler = vorl.create_sampler(data.graph(), data.plan(hops=2, widths=(3, 2)), data.schema(),
                                  seed=2, num_threads=1)
    return with_sample_batch(sampler, EDGE_SET_ENDS)


@pytest.fixture
def torch():
    pytest.importorskip("torch_geometric")
    return pytest.importorskip("torch")


def node_batch(data, sampler, seeds=(4, 8, 15, 16)):
    loader = NodeLoader(sampler, "paper", np.array(seeds), batch_size=len(seeds), prefetch=0,
                        features=FeatureGatherer.from_graph(data.graph()))
    return next(iter(loader))


def test_importing_vorl_imports_neither_torch_nor_pyg():
    code = ("import sys, vorl, vorl.loader, vorl.interop, vorl.interop.torch, vorl.interop.pyg; "
            "print(sorted({'torch', 'torch_geometric'} & set(sys.modules)))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"


@pytest.mark.parametrize("module, method", [("torch", "to_torch"), ("torch_geometric", "to_pyg")])
def test_missing_library_raises_import_error_naming_the_extra(data, sampler, monkeypatch,
                                                              module, method):
    monkeypatch.setitem(sys.modules, module, None)  # makes `import module` fail
    batch = node_batch(data, sampler).batch
    with pytest.raises(ImportError, match=r"pip install 'vorl\[torch\]'"):
        getattr(batch, method)()


def test_to_torch_shares_memory_and_keeps_the_layout(data, sampler, torch):
    batch = node_batch(data, sampler).batch
    tensors = batch.to_torch()
    assert tensors.num_seeds == batch.num_seeds
    for name, nodes in batch.node_sets.items():
        converted = tensors.node_sets[name]
        assert converted.node_idxs.dtype == torch.int64
        np.testing.assert_array_equal(converted.seed_offsets.numpy(), nodes.seed_offsets)
        np.testing.assert_array_equal(converted.features["x"].numpy(), nodes.features["x"])
        if nodes.num_nodes:
            converted.node_idxs[0] = -7  # the array sees the write: no copy
            assert nodes.node_idxs[0] == -7
    papers = tensors.edge_sets["cites"]
    assert (papers.source, papers.target) == ("paper", "paper")
    assert papers.adjacency.shape == batch.edge_sets["cites"].adjacency.shape


def test_to_pyg_layout(data, sampler, torch):
    from vorl.interop.pyg import to_pyg
    node = node_batch(data, sampler)
    batch = node.batch
    hetero = to_pyg(batch)
    assert hetero.num_seeds == 4
    assert set(hetero.node_types) == set(batch.node_sets)
    assert set(hetero.edge_types) == {(s, name, t) for name, (s, t) in EDGE_SET_ENDS.items()}
    for name, nodes in batch.node_sets.items():
        store = hetero[name]
        assert store.num_nodes == nodes.num_nodes
        np.testing.assert_array_equal(store.n_id.numpy(), nodes.node_idxs)
        np.testing.assert_array_equal(store.x.numpy(), nodes.features["x"])
        np.testing.assert_array_equal(
            store.batch.numpy(), np.repeat(np.arange(4), np.diff(nodes.seed_offsets)))
    writes = hetero["author", "writes", "paper"].edge_index
    np.testing.assert_array_equal(writes.numpy(), batch.edge_sets["writes"].adjacency)
    # Without the seeds' node set, nothing says where the seeds are.
    assert "batch_size" not in hetero["paper"]


def _global_edges(hetero, edge_type):
    """The edge type's edges as sorted (source n_id, target n_id) pairs."""
    source, _, target = edge_type
    index = hetero[edge_type].edge_index
    pairs = np.stack([hetero[source].n_id[index[0]].numpy(),
                      hetero[target].n_id[index[1]].numpy()])
    return pairs[:, np.lexsort(pairs[::-1])]


@pytest.mark.parametrize("shared", [False, True], ids=["per-seed", "shared"])
def test_node_batch_to_pyg_puts_the_seeds_first(data, sampler, torch, shared):
    """PyG's out[:batch_size] and y[:batch_size] must be the seeds' rows,
    whichever mode sampled them; the graph is the same graph."""
    seeds = [4, 8, 15, 16]
    if shared:
        require_shared(sampler)
    loader = NodeLoader(sampler, "paper", np.array(seeds), batch_size=4, prefetch=0, shared=shared,
                        features=FeatureGatherer.from_graph(data.graph()))
    node = next(iter(loader))
    raw, hetero = to_pyg_unordered(node), node.to_pyg()
    papers = hetero["paper"]
    assert papers.batch_size == 4
    np.testing.assert_array_equal(papers.n_id[:papers.batch_size].numpy(), seeds)
    np.testing.assert_array_equal(papers.seed_index.numpy(), np.arange(4))
    np.testing.assert_array_equal(papers.x.numpy(),
                                  data.graph().node_sets["paper"].features["x"][papers.n_id])
    np.testing.assert_array_equal(papers.label[:4].numpy(), data.paper_label[seeds])
    if not shared:
        np.testing.assert_array_equal(papers.batch[:4].numpy(), np.arange(4))
        np.testing.assert_array_equal(np.sort(papers.batch.numpy()),
                                      np.sort(raw["paper"].batch.numpy()))
    for edge_type in hetero.edge_types:
        np.testing.assert_array_equal(_global_edges(hetero, edge_type),
                                      _global_edges(raw, edge_type))
    # The other node sets are the batch's, untouched.
    np.testing.assert_array_equal(hetero["author"].n_id.numpy(),
                                  node.batch.node_sets["author"].node_idxs)


def test_seeds_that_cannot_all_be_first_get_no_batch_size(data, sampler, torch):
    from vorl.interop.pyg import to_pyg
    node = node_batch(data, sampler)
    position = int(node.seed_positions[1])
    hetero = to_pyg(node.batch, "paper", np.array([position, position]))
    assert "batch_size" not in hetero["paper"]
    np.testing.assert_array_equal(hetero["paper"].seed_index.numpy(), [position, position])
    np.testing.assert_array_equal(hetero["paper"].n_id.numpy(),
                                  node.batch.node_sets["paper"].node_idxs)


def to_pyg_unordered(node):
    from vorl.interop.pyg import to_pyg
    return to_pyg(node.batch)


def test_link_batch_to_pyg_carries_labels(data, torch):
    masking = vorl.create_sampler(data.graph(), data.plan(hops=1, widths=(3,)), data.schema(),
                                  seed=1, edgeset_to_mask="cites")
    loader = LinkLoader(with_sample_batch(masking, EDGE_SET_ENDS), data.graph(), "cites",
                        mask_edges=True, negatives=UniformNegatives(2), batch_size=5)
    link = next(iter(loader))
    store = link.to_pyg()["paper", "cites", "paper"]
    np.testing.assert_array_equal(store.edge_label_index.numpy(), link.edge_label_index)
    np.testing.assert_array_equal(store.edge_label.numpy(), [1] * 5 + [0] * 10)


def test_hetero_conv_forward_pass_on_batches(data, sampler, torch):
    from torch_geometric.nn import HeteroConv, SAGEConv
    import torch_geometric.transforms as T

    loader = NodeLoader(sampler, "paper", np.arange(40), batch_size=16,
                        features=FeatureGatherer.from_graph(data.graph(), {
                            name: ["x"] for name in data.num_nodes}),
                        transform=lambda b: T.ToUndirected()(b.to_pyg()))
    conv = None
    for hetero in loader:
        if conv is None:
            conv = HeteroConv({edge_type: SAGEConv((-1, -1), 8) for edge_type in hetero.edge_types})
        out = conv(hetero.x_dict, hetero.edge_index_dict)
        assert out["paper"].shape == (hetero["paper"].num_nodes, 8)
        assert torch.isfinite(out["paper"]).all()


@pytest.fixture
def examples_sample_batches(monkeypatch):
    """Samplers that the examples create have SampleBatch (see batch_sampler)."""
    create_sampler = vorl.create_sampler
    monkeypatch.setattr(vorl, "create_sampler", lambda *args, **kwargs: with_sample_batch(
        create_sampler(*args, **kwargs), EDGE_SET_ENDS))


def load_example(name, monkeypatch):
    spec = importlib.util.spec_from_file_location(name, EXAMPLES / f"{name}.py")
    module = importlib.util.module_from_spec(spec)
    monkeypatch.setitem(sys.modules, name, module)  # dataclasses look their module up
    spec.loader.exec_module(module)
    return module


def test_one_epoch_of_the_node_classification_example_lowers_the_loss(
        torch, examples_sample_batches, monkeypatch):
    example = load_example("node_classification", monkeypatch)
    setup = example.build(example.parse_args(["--small"]))
    before, _ = example.evaluate(setup, setup.train_loader, progress=False)
    example.train_epoch(setup, progress=False)
    after, _ = example.evaluate(setup, setup.train_loader, progress=False)
    assert after < before


def test_link_prediction_example_runs_both_negative_strategies(torch, examples_sample_batches,
                                                              monkeypatch):
    results = load_example("link_prediction", monkeypatch).main(["--small"])
    for row in results.values():
        assert 0 < row["uniform"] <= 1 and 0 < row["hard"] <= 1
