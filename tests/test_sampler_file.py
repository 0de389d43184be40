"""Stored samplers: Sampler.save and vorl.load_sampler.

What this file ensures:
  * a loaded sampler gives, call for call, exactly the results of the
    sampler that was saved (Sample and SampleBatch in both modes, with and
    without time bounds and masks, SubGraph, MultiSubGraphs,
    RandomWalkNegativeSampling, str), on random
    graphs and plans and on a larger temporal / masked graph, with and
    without the load's checks; saving a loaded sampler writes the same bytes;
  * a damaged file raises ValueError naming the file and the fault, never
    crashes: truncation at every section boundary, a flipped byte in every
    section, a wrong version, appended bytes, and unsound contents whose
    checksums are intact (overlapping sections, out-of-range targets, ...);
    a directory, a missing file and an unwritable target raise OSError;
  * saving over a file a loaded sampler has mapped leaves that sampler's
    results unchanged, and a failed save leaves nothing behind;
  * flipping random bytes of a small file raises only ValueError / OSError
    (any single flipped byte always raises ValueError);
  * loads and saves, failed ones included, leave no mapping, descriptor or
    thread behind.
"""

from __future__ import annotations

import gc
import os
import pathlib
import re
import struct
import tempfile

import numpy as np
import pytest
from hypothesis import assume, given
from hypothesis import strategies as st

import vorl
from vorl.src.data.graph_schema import EdgeSetSpec, GraphSchema, NodeSetSpec
from vorl.src.data.in_memory_graph import InMemoryEdgeSet, InMemoryGraph, InMemoryNodeSet
from vorl.src.sampling import _in_memory_sampler_ext as ext
from vorl.src.sampling.sampling_plan import PlanNode, SamplingPlan

from test_fuzz_api import _without_message, execute, snapshot, worlds_with_calls

# ---------------------------------------------------------------------------
# The file layout, as far as the tests need it to damage files on purpose.
# ---------------------------------------------------------------------------

HEADER = struct.Struct("<8sIIQI32sI")  # magic .. table_crc: 64 bytes
RECORD = struct.Struct("<IiBBHIQQ")    # kind .. size: 32 bytes
KIND_NAMES = {1: "metadata", 2: "source_blocks", 3: "target_node_idxs", 4: "timestamps",
              5: "edge_idxs", 6: "cumulative_weights", 7: "kept_weight_blocks",
              8: "kept_weights"}


def _crc32c_table() -> list[int]:
    table = []
    for byte in range(256):
        crc = byte
        for _ in range(8):
            crc = (crc >> 1) ^ (0x82F63B78 if crc & 1 else 0)
        table.append(crc)
    return table


CRC_TABLE = _crc32c_table()


def crc32c(data: bytes) -> int:
    crc = 0xFFFFFFFF
    for byte in data:
        crc = (crc >> 8) ^ CRC_TABLE[(crc ^ byte) & 0xFF]
    return crc ^ 0xFFFFFFFF


class StoredFile:
    """A sampler file's bytes, header and section records, editable; save()
    writes it back with every checksum made right again, so that only the
    damage a test means remains."""

    def __init__(self, data: bytes):
        self.data = bytearray(data)
        fields = HEADER.unpack_from(self.data, 0)
        self.header = list(fields)
        self.records = [list(RECORD.unpack_from(self.data, HEADER.size + i * RECORD.size))
                        for i in range(fields[2])]

    def section(self, kind: str, edgeset: int = -1, reversed_: int = 0) -> int:
        """Position in the table of the section of that kind and index."""
        for i, record in enumerate(self.records):
            if KIND_NAMES[record[0]] == kind and record[1] == edgeset and record[2] == reversed_:
                return i
        raise KeyError(kind)

    def array(self, i: int) -> np.ndarray:
        """Section i's elements, as a writable view into the bytes."""
        offset, size = self.records[i][6], self.records[i][7]
        return np.frombuffer(memoryview(self.data)[offset:offset + size], dtype="<u8")

    def save(self, path: pathlib.Path, fix_section_crcs: bool = True) -> pathlib.Path:
        if fix_section_crcs:
            for record in self.records:
                record[5] = crc32c(bytes(self.data[record[6]:record[6] + record[7]]))
        for i, record in enumerate(self.records):
            RECORD.pack_into(self.data, HEADER.size + i * RECORD.size, *record)
        HEADER.pack_into(self.data, 0, *self.header)
        table_end = HEADER.size + len(self.records) * RECORD.size
        self.header[6] = crc32c(bytes(self.data[:60]) + bytes(self.data[HEADER.size:table_end]))
        HEADER.pack_into(self.data, 0, *self.header)
        path.write_bytes(bytes(self.data))
        return path


