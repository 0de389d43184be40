"""The API users call: vorl.create_sampler and the vorl.Sampler it returns.

What this file ensures:
  * the mistakes a newcomer makes, through create_sampler and through the
    sampling calls, raise the message that says what to fix, in the terms
    of the arguments (tables of mutation, exception type, exact message);
  * the native entry points keep their own messages for the same mistakes;
  * temporal=True samples with the time bounds of the features the schema
    marks is_creation_time, as naming them by hand does;
  * what the checks accept (NumPy integer counts, lists, narrow integer
    arrays) gives the results of the canonical inputs;
  * dir(vorl) is the public API, and every native class and method, and
    every call of vorl.Sampler, says what it does.

The fixture is a small shop: users buy items (with a purchase time that the
schema marks is_creation_time), items belong to categories.
"""

import inspect
import types

import numpy as np
import pytest

import vorl
from vorl import (EdgeSetSpec, FeatureFormat, FeatureSpec, GraphSchema, InMemoryEdgeSet,
                  InMemoryGraph, InMemoryNodeSet, NodeSetSpec, PlanEdge, PlanNode, SamplingPlan,
                  create_sampler)
from vorl.src.sampling import _in_memory_sampler_ext as ext

# buys: user -> item, edge i bought at time TIMES[i]; in_category: item -> category.
BUYS = [[0, 1, 2, 3, 0], [1, 2, 3, 4, 4]]
TIMES = [5, 6, 7, 8, 9]
IN_CATEGORY = [[0, 1, 2, 3, 4], [0, 0, 1, 1, 0]]


def shop():
    """Inputs of a valid sampler: the plan goes user -buys-> item
    -in_category-> category."""
    schema = GraphSchema(
        {"user": NodeSetSpec(), "item": NodeSetSpec(), "category": NodeSetSpec()},
        {"buys": EdgeSetSpec("user", "item", {
            "time": FeatureSpec(FeatureFormat.INTEGER_64, is_creation_time=True)}),
         "in_category": EdgeSetSpec("item", "category")})
    graph = InMemoryGraph(
        {"user": InMemoryNodeSet(4, {}), "item": InMemoryNodeSet(5, {}),
         "category": InMemoryNodeSet(2, {})},
        {"buys": InMemoryEdgeSet(np.array(BUYS), {"time": np.array(TIMES)}),
         "in_category": InMemoryEdgeSet(np.array(IN_CATEGORY))})
    root = PlanNode("user")
    root.follow("buys", "item", -1).follow("in_category", "category", -1)
    return types.SimpleNamespace(graph=graph, plan=SamplingPlan(root), schema=schema,
                                 kwargs={"num_threads": 0, "seed": 3})


def mutated(mutation):
    inputs = shop()
    exec(mutation, {"np": np, "types": types, "PlanNode": PlanNode, "PlanEdge": PlanEdge},
         vars(inputs))
    return inputs


def build(inputs):
    return create_sampler(inputs.graph, inputs.plan, inputs.schema, **inputs.kwargs)


TIME = "graph.edge_sets['buys'].features['time']"
ADJ = "graph.edge_sets['buys'].adjacency"
TEMPORAL = "kwargs['temporal'] = True;"

