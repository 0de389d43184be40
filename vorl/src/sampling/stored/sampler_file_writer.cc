// SaveSampler: lays out the sections, streams them into a temporary file
// while computing their checksums, writes the header last, flushes, and
// renames the file into place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/types/span.h"
#include "vorl/src/sampling/stored/crc32c.h"
#include "vorl/src/sampling/stored/os_error.h"
#include "vorl/src/sampling/stored/sampler_file.h"
#include "vorl/src/sampling/stored/sampler_file_format.h"
#include "vorl/src/sampling/stored/sampler_metadata.h"
#include "vorl/src/util/status_macros.h"

namespace vorl::sampling::in_memory_sampler {
namespace {

using sampler_file::Header;
using sampler_file::SectionKind;
using sampler_file::SectionRecord;

// Sections are streamed in pieces of this size: each is checksummed and
// written while it is still in cache.
constexpr size_t kWritePiece = size_t{8} << 20;

/// A section to write: its table record (offset, size and checksum filled in
/// by the layout and the writing) and its bytes, or an index column that is
/// not a plain 64-bit array (32-bit entries, or edge indexes interleaved
/// with targets), which the file holds 64 bits wide and contiguous.
struct Section {
  SectionRecord record;
  absl::Span<const uint8_t> bytes;
  IndexColumn widened;
};

template <typename T>
absl::Span<const uint8_t> AsBytes(absl::Span<const T> values) {
  return {reinterpret_cast<const uint8_t*>(values.data()), values.size() * sizeof(T)};
}

Section MakeSection(SectionKind kind, int32_t edgeset_idx, bool reversed, uint8_t width,
                    absl::Span<const uint8_t> bytes) {
  SectionRecord record{};
  record.kind = static_cast<uint32_t>(kind);
  record.edgeset_idx = edgeset_idx;
  record.reversed = reversed ? 1 : 0;
  record.element_width = width;
  record.size = bytes.size();
  return {record, bytes, /*widened=*/IndexColumn()};
}

// A column of an index, 64 bits per entry in the file whatever its width in
// memory.
Section ColumnSection(SectionKind kind, int32_t edgeset_idx, bool reversed,
                      const IndexColumn& column) {
  constexpr uint8_t kWidth = sizeof(uint64_t);
  if (!column.compact() && !column.interleaved()) {
    return MakeSection(kind, edgeset_idx, reversed, kWidth, AsBytes(column.wide()));
  }
  Section section = MakeSection(kind, edgeset_idx, reversed, kWidth, {});
  section.record.size = column.size() * sizeof(uint64_t);
  section.widened = column;
  return section;
}

// The arrays of one index, empty optional arrays left out.
void AddIndexSections(const AdjacencyIndex& index, int32_t edgeset_idx, bool reversed,
                      std::vector<Section>& sections) {
  constexpr uint8_t kWidth = sizeof(uint64_t);
  sections.push_back(
      ColumnSection(SectionKind::kSourceBlocks, edgeset_idx, reversed, index.source_blocks));
  sections.push_back(ColumnSection(SectionKind::kTargetNodeIdxs, edgeset_idx, reversed,
                                   index.target_node_idxs));
  if (index.has_timestamps()) {
    sections.push_back(MakeSection(SectionKind::kTimestamps, edgeset_idx, reversed, kWidth,
                                   AsBytes(index.timestamps)));
  }
  if (index.has_edge_idxs()) {
    sections.push_back(
        ColumnSection(SectionKind::kEdgeIdxs, edgeset_idx, reversed, index.edge_idxs));
  }
  if (index.has_weights()) {
    sections.push_back(MakeSection(SectionKind::kCumulativeWeights, edgeset_idx, reversed,
                                   kWidth, AsBytes(index.cumulative_weights)));
  }
  if (!index.kept_weight_blocks.empty()) {
    sections.push_back(MakeSection(SectionKind::kKeptWeightBlocks, edgeset_idx, reversed, kWidth,
                                   AsBytes(index.kept_weight_blocks)));
    sections.push_back(MakeSection(SectionKind::kKeptWeights, edgeset_idx, reversed, kWidth,
                                   AsBytes(index.kept_weights)));
  }
}

// Metadata first, then every index in edge set order, forward before
// reversed. Offsets follow one another, each aligned.
std::vector<Section> LayOutSections(const Sampler& sampler, const std::string& metadata) {
  std::vector<Section> sections;
  sections.push_back(MakeSection(
      SectionKind::kMetadata, -1, false, 1,
      {reinterpret_cast<const uint8_t*>(metadata.data()), metadata.size()}));
  const std::vector<Sampler::EdgeSetInfo>& edgesets = sampler.edgesets();
  for (size_t i = 0; i < edgesets.size(); ++i) {
    const auto idx = static_cast<int32_t>(i);
    const Sampler::EdgeSetInfo& edgeset = edgesets[i];
    if (edgeset.forward_index) AddIndexSections(*edgeset.forward_index, idx, false, sections);
    if (edgeset.reversed_index) AddIndexSections(*edgeset.reversed_index, idx, true, sections);
  }
  uint64_t offset = sizeof(Header) + sections.size() * sizeof(SectionRecord);
  for (Section& section : sections) {
    section.record.offset = sampler_file::AlignSection(offset);
    offset = section.record.offset + section.record.size;
  }
  return sections;
}

// A new file next to the final one, removed again unless Commit renames it
// into place.
class TemporaryFile {
 public:
  static absl::StatusOr<TemporaryFile> Create(const std::string& final_path) {
    static std::atomic<uint64_t> counter{0};
    for (int attempt = 0;; ++attempt) {
      std::string path =
          absl::StrCat(final_path, ".tmp.", getpid(), ".", counter.fetch_add(1));
      // Mode 0666 lets the umask decide, as for any file the user creates.
      const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) return TemporaryFile(fd, std::move(path), final_path);
      if (errno != EEXIST || attempt == 100) return OsError(errno, path, "create");
    }
  }

