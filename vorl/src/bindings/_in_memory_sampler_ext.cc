// vorl/src/bindings holds the binding layer: the only C++ that includes
// nanobind or touches Python objects (argument conversion, readers of the
// Python graph, schema and plan, result conversion, error translation). It
// depends on the core (sampling/, features/, data/, util/); the core never
// depends on it.
//
// This file is the _in_memory_sampler_ext module: bindings and argument
// conversion only. The work behind every entry lives in the core and in the
// *_py readers beside this file.
#include <cstdint>
#include <optional>

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/unique_ptr.h>
#include <nanobind/stl/vector.h>

#include "vorl/src/bindings/adjacency_index_py.h"
#include "vorl/src/bindings/create_sampler_py.h"
#include "vorl/src/bindings/induced_edges_py.h"
#include "vorl/src/bindings/negative_sampling_py.h"
#include "vorl/src/bindings/numpy_arrays_py.h"
#include "vorl/src/bindings/row_gather_py.h"
#include "vorl/src/bindings/sample_py.h"
#include "vorl/src/bindings/sampler_file_py.h"
#include "vorl/src/bindings/status_py.h"
#include "vorl/src/bindings/subgraph_py.h"
#include "vorl/src/sampling/adjacency_index.h"
#include "vorl/src/sampling/phase_timers.h"
#include "vorl/src/sampling/sampler.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace vorl::sampling::in_memory_sampler {
namespace {

// Python docstrings. nanobind puts each callable's signature before its
// text, so the texts start with what the call does.

constexpr const char* kSamplerDoc = R"(A sampler over one graph: the adjacency indexes of the edge sets its plan
walks, the plan, and a pool of worker threads.

Made only by CreateSampler (the class has no constructor). It never changes
afterwards except for its random generator, so any number of threads may
call one sampler at once; the calls release the GIL while they sample.
vorl.create_sampler builds one behind vorl.Sampler, which checks every
call's arguments first and explains mistakes in the caller's terms; the
calls here report them with the fixed messages below.)";

// The local numbering ties a result together. If a root node set's "#idx" is [7, 3], the seed is
// node 7 at local index 0, and an adjacency column (1, 0) of an edge set within that node set
// stands for the edge from node 3 to node 7. That column reads the same when the plan walked the
// edge set reversed, so code that reads results need not know the plan's direction.
constexpr const char* kSampleDoc = R"(Samples the plan's neighbourhood of every seed, each seed on its own, in
parallel on the sampler's threads.

Args:
    seed_node_idx: Integer array of shape (n,) (int64 is read without a
        copy, other widths are converted): nodes of the plan root's node set.
    seed_timestamps: None, or an integer array of shape (n,): per seed, the
        latest time of an edge the sample may follow over an edge set with
        timestamps (edges at exactly that time are followed), and not
        earlier than that time minus the sampler's time_window; picked as
        its temporal_strategy says. Only for a sampler built with
        edgeset_timestamp_features; such a sampler needs it whenever the
        sample reaches a timestamped edge set.
    masked_edge_idxs: None, or an integer array of shape (n,): per seed, the
        column of the masked edge set's adjacency that the sample never
        follows, -1 for none. Only for a sampler built with edgeset_to_mask.

Returns:
    A list of n InMemoryGraph, in seed order. Each holds every node set of
    the schema, whose feature "#idx" is an int64 array of shape (num_nodes,)
    with the sampled node indexes (a node's local index is its position; the
    seed is local node 0 of the root's node set), and every edge set, whose
    adjacency is an int64 array of shape (2, E) of (source, target) local
    indexes in the edge set's own direction, whichever way the plan walked
    it. Edges come in the order they were found (sorted with debug_sampling;
    sorted and without repeats when the plan is multi_visit and not
    with_replacement), so an edge set that the plan walks more than once may
    list one edge more than once.

Raises:
    TypeError: An argument is not a one-dimensional integer array (or None).
    ValueError: A seed is not a node of the root's node set ("The source node
        idx ... is out of bounds"); seed_timestamps given to a sampler without
        timestamps, or missing where a timestamped edge set is walked;
        masked_edge_idxs given to a sampler without an edge set to mask; an
        array's length differs from seed_node_idx's.)";

