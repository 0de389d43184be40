// OsError: a status for a failed operating-system call on a file, carrying
// the call's errno so that the binding layer can raise the matching OSError
// subclass (FileNotFoundError, PermissionError, IsADirectoryError, ...).
//
// The errno travels as a status payload; the code is the one Abseil assigns
// to that errno, and the message reads "<path>: cannot <action>: <strerror>"
// (or a reason of the caller's instead of strerror).
//
//   if (fd < 0) return OsError(errno, path, "open");
//   ...
//   if (std::optional<int> number = OsErrorNumber(status)) RaiseOSError(*number, ...);
#ifndef VORL_SRC_SAMPLING_STORED_OS_ERROR_H_
#define VORL_SRC_SAMPLING_STORED_OS_ERROR_H_

#include <optional>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"

namespace vorl::sampling::in_memory_sampler {

/// The status of `action` on `path` failing with `error_number`.
absl::Status OsError(int error_number, absl::string_view path, absl::string_view action);

/// The same, with `why` in the message instead of the errno's text, where
/// that text would mislead ("No such device" for a FIFO).
absl::Status OsError(int error_number, absl::string_view path, absl::string_view action,
                     absl::string_view why);

/// The errno of a status made by OsError; nothing for any other status.
std::optional<int> OsErrorNumber(const absl::Status& status);

}  // namespace vorl::sampling::in_memory_sampler

#endif  // VORL_SRC_SAMPLING_STORED_OS_ERROR_H_
