// MappedFile: a whole file mapped read-only and shared (PROT_READ,
// MAP_SHARED), so that every process mapping the same file reads the same
// page-cache pages instead of holding its own copy.
//
// The mapping lives as long as the MappedFile; indexes loaded from it hold a
// shared pointer to it. Replacing the file by renaming another one over its
// name leaves the mapping (and the old file's data) untouched: the mapping
// holds the old file, not the name. Writing into the mapped file itself
// (`cp` over it, truncating it, rewriting it) changes the bytes under the
// mapping, and reads past a shrunk file's new end kill the process with
// SIGBUS. CheckUnchanged notices such a change afterwards, cheaply (one
// fstat of the descriptor the MappedFile keeps), so that callers can refuse
// to read instead of reading another file's bytes as their own; a change
// that happens while a read is under way cannot be caught this way. vorl
// itself only ever writes to a temporary file and renames it.
//
// Open refuses anything but a regular file before reading from it: a FIFO
// is opened without blocking, then refused.
//
// Thread safety: immutable after Open; any thread may read the bytes and
// call CheckUnchanged.
//
//   ASSIGN_OR_RETURN(std::shared_ptr<const MappedFile> file, MappedFile::Open(path));
//   RETURN_IF_ERROR(file->CheckUnchanged());
//   absl::Span<const uint8_t> bytes = file->bytes();
#ifndef VORL_SRC_SAMPLING_STORED_MAPPED_FILE_H_
#define VORL_SRC_SAMPLING_STORED_MAPPED_FILE_H_

#include <time.h>

#include <cstdint>
#include <memory>
#include <string>

#include "absl/status/status.h"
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

  /// OK while the mapped file has the size and modification time it had
  /// when it was mapped; FailedPrecondition "<path>: ..." saying what
  /// changed and what to do otherwise.
  absl::Status CheckUnchanged() const;

 private:
  MappedFile(std::string path, int fd, const uint8_t* data, size_t size, timespec modified)
      : path_(std::move(path)), fd_(fd), data_(data), size_(size), modified_(modified) {}

  /// The path it was opened by, for messages.
  std::string path_;
  /// Open read-only for CheckUnchanged; closed by the destructor.
  int fd_;
  /// Start of the mapping; null for an empty file.
  const uint8_t* data_;
  /// Length of the mapping in bytes: the file's size when it was opened.
  size_t size_;
  /// The file's modification time when it was opened.
  timespec modified_;
};

}  // namespace vorl::sampling::in_memory_sampler

#endif  // VORL_SRC_SAMPLING_STORED_MAPPED_FILE_H_
