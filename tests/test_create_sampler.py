"""Sampler construction from Python objects: the schema, plan and graph readers,
argument conversion, the sampler's text and its edge set lookup.

Error cases are tables of (mutation of a valid input, exception, exact
message). A mutation is one Python statement run against the names `graph`,
`plan`, `schema` and `kwargs` of a fresh fixture, so each row reads as the
one thing that is wrong with the input.
"""

import dataclasses
import gc
import types

import numpy as np
import pytest

from vorl import (CreateSampler, EdgeSetSpec, FeatureFormat, FeatureSpec, GraphSchema,
                  InMemoryEdgeSet, InMemoryGraph, InMemoryNodeSet, NodeSetSpec, PlanEdge, PlanNode,
                  SamplingPlan)
from vorl.src.sampling._in_memory_sampler_ext import Sampler


def without(obj, name):
    """A stand-in for `obj` with every attribute but `name`."""
    if dataclasses.is_dataclass(obj):
        names = [field.name for field in dataclasses.fields(obj)]
    else:
        names = type(obj).__slots__
    return types.SimpleNamespace(**{n: getattr(obj, n) for n in names if n != name})


class IntSubclass(int):
    pass


class ListSubclass(list):
    pass


class StrSubclass(str):
    pass


class OddText(int):
    """An int whose type's module name holds a NUL and a lone surrogate, and
    whose str() holds a NUL: text that a C string would cut short, or that
    has no UTF-8 form."""

    __module__ = "host\x00\udc80"

    def __str__(self):
        return f"int\x00{int(self)}"


class RaisingNodeset:
    """A plan node whose `nodeset` property raises."""

    children = []

    @property
    def nodeset(self):
        raise RuntimeError("boom")


def make_inputs():
    """author (3 nodes) -writes-> paper (4 nodes) -cites-> paper; `likes` is in
    the schema and the graph but not in the plan. Indexes: author 0, paper 1;
    cites 0, likes 1, writes 2."""
    schema = GraphSchema(
        node_sets={
            "paper": NodeSetSpec({"year": FeatureSpec(FeatureFormat.INTEGER_64, (None, 3))}),
            "author": NodeSetSpec({}),
        },
        edge_sets={
            "writes": EdgeSetSpec("author", "paper"),
            "cites": EdgeSetSpec("paper", "paper", {"ts": FeatureSpec(FeatureFormat.INTEGER_64)}),
            "likes": EdgeSetSpec("author", "paper"),
        },
    )
    graph = InMemoryGraph(
        {"author": InMemoryNodeSet(3, {}), "paper": InMemoryNodeSet(4, {})},
        {
            "writes": InMemoryEdgeSet(np.array([[0, 1, 2], [0, 1, 3]], dtype=np.int64)),
            "cites": InMemoryEdgeSet(np.array([[0, 1, 2], [1, 2, 3]], dtype=np.int64),
                                     {"ts": np.array([10, 20, 30], dtype=np.int64)}),
            "likes": InMemoryEdgeSet(np.array([[0], [0]], dtype=np.int64)),
        },
    )
    root = PlanNode("author")
    root.follow("writes", "paper", 2).follow("cites", "paper", -1)
    return types.SimpleNamespace(graph=graph, plan=SamplingPlan(root), schema=schema, kwargs={})


def create(inputs):
    return CreateSampler(inputs.graph, inputs.plan, False, 0, 0, inputs.schema, **inputs.kwargs)


def create_mutated(mutation):
    inputs = make_inputs()
    exec(mutation, {"np": np, "types": types, "without": without, "PlanNode": PlanNode, "PlanEdge": PlanEdge,
                    "IntSubclass": IntSubclass, "ListSubclass": ListSubclass,
                    "StrSubclass": StrSubclass, "RaisingNodeset": RaisingNodeset,
                    "OddText": OddText, "FeatureSpec": FeatureSpec, "FeatureFormat": FeatureFormat,
                    "NodeSetSpec": NodeSetSpec, "EdgeSetSpec": EdgeSetSpec},
         vars(inputs))
    return create(inputs)


