/*
 * Turns the settings of a sampler into one flat byte string and rebuilds them from such bytes,
 * refusing input that breaks the layout. The layout has no tags or offsets: a value is known only
 * by its position, so the encoding and decoding halves must handle the same fields in the same
 * order. Decoding passes a single ByteReader through the schema, the mask, the flags, the plan and
 * the temporal options, and each helper continues where the previous one stopped. Later parts are
 * checked against earlier ones, such as plan indexes against the schema's table sizes, so the
 * order matters for validation too. The first failure ends decoding with an InvalidArgument
 * status.
 */
#include "vorl/src/sampling/stored/sampler_metadata.h"

#include <limits>
#include <utility>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "vorl/src/sampling/stored/byte_stream.h"
#include "vorl/src/sampling/string_value_index.h"
#include "vorl/src/util/status_macros.h"

namespace vorl::sampling::in_memory_sampler {
namespace {

// Writes the tree in preorder: a node's index and child count, then each edge directly followed by
// the whole subtree it leads to. A leaf takes 8 bytes and an edge adds 9 before its subtree.
// PlanDecoder::Node reads the same sequence, so a change here needs the same change there.
void EncodeNode(const SamplingPlan::Node& node, ByteWriter& out) {
  out.I32(node.nodeset_idx);
  out.U32(static_cast<uint32_t>(node.children.size()));
  for (const SamplingPlan::Edge& edge : node.children) {
    out.I32(edge.edgeset_idx);
    out.U8(edge.reversed ? 1 : 0);
    out.I32(edge.hop_width);
    EncodeNode(*edge.node, out);
  }
}

// Gives the decoding errors one shared prefix and status code, so callers supply only the detail.
absl::Status Malformed(absl::string_view what) {
  return absl::InvalidArgumentError(absl::StrCat("the metadata section is malformed: ", what));
}

absl::Status Truncated() { return Malformed("it ends in the middle of a value"); }

// Assigns `*value` only when the byte is 0 or 1. Refusing 2 to 255 leaves each flag with exactly
// one encoding per state.
absl::Status ReadFlag(ByteReader& in, absl::string_view name, bool* value) {
  uint8_t byte;
  if (!in.U8(&byte)) return Truncated();
  if (byte > 1) return Malformed(absl::StrCat(name, " is ", byte, ", not 0 or 1"));
  *value = byte == 1;
  return absl::OkStatus();
}

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or
// code points past U+10FFFF): names become Python strings.
bool IsUtf8(absl::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<uint8_t>(text[i]);
    int length = 0;
    // These are the bounds for an ordinary continuation byte; the lead bytes E0, ED, F0 and F4
    // narrow them below.
    uint8_t low = 0x80, high = 0xBF;  // bounds of the second byte
    if (byte < 0x80) {
      ++i;
      // C0 and C1 are left out because they could only start overlong forms of ASCII characters,
      // so they reach the final `return false`.
      continue;
    } else if (byte >= 0xC2 && byte <= 0xDF) {
      length = 2;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      length = 3;
      // E0 followed by less than A0 would be an overlong form of a code point below U+0800.
      if (byte == 0xE0) low = 0xA0;
      // ED followed by A0 or more would be a surrogate: ED A0 80 is U+D800.
      if (byte == 0xED) high = 0x9F;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      length = 4;
      // The same two limits for four bytes: F0 below 90 is overlong, and F4 above 8F passes
      // U+10FFFF.
      if (byte == 0xF0) low = 0x90;
      if (byte == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // `i` is below the size here, so the subtraction cannot wrap, and the loop below stays within
    // the text.
    if (text.size() - i < static_cast<size_t>(length)) return false;
    for (int k = 1; k < length; ++k) {
      const auto next = static_cast<uint8_t>(text[i + k]);
      if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return false;
    }
    i += length;
  }
  return true;
}

// Reads a node set or edge set name, which must be UTF-8.
absl::Status ReadName(ByteReader& in, absl::string_view what, std::string* name) {
  if (!in.String(name)) return Truncated();
  if (!IsUtf8(*name)) {
    // The name is escaped because its raw bytes would make the message itself invalid UTF-8; a
    // byte FF shows as \xff.
    return Malformed(absl::StrCat("the ", what, " name \"", absl::CHexEscape(*name),
                                  "\" is not valid UTF-8"));
  }
  return absl::OkStatus();
}

// Accepts values from `lowest` up to `count` - 1. With `lowest` 0 and a count of 0 nothing passes,
// while with `lowest` -1 the value -1 still does, which is how an absent masked edge set gets
// through.
absl::Status ReadIndex(ByteReader& in, absl::string_view what, int32_t lowest, size_t count,
                       int32_t* value) {
  if (!in.I32(value)) return Truncated();
  // The count is compared as a signed 64-bit number; compared as unsigned, -1 would turn into a
  // huge value.
  if (*value < lowest || *value >= static_cast<int64_t>(count)) {
    return Malformed(absl::StrCat(what, " ", *value, " is out of range: there are ", count));
  }
  return absl::OkStatus();
}

// Names in index order must be strictly increasing byte-wise: the schema
// numbers its names in sorted order, and a repeated name would leave two
// indexes with one name.
absl::Status CheckSortedNames(const std::vector<std::string>& names, absl::string_view what) {
  // Starts at the second name, so an empty list or a single name passes.
  for (size_t i = 1; i < names.size(); ++i) {
    if (!(names[i - 1] < names[i])) {
      return Malformed(absl::StrCat(what, " names are not sorted and distinct at '", names[i],
                                    "'"));
    }
  }
  return absl::OkStatus();
}

// Rebuilds the plan tree from the shared reader, which it leaves just after the plan's last byte.
// It keeps references only, so the reader and the schema must outlive it, and the schema's tables
// must already be filled.
class PlanDecoder {
 public:
  PlanDecoder(ByteReader& in, const data::GraphSchema& schema) : in_(in), schema_(schema) {}

  absl::StatusOr<std::unique_ptr<SamplingPlan::Node>> Node(int32_t depth) {
    // The root has depth 0, so a chain of exactly kMaxPlanDepth edges is accepted and one more is
    // refused. Testing before any read also bounds the recursion, whose depth the input would
    // otherwise choose.
    if (depth > kMaxPlanDepth) {
      return Malformed(absl::StrCat("the plan is deeper than the limit of ", kMaxPlanDepth,
                                    " levels"));
    }
    auto node = std::make_unique<SamplingPlan::Node>();
    RETURN_IF_ERROR(ReadIndex(in_, "plan node set", 0, schema_.node_sets.size(),
                              &node->nodeset_idx));
    uint32_t num_children;
    if (!in_.U32(&num_children)) return Truncated();
    // The count is not used to reserve memory. An overstated count just runs the reader out of
    // bytes and ends in Truncated.
    for (uint32_t i = 0; i < num_children; ++i) {
      SamplingPlan::Edge edge;
      RETURN_IF_ERROR(ReadIndex(in_, "plan edge set", 0, schema_.edge_sets.size(),
                                &edge.edgeset_idx));
      RETURN_IF_ERROR(ReadFlag(in_, "a plan edge's reversed flag", &edge.reversed));
      if (!in_.I32(&edge.hop_width)) return Truncated();
      ASSIGN_OR_RETURN(edge.node, Node(depth + 1));
      node->children.push_back(std::move(edge));
    }
    return node;
  }

 private:
  ByteReader& in_;
  const data::GraphSchema& schema_;
};

// Fills the schema and the per-set vectors of `metadata` in step, so that one index addresses the
// same set in each of them. `metadata.schema` must already be allocated.
absl::Status DecodeSchema(ByteReader& in, SamplerMetadata& metadata) {
  data::GraphSchema& schema = *metadata.schema;
  uint32_t count;
  if (!in.U32(&count)) return Truncated();
  std::vector<std::string> names;
  for (uint32_t i = 0; i < count; ++i) {
    std::string name;
    uint64_t num_nodes;
    RETURN_IF_ERROR(ReadName(in, "node set", &name));
    if (!in.U64(&num_nodes)) return Truncated();
    // Copied before the move on the next line, because the sort check and the name index need the
    // full list afterwards.
    names.push_back(name);
    schema.node_sets.push_back({std::move(name), {}});
    metadata.num_nodes.push_back(num_nodes);
  }
  // Checked before the index is built, so that each name maps to the position it was read at.
  RETURN_IF_ERROR(CheckSortedNames(names, "node set"));
  schema.nodeset_index = IndexStringValues(names);

  if (!in.U32(&count)) return Truncated();
  names.clear();
  for (uint32_t i = 0; i < count; ++i) {
    data::GraphSchema::EdgeSet edge_set;
    RETURN_IF_ERROR(ReadName(in, "edge set", &edge_set.name));
    // Both ends are node sets of the schema, walked or not: the sampler and
    // its results look every edge set's ends up in the node set table.
    RETURN_IF_ERROR(ReadIndex(in, absl::StrCat("edge set '", edge_set.name, "' source node set"),
                              0, schema.node_sets.size(), &edge_set.source_nodeset));
    RETURN_IF_ERROR(ReadIndex(in, absl::StrCat("edge set '", edge_set.name, "' target node set"),
                              0, schema.node_sets.size(), &edge_set.target_nodeset));
    uint64_t num_edges;
    if (!in.U64(&num_edges)) return Truncated();
    // A local is needed because vector<bool> packs its elements and cannot hand out a bool* to
    // one.
    bool has_timestamps;
    RETURN_IF_ERROR(ReadFlag(in, "an edge set's timestamps flag", &has_timestamps));
    metadata.num_edges.push_back(num_edges);
    metadata.has_timestamps.push_back(has_timestamps);
    names.push_back(edge_set.name);
    schema.edge_sets.push_back(std::move(edge_set));
  }
  RETURN_IF_ERROR(CheckSortedNames(names, "edge set"));
  schema.edgeset_index = IndexStringValues(names);
  return absl::OkStatus();
}

// How time-bounded selections pick (version 3): a group of its own after
// the plan. The window is written as a u64 (0 when there is none).
void EncodeTemporalOptions(const Sampler& sampler, ByteWriter& out) {
  out.U8(static_cast<uint8_t>(sampler.temporal_strategy()));
  const std::optional<int64_t> window = sampler.time_window();
  // The separate flag keeps a window of 0 distinct from no window, as both write 0 in the next
  // field.
  out.U8(window.has_value() ? 1 : 0);
  out.U64(static_cast<uint64_t>(window.value_or(0)));
}

// Needs `metadata.has_temporal_edgesets` to be decoded already, since the final check depends on
// it.
absl::Status DecodeTemporalOptions(ByteReader& in, SamplerMetadata& metadata) {
  uint8_t strategy;
  if (!in.U8(&strategy)) return Truncated();
  // Tested on the raw byte, before the cast, so the enum never holds an undeclared value.
  if (strategy > static_cast<uint8_t>(TemporalStrategy::kLast)) {
    return Malformed(absl::StrCat("the temporal strategy is ", strategy,
                                  ", not 0 (uniform) or 1 (last)"));
  }
  bool has_window;
  RETURN_IF_ERROR(ReadFlag(in, "the time window flag", &has_window));
  uint64_t window;
  if (!in.U64(&window)) return Truncated();
  // Refuses a window that does not fit in int64_t, such as 2^63, and a nonzero window whose flag
  // is 0. A window of 0 with flag 1 passes and means a real window of zero.
  if (window > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ||
      (!has_window && window != 0)) {
    return Malformed(absl::StrCat("the time window is ", window, " with its flag ",
                                  has_window ? 1 : 0));
  }
  metadata.temporal_strategy = static_cast<TemporalStrategy>(strategy);
  if (has_window) metadata.time_window = static_cast<int64_t>(window);
  const absl::Status fits = CheckTemporalOptions(
      metadata.temporal_strategy, metadata.time_window, metadata.has_temporal_edgesets);
  // Wrapped again so that this failure carries the same prefix and code as the others.
  if (!fits.ok()) return Malformed(fits.message());
  return absl::OkStatus();
}

}  // namespace

// Writes the newest layout only; there is no version argument. The sampler's nodesets() and
// edgesets() are read with the schema's indexes, so they must run parallel to its tables.
std::string EncodeMetadata(const Sampler& sampler) {
  const data::GraphSchema& schema = sampler.schema();
  ByteWriter out;
  out.U32(static_cast<uint32_t>(schema.node_sets.size()));
  for (size_t i = 0; i < schema.node_sets.size(); ++i) {
    out.String(schema.node_sets[i].name);
    out.U64(sampler.nodesets()[i].num_nodes);
  }
  out.U32(static_cast<uint32_t>(schema.edge_sets.size()));
  for (size_t i = 0; i < schema.edge_sets.size(); ++i) {
    out.String(schema.edge_sets[i].name);
    out.I32(schema.edge_sets[i].source_nodeset);
    out.I32(schema.edge_sets[i].target_nodeset);
    out.U64(sampler.edgesets()[i].num_edges);
    out.U8(sampler.edgesets()[i].has_timestamps ? 1 : 0);
  }
  out.I32(sampler.edgeset_to_mask_idx());
  out.U8(sampler.debug_sampling() ? 1 : 0);
  out.U8(sampler.has_temporal_edgesets() ? 1 : 0);
  out.U8(sampler.plan().with_replacement ? 1 : 0);
  out.U8(sampler.plan().multi_visit ? 1 : 0);
  out.U8(sampler.carries_edge_idxs() ? 1 : 0);
  out.U8(sampler.replace() ? 1 : 0);
  // No count precedes these flags: the decoder takes it from the number of edge sets it has read.
  for (const Sampler::EdgeSetInfo& edgeset : sampler.edgesets()) {
    out.U8(edgeset.weighted ? 1 : 0);
  }
  EncodeNode(*sampler.plan().root, out);
  EncodeTemporalOptions(sampler, out);
  return out.bytes();
}

absl::StatusOr<SamplerMetadata> DecodeMetadata(absl::Span<const uint8_t> bytes,
                                               uint32_t version) {
  ByteReader in(bytes);
  SamplerMetadata metadata;
  // DecodeSchema writes through this pointer, so it has to exist first.
  metadata.schema = std::make_unique<data::GraphSchema>();
  RETURN_IF_ERROR(DecodeSchema(in, metadata));
  RETURN_IF_ERROR(ReadIndex(in, "the masked edge set", -1, metadata.schema->edge_sets.size(),
                            &metadata.edgeset_to_mask_idx));
  RETURN_IF_ERROR(ReadFlag(in, "debug_sampling", &metadata.debug_sampling));
  RETURN_IF_ERROR(ReadFlag(in, "has_temporal_edgesets", &metadata.has_temporal_edgesets));
  RETURN_IF_ERROR(ReadFlag(in, "with_replacement", &metadata.plan.with_replacement));
  RETURN_IF_ERROR(ReadFlag(in, "multi_visit", &metadata.plan.multi_visit));
  // Older input has no byte here, so reading one would shift all later fields; the member keeps
  // its default of false.
  if (version >= 2) RETURN_IF_ERROR(ReadFlag(in, "carries_edge_idxs", &metadata.carries_edge_idxs));
  // Sized for every version, so `weighted` has one entry per edge set even when the input holds no
  // such flags.
  metadata.weighted.assign(metadata.has_timestamps.size(), false);
  if (version >= 3) {
    RETURN_IF_ERROR(ReadFlag(in, "replace", &metadata.replace));
    for (size_t i = 0; i < metadata.weighted.size(); ++i) {
      bool weighted;
      RETURN_IF_ERROR(ReadFlag(in, "an edge set's weighted flag", &weighted));
      metadata.weighted[i] = weighted;
    }
  }
  // Has to wait until here because the per-edge-set flags come before has_temporal_edgesets in the
  // bytes.
  for (size_t i = 0; i < metadata.has_timestamps.size(); ++i) {
    if (metadata.has_timestamps[i] && !metadata.has_temporal_edgesets) {
      return Malformed(absl::StrCat("edge set '", metadata.schema->edge_sets[i].name,
                                    "' has timestamps but has_temporal_edgesets is 0"));
    }
  }
  ASSIGN_OR_RETURN(metadata.plan.root, PlanDecoder(in, *metadata.schema).Node(0));
  if (version >= 3) RETURN_IF_ERROR(DecodeTemporalOptions(in, metadata));
  if (!in.at_end()) {
    return Malformed(version >= 3 ? "it has bytes after the temporal options"
                                  : "it has bytes after the plan");
  }
  // Step indexes are not part of the encoding and are derived once the whole tree is in place.
  metadata.plan.ComputeStepIdx();
  return metadata;
}

}  // namespace vorl::sampling::in_memory_sampler
