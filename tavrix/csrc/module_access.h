// Reads of module members on hot paths.
//
// A runtime module reads its layers, processors and weights on every call.
// Through the interpreter, each read of a registered member runs
// `Module.__getattr__` and each layer index `Sequential.__getitem__`, a
// Python frame apiece; where the classes leave those lookups as torch defines
// them, the same dictionaries are read here in the same order. Anything else
// takes the ordinary path, with its own results and errors.
#pragma once

#include "late_binding.h"

namespace tvx {

namespace detail {

inline PyObject* class_entry(const char* cls, const char* name) {
  return py::object(py::module_::import("torch.nn").attr(cls).attr("__dict__")[name]).release().ptr();
}

// The instance dictionary of `obj`, when it is a plain dict.
inline PyObject* instance_dict(py::handle obj) {
  PyObject** slot = _PyObject_GetDictPtr(obj.ptr());
  PyObject* dict = slot != nullptr ? *slot : nullptr;
  return dict != nullptr && PyDict_CheckExact(dict) ? dict : nullptr;
}

// Names looked up on every read, interned once.
struct Names {
  PyObject* getattribute = interned("__getattribute__").ptr();
  PyObject* getattr = interned("__getattr__").ptr();
  PyObject* getitem = interned("__getitem__").ptr();
  PyObject* len = interned("__len__").ptr();
  PyObject* modules = interned("_modules").ptr();
  // The registries `Module.__getattr__` searches, in its order.
  PyObject* registries[3] = {interned("_parameters").ptr(), interned("_buffers").ptr(), modules};
};

inline const Names& names() {
  static const Names instance;
  return instance;
}

// The member `key` of a module found as `Module.__getattr__` would find it,
// when the class neither defines the name nor changes attribute lookup:
// borrowed, or null with `*absent` telling whether the ordinary lookup would
// fail too (false: the shortcut does not apply).
inline PyObject* registered_member(py::handle obj, PyObject* key, bool* absent) {
  const Names& n = names();
  static PyObject* object_getattribute = _PyType_Lookup(&PyBaseObject_Type, n.getattribute);
  static PyObject* module_getattr = class_entry("Module", "__getattr__");
  *absent = false;
  PyTypeObject* type = Py_TYPE(obj.ptr());
  if (_PyType_Lookup(type, key) != nullptr || _PyType_Lookup(type, n.getattribute) != object_getattribute ||
      _PyType_Lookup(type, n.getattr) != module_getattr) {
    return nullptr;
  }
  PyObject* dict = instance_dict(obj);
  if (dict == nullptr) {
    return nullptr;
  }
  PyObject* value = PyDict_GetItemWithError(dict, key);
  for (PyObject* registry : n.registries) {
    if (value != nullptr || PyErr_Occurred()) {
      break;
    }
    PyObject* entries = PyDict_GetItemWithError(dict, registry);
    if (entries != nullptr && !PyDict_CheckExact(entries)) {
      return nullptr;
    }
    if (entries != nullptr) {
      value = PyDict_GetItemWithError(entries, key);
    }
  }
  if (PyErr_Occurred()) {
    throw py::error_already_set();
  }
  *absent = value == nullptr;
  return value;
}

}  // namespace detail

// `getattr(module, name)` for an `nn.Module` instance. A parameter, buffer or
// child is normally found by the interpreted `Module.__getattr__`, a Python
// frame per read; when the class neither defines the name nor changes
// attribute lookup, the same dictionaries are searched here in the same order.
// Anything else, a missing name among it, goes through the ordinary lookup.
// `name` is an interned string.
inline py::object module_member(py::handle obj, py::handle name) {
  bool absent = false;
  if (PyObject* value = detail::registered_member(obj, name.ptr(), &absent)) {
    return py::reinterpret_borrow<py::object>(value);
  }
  return obj.attr(name);
}

// `hasattr(module, name)` with the value: an empty object when the module has
// no such member; errors other than AttributeError propagate.
inline py::object module_member_if_any(py::handle obj, py::handle name) {
  bool absent = false;
  if (PyObject* value = detail::registered_member(obj, name.ptr(), &absent)) {
    return py::reinterpret_borrow<py::object>(value);
  }
  if (absent) {
    return py::object();
  }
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
