"""The sampling core: adjacency indexes, neighbour selection, plans, the
sampler and its operations, and stored sampler files (``stored/``), in C++
that returns ``absl::Status`` and depends only on ``util/``, ``data/``'s
schema header and Abseil; beside it the Python plan types
(``sampling_plan.py``), the batch types of ``SampleBatch``
(``sampled_batch.py``) and the built extension ``_in_memory_sampler_ext``,
whose bindings live in ``vorl/src/bindings/``."""
