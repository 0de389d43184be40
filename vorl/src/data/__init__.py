"""The graph's schema (``graph_schema.py``, and ``graph_schema.h`` for the core)
and the host graph classes ``InMemoryGraph``, ``InMemoryNodeSet`` and
``InMemoryEdgeSet`` that the sampler reads and returns; plain Python and
NumPy, depending on nothing else of vorl."""
