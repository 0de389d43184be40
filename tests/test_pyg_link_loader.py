"""PyG's LinkNeighborLoader on vorl.

What this file ensures:
  * every supervision pair is in exactly one batch of an epoch, found again
    through input_id, edge_label_index and n_id, with its label;
  * binary negatives come after the positives with label 0 and PyG's
    shapes; triplet negatives give src_index, dst_pos_index and
    dst_neg_index of PyG's shapes; no negative is linked to its source;
  * the batch is a NeighborLoader batch of the pairs' ends: they are its
    first nodes, sorted and unique, as PyG seeds them; for an edge type
    between two node types, with every width at -1, the nodes per hop and
    the edges are those of PyG's one neighbourhood of both ends;
  * disjoint, each pair's nodes and edges (its batch id) are those of its
    ends alone, with every width at -1: one neighbourhood of both ends for
    an edge type between two node types, one per end within a node type;
    edge_label_index, src_index, dst_pos_index and dst_neg_index point at
    seeds of their pair;
  * with edge_label_time and time_attr (node- or edge-level), no edge later
    than its pair's time is followed, and with every width at -1 every
    other one is, against a brute-force reference; with node times no
    negative is later than its pair;
  * negatives follow PyG's src_weight / dst_weight (never a node of
    weight 0), and weights that do not fit are refused;
  * batches repeat for a seed, shared, disjoint and temporal;
  * loader(index) gives the batch of the pairs at index (input_id the
    index, labels and negatives as in a pass), new negatives per call;
  * subgraph_type "bidirectional" and "induced" change a batch's edges
    only, as NeighborLoader's (disjoint induced refused, as in PyG);
  * what it cannot do raises NotImplementedError naming the argument,
    and only one of edge_label_time and time_attr is refused;
  * over PyG's (FeatureStore, GraphStore) pair, whatever the stored layouts,
    the batches are those of the graph the stores hold, laid out as PyG
    builds batches from stores, with the pairs of an edge type in the order
    of its stored layout.
"""

from __future__ import annotations

import copy
import re

import numpy as np
import pytest

torch = pytest.importorskip("torch")
pytest.importorskip("torch_geometric")

from torch_geometric.data import Data, HeteroData  # noqa: E402

from vorl.interop.pyg import LinkNeighborLoader  # noqa: E402

from pyg_helpers import (as_stores, assert_same_batch, assert_same_batches,  # noqa: E402
                         check_bidirectional, check_induced, citation_graph, reference,
                         same_neighbourhood, sampled, shop_graph, store_layout, stores)

FOLLOWS = ("user", "follows", "user")
BUYS = ("user", "buys", "item")


def linked(data, edge_type):
    edge_index = data.edge_index if edge_type is None else data[edge_type].edge_index
    return set(zip(*edge_index.tolist()))


@pytest.mark.parametrize("homogeneous", [False, True])
@pytest.mark.parametrize("neg_sampling, amount", [(None, 0), ("binary", 1),
                                                  ({"mode": "binary", "amount": 2}, 2)])
def test_pairs_labels_and_binary_negatives(homogeneous, neg_sampling, amount):
    data = citation_graph() if homogeneous else shop_graph()
    edge_type = None if homogeneous else FOLLOWS
    pairs = torch.randint(0, 60, (2, 50), generator=torch.Generator().manual_seed(3))
    labels = torch.arange(50) % 3
    loader = LinkNeighborLoader(data, [3, 2], edge_label_index=pairs if homogeneous else
                                (FOLLOWS, pairs), edge_label=labels, neg_sampling=neg_sampling,
                                batch_size=16, shuffle=True, seed=1)
    links = linked(data, edge_type)
    seen = []
    for batch in loader:
        store = batch if homogeneous else batch[FOLLOWS]
        nodes = batch if homogeneous else batch["user"]
        input_id = store.input_id
        num_pos = len(input_id)
        num_neg = int(np.ceil(num_pos * amount))
        assert store.edge_label_index.shape == (2, num_pos + num_neg)
        assert store.edge_label.shape == (num_pos + num_neg,)
        ends = nodes.n_id[store.edge_label_index]
        assert torch.equal(ends[:, :num_pos], pairs[:, input_id])
        # Binary sampling raises labels that start at 0 by one, as PyG does.
        assert torch.equal(store.edge_label[:num_pos], labels[input_id] + (amount > 0))
        assert not store.edge_label[num_pos:].any()
        assert not any((s, d) in links or s == d for s, d in ends[:, num_pos:].T.tolist())
        seeds = torch.unique(ends)
        assert torch.equal(nodes.n_id[:len(seeds)], seeds)
        seen.append(input_id)
    assert sorted(torch.cat(seen).tolist()) == list(range(50))


