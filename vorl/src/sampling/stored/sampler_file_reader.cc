// LoadSampler: maps the file, checks the header, the section table and the
// metadata, rebuilds the sampler's small state from the metadata, points
// its indexes into the mapping and, unless told not to, checks every index
// section's checksum and structure in parallel before the sampler is
// returned. The first fault found, in file order, is the one reported.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "vorl/src/sampling/stored/crc32c.h"
#include "vorl/src/sampling/stored/index_check.h"
#include "vorl/src/sampling/stored/mapped_file.h"
#include "vorl/src/sampling/stored/sampler_file.h"
#include "vorl/src/sampling/stored/sampler_file_format.h"
#include "vorl/src/sampling/stored/sampler_metadata.h"
#include "vorl/src/util/concurrency/concurrent_for_loop.h"
#include "vorl/src/util/status_macros.h"

namespace vorl::sampling::in_memory_sampler {
namespace {

using sampler_file::Header;
using sampler_file::kSectionAlignment;
using sampler_file::KindName;
using sampler_file::SectionKind;
using sampler_file::SectionRecord;

// Parallel checks work in pieces small enough to balance the threads and
// large enough that a piece costs far more than scheduling it: checksums
// over this many bytes, structure checks over this many index entries, few
// enough that a piece's entries stay in the core's cache between the passes
// the check makes over them.
constexpr uint64_t kCheckPiece = uint64_t{4} << 20;
constexpr uint64_t kEntriesPerPiece = uint64_t{64} << 10;

// Index section kinds, in the order of an index's arrays.
constexpr std::array<SectionKind, 7> kIndexKinds = {
    SectionKind::kSourceBlocks,      SectionKind::kTargetNodeIdxs, SectionKind::kTimestamps,
    SectionKind::kEdgeIdxs,          SectionKind::kCumulativeWeights,
    SectionKind::kKeptWeightBlocks,  SectionKind::kKeptWeights};

int KindSlot(uint32_t kind) { return static_cast<int>(kind) - static_cast<int>(kIndexKinds[0]); }

/// The sections of one index, by KindSlot; -1 where the file has none.
using IndexSections = std::array<int, kIndexKinds.size()>;

/// The mapped file and what the checks have learnt of it so far.
struct StoredFile {
  /// The file name, as given: every message starts with it.
  std::string path;
  /// The whole mapping.
  std::shared_ptr<const MappedFile> mapping;
  /// The section table.
  std::vector<SectionRecord> sections;

  absl::Span<const uint8_t> bytes() const { return mapping->bytes(); }
  absl::Span<const uint8_t> SectionBytes(int i) const {
    return bytes().subspan(sections[i].offset, sections[i].size);
  }
  template <typename T>
  absl::Span<const T> SectionArray(int i) const {
    if (i < 0) return {};
    // Sections start at aligned offsets of a page-aligned mapping.
    return {reinterpret_cast<const T*>(bytes().data() + sections[i].offset),
            sections[i].size / sizeof(T)};
  }