FIXTURE_PLAN_TEXT = """SamplingPlan(root=
Node(nodeset_idx=0, children=[
  Edge(edgeset_idx=2, reversed=0, hop_width=2, node=
    Node(nodeset_idx=1, children=[
      Edge(edgeset_idx=0, reversed=0, hop_width=-1, node=
        Node(nodeset_idx=1, children=[]))
    ]))
]),
  with_replacement=0
)"""

YEAR = "schema.node_sets['paper'].features['year']"

SCHEMA_ERRORS = [
    ("schema = without(schema, 'node_sets')", "Cannot find attribute node_sets"),
    ("schema = None", "Cannot find attribute node_sets"),
    ("schema.node_sets = list(schema.node_sets)", "node_sets is not of type nb::dict"),
    # Both dicts are checked before any node set is read.
    ("schema.node_sets['author'] = object(); schema = without(schema, 'edge_sets')",
     "Cannot find attribute edge_sets"),
    ("schema.edge_sets = None", "edge_sets is not of type nb::dict"),
    ("schema.node_sets['author'] = object()", "Cannot find attribute features"),
    ("schema.node_sets['author'].features = []", "features is not of type nb::dict"),
    ("schema.edge_sets['writes'] = without(schema.edge_sets['writes'], 'source')",
     "Cannot find attribute source"),
    ("schema.edge_sets['writes'].source = b'author'", "source is not of type std::string"),
    ("schema.edge_sets['writes'] = without(schema.edge_sets['writes'], 'target')",
     "Cannot find attribute target"),
    ("schema.edge_sets['writes'].target = None", "target is not of type std::string"),
    ("schema.edge_sets['writes'] = without(schema.edge_sets['writes'], 'features')",
     "Cannot find attribute features"),
    ("schema.edge_sets['writes'].source = 'nope'", "Source nodeset 'nope' not found in node_sets."),
    ("schema.edge_sets['writes'].target = 'Paper'", "Target nodeset 'Paper' not found in node_sets."),
    # The features dict is checked before the names are resolved ...
    ("schema.edge_sets['writes'].source = 'nope'; schema.edge_sets['writes'].features = ()",
     "features is not of type nb::dict"),
    # ... and the names before the features are read.
    ("schema.edge_sets['writes'].source = 'nope';"
     "schema.edge_sets['writes'].features = {'f': object()}",
     "Source nodeset 'nope' not found in node_sets."),
    # Format comes before shape.
    (f"{YEAR} = types.SimpleNamespace(shape=[3])",
     "Cannot find attribute format"),
    (f"{YEAR}.format = object()", "Cannot find attribute value"),
    (f"{YEAR}.format = types.SimpleNamespace(value=3)",
     "value is not of type std::string"),
    (f"{YEAR}.format = types.SimpleNamespace(value='INT32')",
     "Unknown FeatureFormat: INT32"),
    (f"{YEAR}.format = types.SimpleNamespace(value='integer_32')",
     "Unknown FeatureFormat: integer_32"),
    (f"{YEAR} = types.SimpleNamespace(format=FeatureFormat.BOOL)",
     "Cannot find attribute shape"),
    (f"{YEAR}.shape = [3]", "Invalid shape type for feature 'year'"),
    (f"{YEAR}.shape = (3.0,)", "Invalid shape dimension type for feature 'year'"),
    (f"{YEAR}.shape = (None, '3')", "Invalid shape dimension type for feature 'year'"),
]


@pytest.mark.parametrize("mutation,message", SCHEMA_ERRORS)
def test_schema_reader_errors(mutation, message):
    with pytest.raises(ValueError) as error:
        create_mutated(mutation)
    assert str(error.value) == message


@pytest.mark.parametrize("mutation", [
    f"{YEAR}.shape = ()",
    f"{YEAR}.shape = None",
    f"{YEAR}.shape = (True, IntSubclass(4))",
    f"{YEAR}.is_creation_time = 1; {YEAR}.is_timeseries = 'yes'; {YEAR}.group = 3",
    f"{YEAR}.group = StrSubclass('g')",
    f"{YEAR}.format = types.SimpleNamespace(value=StrSubclass('BYTES'))",
    "schema.node_sets['paper'].features = {}",
])
def test_schema_reader_accepts(mutation):
    create_mutated(mutation)


