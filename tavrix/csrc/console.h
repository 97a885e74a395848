// Diagnostics, halts and process end, all through the Python runtime so that
// they interleave with the host's own output and can be captured by tests.
#pragma once

#include "late_binding.h"

#include <utility>

namespace tvx {

// One line through the built-in print(): sys.stdout is looked up at call time,
// and, as in Python, nothing is written when there is no sys.stdout.
template <typename... Args>
void say(Args&&... args) {
  PyObject* builtin_print = PyDict_GetItemWithError(PyEval_GetBuiltins(), interned("print").ptr());  // borrowed
  if (builtin_print == nullptr) {
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_NameError, "name 'print' is not defined");
    }
    throw py::error_already_set();
  }
  py::handle{builtin_print}(std::forward<Args>(args)...);
}

// Python's `format % value`.
inline py::str percent(const char* format, py::handle value) { return py::str(format).attr("__mod__")(value); }

// Halt for interactive inspection. sys.breakpointhook is looked up at call
// time, so PYTHONBREAKPOINT=0 turns halts off and tests may replace the hook.
inline void halt() { py::module_::import("sys").attr("breakpointhook")(); }

// End the process the way Python code would: SystemExit carries the status
// through every frame, so interpreters embedding the host can still clean up.
[[noreturn]] inline void end_process(int status) {
  PyErr_SetObject(PyExc_SystemExit, py::int_(status).ptr());
  throw py::error_already_set();
}

// Traceback of an exception object on sys.stderr.
inline void print_exception(py::handle exc) {
  py::module_::import("traceback").attr("print_exception")(exc);
}

}  // namespace tvx