# ---------------------------------------------------------------------------
# A small world with every kind of section: cites carries timestamps, the
# masked edge set writes carries edge indexes and weights, writes is walked
# both ways. Author 2's papers weigh 3 and 4e-20, too far apart for running
# sums: its forward block keeps its weights.
# ---------------------------------------------------------------------------

SCHEMA = GraphSchema({"author": NodeSetSpec(), "paper": NodeSetSpec()},
                     {"cites": EdgeSetSpec("paper", "paper"),
                      "writes": EdgeSetSpec("author", "paper")})
CITES = np.array([[0, 0, 1, 2, 3, 4, 5, 5], [1, 2, 2, 3, 4, 0, 4, 1]], np.int64)
WRITES = np.array([[0, 1, 2, 2, 0], [0, 1, 3, 4, 5]], np.int64)
GRAPH = InMemoryGraph(
    {"author": InMemoryNodeSet(3, {}), "paper": InMemoryNodeSet(6, {})},
    {"cites": InMemoryEdgeSet(CITES, {"time": np.array([5, 1, 4, 4, 2, 3, 0, 7], np.int64)}),
     "writes": InMemoryEdgeSet(WRITES, {"w": np.array([1.0, 2.0, 3.0, 4e-20, 5.0])})})


def _small_plan() -> SamplingPlan:
    root = PlanNode("paper")
    root.follow("cites", "paper", 2)
    root.follow("writes", "author", 2, reversed=True).follow("writes", "paper", 1)
    return SamplingPlan(root)


def small_sampler(temporal: bool = True) -> ext.Sampler:
    """With `temporal`, cites has timestamps and the file every section kind;
    such a sampler cannot sample (time-bounded seeds exclude a masked edge
    set), so results are compared on samplers built without them."""
    return ext.CreateSampler(GRAPH, _small_plan(), False, 0, 3, SCHEMA,
                             edgeset_to_mask="writes",
                             edgeset_timestamp_features={"cites": "time"} if temporal else {},
                             edgeset_weight_features={"writes": "w"} if temporal else {})


def small_results(sampler) -> tuple:
    samples = sampler.Sample(np.arange(6, dtype=np.int64))
    return ([snapshot(g) for g in samples], snapshot(sampler.SubGraph([0, 5])),
            sampler.RandomWalkNegativeSampling(np.array([0, 1], np.int64), 0, 3, 2).tolist())


@pytest.fixture(scope="module")
def small_file(tmp_path_factory) -> bytes:
    path = tmp_path_factory.mktemp("stored") / "small.sampler"
    small_sampler().save(path)
    return path.read_bytes()


def load(path, **options):
    return vorl.load_sampler(path, num_threads=options.pop("num_threads", 2), seed=3, **options)


# ---------------------------------------------------------------------------
# Round trips.
# ---------------------------------------------------------------------------

@given(world_calls=worlds_with_calls(), num_threads=st.sampled_from([0, 2]),
       verify=st.booleans())
def test_a_loaded_sampler_repeats_the_saved_ones_results(world_calls, num_threads, verify):
    world, calls = world_calls
    assume(not world.construction_fails)
    original = world.create(num_threads)
    with tempfile.TemporaryDirectory() as directory:
        path = pathlib.Path(directory, "world.sampler")
        original.save(path)
        loaded = ext.Sampler.Load(path, num_threads, world.seed, verify)
        again = pathlib.Path(directory, "again.sampler")
        loaded.save(again)
        assert again.read_bytes() == path.read_bytes()
    assert str(loaded) == str(original)
    for call in calls:
        assert (_without_message(execute(world, loaded, call)) ==
                _without_message(execute(world, original, call)))
        if call[0] == "sample":
            assert batch_outcome(loaded, *call[1:]) == batch_outcome(original, *call[1:])