// Unlike Sample, which keeps every seed's neighbourhood apart, this merges them: a node reached
// from two seeds takes one local index, and an edge followed twice takes one column. Seeds are the
// exception, because each keeps its own position. Seeds [5, 5] give a root node set that starts
// with 5, 5, so position i always belongs to seed i.
constexpr const char* kSubGraphDoc = R"(Grows one subgraph along the plan from all seeds together, on the calling
thread (without the GIL).

Every reached node is listed once in its node set, in order of discovery
(the seeds first; only a seed given twice is listed twice); every followed
edge is listed once. Timestamps and masks play no part.

Args:
    seeds (positional only): A sequence of non-negative ints, nodes of the
        plan root's node set.

Returns:
    One InMemoryGraph laid out as Sample's results: "#idx" int64 arrays per
    node set, int64 (2, E) adjacency of local indexes per edge set, edges
    sorted and without repeats.

Raises:
    TypeError: The seeds are not a sequence of non-negative ints.
    ValueError: A seed is not a node of the root's node set, or the plan
        walks an edge set with timestamps.)";

// The per-seed counterpart of SubGraph: nodes are merged within one seed's graph but never across
// seeds. Seeds [5, 8] give two graphs, and a node that both reach is listed in each of them under
// its own local index.
constexpr const char* kMultiSubGraphsDoc = R"(Grows one subgraph along the plan per seed, in parallel on the sampler's
threads.

Args:
    seeds (positional only): A sequence of non-negative ints, nodes of the
        plan root's node set.

Returns:
    A list with one InMemoryGraph per seed, in seed order, each laid out as
    SubGraph's result.

Raises:
    TypeError: The seeds are not a sequence of non-negative ints.
    ValueError: As SubGraph.)";

// A row is filled in two stages. With num_negatives_per_seed = 3 and walks that turn up a single
// unlinked node, column 0 holds that node and columns 1 and 2 hold uniform draws. With num_walks =
// 0 the whole row is uniform. Only the first stage leaves out linked nodes, so a caller that needs
// strict negatives has to filter the rest.
constexpr const char* kNegativesDoc = R"(Draws, per seed, nodes that the seed is not linked to in the target edge
set, for link prediction: first the nodes that num_walks random walks from
the seed along the plan visit most (hard negatives), then uniform draws from
the target edge set's target node set, which may repeat or be true
neighbours.

Args:
    seed_node_idxs: Integer array of shape (n,): nodes of the plan root's
        node set, which must be the target edge set's source node set.
    target_edgeset_idx: Index of the target edge set (see
        EdgesetNameToEdgesetIdx); the plan must walk it forward.
    num_walks: Random walks per seed (none when <= 0).
    num_negatives_per_seed: Negatives per seed.

Returns:
    An int64 array of shape (n, num_negatives_per_seed), C order: row i holds
    seed i's negatives, the most visited first.

Raises:
    TypeError: seed_node_idxs is not a one-dimensional integer array, or an
        int does not fit 32 bits.
    ValueError: "Invalid target_edgeset_idx"; the target edge set has no
        forward index, or does not start at the seeds' node set; a seed is
        out of bounds; num_negatives_per_seed is negative; the target node
        set has no node to draw.
    MemoryError: n * num_negatives_per_seed values cannot be allocated.)";

// Byte-wise order puts upper case before lower case: edge sets "b", "Z" and "a" get the indexes Z
// = 0, a = 1, b = 2, whatever order the schema lists them in. Adding an edge set to the schema can
// shift the others, so an index should be looked up per sampler and not stored across schemas.
constexpr const char* kEdgesetNameDoc = R"(The index of the edge set named name (its position among the schema's edge
set names, sorted byte-wise), as RandomWalkNegativeSampling takes it.

Raises:
    ValueError: "Edgeset '<name>' not found".)";

constexpr const char* kSamplerStrDoc =
    "The plan, the node set and edge set name maps and the node set sizes, over several lines.";

