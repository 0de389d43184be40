"""Checks of a sampler's inputs and of its calls' arguments, with messages in
the terms of the Python API: the edge set, node set, feature or argument as
the user named it, the value found and what to do instead.

The native entry points check the same things with their own, fixed
messages; these checks run first so that a user of ``create_sampler`` and of
the sampler it returns sees these instead. The schema's structure is checked
here, since every other check reads it; in the graph and the plan, what these
checks cannot read (an object without the attributes of the host classes) is
left to the native readers, whose messages name the missing attribute.

Wrong Python types and dtypes raise ``TypeError``; wrong values, shapes,
lengths and unknown names raise ``ValueError``. Array checks are vectorised,
so checking a graph costs a few passes over its adjacency arrays.
"""

from __future__ import annotations

import dataclasses
import difflib
from collections.abc import Iterable, Iterator, Mapping
from typing import Any, Optional

import numpy as np

__all__ = ["SchemaEnds", "SamplingSettings", "read_schema_ends", "check_plan_names",
           "check_plan_edges", "check_name", "creation_time_features", "check_graph",
           "check_node_indexes", "check_seeds", "check_seed_arguments", "did_you_mean",
           "check_flag", "check_feature_map", "check_hop_width", "index_array", "as_int64",
           "MAX_HOP_WIDTH"]

# The native plan reader refuses deeper plans; walking one here would only
# repeat its message later.
_MAX_PLAN_DEPTH = 1000

# The most neighbours one plan step draws per node: plans hold hop widths as
# 32-bit ints.
MAX_HOP_WIDTH = 2**31 - 1


def did_you_mean(name: str, known: Iterable[str]) -> str:
    """The tail of an unknown-name message: the close matches of ``name``
    among ``known``, or the known names when none is close."""
    known = sorted(known)
    close = difflib.get_close_matches(name, known, n=3)
    if close:
        return "; did you mean " + " or ".join(f"'{c}'" for c in close) + "?"
    if not known:
        return "; there are none"
    listed = ", ".join(f"'{k}'" for k in known[:10]) + (", ..." if len(known) > 10 else "")
    return f"; the known ones are {listed}"


def check_flag(name: str, value: Any) -> bool:
    """``value`` of the boolean argument ``name`` as a bool (NumPy booleans
    accepted).

    Raises:
        TypeError: It is not a bool: 1, "yes" or None would otherwise be
            read as True or False without a word.
    """
    if not isinstance(value, (bool, np.bool_)):
        raise TypeError(f"{name} must be True or False, got {_type_name(value)}")
    return bool(value)


def check_feature_map(name: str, value: Any) -> dict:
    """``value`` of the argument ``name`` (such as
    ``edgeset_weight_features``), which maps edge set names to feature
    names, as a dict; None gives an empty one. Its keys and values are
    checked where they are read.

    Raises:
        TypeError: It is not a mapping (a str or a list of names, say).
    """
    if value is None:
        return {}
    if not isinstance(value, Mapping):
        raise TypeError(f"{name} must be a dict of edge set name to feature name, got "
                        f"{_type_name(value)}")
    return dict(value)


def check_hop_width(what: str, hop_width: int) -> None:
    """Raises ValueError unless the integer ``hop_width`` is -1 (every
    neighbour) or a number of neighbours a plan step can draw; ``what``
    says where it was given (e.g. "plan edge 'cites': hop_width")."""
    if hop_width < -1:
        raise ValueError(f"{what} = {hop_width} must be -1 (every neighbour) or the number of "
                         "neighbours to draw (0 or more)")
    if hop_width > MAX_HOP_WIDTH:
        raise ValueError(f"{what} = {hop_width} is more than {MAX_HOP_WIDTH}, the most "
                         "neighbours a plan step draws per node: pass -1 to draw every neighbour")