def batch_outcome(sampler, seeds, times, masks) -> tuple:
    """SampleBatch's results for Sample's arguments, per seed and (when no
    per-seed bound is given) shared, or "error"."""
    arrays = [None if a is None else np.array(a, dtype=np.int64) for a in (seeds, times, masks)]
    outcomes = []
    for shared in ([False, True] if times is None and masks is None else [False]):
        try:
            outcomes.append(batch_snapshot(sampler.SampleBatch(*arrays, shared=shared)))
        except ValueError:
            outcomes.append("error")
    return tuple(outcomes)


def batch_snapshot(batch) -> tuple:
    def listed(arrays):
        return None if arrays is None else {k: v.tolist() for k, v in arrays.items()}

    def offsets(owner):
        return None if owner.seed_offsets is None else owner.seed_offsets.tolist()

    return ({k: (v.node_idxs.tolist(), offsets(v)) for k, v in batch.node_sets.items()},
            {k: (v.adjacency.tolist(), offsets(v)) for k, v in batch.edge_sets.items()},
            listed(batch.num_sampled_nodes), listed(batch.num_sampled_edges))


def _random_world(temporal: bool):
    rng = np.random.default_rng(11)
    sizes = {"item": 300, "user": 200}
    schema = GraphSchema({name: NodeSetSpec() for name in sizes},
                         {"buys": EdgeSetSpec("user", "item"),
                          "follows": EdgeSetSpec("user", "user")})
    edge_sets = {}
    for name, (source, target), count in [("buys", ("user", "item"), 3000),
                                          ("follows", ("user", "user"), 2000)]:
        adjacency = np.stack([rng.integers(0, sizes[source], count),
                              rng.integers(0, sizes[target], count)])
        edge_sets[name] = InMemoryEdgeSet(adjacency, {"t": rng.integers(0, 100, count)})
    graph = InMemoryGraph({name: InMemoryNodeSet(n, {}) for name, n in sizes.items()}, edge_sets)
    root = PlanNode("user")
    root.follow("buys", "item", 5).follow("buys", "user", 3, reversed=True)
    root.follow("follows", "user", 4).follow("follows", "user", 2, reversed=True)
    options = ({"edgeset_timestamp_features": {"buys": "t", "follows": "t"}} if temporal
               else {"edgeset_to_mask": "follows"})
    return graph, SamplingPlan(root), schema, options


@pytest.mark.parametrize("temporal", [False, True], ids=["masked", "temporal"])
@pytest.mark.parametrize("debug_sampling", [False, True])
def test_round_trip_on_a_larger_graph(tmp_path, temporal, debug_sampling):
    graph, plan, schema, options = _random_world(temporal)
    original = ext.CreateSampler(graph, plan, debug_sampling, 2, 42, schema, **options)
    path = tmp_path / "graph.sampler"
    original.save(str(path))
    loaded = [vorl.load_sampler(path, num_threads=n, seed=42, verify=verify)
              for n, verify in [(2, True), (0, False)]]
    seeds = np.arange(0, 200, 3, dtype=np.int64)
    extra = ({"seed_timestamps": np.arange(len(seeds), dtype=np.int64) + 40} if temporal else
             {"masked_edge_idxs": np.arange(len(seeds), dtype=np.int64) * 7})

    def results(sampler) -> list:
        out = [[snapshot(g) for g in sampler.Sample(seeds, **extra)],
               batch_snapshot(sampler.SampleBatch(seeds, **extra))]
        if not temporal:
            out += [[snapshot(g) for g in sampler.Sample(seeds)],
                    batch_snapshot(sampler.SampleBatch(seeds, shared=True)),
                    snapshot(sampler.SubGraph(list(range(10)))),
                    [snapshot(g) for g in sampler.MultiSubGraphs([1, 5, 9])]]
        out.append(sampler.RandomWalkNegativeSampling(seeds, 1, 4, 3).tolist())
        return out

    expected = results(original)
    for sampler in loaded:
        assert results(sampler) == expected


