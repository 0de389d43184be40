"""PyG graphs and neighbourhood references shared by the tests of vorl's
PyG loaders (test_pyg_loader.py, test_pyg_equivalence.py). Needs torch and
torch_geometric: import it after importorskip."""

from __future__ import annotations

import copy

import numpy as np
import torch
from torch_geometric.data import Data, HeteroData


EDGE_TYPES = [("user", "buys", "item"), ("item", "rev_buys", "user"), ("user", "follows", "user")]


def shop_graph(seed: int = 0, num_users: int = 60, num_items: int = 40,
               repeated_purchases: int = 20) -> HeteroData:
    """Users buying items (``repeated_purchases`` of them twice, at other
    prices) and following users; integer times on nodes and purchases.
    Without repeated purchases, no two edges of a type share both ends."""
    rng = np.random.default_rng(seed)
    data = HeteroData()
    data["user"].x = torch.from_numpy(rng.normal(size=(num_users, 8)).astype(np.float32))
    data["user"].y = (data["user"].x[:, 0] > 0).long()
    data["user"].time = torch.from_numpy(rng.integers(0, 100, num_users))
    data["user"].train_mask = torch.from_numpy(rng.random(num_users) < 0.7)
    data["item"].x = torch.from_numpy(rng.normal(size=(num_items, 4)).astype(np.float32))
    data["item"].time = torch.from_numpy(rng.integers(0, 100, num_items))
    buys = np.stack([rng.integers(0, num_users, 300), rng.integers(0, num_items, 300)])
    buys = np.unique(buys, axis=1)
    buys = np.concatenate([buys, buys[:, :repeated_purchases]], axis=1)
    data["user", "buys", "item"].edge_index = torch.from_numpy(buys)
    data["user", "buys", "item"].edge_attr = torch.from_numpy(
        rng.normal(size=(buys.shape[1], 2)).astype(np.float32))
    data["user", "buys", "item"].time = torch.from_numpy(rng.integers(0, 100, buys.shape[1]))
    data["item", "rev_buys", "user"].edge_index = torch.from_numpy(buys[::-1].copy())
    follows = np.unique(np.stack([rng.integers(0, num_users, 150),
                                  rng.integers(0, num_users, 150)]), axis=1)
    data["user", "follows", "user"].edge_index = torch.from_numpy(follows)
    return data


def citation_graph(seed: int = 0, num_nodes: int = 80) -> Data:
    rng = np.random.default_rng(seed)
    edge_index = np.unique(np.stack([rng.integers(0, num_nodes, 400),
                                     rng.integers(0, num_nodes, 400)]), axis=1)
    x = rng.normal(size=(num_nodes, 6)).astype(np.float32)
    return Data(x=torch.from_numpy(x), y=torch.from_numpy((x[:, 0] > 0).astype(np.int64)),
                edge_index=torch.from_numpy(edge_index),
                edge_weight=torch.from_numpy(rng.random(edge_index.shape[1]).astype(np.float32)))


def stores(batch):
    """(node type, store) and (edge type, store) pairs of a Data or HeteroData."""
    if isinstance(batch, HeteroData):
        return ([(t, batch[t]) for t in batch.node_types],
                [(t, batch[t]) for t in batch.edge_types])
    return [("node", batch._store)], [(("node", "to", "node"), batch._store)]


def assert_same_batch(a, b):
    """Two PyG batches hold the same keys and equal values."""
    all_a, all_b = ([pair for group in stores(batch) for pair in group] for batch in (a, b))
    assert [key for key, _ in all_a] == [key for key, _ in all_b]
    for (key, store_a), (_, store_b) in zip(all_a, all_b):
        assert sorted(store_a.keys()) == sorted(store_b.keys()), key
        for name in store_a.keys():
            va, vb = store_a[name], store_b[name]
            same = torch.equal(va, vb) if isinstance(va, torch.Tensor) else va == vb
            assert same, (key, name)