// The temporary file has to lie beside path because a rename replaces its target in one step only
// within one file system. Readers then find either the old file or the complete new one. It also
// matters to samplers that Load has mapped from the same path: a rename leaves their old file's
// contents alone, whereas writing in place would change the data under them.
constexpr const char* kSaveDoc = R"(Writes the sampler to path (a str or path-like) for Sampler.Load and
vorl.load_sampler: plan, schema names, node set sizes, flags and every index,
into a temporary file beside path that is flushed and renamed into place.
Sampling may go on meanwhile.

Raises:
    OSError: The file cannot be written (the subclass of its errno).)";

// As the mapping is shared, the file remains the sampler's storage for as long as the sampler
// lives: later in-place changes to the file can show up in the indexes, and cutting it short can
// crash a read. With verify=False a damaged file is not noticed here and its contents go straight
// into sampling.
constexpr const char* kLoadDoc = R"(Maps the sampler file at path read-only and shared, and returns a Sampler
that samples from the mapping: with the same seed, exactly the results of the
sampler that was saved. num_threads workers (they also run the checks); seed
as CreateSampler's. verify=False skips the checksums and the structure scan
of the indexes (see vorl.load_sampler).

Raises:
    ValueError: "<path>: <fault>": the file is not a sound sampler file.
    OSError: The file cannot be opened or mapped.)";

// The dict is keyed by the field names of the Python class, so a field added or renamed there has
// to be changed in SamplerSettings as well.
constexpr const char* kSettingsDoc =
    "For vorl: the fields of vorl.checks.SamplingSettings as a dict, read from the sampler.";

// For example, edges 0->4, 0->1 and 2->3 over three source nodes give node 0 the block [1, 4],
// node 1 an empty block and node 2 the block [3]. With timestamps the order within a block follows
// the times instead, so code that relies on ascending neighbours, such as a binary search by node,
// holds only for an index without them.
constexpr const char* kAdjacencyIndexDoc = R"(The compressed adjacency of one edge set in one direction: per source node,
its neighbours' node indexes in one block (ascending, or in time order when
the index has timestamps). Made only by BuildAdjacencyIndex; immutable.)";

constexpr const char* kAdjacencyIndexStrDoc =
    "The index as text, AdjacencyIndex(source_blocks=(n)[...], target_node_idxs=(m)[...]): each "
    "array with its length and its first 10 values at most.";

// Worked cases for the options. A seed time of 100 with time_window 30 admits edges with times 70
// to 100, both ends included. Of the times 1, 5, 5, 9, a seed time of 6 with 'last' and hop_width
// 2 takes the two 5s. Two neighbours of weight 1 and 3 are drawn first with probability 0.25 and
// 0.75; without replace the second pick is then the other one, while with replace it is drawn
// afresh from both.
constexpr const char* kCreateSamplerDoc = R"(Builds a Sampler: reads the schema and the plan, then the graph's node
counts and adjacency arrays, and builds one adjacency index per edge set and
direction the plan walks. vorl.create_sampler calls this after checking the
same inputs in the caller's terms.

Args:
    graph: An object with dicts node_sets (name -> object with an int
        num_nodes) and edge_sets (name -> object with an int64 (2, E) NumPy
        array adjacency and a dict features); every node set and edge set of
        the schema must be there.
    plan: A SamplingPlan: root, with_replacement, multi_visit; nodes with
        nodeset and children; edges with edgeset, node, hop_width, reversed.
        Each plan edge follows its edge set from the schema's source node set
        to its target, or with reversed=True from target to source.
    debug_sampling: Take the first neighbours instead of random ones.
    num_threads: Worker threads; 0 runs every task on the calling thread.
    seed: Seed of the sampler's generator; negative draws one from the
        system's random device.
    py_schema: A GraphSchema: node_sets and edge_sets dicts of specs.
    edgeset_to_mask: Edge set whose edges Sample may mask per seed.
    edgeset_timestamp_features: Edge set name -> name of its edge feature
        holding each edge's time, an int64 array of shape (E,).
    edge_idxs: Keep each index entry's edge index beside its neighbour, so
        that SampleBatch names the edges it samples (edge_idxs of each edge
        set) and a seed may be both time-bounded and masked. False keeps
        the indexes' memory and speed.
    temporal_strategy: How a time-bounded selection picks among the edges
        up to the seed's time: 'uniform' (uniformly at random) or 'last'
        (the hop_width most recent, ties in index order). Edge sets without
        timestamps are sampled uniformly.
    time_window: None, or an int >= 0: time-bounded selections follow only
        edges with seed_time - time_window <= time <= seed_time.
    edgeset_weight_features: Edge set name -> name of its edge feature
        holding each edge's weight, a float32 or float64 array of shape
        (E,), finite and not negative: neighbours are drawn in proportion
        to their weight (each next pick among those not picked yet), a zero
        weight never.
    replace: Draw each hop_width neighbours independently, so that one may
        come more than once (hop_width -1 still takes each neighbour once).

