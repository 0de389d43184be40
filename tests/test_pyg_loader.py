"""PyG's loaders on vorl: from_pyg, plans from num_neighbors, NeighborLoader.

What this file ensures:
  * from_pyg shares memory with the PyG tensors, names edge sets after
    their edge types (and back), and names the node or edge type of bad
    input;
  * sampling_plan walks every edge type into a node type reversed, with
    the hop's width, hop after hop; PyG's num_neighbors errors;
  * NeighborLoader batches are PyG's layout: seeds first, nodes and edges
    in hop order with num_sampled_nodes / num_sampled_edges, n_id (and
    e_id when the sampler reports edge indexes), every attribute sliced,
    input_id, batch_size, batch in disjoint mode, every edge a real edge
    of the graph oriented source to target;
  * with every width at -1 the nodes per type and hop and the edges are
    those of PyG's sampler (a breadth-first reference here; against PyG
    itself in test_pyg_equivalence.py), shared (each edge once) and
    disjoint, on a Data and a HeteroData;
  * node-level and edge-level time_attr keep later neighbours out;
    temporal_strategy="last" takes the latest edges up to the seed's time;
  * loader(index) gives the batch of the seeds at index (positions,
    negative ones, a mask) in PyG's layout, the same for the same seed, and
    with every width at -1 the batch a pass gives of them; input_id the
    index, transform applied; indexes that do not fit are refused;
  * over PyG's (FeatureStore, GraphStore) pair (its test utilities'
    in-memory stores, and a HeteroData as its own pair), whatever the
    stored layouts (COO, sorted COO, CSR, CSC), the batches are those of
    the graph the stores hold with the edges in the stored order (e_id
    their position there), laid out as PyG builds a batch from stores:
    num_nodes, the feature store's node attributes, no edge attributes;
    node attributes are fetched with one multi_get_tensor call per batch
    for its nodes, only time_attr and weight_attr are read whole, once;
    PyG's rules for node counts and node- or edge-level times; custom_cls;
    stores that do not fit are refused, naming the argument;
  * what vorl cannot do raises NotImplementedError naming the argument;
  * a to_hetero(GraphSAGE) training loop runs unchanged and its loss falls;
    examples/pyg_drop_in.py trains with vorl's loader.
"""

from __future__ import annotations

import re
import sys

import numpy as np
import pytest

torch = pytest.importorskip("torch")
pyg = pytest.importorskip("torch_geometric")

from torch_geometric.data import HeteroData  # noqa: E402
from torch_geometric.testing import MyFeatureStore  # noqa: E402

from vorl.interop.pyg import NeighborLoader, from_pyg, sampling_plan  # noqa: E402

from torch_geometric.sampler.base import SubgraphType  # noqa: E402

from pyg_helpers import (EDGE_TYPES, as_stores, assert_same_batch,  # noqa: E402
                         assert_same_batches, check_bidirectional, check_induced,
                         citation_graph, hop_starts, local_edges, originals, reference, sampled,
                         same_neighbourhood, shop_graph, store_layout, stores)

# -- from_pyg -----------------------------------------------------------------


def test_from_pyg_shares_memory_and_names_edge_sets_reversibly():
    data = shop_graph()
    converted = from_pyg(data)
    assert sorted(converted.graph.edge_sets) == sorted("__".join(t) for t in EDGE_TYPES)
    for name, edge_type in converted.edge_types.items():
        assert converted.edge_set(edge_type) == name
        edges = converted.graph.edge_sets[name]
        assert np.shares_memory(edges.adjacency, data[edge_type].edge_index.numpy())
        assert converted.schema.edge_sets[name].source == edge_type[0]
        assert converted.schema.edge_sets[name].target == edge_type[2]
    assert converted.edge_set(("user", "item")) == "user__buys__item"
    users = converted.graph.node_sets["user"]
    assert sorted(users.features) == ["time", "train_mask", "x", "y"]
    assert np.shares_memory(users.features["x"], data["user"].x.numpy())
    buys = converted.graph.edge_sets["user__buys__item"]
    assert sorted(buys.features) == ["edge_attr", "time"]
    homogeneous = from_pyg(citation_graph())
    assert homogeneous.homogeneous and homogeneous.edge_types == {
        "node__to__node": ("node", "to", "node")}
    assert sorted(homogeneous.graph.node_sets["node"].features) == ["x", "y"]
    assert sorted(homogeneous.graph.edge_sets["node__to__node"].features) == ["edge_weight"]


def test_without_pyg_from_pyg_names_the_extra(monkeypatch):
    monkeypatch.setitem(sys.modules, "torch_geometric", None)  # makes the import fail
    with pytest.raises(ImportError, match=r"pip install 'vorl\[torch\]'"):
        from_pyg(object())


def _break(change):
    data = shop_graph()
    change(data)
    return data


@pytest.mark.parametrize("change, message", [
    (lambda d: setattr(d["user", "buys", "item"], "edge_index",
                       d["user", "buys", "item"].edge_index.float()),
     "edge type ('user', 'buys', 'item'): edge_index must hold integers, got float32"),
    (lambda d: d["user", "follows", "user"].edge_index.__setitem__((1, 7), 60),
     "edge type ('user', 'follows', 'user'): edge_index[1, 7] = 60 is out of range for node "
     "type 'user' of 60 nodes"),
    (lambda d: d["item", "rev_buys", "user"].edge_index.__setitem__((0, 3), -1),
     "edge type ('item', 'rev_buys', 'user'): edge_index[0, 3] = -1 is out of range for node "
     "type 'item' of 40 nodes"),
    (lambda d: setattr(d["user", "buys", "item"], "edge_attr", torch.zeros(5, 2)),
     "edge type ('user', 'buys', 'item'): attribute 'edge_attr' has 5 rows for {buys} edges"),
    (lambda d: (setattr(d["item"], "num_nodes", 40), setattr(d["item"], "x", torch.zeros(39, 4))),
     "node type 'item': attribute 'x' has 39 rows for 40 nodes"),
])
def test_from_pyg_names_the_type_of_bad_input(change, message):
    data = _break(change)
    with pytest.raises(ValueError) as error:
        from_pyg(data)
    assert str(error.value) == message.format(buys=data["user", "buys", "item"].edge_index.shape[1])


