"""PyG's ``num_neighbors`` as a vorl ``SamplingPlan``.

PyG's neighbour sampler passes messages toward the seeds: for every node of
type T reached at hop h (the seeds are hop 0) it samples, along every edge
type ``(S, r, T)`` into T, up to ``num_neighbors[(S, r, T)][h]`` source
nodes of type S, which are reached at hop h + 1. The plan says the same as a
tree: below a plan node of node set T at depth h, one child per edge type
into T, walked reversed (from the edge type's target T to its source S) with
that hop width, down to depth ``num_hops``:

    plan = sampling_plan(data.edge_types, {("user", "buys", "item"): [10, 5],
                                           ("item", "rev_buys", "user"): [10, 5]},
                         input_type="user")

A width of -1 (any negative) takes every neighbour; 0 walks nothing, and
the branch below is left out. The tree has one plan node per path of edge
types, so its size grows as (edge types into a node type) ** num_hops.

How the sampler's draws differ from PyG's: PyG expands each node once, at
the hop where it is first reached, along each edge type into its type.
vorl's shared batches do the same when sampled with ``expand_once=True``
(every plan node of one node set and depth has the same children, so it
does not matter which of them expands a node). Per-seed batches expand a
node at every plan node it is drawn at: a node reached at hop h along two
edge types (two plan nodes), or reached again at a later hop, draws
neighbours again (with every width at -1 they only repeat edges PyG has
too).
"""

from __future__ import annotations

from typing import Any, Iterable, Mapping

from vorl.checks import check_hop_width
from vorl.interop.pyg_convert import edge_set_name
from vorl.src.sampling.sampling_plan import PlanNode, SamplingPlan

__all__ = ["sampling_plan", "num_neighbors_per_edge_type", "num_hops", "MAX_PLAN_STEPS"]

# A plan of this many steps takes longer to walk than to sample: beyond it
# the fan-out is surely a mistake (too many hops over too many edge types).
MAX_PLAN_STEPS = 100_000

EdgeType = tuple[str, str, str]


def _edge_type_key(key: Any) -> EdgeType:
    if isinstance(key, str):
        parts = tuple(key.split("__"))
    else:
        parts = tuple(key)
    if len(parts) != 3 or not all(isinstance(p, str) for p in parts):
        raise ValueError(f"num_neighbors key {key!r} is not an edge type (src, rel, dst)")
    return parts  # type: ignore[return-value]


def _widths(values: Any, what: str) -> list[int]:
    if isinstance(values, (str, bytes)) or not isinstance(values, Iterable):
        raise TypeError(f"{what} must be a list of ints (one per hop), got {values!r}")
    widths = list(values)
    for hop, width in enumerate(widths):
        if isinstance(width, bool) or not hasattr(width, "__index__"):
            raise TypeError(f"{what}[{hop}] = {width!r} is not an int")
        check_hop_width(f"{what}[{hop}]", int(width))
    return [int(w) for w in widths]


