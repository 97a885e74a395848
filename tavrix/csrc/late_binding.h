// Late binding of module attributes.
//
// Calls between a module's own functions, its constants and its replaceable
// hooks go through the module object at the moment of the call, the way Python
// resolves a global: rebinding `tavrix.modules_tvx.dendrite_loss_fn` (or any
// function) changes what every later call finds.
#pragma once

#include <pybind11/pybind11.h>

#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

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

namespace detail {

// Interned names found by the address of the text they were asked for, so a
// call site that passes a literal pays a pointer lookup and a short compare
// rather than building and hashing a string. The compare keeps a text that
// reuses an address (a buffer freed and allocated again) from finding the
// name of the text that was there before.
class NamesByAddress {
 public:
  explicit NamesByAddress(const char* prefix) : prefix_(prefix) {}

  py::handle get(const char* name) {
    auto found = names_.find(name);
    if (found != names_.end() && found->second.text == name) {
      return found->second.name;
    }
    PyObject* text = interned(prefix_ + name).ptr();
    names_[name] = Entry{text, name};
    return text;
  }

 private:
  struct Entry {
    PyObject* name;    // interned, prefix included
    std::string text;  // what was asked for, prefix excluded
  };

  std::string prefix_;
  std::unordered_map<const char*, Entry> names_;
};

}  // namespace detail