Returns:
    The new Sampler.

Raises:
    TypeError: An argument has the wrong type, or a dict key is not a str.
    ValueError: The schema, plan or graph is malformed, or they disagree
        (the message names the attribute, key, edge set or node index),
        or temporal_strategy / time_window are unknown, negative or given
        without edgeset_timestamp_features.)";

// The two node counts describe the edge set and not the index, so callers never swap them. With 3
// source and 5 target nodes, reversed=True yields an index over the 5 target nodes, and row 0 is
// still checked against 3. The ban on combining timestamps with edge indexes applies to this
// entry; a sampler gets both through CreateSampler's edge_idxs.
constexpr const char* kBuildAdjacencyIndexDoc = R"(Builds the adjacency index of one edge set in one direction.

Args:
    py_adjacency: Integer array of shape (2, E): row 0 the source node
        indexes, row 1 the target node indexes (any strides).
    py_timestamps: None, or an integer array with at least E values: edge
        i's time. Excludes populate_edge_idxs.
    reversed: Index from target to source.
    num_source_nodes: Size of the edge set's source node set (also when
        reversed).
    num_target_nodes: Size of its target node set.
    populate_edge_idxs: Keep each edge's column, so that it can be masked.

Returns:
    The AdjacencyIndex.

Raises:
    TypeError: An argument has the wrong type or shape.
    ValueError: A node index is out of bounds ("Invalid source node index
        ..."), timestamps are too short, or both timestamps and
        populate_edge_idxs were asked for.)";

// Lets an optional argument take the same path as a required one: None stays absent, so the core
// can tell "not given" from an empty array, and anything else goes through Get. The name passed in
// is the argument's Python keyword, so it has to be changed along with the keyword in the binding.
std::optional<Int64Array> UnwrapArray(const std::optional<IntegerArray<Int64Array>>& array,
                                      const char* name) {
  if (!array.has_value()) return std::nullopt;
  return array->Get(name);
}

// A call's thread bound as BatchCall takes it: None is 0 (all of the
// sampler's), and 0 is 1, the calling thread alone, as a sampler of 0
// threads runs.
size_t CallThreads(std::optional<size_t> num_threads) {
  if (!num_threads.has_value()) return 0;
  // Without the lower bound of 1, an explicit 0 would reach the core as the value that means "no
  // bound", and a caller asking for the least parallelism would get the most. Other values pass
  // unchanged: 3 stays 3.
  return std::max<size_t>(*num_threads, 1);
}

