"""Graph schema: node sets, edge sets and the specs of their features.

The sampler numbers node sets, edge sets and features by the byte-wise sorted
order of their names, whatever the order of these dicts.

    schema = GraphSchema(
        node_sets={"author": NodeSetSpec({}), "paper": NodeSetSpec({})},
        edge_sets={"writes": EdgeSetSpec("author", "paper", {})},
    )
"""

from __future__ import annotations

import dataclasses
import enum
from typing import Optional

__all__ = ["FeatureFormat", "FeatureSpec", "NodeSetSpec", "EdgeSetSpec", "GraphSchema"]


class FeatureFormat(enum.Enum):
    """Element format of a feature; the value is the text the sampler reads."""

    INTEGER_32 = "INTEGER_32"
    INTEGER_64 = "INTEGER_64"
    FLOAT_32 = "FLOAT_32"
    FLOAT_64 = "FLOAT_64"
    BYTES = "BYTES"
    BOOL = "BOOL"


@dataclasses.dataclass
class FeatureSpec:
    """One feature of a node set or edge set.

    Attributes:
        format: Element format.
        shape: Dimensions of one value (None for a dimension of unknown size),
            or None / () for a scalar.
        is_timeseries: Whether the feature is a time series.
        is_creation_time: Whether the feature holds the creation time of its
            nodes or edges.
        group: Optional free-form group label.
    """

    format: FeatureFormat
    shape: Optional[tuple[Optional[int], ...]] = None
    is_timeseries: bool = False
    is_creation_time: bool = False
    group: Optional[str] = None


@dataclasses.dataclass
class NodeSetSpec:
    """A node set: its features by name."""

    features: dict[str, FeatureSpec] = dataclasses.field(default_factory=dict)


@dataclasses.dataclass
class EdgeSetSpec:
    """An edge set: the node sets it connects and its features by name.

    Attributes:
        source: Name of the node set its edges start from.
        target: Name of the node set its edges end at.
        features: Feature name to its spec.
    """

    source: str
    target: str
    features: dict[str, FeatureSpec] = dataclasses.field(default_factory=dict)


@dataclasses.dataclass
class GraphSchema:
    """Node sets and edge sets of a graph, by name."""

    node_sets: dict[str, NodeSetSpec] = dataclasses.field(default_factory=dict)
    edge_sets: dict[str, EdgeSetSpec] = dataclasses.field(default_factory=dict)
