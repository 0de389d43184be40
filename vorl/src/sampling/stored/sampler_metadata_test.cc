// Ensures:
//  * DecodeMetadata(EncodeMetadata(sampler)) gives back the sampler's names,
//    numbering, edge set ends, node set sizes, flags, plan
//    and temporal options, and a version 2 encoding the default options;
//  * every strict prefix of an encoding, and each kind of malformed value,
//    is refused with InvalidArgument saying what is wrong.
#include "vorl/src/sampling/stored/sampler_metadata.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "vorl/src/sampling/stored/byte_stream.h"

namespace vorl::sampling::in_memory_sampler {
namespace {

// The span only borrows the string's memory. Passing a temporary string is fine within one full
// expression, because the decoded metadata owns its data.
absl::Span<const uint8_t> Bytes(const std::string& bytes) {
  return {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()};
}

// Node sets author 0 (3 nodes), paper 1 (5 nodes); edge sets cites 0
// (paper -> paper), writes 1 (author -> paper). Plan: paper, cites (width 2)
// to paper, then writes reversed (width -1) to author.
std::unique_ptr<Sampler> MakeSampler() {
  auto schema = std::make_unique<data::GraphSchema>();
  schema->node_sets = {{"author", {}}, {"paper", {}}};
  // The two numbers are the source and target node set indexes, so "writes" runs from author 0 to
  // paper 1.
  schema->edge_sets = {{"cites", 1, 1, {}}, {"writes", 0, 1, {}}};
  schema->nodeset_index = {{"author", 0}, {"paper", 1}};
  schema->edgeset_index = {{"cites", 0}, {"writes", 1}};
  SamplingPlan plan;
  plan.root = std::make_unique<SamplingPlan::Node>();
  plan.root->nodeset_idx = 1;
  plan.multi_visit = true;
  SamplingPlan::Edge cites{0, false, std::make_unique<SamplingPlan::Node>(), 2};
  cites.node->nodeset_idx = 1;
  SamplingPlan::Edge writes{1, true, std::make_unique<SamplingPlan::Node>(), -1};
  writes.node->nodeset_idx = 0;
  // The inner edge is attached first: once `cites` has been moved into the root, this variable no
  // longer holds its node.
  cites.node->children.push_back(std::move(writes));
  plan.root->children.push_back(std::move(cites));
  plan.ComputeStepIdx();

  auto sampler = std::make_unique<Sampler>(/*num_threads=*/0, /*host_types=*/nullptr);
  sampler->SetSchema(std::move(schema));
  sampler->SetPlan(std::move(plan));
  EXPECT_TRUE(sampler->SetEdgesetToMask("writes").ok());
  // Required by the timestamps recorded for "cites" below; the decoder refuses timestamps when
  // this flag is 0. It also lets tests use the "last" strategy.
  sampler->set_has_temporal_edgesets(true);
  sampler->ResetNodeSets();
  sampler->SetNodeSetSize(0, "author", 3);
  sampler->SetNodeSetSize(1, "paper", 5);
  EXPECT_TRUE(sampler->RecordPlanEdges().ok());
  // The two edge sets differ in count, timestamps and weighting, so values stored under the wrong
  // index would show up in the comparisons.
  sampler->RecordEdgeSetSize(0, 7, /*has_timestamps=*/true);
  sampler->RecordEdgeSetSize(1, 4, /*has_timestamps=*/false, /*weighted=*/true);
  sampler->set_replace(true);
  return sampler;
}

// Checks the decoded fields against the literals used in MakeSampler, and the name indexes and
// plan against the sampler itself, so an error made alike in both directions can still be noticed.
TEST(SamplerMetadataTest, DecodingGivesBackWhatWasEncoded) {
  const std::unique_ptr<Sampler> sampler = MakeSampler();
  const auto metadata = DecodeMetadata(Bytes(EncodeMetadata(*sampler)));
  ASSERT_TRUE(metadata.ok()) << metadata.status();
  const data::GraphSchema& schema = *metadata->schema;
  ASSERT_EQ(schema.node_sets.size(), 2u);
  EXPECT_EQ(schema.node_sets[1].name, "paper");
  EXPECT_EQ(schema.nodeset_index, sampler->schema().nodeset_index);
  EXPECT_EQ(schema.edgeset_index, sampler->schema().edgeset_index);
  ASSERT_EQ(schema.edge_sets.size(), 2u);
  EXPECT_EQ(schema.edge_sets[1].source_nodeset, 0);
  EXPECT_EQ(schema.edge_sets[1].target_nodeset, 1);
  EXPECT_EQ(metadata->num_nodes, (std::vector<uint64_t>{3, 5}));
  EXPECT_EQ(metadata->num_edges, (std::vector<uint64_t>{7, 4}));
  EXPECT_EQ(metadata->has_timestamps, (std::vector<bool>{true, false}));
  EXPECT_EQ(metadata->weighted, (std::vector<bool>{false, true}));
  EXPECT_TRUE(metadata->replace);
  // "writes" was chosen as the masked edge set and has index 1.
  EXPECT_EQ(metadata->edgeset_to_mask_idx, 1);
  EXPECT_FALSE(metadata->debug_sampling);
  EXPECT_TRUE(metadata->has_temporal_edgesets);
  EXPECT_FALSE(metadata->plan.with_replacement);
  EXPECT_TRUE(metadata->plan.multi_visit);
  // The text forms are compared because the plan is a tree of owned nodes, where comparing
  // pointers would say nothing about content.
  EXPECT_EQ(ToString(metadata->plan), ToString(sampler->plan()));
  // Step data is absent from the bytes, so this shows that decoding recomputed it: the plan has
  // three nodes and three steps.
  EXPECT_EQ(metadata->plan.num_steps, 3u);
}

TEST(SamplerMetadataTest, TemporalOptionsComeBack) {
  struct Case {
    TemporalStrategy strategy;
    std::optional<int64_t> window;
  };
  // Covers both strategies without a window, and both ends of the accepted range: 0, which must
  // stay distinct from no window, and the largest int64_t, the last value the decoder lets
  // through.
  const Case kCases[] = {{TemporalStrategy::kUniform, std::nullopt},
                         {TemporalStrategy::kLast, std::nullopt},
                         {TemporalStrategy::kLast, 0},
                         {TemporalStrategy::kUniform, std::numeric_limits<int64_t>::max()}};
  for (const Case& c : kCases) {
    // Here -1 stands for no window, and is used only to label a failure.
    SCOPED_TRACE(absl::StrCat(TemporalStrategyName(c.strategy), " ", c.window.value_or(-1)));
    const std::unique_ptr<Sampler> sampler = MakeSampler();
    sampler->set_temporal_strategy(c.strategy);
    sampler->set_time_window(c.window);
    const auto metadata = DecodeMetadata(Bytes(EncodeMetadata(*sampler)));
    ASSERT_TRUE(metadata.ok()) << metadata.status();
    EXPECT_EQ(metadata->temporal_strategy, c.strategy);
    // Compares optionals, so an empty one does not equal a window of 0.
    EXPECT_EQ(metadata->time_window, c.window);
  }
}

TEST(SamplerMetadataTest, OlderVersionsHaveTheDefaultDrawSettingsAndTemporalOptions) {
  // Version 3 added replace and the weighted flags after the other flags,
  // and the ten bytes of the temporal options after the plan: without them,
  // the same bytes are a version 2 encoding of a sampler that draws
  // uniformly without replacement, with no temporal options.
  const std::unique_ptr<Sampler> sampler = MakeSampler();
  // Set away from the defaults, so that the expectations below hold only if these values were
  // really left out of the decoding.
  sampler->set_temporal_strategy(TemporalStrategy::kLast);
  sampler->set_time_window(5);
  std::string bytes = EncodeMetadata(*sampler);
  // Drops the strategy byte, the window flag byte and the eight window bytes at the end.
  bytes.resize(bytes.size() - 10);
  // The plan is a chain of three nodes and two edges. A node takes 4 + 4 bytes and an edge 4 + 1 +
  // 4 = 9, giving 3 * 8 + 2 * 9 = 42. The three bytes before it are replace and the two weighted
  // flags, so `flags_end` is where the version 2 flags stop.
  const size_t flags_end = bytes.size() - 3 - /*plan=*/(4 + 4 + 9 + 4 + 4 + 9 + 4 + 4);
  // Confirms the offset before anything is erased: replace is 1, "cites" is unweighted and
  // "writes" is weighted. The explicit length 3 is needed because the literal contains a zero
  // byte.
  ASSERT_EQ(bytes.substr(flags_end, 3), std::string("\x01\x00\x01", 3));
  bytes.erase(flags_end, 3);
  const auto metadata = DecodeMetadata(Bytes(bytes), /*version=*/2);
  ASSERT_TRUE(metadata.ok()) << metadata.status();
  EXPECT_FALSE(metadata->replace);
  // Still two entries, both false, although the input has no weighted flags; callers can index the
  // vector for any version.
  EXPECT_EQ(metadata->weighted, (std::vector<bool>{false, false}));
  EXPECT_EQ(metadata->temporal_strategy, TemporalStrategy::kUniform);
  EXPECT_EQ(metadata->time_window, std::nullopt);
  EXPECT_EQ(metadata->plan.num_steps, 3u);
}

// Cuts the encoding at every length from 0 to one byte short. The last field is an eight-byte
// window, so even the longest prefix ends inside a value.
TEST(SamplerMetadataTest, EveryStrictPrefixIsRefused) {
  const std::string bytes = EncodeMetadata(*MakeSampler());
  for (size_t size = 0; size < bytes.size(); ++size) {
    const auto metadata = DecodeMetadata(Bytes(bytes.substr(0, size)));
    EXPECT_EQ(metadata.status().code(), absl::StatusCode::kInvalidArgument) << size;
  }
}

// One node set "a" of 2 nodes; edge sets as `edge_sets` writes them; the
// tail (mask, flags, plan) as `tail` writes it.
std::string Encoding(const std::function<void(ByteWriter&)>& node_sets,
                     const std::function<void(ByteWriter&)>& tail) {
  // The encoding is built in two halves so that a case can spoil one and reuse a valid other one.
  ByteWriter out;
  node_sets(out);
  tail(out);
  return out.bytes();
}

// The smallest schema the cases need: node set index 0 is valid, and with no edge sets every edge
// set index is out of range.
void OneNodeSetNoEdgeSets(ByteWriter& out) {
  out.U32(1);
  out.String("a");
  out.U64(2);
  out.U32(0);
}

// The temporal options: uniform, no window.
void DefaultTemporalOptions(ByteWriter& out) {
  out.U8(0);
  out.U8(0);
  out.U64(0);
}

// Mask -1, flags 0, and the draw settings of uniform draws without
// replacement over `num_edge_sets` edge sets.
void PlainFlags(ByteWriter& out, int num_edge_sets = 0) {
  out.I32(-1);
  // These are debug_sampling, has_temporal_edgesets, with_replacement, multi_visit and
  // carries_edge_idxs, in that order.
  for (int i = 0; i < 5; ++i) out.U8(0);
  // This is replace. The weighted flags follow, and `num_edge_sets` must match the number of edge
  // sets in the first half, or the decoder would take the plan from the wrong offset.
  out.U8(0);
  for (int i = 0; i < num_edge_sets; ++i) out.U8(0);
}

// PlainFlags, a root on node set `root` without children, and the default
// temporal options.
void PlainTail(ByteWriter& out, int32_t root, int num_edge_sets = 0) {
  PlainFlags(out, num_edge_sets);
  // Written unchecked, so a case can pass a root that does not exist.
  out.I32(root);
  out.U32(0);
  DefaultTemporalOptions(out);
}

// PlainTail's up to the plan, then the temporal options `options` writes.
std::function<void(ByteWriter&)> TemporalTail(std::function<void(ByteWriter&)> options) {
  // `options` is captured by value because the returned function runs after this call has ended.
  return [options](ByteWriter& out) {
    PlainFlags(out);
    out.I32(0);
    out.U32(0);
    options(out);
  };
}

TEST(SamplerMetadataTest, MalformedValuesAreNamed) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
  };
  // Captures the index by value and yields a tail writer, so the root is the only thing that
  // varies.
  const auto root_at = [](int32_t root) {
    return [root](ByteWriter& out) { PlainTail(out, root); };
  };
  const Case kCases[] = {
      {"well formed", Encoding(OneNodeSetNoEdgeSets, root_at(0)), ""},
      {"unsorted node sets",
       Encoding(
           [](ByteWriter& out) {
             // "b" gets index 0 and "a" index 1, so the check fails at the second name, which the
             // message quotes.
             out.U32(2);
             out.String("b");
             out.U64(1);
             out.String("a");
             out.U64(1);
             out.U32(0);
           },
           root_at(0)),
       "the metadata section is malformed: node set names are not sorted and distinct at 'a'"},
      {"repeated edge set",
       Encoding(
           [](ByteWriter& out) {
             out.U32(1);
             out.String("a");
             out.U64(2);
             out.U32(2);
             // Both entries are valid by themselves; only the repeated name breaks the strict
             // ordering.
             for (int i = 0; i < 2; ++i) {
               out.String("e");
               out.I32(0);
               out.I32(0);
               out.U64(0);
               out.U8(0);
             }
           },
           root_at(0)),
       "the metadata section is malformed: edge set names are not sorted and distinct at 'e'"},
      {"edge set end out of range",
       Encoding(
           [](ByteWriter& out) {
             out.U32(1);
             out.String("a");
             out.U64(2);
             out.U32(1);
             out.String("e");
             out.I32(0);
             // With one node set, 0 is the only valid index. Decoding stops at this value, so the
             // rest of the edge set can be left out.
             out.I32(1);
           },
           root_at(0)),
       "the metadata section is malformed: edge set 'e' target node set 1 is out of range: "
       "there are 1"},
      {"edge set end of -1",
       Encoding(
           [](ByteWriter& out) {
             out.U32(1);
             out.String("a");
             out.U64(2);
             out.U32(1);
             out.String("e");
             // Edge set ends have a lowest value of 0, unlike the masked edge set, where -1 is
             // accepted.
             out.I32(-1);
             out.I32(0);
           },
           root_at(0)),
       "the metadata section is malformed: edge set 'e' source node set -1 is out of range: "
       "there are 1"},
      {"node set name not UTF-8",
       Encoding(
           [](ByteWriter& out) {
             out.U32(1);
             // FF cannot start a UTF-8 sequence. The expected message shows it escaped.
             out.String("a\xff");
             out.U64(2);
             out.U32(0);
           },
           root_at(0)),
       "the metadata section is malformed: the node set name \"a\\xff\" is not valid UTF-8"},
      {"surrogate in an edge set name",
       Encoding(
           [](ByteWriter& out) {
             out.U32(1);
             out.String("a");
             out.U64(2);
             out.U32(1);
             // ED limits its second byte to 9F, so A0 is refused although it is an ordinary
             // continuation byte elsewhere.
             out.String("\xed\xa0\x80");
           },
           root_at(0)),
       "the metadata section is malformed: the edge set name \"\\xed\\xa0\\x80\" is not valid "
       "UTF-8"},
      {"multi-byte UTF-8 names",
       Encoding(
           [](ByteWriter& out) {
             out.U32(1);
             // Mixes sequences of one, two and four bytes. In the last one, 9F lies above the
             // minimum of 90 that F0 demands.
             out.String("\xc3\xa9t\xc3\xa9 \xf0\x9f\x93\x84");
             out.U64(2);
             out.U32(0);
           },
           root_at(0)),
       ""},
      {"root out of range", Encoding(OneNodeSetNoEdgeSets, root_at(1)),
       "the metadata section is malformed: plan node set 1 is out of range: there are 1"},
      {"mask out of range",
       Encoding(OneNodeSetNoEdgeSets, [](ByteWriter& out) { out.I32(0); }),
       "the metadata section is malformed: the masked edge set 0 is out of range: there are 0"},
      {"flag of 2",
       Encoding(OneNodeSetNoEdgeSets,
                [](ByteWriter& out) {
                  // A valid mask comes first, so that the 2 lands on debug_sampling, the first
                  // flag.
                  out.I32(-1);
                  out.U8(2);
                }),
       "the metadata section is malformed: debug_sampling is 2, not 0 or 1"},
      {"timestamps without the temporal flag",
       Encoding(
           [](ByteWriter& out) {
             out.U32(1);
             out.String("a");
             out.U64(2);
             out.U32(1);
             out.String("e");
             out.I32(0);
             out.I32(0);
             out.U64(3);
             // The timestamps flag is 1 while PlainFlags writes has_temporal_edgesets as 0. Each
             // byte is valid alone; only the combination is refused.
             out.U8(1);
           },
           [](ByteWriter& out) { PlainTail(out, 0, /*num_edge_sets=*/1); }),
       "the metadata section is malformed: edge set 'e' has timestamps but "
       "has_temporal_edgesets is 0"},
      {"bytes after the temporal options",
       Encoding(OneNodeSetNoEdgeSets,
                [](ByteWriter& out) {
                  PlainTail(out, 0);
                  // One byte past a complete encoding is enough to fail the end check.
                  out.U8(0);
                }),
       "the metadata section is malformed: it has bytes after the temporal options"},
      {"unknown temporal strategy",
       Encoding(OneNodeSetNoEdgeSets, TemporalTail([](ByteWriter& out) {
                  // One past the highest strategy value.
                  out.U8(2);
                  out.U8(0);
                  out.U64(0);
                })),
       "the metadata section is malformed: the temporal strategy is 2, not 0 (uniform) or 1 "
       "(last)"},
      {"window without its flag",
       Encoding(OneNodeSetNoEdgeSets, TemporalTail([](ByteWriter& out) {
                  out.U8(0);
                  out.U8(0);
                  // A window of 3 with its flag at 0 contradicts itself, whereas 0 with flag 0 is
                  // the normal form of no window.
                  out.U64(3);
                })),
       "the metadata section is malformed: the time window is 3 with its flag 0"},
      {"window past the largest time",
       Encoding(OneNodeSetNoEdgeSets, TemporalTail([](ByteWriter& out) {
                  out.U8(0);
                  out.U8(1);
                  // 2^63 is one more than the largest int64_t, so it is the smallest window
                  // refused for its size.
                  out.U64(uint64_t{1} << 63);
                })),
       "the metadata section is malformed: the time window is 9223372036854775808 with its "
       "flag 1"},
      {"last without timestamps",
       Encoding(OneNodeSetNoEdgeSets, TemporalTail([](ByteWriter& out) {
                  // The bytes are well formed, but has_temporal_edgesets is 0, so the refusal
                  // comes from CheckTemporalOptions and its text appears after the usual prefix.
                  out.U8(1);
                  out.U8(0);
                  out.U64(0);
                })),
       "the metadata section is malformed: temporal_strategy='last' needs a sampler that "
       "bounds samples by time: build it with edgeset_timestamp_features or temporal=True, "
       "or leave temporal_strategy='uniform'"},
      {"string longer than the rest",
       Encoding([](ByteWriter& out) {
                  out.U32(1);
                  // This is the name's length field; it promises 1000 bytes and none follow.
                  out.U32(1000);
                },
                [](ByteWriter&) {}),
       "the metadata section is malformed: it ends in the middle of a value"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto metadata = DecodeMetadata(Bytes(c.bytes));
    // An empty expected message marks a case that must decode successfully.
    if (std::string(c.message).empty()) {
      EXPECT_TRUE(metadata.ok()) << metadata.status();
    } else {
      EXPECT_EQ(metadata.status().code(), absl::StatusCode::kInvalidArgument);
      // The full text is compared, so rewording an error in the decoder needs a matching change in
      // the table above.
      EXPECT_EQ(metadata.status().message(), c.message);
    }
  }
}

TEST(SamplerMetadataTest, PlanEdgesAndDepthAreChecked) {
  // One node set, one edge set "e" from it to itself; a chain of `depth`
  // plan edges over edge set `edgeset`.
  const auto chain = [](int depth, int32_t edgeset) {
    ByteWriter out;
    out.U32(1);
    out.String("a");
    out.U64(2);
    out.U32(1);
    out.String("e");
    out.I32(0);
    out.I32(0);
    out.U64(0);
    out.U8(0);
    // One edge set was written above, so one weighted flag has to follow.
    PlainFlags(out, /*num_edge_sets=*/1);
    // Each round writes a node with one child and the edge to it, leaving the child for the next
    // round. With depth 2 this gives node, edge, node, edge, and the leaf below completes the
    // chain.
    for (int level = 0; level < depth; ++level) {
      out.I32(0);
      out.U32(1);
      out.I32(edgeset);
      out.U8(0);
      out.I32(1);
    }
    // The leaf that the last edge leads to; it sits at level `depth`, counting the root as 0.
    out.I32(0);
    out.U32(0);
    DefaultTemporalOptions(out);
    return out.bytes();
  };
  const auto decode = [](const std::string& bytes) { return DecodeMetadata(Bytes(bytes)); };
  // Tests both sides of the limit: a leaf at level 1000 decodes, and one at level 1001 is refused.
  EXPECT_TRUE(decode(chain(kMaxPlanDepth, 0)).ok());
  EXPECT_EQ(decode(chain(kMaxPlanDepth + 1, 0)).status().message(),
            "the metadata section is malformed: the plan is deeper than the limit of 1000 "
            "levels");
  // A single edge is enough here: edge set 0 is the only one, so index 1 is out of range.
  EXPECT_EQ(decode(chain(1, 1)).status().message(),
            "the metadata section is malformed: plan edge set 1 is out of range: there are 1");
}

}  // namespace
}  // namespace vorl::sampling::in_memory_sampler
