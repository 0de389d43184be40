"""Sampler files changed under a loaded sampler, files that are not regular,
and crafted files whose checksums are intact.

What this file ensures:
  * a loaded sampler whose file is changed in place (copied over, truncated,
    rewritten with the same size, appended to) raises ValueError naming the
    file and what changed on every later call, before reading the file, and
    never samples the other bytes or dies of SIGBUS; one whose file is
    replaced by a rename keeps sampling the graph it loaded;
  * a FIFO or a device is refused with OSError before it is opened (a FIFO
    would block the open forever);
  * a file whose edge sets name a node set outside the node set table, or
    whose names are not UTF-8, is refused with ValueError naming the file
    and the fault, never a crash or a UnicodeDecodeError.
Each case runs in a forked child, so that a crash or a hang fails only its
own test.
"""

from __future__ import annotations

import os
import shutil
import struct

import numpy as np
import pytest

import vorl

from test_fork import in_child
from test_sampler_file import StoredFile, _metadata_offsets, _random_world, small_sampler
from vorl.src.sampling import _in_memory_sampler_ext as ext

SEEDS = np.array([0, 3, 5], dtype=np.int64)


def _calls():
    """Every call that reads a loaded sampler's indexes."""
    return [
        ("Sample", lambda s, tmp: s.Sample(SEEDS)),
        ("SampleBatch", lambda s, tmp: s.SampleBatch(SEEDS)),
        ("shared SampleBatch", lambda s, tmp: s.SampleBatch(SEEDS, shared=True)),
        ("SubGraph", lambda s, tmp: s.SubGraph([0, 1])),
        ("MultiSubGraphs", lambda s, tmp: s.MultiSubGraphs([0, 1])),
        ("RandomWalkNegativeSampling", lambda s, tmp: s.RandomWalkNegativeSampling(SEEDS, 0, 3, 2)),
        ("save", lambda s, tmp: s.save(tmp / "copy.sampler")),
    ]


def _copy_over(path, other):
    shutil.copyfile(other, path)  # as cp does: same file, truncated and rewritten


