// Exception families.
//
// Where a handled failure is part of the design, only the `Exception` family
// is handled: KeyboardInterrupt, SystemExit and GeneratorExit pass through.
// C++ exceptions (c10::Error and the standard ones) count as ordinary errors.
#pragma once

#include <torch/csrc/Exceptions.h>

#include "late_binding.h"

#include <exception>
#include <string>
#include <utility>

namespace tvx {

// Runs `body`; every C++ failure surfaces as the Python exception torch
// itself would raise for it (its type, and its text without a C++ backtrace),
// so callers and handlers can test its Python type.
template <typename Body>
auto as_python_errors(Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (py::error_already_set&) {
    throw;
  } catch (const py::builtin_exception& e) {
    // pybind11's own typed errors (cast_error, index_error, ...).
    e.set_error();
    throw py::error_already_set();
  } catch (const std::exception&) {
    torch::translate_exception_to_python(std::current_exception());
    throw py::error_already_set();
  }
}

// The exception object of a caught error, carrying its traceback: before
// 3.12 the fetched traceback is not on the object unless a Python handler put
// it there, and whoever reports or raises the object later needs it.
inline py::object exception_object(const py::error_already_set& e) {
  py::object exc = e.value();
  if (e.trace()) {
    PyException_SetTraceback(exc.ptr(), e.trace().ptr());
  }
  return exc;
}

// `raise error from cause`: the cause shows in the error's traceback.
inline void set_cause(const py::error_already_set& error, py::handle cause) {
  PyException_SetContext(error.value().ptr(), cause.inc_ref().ptr());
  PyException_SetCause(error.value().ptr(), cause.inc_ref().ptr());
}

// `raise exc` for an exception object caught earlier: the same object, its
// traceback continued from where it was first raised.
[[noreturn]] inline void raise_again(py::handle exc) {
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()))), Py_NewRef(exc.ptr()),
                PyException_GetTraceback(exc.ptr()));
  throw py::error_already_set();
}

// `raise RuntimeError(message) from cause`, or without a cause when there is
// none.
[[noreturn]] inline void raise_runtime_error_from(const std::string& message, py::handle cause) {
  PyErr_SetString(PyExc_RuntimeError, message.c_str());
  py::error_already_set error;
  if (cause) {
    set_cause(error, cause);
  }
  throw error;
}

// Runs `body`; an ordinary error is passed, as a Python exception object, to
// `handler`, whose result is returned in place of the body's.
template <typename Body, typename Handler>
auto catch_ordinary(Body&& body, Handler&& handler) -> decltype(body()) {
  try {
    return as_python_errors(std::forward<Body>(body));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) {
      throw;
    }
    return handler(exception_object(e));
  }
}

// Lower-cased text of an exception object.
inline std::string lowered_text(py::handle exc) {
  return py::str(exc).attr("lower")().cast<std::string>();
}

}  // namespace tvx
