// Typed reads of Python objects by attribute name and by dictionary key.
//
// The graph, the schema and the sampling plan reach the module as ordinary
// objects of the host package. The readers fetch what they need through
// these helpers, which turn a missing attribute, a value of the wrong type or
// a missing key into an InvalidArgument status with a fixed message, so that
// a reader stops at the first problem and returns it:
//
//   "Cannot find attribute " + name
//   name + " is not of type " + label        (label: PyValueType<T>::kLabel)
//   "Key \"" + key + "\" not found in map"
//   "Value is of the wrong type. Found type:" + str(type(value))
//
// A value's type test is made without converting it, so the conversion that
// follows yields exactly the value the test saw. The types a value may be
// read as, with their labels:
//
//   T              label          passes when
//   std::string    "std::string"  a str (or subclass) with a UTF-8 form
//   nb::list       "nb::list"     a list or subclass
//   nb::dict       "nb::dict"     a dict or subclass
//   bool           "bool"         the object True or the object False
//   int32_t        "int"          exactly an int (no bool), in int32 range
//   uint64_t       "std::size_t"  exactly an int, in 0 .. 2^64 - 1
//   AdjacencyArray "Adjacency"    an int64 array of shape (2, E), any strides,
//                                 accepted by nanobind without conversion
//   Int64Array     "Int64Array"   an int64 array of shape (E), likewise
//   nb::object     "object"       anything
//
// Every helper needs the interpreter lock. Only an attribute getter that
// raises after the presence test succeeded, or a failing `in` test on a
// dictionary, raises a Python exception (nb::python_error) instead of
// returning a status; DictKeyToString raises TypeError for a key that is not
// a str.
#ifndef VORL_SRC_BINDINGS_PY_ACCESS_PY_H_
#define VORL_SRC_BINDINGS_PY_ACCESS_PY_H_

#include <cstdint>
#include <optional>
#include <string>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>  // nb::cast<std::string> of dictionary keys

#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "vorl/src/bindings/numpy_arrays_py.h"
#include "vorl/src/util/status_macros.h"

namespace vorl::sampling::in_memory_sampler {

/// The type test and conversion of values read as T: `Read` returns the
/// converted value, or nothing (and no pending Python error) when the value
/// fails the test of `kLabel`.
template <typename T>
struct PyValueType;

template <>
struct PyValueType<std::string> {
  static constexpr const char* kLabel = "std::string";
  static std::optional<std::string> Read(nanobind::handle value);
};

template <>
struct PyValueType<nanobind::list> {
  static constexpr const char* kLabel = "nb::list";
  static std::optional<nanobind::list> Read(nanobind::handle value);
};

template <>
struct PyValueType<nanobind::dict> {
  static constexpr const char* kLabel = "nb::dict";
  static std::optional<nanobind::dict> Read(nanobind::handle value);
};

template <>
struct PyValueType<bool> {
  static constexpr const char* kLabel = "bool";
  static std::optional<bool> Read(nanobind::handle value);
};

template <>
struct PyValueType<int32_t> {
  static constexpr const char* kLabel = "int";
  static std::optional<int32_t> Read(nanobind::handle value);
};

template <>
struct PyValueType<uint64_t> {
  static constexpr const char* kLabel = "std::size_t";
  static std::optional<uint64_t> Read(nanobind::handle value);
};

template <>
struct PyValueType<AdjacencyArray> {
  static constexpr const char* kLabel = "Adjacency";
  static std::optional<AdjacencyArray> Read(nanobind::handle value);
};

template <>
struct PyValueType<Int64Array> {
  static constexpr const char* kLabel = "Int64Array";
  static std::optional<Int64Array> Read(nanobind::handle value);
};

template <>
struct PyValueType<nanobind::object> {
  static constexpr const char* kLabel = "object";
  static std::optional<nanobind::object> Read(nanobind::handle value) {
    return nanobind::borrow(value);
  }
};

/// Presence-only read: the attribute `name` of `object`. Missing (Python's
/// hasattr is false, which includes a getter that raises): InvalidArgument
/// "Cannot find attribute <name>".
absl::StatusOr<nanobind::object> ReadAttribute(nanobind::handle object, const char* name);

/// The attribute `name` of `object` read as T. Missing: as above; failing
/// T's test: InvalidArgument "<name> is not of type <label>".
template <typename T>
absl::StatusOr<T> ReadAttribute(nanobind::handle object, const char* name) {
  ASSIGN_OR_RETURN(nanobind::object value, ReadAttribute(object, name));
  std::optional<T> result = PyValueType<T>::Read(value);
  if (!result.has_value()) {
    return absl::InvalidArgumentError(
        absl::StrCat(name, " is not of type ", PyValueType<T>::kLabel));
  }
  return *std::move(result);
}

/// Whether `dict` has the Python str made from `key` as a key.
bool HasDictKey(nanobind::handle dict, const std::string& key);

/// The entry of `dict` under the Python str made from `key`, which must be
/// present (else "Key \"<key>\" not found in map").
absl::StatusOr<nanobind::object> GetDictEntry(nanobind::handle dict, const std::string& key);

/// The message for a dictionary value that failed its type test.
absl::Status WrongValueTypeError(nanobind::handle value);

/// The entry of `dict` under `key` read as T; failing T's test:
/// InvalidArgument "Value is of the wrong type. Found type:<type>".
template <typename T>
absl::StatusOr<T> GetDictValue(nanobind::handle dict, const std::string& key) {
  ASSIGN_OR_RETURN(nanobind::object value, GetDictEntry(dict, key));
  std::optional<T> result = PyValueType<T>::Read(value);
  if (!result.has_value()) return WrongValueTypeError(value);
  return *std::move(result);
}

/// The text of a key of a name-keyed dict (`dict_name` says which, for the
/// message). A key that is not a str, or has no UTF-8 form, raises TypeError
/// "<dict_name> keys must be str, not <type>" rather than nanobind's bare
/// cast error, which would reach Python as RuntimeError "std::bad_cast".
std::string DictKeyToString(nanobind::handle key, const char* dict_name);

/// The text of str(`object`), whole: embedded NULs are kept, and characters
/// with no UTF-8 form (lone surrogates) appear as backslash escapes. A
/// __str__ that raises propagates as nanobind::python_error.
std::string StrText(nanobind::handle object);

/// The index of `name` in a name index (the schema's node set / edge set
/// maps). Missing: NotFound "Key not found in map: <name>".
absl::StatusOr<int32_t> FindInMap(const absl::flat_hash_map<std::string, int32_t>& map,
                                  const std::string& name);

}  // namespace vorl::sampling::in_memory_sampler

#endif  // VORL_SRC_BINDINGS_PY_ACCESS_PY_H_