def as_stores(data, layouts=None, node_attrs=None, edge_attrs=(), sized=True):
    """``data`` in PyG's in-memory stores of its test utilities
    (``torch_geometric.testing``'s MyFeatureStore and MyGraphStore), and a
    copy of ``data`` whose edges (and edge attributes) are in the order of
    their stored layout, the order e_id names them by.

    Args:
        layouts: Edge type to "coo", "sorted" (COO by target, is_sorted),
            "csr" or "csc"; COO by default.
        node_attrs: Node type to the attributes to store; all by default.
        edge_attrs: Edge attributes to store under their edge type (None
            for a Data), for time_attr and weight_attr.
        sized: Give the edge types their size.

    Returns:
        ((feature_store, graph_store), reordered copy of data, node type
        to the names of its attributes in the feature store).
    """
    from torch_geometric.testing import MyFeatureStore, MyGraphStore
    feature_store, graph_store = MyFeatureStore(), MyGraphStore()
    homogeneous = isinstance(data, Data)
    reordered = copy.copy(data)
    node_stores, edge_stores = stores(data)
    stored = {}
    for node_type, store in node_stores:
        names = [key for key in store.keys() if key != "num_nodes" and store.is_node_attr(key)]
        stored[node_type] = [key for key in names
                             if node_attrs is None or key in node_attrs.get(node_type, ())]
        for key in stored[node_type]:
            feature_store.put_tensor(store[key], group_name=None if homogeneous else node_type,
                                     attr_name=key, index=None)
    for edge_type, store in edge_stores:
        layout = (layouts or {}).get(edge_type, "coo")
        src, dst = store.edge_index
        counts = (originals(data, edge_type[0]).num_nodes, originals(data, edge_type[2]).num_nodes)
        if layout == "csr":
            order = torch.argsort(src, stable=True)
        elif layout in ("csc", "sorted"):
            order = torch.argsort(dst, stable=True)
        else:
            order = torch.arange(len(src))
        src, dst = src[order], dst[order]

        def pointers(index, count):
            return torch.cat([torch.zeros(1, dtype=torch.long),
                              torch.bincount(index, minlength=count).cumsum(0)])

        parts = {"csr": (pointers(src, counts[0]), dst),
                 "csc": (src, pointers(dst, counts[1]))}.get(layout, (src, dst))
        graph_store.put_edge_index(parts, edge_type=None if homogeneous else edge_type,
                                   layout="coo" if layout == "sorted" else layout,
                                   is_sorted=layout == "sorted",
                                   size=counts if sized else None)
        target = originals(reordered, edge_type)
        for key in store.keys():
            if key == "edge_index" or store.is_edge_attr(key):
                target[key] = store[key][:, order] if key == "edge_index" else store[key][order]
        for key in edge_attrs:
            if key in store:
                feature_store.put_tensor(store[key][order],
                                         group_name=None if homogeneous else edge_type,
                                         attr_name=key, index=None)
    return (feature_store, graph_store), reordered, stored


def store_layout(data, batch, stored):
    """``batch``, made from ``data``, as a loader over ``as_stores(data)``
    lays out the same draws: of the node attributes only those in the
    feature store (``stored``), ``num_nodes`` on every node type, no edge
    attributes, as PyG builds a batch from stores."""
    out = copy.copy(batch)
    node_stores, edge_stores = stores(out)
    for node_type, store in node_stores:
        for key in originals(data, node_type).keys():
            if key in store and key not in stored[node_type] and key != "edge_index":
                del store[key]
        store.num_nodes = len(store.n_id)
    if isinstance(data, HeteroData):  # a Data's one store is done
        for edge_type, store in edge_stores:
            for key in originals(data, edge_type).keys():
                if key in store and key != "edge_index":
                    del store[key]
    return out


def assert_same_batches(first, second):
    """Two sequences of PyG batches hold the same keys and equal values."""
    first, second = list(first), list(second)
    assert len(first) == len(second) > 1
    for a, b in zip(first, second):
        assert_same_batch(a, b)


def originals(data, key):
    return data._store if isinstance(data, Data) else data[key]


def hop_starts(counts):
    return np.concatenate([[0], np.cumsum(counts)])