CREATE_MISTAKES = [
    # The plan walks an edge set between node sets the schema does not give it.
    ("plan.root = PlanNode('item'); plan.root.follow('in_category', 'user', 2)", ValueError,
     "The plan follows edgeset 'in_category' from nodeset 'item' to nodeset 'user' with "
     "reversed=False, but the schema has it from nodeset 'item' to nodeset 'category'"),
    ("plan.root = PlanNode('item'); plan.root.follow('buys', 'user', 2)", ValueError,
     "The plan follows edgeset 'buys' from nodeset 'item' to nodeset 'user' with reversed=False, "
     "but the schema has it from nodeset 'user' to nodeset 'item': set reversed=True to follow "
     "it from its target to its source"),
    # One edge set walked forward from both of its ends (a forgotten
    # reversed=True on the way back): the plan edge that goes against the
    # schema is named, not the native check of the two edges' agreement.
    ("plan.root.children[0].node.follow('buys', 'user', 2)", ValueError,
     "The plan follows edgeset 'buys' from nodeset 'item' to nodeset 'user' with reversed=False, "
     "but the schema has it from nodeset 'user' to nodeset 'item': set reversed=True to follow "
     "it from its target to its source"),
    ("plan.root.children[0].reversed = True", ValueError,
     "The plan follows edgeset 'buys' from nodeset 'user' to nodeset 'item' with reversed=True, "
     "but the schema has it from nodeset 'user' to nodeset 'item': set reversed=False to follow "
     "it from its source to its target"),
    # hop_width -1 takes every neighbour; -2 is a mistake, not another -1.
    ("plan.root.children[0].hop_width = -2", ValueError,
     "plan edge 'buys': hop_width = -2 must be -1 (every neighbour) or the number of neighbours "
     "to draw (0 or more)"),
    # Hop widths beyond a plan's range, or not ints.
    ("plan.root.children[0].hop_width = 2**31", ValueError,
     "plan edge 'buys': hop_width = 2147483648 is more than 2147483647, the most neighbours a "
     "plan step draws per node: pass -1 to draw every neighbour"),
    ("plan.root.children[0].hop_width = np.int64(2)", TypeError,
     "plan edge 'buys': hop_width = np.int64(2) must be an int, got int64: pass int(hop_width)"),
    ("plan.root.children[0].hop_width = 2.0", TypeError,
     "plan edge 'buys': hop_width = 2.0 must be an int, got float"),
    # Feature maps that are not dicts, flags that are not bools.
    ("kwargs['edgeset_weight_features'] = 'buys'", TypeError,
     "edgeset_weight_features must be a dict of edge set name to feature name, got str"),
    ("kwargs['edgeset_weight_features'] = ['buys']", TypeError,
     "edgeset_weight_features must be a dict of edge set name to feature name, got list"),
    ("kwargs['edgeset_timestamp_features'] = 'buys'", TypeError,
     "edgeset_timestamp_features must be a dict of edge set name to feature name, got str"),
    ("kwargs['edgeset_timestamp_features'] = ['buys']", TypeError,
     "edgeset_timestamp_features must be a dict of edge set name to feature name, got list"),
    ("kwargs['temporal'] = 'no'", TypeError, "temporal must be True or False, got str"),
    ("kwargs['replace'] = 1", TypeError, "replace must be True or False, got int"),
    # Node features without one row per node.
    ("graph.node_sets['item'].features['x'] = np.zeros((6, 2))", ValueError,
     "node set 'item': feature 'x' has 6 rows for 5 nodes: give one row per node"),
    # Unknown names, with the close ones or the known ones.
    ("plan.root.nodeset = 'users'", ValueError,
     "plan node set 'users' is not a node set of the schema; did you mean 'user'?"),
    ("plan.root.children[0].node.children[0].edgeset = 'category'", ValueError,
     "plan edge set 'category' is not an edge set of the schema; did you mean 'in_category'?"),
    ("kwargs['edgeset_to_mask'] = 'likes'", ValueError,
     "edgeset_to_mask 'likes' is not an edge set of the schema; the known ones are 'buys', "
     "'in_category'"),
    ("kwargs['edgeset_timestamp_features'] = {'buy': 'time'}", ValueError,
     "edgeset_timestamp_features key 'buy' is not an edge set of the schema; did you mean "
     "'buys'?"),
    ("kwargs['edgeset_timestamp_features'] = {'buys': 'tme'}", ValueError,
     "edge set 'buys' has no feature 'tme'; did you mean 'time'?"),
    ("kwargs['edgeset_timestamp_features'] = {'buys': ['time']}", TypeError,
     "edgeset_timestamp_features['buys'] is a list; it must be the name (a str) of the edge "
     "feature holding the timestamps"),
    ("schema.edge_sets['buys'].source = 'usr'", ValueError,
     "schema edge set 'buys' has source 'usr', which is not a node set of the schema; did you "
     "mean 'user'?"),
    ("schema.node_sets = list(schema.node_sets)", TypeError,
     "schema.node_sets is a list; it must be a dict from name to NodeSetSpec"),
    ("schema = object()", TypeError,
     "schema has no attribute node_sets; it must be a GraphSchema"),
    # The graph and the plan are refused as the schema is, before the native
    # reader's bare "Cannot find attribute ...".
    ("graph = object()", TypeError,
     "graph has no attribute node_sets; it must be an InMemoryGraph"),
    ("graph = types.SimpleNamespace(node_sets=graph.node_sets)", TypeError,
     "graph has no attribute edge_sets; it must be an InMemoryGraph"),
    ("plan = None", TypeError, "plan has no attribute root; it must be a SamplingPlan"),
    # A callable where an input belongs: the argument, and the call meant.
    ("graph = (lambda g: lambda: g)(graph)", TypeError,
     "graph is a lambda; call it: create_sampler(graph(), plan, schema)"),
    ("schema = type(schema)", TypeError,
     "schema is the class GraphSchema; call it: create_sampler(graph, plan, GraphSchema(...))"),
    ("schema.edge_sets['buys'] = schema.node_sets['user']", TypeError,
     "schema edge set 'buys': source must be the name (a str) of a node set; found None"),
    ("graph.node_sets['users'] = graph.node_sets.pop('user')", ValueError,
     "node set 'user' of the schema is missing from graph.node_sets; did you mean 'users'?"),
    ("del graph.edge_sets['in_category']", ValueError,
     "edge set 'in_category' of the schema is missing from graph.edge_sets; the known ones are "
     "'buys'"),
    ("graph.edge_sets = list(graph.edge_sets.values())", TypeError,
     "graph.edge_sets is a list; it must be a dict from edge set name to InMemoryEdgeSet"),
    # Node counts.
    ("graph.node_sets['user'].num_nodes = -1", ValueError,
     "node set 'user': num_nodes = -1 must not be negative"),
    ("graph.node_sets['user'].num_nodes = 4.0", TypeError,
     "node set 'user': num_nodes = 4.0 is a float; it must be a non-negative integer"),
    ("graph.node_sets['user'].num_nodes = np.True_", TypeError,
     "node set 'user': num_nodes = True is a bool; it must be a non-negative integer"),
    # Adjacency arrays.
    (f"{ADJ} = {ADJ}.astype(np.int32)", TypeError,
     "edge set 'buys': adjacency has dtype int32; it must be int64 (adjacency.astype(np.int64))"),
    (f"{ADJ} = {ADJ}.tolist()", TypeError,
     "edge set 'buys': adjacency is a list; it must be an int64 NumPy array of shape (2, E)"),
    (f"{ADJ} = {ADJ}.T.copy()", ValueError,
     "edge set 'buys': adjacency has shape (5, 2); it must be (2, E): row 0 the source node "
     "indexes, row 1 the target node indexes"),
    (f"{ADJ} = {ADJ}[0]", ValueError,
     "edge set 'buys': adjacency has shape (5,); it must be (2, E): row 0 the source node "
     "indexes, row 1 the target node indexes"),
    # Node indexes: the first bad column of the row, also in an edge set the
    # plan does not walk, and in a strided view.
    (f"{ADJ}[1, 3] = 5", ValueError,
     "edge set 'buys': adjacency[1, 3] = 5 is out of bounds: node set 'item' has 5 nodes"),
    (f"{ADJ}[0, 2] = -1; {ADJ}[0, 4] = 9", ValueError,
     "edge set 'buys': adjacency[0, 2] = -1 is out of bounds: node set 'user' has 4 nodes"),
    ("plan.root.children[0].node.children = []; graph.node_sets['category'].num_nodes = 1",
     ValueError,
     "edge set 'in_category': adjacency[1, 2] = 1 is out of bounds: node set 'category' has 1 "
     "nodes"),
    (f"{ADJ} = np.asfortranarray(np.array([[0, 1, 2, 3, 0], [1, 2, 3, 4, 7]]))", ValueError,
     "edge set 'buys': adjacency[1, 4] = 7 is out of bounds: node set 'item' has 5 nodes"),
    # Timestamps.
    (TEMPORAL + f"{TIME} = {TIME}.astype(np.float64)", TypeError,
     "edge set 'buys': timestamp feature 'time' has dtype float64; timestamps must be int64"),
    (TEMPORAL + f"{TIME} = {TIME}.astype(np.int32)", TypeError,
     "edge set 'buys': timestamp feature 'time' has dtype int32; timestamps must be int64 "
     "(features['time'].astype(np.int64))"),
    (TEMPORAL + f"{TIME} = {TIME}.astype('datetime64[s]')", TypeError,
     "edge set 'buys': timestamp feature 'time' has dtype datetime64[s]; timestamps must be "
     "int64: convert them to integer counts of one unit, the same for the graph's and the "
     "seeds' timestamps, e.g. features['time'].astype('datetime64[s]').astype(np.int64) for "
     "seconds since the epoch"),
    (TEMPORAL + f"{TIME} = {TIME}.tolist()", TypeError,
     "edge set 'buys': timestamp feature 'time' is a list; it must be an int64 NumPy array with "
     "one value per edge"),
    (TEMPORAL + f"{TIME} = {TIME}[:3]", ValueError,
     "edge set 'buys': timestamp feature 'time' has 3 values for 5 edges"),
    (TEMPORAL + f"{TIME} = {TIME}[:, None]", ValueError,
     "edge set 'buys': timestamp feature 'time' has shape (5, 1); it must be one-dimensional, "
     "one value per edge"),
    # temporal=True needs a marked edge feature, and excludes the other ways.
    (TEMPORAL + "schema.edge_sets['buys'].features['time'].is_creation_time = False;"
     "schema.node_sets['user'].features['joined'] = "
     "schema.edge_sets['buys'].features.pop('time'); "
     "schema.node_sets['user'].features['joined'].is_creation_time = True", ValueError,
     "temporal=True, but no edge set feature of the schema is marked is_creation_time: mark the "
     "feature holding each edge's time, e.g. EdgeSetSpec(source, target, {'time': FeatureSpec("
     "FeatureFormat.INTEGER_64, is_creation_time=True)}), or name it in "
     "edgeset_timestamp_features (node features do not bound samples)"),
    (TEMPORAL + "schema.edge_sets['buys'].features['at'] = "
     "schema.edge_sets['buys'].features['time']", ValueError,
     "temporal=True: edge set 'buys' marks several features is_creation_time (time, at); mark "
     "one, or name it in edgeset_timestamp_features"),
    (TEMPORAL + "kwargs['edgeset_timestamp_features'] = {'buys': 'time'}", ValueError,
     "temporal=True takes the timestamp features from the schema: pass it or "
     "edgeset_timestamp_features, not both"),
    (TEMPORAL + "kwargs['edgeset_to_mask'] = 'in_category'; kwargs['edge_idxs'] = False",
     ValueError,
     "edgeset_to_mask and timestamps exclude each other: a sampler either bounds samples by time "
     "or masks an edge per seed, not both, when built with edge_idxs=False (a masked edge set's "
     "index then keeps each edge's column where a timestamped one keeps its time). Build it with "
     "edge_idxs=True to do both, or pass a supervision edge's time minus one as the seed's "
     "timestamp to keep it out of a temporal sample"),
    # A cycle in the plan stops the name walk; the native reader reports it.
    ("plan.root.children[0].node.children.append(PlanEdge('buys', plan.root, 1, True))",
     ValueError,
     "The sampling plan has a cycle: an edge leads back to the node of nodeset 'user' at depth 0"),
]


