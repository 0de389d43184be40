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
  * what it cannot do yet raises NotImplementedError naming the argument.
"""

from __future__ import annotations

import numpy as np
import pytest

torch = pytest.importorskip("torch")
pytest.importorskip("torch_geometric")

from vorl.interop.pyg import LinkNeighborLoader  # noqa: E402

from pyg_helpers import (assert_same_batches, citation_graph, reference,  # noqa: E402
                         same_neighbourhood, sampled, shop_graph)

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


@pytest.mark.parametrize("kwargs, argument", [
    ({"edge_label_index": FOLLOWS, "disjoint": True}, "disjoint=True"),
    ({"edge_label_index": FOLLOWS, "time_attr": "time"}, "time_attr='time'"),
])
def test_what_it_cannot_do_yet_names_the_argument(kwargs, argument):
    with pytest.raises(NotImplementedError, match="^" + argument.replace("(", r"\(")
                       .replace(")", r"\)")):
        LinkNeighborLoader(shop_graph(), [2], **kwargs)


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


@pytest.mark.parametrize("edge_type", [FOLLOWS, BUYS])
def test_batches_repeat_for_a_seed_whether_prefetched_or_not(edge_type):
    # Prefetched, the ends are sampled on one thread and the batch laid out
    # (merged, for two node types) on another: the same batches as made one
    # at a time.
    data = shop_graph(seed=5)

    def epochs(**options):
        loader = LinkNeighborLoader(data, [3, 2], edge_label_index=edge_type, batch_size=16,
                                    neg_sampling="binary", shuffle=True, seed=6, **options)
        return [batch for _ in range(2) for batch in loader]

    assert_same_batches(epochs(prefetch_factor=0), epochs(num_workers=2))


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
