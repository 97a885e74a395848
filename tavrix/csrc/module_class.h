// Python classes made from C++.
//
// The compact block and the runtime block module are `torch.nn.Module`
// subclasses that users pickle, deep-copy and save whole. They are made with
// `type(...)` at module import, so they are ordinary Python classes (instance
// `__dict__`, `Module.__setattr__`, `__reduce_ex__`), and their `__module__`
// and `__qualname__` name the place where pickling finds them again; only the
// bodies of their methods are C++.
#pragma once

#include "late_binding.h"

#include <cstring>
#include <string>
#include <utility>

namespace tvx {

// `class <name>(<base>)` defined in module `m` and bound there under `name`.
inline py::object define_class(py::module_& m, const char* name, py::handle base) {
  py::dict ns;
  ns["__module__"] = m.attr("__name__");
  ns["__qualname__"] = py::str(name);
  py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type))(
      py::str(name), py::make_tuple(base), ns);
  m.attr(name) = cls;
  return cls;
}

namespace detail {

// pybind11 takes a compiled function named `__init__` or `__setstate__` for
// the constructor of one of its own classes and reads that class's instance
// layout, which an ordinary Python class does not have. Such a method's body
// is therefore compiled under another name and called through a plain C
// function that carries the public name.
inline bool reserved_by_pybind11(const char* name) {
  return std::strcmp(name, "__init__") == 0 || std::strcmp(name, "__setstate__") == 0;
}

inline PyObject* call_body(PyObject* body, PyObject* args, PyObject* kwargs) {
  return PyObject_Call(body, args, kwargs);
}

inline py::object named_function(const char* name, py::object body) {
  // Lives as long as the class that holds the method, that is, for good.
  auto* def = new PyMethodDef{strdup(name), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call_body)),
                              METH_VARARGS | METH_KEYWORDS,
                              strdup(py::str(body.attr("__doc__")).cast<std::string>().c_str())};
  PyObject* function = PyCFunction_NewEx(def, body.ptr(), nullptr);
  if (function == nullptr) {
    throw py::error_already_set();
  }
  PyObject* method = PyInstanceMethod_New(function);
  Py_DECREF(function);
  if (method == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(method);
}

}  // namespace detail

// Installs `function` as the method `name` of `cls`: called on an instance, it
// receives the instance first, as a Python method would.
template <typename Function, typename... Extra>
void define_method(py::handle cls, const char* name, Function&& function, const Extra&... extra) {
  if (!detail::reserved_by_pybind11(name)) {
    py::cpp_function method(std::forward<Function>(function), py::name(name), py::is_method(cls), extra...);
    py::setattr(cls, name, method);
    return;
  }
  const std::string body_name = py::str(cls.attr("__qualname__")).cast<std::string>() + "." + name;
  py::cpp_function body(std::forward<Function>(function), py::name(body_name.c_str()), py::is_method(cls), extra...);
  py::setattr(cls, name, detail::named_function(name, std::move(body)));
}

}  // namespace tvx
