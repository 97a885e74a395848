// Reads of a runtime module's layers and workers on hot paths.
//
// A runtime module indexes its layers and finds its workers on every call.
// Through the interpreter, each layer index runs `Sequential.__getitem__`, a
// Python frame, and each worker read builds a bound method; where the classes
// leave those lookups as torch and the class define them, the same
// dictionaries are read here. Anything else takes the ordinary path, with its
// own results and errors. Member reads are `tvx::member` (late_binding.h).
#pragma once

#include "late_binding.h"

namespace tvx {

namespace detail {

inline PyObject* class_entry(const char* cls, const char* name) {
  return py::object(py::module_::import("torch.nn").attr(cls).attr("__dict__")[name]).release().ptr();
}

// Names looked up on every read, interned once.
struct Names {
  PyObject* getitem = interned("__getitem__").ptr();
  PyObject* len = interned("__len__").ptr();
  PyObject* modules = interned("_modules").ptr();
};

inline const Names& names() {
  static const Names instance;
  return instance;
}

}  // namespace detail

// Whether `getattr(obj, name)` finds `entry`, a function stored on the class
// (a non-data descriptor), and so would give it bound to `obj`: the class
// keeps the default attribute lookup, its entry for `name` is `entry`, and no
// instance attribute hides it. `name` is an interned string.
inline bool finds_class_entry(py::handle obj, py::handle name, PyObject* entry) {
  PyTypeObject* type = Py_TYPE(obj.ptr());
  if (_PyType_Lookup(type, name.ptr()) != entry || !detail::keeps_stock_getattribute(type)) {
    return false;
  }
  PyObject* dict = detail::instance_dict(obj);
  if (dict == nullptr) {
    return false;
  }
  const int shadowed = PyDict_Contains(dict, name.ptr());
  if (shadowed < 0) {
    throw py::error_already_set();
  }
  return shadowed == 0;
}

// The registered children of `layers` when it is an `nn.Sequential` whose
// length and indexing are torch's own; null otherwise (no error set).
inline PyObject* sequential_children(py::handle layers) {
  static PyTypeObject* sequential =
      reinterpret_cast<PyTypeObject*>(py::object(py::module_::import("torch.nn").attr("Sequential")).release().ptr());
  static PyObject* sequential_getitem = detail::class_entry("Sequential", "__getitem__");
  static PyObject* sequential_len = detail::class_entry("Sequential", "__len__");
  const detail::Names& n = detail::names();
  if (Py_TYPE(layers.ptr()) != sequential || _PyType_Lookup(sequential, n.getitem) != sequential_getitem ||
      _PyType_Lookup(sequential, n.len) != sequential_len) {
    return nullptr;
  }
  PyObject* dict = detail::instance_dict(layers);
  PyObject* modules = dict != nullptr ? PyDict_GetItemWithError(dict, n.modules) : nullptr;
  if (modules == nullptr && PyErr_Occurred()) {
    throw py::error_already_set();
  }
  return modules != nullptr && PyDict_CheckExact(modules) ? modules : nullptr;
}

// `len(layers)`.
inline Py_ssize_t layer_count(py::handle layers) {
  if (PyObject* children = sequential_children(layers)) {
    return PyDict_GET_SIZE(children);
  }
  return py::len(layers);
}

// `layers[index]`: for an `nn.Sequential` and an index in range, the
// index-th registered child, as torch finds it.
inline py::object layer_at(py::handle layers, Py_ssize_t index) {
  if (PyObject* children = sequential_children(layers)) {
    const Py_ssize_t size = PyDict_GET_SIZE(children);
    if (-size <= index && index < size) {
      Py_ssize_t wanted = index < 0 ? index + size : index;
      Py_ssize_t position = 0;
      PyObject* key = nullptr;
      PyObject* value = nullptr;
      while (PyDict_Next(children, &position, &key, &value)) {
        if (wanted-- == 0) {
          return py::reinterpret_borrow<py::object>(value);
        }
      }
    }
  }
  PyObject* value = PyObject_GetItem(layers.ptr(), py::int_(index).ptr());
  if (value == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(value);
}

// `layers[index]` for an index given as a Python object.
inline py::object layer_at(py::handle layers, py::handle index) {
  if (PyLong_CheckExact(index.ptr())) {
    int overflow = 0;
    const long long position = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow == 0 && !(position == -1 && PyErr_Occurred())) {
      return layer_at(layers, static_cast<Py_ssize_t>(position));
    }
    PyErr_Clear();
  }
  PyObject* value = PyObject_GetItem(layers.ptr(), index.ptr());
  if (value == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(value);
}

}  // namespace tvx