@pytest.mark.parametrize("amount", [1, 3])
def test_triplet_negatives(amount):
    data = shop_graph()
    loader = LinkNeighborLoader(data, [3, 2], edge_label_index=FOLLOWS, batch_size=20,
                                neg_sampling={"mode": "triplet", "amount": amount}, seed=2)
    links = linked(data, FOLLOWS)
    edge_index = data[FOLLOWS].edge_index
    for batch in loader:
        users = batch["user"]
        input_id = batch[FOLLOWS].input_id
        num_pos = len(input_id)
        assert "edge_label_index" not in batch[FOLLOWS]
        assert users.src_index.shape == users.dst_pos_index.shape == (num_pos,)
        assert users.dst_neg_index.shape == ((num_pos,) if amount == 1 else (num_pos, amount))
        assert torch.equal(users.n_id[users.src_index], edge_index[0, input_id])
        assert torch.equal(users.n_id[users.dst_pos_index], edge_index[1, input_id])
        negatives = users.n_id[users.dst_neg_index].view(num_pos, -1)
        sources = users.n_id[users.src_index]
        for source, row in zip(sources.tolist(), negatives.tolist()):
            assert not any((source, n) in links or n == source for n in row)


@pytest.mark.parametrize("mode", ["binary", "triplet"])
@pytest.mark.parametrize("as_object", [False, True])
def test_negatives_follow_src_weight_and_dst_weight(mode, as_object):
    # Zero weights are never drawn; binary sources follow src_weight, and
    # targets dst_weight (triplet sources are the pairs' own, as in PyG).
    from torch_geometric.sampler import NegativeSampling
    data = shop_graph()
    src_weight = torch.zeros(60)
    src_weight[[3, 8]] = torch.tensor([1.0, 3.0])
    dst_weight = torch.zeros(40)
    dst_weight[10:20] = 0.5
    options = {"mode": mode, "amount": 2, "src_weight": src_weight, "dst_weight": dst_weight}
    loader = LinkNeighborLoader(data, [2], edge_label_index=BUYS, batch_size=50,
                                neg_sampling=NegativeSampling(**options) if as_object else options,
                                seed=4)
    sources, targets = [], []
    for batch in loader:
        users, items, store = batch["user"], batch["item"], batch[BUYS]
        if mode == "binary":
            num_pos = len(store.input_id)
            sources.append(users.n_id[store.edge_label_index[0, num_pos:]])
            targets.append(items.n_id[store.edge_label_index[1, num_pos:]])
        else:
            targets.append(items.n_id[items.dst_neg_index].flatten())
    targets = torch.cat(targets)
    assert set(targets.tolist()) == set(range(10, 20))
    if mode == "binary":
        counts = torch.bincount(torch.cat(sources), minlength=60)
        assert counts.sum() == counts[3] + counts[8] and counts[8] > 2 * counts[3] > 0


@pytest.mark.parametrize("neg_sampling, error, message", [
    ({"mode": "binary", "dst_weight": torch.ones(39)}, ValueError,
     "neg_sampling dst_weight must hold one weight per node (40), got shape (39,)"),
    ({"mode": "binary", "src_weight": -torch.ones(60)}, ValueError,
     "neg_sampling src_weight must be finite and non-negative with a positive sum"),
    ({"mode": "triplet", "dst_weight": torch.zeros(40)}, ValueError,
     "neg_sampling dst_weight must be finite and non-negative with a positive sum"),
    ({"mode": "binary", "weight": torch.ones(40)}, TypeError,
     "neg_sampling got an unexpected key 'weight': it takes mode, amount, src_weight and "
     "dst_weight, as PyG's NegativeSampling"),
])
def test_negative_weights_that_do_not_fit_are_refused(neg_sampling, error, message):
    with pytest.raises(error) as raised:
        LinkNeighborLoader(shop_graph(), [2], edge_label_index=BUYS, neg_sampling=neg_sampling)
    assert str(raised.value) == message