@pytest.mark.parametrize("mutation, error, message", [
    ("schema.node_sets[3] = NodeSetSpec({})", TypeError, "node_sets keys must be str, not int"),
    ("schema.edge_sets['writes'].features = {b'f': FeatureSpec(FeatureFormat.BOOL)}",
     TypeError, "features keys must be str, not bytes"),
    (f"{YEAR}.shape = (2**31,)", ValueError,
     "Shape dimension 2147483648 of feature 'year' is outside the int32 range"),
    # Messages arrive whole, past a NUL; unencodable characters are escaped.
    ("schema.node_sets[OddText(3)] = NodeSetSpec({})", TypeError,
     "node_sets keys must be str, not host\x00\\udc80.OddText"),
    (f"{YEAR}.shape = (OddText(2**31),)", ValueError,
     "Shape dimension int\x002147483648 of feature 'year' is outside the int32 range"),
])
def test_schema_values_that_cannot_be_converted_raise(mutation, error, message):
    with pytest.raises(error) as raised:
        create_mutated(mutation)
    assert str(raised.value) == message


def test_schema_numbers_names_in_byte_order():
    inputs = make_inputs()
    inputs.schema.node_sets = {n: NodeSetSpec({}) for n in ["paper", "author", "Field", "pa"]}
    inputs.schema.edge_sets = {n: EdgeSetSpec("paper", "paper") for n in ["c", "ba", "b"]}
    inputs.graph.node_sets = {n: InMemoryNodeSet(1, {}) for n in inputs.schema.node_sets}
    empty = np.zeros((2, 0), dtype=np.int64)
    inputs.graph.edge_sets = {n: InMemoryEdgeSet(empty) for n in inputs.schema.edge_sets}
    inputs.plan = SamplingPlan(PlanNode("paper"))
    text = str(create(inputs))
    assert "nodeset_index={Field: 0, author: 1, pa: 2, paper: 3}" in text
    assert "edgeset_index={b: 0, ba: 1, c: 2}" in text


ROOT = "plan.root"
EDGE = "plan.root.children[0]"

PLAN_ERRORS = [
    ("plan = without(plan, 'root')", "Cannot find attribute root"),
    ("plan = None", "Cannot find attribute root"),
    # The flags are read before the tree.
    ("plan.root = None; plan = without(plan, 'with_replacement')",
     "Cannot find attribute with_replacement"),
    ("plan.with_replacement = 1", "with_replacement is not of type bool"),
    ("plan = without(plan, 'multi_visit')", "Cannot find attribute multi_visit"),
    ("plan.multi_visit = None", "multi_visit is not of type bool"),
    (f"{ROOT} = without({ROOT}, 'nodeset')", "Cannot find attribute nodeset"),
    (f"{ROOT}.nodeset = b'author'", "nodeset is not of type std::string"),
    (f"{ROOT} = RaisingNodeset()", "Cannot find attribute nodeset"),
    # The node set name is resolved before `children` is read.
    (f"{ROOT} = types.SimpleNamespace(nodeset='nope')",
     "Key not found in map: nope"),
    (f"{ROOT}.nodeset = 'Author'", "Key not found in map: Author"),
    (f"{ROOT}.nodeset = 'author\\x00'", "Key not found in map: author\x00"),
    (f"{ROOT} = without({ROOT}, 'children')", "Cannot find attribute children"),
    (f"{ROOT}.children = tuple({ROOT}.children)", "children is not of type nb::list"),
    (f"{EDGE} = without({EDGE}, 'edgeset')", "Cannot find attribute edgeset"),
    (f"{EDGE}.edgeset = 7", "edgeset is not of type std::string"),
    # The edge set name is resolved before `reversed` is read.
    (f"{EDGE} = types.SimpleNamespace(edgeset='nope')",
     "Key not found in map: nope"),
    (f"{EDGE}.edgeset = 'writes\\x00tail'", "Key not found in map: writes\x00tail"),
    (f"{EDGE} = without({EDGE}, 'reversed')", "Cannot find attribute reversed"),
    (f"{EDGE}.reversed = 0", "reversed is not of type bool"),
    (f"{EDGE} = without({EDGE}, 'hop_width')", "Cannot find attribute hop_width"),
    (f"{EDGE}.hop_width = 2.0", "hop_width is not of type int"),
    (f"{EDGE}.hop_width = True", "hop_width is not of type int"),
    (f"{EDGE}.hop_width = IntSubclass(2)", "hop_width is not of type int"),
    (f"{EDGE}.hop_width = 2**31", "hop_width is not of type int"),
    (f"{EDGE}.hop_width = -2**31 - 1", "hop_width is not of type int"),
    # All of an edge's attributes are read before its child node.
    (f"{EDGE}.node.nodeset = 'nope'; {EDGE}.hop_width = None", "hop_width is not of type int"),
    (f"{EDGE} = without({EDGE}, 'node')", "Cannot find attribute node"),
    (f"{EDGE}.node = None", "Cannot find attribute nodeset"),
    # Depth first: the first child's subtree is read before its sibling.
    (f"{ROOT}.children.append(PlanEdge('nope', PlanNode('paper'), 1));"
     f"{EDGE}.node.children[0].node.nodeset = 'deep'",
     "Key not found in map: deep"),
    # A node that leads back to an ancestor would make the plan infinite.
    (f"{EDGE}.node.children[0].node = {ROOT}",
     "The sampling plan has a cycle: an edge leads back to the node of nodeset 'author' "
     "at depth 0"),
    (f"{EDGE}.node.children[0].node = {EDGE}.node",
     "The sampling plan has a cycle: an edge leads back to the node of nodeset 'paper' "
     "at depth 1"),
]


