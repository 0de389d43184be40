"""Sampling plans: which edge sets to follow from a seed node set.

A plan is a tree. Each ``PlanNode`` stands for a node set; each ``PlanEdge``
among its children says which edge set to follow from it, in which direction
and how many neighbours to draw per node. ``PlanNode.follow`` keeps small
plans readable:

    root = PlanNode("paper")
    authors = root.follow("writes", "author", hop_width=5, reversed=True)
    authors.follow("writes", "paper", hop_width=3)
    plan = SamplingPlan(root)
"""

from __future__ import annotations

import dataclasses

__all__ = ["SamplingPlan", "PlanNode", "PlanEdge"]


@dataclasses.dataclass
class PlanNode:
    """A node of the plan tree.

    Attributes:
        nodeset: Name of the node set this node stands for.
        children: Edges to follow from this node, in order.
    """

    nodeset: str
    children: list[PlanEdge] = dataclasses.field(default_factory=list)

    def follow(self, edgeset: str, nodeset: str, hop_width: int,
               reversed: bool = False) -> PlanNode:
        """Appends an edge to a new node and returns that node.

        Args:
            edgeset: Name of the edge set to follow.
            nodeset: Name of the node set reached (the edge set's target, or
                its source when ``reversed``).
            hop_width: Neighbours to draw per node; -1 draws all of them.
            reversed: Follow the edge set from its target to its source.

        Returns:
            The new child node, so that chains read hop by hop.
        """
        child = PlanNode(nodeset)
        self.children.append(PlanEdge(edgeset, child, hop_width, reversed))
        return child


@dataclasses.dataclass
class PlanEdge:
    """An edge of the plan tree.

    Attributes:
        edgeset: Name of the edge set to follow.
        node: The node reached.
        hop_width: Neighbours to draw per node; -1 draws all of them.
        reversed: Follow the edge set from its target to its source.
    """

    edgeset: str
    node: PlanNode
    hop_width: int
    reversed: bool = False


@dataclasses.dataclass
class SamplingPlan:
    """A sampling plan rooted at the seed node set.

    Attributes:
        root: The seed node set's node.
        with_replacement: Every sampled occurrence of a node becomes its own
            node of the sample, instead of each node being listed once.
        multi_visit: A node reached again at the same step is expanded again.
    """

    root: PlanNode
    with_replacement: bool = False
    multi_visit: bool = False