  TemporaryFile(TemporaryFile&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)),
        path_(std::move(other.path_)),
        final_path_(std::move(other.final_path_)) {}
  TemporaryFile& operator=(TemporaryFile&&) = delete;
  ~TemporaryFile() {
    if (fd_ >= 0) {
      close(fd_);
      unlink(path_.c_str());
    }
  }

  /// Writes all of `bytes` at `offset`.
  absl::Status WriteAt(uint64_t offset, absl::Span<const uint8_t> bytes) {
    while (!bytes.empty()) {
      const ssize_t written =
          pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
      if (written < 0) {
        if (errno == EINTR) continue;
        return OsError(errno, path_, "write");
      }
      bytes.remove_prefix(static_cast<size_t>(written));
      offset += static_cast<uint64_t>(written);
    }
    return absl::OkStatus();
  }

  /// Flushes the file, renames it to the final path and flushes the
  /// directory, so that the new name survives a crash too.
  absl::Status Commit() {
    if (fsync(fd_) != 0) return OsError(errno, path_, "flush");
    if (rename(path_.c_str(), final_path_.c_str()) != 0) {
      return OsError(errno, final_path_, "replace");
    }
    close(std::exchange(fd_, -1));
    const std::string directory = DirectoryOf(final_path_);
    const int dir_fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return OsError(errno, directory, "open");
    const int synced = fsync(dir_fd);
    const int error = errno;
    close(dir_fd);
    // Some file systems cannot flush a directory and say so; the file itself
    // is flushed and in place.
    if (synced != 0 && error != EINVAL && error != EOPNOTSUPP) {
      return OsError(error, directory, "flush");
    }
    return absl::OkStatus();
  }

 private:
  TemporaryFile(int fd, std::string path, std::string final_path)
      : fd_(fd), path_(std::move(path)), final_path_(std::move(final_path)) {}

