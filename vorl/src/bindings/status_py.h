// Turning core statuses and binding messages into Python exceptions, in one
// place.
//
// A non-OK status becomes a StatusError carrying exactly the status message,
// which the translator registered by the module raises as ValueError; code
// and payloads are dropped, so InvalidArgument, FailedPrecondition and
// NotFound all reach Python as the same ValueError.
//
// Every message reaches Python whole: it is handed over with its length, so
// a name holding a NUL character does not end the text there (C-string
// interfaces such as PyErr_SetString, and nanobind's own translation of
// standard exceptions, would stop at the first NUL).
#ifndef VORL_SRC_BINDINGS_STATUS_PY_H_
#define VORL_SRC_BINDINGS_STATUS_PY_H_

#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <nanobind/nanobind.h>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace vorl::sampling::in_memory_sampler {

/// A failed status on its way to Python: the standard invalid-argument
/// exception, plus the message as a sized string, because what() ends at the
/// first NUL.
class StatusError : public std::invalid_argument {
 public:
  explicit StatusError(std::string message)
      : std::invalid_argument(message), message_(std::move(message)) {}

  /// The status message, whole.
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

inline void ThrowIfError(const absl::Status& status) {
  if (!status.ok()) throw StatusError(std::string(status.message()));
}

template <typename T>
T ValueOrThrow(absl::StatusOr<T> result) {
  ThrowIfError(result.status());
  return *std::move(result);
}

/// Sets the pending Python exception to `type(message)`. Bytes that are not
/// UTF-8 appear as backslash escapes rather than losing the message.
/// Requires the interpreter lock.
void SetPythonError(PyObject* type, std::string_view message);

/// SetPythonError, then throws nanobind::python_error so that the exception
/// reaches the caller unchanged. Requires the interpreter lock.
[[noreturn]] void RaisePythonError(PyObject* type, std::string_view message);

/// Installs the translation of StatusError into ValueError. Called once,
/// while the module initialises.
void RegisterStatusErrorTranslator();

}  // namespace vorl::sampling::in_memory_sampler

#endif  // VORL_SRC_BINDINGS_STATUS_PY_H_
