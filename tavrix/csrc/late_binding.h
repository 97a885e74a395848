// Late binding of module attributes.
//
// Calls between a module's own functions, its constants and its replaceable
// hooks go through the module object at the moment of the call, the way Python
// resolves a global: rebinding `tavrix.modules_tvx.dendrite_loss_fn` (or any
// function) changes what every later call finds.
#pragma once

#include <pybind11/pybind11.h>

#include <cstring>
#include <unordered_map>
#include <utility>

namespace tvx {
namespace py = pybind11;

// A name as an interned Python string, made once and kept: attribute and key
// lookups with it hit the interpreter's caches as names in Python code do,
// where a string made from C text is built and hashed anew at every lookup.
// Meant for text that stays put (string literals); entries are found by the
// text's address and checked against its content, so a reused address costs a
// new string, never a wrong one. Hidden: each extension keeps its own table
// (exported, the guard of the table would be shared between extensions that
// each hold a table of their own).
__attribute__((visibility("hidden"))) inline py::handle interned(const char* text) {
  static std::unordered_map<const char*, PyObject*> names;
  PyObject*& name = names[text];
  if (name == nullptr || std::strcmp(PyUnicode_AsUTF8(name), text) != 0) {
    PyObject* fresh = PyUnicode_InternFromString(text);
    if (fresh == nullptr) {
      throw py::error_already_set();
    }
    Py_XDECREF(name);
    name = fresh;
  }
  return name;
}

// The module object as the interpreter knows it. sys.modules is consulted first
// because a real import goes through the import machinery on every call.
inline py::object module_object(const char* module) {
  PyObject* mod = PyDict_GetItemWithError(PyImport_GetModuleDict(), interned(module).ptr());  // borrowed
  if (mod == nullptr && PyErr_Occurred()) {
    throw py::error_already_set();
  }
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
  py::object attr(const char* attribute) const { return object().attr(interned(attribute)); }
  void set(const char* attribute, py::handle value) const { object().attr(interned(attribute)) = value; }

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