def test_an_index_larger_than_a_write_piece_round_trips(tmp_path):
    # Built indexes hold 32-bit entries that the file stores 64 bits wide,
    # widened a write piece (2^20 entries) at a time: 1.5M edges span two.
    rng = np.random.default_rng(5)
    num_nodes, num_edges = 100_000, 1_500_000
    schema = GraphSchema({"node": NodeSetSpec()}, {"link": EdgeSetSpec("node", "node")})
    graph = InMemoryGraph({"node": InMemoryNodeSet(num_nodes, {})},
                          {"link": InMemoryEdgeSet(rng.integers(0, num_nodes, (2, num_edges)))})
    root = PlanNode("node")
    root.follow("link", "node", 4).follow("link", "node", 3, reversed=True)
    original = ext.CreateSampler(graph, SamplingPlan(root), False, 2, 3, schema)
    original.save(str(tmp_path / "big.sampler"))
    loaded = vorl.load_sampler(tmp_path / "big.sampler", num_threads=2, seed=3)
    assert str(loaded) == str(original)
    seeds = rng.integers(0, num_nodes, 3000)
    assert (batch_snapshot(loaded.SampleBatch(seeds)) ==
            batch_snapshot(original.SampleBatch(seeds)))


BAD_CALLS = [
    ("seed out of range", False, lambda s: s.Sample([0, 10**6])),
    ("times without timestamps", False, lambda s: s.Sample([0], seed_timestamps=[3])),
    ("masked edge out of range", False, lambda s: s.Sample([0], masked_edge_idxs=[2000])),
    ("unknown edge set", False, lambda s: s.EdgesetNameToEdgesetIdx("follow")),
    ("no times for a temporal sampler", True, lambda s: s.Sample([0])),
    ("mask on a temporal sampler", True,
     lambda s: s.Sample([0], seed_timestamps=[3], masked_edge_idxs=[1])),
]


@pytest.mark.parametrize("temporal, call", [case[1:] for case in BAD_CALLS],
                         ids=[case[0] for case in BAD_CALLS])
def test_a_loaded_sampler_checks_calls_as_the_created_one(tmp_path, temporal, call):
    graph, plan, schema, options = _random_world(temporal)
    created = vorl.create_sampler(graph, plan, schema, num_threads=0, seed=1, **options)
    created.save(tmp_path / "checked.sampler")
    loaded = vorl.load_sampler(tmp_path / "checked.sampler", num_threads=0, seed=1)
    assert repr(loaded) == repr(created)
    errors = []
    for sampler in (created, loaded):
        with pytest.raises((TypeError, ValueError)) as error:
            call(sampler)
        errors.append((error.type, str(error.value)))
    assert errors[0] == errors[1]


# ---------------------------------------------------------------------------
# Damaged files.
# ---------------------------------------------------------------------------

def _expect_fault(path: pathlib.Path, message: str, **options) -> None:
    with pytest.raises(ValueError) as error:
        load(path, **options)
    assert str(error.value).startswith(f"{path}: "), str(error.value)
    assert message in str(error.value)


def test_truncation_at_every_section_boundary_is_reported(tmp_path, small_file):
    stored = StoredFile(small_file)
    boundaries = {0, 1, 7, HEADER.size, HEADER.size + len(stored.records) * RECORD.size}
    for record in stored.records:
        boundaries |= {record[6], record[6] + record[7]}
    boundaries.discard(len(small_file))
    for cut in sorted(boundaries):
        path = tmp_path / f"cut{cut}.sampler"
        path.write_bytes(small_file[:cut])
        _expect_fault(path, "truncated: the file has ")


def test_a_flipped_byte_in_every_section_is_reported(tmp_path, small_file):
    stored = StoredFile(small_file)
    regions = [("magic", 3, "not a vorl sampler file"),
               ("version", 9, "sampler file format version"),
               ("header", 40, "the header or the section table fails its checksum"),
               ("table", HEADER.size + RECORD.size + 17,
                "the header or the section table fails its checksum")]
    for i, record in enumerate(stored.records):
        if record[7]:
            regions.append((f"section {i}", record[6] + record[7] // 2,
                            f"section {i} ({KIND_NAMES[record[0]]}) fails its checksum"
                            if i else "the metadata section fails its checksum"))
    for name, position, message in regions:
        damaged = bytearray(small_file)
        damaged[position] ^= 0x10
        path = tmp_path / f"{name}.sampler"
        path.write_bytes(bytes(damaged))
        _expect_fault(path, message)


def _set(field: int, value):
    def damage(stored: StoredFile) -> None:
        stored.header[field] = value
    return damage