inline py::handle interned(const char* name) {
  static detail::NamesByAddress names("");
  return names.get(name);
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

  // Remembers what `attribute` of `module` (this module, while its import runs)
  // is bound to now, as the module's own function.
  void remember_own(py::handle module, const char* attribute) const {
    py::object function = module.attr(interned(attribute));
    own_functions()[{interned(name).ptr(), interned(attribute).ptr()}] = function.release().ptr();
  }

  // Whether `attribute` still resolves to the function remembered as the
  // module's own: a late-bound call may then go straight to its C++ body, with
  // the same effect. False for a rebound or missing name, whose call then goes
  // through Python and meets what a Python call would meet.
  bool is_own(const char* attribute) const {
    const auto own = own_functions().find({interned(name).ptr(), interned(attribute).ptr()});
    if (own == own_functions().end()) {
      return false;
    }
    PyObject* current = PyObject_GetAttr(object().ptr(), interned(attribute).ptr());
    if (current == nullptr) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
        throw py::error_already_set();
      }
      PyErr_Clear();
      return false;
    }
    Py_DECREF(current);  // the module still holds it
    return current == own->second;
  }

 private:
  static std::map<std::pair<PyObject*, PyObject*>, PyObject*>& own_functions() {
    static std::map<std::pair<PyObject*, PyObject*>, PyObject*> functions;
    return functions;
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

namespace detail {

// Whether instances of `type` look attributes up with `object`'s own
// `__getattribute__`, so that class and instance dictionaries decide a read.
inline bool keeps_stock_getattribute(PyTypeObject* type) {
  static const py::handle name = interned("__getattribute__");
  static PyObject* stock = _PyType_Lookup(&PyBaseObject_Type, name.ptr());  // lives as long as `object`
  return _PyType_Lookup(type, name.ptr()) == stock;
}

// The instance dictionary of `obj`, when it is a plain dict; null otherwise.
inline PyObject* instance_dict(py::handle obj) {
  PyObject** slot = _PyObject_GetDictPtr(obj.ptr());
  PyObject* dict = slot != nullptr ? *slot : nullptr;
  return dict != nullptr && PyDict_CheckExact(dict) ? dict : nullptr;
}

// For a module of the tensor library whose type keeps the stock attribute
// lookup, a name that no class attribute and no instance attribute carries is
// served the way `Module.__getattr__` serves it (its parameters, then
// buffers, then submodules), without running that Python function. Returns
// true with `value` set when the lookup is settled here (`value` empty: the
// attribute is missing), false when it must go through the ordinary lookup.
inline bool stock_module_lookup(py::handle obj, py::handle key, py::object& value) {
  static PyObject* module_getattr = [] {
    py::object module_type = py::module_::import("torch.nn").attr("Module");
    PyObject* function =
        _PyType_Lookup(reinterpret_cast<PyTypeObject*>(module_type.ptr()), interned("__getattr__").ptr());
    Py_XINCREF(function);
    return function;
  }();
  static const py::handle getattr_name = interned("__getattr__");
  static const py::handle stores[] = {interned("_parameters"), interned("_buffers"), interned("_modules")};
  PyTypeObject* type = Py_TYPE(obj.ptr());
  if (module_getattr == nullptr || _PyType_Lookup(type, getattr_name.ptr()) != module_getattr ||
      !keeps_stock_getattribute(type) || _PyType_Lookup(type, key.ptr()) != nullptr) {
    return false;
  }
  PyObject* dict = instance_dict(obj);
  if (dict == nullptr) {
    return false;
  }
  if (PyDict_GetItemWithError(dict, key.ptr()) != nullptr || PyErr_Occurred()) {  // borrowed
    PyErr_Clear();
    return false;
  }
  for (py::handle store : stores) {
    PyObject* entries = PyDict_GetItemWithError(dict, store.ptr());  // borrowed
    if (entries == nullptr || !PyDict_CheckExact(entries)) {
      PyErr_Clear();
      return false;
    }
    PyObject* found = PyDict_GetItemWithError(entries, key.ptr());  // borrowed
    if (found != nullptr) {
      value = py::reinterpret_borrow<py::object>(found);
      return true;
    }
    if (PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
  }
  value = py::object();
  return true;
}

}  // namespace detail

// `obj.name`, as attribute access reads it (a module's members without its
// Python `__getattr__` where that gives the same, see above).
inline py::object member(py::handle obj, py::handle key) {
  py::object value;
  if (detail::stock_module_lookup(obj, key, value) && value) {
    return value;
  }
  return obj.attr(key);
}

inline py::object member(py::handle obj, const char* name) { return member(obj, interned(name)); }

// `obj.name`, or an empty object when the attribute is missing (as hasattr
// sees it); any other error of the read propagates.
inline py::object attribute_if_any(py::handle obj, py::handle name) {
  py::object member;
  if (detail::stock_module_lookup(obj, name, member)) {
    return member;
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

inline py::object attribute_if_any(py::handle obj, const char* name) { return attribute_if_any(obj, interned(name)); }

// `item in collection`, as Python tests it.
inline bool contains(py::handle collection, py::handle item) {
  const int found = PySequence_Contains(collection.ptr(), item.ptr());
  if (found < 0) {
    throw py::error_already_set();
  }
  return found == 1;
}

// `a, b, ... = obj` for n names.
inline std::vector<py::object> unpack(py::handle obj, size_t n) {
  PyObject* it = PyObject_GetIter(obj.ptr());
  if (it == nullptr) {
    // As the interpreter words it: only an object that offers no iteration at
    // all is "non-iterable"; an `__iter__` that raises keeps its own error.
    if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(obj.ptr())->tp_iter == nullptr &&
        !PySequence_Check(obj.ptr())) {
      PyErr_Clear();
      throw py::type_error("cannot unpack non-iterable " + std::string(Py_TYPE(obj.ptr())->tp_name) + " object");
    }
    throw py::error_already_set();
  }
  py::object iterator = py::reinterpret_steal<py::object>(it);
  std::vector<py::object> items;
  while (items.size() <= n) {
    PyObject* item = PyIter_Next(iterator.ptr());
    if (item == nullptr) {
      if (PyErr_Occurred()) {
        throw py::error_already_set();
      }
      break;
    }
    items.push_back(py::reinterpret_steal<py::object>(item));
  }
  if (items.size() < n) {
    throw py::value_error("not enough values to unpack (expected " + std::to_string(n) + ", got " +
                          std::to_string(items.size()) + ")");
  }
  if (items.size() > n) {
    throw py::value_error("too many values to unpack (expected " + std::to_string(n) + ")");
  }
  return items;
}

}  // namespace tvx
