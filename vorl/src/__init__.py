"""The native sampler and the Python types it reads and returns.

``sampling/`` is the Python-free C++ core with the plan and batch types,
``data/`` the schema and the host graph classes, ``features/`` native row
gathering, ``util/`` native utilities, and ``bindings/`` the only C++ that
touches Python objects; the core never depends on the bindings.
"""