def check_name(name: Any, known: Iterable[str], what: str, kind: str) -> None:
    """Raises ValueError when the str ``name`` is not among ``known``;
    ``what`` says where it was given (e.g. "edgeset_to_mask 'x'"), ``kind``
    what it should name ("node set" or "edge set")."""
    known = list(known)
    if isinstance(name, str) and name not in known:
        raise ValueError(f"{what} is not {'an' if kind[0] in 'aeiou' else 'a'} {kind} of the "
                         f"schema{did_you_mean(name, known)}")


@dataclasses.dataclass(frozen=True)
class SchemaEnds:
    """The names a schema gives: node sets, and each edge set's source and
    target node sets."""

    node_sets: tuple[str, ...]
    edge_sets: dict[str, tuple[str, str]]


def read_schema_ends(schema: Any) -> SchemaEnds:
    """The schema's names, after checking that it has the structure of a
    ``GraphSchema`` and that every edge set's source and target are node sets
    of the schema. Features are left to the native reader."""
    sets = {}
    for attribute, spec in (("node_sets", "NodeSetSpec"), ("edge_sets", "EdgeSetSpec")):
        if not hasattr(schema, attribute):
            raise TypeError(f"schema has no attribute {attribute}; it must be a GraphSchema")
        value = getattr(schema, attribute)
        if not isinstance(value, dict):
            raise TypeError(f"schema.{attribute} is a {_type_name(value)}; it must be a dict "
                            f"from name to {spec}")
        for name in value:
            if not isinstance(name, str):
                raise TypeError(f"schema.{attribute} has a key of type {_type_name(name)}; "
                                "names must be str")
        sets[attribute] = value
    node_sets = sets["node_sets"]
    ends = {}
    for name, spec in sets["edge_sets"].items():
        for side in ("source", "target"):
            node_set = getattr(spec, side, None)
            if not isinstance(node_set, str):
                raise TypeError(f"schema edge set '{name}': {side} must be the name (a str) of a "
                                f"node set; found {node_set!r}")
            if node_set not in node_sets:
                raise ValueError(f"schema edge set '{name}' has {side} '{node_set}', which is not "
                                 f"a node set of the schema{did_you_mean(node_set, node_sets)}")
        ends[name] = (spec.source, spec.target)
    return SchemaEnds(tuple(node_sets), ends)


def _plan_steps(plan: Any) -> Iterator[tuple[Any, Any]]:
    """(plan node, edge leading to it or None) for every node the plan's
    tree reaches, depth first. Stops at nodes it cannot read, at a node that
    is its own ancestor and below the native depth limit, all of which the
    native plan reader reports."""
    stack = [(getattr(plan, "root", None), None, 0, frozenset())]
    while stack:
        node, edge, depth, ancestors = stack.pop()
        if node is None or id(node) in ancestors or depth > _MAX_PLAN_DEPTH:
            continue
        yield node, edge
        children = getattr(node, "children", None)
        if isinstance(children, list):
            below = ancestors | {id(node)}
            for child in reversed(children):
                stack.append((getattr(child, "node", None), child, depth + 1, below))


def check_plan_names(plan: Any, ends: SchemaEnds) -> set[str]:
    """Checks that every node set and edge set the plan names is in the
    schema; returns the edge sets the plan walks."""
    walked = set()
    for node, edge in _plan_steps(plan):
        if edge is not None:
            edgeset = getattr(edge, "edgeset", None)
            check_name(edgeset, ends.edge_sets, f"plan edge set '{edgeset}'", "edge set")
            if isinstance(edgeset, str):
                walked.add(edgeset)
        nodeset = getattr(node, "nodeset", None)
        check_name(nodeset, ends.node_sets, f"plan node set '{nodeset}'", "node set")
    return walked


def _plan_edges(plan: Any) -> Iterator[tuple[Any, Any]]:
    """(parent plan node, plan edge) for every edge the plan's tree reaches,
    in the order the native reader records them."""
    for node, _ in _plan_steps(plan):
        children = getattr(node, "children", None)
        if isinstance(children, list):
            yield from ((node, child) for child in children)


