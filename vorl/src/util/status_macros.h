// Propagation macros for absl::Status and absl::StatusOr.
//
// The Abseil release we build against ships no status_macros.h, so the two
// macros every fallible function needs are defined here, once:
//
//   RETURN_IF_ERROR(DoThing());                  // returns the status if not OK
//   ASSIGN_OR_RETURN(auto index, BuildIndex());  // unwraps or returns the error
//
// Both evaluate their argument exactly once.
#ifndef VORL_SRC_UTIL_STATUS_MACROS_H_
#define VORL_SRC_UTIL_STATUS_MACROS_H_

#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

#define VORL_STATUS_CONCAT_INNER_(a, b) a##b
#define VORL_STATUS_CONCAT_(a, b) VORL_STATUS_CONCAT_INNER_(a, b)

#define RETURN_IF_ERROR(expr)                                   \
  do {                                                          \
    ::absl::Status vorl_status_ = (expr);                       \
    if (!vorl_status_.ok()) return vorl_status_;                \
  } while (false)

#define ASSIGN_OR_RETURN(lhs, expr) \
  VORL_ASSIGN_OR_RETURN_IMPL_(VORL_STATUS_CONCAT_(vorl_statusor_, __LINE__), lhs, expr)

#define VORL_ASSIGN_OR_RETURN_IMPL_(statusor, lhs, expr) \
  auto statusor = (expr);                                \
  if (!statusor.ok()) return std::move(statusor).status(); \
  lhs = *std::move(statusor)

#endif  // VORL_SRC_UTIL_STATUS_MACROS_H_
