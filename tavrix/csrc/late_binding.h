// Late binding of module attributes.
//
// Calls between a module's own functions, its constants and its replaceable
// hooks go through the module object at the moment of the call, the way Python
// resolves a global: rebinding `tavrix.modules_tvx.dendrite_loss_fn` (or any
// function) changes what every later call finds.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <unordered_map>
#include <utility>

namespace tvx {
namespace py = pybind11;

// A name as an interned Python string, made once per process: lookups with it
// hit CPython's attribute caches instead of building a new string per call.
// Names are few and live as long as the interpreter.
inline py::handle interned(const std::string& name) {
  static std::unordered_map<std::string, PyObject*> cache;
  auto found = cache.find(name);
  if (found != cache.end()) {
    return found->second;
  }
  PyObject* text = PyUnicode_InternFromString(name.c_str());
  if (text == nullptr) {
    throw py::error_already_set();
  }
  cache.emplace(name, text);
  return text;
}

// The module object as the interpreter knows it. sys.modules is consulted first
// because a real import goes through the import machinery on every call.
inline py::object module_object(const char* module) {
  PyObject* mod = PyDict_GetItemWithError(PyImport_GetModuleDict(), interned(module).ptr());  // borrowed
  if (mod != nullptr) {
    return py::reinterpret_borrow<py::object>(mod);
  }
  if (PyErr_Occurred()) {
    throw py::error_already_set();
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

// Python's rich comparison `a <op> b`, keeping its result object (tensors
// compare element-wise).
inline py::object compare(py::handle a, py::handle b, int op) {
  PyObject* result = PyObject_RichCompare(a.ptr(), b.ptr(), op);
  if (result == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(result);
}

// `a == b` (or `a != b`) in a test, as Python evaluates it: the comparison's
// result tested for truth, without the identity shortcut.
inline bool compares(py::handle a, py::handle b, int op) { return truthy(compare(a, b, op)); }

inline bool equals(py::handle a, py::handle b) { return compares(a, b, Py_EQ); }

// `obj.name`, or an empty object when the attribute is missing (as hasattr
// sees it); any other error of the read propagates.
inline py::object attribute_if_any(py::handle obj, py::handle name) {
  PyObject* value = PyObject_GetAttr(obj.ptr(), name.ptr());
  if (value == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
      throw py::error_already_set();
    }
    PyErr_Clear();
    return py::object();
  }
  return py::reinterpret_steal<py::object>(value);
}

inline py::object attribute_if_any(py::handle obj, const char* name) { return attribute_if_any(obj, interned(name)); }

// `item in collection`, as Python tests it.
inline bool contains(py::handle collection, py::handle item) {
  const int found = PySequence_Contains(collection.ptr(), item.ptr());
  if (found < 0) {
    throw py::error_already_set();
  }
  return found == 1;
}

}  // namespace tvx