def check_plan_edges(plan: Any, ends: SchemaEnds) -> None:
    """Checks every plan edge against the schema: it walks its edge set
    from the schema's source to its target (or, with ``reversed=True``, from
    target to source), and draws -1 (all) or a number of neighbours from 0
    to ``MAX_HOP_WIDTH``, given as an int. Call after ``check_plan_names``;
    what these checks cannot read (missing attributes, other wrong types) is
    left to the native reader.

    The native build checks first that plan edges agree with each other
    about an edge set's sides; a plan that walks one edge set forward from
    both of its ends (user -buys-> item -buys-> user, a forgotten
    ``reversed=True``) would get that internal check's text instead of the
    direction it has wrong.
    """
    for parent, edge in _plan_edges(plan):
        edgeset, child = getattr(edge, "edgeset", None), getattr(edge, "node", None)
        if hasattr(edge, "hop_width"):
            _check_plan_hop_width(edgeset, edge.hop_width)
        source, target = getattr(parent, "nodeset", None), getattr(child, "nodeset", None)
        reversed_ = getattr(edge, "reversed", None)
        if (edgeset not in ends.edge_sets or not isinstance(source, str)
                or not isinstance(target, str) or not isinstance(reversed_, bool)):
            continue
        schema_source, schema_target = ends.edge_sets[edgeset]
        forward = (source, target) == (schema_source, schema_target)
        backward = (source, target) == (schema_target, schema_source)
        if backward if reversed_ else forward:
            continue
        message = (f"The plan follows edgeset '{edgeset}' from nodeset '{source}' to nodeset "
                   f"'{target}' with reversed={reversed_}, but the schema has it from nodeset "
                   f"'{schema_source}' to nodeset '{schema_target}'")
        if forward if reversed_ else backward:
            message += (f": set reversed={not reversed_} to follow it from its "
                        f"{'source to its target' if reversed_ else 'target to its source'}")
        raise ValueError(message)


def _check_plan_hop_width(edgeset: Any, hop_width: Any) -> None:
    """A plan edge's hop width: a Python int (the native reader takes no
    other type) within ``check_hop_width``'s range."""
    what = f"plan edge '{edgeset}': hop_width"
    if type(hop_width) is not int:
        raise TypeError(f"{what} = {hop_width!r} must be an int, got {_type_name(hop_width)}"
                        f"{': pass int(hop_width)' if isinstance(hop_width, np.integer) else ''}")
    check_hop_width(what, hop_width)


def creation_time_features(schema: Any) -> dict[str, str]:
    """Edge set name -> the name of its feature that the schema marks
    ``is_creation_time``, for every edge set that has one.

    Raises:
        ValueError: No edge set feature is marked, or one edge set marks
            more than one.
    """
    found = {}
    for name, spec in schema.edge_sets.items():
        marked = [feature for feature, feature_spec in getattr(spec, "features", {}).items()
                  if getattr(feature_spec, "is_creation_time", False)]
        if len(marked) > 1:
            raise ValueError(f"temporal=True: edge set '{name}' marks several features "
                             f"is_creation_time ({', '.join(marked)}); mark one, or name it in "
                             "edgeset_timestamp_features")
        if marked:
            found[name] = marked[0]
    if not found:
        raise ValueError("temporal=True, but no edge set feature of the schema is marked "
                         "is_creation_time: mark the feature holding each edge's time, e.g. "
                         "EdgeSetSpec(source, target, {'time': FeatureSpec("
                         "FeatureFormat.INTEGER_64, is_creation_time=True)}), or name it in "
                         "edgeset_timestamp_features (node features do not bound samples)")
    return found


def _type_name(value: Any) -> str:
    return type(value).__name__


