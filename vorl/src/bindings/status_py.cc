#include "vorl/src/bindings/status_py.h"

#include <exception>

namespace nb = nanobind;

namespace vorl::sampling::in_memory_sampler {

void SetPythonError(PyObject* type, std::string_view message) {
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()),
                                        "backslashreplace");
  // Out of memory: the MemoryError that failed the decoding stays pending.
  if (text == nullptr) return;
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

void RaisePythonError(PyObject* type, std::string_view message) {
  SetPythonError(type, message);
  throw nb::python_error();
}

void RegisterStatusErrorTranslator() {
  // nanobind runs translators with the interpreter lock held, newest first;
  // an exception this one does not catch goes on to the next.
  nb::register_exception_translator([](const std::exception_ptr& exception, void*) {
    try {
      std::rethrow_exception(exception);
    } catch (const StatusError& error) {
      SetPythonError(PyExc_ValueError, error.message());
    }
  });
}

}  // namespace vorl::sampling::in_memory_sampler
