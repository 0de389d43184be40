"""Writes sampler_v1.vorl, a sampler file of format version 1, with a build
of vorl from before format version 2 (commit 623b6de):

    PYTHONPATH=<that checkout> python tests/data/make_sampler_v1.py

The world is test_sampler_file.py's small one (cites timestamped is left
out: version 1 could not store a sampler both masked and temporal that
samples), masked on writes, so that the file carries an edge_idxs section.
"""

import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
from test_sampler_file import GRAPH, SCHEMA, _small_plan  # noqa: E402

from vorl.src.sampling import _in_memory_sampler_ext as ext  # noqa: E402

sampler = ext.CreateSampler(GRAPH, _small_plan(), False, 0, 3, SCHEMA, edgeset_to_mask="writes")
sampler.save(str(pathlib.Path(__file__).with_name("sampler_v1.vorl")))