def _truncate(path, other):
    os.truncate(path, os.path.getsize(path) // 2)


def _rewrite_same_size(path, other):
    data = path.read_bytes()
    with open(path, "r+b") as file:
        file.write(data)
    stat = os.stat(path)
    os.utime(path, ns=(stat.st_atime_ns, stat.st_mtime_ns + 1_000_000_000))


def _append(path, other):
    with open(path, "ab") as file:
        file.write(b"\0" * 64)


CHANGES = [("copied over", _copy_over, "(it grew from "),
           ("truncated", _truncate, "(it was truncated from "),
           ("rewritten in place", _rewrite_same_size, "(it was rewritten in place)"),
           ("appended to", _append, "(it grew from ")]


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """A small sampler's file, and a larger one of another graph."""
    directory = tmp_path_factory.mktemp("hazards")
    small_sampler(temporal=False).save(directory / "small.sampler")
    graph, plan, schema, options = _random_world(temporal=False)
    ext.CreateSampler(graph, plan, False, 0, 1, schema, **options).save(
        directory / "other.sampler")
    return directory / "small.sampler", directory / "other.sampler"


@pytest.mark.parametrize("call", [c[1] for c in _calls()], ids=[c[0] for c in _calls()])
@pytest.mark.parametrize("change, what", [c[1:] for c in CHANGES], ids=[c[0] for c in CHANGES])
def test_a_file_changed_in_place_is_refused_on_every_call(tmp_path, files, change, what, call):
    path = tmp_path / "loaded.sampler"
    shutil.copyfile(files[0], path)

    def child():
        sampler = vorl.load_sampler(path, num_threads=2, seed=3)
        call(sampler, tmp_path)  # works while the file is as it was loaded
        change(path, files[1])
        messages = []
        for _ in range(2):  # and stays refused
            try:
                call(sampler, tmp_path)
            except ValueError as error:
                messages.append(str(error))
        return messages

    messages = in_child(child, tmp_path / "result")
    assert len(messages) == 2
    for message in messages:
        assert message.startswith(f"{path}: the sampler file changed after it was loaded {what}")
        assert "load it again with vorl.load_sampler" in message
        assert "write the new one elsewhere and rename it over the old one" in message


def test_a_file_renamed_over_leaves_the_loaded_sampler_sampling_its_graph(tmp_path, files):
    path = tmp_path / "loaded.sampler"
    shutil.copyfile(files[0], path)
    sampler = vorl.load_sampler(path, num_threads=2, seed=3)
    twin = vorl.load_sampler(files[0], num_threads=2, seed=3)
    replacement = tmp_path / "new.sampler"
    shutil.copyfile(files[1], replacement)
    os.replace(replacement, path)
    for name, call in _calls():
        if name != "save":
            result, expected = call(sampler, tmp_path), call(twin, tmp_path)
            assert repr(result) == repr(expected), name


@pytest.mark.parametrize("make, kind", [
    (lambda p: os.mkfifo(p) or p, "a FIFO"),
    (lambda p: "/dev/null", "a character device"),
], ids=["fifo", "device"])
def test_files_that_are_not_regular_are_refused_before_they_are_opened(tmp_path, make, kind):
    path = make(tmp_path / "pipe.sampler")

    def child():
        try:
            vorl.load_sampler(path)
        except OSError as error:
            return type(error), str(error)
        return None

    error_type, message = in_child(child, tmp_path / "result")
    assert error_type is OSError
    assert message.endswith(f"{path}: cannot map: {kind}, not a regular file")


def _edge_set_ends(stored: StoredFile) -> list[int]:
    """Where each edge set's source node set (an i32, then its target's) is."""
    return [count - 8 for count in _metadata_offsets(stored)[0]]


def _set_end(edgeset: int, side: int, value: int):
    def damage(stored: StoredFile) -> None:
        struct.pack_into("<i", stored.data, _edge_set_ends(stored)[edgeset] + 4 * side, value)
    return damage


def _last_name_byte(after_table: int):
    """Sets to 0xFF the last byte of the last name of the node set table
    (after_table 0) or of the edge set table (1), which keeps names sorted."""
    def damage(stored: StoredFile) -> None:
        node_set_end = _edge_set_ends(stored)[0] - len("cites") - 8
        position = node_set_end - 9 if after_table == 0 else _edge_set_ends(stored)[-1] - 1
        stored.data[position] = 0xFF
    return damage


CRAFTED = [
    ("walked edge set from node set -1", _set_end(0, 0, -1),
     "edge set 'cites' source node set -1 is out of range: there are 2"),
    ("walked edge set to node set 2", _set_end(1, 1, 2),
     "edge set 'writes' target node set 2 is out of range: there are 2"),
    ("node set far below the table", _set_end(1, 0, -(2**31)),
     "edge set 'writes' source node set -2147483648 is out of range: there are 2"),
    ("node set name not UTF-8", _last_name_byte(0),
     'the node set name "pape\\xff" is not valid UTF-8'),
    ("edge set name not UTF-8", _last_name_byte(1),
     'the edge set name "write\\xff" is not valid UTF-8'),
]


@pytest.mark.parametrize("damage, message", [c[1:] for c in CRAFTED],
                         ids=[c[0] for c in CRAFTED])
def test_crafted_files_with_intact_checksums_are_refused(tmp_path, files, damage, message):
    stored = StoredFile(files[0].read_bytes())
    damage(stored)
    path = stored.save(tmp_path / "crafted.sampler")

    def child():
        try:
            vorl.load_sampler(path, num_threads=2)
        except Exception as error:  # noqa: BLE001 - the type is the point
            return type(error), str(error)
        return None

    assert in_child(child, tmp_path / "result") == (
        ValueError, f"{path}: the metadata section is malformed: {message}")