@pytest.mark.parametrize("neg_sampling", [None, "binary", {"mode": "triplet", "amount": 2}])
def test_two_node_types_sample_both_ends_together(neg_sampling):
    # Sources (users) and targets (items) are sampled by two samplers and
    # merged: with every width at -1 that is PyG's one neighbourhood of both.
    data = shop_graph()
    pairs = data[BUYS].edge_index[:, :10]
    loader = LinkNeighborLoader(data, [-1, -1], edge_label_index=(BUYS, pairs), batch_size=10,
                                neg_sampling=neg_sampling, seed=4)
    batch = next(iter(loader))
    users, items, store = batch["user"], batch["item"], batch[BUYS]
    if neg_sampling == "binary":
        src, dst = users.n_id[store.edge_label_index[0]], items.n_id[store.edge_label_index[1]]
        assert torch.equal(torch.stack([src[:10], dst[:10]]), pairs)
        assert not any(pair in linked(data, BUYS) for pair in zip(src[10:].tolist(),
                                                                     dst[10:].tolist()))
    elif neg_sampling is None:
        assert torch.equal(torch.stack([users.n_id[store.edge_label_index[0]],
                                        items.n_id[store.edge_label_index[1]]]), pairs)
    else:
        assert torch.equal(users.n_id[users.src_index], pairs[0])
        assert torch.equal(items.n_id[items.dst_pos_index], pairs[1])
        assert items.dst_neg_index.shape == (10, 2)
    seeds = {"user": torch.unique(users.n_id[:users.num_sampled_nodes[0]]).tolist(),
             "item": torch.unique(items.n_id[:items.num_sampled_nodes[0]]).tolist()}
    assert seeds["user"] == users.n_id[:len(seeds["user"])].tolist()  # unique, sorted, first
    same_neighbourhood(sampled(batch), reference(data, None, seeds, 2), once=True)


@pytest.mark.parametrize("edge_type", [FOLLOWS, BUYS])
@pytest.mark.parametrize("neg_sampling", [None, "binary", {"mode": "triplet", "amount": 2}])
@pytest.mark.parametrize("disjoint", [False, True])
def test_a_call_gives_the_batch_of_the_pairs_at_index(edge_type, neg_sampling, disjoint):
    data = shop_graph()
    pairs = data[edge_type].edge_index[:, 5:25]
    index = torch.tensor([7, -1, 0])
    loader = LinkNeighborLoader(data, [3, 2], edge_label_index=(edge_type, pairs),
                                edge_label=None if neg_sampling and "mode" in neg_sampling
                                else torch.arange(20), neg_sampling=neg_sampling,
                                disjoint=disjoint, seed=2,
                                transform=lambda out: (out, "transformed"))
    batch, tag = loader(index)
    assert tag == "transformed"
    store, src, dst = batch[edge_type], batch[edge_type[0]], batch[edge_type[2]]
    assert torch.equal(store.input_id, index)
    wanted = pairs[:, index]
    if neg_sampling and "mode" in neg_sampling:  # triplet
        got = torch.stack([src.n_id[src.src_index], dst.n_id[dst.dst_pos_index]])
        assert dst.dst_neg_index.shape == (3, 2)
    else:
        got = torch.stack([src.n_id[store.edge_label_index[0]],
                           dst.n_id[store.edge_label_index[1]]])
        raised = int(neg_sampling is not None)  # binary labels start at 1, as in PyG
        assert torch.equal(store.edge_label[:3], torch.arange(20)[index] + raised)
        assert store.edge_label_index.shape[1] == (3 if neg_sampling is None else 6)
        got = got[:, :3]
    assert torch.equal(got, wanted)
    for key in batch.edge_types:  # every edge a real one
        edges = batch[key]
        global_pairs = torch.stack([batch[key[0]].n_id[edges.edge_index[0]],
                                    batch[key[2]].n_id[edges.edge_index[1]]])
        assert torch.equal(data[key].edge_index[:, edges.e_id], global_pairs)