def _num_nodes(name: str, node_set: Any) -> Optional[int]:
    """The node count as an int (NumPy integers converted), or None when the
    node set has no ``num_nodes`` (the native reader reports that)."""
    if not hasattr(node_set, "num_nodes"):
        return None
    num_nodes = node_set.num_nodes
    if isinstance(num_nodes, (bool, np.bool_)) or not isinstance(num_nodes, (int, np.integer)):
        raise TypeError(f"node set '{name}': num_nodes = {num_nodes} is a "
                        f"{_type_name(num_nodes)}; it must be a non-negative integer")
    if num_nodes < 0:
        raise ValueError(f"node set '{name}': num_nodes = {num_nodes} must not be negative")
    return int(num_nodes)


def _graph_dict(graph: Any, attribute: str, what: str) -> Optional[dict]:
    if not hasattr(graph, attribute):
        return None
    value = getattr(graph, attribute)
    if not isinstance(value, dict):
        raise TypeError(f"graph.{attribute} is a {_type_name(value)}; it must be a dict from "
                        f"{what}")
    return value


def _check_present(name: str, entries: dict, kind: str, attribute: str) -> None:
    if name not in entries:
        raise ValueError(f"{kind} '{name}' of the schema is missing from graph.{attribute}"
                         f"{did_you_mean(name, [k for k in entries if isinstance(k, str)])}")


def _check_adjacency(name: str, adjacency: Any) -> None:
    if not isinstance(adjacency, np.ndarray):
        raise TypeError(f"edge set '{name}': adjacency is a {_type_name(adjacency)}; it must be "
                        "an int64 NumPy array of shape (2, E)")
    if adjacency.dtype != np.int64:
        raise TypeError(f"edge set '{name}': adjacency has dtype {adjacency.dtype}; it must be "
                        "int64 (adjacency.astype(np.int64))")
    if adjacency.ndim != 2 or adjacency.shape[0] != 2:
        raise ValueError(f"edge set '{name}': adjacency has shape {adjacency.shape}; it must be "
                         "(2, E): row 0 the source node indexes, row 1 the target node indexes")


def _check_node_features(name: str, node_set: Any, num_nodes: int) -> None:
    """Raises ValueError for a node feature array without one row per node;
    gathering it later would silently take rows of a longer array, or fail
    only when a sampled node runs past a shorter one. Only NumPy arrays are
    checked: the sampler does not read node features."""
    features = getattr(node_set, "features", None)
    if not isinstance(features, dict):
        return
    for feature, values in features.items():
        if isinstance(values, np.ndarray) and values.ndim >= 1 and len(values) != num_nodes:
            raise ValueError(f"node set '{name}': feature '{feature}' has {len(values)} rows for "
                             f"{num_nodes} nodes: give one row per node")


def _check_timestamps(name: str, edge_set: Any, feature: Any, num_edges: int) -> None:
    if not isinstance(feature, str):
        raise TypeError(f"edgeset_timestamp_features['{name}'] is a {_type_name(feature)}; it "
                        "must be the name (a str) of the edge feature holding the timestamps")
    features = getattr(edge_set, "features", None)
    if not isinstance(features, dict):
        return
    if feature not in features:
        raise ValueError(f"edge set '{name}' has no feature '{feature}'"
                         f"{did_you_mean(feature, [k for k in features if isinstance(k, str)])}")
    values = features[feature]
    what = f"edge set '{name}': timestamp feature '{feature}'"
    if not isinstance(values, np.ndarray):
        raise TypeError(f"{what} is a {_type_name(values)}; it must be an int64 NumPy array "
                        "with one value per edge")
    if values.dtype != np.int64:
        raise TypeError(f"{what} has dtype {values.dtype}; timestamps must be int64"
                        f"{_int64_hint(values.dtype, f'features[{feature!r}]')}")
    if values.ndim != 1:
        raise ValueError(f"{what} has shape {values.shape}; it must be one-dimensional, one "
                         "value per edge")
    if len(values) != num_edges:
        raise ValueError(f"{what} has {len(values)} values for {num_edges} edges")


