// Turning core statuses into Python exceptions, in one place.
//
// A non-OK status becomes std::invalid_argument carrying exactly the status
// message, which nanobind raises as ValueError; code and payloads are
// dropped, so InvalidArgument, FailedPrecondition and NotFound all reach
// Python as the same ValueError.
#ifndef VORL_SRC_SAMPLING_STATUS_PY_H_
#define VORL_SRC_SAMPLING_STATUS_PY_H_

#include <stdexcept>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace vorl::sampling::in_memory_sampler {

inline void ThrowIfError(const absl::Status& status) {
  if (!status.ok()) throw std::invalid_argument(std::string(status.message()));
}

template <typename T>
T ValueOrThrow(absl::StatusOr<T> result) {
  ThrowIfError(result.status());
  return *std::move(result);
}

}  // namespace vorl::sampling::in_memory_sampler

#endif  // VORL_SRC_SAMPLING_STATUS_PY_H_