@pytest.mark.parametrize("input_id, pair_of_id", [
    (None, lambda ids: ids),
    (torch.arange(20) * 10 + 7, lambda ids: (ids - 7) // 10),
])
def test_input_id_names_the_pairs_as_pyg_does(input_id, pair_of_id):
    # The pairs' positions in edge_label_index, or the ids given for them.
    data = shop_graph()
    pairs = data[BUYS].edge_index[:, 20:40]
    options = {} if input_id is None else {"input_id": input_id}
    loader = LinkNeighborLoader(data, [2], edge_label_index=(BUYS, pairs), batch_size=6,
                                shuffle=True, seed=3, **options)
    seen = []
    for batch in [*loader, loader([3, 11])]:
        ids, index = batch[BUYS].input_id, batch[BUYS].edge_label_index
        ends = torch.stack([batch["user"].n_id[index[0]], batch["item"].n_id[index[1]]])
        assert torch.equal(ends, pairs[:, pair_of_id(ids)])
        seen.append(pair_of_id(ids))
    assert sorted(torch.cat(seen[:-1]).tolist()) == list(range(20))
    assert seen[-1].tolist() == [3, 11]


@pytest.mark.parametrize("data, num_neighbors, edge_label_index, edge_type", [
    (Data(num_nodes=50), [], torch.randint(0, 50, (2, 30)), None),
    (HeteroData(paper={"num_nodes": 50}), [],
     (("paper", "paper"), torch.randint(0, 50, (2, 30))), ("paper", "to", "paper")),
    (shop_graph(), [0, 0], (("item", "item"), torch.randint(0, 40, (2, 30))),
     ("item", "to", "item")),
    (shop_graph(), [0], (("user", "likes", "item"), torch.randint(0, 40, (2, 30))),
     ("user", "likes", "item")),
])
def test_pairs_of_an_edge_type_the_graph_lacks_are_seeds_as_in_pyg(data, num_neighbors,
                                                                    edge_label_index, edge_type):
    # Without neighbours, a batch is the pairs' ends alone (and the binary
    # negatives'), with the link fields on the pairs' edge type.
    loader = LinkNeighborLoader(data, num_neighbors, edge_label_index=edge_label_index,
                                batch_size=10, neg_sampling="binary", seed=0)
    pairs = edge_label_index if edge_type is None else edge_label_index[1]
    for batch in loader:
        store = batch if edge_type is None else batch[edge_type]
        src, dst = (batch, batch) if edge_type is None else (batch[edge_type[0]],
                                                             batch[edge_type[2]])
        index = store.edge_label_index
        assert torch.equal(torch.stack([src.n_id[index[0, :10]], dst.n_id[index[1, :10]]]),
                           pairs[:, store.input_id])
        for node_store in (src, dst):
            assert node_store.num_sampled_nodes == [node_store.num_nodes] + [0] * len(
                num_neighbors)
        if edge_type is None or edge_type[0] == edge_type[2]:
            assert src.num_nodes == index.unique().numel()
        assert "edge_index" not in store


@pytest.mark.parametrize("edge_label_index, message", [
    (("user", "likes", "item"), "edge_label_index names edge type ('user', 'likes', 'item'), "
     "which the graph does not have: give its pairs, (edge type, [2, N] tensor)"),
    ((("item", "user"), torch.full((2, 1), 99)), "edge_label_index[0, 0] = 99 is out of range "
     "for node type 'item' of 40 nodes"),
    ((("shop", "item"), torch.zeros((2, 1), dtype=torch.long)),
     "edge_label_index: node type 'shop' of edge type ('shop', 'to', 'item') is not in the "
     "graph: it has ['user', 'item']"),
])
def test_pairs_that_name_no_edges_are_refused(edge_label_index, message):
    # ("item", "user") names the one edge type between them, ('item', 'rev_buys', 'user').
    with pytest.raises(ValueError) as raised:
        LinkNeighborLoader(shop_graph(), [2], edge_label_index=edge_label_index)
    assert str(raised.value) == message


def test_calls_draw_new_negatives_each_time():
    data = shop_graph()
    loader = LinkNeighborLoader(data, [2], edge_label_index=FOLLOWS, neg_sampling="binary",
                                seed=2)
    index = list(range(30))
    negatives = [tuple(batch["user"].n_id[batch[FOLLOWS].edge_label_index[:, 30:]].flatten()
                       .tolist()) for batch in (loader(index), loader(index))]
    assert negatives[0] != negatives[1]


@pytest.mark.parametrize("index, error, message", [
    ([10], IndexError, "index 10 is out of bounds for the loader's 10 inputs"),
    (torch.zeros((2, 2), dtype=torch.long), TypeError,
     "the loader's index must be a list or one-dimensional tensor of input positions, got "
     "int64 of shape (2, 2)"),
])
def test_a_call_refuses_what_is_not_an_index_of_the_pairs(index, error, message):
    pairs = shop_graph()[FOLLOWS].edge_index[:, :10]
    loader = LinkNeighborLoader(shop_graph(), [2], edge_label_index=(FOLLOWS, pairs))
    with pytest.raises(error) as raised:
        loader(index)
    assert str(raised.value) == message


@pytest.mark.parametrize("kwargs, argument", [
    ({"edge_label_index": FOLLOWS, "transform_sampler_output": print},
     "transform_sampler_output=<built-in function print>"),
    ({"edge_label_index": FOLLOWS, "timeout": 5}, "timeout=5"),
])
def test_what_it_cannot_do_names_the_argument(kwargs, argument):
    with pytest.raises(NotImplementedError, match="^" + argument.replace("(", r"\(")
                       .replace(")", r"\)")):
        LinkNeighborLoader(shop_graph(), [2], **kwargs)


SHOP_PARTNERS = {BUYS: (("item", "rev_buys", "user"), False),
                 ("item", "rev_buys", "user"): (BUYS, True), FOLLOWS: (FOLLOWS, False)}


@pytest.mark.parametrize("edge_type", [None, FOLLOWS, BUYS])
@pytest.mark.parametrize("subgraph_type", ["bidirectional", "induced"])
def test_subgraph_types_change_the_edges_only(edge_type, subgraph_type):
    # The same draws with another subgraph type: the same nodes and link
    # fields; the edges made from the sampled ones as NeighborLoader's are.
    data = citation_graph() if edge_type is None else shop_graph()

    def batches(subgraph_type):
        return list(LinkNeighborLoader(data, [3, 2], edge_label_index=edge_type, batch_size=16,
                                       neg_sampling="binary", shuffle=True, seed=6,
                                       subgraph_type=subgraph_type))

    for directional, other in zip(batches("directional"), batches(subgraph_type)):
        store = directional if edge_type is None else directional[edge_type]
        other_store = other if edge_type is None else other[edge_type]
        for key in ("input_id", "edge_label_index", "edge_label"):
            assert torch.equal(store[key], other_store[key]), key
        if subgraph_type == "induced":
            check_induced(data, other)
        else:
            check_bidirectional(data, directional, other, {("node", "to", "node"): (
                ("node", "to", "node"), False)} if edge_type is None else SHOP_PARTNERS)


def test_induced_refuses_disjoint_pairs_as_pyg_does():
    with pytest.raises(ValueError, match="^'disjoint' sampling not supported for neighbor "
                       "sampling with `subgraph_type='induced'`$"):
        LinkNeighborLoader(shop_graph(), [2], edge_label_index=FOLLOWS, disjoint=True,
                           subgraph_type="induced")


def test_repr_reads_as_in_pyg():
    assert repr(LinkNeighborLoader(shop_graph(), [2], edge_label_index=FOLLOWS)) == \
        "LinkNeighborLoader()"


@pytest.mark.parametrize("kwargs, error, message", [
    ({"neg_sampling_ratio": -1.0}, ValueError, "neg_sampling_ratio must be a finite number of 0 "
     "or more (negative pairs per positive pair), got -1.0"),
    ({"neg_sampling_ratio": float("nan")}, ValueError, "neg_sampling_ratio must be a finite "
     "number of 0 or more (negative pairs per positive pair), got nan"),
    ({"neg_sampling_ratio": float("inf")}, ValueError, "neg_sampling_ratio must be a finite "
     "number of 0 or more (negative pairs per positive pair), got inf"),
    ({"neg_sampling_ratio": "1"}, TypeError,
     "neg_sampling_ratio must be a number of negative pairs per positive pair, got str"),
    ({"neg_sampling": {"mode": "binary", "amount": float("inf")}}, ValueError,
     "neg_sampling amount must be a finite number above 0 (negative pairs per positive pair), "
     "got inf"),
    ({"neg_sampling": {"mode": "triplet", "amount": 0}}, ValueError,
     "neg_sampling amount must be a finite number above 0 (negative pairs per positive pair), "
     "got 0.0"),
])
def test_negative_amounts_are_refused_when_the_loader_is_made(kwargs, error, message):
    with pytest.raises(error) as raised:
        LinkNeighborLoader(shop_graph(), [2], edge_label_index=FOLLOWS, **kwargs)
    assert str(raised.value) == message


def test_replace_and_weight_attr_reach_the_samplers_of_both_ends():
    data = shop_graph()
    weight = torch.ones(data[FOLLOWS].edge_index.shape[1])
    weight[::2] = 0
    data[FOLLOWS].weight = weight
    loader = LinkNeighborLoader(data, [2], edge_label_index=BUYS, replace=True,
                                weight_attr="weight", batch_size=8, seed=1)
    assert set(loader.samplers) == {"user", "item"}
    for sampler in loader.samplers.values():
        assert sampler.settings.replace
        assert sampler.settings.weighted_edgesets == (loader.converted.edge_set(FOLLOWS),)
    for batch in loader:
        assert bool((weight[batch[FOLLOWS].e_id] > 0).all())


@pytest.mark.parametrize("kwargs, message", [
    ({"time_attr": "time"}, "Received conflicting 'edge_label_time' and 'time_attr' arguments: "
     "'edge_label_time' is not set while 'time_attr' is set. Both arguments must be provided "
     "for temporal sampling."),
    ({"edge_label_time": torch.zeros(10, dtype=torch.long)},
     "Received conflicting 'edge_label_time' and 'time_attr' arguments: 'edge_label_time' is "
     "set while 'time_attr' is not set. Both arguments must be provided for temporal "
     "sampling."),
    ({"edge_label_time": torch.zeros(9, dtype=torch.long), "time_attr": "time"},
     "edge_label_time has shape (9,) for 10 pairs of edge_label_index"),
    ({"edge_label_time": torch.full((10,), 0.5), "time_attr": "time"},
     "edge_label_time must hold integer times"),
])
def test_time_arguments_that_do_not_fit_are_refused(kwargs, message):
    pairs = shop_graph()[FOLLOWS].edge_index[:, :10]
    with pytest.raises(ValueError, match="^" + re.escape(message)):
        LinkNeighborLoader(shop_graph(), [2], edge_label_index=(FOLLOWS, pairs), **kwargs)


def with_edge_times(data):
    """``data`` with an edge-level time, "etime", on purchases only."""
    data = copy.copy(data)
    data[BUYS].etime = data[BUYS].time.clone()
    return data


def label_times(num_pairs, seed=0):
    return torch.from_numpy(np.random.default_rng(seed).integers(0, 100, num_pairs))


@pytest.mark.parametrize("edge_type", [FOLLOWS, BUYS])
@pytest.mark.parametrize("options", ["shared", "disjoint", "time"])
def test_batches_repeat_for_a_seed_whether_prefetched_or_not(edge_type, options):
    # Prefetched, the ends are sampled on one thread and the batch laid out
    # (merged, for two node types) on another: the same batches as made one
    # at a time.
    data = shop_graph(seed=5)
    num_pairs = data[edge_type].edge_index.shape[1]
    extra = {"shared": {}, "disjoint": {"disjoint": True},
             "time": {"edge_label_time": label_times(num_pairs), "time_attr": "time"}}[options]

    def epochs(**threads):
        loader = LinkNeighborLoader(data, [3, 2], edge_label_index=edge_type, batch_size=16,
                                    neg_sampling="binary", shuffle=True, seed=6, **extra,
                                    **threads)
        return [batch for _ in range(2) for batch in loader]

    assert_same_batches(epochs(prefetch_factor=0), epochs(num_workers=2))


def pair_subgraphs(batch, edge_type, pair):
    """The seeds of each neighbourhood that a disjoint batch numbers
    ``pair``, as PyG numbers them: seed k of a node type belongs to pair
    k % num_pos, and between two node types seed k of the source type and
    seed k of the target type grow one neighbourhood."""
    num_pos = len(batch[edge_type].input_id)
    seeds = {}
    for node_type in dict.fromkeys((edge_type[0], edge_type[2])):
        store = batch[node_type]
        first = store.n_id[:store.num_sampled_nodes[0]].tolist()
        assert torch.equal(store.batch[:len(first)], torch.arange(len(first)) % num_pos)
        seeds[node_type] = first
    if edge_type[0] == edge_type[2]:
        return [{edge_type[0]: [seed]} for k, seed in enumerate(seeds[edge_type[0]])
                if k % num_pos == pair]
    src, dst = seeds[edge_type[0]], seeds[edge_type[2]]
    return [{edge_type[0]: src[k:k + 1], edge_type[2]: dst[k:k + 1]}
            for k in range(max(len(src), len(dst))) if k % num_pos == pair]


def union_reference(data, subgraphs, followed=None):
    """``reference`` of several neighbourhoods listed under one batch id."""
    nodes, edges = {}, {key: set() for key, _ in stores(data)[1]}
    for seeds in subgraphs:
        their_nodes, their_edges = reference(data, None, seeds, 2, followed)
        for node_type, hops in their_nodes.items():
            for mine, reached in zip(nodes.setdefault(node_type, [set() for _ in hops]), hops):
                mine |= reached
        for key, found in their_edges.items():
            edges[key] |= found
    return nodes, edges


@pytest.mark.parametrize("edge_type", [FOLLOWS, BUYS])
@pytest.mark.parametrize("neg_sampling", [None, "binary", {"mode": "triplet", "amount": 2}])
def test_disjoint_pairs_have_their_own_neighbourhoods(edge_type, neg_sampling):
    # Every width at -1: a pair's nodes per hop and edges are exactly those
    # of its ends alone. Between two node types a pair's ends grow one
    # neighbourhood (a node reached from both is listed once, at its lower
    # hop); within one, each end grows its own.
    data = shop_graph()
    pairs = data[edge_type].edge_index[:, ::7][:, :12]
    loader = LinkNeighborLoader(data, [-1, -1], edge_label_index=(edge_type, pairs),
                                batch_size=6, neg_sampling=neg_sampling, disjoint=True, seed=1)
    links = linked(data, edge_type)
    for batch in loader:
        src_store, dst_store = batch[edge_type[0]], batch[edge_type[2]]
        num_pos = len(batch[edge_type].input_id)
        if neg_sampling is not None and "mode" in neg_sampling:  # triplet
            assert torch.equal(src_store.src_index, torch.arange(num_pos))
            assert torch.equal(dst_store.batch[dst_store.dst_pos_index], torch.arange(num_pos))
            assert torch.equal(dst_store.batch[dst_store.dst_neg_index],
                               torch.arange(num_pos)[:, None].expand(-1, 2))
            negatives = zip(src_store.n_id[:num_pos].tolist(),
                            dst_store.n_id[dst_store.dst_neg_index].tolist())
            assert not any((s, d) in links for s, row in negatives for d in row)
        else:
            index = batch[edge_type].edge_label_index
            assert torch.equal(src_store.batch[index[0]], dst_store.batch[index[1]])
            assert torch.equal(index[0], torch.arange(index.shape[1]))
            assert torch.equal(torch.stack([src_store.n_id[index[0, :num_pos]],
                                            dst_store.n_id[index[1, :num_pos]]]),
                               pairs[:, batch[edge_type].input_id])
        if neg_sampling is None and edge_type[0] != edge_type[2]:
            # The batch ids are the seeds' own: each hop is ordered by them.
            for node_type in batch.node_types:
                store = batch[node_type]
                starts = np.cumsum([0] + store.num_sampled_nodes)
                for lo, hi in zip(starts[:-1], starts[1:]):
                    assert bool((store.batch[lo:hi].diff() >= 0).all()), node_type
            for key in batch.edge_types:
                owner = batch[key[2]].batch[batch[key].edge_index[1]]
                starts = np.cumsum([0] + batch[key].num_sampled_edges)
                for lo, hi in zip(starts[:-1], starts[1:]):
                    assert bool((owner[lo:hi].diff() >= 0).all()), key
        for pair in range(num_pos):
            subgraphs = pair_subgraphs(batch, edge_type, pair)
            # Edges as sets: disjoint batches keep the draws of every path
            # to a node, as NeighborLoader's do.
            same_neighbourhood(sampled(batch, pair), union_reference(data, subgraphs),
                               once=False)


@pytest.mark.parametrize("neg_sampling", [None, "binary"])
@pytest.mark.parametrize("level", ["node", "edge"])
@pytest.mark.parametrize("edge_type", [FOLLOWS, BUYS])
def test_no_edge_is_later_than_its_pairs_time(level, edge_type, neg_sampling):
    # edge_label_time bounds each pair's neighbourhood (and its negatives')
    # by the pair's time: a node-level time keeps later nodes out, an
    # edge-level one later edges; with every width at -1 everything else is
    # in, as a brute-force reference finds it.
    data = shop_graph() if level == "node" else with_edge_times(shop_graph())
    if level == "edge":
        del data["user"].time, data["item"].time
    time_attr = "time" if level == "node" else "etime"
    pairs = data[edge_type].edge_index[:, :20]
    times = label_times(20, seed=2)
    loader = LinkNeighborLoader(data, [-1, -1], edge_label_index=(edge_type, pairs),
                                edge_label_time=times, time_attr=time_attr, batch_size=10,
                                neg_sampling=neg_sampling, shuffle=True, seed=3)
    assert loader.disjoint
    left_out = 0
    for batch in loader:
        input_id = batch[edge_type].input_id
        num_pos = len(input_id)
        num_labels = num_pos * (1 if neg_sampling is None else 2)
        assert torch.equal(batch[edge_type].edge_label_time,
                           times[input_id].repeat(2)[:num_labels])
        if level == "node" and neg_sampling is not None:  # negatives not later than their pair
            index = batch[edge_type].edge_label_index[:, num_pos:]
            negative_time = batch[edge_type].edge_label_time[num_pos:]
            for row, node_type in ((0, edge_type[0]), (1, edge_type[2])):
                times_of_type = data[node_type].time
                node_time = times_of_type[batch[node_type].n_id[index[row]]]
                # Where no node is early enough, the earliest one, as in PyG.
                assert bool((node_time <= negative_time.clamp(min=int(times_of_type.min())))
                            .all()), node_type
        pair_time = times[input_id]
        followed = {}
        for key in batch.edge_types:
            store, src, dst = batch[key], batch[key[0]], batch[key[2]]
            bound = pair_time[dst.batch[store.edge_index[1]]]
            if level == "node":
                edge_times = data[key[0]].time[src.n_id[store.edge_index[0]]]
                all_times = data[key[0]].time[data[key].edge_index[0]]
            elif "etime" in data[key]:
                edge_times, all_times = data[key].etime[store.e_id], data[key].etime
            else:
                continue
            assert bool((edge_times <= bound).all()), key
            followed[key] = all_times.numpy()
        for pair in range(num_pos):
            keep = {key: values <= int(pair_time[pair]) for key, values in followed.items()}
            left_out += sum(int((~mask).sum()) for mask in keep.values())
            if neg_sampling is None:
                subgraphs = pair_subgraphs(batch, edge_type, pair)
                same_neighbourhood(sampled(batch, pair),
                                   union_reference(data, subgraphs, keep), once=False)
    assert left_out > 0


@pytest.mark.parametrize("edge_type", [FOLLOWS, BUYS])
def test_finite_widths_keep_pygs_hop_layout(edge_type):
    # Every edge is an edge of the graph, drawn for a node at its first hop
    # (so within the hop blocks trim_to_layer cuts), no node has more draws
    # per edge type than its hop's width, and each pair's ends are first.
    data = shop_graph(seed=5)
    widths = [3, 2]
    loader = LinkNeighborLoader(data, widths, edge_label_index=edge_type, batch_size=16,
                                neg_sampling="binary", shuffle=True, seed=6)
    for batch in loader:
        for key in batch.edge_types:
            store, src, dst = batch[key], batch[key[0]], batch[key[2]]
            pairs = torch.stack([src.n_id[store.edge_index[0]], dst.n_id[store.edge_index[1]]])
            assert set(zip(*pairs.tolist())) <= linked(data, key)
            starts = [np.cumsum([0] + s.num_sampled_nodes) for s in (src, dst)]
            edge_starts = np.cumsum([0] + store.num_sampled_edges)
            assert edge_starts[-1] == store.edge_index.shape[1]
            for k in (1, 2):
                block = store.edge_index[:, edge_starts[k - 1]:edge_starts[k]]
                assert bool((block[0] < starts[0][k + 1]).all())
                assert bool((block[1] >= starts[1][k - 1]).all())
                assert bool((block[1] < starts[1][k]).all())
                assert block.shape[1] == 0 or int(torch.bincount(block[1]).max()) <= widths[k - 1]
        ends = batch[edge_type].edge_label_index
        for row, node_type in ((0, edge_type[0]), (1, edge_type[2])):
            seeds = batch[node_type].n_id[:batch[node_type].num_sampled_nodes[0]]
            assert set(batch[node_type].n_id[ends[row]].tolist()) <= set(seeds.tolist())


# -- (FeatureStore, GraphStore) -------------------------------------------------


@pytest.mark.parametrize("edge_type", [None, FOLLOWS, BUYS])
@pytest.mark.parametrize("options", ["binary", "triplet", "disjoint", "time"])
def test_stores_give_the_batches_of_the_graph_they_hold(edge_type, options):
    # Purchases in CSR, their reverse in CSC, follows sorted by target (a
    # Data's edges in CSC): the pairs of an edge type, its edges, come in
    # the stored layout's order, as PyG reads them; negatives, linked pairs
    # and neighbourhoods are those of the graph holding the edges in that
    # order.
    homogeneous = edge_type is None
    data = citation_graph() if homogeneous else shop_graph()
    if homogeneous:
        data.time = torch.arange(data.num_nodes)
    layouts = ({("node", "to", "node"): "csc"} if homogeneous else
               {BUYS: "csr", ("item", "rev_buys", "user"): "csc", FOLLOWS: "sorted"})
    pair, reordered, stored = as_stores(data, layouts)
    num_pairs = (reordered if homogeneous else reordered[edge_type]).edge_index.shape[1]
    extra = {"binary": {"neg_sampling": "binary"},
             "triplet": {"neg_sampling": {"mode": "triplet", "amount": 2}},
             "disjoint": {"neg_sampling": "binary", "disjoint": True},
             "time": {"edge_label_time": label_times(num_pairs), "time_attr": "time"}}[options]

    def loader(source, edge_label_index):
        return LinkNeighborLoader(source, [3, 2], edge_label_index=edge_label_index,
                                  batch_size=64, shuffle=True, seed=8, **extra)

    # PyG names a homogeneous store's edges (None, pairs); (None, None) all.
    got = list(loader(pair, (None, None) if homogeneous else edge_type))
    expected = [store_layout(reordered, batch, stored) for batch in loader(reordered, edge_type)]
    assert len(got) == len(expected) > 1
    for a, b in zip(got, expected):
        assert_same_batch(a, b)
