"""InducedEdgeFinder from Python: the edges among listed nodes, per edge set.

What this file ensures:
  * on random graphs of two node sets (loops and parallel edges included),
    Find gives what a NumPy scan of every edge gives, in its order (target
    position, then source node index, then edge index), on 1 and 4
    threads, for lists of every size and order;
  * the arrays are int64, C-contiguous and writable;
  * arguments that do not fit raise ValueError with the core's message, and
    float node lists TypeError.
"""

from __future__ import annotations

import numpy as np
import pytest

from vorl.src.sampling._in_memory_sampler_ext import InducedEdgeFinder

SIZES = [700, 90]
ENDS = [(0, 0), (1, 0)]


def random_edges(rng, num_sources, num_targets, num_edges):
    edges = np.stack([rng.integers(0, num_sources, num_edges),
                      rng.integers(0, num_targets, num_edges)])
    return np.concatenate([edges, edges[:, :num_edges // 10]], axis=1)  # parallel edges


def reference(adjacency, sources_listed, targets_listed, num_sources):
    """(adjacency, edge_idxs) of the edges among the listed nodes, by NumPy."""
    position = np.full(num_sources, -1)
    position[sources_listed[::-1]] = np.arange(len(sources_listed))[::-1]
    target_position = {int(node): t for t, node in enumerate(targets_listed)}
    found = [(target_position[int(v)], int(u), j) for j, (u, v) in enumerate(adjacency.T)
             if position[u] >= 0 and int(v) in target_position]
    found.sort()
    rows = np.array([[position[u] for _, u, _ in found], [t for t, _, _ in found]],
                    dtype=np.int64).reshape(2, -1)
    return rows, np.array([j for _, _, j in found], dtype=np.int64)


@pytest.mark.parametrize("num_threads", [1, 4])
@pytest.mark.parametrize("listed", [(0, 0), (5, 3), (300, 40), (700, 90)])
def test_find_gives_the_edges_a_scan_of_every_edge_finds(num_threads, listed):
    rng = np.random.default_rng(listed[0])
    adjacencies = [random_edges(rng, 700, 700, 6000), random_edges(rng, 90, 700, 2000)]
    adjacencies[0][1, ::9] = adjacencies[0][0, ::9]  # loops
    finder = InducedEdgeFinder.Create(SIZES, adjacencies, ENDS, num_threads)
    node_idxs = [rng.permutation(size)[:count] for size, count in zip(SIZES, listed)]
    found = finder.Find(node_idxs)
    assert len(found) == 2
    for (adjacency, edge_idxs), edges, (source, target) in zip(found, adjacencies, ENDS):
        expected = reference(edges, node_idxs[source], node_idxs[target], SIZES[source])
        np.testing.assert_array_equal(adjacency, expected[0])
        np.testing.assert_array_equal(edge_idxs, expected[1])
        for array in (adjacency, edge_idxs):
            assert array.dtype == np.int64 and array.flags.c_contiguous and array.flags.writeable


@pytest.mark.parametrize("call, error, message", [
    (lambda f: f.Find([np.array([0, 700]), np.array([], np.int64)]), ValueError,
     "node_idxs[0][1] = 700 is out of bounds: the node set has 700 nodes"),
    (lambda f: f.Find([np.array([0])]), ValueError, "node_idxs has 1 lists for 2 node sets"),
    (lambda f: f.Find([np.array([0.0]), np.array([1])]), TypeError, None),
    (lambda f: InducedEdgeFinder.Create(SIZES, [np.array([[0], [700]])], [(1, 0)], 1),
     ValueError, "edge_sets[0]: targets[0] = 700 is out of bounds: the node set has 700 "
     "nodes"),
    (lambda f: InducedEdgeFinder.Create(SIZES, [np.zeros((2, 1), np.int64)], [(0, 2)], 1),
     ValueError, "edge_sets[0] names node set 2 of 2"),
    (lambda f: InducedEdgeFinder.Create(SIZES, [np.zeros((2, 1), np.int64)], [], 1),
     ValueError, "adjacencies has 1 edge sets, ends has 0"),
])
def test_arguments_that_do_not_fit_are_refused(call, error, message):
    finder = InducedEdgeFinder.Create(SIZES, [np.zeros((2, 0), np.int64)] * 2, ENDS, 1)
    with pytest.raises(error) as raised:
        call(finder)
    if message is not None:
        assert str(raised.value) == message