@pytest.mark.parametrize("mutation, error, message", CREATE_MISTAKES)
def test_create_sampler_says_what_to_fix(mutation, error, message):
    with pytest.raises(error) as raised:
        build(mutated(mutation))
    assert str(raised.value) == message


@pytest.mark.parametrize("mutation, message", [
    ("plan.root.children[0].node.follow('buys', 'user', 2)",
     "Check failed edgeset.source_nodeset == -1 || edgeset.source_nodeset == node.nodeset_idx"),
    (f"{ADJ} = {ADJ}.astype(np.int32)", "adjacency is not of type Adjacency"),
    ("plan.root.nodeset = 'users'", "Key not found in map: users"),
    ("graph.node_sets['user'].num_nodes = np.int64(4)", "num_nodes is not of type std::size_t"),
    (f"{TIME} = {TIME}.astype(np.float64)",
     "Value is of the wrong type. Found type:<class 'numpy.ndarray'>"),
])
def test_native_create_sampler_keeps_its_messages(mutation, message):
    inputs = mutated(mutation)
    with pytest.raises(ValueError) as raised:
        ext.CreateSampler(inputs.graph, inputs.plan, False, 0, 3, inputs.schema,
                          edgeset_timestamp_features={"buys": "time"})
    assert str(raised.value) == message