def test_graphs_and_edge_types_without_edges_are_sampled_as_pyg_samples_them():
    # A Data without edge_index has no edge type; an edge store without
    # edge_index has no edges; one holding only a sparse adjacency is refused.
    loader = NeighborLoader(pyg.data.Data(num_nodes=10, x=torch.arange(10)), [2, 2],
                            input_nodes=torch.tensor([4, 1, 7]), batch_size=3)
    batch = next(iter(loader))
    assert "edge_index" not in batch
    assert batch.n_id.tolist() == batch.x.tolist() == [4, 1, 7]
    assert batch.num_sampled_nodes == [3, 0, 0] and batch.batch_size == 3
    data = shop_graph()
    data["user", "likes", "item"].edge_label_index = torch.tensor([[0, 1], [2, 3]])
    converted = from_pyg(data)
    assert converted.graph.edge_sets["user__likes__item"].adjacency.shape == (2, 0)
    batch = next(iter(NeighborLoader(data, [2, 2], input_nodes="item", batch_size=5)))
    assert batch["user", "likes", "item"].edge_index.shape == (2, 0)
    data["user", "likes", "item"].adj_t = "a sparse adjacency"
    with pytest.raises(ValueError, match=r"^edge type \('user', 'likes', 'item'\) has no "
                       r"edge_index \(sparse adjacency layouts such as adj_t are not read"):
        from_pyg(data)


# -- plans --------------------------------------------------------------------


def plan_paths(node, prefix=()):
    """Every root-to-node path of a plan as ((edge set, reversed, width), ...)."""
    paths = [prefix] if prefix else []
    for edge in node.children:
        paths += plan_paths(edge.node, prefix + ((edge.edgeset, edge.reversed, edge.hop_width),))
    return paths


def test_plan_walks_every_edge_type_into_a_node_type_reversed_hop_by_hop():
    plan = sampling_plan(EDGE_TYPES, {EDGE_TYPES[0]: [3, 2], EDGE_TYPES[1]: [4, 0],
                                      EDGE_TYPES[2]: [-1, 1]}, input_type="user")
    buys, rev, follows = ("user__buys__item", True), ("item__rev_buys__user", True), \
        ("user__follows__user", True)
    assert sorted(plan_paths(plan.root)) == sorted([
        (rev + (4,),), (follows + (-1,),),
        (rev + (4,), buys + (2,)),                 # items' buyers at hop 2
        (follows + (-1,), follows + (1,)),         # rev_buys has width 0 at hop 2
    ])
    assert plan.root.nodeset == "user" and not plan.with_replacement


@pytest.mark.parametrize("num_neighbors, error, message", [
    ({EDGE_TYPES[0]: [2]}, ValueError,
     "num_neighbors has no entry for edge type ('item', 'rev_buys', 'user'): give every edge "
     "type a list (0 per hop to leave it out)"),
    ({**{t: [2] for t in EDGE_TYPES}, ("user", "likes", "item"): [1]}, ValueError,
     "num_neighbors names edge types the graph does not have: [('user', 'likes', 'item')]; "
     "the graph has " + str(sorted(EDGE_TYPES))),
    ({EDGE_TYPES[0]: [2], EDGE_TYPES[1]: [2, 1], EDGE_TYPES[2]: [1]}, ValueError,
     "Number of hops must be the same across all edge types (got 2 different number of "
     "hops): num_neighbors gives lists of lengths [1, 2]"),
    ([2, 1.5], TypeError, "num_neighbors[1] = 1.5 is not an int"),
    ([2, 2**31], ValueError, "num_neighbors[1] = 2147483648 is more than 2147483647, the most "
     "neighbours a plan step draws per node: pass -1 to draw every neighbour"),
    ([-2], ValueError, "num_neighbors[0] = -2 must be -1 (every neighbour) or the number of "
     "neighbours to draw (0 or more)"),
])
def test_plan_refuses_what_pyg_refuses(num_neighbors, error, message):
    with pytest.raises(error) as raised:
        sampling_plan(EDGE_TYPES, num_neighbors, "user")
    assert str(raised.value) == message


def test_plan_accepts_string_keys_and_pyg_num_neighbors_defaults():
    from torch_geometric.sampler.base import NumNeighbors
    by_string = sampling_plan(EDGE_TYPES, {"__".join(t): [2] for t in EDGE_TYPES}, "item")
    by_default = sampling_plan(EDGE_TYPES, NumNeighbors({EDGE_TYPES[0]: [2]}, default=[0]), "item")
    assert plan_paths(by_string.root) == plan_paths(by_default.root) == [
        (("user__buys__item", True, 2),)]


# -- layout -------------------------------------------------------------------


def graph(homogeneous):
    """A Data, or a HeteroData whose purchases repeat (parallel edges, which
    e_id tells apart)."""
    if homogeneous:
        return citation_graph()
    return shop_graph(repeated_purchases=20)


def check_layout(data, batch, input_type, seeds, disjoint, widths):
    """PyG's layout, and every edge and attribute found again in ``data``;
    in shared mode, no node drew more neighbours along an edge type than
    its hop's width (PyG expands a node once, at its first hop)."""
    num_hops = len(widths)
    node_stores, edge_stores = stores(batch)
    nodes = dict(node_stores)
    seed_store = nodes[input_type]
    batch_size = seed_store.batch_size
    assert batch_size == len(seeds)
    assert torch.equal(seed_store.n_id[:batch_size], torch.as_tensor(seeds))
    for node_type, store in node_stores:
        n_id = store.n_id
        assert n_id.dtype == torch.int64
        assert len(store.num_sampled_nodes) == num_hops + 1
        assert sum(store.num_sampled_nodes) == len(n_id)
        original = originals(data, node_type)
        for key in ("x", "y", "time", "train_mask"):
            if key in original:
                assert torch.equal(store[key], original[key][n_id]), (node_type, key)
        if disjoint:
            assert store.batch.shape == n_id.shape
            if node_type == input_type:
                assert torch.equal(store.batch[:batch_size], torch.arange(batch_size))
        else:
            assert "batch" not in store
            assert len(set(n_id.tolist())) == len(n_id)  # each node once
    for edge_type, store in edge_stores:
        src_type, _, dst_type = edge_type
        src_nodes, dst_nodes = nodes[src_type], nodes[dst_type]
        edge_index = store.edge_index
        original = originals(data, edge_type)
        global_pairs = torch.stack([src_nodes.n_id[edge_index[0]], dst_nodes.n_id[edge_index[1]]])
        if "e_id" in store:
            assert torch.equal(original.edge_index[:, store.e_id], global_pairs)
            for key in ("edge_attr", "edge_weight", "time"):
                if key in original:
                    assert torch.equal(store[key], original[key][store.e_id]), (edge_type, key)
        else:
            real = set(zip(*original.edge_index.tolist()))
            assert set(zip(*global_pairs.tolist())) <= real
            for key in ("edge_attr", "edge_weight"):
                if isinstance(data, HeteroData):
                    assert key not in store
        # Hop order: an edge of hop k goes from a node within k hops to one
        # within k - 1 hops, so that trim_to_layer can cut both.
        edge_starts = hop_starts(store.num_sampled_edges)
        src_starts = hop_starts(src_nodes.num_sampled_nodes)
        dst_starts = hop_starts(dst_nodes.num_sampled_nodes)
        assert edge_starts[-1] == edge_index.shape[1]
        for k in range(1, num_hops + 1):
            block = edge_index[:, edge_starts[k - 1]:edge_starts[k]]
            assert bool((block[0] < src_starts[k + 1]).all())
            assert bool((block[1] < dst_starts[k]).all())
            if not disjoint:
                assert bool((block[1] >= dst_starts[k - 1]).all())  # drawn at its first hop
                assert block.shape[1] == 0 or int(torch.bincount(block[1]).max()) <= widths[k - 1]
        if disjoint:
            assert torch.equal(src_nodes.batch[edge_index[0]], dst_nodes.batch[edge_index[1]])