  static std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
  }

  /// Open for writing until Commit; -1 afterwards.
  int fd_;
  /// Where the file is written.
  std::string path_;
  /// Where Commit puts it.
  std::string final_path_;
};

// Writes the section at its offset, preceded by zero padding from `end`
// (where the previous section ended), and records its checksum.
absl::Status WriteSection(TemporaryFile& file, uint64_t end, Section& section) {
  static constexpr uint8_t kZeros[sampler_file::kSectionAlignment] = {};
  RETURN_IF_ERROR(file.WriteAt(end, {kZeros, section.record.offset - end}));
  uint32_t crc = 0;
  const auto write = [&](uint64_t at, absl::Span<const uint8_t> piece) {
    crc = Crc32cExtend(crc, piece.data(), piece.size());
    return file.WriteAt(section.record.offset + at, piece);
  };
  for (size_t begin = 0; begin < section.bytes.size(); begin += kWritePiece) {
    RETURN_IF_ERROR(write(begin, section.bytes.subspan(begin, kWritePiece)));
  }
  // Widened a piece at a time, so that no wide copy of the column is made.
  constexpr size_t kPieceEntries = kWritePiece / sizeof(uint64_t);
  std::vector<uint64_t> wide;
  for (size_t begin = 0; begin < section.widened.size(); begin += kPieceEntries) {
    wide.resize(std::min(kPieceEntries, section.widened.size() - begin));
    for (size_t j = 0; j < wide.size(); ++j) wide[j] = section.widened[begin + j];
    RETURN_IF_ERROR(write(begin * sizeof(uint64_t), AsBytes(absl::MakeConstSpan(wide))));
  }
  section.record.crc = crc;
  return absl::OkStatus();
}

// The header and the section table, which come first in the file.
std::string HeaderAndTable(const std::vector<Section>& sections, uint64_t file_size) {
  Header header{};
  std::memcpy(header.magic, sampler_file::kMagic.data(), sizeof(header.magic));
  header.version = sampler_file::kVersion;
  header.section_count = static_cast<uint32_t>(sections.size());
  header.file_size = file_size;
  header.section_record_size = sizeof(SectionRecord);
  std::string bytes(reinterpret_cast<const char*>(&header), sizeof(header));
  for (const Section& section : sections) {
    bytes.append(reinterpret_cast<const char*>(&section.record), sizeof(SectionRecord));
  }
  header.table_crc = Crc32cExtend(0, bytes.data(), offsetof(Header, table_crc));
  header.table_crc = Crc32cExtend(header.table_crc, bytes.data() + sizeof(Header),
                                  bytes.size() - sizeof(Header));
  std::memcpy(bytes.data() + offsetof(Header, table_crc), &header.table_crc,
              sizeof(header.table_crc));
  return bytes;
}

}  // namespace

absl::Status SaveSampler(const Sampler& sampler, const std::string& path) {
  if (sampler.plan().root == nullptr) {
    return absl::InvalidArgumentError("Check failed sampler.plan().root != nullptr");
  }
  // A loaded sampler's indexes are read from its file.
  RETURN_IF_ERROR(sampler.CheckBackingFile());
  const std::string metadata = EncodeMetadata(sampler);
  std::vector<Section> sections = LayOutSections(sampler, metadata);
  ASSIGN_OR_RETURN(TemporaryFile file, TemporaryFile::Create(path));
  uint64_t end = sizeof(Header) + sections.size() * sizeof(SectionRecord);
  for (Section& section : sections) {
    RETURN_IF_ERROR(WriteSection(file, end, section));
    end = section.record.offset + section.record.size;
  }
  const std::string head = HeaderAndTable(sections, end);
  RETURN_IF_ERROR(file.WriteAt(
      0, {reinterpret_cast<const uint8_t*>(head.data()), head.size()}));
  return file.Commit();
}

}  // namespace vorl::sampling::in_memory_sampler
