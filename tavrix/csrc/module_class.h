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

// Installs `function` as the method `name` of `cls`: called on an instance, it
// receives the instance first, as a Python method would.
template <typename Function, typename... Extra>
void define_method(py::handle cls, const char* name, Function&& function, const Extra&... extra) {
  py::cpp_function method(std::forward<Function>(function), py::name(name), py::is_method(cls), extra...);
  py::setattr(cls, name, method);
}

}  // namespace tvx
