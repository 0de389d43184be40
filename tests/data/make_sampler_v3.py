"""Writes sampler_v3.vorl, a sampler file of format version 3, with a build
of vorl from before format version 4 (commit c088109):

    PYTHONPATH=<that checkout> python tests/data/make_sampler_v3.py

The world is test_sampler_file.py's small one with cites timestamped and
writes weighted (small_weighted_world), so that it samples time-bounded seeds by
weight. A version 3 file holds each block's running sums unscaled.
"""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from test_sampler_file import SCHEMA, _small_plan  # noqa: E402
from test_weighted_sampling import small_weighted_world  # noqa: E402

from vorl.src.sampling import _in_memory_sampler_ext as ext  # noqa: E402

sampler = ext.CreateSampler(small_weighted_world(), _small_plan(), False, 0, 3, SCHEMA,
                            edgeset_timestamp_features={"cites": "time"},
                            edgeset_weight_features={"writes": "w"})
sampler.save(str(pathlib.Path(__file__).with_name("sampler_v3.vorl")))