// Sampler instances come only from CreateSampler and Sampler.Load (a stored
// sampler): the class declares no constructor, so Sampler() raises TypeError.
void RegisterSampler(nb::module_& m) {
  // The bindings below carry no call guard that releases the GIL. The lambdas still handle Python
  // arrays before the core runs, and results become Python objects after it, so releasing the lock
  // around a whole lambda would touch Python objects without it. The release belongs inside the
  // functions called here, around the sampling alone.
  nb::class_<Sampler>(m, "Sampler", kSamplerDoc)
      .def(
          "Sample",
          [](Sampler& sampler, const IntegerArray<Int64Array>& seed_node_idx,
             std::optional<IntegerArray<Int64Array>> seed_timestamps,
             std::optional<IntegerArray<Int64Array>> masked_edge_idxs) {
            // The pattern of most entries here: the arrays are unwrapped first, the core reports
            // failure as a status, and ValueOrThrow turns a bad status into a C++ exception. The
            // translator registered at module load then makes it the Python exception that the
            // docstring promises.
            return ValueOrThrow(Sample(sampler, seed_node_idx.Get("seed_node_idx"),
                                       UnwrapArray(seed_timestamps, "seed_timestamps"),
                                       UnwrapArray(masked_edge_idxs, "masked_edge_idxs")));
          },
          "seed_node_idx"_a, "seed_timestamps"_a = nb::none(), "masked_edge_idxs"_a = nb::none(),
          kSampleDoc)
      .def(
          "SampleBatch",
          [](Sampler& sampler, const IntegerArray<Int64Array>& seed_node_idxs,
             std::optional<IntegerArray<Int64Array>> seed_timestamps,
             std::optional<IntegerArray<Int64Array>> masked_edge_idxs, bool shared,
             std::optional<int64_t> batch_time, bool expand_once, std::optional<uint64_t> key,
             std::optional<size_t> num_threads) {
            // batch_time and key stay optional all the way down because 0 is a valid value of
            // both: key=0 is a fixed key that gives a repeatable batch, whereas None draws from
            // the sampler's generator, so that its result depends on the calls made before it. The
            // braced groups are matched by position, so their order has to follow the types they
            // fill.
            return ValueOrThrow(SampleBatch(sampler, seed_node_idxs.Get("seed_node_idxs"),
                                            UnwrapArray(seed_timestamps, "seed_timestamps"),
                                            UnwrapArray(masked_edge_idxs, "masked_edge_idxs"),
                                            shared, {batch_time, expand_once},
                                            {key, CallThreads(num_threads)}));
          },
          "seed_node_idxs"_a, "seed_timestamps"_a = nb::none(),
          "masked_edge_idxs"_a = nb::none(), nb::kw_only(), "shared"_a = false,
          "batch_time"_a = nb::none(), "expand_once"_a = false, "key"_a = nb::none(),
          "num_threads"_a = nb::none(),
          "Samples the neighbourhoods of a batch of seeds into one vorl.SampledBatch of flat\n"
          "int64 arrays (see vorl.src.sampling.sampled_batch for the layout).\n\n"
          "shared=False (default): the disjoint union of exactly the neighbourhoods that\n"
          "Sample returns for the same seeds and arguments (same checks, messages and draws\n"
          "from the sampler's generator): per node set node_idxs and seed_offsets (CSR,\n"
          "num_seeds + 1 entries), per edge set adjacency (2, E) in batch numbering and\n"
          "seed_offsets.\n"
          "shared=True: one neighbourhood for the whole batch, sampled hop by hop; seed i is\n"
          "at position i of the root node set, every other node is listed once,\n"
          "seed_offsets are None and num_sampled_nodes / num_sampled_edges give per hop\n"
          "what was added. The batch is the same for any number of threads. batch_time\n"
          "(shared only) bounds the whole batch by one time, as seed_timestamps bound each\n"
          "seed: needed when the plan walks a timestamped edge set. expand_once (shared\n"
          "only): each node is walked from once, by the plan step whose draws listed it\n"
          "first (at its first hop); later draws reaching it add their edges only.\n\n"
          "key (an int in 0 .. 2**64 - 1): the batch is a pure function of the sampler's\n"
          "seed, the key and the arguments, whatever runs beside it; without one, the call\n"
          "draws from the sampler's generator. num_threads: at most this many threads for\n"
          "this call, the calling thread one of them (None: the sampler's all).\n\n"
          "Raises ValueError for the argument errors of Sample, for an out-of-range seed,\n"
          "and for seed_timestamps or masked_edge_idxs with shared=True (use the per-seed\n"
          "mode for per-seed bounds); TypeError for arrays that are not integer arrays.")
      .def(
          "SampleBatches",
          [](Sampler& sampler, std::vector<Int64Array> seed_node_idxs,
             std::optional<std::vector<Int64Array>> seed_timestamps,
             std::optional<std::vector<Int64Array>> masked_edge_idxs, bool shared,
             std::optional<std::vector<int64_t>> batch_times, bool expand_once,
             std::optional<std::vector<uint64_t>> keys, std::optional<size_t> num_threads) {
            // The lists hold Int64Array and not the IntegerArray wrapper used by SampleBatch, so
            // there is no Get step that could name a faulty argument; nanobind accepts or rejects
            // the lists as a whole. The vectors are the lambda's own parameters and each is used
            // once, which is why they can be moved into the call instead of copied.
            return ValueOrThrow(SampleBatches(
                sampler, {std::move(seed_node_idxs), std::move(seed_timestamps),
                          std::move(masked_edge_idxs), shared, std::move(batch_times),
                          expand_once, std::move(keys), CallThreads(num_threads)}));
          },
          "seed_node_idxs"_a, "seed_timestamps"_a = nb::none(),
          "masked_edge_idxs"_a = nb::none(), nb::kw_only(), "shared"_a = false,
          "batch_times"_a = nb::none(), "expand_once"_a = false, "keys"_a = nb::none(),
          "num_threads"_a = nb::none(),
          "Samples many batches at once: batch i is what SampleBatch returns for\n"
          "seed_node_idxs[i] (an int64 array) and entry i of each list given (seed_timestamps,\n"
          "masked_edge_idxs, batch_times, keys: one entry per batch). With at least as many\n"
          "batches as threads, each batch is sampled whole on one thread; with fewer, one\n"
          "after the other on all threads. The GIL is released throughout. Returns the list\n"
          "of SampledBatch objects in order; the first failure in batch order is raised,\n"
          "its message prefixed with 'batches[i]: '. The lengths are checked by vorl.Sampler.")
      // SubGraph and MultiSubGraphs name no parameter: their one argument is
      // positional-only.
      .def("SubGraph",
           [](Sampler& sampler, const std::vector<uint64_t>& seeds) {
             // nanobind has copied the whole sequence into the vector before this runs, so a
             // negative or non-integer seed has already raised TypeError, and the core never looks
             // at the Python sequence. An empty sequence arrives as an empty vector.
             return ValueOrThrow(SubGraph(sampler, seeds));
           },
           kSubGraphDoc)
      .def("MultiSubGraphs",
           [](Sampler& sampler, const std::vector<uint64_t>& seeds) {
             return ValueOrThrow(MultiSubGraphs(sampler, seeds));
           },
           kMultiSubGraphsDoc)
      .def(
          "RandomWalkNegativeSampling",
          [](Sampler& sampler, const IntegerArray<Int64Array>& seed_node_idxs,
             int32_t target_edgeset_idx, int32_t num_walks, int32_t num_negatives_per_seed,
             std::optional<uint64_t> key, std::optional<size_t> num_threads) {
            // The three counts are 32-bit parameters, so a larger Python int fails during argument
            // conversion with TypeError and is never truncated. Negative values do fit and get
            // through, which leaves their meaning to the core: no walks for num_walks, an error
            // for num_negatives_per_seed.
            return ValueOrThrow(RandomWalkNegativeSampling(
                sampler, seed_node_idxs.Get("seed_node_idxs"), target_edgeset_idx, num_walks,
                num_negatives_per_seed, {key, CallThreads(num_threads)}));
          },
          "seed_node_idxs"_a, "target_edgeset_idx"_a, "num_walks"_a, "num_negatives_per_seed"_a,
          nb::kw_only(), "key"_a = nb::none(), "num_threads"_a = nb::none(), kNegativesDoc)
      .def("EdgesetNameToEdgesetIdx",
           [](const Sampler& sampler, const std::string& name) {
             return ValueOrThrow(sampler.EdgesetNameToEdgesetIdx(name));
           },
           kEdgesetNameDoc)
      .def_prop_ro(
          "num_threads",
          [](Sampler& sampler) { return sampler.thread_pool().num_threads(); },
          "The sampler's worker threads (0: every task runs on the calling thread).")
      .def("__str__", &Sampler::ToString, kSamplerStrDoc)
      .def(
          "save",
          [](const Sampler& sampler, nb::handle path) {
            SaveSamplerFile(sampler, FileSystemPath(path));
          },
          // None reaches FileSystemPath, whose TypeError names the argument.
          "path"_a.none(), kSaveDoc)
      .def_static(
          "Load",
          [](nb::handle path, uint64_t num_threads, int64_t seed, bool verify) {
            // The loader's result is returned without ValueOrThrow, unlike in the sampling
            // entries, so failures have to leave LoadSamplerFile or FileSystemPath as exceptions.
            // The method is static because it makes the Sampler that the other methods need.
            return LoadSamplerFile(FileSystemPath(path), num_threads, seed, verify);
          },
          "path"_a.none(), "num_threads"_a, "seed"_a, "verify"_a = true, kLoadDoc)
      .def("_settings", &SamplerSettings, kSettingsDoc)
      .def(
          "IndexBytes",
          [](const Sampler& sampler) {
            // Sums both directions of every edge set. An edge set walked both ways counts twice,
            // since each direction has its own index, and one that the plan never walks adds
            // nothing. Two indexes of 800 bytes on one edge set and none on another give 1600.
            uint64_t bytes = 0;
            for (const Sampler::EdgeSetInfo& edgeset : sampler.edgesets()) {
              if (edgeset.forward_index) bytes += edgeset.forward_index->MemoryBytes();
              if (edgeset.reversed_index) bytes += edgeset.reversed_index->MemoryBytes();
            }
            return bytes;
          },
          "The bytes the sampler's adjacency indexes take (for benchmarks).");
}