def samplers():
    inputs = shop()
    plain = build(inputs)
    temporal = create_sampler(inputs.graph, inputs.plan, inputs.schema, temporal=True,
                              num_threads=0, seed=3)
    masked = create_sampler(inputs.graph, inputs.plan, inputs.schema, edgeset_to_mask="buys",
                            num_threads=0, seed=3)
    return {"plain": plain, "temporal": temporal, "masked": masked}


CALL_MISTAKES = [
    # Seeds.
    ("plain", "Sample([0.0, 1.0])", TypeError,
     "seed_node_idxs has dtype float64; it must hold integers (int64)"),
    ("plain", "Sample([True])", TypeError,
     "seed_node_idxs has dtype bool; it must hold integers (int64)"),
    ("plain", "Sample([[0, 1]])", ValueError,
     "seed_node_idxs has shape (1, 2); it must be one-dimensional"),
    ("plain", "Sample([0, 3, 4])", ValueError,
     "seed_node_idxs[2] = 4 is out of bounds: node set 'user' has 4 nodes"),
    ("plain", "Sample(np.array([-1], dtype=np.int32))", ValueError,
     "seed_node_idxs[0] = -1 is out of bounds: node set 'user' has 4 nodes"),
    ("plain", "SubGraph([0, 9])", ValueError,
     "seed_node_idxs[1] = 9 is out of bounds: node set 'user' has 4 nodes"),
    ("plain", "MultiSubGraphs(np.array([-2]))", ValueError,
     "seed_node_idxs[0] = -2 is out of bounds: node set 'user' has 4 nodes"),
    ("plain", "RandomWalkNegativeSampling(np.array([0.5]), 0, 2, 2)", TypeError,
     "seed_node_idxs has dtype float64; it must hold integers (int64)"),
    # Timestamps given to a sampler built without them, even though the
    # schema marks is_creation_time.
    ("plain", "Sample([0], seed_timestamps=[3])", ValueError,
     "seed_timestamps given, but the sampler does not bound samples by time: build it with "
     "create_sampler(..., temporal=True) to use the edge features the schema marks "
     "is_creation_time, or name them in edgeset_timestamp_features"),
    ("temporal", "Sample([0, 1])", ValueError,
     "seed_timestamps missing: the sampler follows timestamped edge sets ('buys') only up to a "
     "time; pass one time per seed (np.iinfo(np.int64).max for no bound)"),
    ("temporal", "Sample([0], seed_timestamps=np.array([5.0]))", TypeError,
     "seed_timestamps has dtype float64; it must hold integers (int64)"),
    ("temporal", "Sample([0], seed_timestamps=np.array(['2020-01-01'], dtype='datetime64[D]'))",
     TypeError,
     "seed_timestamps has dtype datetime64[D]; it must hold integers (int64): convert them to "
     "integer counts of one unit, the same for the graph's and the seeds' timestamps, e.g. "
     "seed_timestamps.astype('datetime64[s]').astype(np.int64) for seconds since the epoch"),
    ("temporal", "Sample([0, 1], seed_timestamps=[5])", ValueError,
     "seed_timestamps has 1 values for 2 seeds: give one per seed"),
    ("temporal", "Sample([0], seed_timestamps=np.array([2**63], dtype=np.uint64))", ValueError,
     "seed_timestamps[0] = 9223372036854775808 does not fit int64"),
    # Masked edges.
    ("plain", "Sample([0], masked_edge_idxs=[0])", ValueError,
     "masked_edge_idxs given, but the sampler masks no edge set: build it with "
     "create_sampler(..., edgeset_to_mask=<edge set name>)"),
    ("masked", "Sample([0, 1], masked_edge_idxs=[-1, 5])", ValueError,
     "masked_edge_idxs[1] = 5 is out of bounds: edge set 'buys' has 5 edges (-1 masks none)"),
    ("masked", "Sample([0], masked_edge_idxs=[-2])", ValueError,
     "masked_edge_idxs[0] = -2 is out of bounds: edge set 'buys' has 5 edges (-1 masks none)"),
    ("masked", "Sample([0], masked_edge_idxs=[0, 1])", ValueError,
     "masked_edge_idxs has 2 values for 1 seeds: give one per seed"),
    ("masked", "Sample([0], seed_timestamps=[4])", ValueError,
     "seed_timestamps given, but the sampler does not bound samples by time: build it with "
     "create_sampler(..., temporal=True) to use the edge features the schema marks "
     "is_creation_time, or name them in edgeset_timestamp_features"),
    # Batches check as Sample does, and the shared mode has no per-seed bounds.
    ("plain", "SampleBatch(np.array([0.5, 1.5]))", TypeError,
     "seed_node_idxs has dtype float64; it must hold integers (int64)"),
    ("temporal", "SampleBatch([0, 1])", ValueError,
     "seed_timestamps missing: the sampler follows timestamped edge sets ('buys') only up to a "
     "time; pass one time per seed (np.iinfo(np.int64).max for no bound)"),
    ("temporal", "SampleBatch([0], shared=True)", ValueError,
     "shared=True needs a sampler without time bounds or one time for the batch: this one "
     "follows timestamped edge sets ('buys') only up to a time; pass batch_time, or use "
     "shared=False with seed_timestamps"),
    ("temporal", "SampleBatch([0], batch_time=3)", ValueError,
     "batch_time bounds a shared batch (shared=True) by one time: per seed, pass "
     "seed_timestamps instead"),
    ("plain", "SampleBatch([0], shared=True, batch_time=3)", ValueError,
     "batch_time given, but the sampler does not bound samples by time: build it with "
     "edgeset_timestamp_features or temporal=True"),
    ("temporal", "SampleBatch([0], shared=True, batch_time=2.5)", TypeError,
     "batch_time must be an int or None, not float"),
    ("plain", "SampleBatch([0], shared='yes')", TypeError,
     "shared must be True or False, got str"),
    ("plain", "SampleBatch([0], shared=1)", TypeError, "shared must be True or False, got int"),
    ("plain", "SampleBatch([0], shared=True, expand_once='yes')", TypeError,
     "expand_once must be True or False, got str"),
    ("masked", "SampleBatch([0], masked_edge_idxs=[1], shared=True)", ValueError,
     "seed_timestamps and masked_edge_idxs need shared=False: a shared batch is one "
     "neighbourhood for all seeds, with no time bound or masked edge of its own per seed"),
    # Negatives on an edge set that does not start at the seeds' node set.
    ("plain", "RandomWalkNegativeSampling([0], 1, 3, 2)", ValueError,
     "Edgeset 'in_category' starts at nodeset 'item', but the seeds are nodes of nodeset 'user', "
     "the root of the SamplingPlan"),
    ("plain", "EdgesetNameToEdgesetIdx('buy')", ValueError,
     "Edgeset 'buy' not found; did you mean 'buys'?"),
]