def num_neighbors_per_edge_type(edge_types: Iterable[Any],
                                num_neighbors: Any) -> dict[EdgeType, list[int]]:
    """``num_neighbors`` as one list of widths per edge type, as PyG reads
    it: a list applies to every edge type; a dict (keys as tuples or as
    ``"src__rel__dst"``) must name every edge type, unless it is a PyG
    ``NumNeighbors`` with a ``default``; every list has one width per hop.

    Raises:
        ValueError: An unknown or missing edge type, or lists of different
            lengths.
        TypeError: Widths that are not ints.
    """
    edge_types = [_edge_type_key(t) for t in edge_types]
    default = None
    if hasattr(num_neighbors, "values") and hasattr(num_neighbors, "default") and not isinstance(
            num_neighbors, Mapping):  # torch_geometric.sampler.NumNeighbors
        num_neighbors, default = num_neighbors.values, num_neighbors.default
    if isinstance(num_neighbors, Mapping):
        given = {_edge_type_key(k): _widths(v, f"num_neighbors[{k!r}]")
                 for k, v in num_neighbors.items()}
        unknown = sorted(set(given) - set(edge_types))
        if unknown:
            raise ValueError(f"num_neighbors names edge types the graph does not have: {unknown}; "
                             f"the graph has {sorted(edge_types)}")
        if default is not None:
            default = _widths(default, "num_neighbors.default")
        out = {}
        for edge_type in edge_types:
            if edge_type in given:
                out[edge_type] = given[edge_type]
            elif default is not None:
                out[edge_type] = default
            else:
                raise ValueError(f"num_neighbors has no entry for edge type {edge_type}: give "
                                 "every edge type a list (0 per hop to leave it out)")
    else:
        widths = _widths(num_neighbors, "num_neighbors")
        out = {edge_type: widths for edge_type in edge_types}
    lengths = {len(v) for v in out.values()}
    if len(lengths) > 1:
        raise ValueError(f"Number of hops must be the same across all edge types (got "
                         f"{len(lengths)} different number of hops): num_neighbors gives lists "
                         f"of lengths {sorted(lengths)}")
    return out


def num_hops(edge_types: Iterable[Any], num_neighbors: Any) -> int:
    """The hops ``num_neighbors`` asks for, as PyG counts them: the length
    of its lists, also for a graph without edge types (``num_neighbors``
    checked as ``num_neighbors_per_edge_type`` checks it)."""
    widths = num_neighbors_per_edge_type(edge_types, num_neighbors)
    if widths:
        return len(next(iter(widths.values())))
    default = None
    if hasattr(num_neighbors, "values") and hasattr(num_neighbors, "default") and not isinstance(
            num_neighbors, Mapping):  # torch_geometric.sampler.NumNeighbors
        num_neighbors, default = num_neighbors.values, num_neighbors.default
    lists = list(num_neighbors.values()) if isinstance(num_neighbors, Mapping) else [num_neighbors]
    return max([len(_widths(values, "num_neighbors")) for values in lists + [default or []]])


def sampling_plan(edge_types: Iterable[Any], num_neighbors: Any, input_type: str) -> SamplingPlan:
    """The plan that samples as PyG's neighbour sampler does from seeds of
    node type ``input_type`` (module docstring). Edge sets are named by
    ``vorl.interop.pyg_convert.edge_set_name``, as ``from_pyg`` names them.

    Args:
        edge_types: The graph's edge types ``(src, rel, dst)``, e.g.
            ``data.edge_types`` or ``from_pyg(data).edge_types.values()``.
        num_neighbors: A list of widths per hop, or a dict of such lists per
            edge type (see ``num_neighbors_per_edge_type``).
        input_type: The seeds' node type.

    Raises:
        ValueError: As ``num_neighbors_per_edge_type``, or a tree of more
            than ``MAX_PLAN_STEPS`` plan nodes.
    """
    widths = num_neighbors_per_edge_type(edge_types, num_neighbors)
    num_hops = len(next(iter(widths.values()), []))
    into: dict[str, list[EdgeType]] = {}
    for edge_type in widths:
        into.setdefault(edge_type[2], []).append(edge_type)
    root = PlanNode(input_type)
    frontier = [root]
    num_steps = 1
    # Breadth first, so that an oversized tree is refused before it is built.
    for hop in range(num_hops):
        next_frontier = []
        for node in frontier:
            for edge_type in into.get(node.nodeset, []):
                width = widths[edge_type][hop]
                if width == 0:
                    continue
                next_frontier.append(node.follow(edge_set_name(edge_type), edge_type[0],
                                                 hop_width=max(width, -1), reversed=True))
        num_steps += len(next_frontier)
        if num_steps > MAX_PLAN_STEPS:
            raise ValueError(f"num_neighbors makes a plan of more than {MAX_PLAN_STEPS} plan "
                             f"nodes by hop {hop + 1} (one per path of edge types): use fewer "
                             "hops, or 0 for the edge types a hop does not need")
        frontier = next_frontier
    return SamplingPlan(root)