@pytest.mark.parametrize("mutation,message", PLAN_ERRORS)
def test_plan_reader_errors(mutation, message):
    with pytest.raises(ValueError) as error:
        create_mutated(mutation)
    assert str(error.value) == message


@pytest.mark.parametrize("mutation,hop_width", [
    (f"{EDGE}.hop_width = 2**31 - 1", 2**31 - 1),
    (f"{EDGE}.hop_width = -5", -5),
    (f"{ROOT}.children = ListSubclass({ROOT}.children); {ROOT}.nodeset = StrSubclass('author')", 2),
])
def test_plan_reader_accepts(mutation, hop_width):
    assert f"hop_width={hop_width}, node=" in str(create_mutated(mutation))


def test_plan_node_object_reached_twice_becomes_two_nodes():
    inputs = make_inputs()
    leaf = PlanNode("paper")
    inputs.plan = SamplingPlan(PlanNode("author", [PlanEdge("writes", leaf, 1),
                                                   PlanEdge("writes", leaf, 2)]),
                               with_replacement=True)
    assert str(create(inputs)).startswith("""Sampler(
  plan=SamplingPlan(root=
Node(nodeset_idx=0, children=[
  Edge(edgeset_idx=2, reversed=0, hop_width=1, node=
    Node(nodeset_idx=1, children=[])),
  Edge(edgeset_idx=2, reversed=0, hop_width=2, node=
    Node(nodeset_idx=1, children=[]))
]),
  with_replacement=1
),
""")


def chain_plan(num_edges):
    root = node = PlanNode("paper")
    for _ in range(num_edges):
        node = node.follow("cites", "paper", 1)
    return SamplingPlan(root)


def test_plan_depth_is_bounded():
    inputs = make_inputs()
    inputs.plan = chain_plan(1000)
    create(inputs)
    inputs.plan = chain_plan(1001)
    with pytest.raises(ValueError) as error:
        create(inputs)
    assert str(error.value) == "The sampling plan is deeper than the limit of 1000 levels"


AUTHOR_ROOT = "plan.root = PlanNode('author');"
PAPER_ROOT = "plan.root = PlanNode('paper');"

