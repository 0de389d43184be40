"""BuildAdjacencyIndex and AdjacencyIndex from Python: conversion rules,
error messages and the printed form of an index."""

import numpy as np
import pytest

from vorl.src.sampling import _in_memory_sampler_ext as ext


def build(adjacency, timestamps=None, reversed=False, n=3, m=3, populate=False):
    return ext.BuildAdjacencyIndex(
        np.asarray(adjacency, dtype=np.int64), timestamps, reversed, n, m, populate
    )


def test_module_registers_its_entries_in_order():
    names = [n for n in vars(ext) if not n.startswith("_")]
    assert names == ["Sampler", "AdjacencyIndex", "CreateSampler", "BuildAdjacencyIndex", "GatherRows",
                     "InducedEdgeFinder"]


def test_str_shows_blocks_and_targets():
    index = build([[0, 0, 1], [1, 2, 0]], n=2)
    assert str(index) == (
        "AdjacencyIndex(source_blocks=(3)[0, 2, 3], target_node_idxs=(3)[1, 2, 0])"
    )


@pytest.mark.parametrize(
    "num_edges, listed",
    [(10, "(10)[0, 0, 0, 0, 0, 0, 0, 0, 0, 0]"), (11, "(11)[0, 0, 0, 0, 0, 0, 0, 0, 0, 0, ...]")],
)
def test_str_lists_at_most_ten_values(num_edges, listed):
    index = build(np.zeros((2, num_edges), dtype=np.int64), n=1, m=1)
    assert str(index).endswith(f"target_node_idxs={listed})")


def test_positional_and_keyword_calls_agree():
    adjacency = np.array([[2, 0, 1], [0, 2, 2]])
    by_position = ext.BuildAdjacencyIndex(adjacency, None, False, 3, 4)
    by_keyword = ext.BuildAdjacencyIndex(
        py_adjacency=adjacency, reversed=False, num_source_nodes=3, num_target_nodes=4
    )
    assert str(by_position) == str(by_keyword)


@pytest.mark.parametrize(
    "layout",
    [
        lambda a: a,
        np.asfortranarray,
        lambda a: np.ascontiguousarray(np.repeat(a, 2, axis=1))[:, ::2],  # strided columns
        lambda a: np.ascontiguousarray(a[:, ::-1])[:, ::-1],  # negative strides
        lambda a: a.astype(np.int32),  # other integer widths convert
    ],
    ids=["c-order", "f-order", "strided", "negative-stride", "int32"],
)
def test_any_memory_layout_gives_the_same_index(layout):
    adjacency = np.array([[2, 0, 1, 0], [0, 2, 2, 1]])
    expected = str(build(adjacency))
    assert str(ext.BuildAdjacencyIndex(layout(adjacency), None, False, 3, 3)) == expected


def test_reversed_swaps_rows_and_counts():
    adjacency = np.array([[0, 2], [6, 1]])
    index = ext.BuildAdjacencyIndex(adjacency, None, True, 3, 7)
    assert str(index) == (
        "AdjacencyIndex(source_blocks=(8)[0, 0, 1, 1, 1, 1, 1, 2], target_node_idxs=(2)[2, 0])"
    )


def test_timestamps_order_each_block():
    index = build([[0, 0, 0], [5, 2, 9]], timestamps=np.array([3, 3, 1]), n=1, m=10)
    assert str(index).endswith("target_node_idxs=(3)[9, 2, 5])")


def test_longer_timestamp_array_is_accepted():
    build([[0], [1]], timestamps=np.arange(5))


@pytest.mark.parametrize(
    "adjacency, kwargs, message",
    [
        ([[-1], [0]], {}, "Invalid source node index -1. The node index should be between 0 and 3."),
        ([[0], [3]], {}, "Invalid target node index 3. The node index should be between 0 and 3."),
        # In a column the source is checked first; the first bad column wins.
        ([[0, 0, 5, 9], [0, 0, 9, 0]], {}, "Invalid source node index 5. The node index should be between 0 and 3."),
        # Reversed: row 1 holds the sources, bounded by the target count.
        ([[0], [7]], {"reversed": True, "n": 3, "m": 7}, "Invalid source node index 7. The node index should be between 0 and 7."),
        ([[0], [0]], {"timestamps": np.array([1]), "populate": True}, "Check failed !populate_edge_idxs"),
        ([[0, 1], [0, 1]], {"timestamps": np.array([1])}, "py_timestamps has 1 elements but py_adjacency has 2 edges; every edge needs a timestamp"),
    ],
)
def test_invalid_input_raises_value_error_with_message(adjacency, kwargs, message):
    with pytest.raises(ValueError) as error:
        build(adjacency, **kwargs)
    assert str(error.value) == message


ADJ = np.array([[0], [1]])


@pytest.mark.parametrize(
    "args",
    [
        (np.zeros((3, 1), dtype=np.int64), None, False, 3, 3),  # three rows
        (np.zeros(2, dtype=np.int64), None, False, 3, 3),  # one dimension
        (np.array([[0.7], [1.9]]), None, False, 3, 3),  # floats would truncate to 0->1
        (np.array([[True], [False]]), None, False, 3, 3),
        ([[0], [1]], None, False, 3, 3),  # a list is not an array
        (ADJ, np.array([1.5]), False, 3, 3),  # float timestamps
        (ADJ, None, 0, 3, 3),  # bools must be True/False
        (ADJ, None, False, -1, 3),  # counts are unsigned
        (ADJ, None, False, 2**64, 3),
        (ADJ, None, False, 3),  # missing argument
    ],
    ids=["3-rows", "1-d", "float", "bool-array", "list", "float-timestamps", "int-as-bool",
         "negative-count", "huge-count", "missing"],
)
def test_badly_typed_arguments_raise_type_error(args):
    with pytest.raises(TypeError):
        ext.BuildAdjacencyIndex(*args)


def test_index_has_no_python_constructor():
    with pytest.raises(TypeError):
        ext.AdjacencyIndex()
