/*
 * Turns an errno into a status and back: the number is stored as decimal text in a payload,
 * because several errnos map to one status code.
 */
#include "vorl/src/sampling/stored/os_error.h"

#include <cstring>
#include <string>

#include "absl/strings/cord.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"

namespace vorl::sampling::in_memory_sampler {
namespace {

constexpr absl::string_view kErrnoPayload = "vorl/errno";

}  // namespace

absl::Status OsError(int error_number, absl::string_view path, absl::string_view action) {
  return OsError(error_number, path, action, std::strerror(error_number));
}

absl::Status OsError(int error_number, absl::string_view path, absl::string_view action,
                     absl::string_view why) {
  absl::Status status(absl::ErrnoToStatusCode(error_number),
                      absl::StrCat(path, ": cannot ", action, ": ", why));
  status.SetPayload(kErrnoPayload, absl::Cord(absl::StrCat(error_number)));
  return status;
}

std::optional<int> OsErrorNumber(const absl::Status& status) {
  const auto payload = status.GetPayload(kErrnoPayload);
  int number = 0;
  // A Cord may hold its text in pieces, so it is copied into one string to parse; a missing
  // payload or text that is not an int gives nullopt, not 0.
  if (!payload.has_value() || !absl::SimpleAtoi(std::string(*payload), &number)) {
    return std::nullopt;
  }
  return number;
}

}  // namespace vorl::sampling::in_memory_sampler
