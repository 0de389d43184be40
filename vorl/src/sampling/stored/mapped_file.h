// MappedFile: a whole file mapped read-only and shared (PROT_READ,
// MAP_SHARED), so that every process mapping the same file reads the same
// page-cache pages instead of holding its own copy.
//
// The mapping lives as long as the MappedFile; indexes loaded from it hold a
// shared pointer to it. Replacing the file by renaming another one over its
// name leaves the mapping (and the old file's data) untouched; shrinking the
// file in place would make reads past its new end fault, which is why vorl
// itself only ever writes to a temporary file and renames it.
//
// Thread safety: immutable after Open; any thread may read the bytes.
//
//   ASSIGN_OR_RETURN(std::shared_ptr<const MappedFile> file, MappedFile::Open(path));
//   absl::Span<const uint8_t> bytes = file->bytes();
#ifndef VORL_SRC_SAMPLING_STORED_MAPPED_FILE_H_
#define VORL_SRC_SAMPLING_STORED_MAPPED_FILE_H_

#include <cstdint>
#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "absl/types/span.h"

namespace vorl::sampling::in_memory_sampler {

class MappedFile {
 public:
  /// Maps the regular file at `path`. A file that cannot be opened, is not a
  /// regular file or cannot be mapped gives an OsError status (os_error.h).
  /// An empty file gives an empty mapping.
  static absl::StatusOr<std::shared_ptr<const MappedFile>> Open(const std::string& path);

  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  /// The file's bytes as they were when it was mapped.
  absl::Span<const uint8_t> bytes() const { return {data_, size_}; }

 private:
  MappedFile(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  /// Start of the mapping; null for an empty file.
  const uint8_t* data_;
  /// Length of the mapping in bytes: the file's size when it was opened.
  size_t size_;
};

}  // namespace vorl::sampling::in_memory_sampler

#endif  // VORL_SRC_SAMPLING_STORED_MAPPED_FILE_H_