def _set_record(kind: str, field: int, value, edgeset: int = 0):
    def damage(stored: StoredFile) -> None:
        stored.records[stored.section(kind, edgeset)][field] = value
    return damage


def _set_element(kind: str, position: int, value, edgeset: int = 0, reversed_: int = 0):
    def damage(stored: StoredFile) -> None:
        stored.array(stored.section(kind, edgeset, reversed_))[position] = value
    return damage


def _overlap(stored: StoredFile) -> None:
    stored.records[2][6] = stored.records[1][6]


def _misalign(stored: StoredFile) -> None:
    stored.records[1][6] += 8


def _past_the_end(stored: StoredFile) -> None:
    stored.records[-1][7] += 64


def _metadata_offsets(stored: StoredFile) -> tuple[list[int], int]:
    """Where, in the file, each edge set's edge count and the four flags
    (debug_sampling, has_temporal_edgesets, with_replacement, multi_visit)
    are: past the node sets (name, u64 size), the edge sets (name, two i32
    node sets, u64 edge count, u8 timestamps flag) and the i32 masked edge
    set."""
    offset = stored.records[0][6]

    def entries(tail: int) -> list[int]:
        """Skips a counted list of (name, `tail` bytes); where each tail is."""
        nonlocal offset
        (count,) = struct.unpack_from("<I", stored.data, offset)
        offset += 4
        tails = []
        for _ in range(count):
            (length,) = struct.unpack_from("<I", stored.data, offset)
            tails.append(offset + 4 + length)
            offset += 4 + length + tail
        return tails

    entries(8)
    edge_counts = [tail + 8 for tail in entries(17)]
    return edge_counts, offset + 4


def _metadata_flag(stored: StoredFile) -> None:
    stored.data[_metadata_offsets(stored)[1] + 2] = 2  # with_replacement


def _metadata_edge_count(stored: StoredFile) -> None:
    cites = _metadata_offsets(stored)[0][0]
    struct.pack_into("<Q", stored.data, cites, 9)


UNSOUND = [
    ("wrong version", _set(1, 5),
     "written in sampler file format version 5, but this build of vorl reads versions 1 to 4"),
    ("bigger file size", _set(3, 1 << 40), "truncated: the file has "),
    ("overlapping sections", _overlap, "section offsets must increase"),
    ("misaligned section", _misalign, "section offsets must increase"),
    ("section past the end", _past_the_end, "past the end of the file"),
    ("unknown kind", _set_record("timestamps", 0, 9), "has the unknown kind 9"),
    ("narrow elements", _set_record("target_node_idxs", 3, 4),
     "section 2 (target_node_idxs) has elements of 4 bytes; this build of vorl reads 8-byte"),
    ("direction not walked", _set_record("timestamps", 2, 1),
     "is an index of edge set 'cites' in a direction the plan does not walk"),
    ("target out of range", _set_element("target_node_idxs", 3, 999),
     "the index of edge set 'cites' (forward) is unsound: target_node_idxs[3] = 999 is out of "
     "range: the target node set has 6 nodes"),
    ("blocks decrease", _set_element("source_blocks", 2, 0),
     "the index of edge set 'cites' (forward) is unsound: source_blocks[2] = 0 is smaller than "
     "source_blocks[1] = 2"),
    ("blocks end early", _set_element("source_blocks", 6, 7),
     "the index of edge set 'cites' (forward) has 8 target_node_idxs, but its source_blocks "
     "end at 7"),
    ("times out of order", _set_element("timestamps", 0, 2**62),
     "the index of edge set 'cites' (forward) is unsound: block entries are out of order at "
     "target_node_idxs[1]"),
    # Author 0 wrote papers 0 and 5 (weights 1 and 5, scaled by 1/4): running
    # sums 0.25, 1.5.
    ("weights decrease",
     _set_element("cumulative_weights", 1, np.float64(0.125).view(np.uint64), edgeset=1),
     "the index of edge set 'writes' (forward) is unsound: cumulative_weights[1] = 0.125 does "
     "not continue its block's running sum of finite, non-negative weights (0.25 before it)"),
    ("weight not a number",
     _set_element("cumulative_weights", 0, np.float64(np.nan).view(np.uint64), edgeset=1,
                  reversed_=1),
     "the index of edge set 'writes' (reversed) is unsound: cumulative_weights[0] = nan"),
    ("weights of another edge set", _set_record("cumulative_weights", 1, 0, edgeset=1),
     "the index of edge set 'cites' (forward) has timestamps, edge_idxs or cumulative_weights "
     "for a different number of edges than its target_node_idxs"),
    ("kept weights of the other direction", _set_record("kept_weights", 2, 1, edgeset=1),
     "the index of edge set 'writes' (forward) has kept_weight_blocks or kept_weights without "
     "the other or without cumulative_weights"),
    ("edge index out of range", _set_element("edge_idxs", 0, 5, edgeset=1, reversed_=1),
     "the index of edge set 'writes' (reversed) is unsound: edge_idxs[0] = 5 is out of range"),
    ("metadata flag", _metadata_flag,
     "the metadata section is malformed: with_replacement is 2, not 0 or 1"),
    ("edge count", _metadata_edge_count,
     "the index of edge set 'cites' (forward) has 8 target_node_idxs, but the edge set has 9 "
     "edges"),
]