@pytest.mark.parametrize("kind, call, error, message", CALL_MISTAKES)
def test_sampling_calls_say_what_to_fix(kind, call, error, message):
    sampler = samplers()[kind]
    with pytest.raises(error) as raised:
        eval(f"sampler.{call}", {"np": np, "sampler": sampler})
    assert str(raised.value) == message


def test_native_sampler_keeps_its_messages():
    native = samplers()["plain"].native
    assert isinstance(native, ext.Sampler)
    with pytest.raises(ValueError) as raised:
        native.Sample(np.array([0]), seed_timestamps=np.array([3]))
    assert str(raised.value) == (
        "seed_timestamps provided but no temporal edgesets configured. Mark a node or edge "
        "feature as 'is_creation_time' in the graph schema.")


def bought(sample):
    """(user, item) pairs of a sample's buys edges, as node indexes."""
    users = sample.node_sets["user"].features["#idx"]
    items = sample.node_sets["item"].features["#idx"]
    return sorted((int(users[s]), int(items[t])) for s, t in sample.edge_sets["buys"].adjacency.T)


@pytest.mark.parametrize("bound, expected", [
    (4, []),                  # before user 0's purchases
    (5, [(0, 1)]),            # a purchase at exactly the bound is followed
    (8, [(0, 1)]),
    (9, [(0, 1), (0, 4)]),
])
def test_temporal_samples_up_to_the_seed_time_from_the_schema(bound, expected):
    inputs = shop()
    temporal = create_sampler(inputs.graph, inputs.plan, inputs.schema, temporal=True,
                              num_threads=0, seed=5)
    by_name = create_sampler(inputs.graph, inputs.plan, inputs.schema, num_threads=0, seed=5,
                             edgeset_timestamp_features={"buys": "time"})
    [sample] = temporal.Sample([0], seed_timestamps=[bound])
    assert bought(sample) == expected
    [same] = by_name.Sample(np.array([0]), seed_timestamps=np.array([bound]))
    assert bought(same) == expected


