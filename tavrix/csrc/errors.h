// Exception families.
//
// Where a handled failure is part of the design, only the `Exception` family
// is handled: KeyboardInterrupt, SystemExit and GeneratorExit pass through.
// C++ exceptions (c10::Error and the standard ones) count as ordinary errors.
#pragma once

#include "late_binding.h"

#include <exception>
#include <string>
#include <utility>

namespace tvx {

// The Python exception object for a C++ exception that did not come from
// Python, so that handlers can treat both alike (text, traceback).
inline py::object as_python_error(const std::exception& e) {
  return py::reinterpret_borrow<py::object>(PyExc_RuntimeError)(py::str(e.what()));
}

// Runs `body`; an ordinary error is passed, as a Python exception object, to
// `handler`, whose result is returned in place of the body's.
template <typename Body, typename Handler>
auto catch_ordinary(Body&& body, Handler&& handler) -> decltype(body()) {
  try {
    return body();
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) {
      throw;
    }
    py::object exc = e.value();
    // Before 3.12 the fetched traceback is not on the exception object unless
    // a Python handler put it there; the handler's traceback needs it.
    if (e.trace()) {
      PyException_SetTraceback(exc.ptr(), e.trace().ptr());
    }
    return handler(exc);
  } catch (const py::builtin_exception& e) {
    // pybind11's own typed errors (cast_error, index_error, ...).
    e.set_error();
    py::error_already_set err;
    py::object exc = err.value();
    return handler(exc);
  } catch (const std::exception& e) {
    return handler(as_python_error(e));
  }
}

// Lower-cased text of an exception object.
inline std::string lowered_text(py::handle exc) {
  return py::str(exc).attr("lower")().cast<std::string>();
}

}  // namespace tvx
