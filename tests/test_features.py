"""Feature gathering: gather_rows and FeatureGatherer.

What this file ensures:
  * gather_rows equals array[idxs] for every dtype and trailing shape,
    for layouts copied natively (contiguous rows, sliced and reversed first
    axis) and for those that go through numpy.take (strided rows, objects);
  * a gather large enough to be split over threads gives the same rows;
  * an index outside the array raises ValueError naming the first one, on
    the native path and the fallback alike, and never reads past the array;
  * out= is filled in place and a misfit out is refused;
  * FeatureGatherer fills every node set's features with the rows of its
    sampled nodes, and names the feature when its array is too short.
"""

from __future__ import annotations

import re

import numpy as np
import pytest

import vorl
from vorl.datasets import EDGE_SET_ENDS, bibliographic_graph
from vorl.loader import FeatureGatherer, gather_rows

from batch_sampler import with_sample_batch


def _arrays():
    rng = np.random.default_rng(0)
    base = rng.standard_normal((40, 6, 4))
    records = np.zeros(40, dtype=[("a", np.int32), ("b", np.float64, (2,))])
    records["a"] = np.arange(40)
    return {
        "float32 vector": base[:, 0, 0].astype(np.float32),
        "float32 rows": base[:, :, 0].astype(np.float32),
        "int8 3-d": (base * 50).astype(np.int8),
        "int64 rows": (base[:, :, 1] * 1000).astype(np.int64),
        "bool": base[:, :3, 2] > 0,
        "complex128": base[:, :2, 0] + 1j * base[:, :2, 1],
        "big-endian float": base[:, :, 3].astype(">f4"),
        "datetime64": (np.datetime64("2020-01-01") + np.arange(40)).astype("datetime64[D]"),
        "records": records,
        "every third row": base.astype(np.float64)[::3],
        "reversed rows": base.astype(np.float32)[::-1],
        "strided rows (fallback)": base[:, ::2, :],
        "column-major (fallback)": np.asfortranarray(base[:, :, 0]),
        "objects (fallback)": np.array([f"node {i}" for i in range(40)], dtype=object),
        "unicode": np.array([f"n{i}" for i in range(40)]),
        "empty rows": np.zeros((40, 0), np.float32),
        "length-1 trailing axes": base[:, :1, :1].copy(),
    }


ARRAYS = _arrays()


@pytest.mark.parametrize("name", list(ARRAYS))
def test_gather_equals_numpy_indexing(name):
    array = ARRAYS[name]
    idxs = np.array([3, 0, len(array) - 1, 3, 7, 1], dtype=np.int64)
    got = gather_rows(array, idxs)
    expected = array[idxs]
    assert got.dtype == array.dtype and got.shape == expected.shape
    assert got.flags.c_contiguous and got.flags.owndata
    np.testing.assert_array_equal(got, expected)
    assert gather_rows(array, idxs[:0]).shape == (0,) + array.shape[1:]


def test_split_gather_equals_numpy_take():
    rng = np.random.default_rng(1)
    table = rng.standard_normal((5_000, 128)).astype(np.float32)
    idxs = rng.integers(0, len(table), 20_000)  # 10 MB: split over threads
    for num_threads in (1, 2, 5):
        np.testing.assert_array_equal(gather_rows(table, idxs, num_threads=num_threads),
                                      np.take(table, idxs, axis=0))


@pytest.mark.parametrize("name", ["float32 rows", "strided rows (fallback)", "objects (fallback)"])
@pytest.mark.parametrize("idxs, message", [
    ([1, -1, 2], "idxs[1] = -1 is out of bounds for 40 rows"),
    ([0, 40], "idxs[1] = 40 is out of bounds for 40 rows"),
    ([5, 2**40, -3], "idxs[1] = 1099511627776 is out of bounds for 40 rows"),
])
def test_out_of_bounds_index_raises_value_error(name, idxs, message):
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        gather_rows(ARRAYS[name], np.array(idxs))


def test_gather_from_empty_array_and_bad_arguments():
    with pytest.raises(ValueError, match=r"^idxs\[0\] = 0 is out of bounds for 0 rows$"):
        gather_rows(np.zeros((0, 3)), np.array([0]))
    with pytest.raises(TypeError, match="one-dimensional integer array"):
        gather_rows(ARRAYS["float32 rows"], np.array([0.5]))
    with pytest.raises(ValueError, match="at least one dimension"):
        gather_rows(np.float32(1), np.array([0]))


@pytest.mark.parametrize("table", [np.zeros((3, 3)), np.zeros((0, 3)), np.zeros((4, 0)),
                                   ARRAYS["objects (fallback)"]])