void RegisterAdjacencyIndex(nb::module_& m) {
  // No constructor is bound, so AdjacencyIndex() raises TypeError in Python and instances come
  // from BuildAdjacencyIndex. Only the text form is exposed; neighbours cannot be read or changed
  // through this class.
  nb::class_<AdjacencyIndex>(m, "AdjacencyIndex", kAdjacencyIndexDoc)
      .def("__str__", &AdjacencyIndex::ToString, kAdjacencyIndexStrDoc);
}

void RegisterCreateSampler(nb::module_& m) {
  // The parameter types do part of the checking: num_threads is unsigned, so a negative count
  // raises TypeError before the lambda runs, while seed is signed because negative seeds have a
  // meaning of their own. graph, plan and py_schema are plain objects and are examined only by the
  // readers inside CreateSampler.
  m.def(
      "CreateSampler",
      [](nb::object graph, nb::object plan, bool debug_sampling, uint64_t num_threads,
         int64_t seed, nb::object py_schema, std::optional<std::string> edgeset_to_mask,
         nb::dict edgeset_timestamp_features, bool edge_idxs, std::string temporal_strategy,
         std::optional<int64_t> time_window, nb::dict edgeset_weight_features, bool replace) {
        return ValueOrThrow(CreateSampler(graph, plan, debug_sampling, num_threads, seed,
                                          py_schema, edgeset_to_mask,
                                          edgeset_timestamp_features, edge_idxs,
                                          temporal_strategy, time_window,
                                          edgeset_weight_features, replace));
      },
      // None is an object like any other: the readers report what it lacks.
      "graph"_a.none(), "plan"_a.none(), "debug_sampling"_a, "num_threads"_a, "seed"_a,
      "py_schema"_a.none(),
      "edgeset_to_mask"_a = nb::none(),
      // One dict, made here and shared by every call that omits the argument.
      "edgeset_timestamp_features"_a = nb::dict(), "edge_idxs"_a = false,
      "temporal_strategy"_a = "uniform", "time_window"_a = nb::none(),
      "edgeset_weight_features"_a = nb::dict(), "replace"_a = false, kCreateSamplerDoc);
}