def reference(data, input_type, seeds, num_hops, followed=None):
    """PyG's sampler with every width at -1, breadth first: per node type the
    nodes first reached at each hop, and the sampled edges as (source,
    target, edge index) per edge type. Only nodes first reached at the previous hop are
    expanded, along every edge type into their type; ``followed`` (per edge
    type a bool per edge, e.g. a time bound) keeps out the edges it marks False."""
    _, edge_stores = stores(data)
    followed = followed or {}
    seeds = seeds if isinstance(seeds, dict) else {input_type: seeds}  # seeds of several types
    hop_of = {t: {int(s): 0 for s in values} for t, values in seeds.items()}
    frontier = {t: set(int(s) for s in values) for t, values in seeds.items()}
    edges = {edge_type: set() for edge_type, _ in edge_stores}
    for hop in range(1, num_hops + 1):
        reached = {}
        for edge_type, store in edge_stores:
            src_type, _, dst_type = edge_type
            sources, targets = store.edge_index.numpy()
            at_frontier = np.isin(targets, list(frontier.get(dst_type, ())))
            for j in np.flatnonzero(at_frontier & followed.get(edge_type, True)):
                edges[edge_type].add((int(sources[j]), int(targets[j]), int(j)))
                if int(sources[j]) not in hop_of.setdefault(src_type, {}):
                    reached.setdefault(src_type, set()).add(int(sources[j]))
        for node_type, new in reached.items():
            for node in new:
                hop_of[node_type][node] = hop
        frontier = reached
    nodes = {t: [{n for n, h in hops.items() if h == k} for k in range(num_hops + 1)]
             for t, hops in hop_of.items()}
    return nodes, edges


def edge_list(batch, seed=None):
    """Per edge type the list of a batch's edges as (source n_id, target
    n_id[, e_id]), those of one seed's neighbourhood in a disjoint batch;
    e_id when the batch has it."""
    node_stores, edge_stores = stores(batch)
    nodes = dict(node_stores)
    edges = {}
    for edge_type, store in edge_stores:
        src, dst = store.edge_index.numpy()
        keep = np.ones(len(dst), bool) if seed is None else \
            nodes[edge_type[2]].batch.numpy()[dst] == seed
        columns = [nodes[edge_type[0]].n_id.numpy()[src[keep]].tolist(),
                   nodes[edge_type[2]].n_id.numpy()[dst[keep]].tolist()]
        if "e_id" in store:
            columns.append(store.e_id.numpy()[keep].tolist())
        edges[edge_type] = list(zip(*columns))
    return edges


def sampled(batch, seed=None):
    """The batch's nodes per type and hop, and ``edge_list``, those of one
    seed's neighbourhood in a disjoint batch."""
    nodes = {}
    for node_type, store in stores(batch)[0]:
        n_id = store.n_id.numpy()
        own = np.ones(len(n_id), bool) if seed is None else store.batch.numpy() == seed
        starts = hop_starts(store.num_sampled_nodes)
        nodes[node_type] = [set(n_id[lo:hi][own[lo:hi]].tolist())
                            for lo, hi in zip(starts[:-1], starts[1:])]
    return nodes, edge_list(batch, seed)


def same_neighbourhood(got, expected, once):
    """``sampled`` against ``reference``: the same nodes per hop and edges,
    each edge listed once when ``once``. Without e_id, edges are compared
    by their endpoints and, when ``once``, counted."""
    got_nodes, got_edges = got
    expected_nodes, expected_edges = expected
    for node_type, hops in got_nodes.items():
        want = expected_nodes.get(node_type, [set()] * len(hops))
        assert hops == want, node_type
    for edge_type, edges in got_edges.items():
        want = expected_edges[edge_type]
        if once:  # parallel edges repeat a pair: count edges, not pairs
            assert len(edges) == len(want), edge_type
        if edges and len(edges[0]) == 2:
            edges, want = [e[:2] for e in edges], {e[:2] for e in want}
        assert set(edges) == want, edge_type