def test_an_empty_list_of_indexes_gathers_no_rows(table):
    rows = gather_rows(table, [])
    assert rows.shape == (0,) + table.shape[1:] and rows.dtype == table.dtype


def test_out_is_filled_in_place_and_a_misfit_is_refused():
    table = ARRAYS["float32 rows"]
    out = np.empty((2, table.shape[1]), np.float32)
    assert gather_rows(table, np.array([4, 9]), out=out) is out
    np.testing.assert_array_equal(out, table[[4, 9]])
    for bad in (np.empty((3, table.shape[1]), np.float32), np.empty((2, 6), np.float64),
                np.empty((6, 2), np.float32).T):
        with pytest.raises(ValueError, match="out must be a writable C-contiguous float32"):
            gather_rows(table, np.array([4, 9]), out=bad)


@pytest.fixture(scope="module")
def data():
    return bibliographic_graph(scale=0.002, seed=5, feature_dim=3)


def test_gatherer_fills_every_node_set_with_its_rows(data):
    graph = data.graph()
    sampler = with_sample_batch(vorl.create_sampler(graph, data.plan(), data.schema(), seed=3),
                                EDGE_SET_ENDS)
    batch = sampler.SampleBatch(np.arange(0, 40, 3, dtype=np.int64))
    gatherer = FeatureGatherer.from_graph(graph)
    assert gatherer(batch) is batch
    for name, nodes in batch.node_sets.items():
        assert set(nodes.features) == set(graph.node_sets[name].features)
        for feature, rows in nodes.features.items():
            np.testing.assert_array_equal(rows, graph.node_sets[name].features[feature][nodes.node_idxs])
    only = FeatureGatherer.from_graph(graph, {"paper": ["label"]})(sampler.SampleBatch(np.arange(3)))
    assert list(only.node_sets["paper"].features) == ["label"]
    assert not only.node_sets["author"].features


def test_gatherer_names_a_feature_too_short_for_the_node_set(data):
    graph = data.graph()
    sampler = with_sample_batch(vorl.create_sampler(graph, data.plan(), data.schema(), seed=3),
                                EDGE_SET_ENDS)
    batch = sampler.SampleBatch(np.arange(40, dtype=np.int64))
    short = FeatureGatherer({"paper": {"x": np.zeros((5, 2))}})
    with pytest.raises(ValueError, match=r"^feature 'x' of node set 'paper': idxs\[\d+\] = \d+ "
                                         r"is out of bounds for 5 rows$"):
        short(batch)


def test_gather_rows_takes_lists_and_refuses_a_non_array_out():
    np.testing.assert_array_equal(gather_rows([[1, 2], [3, 4], [5, 6]], [2, 0]), [[5, 6], [1, 2]])
    with pytest.raises(TypeError, match=r"^out is a list; it must be a NumPy array of shape "
                                        r"\(1, 2\) and dtype int64$"):
        gather_rows(np.zeros((3, 2), np.int64), [1], out=[[0, 0]])


def _with_paper_feature(data, values):
    graph = data.graph()
    graph.node_sets["paper"].features["x"] = values
    return graph


@pytest.mark.parametrize("names, rows, message", [
    # One row more: gathering would silently take rows of the wrong nodes.
    (None, +1, "feature 'x' of node set 'paper' has {n1} rows for {n} nodes: give one row per "
               "node"),
    (None, -1, "feature 'x' of node set 'paper' has {n_1} rows for {n} nodes: give one row per "
               "node"),
    ({"papr": ["x"]}, 0, "names: node set 'papr' is not in the graph; did you mean 'paper'?"),
    ({"paper": ["xx"]}, 0, "names: node set 'paper' has no feature 'xx'; did you mean 'x'?"),
])
def test_gatherer_from_graph_checks_names_and_row_counts(data, names, rows, message):
    num_papers = data.graph().node_sets["paper"].num_nodes
    graph = _with_paper_feature(data, np.zeros((num_papers + rows, 3), np.float32))
    message = message.format(n=num_papers, n1=num_papers + 1, n_1=num_papers - 1)
    with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
        FeatureGatherer.from_graph(graph, names)


def test_gatherer_names_a_node_set_the_batch_lacks(data):
    graph = data.graph()
    batch = vorl.create_sampler(graph, data.plan(), data.schema(), seed=3).SampleBatch([0])
    with pytest.raises(ValueError, match="^FeatureGatherer: node set 'papers' is not a node set "
                                         "of the sampler; did you mean 'paper'"):
        FeatureGatherer({"papers": {"x": np.zeros((5, 2))}})(batch)
