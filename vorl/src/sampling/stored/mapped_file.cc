#include "vorl/src/sampling/stored/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "absl/strings/str_cat.h"
#include "vorl/src/sampling/stored/os_error.h"

namespace vorl::sampling::in_memory_sampler {
namespace {

// Closes a descriptor on every path out of Open unless it is handed on.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

const char* KindOfFile(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a regular file";
}

// Why a file of this mode cannot be mapped as a sampler file, or OK.
absl::Status CheckRegular(const std::string& path, mode_t mode) {
  if (S_ISDIR(mode)) return OsError(EISDIR, path, "map");
  if (!S_ISREG(mode)) {
    return OsError(ENODEV, path, "map",
                   absl::StrCat(KindOfFile(mode), ", not a regular file"));
  }
  return absl::OkStatus();
}

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

absl::StatusOr<std::shared_ptr<const MappedFile>> MappedFile::Open(const std::string& path) {
  // Looked at before it is opened: opening a FIFO for reading would wait
  // for a writer, and opening a device may act on it.
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return OsError(errno, path, "open");
  if (const absl::Status status = CheckRegular(path, info.st_mode); !status.ok()) return status;
  // O_NONBLOCK in case another file took the name meanwhile: it keeps a
  // FIFO from blocking and changes nothing for a regular file.
  FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return OsError(errno, path, "open");
  if (fstat(fd.get(), &info) != 0) return OsError(errno, path, "stat");
  if (const absl::Status status = CheckRegular(path, info.st_mode); !status.ok()) return status;
  const auto size = static_cast<size_t>(info.st_size);
  void* data = nullptr;
  if (size > 0) {
    data = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
    if (data == MAP_FAILED) return OsError(errno, path, "map");
  }
  return std::shared_ptr<const MappedFile>(new MappedFile(
      path, fd.release(), static_cast<const uint8_t*>(data), size, info.st_mtim));
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) munmap(const_cast<uint8_t*>(data_), size_);
  close(fd_);
}

absl::Status MappedFile::CheckUnchanged() const {
  struct stat info;
  if (fstat(fd_, &info) != 0) return OsError(errno, path_, "stat");
  const auto size = static_cast<uint64_t>(info.st_size);
  if (size == size_ && SameTime(info.st_mtim, modified_)) return absl::OkStatus();
  const std::string what =
      size == size_ ? "it was rewritten in place"
      : size < size_
          ? absl::StrCat("it was truncated from ", size_, " to ", size, " bytes")
          : absl::StrCat("it grew from ", size_, " to ", size, " bytes");
  return absl::FailedPreconditionError(absl::StrCat(
      path_, ": the sampler file changed after it was loaded (", what,
      "), so this sampler would read other bytes as its indexes: load it again with "
      "vorl.load_sampler. To replace a sampler file that is in use, write the new one "
      "elsewhere and rename it over the old one (Sampler.save does): samplers that have the "
      "old file loaded keep reading it"));
}

}  // namespace vorl::sampling::in_memory_sampler