def _int64_hint(dtype: np.dtype, name: str) -> str:
    """How to turn an array of ``dtype`` into int64 timestamps."""
    if dtype.kind == "M":
        return (": convert them to integer counts of one unit, the same for the graph's and "
                f"the seeds' timestamps, e.g. {name}.astype('datetime64[s]').astype(np.int64) "
                "for seconds since the epoch")
    if dtype.kind in "iu":
        return f" ({name}.astype(np.int64))"
    return ""


def check_node_indexes(entry: str, indexes: np.ndarray, nodeset: str, num_nodes: int) -> None:
    """Raises ValueError naming the first entry of the one-dimensional
    integer array ``indexes`` that is not in 0..num_nodes-1; ``entry`` is
    how the message shows that entry, with {} for its position (e.g.
    "seed_node_idxs[{}]")."""
    if indexes.size == 0:
        return
    # One pass: read as unsigned, a negative index is larger than any count.
    if indexes.dtype.kind == "i" and indexes.dtype.itemsize == 8:
        if indexes.view(np.uint64).max() < num_nodes:
            return
    elif indexes.min() >= 0 and indexes.max() < num_nodes:
        return
    position = int(np.flatnonzero((indexes < 0) | (indexes >= num_nodes))[0])
    raise ValueError(f"{entry.format(position)} = {indexes[position]} is out of bounds: node set "
                     f"'{nodeset}' has {num_nodes} nodes")


def check_graph(graph: Any, ends: SchemaEnds,
                edgeset_timestamp_features: Mapping[str, Any]) -> dict[str, int]:
    """Checks the graph against the schema: node counts, node feature
    lengths, adjacency arrays, timestamp features and node indexes, in that
    order. Returns the node counts as ints, by node set name; a node set
    whose count the native reader must report is left out."""
    node_sets = _graph_dict(graph, "node_sets", "node set name to InMemoryNodeSet")
    edge_sets = _graph_dict(graph, "edge_sets", "edge set name to InMemoryEdgeSet")
    num_nodes = {}
    if node_sets is not None:
        for name in ends.node_sets:
            _check_present(name, node_sets, "node set", "node_sets")
            count = _num_nodes(name, node_sets[name])
            if count is not None:
                num_nodes[name] = count
    for name, count in num_nodes.items():
        _check_node_features(name, node_sets[name], count)
    if edge_sets is None:
        return num_nodes
    adjacencies = {}
    for name in ends.edge_sets:
        _check_present(name, edge_sets, "edge set", "edge_sets")
        if hasattr(edge_sets[name], "adjacency"):
            _check_adjacency(name, edge_sets[name].adjacency)
            adjacencies[name] = edge_sets[name].adjacency
    for name, feature in edgeset_timestamp_features.items():
        if name in adjacencies:
            _check_timestamps(name, edge_sets[name], feature, adjacencies[name].shape[1])
    for name, adjacency in adjacencies.items():
        for row, nodeset in enumerate(ends.edge_sets[name]):
            if nodeset in num_nodes:
                check_node_indexes(f"edge set '{name}': adjacency[{row}, {{}}]",
                                   adjacency[row], nodeset, num_nodes[nodeset])
    return num_nodes


@dataclasses.dataclass(frozen=True)
class SamplingSettings:
    """What a sampler's calls check their arguments against.

    Attributes:
        root_nodeset: The plan root's node set: seeds are its nodes.
        num_root_nodes: Its node count.
        timestamped_edgesets: Edge sets with timestamps, walked by the plan
            or not; empty when the sampler does not bound samples by time.
        walked_timestamped_edgesets: Those of them the plan walks: a sample
            needs a time bound to follow them.
        edgeset_to_mask: The edge set whose edges may be masked per seed.
        num_masked_edges: Its edge count.
        edgeset_names: Every edge set of the schema.
        timestamp_features: Edge set name to the name of the graph's edge
            feature its times were read from; None when not known (a
            sampler loaded from a file).
        edge_idxs: The sampler's indexes carry edge indexes: batches name
            their edges, and a seed may be both time-bounded and masked.
        temporal_strategy: How time-bounded selections pick: "uniform" or
            "last".
        time_window: None, or how far before a seed's time edges are
            followed.
        weighted_edgesets: Edge sets whose neighbours are drawn by weight.
        replace: Neighbours are drawn with replacement.
    """

    root_nodeset: str
    num_root_nodes: int
    timestamped_edgesets: tuple[str, ...]
    walked_timestamped_edgesets: tuple[str, ...]
    edgeset_to_mask: Optional[str]
    num_masked_edges: int
    edgeset_names: tuple[str, ...]
    timestamp_features: Optional[Mapping[str, str]] = None
    edge_idxs: bool = False
    temporal_strategy: str = "uniform"
    time_window: Optional[int] = None
    weighted_edgesets: tuple[str, ...] = ()
    replace: bool = False