GRAPH_ERRORS = [
    ("kwargs['edgeset_to_mask'] = 'nope'", "Edgeset 'nope' does not exist in schema"),
    ("kwargs['edgeset_timestamp_features'] = {'cites': 'ts', 'Cites': 'ts'}",
     "Edgeset 'Cites' does not exist in schema"),
    # Keys are checked one by one: the unknown name comes before the bad key.
    ("kwargs['edgeset_timestamp_features'] = {'nope': 'ts', 3: 'ts'}",
     "Edgeset 'nope' does not exist in schema"),
    ("graph = without(graph, 'node_sets')", "Cannot find attribute node_sets"),
    ("graph = None", "Cannot find attribute node_sets"),
    ("graph.node_sets = [1]", "node_sets is not of type nb::dict"),
    ("del graph.node_sets['paper']", 'Key "paper" not found in map'),
    ("graph.node_sets['author'] = object()", "Cannot find attribute num_nodes"),
    ("graph.node_sets['author'].num_nodes = -1", "num_nodes is not of type std::size_t"),
    ("graph.node_sets['author'].num_nodes = 2**64", "num_nodes is not of type std::size_t"),
    ("graph.node_sets['author'].num_nodes = 3.0", "num_nodes is not of type std::size_t"),
    ("graph.node_sets['author'].num_nodes = True", "num_nodes is not of type std::size_t"),
    ("graph.node_sets['author'].num_nodes = np.int64(3)", "num_nodes is not of type std::size_t"),
    # Plan edges must agree on the node sets at an edge set's two sides.
    (AUTHOR_ROOT + "plan.root.follow('writes', 'paper', 1).follow('writes', 'paper', 1)",
     "Check failed edgeset.source_nodeset == -1 || edgeset.source_nodeset == node.nodeset_idx"),
    (AUTHOR_ROOT + "plan.root.follow('writes', 'paper', 1); plan.root.follow('writes', 'author', 1)",
     "Check failed edgeset.target_nodeset == -1 || "
     "edgeset.target_nodeset == child.node->nodeset_idx"),
    (PAPER_ROOT + "plan.root.follow('writes', 'author', 1, True);"
     "plan.root.follow('writes', 'paper', 1, True)",
     "Check failed edgeset.source_nodeset == -1 || "
     "edgeset.source_nodeset == child.node->nodeset_idx"),
    (AUTHOR_ROOT + "plan.root.follow('writes', 'paper', 1);"
     "plan.root.follow('writes', 'author', 1, True)",
     "Check failed edgeset.target_nodeset == -1 || edgeset.target_nodeset == node.nodeset_idx"),
    # Both sides disagree: the source side is reported.
    (AUTHOR_ROOT + "plan.root.follow('writes', 'paper', 1).follow('writes', 'author', 1)",
     "Check failed edgeset.source_nodeset == -1 || edgeset.source_nodeset == node.nodeset_idx"),
    # Plan edges that agree with each other must also agree with the schema.
    (PAPER_ROOT + "plan.root.follow('writes', 'author', 1)",
     "The plan follows edgeset 'writes' from nodeset 'paper' to nodeset 'author' with "
     "reversed=False, but the schema has it from nodeset 'author' to nodeset 'paper': "
     "set reversed=True to follow it from its target to its source"),
    (AUTHOR_ROOT + "plan.root.follow('writes', 'paper', 1).follow('cites', 'author', 1)",
     "The plan follows edgeset 'cites' from nodeset 'paper' to nodeset 'author' with "
     "reversed=False, but the schema has it from nodeset 'paper' to nodeset 'paper'"),
    # Side checks run before any edge set of the graph is read.
    (AUTHOR_ROOT + "plan.root.follow('writes', 'paper', 1).follow('writes', 'author', 1);"
     "graph = without(graph, 'edge_sets')",
     "Check failed edgeset.source_nodeset == -1 || edgeset.source_nodeset == node.nodeset_idx"),
    ("graph = without(graph, 'edge_sets')", "Cannot find attribute edge_sets"),
    ("graph.edge_sets = None", "edge_sets is not of type nb::dict"),
    # An edge set that the plan does not walk is still read.
    ("del graph.edge_sets['likes']", 'Key "likes" not found in map'),
    ("graph.edge_sets['likes'] = object()", "Cannot find attribute adjacency"),
    ("graph.edge_sets['likes'].adjacency = np.array([[0], [0]], dtype=np.int32)",
     "adjacency is not of type Adjacency"),
    ("graph.edge_sets['writes'].adjacency = np.zeros((3, 2), dtype=np.int64)",
     "adjacency is not of type Adjacency"),
    ("graph.edge_sets['writes'].adjacency = [[0, 1], [0, 1]]", "adjacency is not of type Adjacency"),
    ("graph.edge_sets['writes'].adjacency = np.zeros(4, dtype=np.int64)",
     "adjacency is not of type Adjacency"),
    # Timestamps.
    ("kwargs['edgeset_timestamp_features'] = {'cites': ['ts']}",
     "Value is of the wrong type. Found type:<class 'list'>"),
    ("kwargs['edgeset_timestamp_features'] = {'cites': OddText(1)}",
     "Value is of the wrong type. Found type:<class 'host\x00\\udc80.OddText'>"),
    ("kwargs['edgeset_timestamp_features'] = {'cites': 'ts'};"
     "graph.edge_sets['cites'] = without(graph.edge_sets['cites'], 'features')",
     "Cannot find attribute features"),
    ("kwargs['edgeset_timestamp_features'] = {'cites': 'ts'}; graph.edge_sets['cites'].features = []",
     "features is not of type nb::dict"),
    ("kwargs['edgeset_timestamp_features'] = {'cites': 'time'}", 'Key "time" not found in map'),
    ("kwargs['edgeset_timestamp_features'] = {'cites': 'ts'};"
     "graph.edge_sets['cites'].features['ts'] = [10, 20, 30]",
     "Value is of the wrong type. Found type:<class 'list'>"),
    ("kwargs['edgeset_timestamp_features'] = {'cites': 'ts'};"
     "graph.edge_sets['cites'].features['ts'] = np.array([10, 20, 30], dtype=np.int32)",
     "Value is of the wrong type. Found type:<class 'numpy.ndarray'>"),
    # The edge set to mask carries edge indexes, which excludes timestamps.
    ("kwargs['edgeset_timestamp_features'] = {'cites': 'ts'}; kwargs['edgeset_to_mask'] = 'cites'",
     "Check failed !populate_edge_idxs"),
    # Errors of the index build come back unchanged.
    ("graph.node_sets['author'].num_nodes = 2",
     "Invalid source node index 2. The node index should be between 0 and 2."),
]