void RegisterBuildAdjacencyIndex(nb::module_& m) {
  m.def(
      "BuildAdjacencyIndex",
      [](const IntegerArray<AdjacencyArray>& py_adjacency,
         std::optional<IntegerArray<Int64Array>> py_timestamps, bool reversed,
         uint64_t num_source_nodes, uint64_t num_target_nodes, bool populate_edge_idxs) {
        // Resolves to the overload that takes NumPy arrays, declared in adjacency_index_py.h, and
        // not to the core function of the same name that takes views. The two node counts share
        // one type, so swapping them here would compile and show up only as false bounds errors or
        // a wrongly sized index.
        return ValueOrThrow(BuildAdjacencyIndex(py_adjacency.Get("py_adjacency"),
                                                UnwrapArray(py_timestamps, "py_timestamps"),
                                                reversed,
                                                num_source_nodes, num_target_nodes,
                                                populate_edge_idxs));
      },
      "py_adjacency"_a, "py_timestamps"_a = nb::none(), "reversed"_a, "num_source_nodes"_a,
      "num_target_nodes"_a, "populate_edge_idxs"_a = false, kBuildAdjacencyIndexDoc);
}

// The byte views come from vorl.gather_rows; noconvert keeps nanobind from
// gathering into, or out of, a temporary copy.
void RegisterGatherRows(nb::module_& m) {
  // Results are written into the caller's out buffer and the call returns None. That is why table
  // and out refuse conversion while idxs allows it: idxs is only read, so a converted copy of it
  // gives the same rows, but rows written to a copy of out would be lost.
  m.def(
      "GatherRows",
      [](const data::ByteTable& table, const IntegerArray<Int64Array>& idxs,
         const data::ByteRows& out, int num_threads) {
        ThrowIfError(data::GatherRows(table, idxs.Get("idxs"), out, num_threads));
      },
      "table"_a.noconvert(), "idxs"_a, "out"_a.noconvert(), "num_threads"_a);
}