def check_weight_features(graph: Any, ends: SchemaEnds,
                          edgeset_weight_features: Mapping[str, Any]) -> None:
    """Checks that every edge set named in ``edgeset_weight_features`` is
    one of the schema's and has the named feature: a float32 or float64
    array of one finite, non-negative weight per edge.

    Raises:
        TypeError: A name is not a str, or the feature is not a float32 or
            float64 NumPy array.
        ValueError: An unknown edge set or feature, a length other than the
            edge count, or a negative, NaN or infinite weight (the message
            names the first such edge).
    """
    for name, feature in edgeset_weight_features.items():
        if not isinstance(name, str) or not isinstance(feature, str):
            raise TypeError("edgeset_weight_features maps edge set names to feature names "
                            f"(str), not {type(name).__name__} to {type(feature).__name__}")
        check_name(name, ends.edge_sets, f"edgeset_weight_features key '{name}'", "edge set")
        label = f"edgeset_weight_features['{name}'] = '{feature}'"
        edge_set = graph.edge_sets[name]
        features = getattr(edge_set, "features", None) or {}
        if feature not in features:
            raise ValueError(f"{label}: edge set '{name}' has no feature '{feature}'"
                             f"{did_you_mean(feature, features)}")
        weights = features[feature]
        num_edges = np.shape(edge_set.adjacency)[-1]
        wanted = (f"weights must be a float32 or float64 NumPy array of one weight per edge, "
                  f"shape ({num_edges},)")
        if isinstance(weights, np.generic):
            raise TypeError(f"{label} is a single {weights.dtype} value; {wanted}")
        if not isinstance(weights, np.ndarray):
            raise TypeError(f"{label} is a {_type_name(weights)}; {wanted}")
        if weights.dtype not in (np.float32, np.float64):
            raise TypeError(f"{label} has dtype {weights.dtype}; weights must be a float32 or "
                            "float64 NumPy array")
        if weights.shape != (num_edges,):
            raise ValueError(f"{label} has shape {weights.shape}, but edge set '{name}' has "
                             f"{num_edges} edges: give one weight per edge, shape ({num_edges},)")
        bad = np.flatnonzero(~(np.isfinite(weights) & (weights >= 0)))
        if bad.size:
            raise ValueError(f"{label}: edge {bad[0]} has weight {weights[bad[0]]}; weights must "
                             "be finite and not negative")


def index_array(values: Any) -> np.ndarray:
    """``np.asarray(values)``, except that an empty one that does not hold
    integers becomes int64: ``np.asarray([])`` is float64, and an empty
    list of indexes is no mistake. No copy of an array that holds them."""
    array = np.asarray(values)
    if array.size == 0 and array.dtype.kind not in "iu":
        return array.astype(np.int64)
    return array


def _integer_array(name: str, values: Any) -> np.ndarray:
    """``values`` as a one-dimensional integer array (lists accepted; no copy
    of an integer array)."""
    array = index_array(values)
    if array.dtype.kind not in "iu":
        raise TypeError(f"{name} has dtype {array.dtype}; it must hold integers (int64)"
                        f"{_int64_hint(array.dtype, name) if array.dtype.kind == 'M' else ''}")
    if array.ndim != 1:
        raise ValueError(f"{name} has shape {array.shape}; it must be one-dimensional")
    return array


