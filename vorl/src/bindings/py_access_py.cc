/*
 * Converts Python values to C++ ones, reporting expected mismatches as empty optionals or statuses
 * and letting genuine Python failures escape as exceptions. The PyValueType readers leave the
 * wording of an error to the templates in the header that call them. Text takes two routes: a
 * strict UTF-8 read for names, and the escaping StrText for messages, which must work for
 * characters UTF-8 cannot hold.
 */
#include "vorl/src/bindings/py_access_py.h"

#include <limits>

#include "vorl/src/bindings/status_py.h"

namespace nb = nanobind;

namespace vorl::sampling::in_memory_sampler {
namespace {

// Reads an array as it is: nanobind is not allowed to convert it, so a value
// that passes is a view of the caller's own memory.
template <typename Array>
std::optional<Array> ReadArrayWithoutConversion(nb::handle value) {
  Array array;
  // An int32 or float64 array fails here instead of being converted into a temporary copy.
  if (!nb::try_cast(value, array, /*convert=*/false)) return std::nullopt;
  return array;
}

// Python's `key in dict`, which honours a subclass's __contains__.
bool ContainsKey(nb::handle dict, nb::handle key) {
  const int present = PySequence_Contains(dict.ptr(), key.ptr());
  // Hashing or comparing the key, or a subclass's own method, may raise; that is not the same as
  // an absent key.
  if (present < 0) throw nb::python_error();
  return present == 1;
}

}  // namespace

std::optional<std::string> PyValueType<std::string>::Read(nb::handle value) {
  if (!PyUnicode_Check(value.ptr())) return std::nullopt;
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
  if (data == nullptr) {
    // A str holding lone surrogates has no UTF-8 form.
    PyErr_Clear();
    return std::nullopt;
  }
  // The UTF-8 buffer belongs to the str object, so it is copied. Passing the size keeps embedded
  // NULs.
  return std::string(data, static_cast<size_t>(size));
}

std::optional<nb::list> PyValueType<nb::list>::Read(nb::handle value) {
  if (!PyList_Check(value.ptr())) return std::nullopt;
  return nb::borrow<nb::list>(value);
}

std::optional<nb::dict> PyValueType<nb::dict>::Read(nb::handle value) {
  if (!PyDict_Check(value.ptr())) return std::nullopt;
  return nb::borrow<nb::dict>(value);
}

std::optional<bool> PyValueType<bool>::Read(nb::handle value) {
  if (value.is(Py_True)) return true;
  if (value.is(Py_False)) return false;
  return std::nullopt;
}

std::optional<int32_t> PyValueType<int32_t>::Read(nb::handle value) {
  // The exact check shuts out bool, a subclass of int, so True is not read as 1.
  if (!PyLong_CheckExact(value.ptr())) return std::nullopt;
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (overflow != 0 || v < std::numeric_limits<int32_t>::min() ||
      v > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(v);
}

std::optional<uint64_t> PyValueType<uint64_t>::Read(nb::handle value) {
  if (!PyLong_CheckExact(value.ptr())) return std::nullopt;
  const unsigned long long v = PyLong_AsUnsignedLongLong(value.ptr());
  // The all-ones result is also the legitimate value 2**64 - 1, so only a pending error tells
  // failure from success.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    // Negative or wider than 64 bits.
    PyErr_Clear();
    return std::nullopt;
  }
  return static_cast<uint64_t>(v);
}

std::optional<AdjacencyArray> PyValueType<AdjacencyArray>::Read(nb::handle value) {
  return ReadArrayWithoutConversion<AdjacencyArray>(value);
}

std::optional<Int64Array> PyValueType<Int64Array>::Read(nb::handle value) {
  return ReadArrayWithoutConversion<Int64Array>(value);
}

absl::StatusOr<nb::object> ReadAttribute(nb::handle object, const char* name) {
  // A property getter runs twice, once for this test and once for the read below; if only the
  // second run raises, the exception propagates.
  if (!nb::hasattr(object, name)) {
    return absl::InvalidArgumentError(absl::StrCat("Cannot find attribute ", name));
  }
  return nb::getattr(object, name);
}

bool HasDictKey(nb::handle dict, const std::string& key) {
  return ContainsKey(dict, nb::str(key.data(), key.size()));
}

absl::StatusOr<nb::object> GetDictEntry(nb::handle dict, const std::string& key) {
  nb::str py_key(key.data(), key.size());
  if (!ContainsKey(dict, py_key)) {
    return absl::InvalidArgumentError(absl::StrCat("Key \"", key, "\" not found in map"));
  }
  // This honours a subclass's __getitem__ and returns a new reference, which nb::steal takes over
  // without another increment.
  PyObject* entry = PyObject_GetItem(dict.ptr(), py_key.ptr());
  if (entry == nullptr) throw nb::python_error();
  return nb::steal(entry);
}

absl::Status WrongValueTypeError(nb::handle value) {
  return absl::InvalidArgumentError(
      absl::StrCat("Value is of the wrong type. Found type:", StrText(value.type())));
}

std::string DictKeyToString(nb::handle key, const char* dict_name) {
  std::optional<std::string> text = PyValueType<std::string>::Read(key);
  // RaisePythonError must not return, because the text is dereferenced right after this block.
  if (!text.has_value()) {
    RaisePythonError(PyExc_TypeError, absl::StrCat(dict_name, " keys must be str, not ",
                                                   StrText(nb::type_name(key.type()))));
  }
  return *std::move(text);
}

std::string StrText(nb::handle object) {
  nb::str text(object);
  PyObject* utf8 = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace");
  if (utf8 == nullptr) throw nb::python_error();
  nb::bytes bytes = nb::steal<nb::bytes>(utf8);
  return std::string(bytes.c_str(), bytes.size());
}

absl::StatusOr<int32_t> FindInMap(const absl::flat_hash_map<std::string, int32_t>& map,
                                  const std::string& name) {
  const auto it = map.find(name);
  // The code is NotFound here, whereas GetDictEntry reports a key missing from a Python dict as
  // InvalidArgument.
  if (it == map.end()) return absl::NotFoundError(absl::StrCat("Key not found in map: ", name));
  return it->second;
}

}  // namespace vorl::sampling::in_memory_sampler
