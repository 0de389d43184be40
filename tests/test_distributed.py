"""The distributed training example, run by torch.distributed.run with two
processes on CPU.

What this file ensures: the example exits cleanly; its loss falls over
three epochs; the two ranks trained together (world size 2) on shards of
the training seeds, each taking as many full batches, that together are
the epoch less than one batch per rank; the sampler file is shared through
a temporary directory that is removed afterwards, or through a file built
beforehand (``--build-only``) that the run loads without rewriting it
(``--prebuilt``).

Skipped without torch and torch_geometric; `make test-torch` runs it.
"""

from __future__ import annotations

import json
import os
import pathlib
import signal
import subprocess
import sys

import pytest

pytest.importorskip("torch_geometric")
if not pytest.importorskip("torch").distributed.is_available():
    pytest.skip("this torch has no torch.distributed", allow_module_level=True)

import vorl  # noqa: E402

EXAMPLE = pathlib.Path(__file__).resolve().parent.parent / "examples" / "distributed_training.py"


def run(args, tmp_path, launcher=("-m", "torch.distributed.run", "--standalone",
                                  "--nproc_per_node=2")):
    """Runs the example; returns its standard output. The example's
    temporary files go to tmp_path / "tmp"."""
    tmp = tmp_path / "tmp"
    tmp.mkdir(exist_ok=True)
    # A session of its own, so that a hung run is killed with its workers.
    with subprocess.Popen([sys.executable, *launcher, str(EXAMPLE), *args], cwd=tmp_path,
                          env=os.environ | {"TMPDIR": str(tmp)}, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, start_new_session=True) as process:
        try:
            out, err = process.communicate(timeout=600)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            out, err = process.communicate()
            pytest.fail(f"no end after 600 s\n{out}\n{err}")
    assert process.returncode == 0, f"{out}\n{err}"
    return out


@pytest.mark.parametrize("sampler_file", ["temporary", "prebuilt"])
def test_two_ranks_train_on_shards_and_lower_the_loss(tmp_path, sampler_file):
    if sampler_file == "prebuilt":
        path = tmp_path / "graph.sampler"
        run(["--small", "--build-only", "--sampler-file", str(path)], tmp_path, launcher=())
        vorl.load_sampler(path, num_threads=0)  # a sound file
        written = path.stat().st_mtime_ns
        out = run(["--small", "--prebuilt", "--sampler-file", str(path)], tmp_path)
        assert path.stat().st_mtime_ns == written
    else:
        out = run(["--small"], tmp_path)
        assert list((tmp_path / "tmp").glob("vorl-ddp-*")) == []

    results = [json.loads(line.removeprefix("result: ")) for line in out.splitlines()
               if line.startswith("result: ")]
    assert len(results) == 1, out  # printed by rank 0 only
    result = results[0]
    assert result["world_size"] == 2
    assert result["last_loss"] < result["first_loss"], out
    # Every rank takes its own shard: sharded loaders hand out full batches
    # that together fill the epoch but for less than one batch per rank; a
    # loader that missed the process group would take every batch itself.
    seeds_per_epoch = result["batches_per_rank"] * 2 * result["batch_size"]
    assert result["train_seeds"] - 2 * result["batch_size"] < seeds_per_epoch \
        <= result["train_seeds"]