def as_int64(name: str, array: np.ndarray) -> np.ndarray:
    """The integer array ``array`` (the argument ``name``) as int64, without
    a copy when it is one.

    Raises:
        ValueError: An unsigned value does not fit int64 (the message names
            the first one), which a plain cast would wrap to a negative one.
    """
    if array.dtype.kind == "u" and array.size and array.max() > np.iinfo(np.int64).max:
        index = int(np.argmax(array > np.iinfo(np.int64).max))
        raise ValueError(f"{name}[{index}] = {array[index]} does not fit int64")
    return array.astype(np.int64, copy=False)


def _check_length(name: str, array: np.ndarray, num_seeds: int) -> None:
    if len(array) != num_seeds:
        raise ValueError(f"{name} has {len(array)} values for {num_seeds} seeds: give one per "
                         "seed")


def check_seeds(settings: SamplingSettings, seed_node_idxs: Any) -> np.ndarray:
    """The seeds as an int64 array, after checking that they are nodes of the
    plan root's node set."""
    seeds = _integer_array("seed_node_idxs", seed_node_idxs)
    check_node_indexes("seed_node_idxs[{}]", seeds, settings.root_nodeset,
                       settings.num_root_nodes)
    return seeds.astype(np.int64, copy=False)


def _check_shared(settings: SamplingSettings, seed_timestamps: Any,
                  masked_edge_idxs: Any, batch_time: Optional[int]) -> None:
    if seed_timestamps is not None or masked_edge_idxs is not None:
        raise ValueError("seed_timestamps and masked_edge_idxs need shared=False: a shared batch "
                         "is one neighbourhood for all seeds, with no time bound or masked edge "
                         "of its own per seed")
    if batch_time is None and settings.walked_timestamped_edgesets:
        names = ", ".join(f"'{n}'" for n in settings.walked_timestamped_edgesets)
        raise ValueError(f"shared=True needs a sampler without time bounds or one time for the "
                         f"batch: this one follows timestamped edge sets ({names}) only up to "
                         "a time; pass batch_time, or use shared=False with seed_timestamps")


def check_batch_time(settings: SamplingSettings, batch_time: Any, shared: bool) -> Optional[int]:
    """``batch_time`` of ``SampleBatch`` as an int (None stays None).

    Raises:
        TypeError: It is not an int.
        ValueError: It is given without ``shared=True``, to a sampler
            without timestamps, or does not fit an int64.
    """
    if batch_time is None:
        return None
    if isinstance(batch_time, bool) or not isinstance(batch_time, (int, np.integer)):
        raise TypeError(f"batch_time must be an int or None, not {type(batch_time).__name__}")
    if not shared:
        raise ValueError("batch_time bounds a shared batch (shared=True) by one time: per seed, "
                         "pass seed_timestamps instead")
    if not settings.timestamped_edgesets:
        raise ValueError("batch_time given, but the sampler does not bound samples by time: "
                         "build it with edgeset_timestamp_features or temporal=True")
    if not -2**63 <= int(batch_time) < 2**63:
        raise ValueError(f"batch_time = {batch_time} does not fit a signed 64-bit int")
    return int(batch_time)


def check_key(key: Any, name: str = "key") -> Optional[int]:
    """A batch's ``key`` as an int (None stays None).

    Raises:
        TypeError: It is not an int (a bool is not one).
        ValueError: It is outside 0 .. 2**64 - 1.
    """
    if key is None:
        return None
    if isinstance(key, (bool, np.bool_)) or not isinstance(key, (int, np.integer)):
        raise TypeError(f"{name} must be an int or None, not {type(key).__name__}")
    if not 0 <= int(key) < 2**64:
        raise ValueError(f"{name} = {key} must lie in 0 .. 2**64 - 1")
    return int(key)