#ifdef VORL_PHASE_TIMERS
// Only in builds with phase timers, so that their absence tells a caller
// that there is nothing to read.
void RegisterPhaseTimers(nb::module_& m) {
  // The three figures nest. A phase with cpu_ns 900, serial_ns 300 and alone_ns 100 spent 600 in
  // parallel work, 200 on a single thread while other threads of the call were busy, and 100 with
  // the rest idle. The last part is the one that limits how far more threads can help.
  m.def(
      "_phase_totals",
      [] {
        nb::dict modes;
        for (const auto& [mode, totals] : PhaseTotals()) {
          nb::dict phases;
          // One p indexes both the totals and the names, so kPhaseNames has to keep the order in
          // which the phases are numbered; otherwise times appear under the wrong phase without
          // any error.
          for (int p = 0; p < kNumPhases; ++p) {
            nb::dict phase;
            phase["cpu_ns"] = totals[p].cpu_ns;
            phase["serial_ns"] = totals[p].serial_ns;
            phase["alone_ns"] = totals[p].alone_ns;
            phases[kPhaseNames[p]] = phase;
          }
          modes[mode.c_str()] = phases;
        }
        // The dicts are built anew on each call, so a caller may change or keep them without
        // affecting the counters.
        return modes;
      },
      "CPU nanoseconds per batch mode and phase since the last _reset_phase_totals():\n"
      "{mode: {phase: {'cpu_ns', 'serial_ns', 'alone_ns'}}}. serial_ns: of cpu_ns, the\n"
      "work that ran on one thread only; alone_ns: of serial_ns, while no other thread\n"
      "of the call worked.");
  // Totals add up over calls until this runs, so a measurement resets, runs its batches and then
  // reads.
  m.def("_reset_phase_totals", &ResetPhaseTotals, "Forgets the totals of _phase_totals().");
}
#endif  // VORL_PHASE_TIMERS

}  // namespace
}  // namespace vorl::sampling::in_memory_sampler

// The name given here becomes part of the module's init symbol, so it has to match the extension's
// file name or the import fails. Arguments and results are matched to bound classes when a call is
// made, so the order of the registrations below hardly matters. The exception is a default value,
// which is converted as soon as its function is bound: a default of a bound class would need that
// class registered first.
NB_MODULE(_in_memory_sampler_ext, m) {
  using namespace vorl::sampling::in_memory_sampler;
  // Every entry that reports errors through ValueOrThrow or ThrowIfError relies on this
  // translator. Without it their exceptions would not arrive as the ValueError, TypeError and
  // other types that the docstrings list.
  RegisterStatusErrorTranslator();
  RegisterSampler(m);
  RegisterAdjacencyIndex(m);
  RegisterCreateSampler(m);
  RegisterBuildAdjacencyIndex(m);
  RegisterGatherRows(m);
  RegisterInducedEdgeFinder(m);
#ifdef VORL_PHASE_TIMERS
  // Needs the same guard as the function's definition, since builds without phase timers have no
  // such function to call.
  RegisterPhaseTimers(m);
#endif
}