# Author 2's forward block keeps its weights, 3 and 4e-20, from position 0 of
# kept_weights: (node, start) = (2, 0).
UNSOUND += [(f"kept weights: {fault}", _set_element(kind, position, value, edgeset=1),
             f"'writes' (forward) is unsound: {fault}")
            for kind, position, value, fault in [
                ("kept_weight_blocks", 0, 3, "kept_weight_blocks[0] names node 3, which is not "
                 "a source node after the one before it"),
                ("kept_weight_blocks", 1, 1, "kept_weight_blocks[0] starts at 1 instead of 0, "
                 "where the blocks before it end"),
                ("kept_weight_blocks", 0, 1, "kept_weights has 2 weights, but its blocks have 1"),
                ("kept_weights", 1, np.float64(-1.0).view(np.uint64),
                 "kept_weights[1] = -1 is not a finite, non-negative weight")]]


@pytest.mark.parametrize("damage, message", [case[1:] for case in UNSOUND],
                         ids=[case[0] for case in UNSOUND])
def test_unsound_contents_with_intact_checksums_are_reported(tmp_path, small_file, damage,
                                                             message):
    stored = StoredFile(small_file)
    damage(stored)
    _expect_fault(stored.save(tmp_path / "unsound.sampler"), message)


def test_verify_false_skips_only_the_index_scan(tmp_path, small_file):
    stored = StoredFile(small_file)
    _set_element("target_node_idxs", 3, 999)(stored)
    unsound = stored.save(tmp_path / "unsound.sampler", fix_section_crcs=False)
    _expect_fault(unsound, "section 2 (target_node_idxs) fails its checksum")
    load(unsound, verify=False)  # not looked at, by request
    stored = StoredFile(small_file)
    _metadata_flag(stored)
    _expect_fault(stored.save(tmp_path / "flag.sampler"), "with_replacement is 2", verify=False)


@pytest.mark.parametrize("contents, message", [
    (b"", "truncated: the file has 0 bytes, fewer than the 64-byte header"),
    (b"VORLS", "truncated: the file has 5 bytes, fewer than the 64-byte header"),
    (b"not a sampler, just text\n" * 4,
     'not a vorl sampler file: it does not begin with "VORLSMPL"'),
    (np.arange(100).tobytes(), "not a vorl sampler file"),
], ids=["empty", "magic only", "text", "array"])
def test_files_of_other_kinds_are_reported(tmp_path, contents, message):
    path = tmp_path / "other.sampler"
    path.write_bytes(contents)
    _expect_fault(path, message)


def test_appended_bytes_are_reported(tmp_path, small_file):
    path = tmp_path / "longer.sampler"
    path.write_bytes(small_file + b"\0")
    _expect_fault(path, "bytes were appended or the header is damaged")


@pytest.mark.parametrize("make, error", [
    (lambda d: d, IsADirectoryError),
    (lambda d: d / "missing.sampler", FileNotFoundError),
], ids=["directory", "missing"])
def test_paths_that_are_not_files_raise_os_errors(tmp_path, make, error):
    path = make(tmp_path)
    with pytest.raises(error, match=re.escape(str(path))):
        load(path)