def plain_results(sampler):
    return [(bought(s), s.edge_sets["in_category"].adjacency.tolist())
            for s in sampler.Sample(np.array([0, 2, 3]))]


@pytest.mark.parametrize("mutation", [
    "graph.node_sets['user'].num_nodes = np.int64(4); kwargs['num_threads'] = np.int32(0)",
    "graph.node_sets['item'].num_nodes = np.uint8(5); kwargs['seed'] = np.int64(3)",
    # Strided and Fortran-ordered adjacency arrays are read as they are.
    f"{ADJ} = np.asfortranarray({ADJ})",
    f"{ADJ} = np.repeat({ADJ}, 2, axis=1)[:, ::2]",
])
def test_accepted_inputs_give_the_canonical_results(mutation):
    inputs = mutated(mutation)
    num_nodes = inputs.graph.node_sets["user"].num_nodes
    assert plain_results(build(inputs)) == plain_results(build(shop()))
    assert inputs.graph.node_sets["user"].num_nodes is num_nodes  # the caller's graph is unchanged


@pytest.mark.parametrize("seeds", [[0, 2, 3], (0, 2, 3), np.array([0, 2, 3], dtype=np.int32),
                                   np.array([0, 9, 2, 9, 3])[::2]])
def test_sampling_calls_take_lists_and_integer_arrays(seeds):
    inputs = shop()
    sampler, reference = build(inputs), build(inputs)
    canonical = np.array([0, 2, 3], dtype=np.int64)
    assert [bought(s) for s in sampler.Sample(seeds)] == [
        bought(s) for s in reference.Sample(canonical)]
    assert bought(sampler.SubGraph(seeds)) == bought(reference.SubGraph(canonical))
    np.testing.assert_array_equal(sampler.RandomWalkNegativeSampling(seeds, 0, 4, 3),
                                  reference.RandomWalkNegativeSampling(canonical, 0, 4, 3))