def induced_reference(data, batch):
    """Per edge type, every edge of ``data`` among ``batch``'s nodes as
    (source position, target position, edge index), by NumPy: ordered by
    target position, then source node index, then edge index; a node listed
    twice is a source at its first position and a target at each."""
    node_stores, edge_stores = stores(data)
    got_nodes = dict(stores(batch)[0])
    out = {}
    for edge_type, store in edge_stores:
        src_type, _, dst_type = edge_type
        sources, targets = store.edge_index.numpy()
        src_ids = got_nodes[src_type].n_id.numpy()
        dst_ids = got_nodes[dst_type].n_id.numpy()
        position = np.full(int(originals(data, src_type).num_nodes), -1)
        position[src_ids[::-1]] = np.arange(len(src_ids))[::-1]  # the first position wins
        listed = np.flatnonzero(position[sources] >= 0)
        order = listed[np.lexsort((listed, sources[listed], targets[listed]))]
        by_target = targets[order]
        edges = []
        for t, node in enumerate(dst_ids):
            lo, hi = np.searchsorted(by_target, [node, node + 1])
            edges += [(int(position[sources[j]]), t, int(j)) for j in order[lo:hi]]
        out[edge_type] = edges
    return out


def local_edges(batch):
    """Per edge type, the batch's edges as (source position, target position
    [, e_id]) in their order."""
    out = {}
    for edge_type, store in stores(batch)[1]:
        columns = store.edge_index.tolist()
        if "e_id" in store:
            columns.append(store.e_id.tolist())
        out[edge_type] = list(zip(*columns))
    return out


def reversed_union(forward, backward):
    """The pairs of ``forward`` and of ``backward`` flipped (lists of
    (source, target, ...) tuples), each pair once, ordered by (target,
    source): what PyG's to_bidirectional makes of an edge type."""
    pairs = {edge[:2] for edge in forward} | {edge[:2][::-1] for edge in backward}
    return sorted(pairs, key=lambda pair: (pair[1], pair[0]))


def check_bidirectional(data, directional, bidirectional, partners):
    """``bidirectional`` is ``directional`` (a batch of the same draws) with
    each edge type merged with its partner's edges reversed (``partners``:
    edge type to (partner, transposed), None for kept as sampled), PyG's
    layout without hop counts: a Data's edges keep an e_id naming the
    sampled edge of that orientation, or else the one the pair reverses;
    merged edge types of a HeteroData carry no e_id nor edge attributes."""
    node_stores = dict(stores(directional)[0])
    for node_type, store in stores(bidirectional)[0]:
        assert torch.equal(store.n_id, node_stores[node_type].n_id), node_type
        assert "num_sampled_nodes" not in store
    sampled = local_edges(directional)
    got = local_edges(bidirectional)
    homogeneous = isinstance(data, Data)
    for edge_type, store in stores(bidirectional)[1]:
        assert "num_sampled_edges" not in store
        partner = partners[edge_type]
        if partner is None:
            assert got[edge_type] == sampled[edge_type], edge_type
            continue
        other, transposed = partner
        if transposed:
            expected = [pair[::-1] for pair in reversed_union(sampled[other], sampled[edge_type])]
        else:
            expected = reversed_union(sampled[edge_type], sampled[other])
        assert [edge[:2] for edge in got[edge_type]] == expected, edge_type
        if not homogeneous:
            assert "e_id" not in store and "edge_attr" not in store and "time" not in store
            continue
        forward = {edge[:2]: edge[2] for edge in sampled[edge_type]}
        backward = {edge[:2][::-1]: edge[2] for edge in sampled[edge_type]}
        n_id = bidirectional.n_id
        for source, target, e_id in got[edge_type]:
            pair = (int(n_id[source]), int(n_id[target]))
            real = tuple(data.edge_index[:, e_id].tolist())
            if (source, target) in forward:
                assert real == pair and e_id == forward[(source, target)]
            else:
                assert real == pair[::-1] and e_id == backward[(source, target)]
        for key in ("edge_attr", "edge_weight"):
            if key in data:
                assert torch.equal(store[key], data[key][store.e_id])


def check_induced(data, batch):
    """Every edge of ``data`` among the batch's nodes, once, in PyG's order,
    with e_id and edge attributes; no hop counts."""
    assert local_edges(batch) == induced_reference(data, batch)
    for edge_type, store in stores(batch)[1]:
        assert "num_sampled_edges" not in store
        for key in ("edge_attr", "edge_weight", "time"):
            if key in originals(data, edge_type):
                assert torch.equal(store[key], originals(data, edge_type)[key][store.e_id])
    assert all("num_sampled_nodes" not in store for _, store in stores(batch)[0])
