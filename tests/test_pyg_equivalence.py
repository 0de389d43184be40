"""vorl's NeighborLoader against PyG's own, in a venv where PyG samples
(torch-sparse): `make test-pyg-equivalence` (skipped elsewhere).

What this file ensures:
  * with every width at -1, the nodes per type and hop and the edges (as
    (source n_id, target n_id[, e_id]) triples) are PyG's, on a Data and a
    HeteroData, shared (each edge as often as PyG lists it) and disjoint;
    PyG's per-hop sets come from runs with
    1, 2, ... hops, and its disjoint neighbourhoods from batches of one
    seed, as PyG samples neither per seed nor reports hops without pyg-lib;
  * with finite widths, each batch has PyG's keys (vorl adds
    num_sampled_nodes / num_sampled_edges, which PyG gives only with
    pyg-lib), dtypes and trailing shapes, seeds first in the same order;
  * LinkNeighborLoader batches have PyG's link fields with PyG's dtypes and
    shapes (without negatives, binary, triplet) and PyG's seeds, on a Data,
    within a node type and between two; with every width at -1 PyG's nodes
    and edges.
"""

from __future__ import annotations

import pytest

pytest.importorskip("torch_sparse")
torch = pytest.importorskip("torch")

from torch_geometric.data import HeteroData  # noqa: E402
from torch_geometric.loader import NeighborLoader as PygNeighborLoader  # noqa: E402

from vorl.interop.pyg import NeighborLoader, from_pyg  # noqa: E402

from pyg_helpers import citation_graph, edge_list, sampled, shop_graph, stores  # noqa: E402

VORL_ONLY = {"num_sampled_nodes", "num_sampled_edges"}


def graph_and_seeds(homogeneous):
    if homogeneous:
        return citation_graph(), torch.tensor([3, 9, 27, 41]), "node"
    data = shop_graph()
    return data, ("user", torch.tensor([1, 5, 30, 44])), "user"


def seeds_of(input_nodes):
    return input_nodes if isinstance(input_nodes, torch.Tensor) else input_nodes[1]


def with_seeds(input_nodes, seeds):
    return seeds if isinstance(input_nodes, torch.Tensor) else (input_nodes[0], seeds)


def pyg_neighbourhood(data, input_nodes, num_hops):
    """PyG's nodes per type and hop, and its edges as (source n_id, target
    n_id, e_id), with every width at -1."""
    per_hop_nodes = {}
    previous = {}
    for hops in range(num_hops + 1):
        batch = next(iter(PygNeighborLoader(data, [-1] * hops, input_nodes=input_nodes,
                                            batch_size=len(seeds_of(input_nodes)))))
        for node_type, store in stores(batch)[0]:
            reached = set(store.n_id.tolist())
            per_hop_nodes.setdefault(node_type, []).append(reached - previous.get(node_type, set()))
            previous[node_type] = reached
    return per_hop_nodes, edge_list(batch)


def assert_same(ours, theirs, once):
    """vorl's nodes per hop and edges against PyG's; edges compared as
    lists (each listed as often as PyG lists it) when ``once``, as sets
    otherwise, by endpoints alone when vorl's batch has no e_id."""
    our_nodes, our_edges = ours
    their_nodes, their_edges = theirs
    for node_type, hops in their_nodes.items():
        assert our_nodes[node_type] == hops, node_type
    for edge_type, edges in their_edges.items():
        mine = our_edges[edge_type]
        if mine and len(mine[0]) == 2:
            edges = [e[:2] for e in edges]
        if once:
            assert sorted(mine) == sorted(edges), edge_type
        else:
            assert set(mine) == set(edges), edge_type


@pytest.mark.parametrize("num_hops", [2, 3])
@pytest.mark.parametrize("disjoint", [False, True])
@pytest.mark.parametrize("homogeneous", [False, True])
def test_every_neighbour_is_pygs_neighbourhood(num_hops, disjoint, homogeneous):
    data, input_nodes, _ = graph_and_seeds(homogeneous)
    seeds = seeds_of(input_nodes)
    batch = next(iter(NeighborLoader(data, [-1] * num_hops, input_nodes=input_nodes,
                                     batch_size=len(seeds), disjoint=disjoint)))
    if not disjoint:
        assert_same(sampled(batch), pyg_neighbourhood(data, input_nodes, num_hops), once=True)
        return
    for i, seed in enumerate(seeds.tolist()):
        assert_same(sampled(batch, i),
                    pyg_neighbourhood(data, with_seeds(input_nodes, torch.tensor([seed])),
                                      num_hops),
                    once=False)


