// Late binding of module attributes.
//
// Calls between a module's own functions, its constants and its replaceable
// hooks go through the module object at the moment of the call, the way Python
// resolves a global: rebinding `tavrix.modules_tvx.dendrite_loss_fn` (or any
// function) changes what every later call finds.
#pragma once

#include <pybind11/pybind11.h>

#include <utility>

namespace tvx {
namespace py = pybind11;

// The module object as the interpreter knows it. sys.modules is consulted first
// because a real import goes through the import machinery on every call.
inline py::object module_object(const char* module) {
  PyObject* mod = PyDict_GetItemString(PyImport_GetModuleDict(), module);  // borrowed
  if (mod != nullptr) {
    return py::reinterpret_borrow<py::object>(mod);
  }
  return py::module_::import(module);
}

// A handle on one module by its dotted name; cheap to copy, safe to keep in a
// constexpr at namespace scope.
struct ModuleRef {
  const char* name;

  py::object object() const { return module_object(name); }
  py::object attr(const char* attribute) const { return object().attr(attribute); }
  void set(const char* attribute, py::handle value) const { object().attr(attribute) = value; }

  template <typename... Args>
  py::object call(const char* function, Args&&... args) const {
    return attr(function)(std::forward<Args>(args)...);
  }
};

// Truth value of any Python object, as `if obj:` would test it.
inline bool truthy(py::handle obj) {
  int r = PyObject_IsTrue(obj.ptr());
  if (r < 0) {
    throw py::error_already_set();
  }
  return r != 0;
}

}  // namespace tvx