@pytest.mark.parametrize("args, error, message", [
    ((None, 1, 0), TypeError, "path must be a str, bytes or os.PathLike object, not NoneType"),
    (("a\0b", 1, 0), ValueError, "holds a NUL byte"),
    (("x.sampler", 2**31, 0), ValueError, "num_threads = 2147483648 does not fit a 32-bit"),
], ids=["no path", "NUL in the path", "too many threads"])
def test_load_arguments_are_checked(args, error, message):
    with pytest.raises(error, match=message):
        ext.Sampler.Load(*args)


# ---------------------------------------------------------------------------
# Saving.
# ---------------------------------------------------------------------------

def test_saving_over_a_mapped_file_leaves_its_sampler_unchanged(tmp_path):
    path = tmp_path / "shared.sampler"
    small_sampler(temporal=False).save(path)
    mapped = load(path, num_threads=0)
    twin = small_sampler(temporal=False)
    graph, plan, schema, options = _random_world(temporal=False)
    ext.CreateSampler(graph, plan, False, 0, 1, schema, **options).save(path)
    assert small_results(mapped) == small_results(twin)
    assert "user" in str(load(path))  # the name now holds the other sampler


@pytest.mark.parametrize("make, error", [
    (lambda d: d / "missing" / "x.sampler", FileNotFoundError),
    (lambda d: d, IsADirectoryError),
], ids=["missing directory", "a directory"])
def test_a_failed_save_raises_and_leaves_nothing(tmp_path, make, error):
    target = make(tmp_path)
    before = sorted(tmp_path.parent.iterdir()), sorted(tmp_path.iterdir())
    with pytest.raises(error):
        small_sampler().save(target)
    assert (sorted(tmp_path.parent.iterdir()), sorted(tmp_path.iterdir())) == before


def test_saving_replaces_the_file_and_leaves_no_temporary_one(tmp_path):
    path = tmp_path / "s.sampler"
    path.write_text("old")
    small_sampler(temporal=False).save(path)
    assert [p.name for p in tmp_path.iterdir()] == ["s.sampler"]
    assert small_results(load(path)) == small_results(small_sampler(temporal=False))


# ---------------------------------------------------------------------------
# Random damage.
# ---------------------------------------------------------------------------

SMALL_FILE_BYTES: list[bytes] = []


def _small_file_bytes() -> bytes:
    if not SMALL_FILE_BYTES:
        with tempfile.TemporaryDirectory() as directory:
            path = pathlib.Path(directory, "small.sampler")
            small_sampler().save(path)
            SMALL_FILE_BYTES.append(path.read_bytes())
    return SMALL_FILE_BYTES[0]


@given(data=st.data())
def test_random_byte_flips_never_crash(data):
    original = _small_file_bytes()
    damaged = bytearray(original)
    flips = data.draw(st.lists(st.tuples(st.integers(0, len(original) - 1),
                                         st.integers(1, 255)), min_size=1, max_size=4))
    for position, mask in flips:
        damaged[position] ^= mask
    with tempfile.TemporaryDirectory() as directory:
        path = pathlib.Path(directory, "damaged.sampler")
        path.write_bytes(bytes(damaged))
        try:
            sampler = load(path)
        except (ValueError, OSError):
            return
    assert len({position for position, _ in flips}) > 1 or damaged == original, \
        "a single flipped byte went unnoticed"
    try:
        small_results(sampler)
    except ValueError:
        pass


def test_loads_and_saves_leave_no_mapping_descriptor_or_thread_behind(tmp_path, small_file):
    good = tmp_path / "good.sampler"
    good.write_bytes(small_file)
    stored = StoredFile(small_file)
    _set_element("target_node_idxs", 3, 999)(stored)
    bad = stored.save(tmp_path / "bad.sampler")

    def held() -> tuple:
        return (len(os.listdir("/proc/self/fd")), len(os.listdir("/proc/self/task")),
                open("/proc/self/maps").read().count(str(tmp_path)))

    before = held()
    for _ in range(20):
        sampler = load(good)
        sampler.save(tmp_path / "copy.sampler")
        with pytest.raises(ValueError):
            load(bad)
        with pytest.raises(OSError):
            sampler.save(tmp_path / "missing" / "x.sampler")
        del sampler
    gc.collect()
    assert held() == before
