// Host settings.
//
// Every setting is read through the host configuration object as
// `GMV.mc.get_<name>()` at the moment of use, so a value changed between two
// calls takes effect at the next read. `GMV` is looked up on the calling
// module, as the module's own code would find it.
#pragma once

#include "late_binding.h"

#include <string>

namespace tvx {

inline py::object host_config(const ModuleRef& self) { return self.attr("GMV").attr(interned("mc")); }

namespace detail {

// `config.<getter>()`, called without making a bound method (the lookup is the
// one attribute access does).
inline py::object call_getter(py::handle config, py::handle getter) {
  PyObject* receiver[] = {config.ptr()};
  PyObject* value = PyObject_VectorcallMethod(getter.ptr(), receiver, 1, nullptr);
  if (value == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(value);
}

}  // namespace detail

// `GMV.mc.get_<name>()` with the module object at hand and the getter's name
// (`get_<name>`) interned, for reads on every call of a hot path.
inline py::object setting(py::handle module, py::handle getter) {
  static const py::handle gmv = interned("GMV");
  static const py::handle mc = interned("mc");
  return detail::call_getter(module.attr(gmv).attr(mc), getter);
}

// `GMV.mc.get_<name>()`: the getter's name is interned once per call site.
inline py::object setting(const ModuleRef& self, const char* name) {
  static detail::NamesByAddress getters("get_");
  return setting(self.object(), getters.get(name));
}

inline bool setting_flag(const ModuleRef& self, const char* name) {
  return truthy(setting(self, name));
}

inline double setting_float(const ModuleRef& self, const char* name) {
  return setting(self, name).cast<double>();
}

inline long long setting_int(const ModuleRef& self, const char* name) {
  return setting(self, name).cast<long long>();
}

// The host tracker `GMV.mvn_tracker` and its `member_vars` dictionary.
inline py::object host_tracker(const ModuleRef& self) { return self.attr("GMV").attr(interned("mvn_tracker")); }

inline py::object member_vars(const ModuleRef& self) { return host_tracker(self).attr(interned("member_vars")); }

}  // namespace tvx