@pytest.mark.parametrize("kind, kwargs", [
    ("plain", {}), ("plain", {"shared": True}),
    ("temporal", {"seed_timestamps": [6, 9, 7]}),
    ("masked", {"masked_edge_idxs": [4, -1, 2]}),
])
def test_sample_batch_gives_the_native_batch(kind, kwargs):
    # Two samplers built alike draw alike.
    checked, native = samplers()[kind], samplers()[kind].native
    as_arrays = {k: v if isinstance(v, bool) else np.array(v) for k, v in kwargs.items()}
    assert batch_arrays(checked.SampleBatch([0, 2, 3], **kwargs)) == batch_arrays(
        native.SampleBatch(np.array([0, 2, 3]), **as_arrays))


def batch_arrays(batch):
    def listed(array):
        return None if array is None else array.tolist()
    return ({n: (listed(s.node_idxs), listed(s.seed_offsets)) for n, s in batch.node_sets.items()},
            {n: (listed(s.adjacency), listed(s.seed_offsets)) for n, s in batch.edge_sets.items()})


def test_narrow_seed_timestamps_are_widened():
    inputs = shop()
    sampler = create_sampler(inputs.graph, inputs.plan, inputs.schema, temporal=True,
                             num_threads=0, seed=1)
    [narrow] = sampler.Sample([0], seed_timestamps=np.array([5], dtype=np.int32))
    assert bought(narrow) == [(0, 1)]