@pytest.mark.parametrize("mutation,message", GRAPH_ERRORS)
def test_graph_reader_errors(mutation, message):
    with pytest.raises(ValueError) as error:
        create_mutated(mutation)
    assert str(error.value) == message


@pytest.mark.parametrize("mutation", [
    # Strided views of a larger array are read without copying.
    "graph.edge_sets['writes'].adjacency = np.array([[0, 9, 1, 9, 2], [0, 9, 1, 9, 3]])[:, ::2]",
    "graph.edge_sets['writes'].adjacency = np.asfortranarray(graph.edge_sets['writes'].adjacency)",
    "kwargs['edgeset_timestamp_features'] = {'cites': 'ts'}",
    # Timestamps of an edge set the plan does not walk are still read.
    "kwargs['edgeset_timestamp_features'] = {'likes': 'ts'};"
    "graph.edge_sets['likes'].features['ts'] = np.array([1])",
    "kwargs['edgeset_to_mask'] = 'writes'",
    "kwargs['edgeset_to_mask'] = None",
    "graph.node_sets['unknown'] = None; graph.edge_sets['unknown'] = None",
    "graph.node_sets['author'].num_nodes = 10**6",
])
def test_graph_reader_accepts(mutation):
    create_mutated(mutation)


def test_non_str_timestamp_key_raises_type_error():
    inputs = make_inputs()
    inputs.kwargs["edgeset_timestamp_features"] = {3: "ts"}
    with pytest.raises(TypeError, match="^edgeset_timestamp_features keys must be str, not int$"):
        create(inputs)


GOOD_ARGS = dict(debug_sampling=False, num_threads=0, seed=0)


@pytest.mark.parametrize("overrides", [
    dict(num_threads=-1),
    dict(num_threads=2**64),
    dict(num_threads=1.0),
    dict(debug_sampling=0),
    dict(debug_sampling=None),
    dict(seed=2**63),
    dict(seed=0.5),
    dict(edgeset_to_mask=3),
    dict(edgeset_to_mask=b"writes"),
    dict(edgeset_timestamp_features=[("cites", "ts")]),
    dict(edgeset_timestamp_features=None),
])
def test_argument_conversion_errors_are_type_errors(overrides):
    inputs = make_inputs()
    with pytest.raises(TypeError):
        CreateSampler(inputs.graph, inputs.plan, py_schema=inputs.schema,
                      **{**GOOD_ARGS, **overrides})