@pytest.mark.parametrize("homogeneous", [False, True])
def test_finite_widths_give_pygs_keys_dtypes_and_layout(homogeneous):
    data, input_nodes, input_type = graph_and_seeds(homogeneous)
    kwargs = dict(num_neighbors=[3, 2], input_nodes=input_nodes, batch_size=4)
    edge_features = {k for edges in from_pyg(data).graph.edge_sets.values() for k in edges.features}
    ours = next(iter(NeighborLoader(data, **kwargs)))
    theirs = next(iter(PygNeighborLoader(data, **kwargs)))
    assert type(ours) is type(theirs)
    if isinstance(theirs, HeteroData):
        assert ours.node_types == theirs.node_types and ours.edge_types == theirs.edge_types
    for (key, mine), (_, pygs) in zip(*(stores(b)[0] + stores(b)[1] for b in (ours, theirs))):
        expected = set(pygs.keys())
        if "e_id" not in mine and (homogeneous or isinstance(key, tuple)):
            expected -= {"e_id"} | edge_features  # no edge indexes, no edge attributes
        assert set(mine.keys()) - VORL_ONLY == expected, key
        for attr in expected:
            value, reference = mine[attr], pygs[attr]
            if isinstance(reference, torch.Tensor):
                assert value.dtype == reference.dtype, (key, attr)
                assert value.dim() == reference.dim(), (key, attr)
                if attr != "edge_index":  # [2, E]: E varies
                    assert value.shape[1:] == reference.shape[1:], (key, attr)
            else:
                assert type(value) is type(reference), (key, attr)
    seed_store = ours[input_type] if isinstance(ours, HeteroData) else ours
    pyg_seed_store = theirs[input_type] if isinstance(theirs, HeteroData) else theirs
    batch_size = pyg_seed_store.batch_size
    assert seed_store.batch_size == batch_size
    assert torch.equal(seed_store.n_id[:batch_size], pyg_seed_store.n_id[:batch_size])
    assert torch.equal(seed_store.input_id, pyg_seed_store.input_id)


LINK_CASES = [("node", "to", "node"), ("user", "follows", "user"), ("user", "buys", "item")]


def link_batches(edge_type, **kwargs):
    from torch_geometric.loader import LinkNeighborLoader as PygLinkNeighborLoader
    from vorl.interop.pyg import LinkNeighborLoader
    homogeneous = edge_type[0] == "node"
    data = citation_graph() if homogeneous else shop_graph()
    pairs = (data.edge_index if homogeneous else data[edge_type].edge_index)[:, :12]
    kwargs.update(batch_size=12, edge_label_index=pairs if homogeneous else (edge_type, pairs))
    return (next(iter(LinkNeighborLoader(data, **kwargs))),
            next(iter(PygLinkNeighborLoader(data, **kwargs))))


@pytest.mark.parametrize("neg_sampling", [None, "binary", {"mode": "triplet", "amount": 2}])
@pytest.mark.parametrize("edge_type", LINK_CASES)
def test_link_batches_have_pygs_fields_and_seeds(neg_sampling, edge_type):
    ours, theirs = link_batches(edge_type, num_neighbors=[3, 2], neg_sampling=neg_sampling)
    for (key, mine), (_, pygs) in zip(*(stores(b)[0] + stores(b)[1] for b in (ours, theirs))):
        for attr in ("edge_label_index", "edge_label", "input_id", "src_index", "dst_pos_index",
                     "dst_neg_index"):
            assert (attr in mine) == (attr in pygs), (key, attr)
            if attr in pygs:
                assert mine[attr].dtype == pygs[attr].dtype, (key, attr)
                assert mine[attr].shape == pygs[attr].shape, (key, attr)
    if neg_sampling is None:  # the same seeds: the pairs' ends, unique and sorted, first
        for (key, mine), (_, pygs) in zip(stores(ours)[0], stores(theirs)[0]):
            count = len(torch.unique(mine.n_id[:mine.num_sampled_nodes[0]]))
            assert torch.equal(mine.n_id[:count], pygs.n_id[:count]), key


@pytest.mark.parametrize("edge_type", LINK_CASES)
def test_link_batches_with_every_neighbour_are_pygs(edge_type):
    ours, theirs = link_batches(edge_type, num_neighbors=[-1, -1])
    our_nodes, our_edges = sampled(ours)
    for node_type, store in stores(theirs)[0]:
        assert set().union(*our_nodes[node_type]) == set(store.n_id.tolist()), node_type
    assert_same(({}, our_edges), ({}, edge_list(theirs)), once=True)