def test_sampler_forwards_other_calls_to_the_native_sampler():
    sampler = build(shop())
    assert str(sampler) == str(sampler.native)
    assert sampler.EdgesetNameToEdgesetIdx("in_category") == 1
    assert repr(sampler) == ("<vorl.Sampler root='user' temporal=False edgeset_to_mask=None "
                             "edge_idxs=True>")
    with pytest.raises(AttributeError):
        sampler.NoSuchCall


def test_dir_shows_the_public_api():
    assert dir(vorl) == sorted(vorl.__all__)
    assert all(hasattr(vorl, name) for name in vorl.__all__)
    assert not {"Any", "Optional", "os", "annotations"} & set(dir(vorl))


def native_callables():
    for cls in (ext.Sampler, ext.AdjacencyIndex):
        yield cls.__name__, cls
        for name, member in vars(cls).items():
            if callable(member) and (not name.startswith("_") or name == "__str__"):
                yield f"{cls.__name__}.{name}", member
    for name in ("CreateSampler", "BuildAdjacencyIndex"):
        yield name, getattr(ext, name)


@pytest.mark.parametrize("name, obj", list(native_callables()))
def test_native_classes_and_methods_have_docstrings(name, obj):
    # nanobind puts a callable's signature first; the text follows it.
    text = obj.__doc__ if inspect.isclass(obj) else obj.__doc__.partition("\n\n")[2]
    assert text and text.strip(), name


@pytest.mark.parametrize("name", ["Sample", "SampleBatch", "SubGraph", "MultiSubGraphs",
                                  "RandomWalkNegativeSampling", "EdgesetNameToEdgesetIdx"])
def test_sampler_calls_document_returns_and_raises(name):
    doc = getattr(vorl.Sampler, name).__doc__
    assert "Raises:" in doc and ("Returns:" in doc or "The index" in doc)
