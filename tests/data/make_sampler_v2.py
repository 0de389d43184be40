"""Writes sampler_v2.vorl, a sampler file of format version 2, with a build
of vorl from before format version 3 (commit 4cb638a):

    PYTHONPATH=<that checkout> python tests/data/make_sampler_v2.py

The world is test_sampler_file.py's small one with cites timestamped and
edge indexes carried, unmasked, so that it samples time-bounded seeds.
"""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from test_sampler_file import GRAPH, SCHEMA, _small_plan  # noqa: E402

from vorl.src.sampling import _in_memory_sampler_ext as ext  # noqa: E402

sampler = ext.CreateSampler(GRAPH, _small_plan(), False, 0, 3, SCHEMA,
                            edgeset_timestamp_features={"cites": "time"}, edge_idxs=True)
sampler.save(str(pathlib.Path(__file__).with_name("sampler_v2.vorl")))
