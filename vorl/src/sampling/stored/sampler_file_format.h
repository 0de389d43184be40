// The layout of a stored sampler file: header, section table and section
// kinds, shared by the writer and the reader. FORMAT.md beside this header
// describes the whole format in prose.
//
// Every number is little-endian. The header and the section records are
// read and written by copying them as they lie in the file into the structs
// below, so their layouts are pinned here and the build is refused on a
// big-endian machine (the index arrays are also used in place, straight from
// the mapping).
#ifndef VORL_SRC_SAMPLING_STORED_SAMPLER_FILE_FORMAT_H_
#define VORL_SRC_SAMPLING_STORED_SAMPLER_FILE_FORMAT_H_

#include <bit>
#include <cstddef>
#include <cstdint>

#include "absl/strings/string_view.h"

namespace vorl::sampling::in_memory_sampler::sampler_file {

static_assert(std::endian::native == std::endian::little,
              "stored samplers map little-endian arrays in place");

/// The first eight bytes of every sampler file.
inline constexpr absl::string_view kMagic("VORLSMPL", 8);
/// The version this build writes. Version 2 added the metadata's
/// carries_edge_idxs flag, and edge_idxs sections for every index of a
/// sampler that carries edge indexes. Version 3 added the metadata's
/// draw settings (replace, weighted edge sets), cumulative_weights sections
/// and the temporal options after the plan in the metadata. Version 4 sums
/// each block's weights scaled by a power of two and added the
/// kept_weight_blocks and kept_weights sections of blocks whose sums cannot
/// hold their weights (AdjacencyIndex::kept_weight_blocks).
inline constexpr uint32_t kVersion = 4;
/// The oldest version this build reads.
inline constexpr uint32_t kOldestReadVersion = 1;
/// Every section starts at a multiple of this many bytes, so that arrays
/// mapped in place are aligned for their elements and start on a cache line.
inline constexpr uint64_t kSectionAlignment = 64;

/// The file header, at offset 0. The section table follows it directly.
struct Header {
  /// kMagic.
  char magic[8];
  /// kVersion of the build that wrote the file.
  uint32_t version;
  /// Number of records in the section table.
  uint32_t section_count;
  /// Size of the whole file in bytes; a shorter file is truncated.
  uint64_t file_size;
  /// sizeof(SectionRecord) when the file was written.
  uint32_t section_record_size;
  /// Zero.
  uint8_t reserved[32];
  /// CRC-32C of the header's first 60 bytes followed by the section table.
  uint32_t table_crc;
};
static_assert(sizeof(Header) == 64);
static_assert(offsetof(Header, section_count) == 12);
static_assert(offsetof(Header, file_size) == 16);
static_assert(offsetof(Header, table_crc) == 60);

/// What a section holds.
enum class SectionKind : uint32_t {
  /// Schema names, node set sizes, flags and the plan (see FORMAT.md).
  kMetadata = 1,
  /// AdjacencyIndex::source_blocks of one index.
  kSourceBlocks = 2,
  /// AdjacencyIndex::target_node_idxs of one index.
  kTargetNodeIdxs = 3,
  /// AdjacencyIndex::timestamps of one index (absent when empty).
  kTimestamps = 4,
  /// AdjacencyIndex::edge_idxs of one index (absent when empty).
  kEdgeIdxs = 5,
  /// AdjacencyIndex::cumulative_weights of one index (float64; absent when
  /// empty).
  kCumulativeWeights = 6,
  /// AdjacencyIndex::kept_weight_blocks of one index, as (node, start)
  /// pairs of u64 (absent when empty).
  kKeptWeightBlocks = 7,
  /// AdjacencyIndex::kept_weights of one index (float64; absent when empty).
  kKeptWeights = 8,
};

/// One entry of the section table.
struct SectionRecord {
  /// A SectionKind.
  uint32_t kind;
  /// The edge set whose index the section belongs to; -1 for metadata.
  int32_t edgeset_idx;
  /// 1 for the edge set's reversed index, 0 otherwise.
  uint8_t reversed;
  /// Bytes per element: 1 for metadata, 8 for index arrays. Kept per
  /// section so that narrower index arrays can be added without a new
  /// section kind.
  uint8_t element_width;
  /// Zero.
  uint16_t reserved;
  /// CRC-32C of the section's bytes.
  uint32_t crc;
  /// Position of the section's first byte: a multiple of kSectionAlignment,
  /// at or after the end of the previous section (or of the table).
  uint64_t offset;
  /// Length of the section in bytes: a multiple of element_width.
  uint64_t size;
};
static_assert(sizeof(SectionRecord) == 32);
static_assert(offsetof(SectionRecord, crc) == 12);
static_assert(offsetof(SectionRecord, offset) == 16);

/// The name of a section kind in messages: the array it holds.
absl::string_view KindName(uint32_t kind);

/// `offset` rounded up to the next multiple of kSectionAlignment.
inline uint64_t AlignSection(uint64_t offset) {
  return (offset + kSectionAlignment - 1) / kSectionAlignment * kSectionAlignment;
}

}  // namespace vorl::sampling::in_memory_sampler::sampler_file

#endif  // VORL_SRC_SAMPLING_STORED_SAMPLER_FILE_FORMAT_H_