def test_num_threads_beyond_int32_is_rejected_not_truncated():
    inputs = make_inputs()
    with pytest.raises(ValueError) as error:
        CreateSampler(inputs.graph, inputs.plan, False, 2**32, 0, inputs.schema)
    assert str(error.value) == "num_threads = 4294967296 does not fit a 32-bit signed int"


def test_keyword_and_positional_calls_agree():
    inputs = make_inputs()
    by_position = CreateSampler(inputs.graph, inputs.plan, False, 2, -7, inputs.schema, None, {})
    by_keyword = CreateSampler(py_schema=inputs.schema, seed=-7, num_threads=2,
                               debug_sampling=False, plan=inputs.plan, graph=inputs.graph)
    assert str(by_position) == str(by_keyword)


def test_sampler_has_no_python_constructor():
    with pytest.raises(TypeError):
        Sampler()


def test_same_seed_repeats_samples():
    inputs = make_inputs()
    seeds = np.array([0, 1, 2, 2, 1], dtype=np.int64)

    def sample_edges(seed):
        sampler = CreateSampler(inputs.graph, inputs.plan, False, 2, seed, inputs.schema)
        return [[g.edge_sets[name].adjacency.tolist() for name in sorted(g.edge_sets)]
                for g in sampler.Sample(seeds) + sampler.Sample(seeds)]

    assert sample_edges(11) == sample_edges(11)


def test_sampled_graph_can_be_sampled_again():
    inputs = make_inputs()
    sampler = CreateSampler(inputs.graph, inputs.plan, True, 1, 0, inputs.schema)
    sampled = sampler.Sample(np.array([2], dtype=np.int64))[0]
    sampled.edge_sets["likes"] = InMemoryEdgeSet(np.zeros((2, 0), dtype=np.int64))
    again = CreateSampler(sampled, inputs.plan, True, 1, 0, inputs.schema)
    assert str(again).endswith(
        f"nodesets=[{{idx=0, num_nodes={sampled.node_sets['author'].num_nodes}}}, "
        f"{{idx=1, num_nodes={sampled.node_sets['paper'].num_nodes}}}]\n)")


def test_dropping_samplers_joins_their_workers():
    inputs = make_inputs()
    for _ in range(20):
        sampler = CreateSampler(inputs.graph, inputs.plan, False, 4, 0, inputs.schema)
        sampler.Sample(np.array([0, 1, 2], dtype=np.int64))
        del sampler
        gc.collect()


def test_sampler_text():
    sampler = create(make_inputs())
    assert str(sampler) == (
        "Sampler(\n  plan=" + FIXTURE_PLAN_TEXT + ",\n"
        "  nodeset_index={author: 0, paper: 1},\n"
        "  edgeset_index={cites: 0, likes: 1, writes: 2},\n"
        "  nodesets=[{idx=0, num_nodes=3}, {idx=1, num_nodes=4}]\n"
        ")")


def test_sampler_text_without_edge_sets():
    inputs = make_inputs()
    inputs.schema.edge_sets = {}
    inputs.plan = SamplingPlan(PlanNode("paper"))
    assert str(create(inputs)) == (
        "Sampler(\n  plan=SamplingPlan(root=\nNode(nodeset_idx=1, children=[]),\n"
        "  with_replacement=0\n),\n"
        "  nodeset_index={author: 0, paper: 1},\n"
        "  edgeset_index={},\n"
        "  nodesets=[{idx=0, num_nodes=3}, {idx=1, num_nodes=4}]\n"
        ")")


@pytest.mark.parametrize("name,index", [("cites", 0), ("likes", 1), ("writes", 2)])
def test_edgeset_name_to_edgeset_idx(name, index):
    assert create(make_inputs()).EdgesetNameToEdgesetIdx(name) == index


@pytest.mark.parametrize("name", ["", "Writes", "writes ", "nope", "cites\x00x"])
def test_edgeset_name_to_edgeset_idx_unknown(name):
    with pytest.raises(ValueError) as error:
        create(make_inputs()).EdgesetNameToEdgesetIdx(name)
    assert str(error.value) == f"Edgeset '{name}' not found"


def test_edgeset_name_to_edgeset_idx_is_positional_only():
    with pytest.raises(TypeError):
        create(make_inputs()).EdgesetNameToEdgesetIdx(name="writes")
