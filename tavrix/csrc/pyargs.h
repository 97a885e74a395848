// Arguments with Python's semantics.
//
// Processors hand back `(args, kwargs)` pairs that feed a layer call as
// `layer(*args, **kwargs)`, and tensor arguments arrive as Python objects;
// these helpers take them with the interpreter's own rules and error types,
// so a malformed argument fails as the same Python code would.
#pragma once

#include <torch/csrc/autograd/python_variable.h>

#include "late_binding.h"

#include <string>

namespace tvx {

// `callable(*star_args, **star_kwargs)`: the positional arguments from any
// iterable, the keywords copied from any mapping into a dictionary of the call.
// Only a missing `keys` makes an object no mapping; any other error of that
// read propagates, as in the interpreter.
inline py::object call_unpacked(py::handle callable, py::handle star_args, py::handle star_kwargs) {
  py::object positional = py::reinterpret_steal<py::object>(PySequence_Tuple(star_args.ptr()));
  if (!positional) {
    throw py::error_already_set();
  }
  if (!PyDict_Check(star_kwargs.ptr()) && !attribute_if_any(star_kwargs, "keys")) {
    throw py::type_error(std::string("argument after ** must be a mapping, not ") +
                         Py_TYPE(star_kwargs.ptr())->tp_name);
  }
  py::dict keywords;
  if (PyDict_Update(keywords.ptr(), star_kwargs.ptr()) != 0) {
    throw py::error_already_set();
  }
  PyObject* result = PyObject_Call(callable.ptr(), positional.ptr(), keywords.ptr());
  if (result == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(result);
}

// A tensor argument; anything else fails with a TypeError, as the tensor
// library's own calls would.
inline at::Tensor as_tensor(py::handle obj) {
  if (!THPVariable_Check(obj.ptr())) {
    throw py::type_error(std::string("expected a Tensor, got ") + Py_TYPE(obj.ptr())->tp_name);
  }
  return THPVariable_Unpack(obj.ptr());
}

}  // namespace tvx