  absl::Status Fault(absl::string_view what) const {
    return absl::InvalidArgumentError(absl::StrCat(path, ": ", what));
  }
};

std::string IndexName(const Sampler::EdgeSetInfo& edgeset, bool reversed) {
  return absl::StrCat("the index of edge set '", edgeset.name, "' (",
                      reversed ? "reversed" : "forward", ")");
}

std::string SectionName(int i, const SectionRecord& record) {
  return absl::StrCat("section ", i, " (", KindName(record.kind), ")");
}

absl::StatusOr<Header> ReadHeader(const StoredFile& file) {
  const absl::Span<const uint8_t> bytes = file.bytes();
  const size_t prefix = std::min(bytes.size(), sampler_file::kMagic.size());
  if (prefix > 0 && std::memcmp(bytes.data(), sampler_file::kMagic.data(), prefix) != 0) {
    return file.Fault(absl::StrCat("not a vorl sampler file: it does not begin with \"",
                                   sampler_file::kMagic, "\""));
  }
  if (bytes.size() < sizeof(Header)) {
    return file.Fault(absl::StrCat("truncated: the file has ", bytes.size(),
                                   " bytes, fewer than the ", sizeof(Header), "-byte header"));
  }
  Header header;
  std::memcpy(&header, bytes.data(), sizeof(header));
  if (header.version < sampler_file::kOldestReadVersion ||
      header.version > sampler_file::kVersion) {
    return file.Fault(absl::StrCat("written in sampler file format version ", header.version,
                                   ", but this build of vorl reads versions ",
                                   sampler_file::kOldestReadVersion, " to ",
                                   sampler_file::kVersion));
  }
  if (header.file_size > bytes.size()) {
    return file.Fault(absl::StrCat("truncated: the file has ", bytes.size(),
                                   " bytes, but its header says ", header.file_size));
  }
  if (header.file_size < bytes.size()) {
    return file.Fault(absl::StrCat("the file has ", bytes.size(), " bytes, but its header says ",
                                   header.file_size,
                                   ": bytes were appended or the header is damaged"));
  }
  const uint64_t table_size = uint64_t{header.section_count} * sizeof(SectionRecord);
  if (table_size > bytes.size() - sizeof(Header)) {
    return file.Fault(absl::StrCat("damaged: its section table of ", header.section_count,
                                   " sections does not fit in the file"));
  }
  uint32_t crc = Crc32cExtend(0, bytes.data(), offsetof(Header, table_crc));
  crc = Crc32cExtend(crc, bytes.data() + sizeof(Header), table_size);
  if (crc != header.table_crc) {
    return file.Fault("damaged: the header or the section table fails its checksum");
  }
  if (header.section_record_size != sizeof(SectionRecord)) {
    return file.Fault(absl::StrCat("damaged: section records of ", header.section_record_size,
                                   " bytes instead of ", sizeof(SectionRecord)));
  }
  return header;
}

absl::Status CheckRecord(const StoredFile& file, int i, const SectionRecord& record,
                         uint64_t previous_end) {
  const std::string name = SectionName(i, record);
  if (record.kind < static_cast<uint32_t>(SectionKind::kMetadata) ||
      record.kind > static_cast<uint32_t>(kIndexKinds.back())) {
    return file.Fault(absl::StrCat("damaged: section ", i, " has the unknown kind ",
                                   record.kind));
  }
  const bool metadata = record.kind == static_cast<uint32_t>(SectionKind::kMetadata);
  const uint8_t width = metadata ? 1 : sizeof(uint64_t);
  if (record.element_width != width) {
    return file.Fault(absl::StrCat(name, " has elements of ", record.element_width,
                                   " bytes; this build of vorl reads ", width, "-byte ones"));
  }
  if (record.reversed > 1 || record.reserved != 0 || (metadata && record.edgeset_idx != -1)) {
    return file.Fault(absl::StrCat("damaged: ", name, " has an invalid record"));
  }
  if (record.offset % kSectionAlignment != 0 || record.offset < previous_end) {
    return file.Fault(absl::StrCat("damaged: ", name, " starts at offset ", record.offset,
                                   ", which is not aligned or not after the end of what "
                                   "precedes it (",
                                   previous_end, "): section offsets must increase"));
  }
  const uint64_t file_size = file.bytes().size();
  if (record.offset > file_size || record.size > file_size - record.offset) {
    return file.Fault(absl::StrCat("truncated: ", name, " ends at byte ",
                                   record.offset + record.size, ", past the end of the file (",
                                   file_size, " bytes)"));
  }
  if (record.size % width != 0) {
    return file.Fault(absl::StrCat("damaged: ", name, " has ", record.size,
                                   " bytes, not a whole number of elements"));
  }
  for (uint64_t p = previous_end; p < record.offset; ++p) {
    if (file.bytes()[p] != 0) {
      return file.Fault(absl::StrCat("damaged: the padding before ", name, " is not zero"));
    }
  }
  return absl::OkStatus();
}

// Every record in range and in order, the metadata first and only there,
// and nothing after the last section.
absl::Status ReadSectionTable(StoredFile& file, const Header& header) {
  uint64_t end = sizeof(Header) + uint64_t{header.section_count} * sizeof(SectionRecord);
  for (uint32_t i = 0; i < header.section_count; ++i) {
    SectionRecord record;
    std::memcpy(&record, file.bytes().data() + sizeof(Header) + i * sizeof(SectionRecord),
                sizeof(record));
    RETURN_IF_ERROR(CheckRecord(file, static_cast<int>(i), record, end));
    const bool metadata = record.kind == static_cast<uint32_t>(SectionKind::kMetadata);
    if (metadata != (i == 0)) {
      return file.Fault("damaged: the metadata must be the first section, and only that");
    }
    end = record.offset + record.size;
    file.sections.push_back(record);
  }
  if (file.sections.empty()) return file.Fault("damaged: the file has no sections");
  if (end != file.bytes().size()) {
    return file.Fault(absl::StrCat("damaged: the file goes on for ", file.bytes().size() - end,
                                   " bytes after its last section"));
  }
  return absl::OkStatus();
}

absl::StatusOr<SamplerMetadata> ReadMetadata(const StoredFile& file, uint32_t version) {
  const absl::Span<const uint8_t> bytes = file.SectionBytes(0);
  if (Crc32cExtend(0, bytes.data(), bytes.size()) != file.sections[0].crc) {
    return file.Fault("damaged: the metadata section fails its checksum");
  }
  absl::StatusOr<SamplerMetadata> metadata = DecodeMetadata(bytes, version);
  if (!metadata.ok()) return file.Fault(metadata.status().message());
  return metadata;
}

// The sampler's state apart from its indexes, as the metadata gives it.
absl::StatusOr<std::unique_ptr<Sampler>> MakeSampler(const StoredFile& file,
                                                     SamplerMetadata& metadata,
                                                     const LoadOptions& options) {
  auto sampler = std::make_unique<Sampler>(options.num_threads, options.host_types);
  RETURN_IF_ERROR(sampler->WorkersStarted());
  sampler->SetSchema(std::move(metadata.schema));
  const data::GraphSchema& schema = sampler->schema();
  sampler->SetPlan(std::move(metadata.plan));
  if (metadata.edgeset_to_mask_idx >= 0) {
    RETURN_IF_ERROR(
        sampler->SetEdgesetToMask(schema.edge_sets[metadata.edgeset_to_mask_idx].name));
  }
  sampler->set_has_temporal_edgesets(metadata.has_temporal_edgesets);
  sampler->set_carries_edge_idxs(metadata.carries_edge_idxs);
  sampler->set_temporal_strategy(metadata.temporal_strategy);
  sampler->set_time_window(metadata.time_window);
  sampler->set_replace(metadata.replace);
  sampler->ResetNodeSets();
  for (size_t i = 0; i < metadata.num_nodes.size(); ++i) {
    sampler->SetNodeSetSize(static_cast<int32_t>(i), schema.node_sets[i].name,
                            metadata.num_nodes[i]);
  }
  const absl::Status recorded = sampler->RecordPlanEdges();
  if (!recorded.ok()) {
    return file.Fault(absl::StrCat("damaged: its plan does not fit its schema: ",
                                   recorded.message()));
  }
  for (size_t i = 0; i < metadata.num_edges.size(); ++i) {
    sampler->RecordEdgeSetSize(static_cast<int32_t>(i), metadata.num_edges[i],
                               metadata.has_timestamps[i], metadata.weighted[i]);
  }
  sampler->SeedRandomGenerator(options.seed);
  sampler->set_debug_sampling(metadata.debug_sampling);
  return sampler;
}

/// One index the plan walks, and where its arrays are.
struct StoredIndex {
  /// "the index of edge set '<name>' (<direction>)", for messages.
  std::string name;
  int32_t edgeset_idx;
  bool reversed;
  /// Size of the node set its targets belong to.
  uint64_t num_target_nodes;
  /// A view of its arrays in the mapping.
  AdjacencyIndex index;
};

// Assigns every index section to its index, refusing sections of edge sets
// or directions the plan does not walk and repeated ones.
absl::StatusOr<std::vector<IndexSections>> AssignIndexSections(const StoredFile& file,
                                                               const Sampler& sampler) {
  const std::vector<Sampler::EdgeSetInfo>& edgesets = sampler.edgesets();
  IndexSections none;
  none.fill(-1);
  std::vector<IndexSections> slots(2 * edgesets.size(), none);
  for (int i = 1; i < static_cast<int>(file.sections.size()); ++i) {
    const SectionRecord& record = file.sections[i];
    if (record.edgeset_idx < 0 || static_cast<size_t>(record.edgeset_idx) >= edgesets.size()) {
      return file.Fault(absl::StrCat("damaged: ", SectionName(i, record),
                                     " belongs to edge set ", record.edgeset_idx,
                                     ", but the schema has ", edgesets.size()));
    }
    const Sampler::EdgeSetInfo& edgeset = edgesets[record.edgeset_idx];
    if (!(record.reversed ? edgeset.traversed_reversed : edgeset.traversed_forward)) {
      return file.Fault(absl::StrCat("damaged: ", SectionName(i, record),
                                     " is an index of edge set '", edgeset.name,
                                     "' in a direction the plan does not walk"));
    }
    int& slot = slots[2 * record.edgeset_idx + record.reversed][KindSlot(record.kind)];
    if (slot >= 0) {
      return file.Fault(absl::StrCat("damaged: ", SectionName(i, record), " repeats section ",
                                     slot));
    }
    slot = i;
  }
  return slots;
}

// Lengths of one index's arrays against each other and against the node
// set sizes; returns the index viewing its arrays.
absl::StatusOr<StoredIndex> ViewIndex(const StoredFile& file, const Sampler& sampler,
                                      int32_t edgeset_idx, bool reversed,
                                      const IndexSections& sections) {
  const Sampler::EdgeSetInfo& edgeset = sampler.edgesets()[edgeset_idx];
  std::string name = IndexName(edgeset, reversed);
  const int32_t source_set = reversed ? edgeset.target_nodeset : edgeset.source_nodeset;
  const int32_t target_set = reversed ? edgeset.source_nodeset : edgeset.target_nodeset;
  const uint64_t num_sources = sampler.nodesets()[source_set].num_nodes;
  StoredIndex stored{name, edgeset_idx, reversed, sampler.nodesets()[target_set].num_nodes, {}};
  const auto [blocks_at, targets_at, times_at, edge_idxs_at, weights_at, kept_blocks_at,
              kept_at] = sections;
  if (blocks_at < 0 || targets_at < 0) {
    return file.Fault(absl::StrCat("damaged: ", name, ", which the plan walks, is missing"));
  }
  const auto blocks = file.SectionArray<uint64_t>(blocks_at);
  const auto targets = file.SectionArray<uint64_t>(targets_at);
  const auto times = file.SectionArray<int64_t>(times_at);
  const auto edge_idxs = file.SectionArray<uint64_t>(edge_idxs_at);
  const auto weights = file.SectionArray<double>(weights_at);
  if (blocks.empty() || blocks.size() - 1 != num_sources) {
    return file.Fault(absl::StrCat("damaged: ", name, " has ", blocks.size(),
                                   " source_blocks, but its source node set has ", num_sources,
                                   " nodes"));
  }
  if (targets.size() != edgeset.num_edges) {
    return file.Fault(absl::StrCat("damaged: ", name, " has ", targets.size(),
                                   " target_node_idxs, but the edge set has ", edgeset.num_edges,
                                   " edges"));
  }
  if (blocks.back() != targets.size()) {
    return file.Fault(absl::StrCat("damaged: ", name, " has ", targets.size(),
                                   " target_node_idxs, but its source_blocks end at ",
                                   blocks.back()));
  }
  if ((times_at >= 0 && times.size() != targets.size()) ||
      (edge_idxs_at >= 0 && edge_idxs.size() != targets.size()) ||
      (weights_at >= 0 && weights.size() != targets.size())) {
    return file.Fault(absl::StrCat("damaged: ", name,
                                   " has timestamps, edge_idxs or cumulative_weights for a "
                                   "different number of edges than its target_node_idxs"));
  }
  // A built index of an edge set with edges has timestamps exactly when the
  // edge set has, and edge indexes when the sampler carries them or else
  // exactly when it is the masked one or weighted; both only in a sampler
  // that carries edge indexes. Cumulative weights exactly when weighted.
  const bool masked = edgeset_idx == sampler.edgeset_to_mask_idx() && !targets.empty();
  const bool timed = edgeset.has_timestamps && !targets.empty();
  const bool weighted = edgeset.weighted && !targets.empty();
  const bool with_edge_idxs =
      sampler.carries_edge_idxs() ? !targets.empty() : masked || weighted;
  if ((edge_idxs_at >= 0) != with_edge_idxs || (times_at >= 0) != timed ||
      (weights_at >= 0) != weighted ||
      (masked && timed && !sampler.carries_edge_idxs() && !weighted)) {
    return file.Fault(absl::StrCat("damaged: ", name,
                                   " does not carry the edge indexes, timestamps or weights "
                                   "the sampler's flags call for"));
  }
  // Kept weights come with the weights whose blocks they serve, both or
  // neither; their order and lengths are checked with the structure.
  if ((kept_blocks_at >= 0) != (kept_at >= 0) || (kept_at >= 0 && weights_at < 0)) {
    return file.Fault(absl::StrCat("damaged: ", name,
                                   " has kept_weight_blocks or kept_weights without the other or "
                                   "without cumulative_weights"));
  }
  if (kept_blocks_at >= 0 && file.sections[kept_blocks_at].size % sizeof(KeptWeightBlock) != 0) {
    return file.Fault(absl::StrCat("damaged: ", name, " has kept_weight_blocks of ",
                                   file.sections[kept_blocks_at].size,
                                   " bytes, not whole (node, start) pairs"));
  }
  stored.index = AdjacencyIndex::View(blocks, targets, times, edge_idxs, file.mapping);
  stored.index.cumulative_weights = weights;
  stored.index.kept_weight_blocks = file.SectionArray<KeptWeightBlock>(kept_blocks_at);
  stored.index.kept_weights = file.SectionArray<double>(kept_at);
  if (weighted) stored.index.weight_storage = file.mapping;
  return stored;
}

absl::StatusOr<std::vector<StoredIndex>> ViewIndexes(const StoredFile& file,
                                                     const Sampler& sampler) {
  ASSIGN_OR_RETURN(const std::vector<IndexSections> slots, AssignIndexSections(file, sampler));
  std::vector<StoredIndex> indexes;
  for (size_t e = 0; e < sampler.edgesets().size(); ++e) {
    const Sampler::EdgeSetInfo& edgeset = sampler.edgesets()[e];
    for (const bool reversed : {false, true}) {
      if (!(reversed ? edgeset.traversed_reversed : edgeset.traversed_forward)) continue;
      ASSIGN_OR_RETURN(StoredIndex index, ViewIndex(file, sampler, static_cast<int32_t>(e),
                                                    reversed, slots[2 * e + reversed]));
      indexes.push_back(std::move(index));
    }
  }
  return indexes;
}

/// One piece of the parallel checks: a byte range of a section to
/// checksum, or a range of source nodes of an index to check.
struct CheckJob {
  /// Section whose bytes to checksum, or -1 for a structure check.
  int section = -1;
  /// Byte range within the section.
  uint64_t begin = 0;
  uint64_t size = 0;
  /// Index to check, as a position in the StoredIndex list.
  size_t index = 0;
  /// Its source nodes to check.
  IndexPiece piece{};
  /// The checksum of the byte range, or the result of the structure check.
  uint32_t crc = 0;
  absl::Status status;
};

std::vector<CheckJob> PlanChecks(const StoredFile& file, const std::vector<StoredIndex>& indexes) {
  std::vector<CheckJob> jobs;
  for (int i = 1; i < static_cast<int>(file.sections.size()); ++i) {
    uint64_t begin = 0;
    do {
      const uint64_t size = std::min(kCheckPiece, file.sections[i].size - begin);
      CheckJob job;
      job.section = i;
      job.begin = begin;
      job.size = size;
      jobs.push_back(job);
      begin += size;
    } while (begin < file.sections[i].size);
  }
  for (size_t i = 0; i < indexes.size(); ++i) {
    for (const IndexPiece piece : IndexPieces(indexes[i].index, kEntriesPerPiece)) {
      CheckJob job;
      job.index = i;
      job.piece = piece;
      jobs.push_back(job);
    }
  }
  return jobs;
}

// Checksums every index section and checks the structure of every index,
// in parallel on `pool`.
absl::Status VerifyIndexes(const StoredFile& file, const std::vector<StoredIndex>& indexes,
                           int num_threads, util::concurrency::ThreadPool& pool) {
  std::vector<CheckJob> jobs = PlanChecks(file, indexes);
  util::concurrency::ConcurrentForLoop(
      num_threads > 0 ? jobs.size() : 1, &pool, jobs.size(),
      [&](uint64_t, uint64_t begin, uint64_t end) {
        for (uint64_t j = begin; j < end; ++j) {
          CheckJob& job = jobs[j];
          if (job.section >= 0) {
            const auto bytes = file.SectionBytes(job.section).subspan(job.begin, job.size);
            job.crc = Crc32cExtend(0, bytes.data(), bytes.size());
          } else {
            const StoredIndex& stored = indexes[job.index];
            job.status = CheckIndexPiece(stored.index, stored.num_target_nodes, job.piece);
          }
        }
      });
  // Checksums first, then structure, each in file order: the report does
  // not depend on which thread finished first.
  size_t j = 0;
  for (int i = 1; i < static_cast<int>(file.sections.size()); ++i) {
    uint32_t crc = 0;
    for (; j < jobs.size() && jobs[j].section == i; ++j) {
      crc = Crc32cCombine(crc, jobs[j].crc, jobs[j].size);
    }
    if (crc != file.sections[i].crc) {
      return file.Fault(absl::StrCat("damaged: ", SectionName(i, file.sections[i]),
                                     " fails its checksum"));
    }
  }
  for (; j < jobs.size(); ++j) {
    if (!jobs[j].status.ok()) {
      const StoredIndex& stored = indexes[jobs[j].index];
      return file.Fault(
          absl::StrCat("damaged: ", stored.name, " is unsound: ", jobs[j].status.message()));
    }
  }
  return absl::OkStatus();
}

}  // namespace

absl::StatusOr<std::unique_ptr<Sampler>> LoadSampler(const std::string& path,
                                                     LoadOptions options) {
  StoredFile file{path, nullptr, {}};
  ASSIGN_OR_RETURN(file.mapping, MappedFile::Open(path));
  ASSIGN_OR_RETURN(const Header header, ReadHeader(file));
  RETURN_IF_ERROR(ReadSectionTable(file, header));
  ASSIGN_OR_RETURN(SamplerMetadata metadata, ReadMetadata(file, header.version));
  ASSIGN_OR_RETURN(std::unique_ptr<Sampler> sampler, MakeSampler(file, metadata, options));
  ASSIGN_OR_RETURN(std::vector<StoredIndex> indexes, ViewIndexes(file, *sampler));
  if (options.verify) {
    RETURN_IF_ERROR(VerifyIndexes(file, indexes, options.num_threads, sampler->thread_pool()));
  }
  for (StoredIndex& stored : indexes) {
    RETURN_IF_ERROR(
        sampler->SetEdgeSetIndex(stored.edgeset_idx, stored.reversed, std::move(stored.index)));
  }
  sampler->set_backing_file(file.mapping);
  return sampler;
}

}  // namespace vorl::sampling::in_memory_sampler