def check_call_threads(num_threads: Any) -> Optional[int]:
    """``num_threads`` of one sampling call as an int (None stays None:
    all of the sampler's threads).

    Raises:
        TypeError: It is not an int (a bool is not one).
        ValueError: It is negative.
    """
    if num_threads is None:
        return None
    if isinstance(num_threads, (bool, np.bool_)) or not isinstance(num_threads,
                                                                   (int, np.integer)):
        raise TypeError(f"num_threads must be an int or None, not {type(num_threads).__name__}")
    if num_threads < 0:
        raise ValueError(f"num_threads = {num_threads} is negative: pass 1 (or 0) to sample on "
                         "the calling thread alone, or None for all of the sampler's threads")
    return min(int(num_threads), 2**31 - 1)


def check_seed_arguments(
        settings: SamplingSettings, seed_node_idxs: Any, seed_timestamps: Any = None,
        masked_edge_idxs: Any = None, *, shared: bool = False, batch_time: Optional[int] = None
) -> tuple[np.ndarray, Optional[np.ndarray], Optional[np.ndarray]]:
    """Checks the per-seed arguments of a sampling call (``Sample``,
    ``SampleBatch``) against the sampler's settings.

    Args:
        settings: What the sampler was built with.
        seed_node_idxs: Nodes of the plan root's node set.
        seed_timestamps: None, or one time bound per seed.
        masked_edge_idxs: None, or per seed an edge of the masked edge set,
            or -1 for none.
        shared: The call samples one neighbourhood for all seeds, which has
            no per-seed time bound or mask.
        batch_time: A shared call's one time bound (``check_batch_time``).

    Returns:
        The three arguments as one-dimensional int64 arrays (None stays
        None); integer arrays of other widths and lists are converted, int64
        arrays are passed on without a copy.

    Raises:
        TypeError: An array does not hold integers.
        ValueError: A seed is not a node of the root's node set, an array's
            length differs from the seeds', a masked edge is not an edge of
            the masked edge set, or an argument is given that the sampler was
            not built for (or missing where it is needed).
    """
    seeds = check_seeds(settings, seed_node_idxs)
    if shared:
        _check_shared(settings, seed_timestamps, masked_edge_idxs, batch_time)
    times = masks = None
    if seed_timestamps is not None:
        if not settings.timestamped_edgesets:
            raise ValueError(
                "seed_timestamps given, but the sampler does not bound samples by time: build it "
                "with create_sampler(..., temporal=True) to use the edge features the schema "
                "marks is_creation_time, or name them in edgeset_timestamp_features")
        times = _integer_array("seed_timestamps", seed_timestamps)
        _check_length("seed_timestamps", times, len(seeds))
        times = as_int64("seed_timestamps", times)
    elif settings.walked_timestamped_edgesets and len(seeds) and not shared:
        names = ", ".join(f"'{n}'" for n in settings.walked_timestamped_edgesets)
        raise ValueError(f"seed_timestamps missing: the sampler follows timestamped edge sets "
                         f"({names}) only up to a time; pass one time per seed "
                         "(np.iinfo(np.int64).max for no bound)")
    if masked_edge_idxs is not None:
        if settings.edgeset_to_mask is None:
            raise ValueError("masked_edge_idxs given, but the sampler masks no edge set: build "
                             "it with create_sampler(..., edgeset_to_mask=<edge set name>)")
        masks = _integer_array("masked_edge_idxs", masked_edge_idxs)
        _check_length("masked_edge_idxs", masks, len(seeds))
        bad = (masks < -1) | (masks >= settings.num_masked_edges)
        if bad.any():
            index = int(np.argmax(bad))
            raise ValueError(
                f"masked_edge_idxs[{index}] = {masks[index]} is out of bounds: edge set "
                f"'{settings.edgeset_to_mask}' has {settings.num_masked_edges} edges (-1 masks "
                "none)")
        masks = masks.astype(np.int64, copy=False)
    return seeds, times, masks