@pytest.mark.parametrize("disjoint", [False, True])
@pytest.mark.parametrize("homogeneous", [False, True])
def test_batches_have_pyg_layout(disjoint, homogeneous):
    data = graph(homogeneous)
    if homogeneous:
        input_nodes, input_type = torch.arange(10, 30), "node"
        seeds_all = input_nodes.numpy()
    else:
        input_nodes, input_type = ("user", data["user"].train_mask), "user"
        seeds_all = np.flatnonzero(data["user"].train_mask.numpy())
    loader = NeighborLoader(data, num_neighbors=[3, 2], input_nodes=input_nodes, batch_size=8,
                            disjoint=disjoint, seed=5)
    seen = []
    for batch in loader:
        # input_id: a mask's seeds by node index, an index's by position.
        seeds = (batch[input_type].input_id.numpy() if not homogeneous
                 else seeds_all[batch.input_id.numpy()])
        check_layout(data, batch, input_type, seeds, disjoint, widths=[3, 2])
        assert all("e_id" in store for _, store in stores(batch)[1])
        seen.append(seeds)
    assert sorted(np.concatenate(seen)) == sorted(seeds_all)
    assert len(loader) == len(seen) == -(-len(seeds_all) // 8)


@pytest.mark.parametrize("disjoint", [False, True])
def test_batches_repeat_for_a_seed_whether_prefetched_or_not(disjoint):
    # Prefetching samples batch i + 1 while batch i is laid out and its
    # features gathered on another thread: the draws must stay in batch
    # order, so each epoch's batches are those made one at a time.
    data = shop_graph()

    def epochs(**options):
        loader = NeighborLoader(data, num_neighbors=[3, 2], input_nodes="user", batch_size=8,
                                shuffle=True, disjoint=disjoint, seed=9, **options)
        return [batch for _ in range(2) for batch in loader]

    assert_same_batches(epochs(prefetch_factor=0), epochs(num_workers=2))


# The seeds' input_id for each form of input_nodes, as PyG defines it: a
# mask names its seeds by node index, an index by position in it, a node
# type (all its nodes) by node index; a given input_id replaces the ids of
# a mask or an index, and is ignored for a node type, as in PyG.
_MASK = torch.arange(60) % 4 == 1
_INDEX = torch.tensor([31, 7, 50, 2, 19, 44, 5, 28])
_IDS = torch.arange(100, 115)


@pytest.mark.parametrize("input_nodes, input_id, seed_of_id", [
    (("user", _MASK), None, lambda ids: ids),
    (("user", _INDEX), None, lambda ids: _INDEX[ids]),
    ("user", None, lambda ids: ids),
    (("user", None), None, lambda ids: ids),
    ("user", torch.arange(60) + 1000, lambda ids: ids),
    (("user", _MASK), _IDS, lambda ids: _MASK.nonzero().view(-1)[ids - 100]),
    (("user", _INDEX), _IDS[:8], lambda ids: _INDEX[ids - 100]),
])
@pytest.mark.parametrize("disjoint", [False, True])
def test_input_id_names_the_seeds_as_pyg_does(input_nodes, input_id, seed_of_id, disjoint):
    data = shop_graph()
    options = {} if input_id is None else {"input_id": input_id}
    loader = NeighborLoader(data, [2], input_nodes=input_nodes, batch_size=5, shuffle=True,
                            disjoint=disjoint, seed=1, **options)
    seen = []
    for batch in loader:
        store = batch["user"]
        ids = store.input_id
        assert torch.equal(store.n_id[:store.batch_size], seed_of_id(ids))
        # What a script does with input_id: labels read by it are the seeds'.
        if input_id is None:
            assert torch.equal(store.y[:store.batch_size], data["user"].y[seed_of_id(ids)])
        seen.append(ids)
    assert len(torch.cat(seen).unique()) == len(torch.cat(seen)) == len(loader.seeds)


def test_input_id_that_does_not_fit_the_seeds_is_refused():
    with pytest.raises(ValueError) as raised:
        NeighborLoader(shop_graph(), [2], input_nodes=("user", _INDEX), input_id=_IDS)
    assert str(raised.value) == "input_id must hold one integer per input (8), got int64 of " \
        "shape (15,)"


# -- every neighbour: PyG's neighbourhoods ------------------------------------


@pytest.mark.parametrize("num_hops", [2, 3])
@pytest.mark.parametrize("disjoint", [False, True])
@pytest.mark.parametrize("homogeneous", [False, True])
def test_every_neighbour_gives_pygs_nodes_per_hop_and_edges(num_hops, disjoint, homogeneous):
    # Eight seeds on small graphs: seeds reach each other, and three hops
    # reach nodes along several paths, which PyG expands once.
    seeds = [1, 3, 5, 9, 17, 27, 30, 33]
    data = graph(homogeneous)
    if homogeneous:
        input_nodes, input_type = torch.tensor(seeds), "node"
    else:
        input_nodes, input_type = ("user", torch.tensor(seeds)), "user"
    loader = NeighborLoader(data, num_neighbors=[-1] * num_hops, input_nodes=input_nodes,
                            batch_size=8, disjoint=disjoint)
    batch = next(iter(loader))
    if disjoint:
        for i, seed in enumerate(seeds):
            same_neighbourhood(sampled(batch, i), reference(data, input_type, [seed], num_hops),
                               once=False)
    else:
        same_neighbourhood(sampled(batch), reference(data, input_type, seeds, num_hops),
                           once=True)


# -- time ---------------------------------------------------------------------


def test_node_time_keeps_later_neighbours_out():
    data = shop_graph()
    loader = NeighborLoader(data, [-1, -1], input_nodes=("user", torch.arange(20)),
                            time_attr="time", batch_size=5)
    for batch in loader:
        seed_time = data["user"].time[batch["user"].n_id[:5]]
        for node_type in ("user", "item"):
            store = batch[node_type]
            assert bool((store.time <= seed_time[store.batch]).all())
        assert sum(batch["item"].num_sampled_nodes) > 0


def test_edge_time_keeps_later_edges_out_and_input_time_overrides():
    data = shop_graph()
    del data["user"].time, data["item"].time
    buys = data["user", "buys", "item"]
    on_time = set(zip(*buys.edge_index[:, buys.time <= 50].tolist()))
    input_time = torch.full((20,), 50)
    loader = NeighborLoader(data, [-1, -1], input_nodes=("user", torch.arange(20)),
                            time_attr="time", input_time=input_time, batch_size=5)
    num_sampled = 0
    for batch in loader:
        assert torch.equal(batch["user"].seed_time, input_time[:5])
        store = batch["user", "buys", "item"]
        pairs = torch.stack([batch["user"].n_id[store.edge_index[0]],
                             batch["item"].n_id[store.edge_index[1]]])
        assert set(zip(*pairs.tolist())) <= on_time
        if "e_id" in store:
            assert bool((store.time <= 50).all())
        num_sampled += pairs.shape[1]
    assert num_sampled > 0


def test_last_takes_the_latest_edges_up_to_the_input_time():
    data = shop_graph()
    del data["user"].time, data["item"].time
    buys = data["user", "buys", "item"]
    seeds = torch.arange(30)
    loader = NeighborLoader(data, [2], input_nodes=("item", seeds), time_attr="time",
                            input_time=torch.full((30,), 60), temporal_strategy="last",
                            batch_size=10)
    num_sampled = 0
    for batch in loader:
        store = batch["user", "buys", "item"]
        seed_of_edge = batch["item"].batch[store.edge_index[1]]
        for i, item in enumerate(batch["item"].n_id[:10].tolist()):
            on_time = buys.time[(buys.edge_index[1] == item) & (buys.time <= 60)]
            got = store.time[seed_of_edge == i]
            # The two latest purchase times up to 60 (times may tie).
            assert sorted(got.tolist()) == sorted(on_time.tolist())[-2:]
            num_sampled += len(got)
    assert num_sampled > 20
    with pytest.raises(ValueError, match="temporal_strategy 'latest' is not a temporal strategy"):
        NeighborLoader(data, [2], input_nodes="item", temporal_strategy="latest")


@pytest.mark.parametrize("disjoint", [False, True])
def test_weight_attr_and_replace_draw_by_weight_with_repeats(disjoint):
    """Half the purchases weigh zero: they are never drawn; every seed with
    a purchase of positive weight gets exactly its three draws."""
    data = shop_graph()
    store = data["item", "rev_buys", "user"]
    weight = torch.rand(store.edge_index.shape[1], dtype=torch.float64) + 0.1
    weight[::2] = 0
    store.weight = weight
    seeds = torch.arange(30)
    loader = NeighborLoader(data, [3], input_nodes=("user", seeds), batch_size=30,
                            weight_attr="weight", replace=True, disjoint=disjoint, seed=4)
    batch = next(iter(loader))
    e_id = batch["item", "rev_buys", "user"].e_id
    assert bool((weight[e_id] > 0).all())
    with_candidates = set(store.edge_index[1][weight > 0].tolist()) & set(seeds.tolist())
    assert len(e_id) == 3 * len(with_candidates)
    assert len(set(e_id.tolist())) < len(e_id)  # with replacement, some come twice
    with pytest.raises(ValueError, match="^weight_attr 'wt' is not an edge attribute of any "):
        NeighborLoader(data, [3], input_nodes="user", weight_attr="wt")


# -- loader(index) ------------------------------------------------------------


@pytest.mark.parametrize("index", [[4, 0, 7], torch.tensor([-1, 2]), np.array([5]),
                                   torch.arange(10) % 3 == 0])
@pytest.mark.parametrize("disjoint", [False, True])
@pytest.mark.parametrize("homogeneous", [False, True])
def test_a_call_gives_the_batch_of_the_seeds_at_index(index, disjoint, homogeneous):
    # input_nodes are given out of node order, so that positions and node
    # indexes differ. A call samples unkeyed, from the sampler's generator
    # (the same seed, the same call), and an epoch's batches are keyed: with
    # every neighbour taken, where no draw tells them apart, a call is the
    # batch that a pass makes of the same seeds.
    data = graph(homogeneous)
    input_type = "node" if homogeneous else "user"

    def loader(nodes, widths=(3, 2), **options):
        return NeighborLoader(data, list(widths),
                              input_nodes=nodes if homogeneous else ("user", nodes),
                              disjoint=disjoint, seed=3, **options)

    def seed_store(batch):
        return batch[input_type] if not homogeneous else batch

    input_ids = torch.tensor([12, 3, 27, 8, 40, 19, 33, 1, 25, 6])
    batch, tag = loader(input_ids, transform=lambda out: (out, "transformed"))(index)
    assert tag == "transformed"
    assert_same_batch(loader(input_ids)(index), batch)
    index = torch.as_tensor(index)
    positions = index.nonzero().view(-1) if index.dtype == torch.bool else index
    seeds = input_ids[positions]
    check_layout(data, batch, input_type, seeds.numpy(), disjoint, widths=[3, 2])
    assert torch.equal(seed_store(batch).input_id, positions)
    whole = loader(input_ids, (-1, -1))(index)
    expected = next(iter(loader(seeds, (-1, -1), batch_size=len(seeds))))
    del seed_store(whole).input_id, seed_store(expected).input_id
    assert_same_batch(whole, expected)


def test_a_call_gives_the_times_of_its_seeds():
    data = shop_graph()
    del data["user"].time, data["item"].time
    input_time = torch.arange(100, 120)
    loader = NeighborLoader(data, [2], input_nodes=("user", torch.arange(20)), time_attr="time",
                            input_time=input_time)
    batch = loader([-1, 3])
    assert torch.equal(batch["user"].seed_time, input_time[[19, 3]])
    assert torch.equal(batch["user"].input_id, torch.tensor([-1, 3]))
    assert torch.equal(batch["user"].n_id[:2], torch.tensor([19, 3]))


@pytest.mark.parametrize("index, error, message", [
    ([3, 20], IndexError, "index 20 is out of bounds for the loader's 20 inputs"),
    ([-21], IndexError, "index -21 is out of bounds for the loader's 20 inputs"),
    (torch.ones(19, dtype=torch.bool), IndexError,
     "the mask of 19 entries does not fit the loader's 20 inputs"),
    ([[1, 2]], TypeError, "the loader's index must be a list or one-dimensional tensor of input "
     "positions, got int64 of shape (1, 2)"),
    ([0.5], TypeError, "the loader's index must be a list or one-dimensional tensor of input "
     "positions, got float64 of shape (1,)"),
])
def test_a_call_refuses_what_is_not_an_index_of_the_inputs(index, error, message):
    loader = NeighborLoader(shop_graph(), [2], input_nodes=("user", torch.arange(20)))
    with pytest.raises(error) as raised:
        loader(index)
    assert str(raised.value) == message


# -- subgraph types -----------------------------------------------------------

# Per edge type of shop_graph(): the edge type it merges with reversed, and
# whether it is that merge transposed (a rev_ type), as PyG pairs them.
SHOP_PARTNERS = {EDGE_TYPES[0]: (EDGE_TYPES[1], False), EDGE_TYPES[1]: (EDGE_TYPES[0], True),
                 EDGE_TYPES[2]: (EDGE_TYPES[2], False)}
CITES = ("node", "to", "node")


def seeded_batches(data, subgraph_type, homogeneous, **options):
    """A pass of a loader of fixed draws: those of every subgraph type are
    the same, so their batches have the same nodes."""
    input_nodes = torch.arange(10, 34) if homogeneous else ("user", torch.arange(24))
    return list(NeighborLoader(data, [3, 2], input_nodes=input_nodes, batch_size=8, seed=5,
                               subgraph_type=subgraph_type, **options))


@pytest.mark.parametrize("disjoint", [False, True])
@pytest.mark.parametrize("homogeneous", [False, True])
def test_bidirectional_lists_every_sampled_edge_both_ways_once(homogeneous, disjoint):
    data = graph(homogeneous)
    partners = {CITES: (CITES, False)} if homogeneous else SHOP_PARTNERS
    pairs = zip(seeded_batches(data, "directional", homogeneous, disjoint=disjoint),
                seeded_batches(data, SubgraphType.bidirectional, homogeneous, disjoint=disjoint))
    for directional, bidirectional in pairs:
        check_bidirectional(data, directional, bidirectional, partners)


def test_bidirectional_pairs_edge_types_as_pyg_does():
    # paper -> author merges with the one edge type author -> paper (and
    # that one with it); author -> topic has no reverse: kept, with a
    # warning, e_id and attributes.
    data = HeteroData()
    data["paper"].num_nodes, data["author"].num_nodes, data["topic"].num_nodes = 30, 20, 5
    rng = np.random.default_rng(2)
    for edge_type, (num_src, num_dst) in {("paper", "to", "author"): (30, 20),
                                          ("author", "to", "paper"): (20, 30),
                                          ("author", "likes", "topic"): (20, 5)}.items():
        data[edge_type].edge_index = torch.from_numpy(np.unique(np.stack(
            [rng.integers(0, num_src, 80), rng.integers(0, num_dst, 80)]), axis=1))
        data[edge_type].edge_attr = torch.arange(data[edge_type].edge_index.shape[1])
    def loader(subgraph_type):
        return NeighborLoader(data, [-1, -1], input_nodes=("author", torch.arange(6)),
                              batch_size=6, seed=1, subgraph_type=subgraph_type)

    directional = next(iter(loader("directional")))
    with pytest.warns(UserWarning, match=r"edge type \('author', 'likes', 'topic'\) does not "
                      "seem to have a reverse edge type"):
        bidirectional = next(iter(loader("bidirectional")))
    check_bidirectional(data, directional, bidirectional, {
        ("paper", "to", "author"): (("author", "to", "paper"), False),
        ("author", "to", "paper"): (("paper", "to", "author"), False),
        ("author", "likes", "topic"): None})
    likes = bidirectional["author", "likes", "topic"]
    assert torch.equal(likes.edge_attr, data["author", "likes", "topic"].edge_attr[likes.e_id])


@pytest.mark.parametrize("widths", [[3, 2], [-1, -1]])
@pytest.mark.parametrize("homogeneous", [False, True])
def test_induced_holds_every_edge_among_the_sampled_nodes(homogeneous, widths):
    # The nodes are those of the sampled batch; the edges all the graph's
    # between them (parallel purchases each once), more than were sampled.
    data = graph(homogeneous)
    num_sampled = num_induced = 0
    for directional, induced in zip(seeded_batches(data, "directional", homogeneous),
                                    seeded_batches(data, "induced", homogeneous)):
        for (node_type, a), (_, b) in zip(stores(directional)[0], stores(induced)[0]):
            assert torch.equal(a.n_id, b.n_id), node_type
        check_induced(data, induced)
        num_sampled += sum(len(edges) for edges in local_edges(directional).values())
        num_induced += sum(len(edges) for edges in local_edges(induced).values())
    assert num_induced > num_sampled


def test_induced_lists_a_seed_given_twice_as_pyg_does():
    # A seed listed twice in a batch is a source at its first position and
    # a target at both.
    data = citation_graph()
    seeds = torch.tensor([4, 9, 4, 30])
    batch = next(iter(NeighborLoader(data, [2], input_nodes=seeds, batch_size=4,
                                     subgraph_type="induced")))
    assert batch.n_id[:4].tolist() == seeds.tolist()
    check_induced(data, batch)


@pytest.mark.parametrize("kwargs, message", [
    ({"subgraph_type": "induced", "disjoint": True},
     "'disjoint' sampling not supported for neighbor sampling with `subgraph_type='induced'`"),
    ({"subgraph_type": "induced", "time_attr": "time"},
     "'disjoint' sampling not supported for neighbor sampling with `subgraph_type='induced'`"),
    ({"subgraph_type": "all"}, "subgraph_type 'all' is not a subgraph type: pass one of "
     "'directional', 'bidirectional', 'induced', as in PyG"),
])
def test_subgraph_types_pyg_refuses_are_refused(kwargs, message):
    with pytest.raises(ValueError) as raised:
        NeighborLoader(shop_graph(), [2], input_nodes="user", **kwargs)
    assert str(raised.value) == message


def test_directed_false_is_induced_with_pygs_warning():
    data = shop_graph()
    with pytest.warns(UserWarning, match="^The usage of the 'directed' argument in "
                      "'NeighborLoader' is deprecated. Use `subgraph_type='induced'` instead."):
        loader = NeighborLoader(data, [2], input_nodes="user", batch_size=10, directed=False)
    check_induced(data, next(iter(loader)))


# -- (FeatureStore, GraphStore) -------------------------------------------------

BUYS, REV_BUYS, FOLLOWS = EDGE_TYPES
# Each edge type of the shop graph in another layout of the graph store.
MIXED = {BUYS: "csr", REV_BUYS: "csc", FOLLOWS: "sorted"}


class CountingFeatureStore(MyFeatureStore):
    """PyG's in-memory test store, recording every read: (attribute names,
    index of each) per multi_get_tensor call and per get_tensor call."""

    def __init__(self):
        super().__init__()
        self.reads = []

    def _multi_get_tensor(self, attrs):
        self.reads.append([(attr.group_name, attr.attr_name, attr.index) for attr in attrs])
        return super()._multi_get_tensor(attrs)


def counting(pair):
    """The stores of ``pair`` with the feature store's tensors moved into a
    CountingFeatureStore."""
    feature_store, graph_store = pair
    counted = CountingFeatureStore()
    counted.store = feature_store.store
    return counted, graph_store


def store_batches(data, layouts, homogeneous, disjoint, **options):
    """The batches of a loader over ``as_stores(data, layouts)`` and, laid out
    as a loader over stores lays them out, those of the same loader over
    the graph the stores hold."""
    pair, reordered, stored = as_stores(data, layouts)
    input_nodes = torch.arange(5, 45) if homogeneous else ("user", torch.arange(5, 45))

    def loader(source, **threads):
        return NeighborLoader(source, [3, 2], input_nodes=input_nodes, batch_size=8,
                              disjoint=disjoint, seed=11, **options, **threads)

    # Over the stores, two threads fetch features side by side.
    return (list(loader(pair, num_workers=2)),
            [store_layout(reordered, batch, stored) for batch in loader(reordered)], reordered)


@pytest.mark.parametrize("layouts", [None, MIXED, {key: "csr" for key in EDGE_TYPES}],
                         ids=["coo", "mixed", "csr"])
@pytest.mark.parametrize("disjoint", [False, True])
@pytest.mark.parametrize("homogeneous", [False, True])
def test_stores_give_the_batches_of_the_graph_they_hold(layouts, disjoint, homogeneous):
    # Whatever the layout, the graph store's edges are read in its order,
    # so e_id names an edge by its position there (as in PyG) and the same
    # seed draws what it draws from a graph holding the edges in that order.
    data = graph(homogeneous)
    if homogeneous and layouts is not None:
        layouts = {CITES: layouts[REV_BUYS]}
    got, expected, reordered = store_batches(data, layouts, homogeneous, disjoint)
    assert len(got) == len(expected) == 5
    for a, b in zip(got, expected):
        assert_same_batch(a, b)
        assert type(a) is type(b)
        for edge_type, store in stores(a)[1]:
            assert "edge_attr" not in store and "edge_weight" not in store  # as in PyG
            ends = [dict(stores(a)[0])[end].n_id for end in (edge_type[0], edge_type[2])]
            pairs = torch.stack([ends[0][store.edge_index[0]], ends[1][store.edge_index[1]]])
            assert torch.equal(originals(reordered, edge_type).edge_index[:, store.e_id], pairs)


@pytest.mark.parametrize("subgraph_type", ["bidirectional", "induced"])
def test_stores_give_every_subgraph_type(subgraph_type):
    got, expected, _ = store_batches(shop_graph(), MIXED, False, False,
                                     subgraph_type=subgraph_type)
    for a, b in zip(got, expected):
        assert_same_batch(a, b)
        assert all("num_sampled_edges" not in store for _, store in stores(a)[1])


def test_features_are_fetched_per_batch_with_one_call_for_the_batchs_nodes():
    pair, _, _ = as_stores(shop_graph(), MIXED)
    feature_store, _ = pair = counting(pair)
    loader = NeighborLoader(pair, [3, 2], input_nodes=("user", torch.arange(20)), batch_size=8,
                            prefetch_factor=0)  # each batch made when it is asked for
    assert feature_store.reads == []  # nothing is read whole
    for i, batch in enumerate(loader):
        assert len(feature_store.reads) == i + 1
        read = feature_store.reads[-1]
        assert [(group, name) for group, name, _ in read] == [
            ("user", "x"), ("user", "y"), ("user", "time"), ("user", "train_mask"),
            ("item", "x"), ("item", "time")]
        for group, _, index in read:
            assert torch.equal(index, batch[group].n_id)


@pytest.mark.parametrize("homogeneous", [False, True])
def test_time_attr_and_weight_attr_are_read_whole_once(homogeneous):
    # Times and weights are what sampling needs: read once, whole, with
    # one call, as PyG reads times; the batches still carry a node-level
    # time_attr, fetched with the other node attributes.
    data = graph(homogeneous)
    if homogeneous:
        data.time = torch.arange(data.num_nodes)
        data.weight = torch.rand(data.num_edges, dtype=torch.float64)
        weighted, input_nodes = CITES, torch.arange(5, 45)
    else:
        weighted, input_nodes = REV_BUYS, ("user", torch.arange(5, 45))
        data[weighted].weight = torch.rand(data[weighted].num_edges, dtype=torch.float64)
    pair, reordered, stored = as_stores(data, MIXED if not homogeneous else {CITES: "csc"},
                                        edge_attrs=["weight"])
    feature_store, _ = pair = counting(pair)

    def loader(source):
        return NeighborLoader(source, [3, 2], input_nodes=input_nodes, batch_size=8, seed=3,
                              time_attr="time", weight_attr="weight")

    store_loader = loader(pair)
    (first,) = feature_store.reads
    assert {name for _, name, index in first} == {"time", "weight"}
    assert all(index is None for _, _, index in first)
    expected = [store_layout(reordered, batch, stored) for batch in loader(reordered)]
    for a, b in zip(store_loader, expected):
        assert_same_batch(a, b)
        assert "time" in (a if homogeneous else a["user"])
    assert all(index is not None for read in feature_store.reads[1:] for _, _, index in read)


@pytest.mark.parametrize("homogeneous", [False, True])
def test_edge_level_time_attr_is_an_edge_types_attribute(homogeneous):
    # PyG's rule: in a HeteroData's store an attribute of edge types; in a
    # Data's one any name but "time" (which is node-level).
    data = graph(homogeneous)
    if homogeneous:
        data.when = torch.randint(0, 100, (data.num_edges,))
        edge_type, input_nodes = CITES, torch.arange(30)
    else:
        del data["user"].time, data["item"].time
        data[BUYS].when = data[BUYS].time
        data[REV_BUYS].when = data[BUYS].time
        edge_type, input_nodes = BUYS, ("item", torch.arange(30))
    pair, reordered, stored = as_stores(data, {edge_type: "csr"}, edge_attrs=["when"])

    def loader(source):
        return NeighborLoader(source, [-1, -1], input_nodes=input_nodes, batch_size=10,
                              time_attr="when", input_time=torch.full((30,), 50))

    expected = [store_layout(reordered, batch, stored) for batch in loader(reordered)]
    got = list(loader(pair))
    for a, b in zip(got, expected):
        assert_same_batch(a, b)
        assert "when" not in (a if homogeneous else a[edge_type[2]])
    when = originals(reordered, edge_type).when
    e_id = torch.cat([(batch if homogeneous else batch[edge_type]).e_id for batch in got])
    assert len(e_id) > 0 and bool((when[e_id] <= 50).all())


def test_a_heterodata_is_its_own_pair_of_stores():
    # HeteroData is PyG's in-memory FeatureStore and GraphStore: as a pair
    # it gives the batches of the graph, with every node attribute.
    data = shop_graph()
    stored = {node_type: list(data[node_type].keys()) for node_type in data.node_types}

    def loader(source):
        return NeighborLoader(source, [3, 2], input_nodes="user", batch_size=16, seed=2)

    for a, b in zip(loader((data, data)), loader(data)):
        assert_same_batch(a, store_layout(data, b, stored))


def test_custom_cls_is_the_class_of_the_batches_of_stores():
    class Batch(HeteroData):
        pass

    pair, _, _ = as_stores(shop_graph())
    loader = NeighborLoader(pair, [2], input_nodes="user", batch_size=4, custom_cls=Batch)
    assert type(next(iter(loader))) is Batch
    loader = NeighborLoader(shop_graph(), [2], input_nodes="user", batch_size=4, custom_cls=Batch)
    assert type(next(iter(loader))) is HeteroData  # ignored, as in PyG


def test_node_counts_come_from_sizes_then_attributes_then_edges():
    data = shop_graph()
    data["shop"].num_nodes = 5  # only edges name shops, and no size
    data["shop", "sells", "item"].edge_index = torch.tensor([[0, 3], [7, 9]])
    pair, _, _ = as_stores(data, sized=False, node_attrs={"user": ["x"]})
    loader = NeighborLoader(pair, [-1], input_nodes=("item", torch.tensor([9, 7])),
                            batch_size=2)
    # users: their attribute's rows; items: none stored, their largest
    # index; shops: the largest index of the edges (3), one more than it.
    converted = loader.converted.graph.node_sets
    assert {name: nodes.num_nodes for name, nodes in converted.items()} == {
        "user": 60, "item": int(data[BUYS].edge_index[1].max()) + 1, "shop": 4}
    batch = next(iter(loader))
    assert sorted(batch["shop"].n_id.tolist()) == [0, 3]
    assert "x" not in batch["item"] and batch["shop"].num_nodes == 2


def _broken(change):
    """The shop graph's stores (buys in CSR, follows in COO) after
    ``change(feature_store, graph_store)``, as a loader's data."""
    pair, _, _ = as_stores(shop_graph(), {BUYS: "csr"}, edge_attrs=["time"])
    change(*pair)
    return pair


def _put_edges(graph_store, edge_type, parts, layout="coo", size=None):
    graph_store.put_edge_index(parts, edge_type=edge_type, layout=layout, size=size)


def _replace(graph_store, edge_type, parts, layout="coo"):
    attr = next(attr for attr in graph_store.get_all_edge_attrs() if attr.edge_type == edge_type)
    graph_store.remove_edge_index(attr)
    _put_edges(graph_store, edge_type, parts, layout, attr.size)


class ShortFeatureStore(MyFeatureStore):
    """Gives one row too few of every attribute asked for by index."""

    def _get_tensor(self, attr):
        tensor = super()._get_tensor(attr)
        return tensor if attr.index is None else tensor[1:]


def _short(feature_store, graph_store):
    short = ShortFeatureStore()
    short.store = feature_store.store
    return short, graph_store


@pytest.mark.parametrize("data, kwargs, error, message", [
    ((MyFeatureStore(), 5), {}, TypeError,
     "data must be a torch_geometric.data.HeteroData, a Data or a (FeatureStore, GraphStore) "
     "pair, got tuple of MyFeatureStore, int"),
    (_broken(lambda f, g: _put_edges(g, None, (torch.tensor([0]), torch.tensor([1])))), {},
     ValueError, "data: the graph store holds edges both of edge types and without one (None, a "
     "homogeneous graph's): give every edge type, or only None"),
    (_broken(lambda f, g: _replace(g, FOLLOWS, (torch.tensor([0, 1]), torch.tensor([2])))), {},
     ValueError, "data: edge type ('user', 'follows', 'user'): COO rows and columns differ in "
     "length (2 and 1)"),
    (_broken(lambda f, g: _replace(g, FOLLOWS, (torch.tensor([0, 60]), torch.tensor([2, 3])))),
     {}, ValueError, "data: edge type ('user', 'follows', 'user'): COO edge_index[0, 1] = 60 is "
     "out of range for node type 'user' of 60 nodes"),
    (_broken(lambda f, g: _replace(g, FOLLOWS, (torch.tensor([0., 1.]), torch.tensor([2, 3])))),
     {}, ValueError, "data: edge type ('user', 'follows', 'user'): get_edge_index must give two "
     "one-dimensional integer tensors (rows and columns)"),
    (_broken(lambda f, g: _replace(g, BUYS, (torch.tensor([0, 1, 1]), torch.tensor([2, 3])),
                                   "csr")),
     {}, ValueError, "data: edge type ('user', 'buys', 'item'): CSR pointers must rise from 0 to "
     "the number of edges (2)"),
    (_broken(lambda f, g: _replace(g, BUYS, (torch.tensor([0, 2]), torch.tensor([5, 40])),
                                   "csr")),
     {}, ValueError, "data: edge type ('user', 'buys', 'item'): CSR edge_index[1, 1] = 40 is out "
     "of range for node type 'item' of 40 nodes"),
    (_broken(lambda f, g: None), {"time_attr": "when"}, ValueError,
     "time_attr 'when' is not an attribute of the feature store"),
    (_broken(lambda f, g: None), {"time_attr": "time"}, ValueError,
     "Found time attribute 'time' for both node-level and edge-level types"),
    (_broken(lambda f, g: f.remove_tensor(group_name=BUYS, attr_name="time", index=None) and
             f.put_tensor(torch.arange(10), group_name="user", attr_name="time", index=None)),
     {"time_attr": "time"}, ValueError,
     "time_attr 'time' of node type 'user' has 10 rows for 60 nodes"),
    (_broken(lambda f, g: f.put_tensor(torch.ones(5), group_name=BUYS, attr_name="w",
                                       index=None)),
     {"weight_attr": "w"}, ValueError,
     "weight_attr 'w' of edge type ('user', 'buys', 'item') has 5 rows for {buys} edges"),
    (_broken(lambda f, g: None), {"weight_attr": "x"}, ValueError,
     "weight_attr 'x' is not an edge attribute of the feature store (one whose group_name is "
     "an edge type)"),
])
def test_stores_that_do_not_fit_are_refused_naming_the_argument(data, kwargs, error, message):
    with pytest.raises(error) as raised:
        NeighborLoader(data, [2], input_nodes="user", **kwargs)
    assert str(raised.value) == message.replace("{buys}", str(shop_graph()[BUYS].edge_index.shape[1]))


def test_a_feature_store_giving_other_rows_than_asked_for_is_refused_at_the_batch():
    loader = NeighborLoader(_short(*_broken(lambda f, g: None)), [2], input_nodes="user",
                            batch_size=4)
    with pytest.raises(ValueError) as raised:
        next(iter(loader))
    found = re.fullmatch(r"the feature store gave (\d+) rows of attribute 'x' of node type "
                         r"'user' for (\d+) nodes", str(raised.value))
    assert found and int(found[1]) == int(found[2]) - 1


# -- what vorl cannot do ------------------------------------------------------


@pytest.mark.parametrize("kwargs, argument", [
    ({"pin_memory": True}, "pin_memory=True"),
    ({"neighbor_sampler": object()}, "neighbor_sampler=<object"),
    ({"transform_sampler_output": print}, "transform_sampler_output="),
])
def test_what_vorl_cannot_do_names_the_argument(kwargs, argument):
    with pytest.raises(NotImplementedError, match="^" + argument.replace("(", r"\(")):
        NeighborLoader(shop_graph(), [2], input_nodes="user", **kwargs)


def test_repr_and_conflicting_times_read_as_in_pyg():
    assert repr(NeighborLoader(shop_graph(), [2], input_nodes="user")) == "NeighborLoader()"
    with pytest.raises(ValueError) as raised:
        NeighborLoader(shop_graph(), [2], input_nodes="user", input_time=torch.zeros(60))
    assert str(raised.value) == ("Received conflicting 'input_time' and 'time_attr' arguments: "
                                 "'input_time' is set while 'time_attr' is not set.")


def test_unknown_keyword_is_a_type_error():
    with pytest.raises(TypeError, match="unexpected keyword argument 'batchsize'"):
        NeighborLoader(shop_graph(), [2], input_nodes="user", batchsize=4)


# -- training -----------------------------------------------------------------


def test_to_hetero_graphsage_loop_runs_unchanged_and_its_loss_falls():
    from torch_geometric.nn import GraphSAGE, to_hetero
    torch.manual_seed(0)
    data = shop_graph(num_users=400, num_items=200)
    loader = NeighborLoader(data, num_neighbors=[5, 3],
                            input_nodes=("user", data["user"].train_mask),
                            batch_size=32, shuffle=True, num_workers=2)
    model = to_hetero(GraphSAGE((-1, -1), 32, num_layers=2, out_channels=2), data.metadata(),
                      aggr="sum")
    with torch.no_grad():  # lazy modules take their shapes from a first batch
        batch = next(iter(loader))
        model(batch.x_dict, batch.edge_index_dict)
    optimizer = torch.optim.Adam(model.parameters(), lr=0.01)
    losses = []
    for _ in range(6):
        total = 0.0
        for batch in loader:
            optimizer.zero_grad()
            batch_size = batch["user"].batch_size
            out = model(batch.x_dict, batch.edge_index_dict)["user"][:batch_size]
            loss = torch.nn.functional.cross_entropy(out, batch["user"].y[:batch_size])
            loss.backward()
            optimizer.step()
            total += loss.item() * batch_size
        losses.append(total)
    assert losses[-1] < 0.6 * losses[0]


def test_drop_in_example_trains_with_vorls_loader(capsys):
    import importlib.util
    import pathlib
    path = pathlib.Path(__file__).resolve().parent.parent / "examples" / "pyg_drop_in.py"
    spec = importlib.util.spec_from_file_location("pyg_drop_in", path)
    example = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(example)
    example.main(["--small"])
    assert "vorl: epoch 0  loss" in capsys.readouterr().out


@pytest.mark.parametrize("disjoint", [False, True])
def test_hops_that_walk_nothing_are_still_counted(disjoint):
    # Width 0 everywhere at the last hop makes the plan a hop shallower;
    # PyG still gives one count per hop.
    loader = NeighborLoader(shop_graph(), {t: [2, 0] for t in EDGE_TYPES},
                            input_nodes=("user", torch.arange(6)), batch_size=6, disjoint=disjoint)
    batch = next(iter(loader))
    for _, store in stores(batch)[0]:
        assert len(store.num_sampled_nodes) == 3 and store.num_sampled_nodes[2] == 0
    for _, store in stores(batch)[1]:
        assert len(store.num_sampled_edges) == 2 and store.num_sampled_edges[1] == 0
