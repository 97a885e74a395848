// Optimizer wrapping: set-up, the step and zero-grad wrappers and the
// parameter-group filter for the current mode.
#include <torch/extension.h>

#include <structmember.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <unordered_set>
#include <utility>

#include "console.h"
#include "host.h"
#include "late_binding.h"

namespace py = pybind11;

namespace tvx::optimizer {

// Every wrapper reaches functions, settings and member vars through this module reference at call
// time, so whatever the module attribute holds when the call happens is what runs.
constexpr tvx::ModuleRef kSelf{"tavrix.tracker_tvx"};

// ---------------------------------------------------------------------------
// The wrappers are installed per optimizer instance and re-bound on every
// call, and other code (torch's LR schedulers among it) re-binds
// `optimizer.step` through `step.__func__.__get__`. A compiled function has no
// `__get__`, so each wrapper is held by a small function object that binds
// like a Python function: through an instance it yields a bound method whose
// `__func__` is the object itself.

struct MethodFunction {
  PyObject_HEAD
  PyObject* impl;  // the compiled implementation, called with `self` first
  // A str served as both __name__ and __qualname__, and returned by __reduce__, so pickle looks
  // the object up as a module-level name.
  PyObject* name;
  // An inspect.Signature exposed read-only as __signature__, so inspect reports the Python-level
  // parameters rather than those of the compiled implementation.
  PyObject* signature;
  // The instance dict: nullptr until the generic __dict__ getter or setter first creates it.
  PyObject* dict;
  // Head of the weak-reference list; it holds no strong reference, so traverse and clear leave it
  // alone.
  PyObject* weakrefs;
};

// The heap type is visited too, because each instance holds a reference to its type that is
// released only in dealloc.
int method_function_traverse(PyObject* op, visitproc visit, void* arg) {
  auto* self = reinterpret_cast<MethodFunction*>(op);
  Py_VISIT(Py_TYPE(op));
  Py_VISIT(self->impl);
  Py_VISIT(self->name);
  Py_VISIT(self->signature);
  Py_VISIT(self->dict);
  return 0;
}

// After a clear, impl is null; a later call reports that as a TypeError rather than dereferencing
// it.
int method_function_clear(PyObject* op) {
  auto* self = reinterpret_cast<MethodFunction*>(op);
  Py_CLEAR(self->impl);
  Py_CLEAR(self->name);
  Py_CLEAR(self->signature);
  Py_CLEAR(self->dict);
  return 0;
}

// The object is untracked before its fields are cleared so the collector never sees it half torn
// down; weak references are cleared while the fields still exist; the type reference is dropped
// last, after tp_free has used it.
void method_function_dealloc(PyObject* op) {
  PyTypeObject* type = Py_TYPE(op);
  PyObject_GC_UnTrack(op);
  if (reinterpret_cast<MethodFunction*>(op)->weakrefs != nullptr) {
    PyObject_ClearWeakRefs(op);
  }
  method_function_clear(op);
  type->tp_free(op);
  Py_DECREF(type);
}

// Arguments pass through unchanged; when the call comes through a bound method, that method has
// already put the instance first, which is the `self` the implementation expects.
PyObject* method_function_call(PyObject* op, PyObject* args, PyObject* kwargs) {
  auto* self = reinterpret_cast<MethodFunction*>(op);
  if (self->impl == nullptr) {
    PyErr_SetString(PyExc_TypeError, "function has been cleared");
    return nullptr;
  }
  return PyObject_Call(self->impl, args, kwargs);
}

// As for a Python function: no instance gives the function itself.
PyObject* method_function_get(PyObject* op, PyObject* obj, PyObject* /*type*/) {
  if (obj == nullptr || obj == Py_None) {
    Py_INCREF(op);
    return op;
  }
  // A bound method whose __func__ is this object, so `step.__func__.__get__(other)` binds the same
  // wrapper to another instance.
  return PyMethod_New(op, obj);
}

// Reads like a Python function's repr, e.g. "<function mvn_step at 0x...>".
PyObject* method_function_repr(PyObject* op) {
  auto* self = reinterpret_cast<MethodFunction*>(op);
  return PyUnicode_FromFormat("<function %S at %p>", self->name, op);
}

PyObject* method_function_name(PyObject* op, void* /*closure*/) {
  PyObject* name = reinterpret_cast<MethodFunction*>(op)->name;
  Py_INCREF(name);
  return name;
}

// Pickled by reference to the module-level name, as functions are.
PyObject* method_function_reduce(PyObject* op, PyObject* /*unused*/) { return method_function_name(op, nullptr); }

// __reduce__ is its only method; it takes no arguments.
PyMethodDef method_function_methods[] = {
    {"__reduce__", method_function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// __name__ and __qualname__ share one getter and are read-only; __dict__ can be read and replaced.
PyGetSetDef method_function_getset[] = {
    {"__name__", method_function_name, nullptr, nullptr, nullptr},
    {"__qualname__", method_function_name, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Declaring __dictoffset__ and __weaklistoffset__ as members is how PyType_FromSpec learns where
// the dict and weak-reference slots sit in the struct.
PyMemberDef method_function_members[] = {
    {"__signature__", T_OBJECT, offsetof(MethodFunction, signature), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(MethodFunction, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(MethodFunction, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// tp_descr_get is what makes attribute access through an instance bind the object as it would bind
// a Python function.
PyType_Slot method_function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(method_function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(method_function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(method_function_clear)},
    {Py_tp_call, reinterpret_cast<void*>(method_function_call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(method_function_get)},
    {Py_tp_repr, reinterpret_cast<void*>(method_function_repr)},
    {Py_tp_methods, method_function_methods},
    {Py_tp_getset, method_function_getset},
    {Py_tp_members, method_function_members},
    {0, nullptr},
};

// Instances come only from method_function(), since instantiation is disallowed; GC support is
// needed because the dict and impl can form reference cycles.
PyType_Spec method_function_spec = {
    "tavrix.tracker_tvx.method_function",
    sizeof(MethodFunction),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    method_function_slots,
};

// inspect.Signature with positional-or-keyword parameters `names`, the last
// `defaults` of them defaulting to None, then *args and **kwargs when asked.
py::object signature_of(std::initializer_list<const char*> names, size_t defaults, bool variadic) {
  // Worked example: names {"self", "closure"} with defaults 1 gives a threshold of 2 - 1 = 1, so
  // index 0 has no default and index 1 defaults to None, i.e. (self, closure=None). The value of
  // defaults must not exceed the number of names.
  py::object parameter = py::module_::import("inspect").attr("Parameter");
  py::list parameters;
  size_t index = 0;
  for (const char* name : names) {
    py::object kind = parameter.attr("POSITIONAL_OR_KEYWORD");
    // The test reads the index before it is incremented, so exactly the last `defaults` names get
    // a default.
    if (index++ >= names.size() - defaults) {
      parameters.append(parameter(name, kind, py::arg("default") = py::none()));
    } else {
      parameters.append(parameter(name, kind));
    }
  }
  // Adds (*args, **kwargs) after the named parameters, as the signatures of mvn_step and
  // mvn_zero_grad show.
  if (variadic) {
    parameters.append(parameter("args", parameter.attr("VAR_POSITIONAL")));
    parameters.append(parameter("kwargs", parameter.attr("VAR_KEYWORD")));
  }
  return py::module_::import("inspect").attr("Signature")(parameters);
}

py::object method_function(const char* name, py::cpp_function impl, py::object signature) {
  // The type is created once, on the first call, and this static reference is never released.
  static PyObject* type = PyType_FromSpec(&method_function_spec);
  if (type == nullptr) {
    throw py::error_already_set();
  }
  py::str text(name);
  // The fields are filled in before PyObject_GC_Track, so traverse never reads uninitialised
  // pointers.
  auto* self = PyObject_GC_New(MethodFunction, reinterpret_cast<PyTypeObject*>(type));
  if (self == nullptr) {
    throw py::error_already_set();
  }
  // Each release moves one owned reference into the struct; method_function_clear drops it later.
  self->impl = impl.release().ptr();
  self->name = text.release().ptr();
  self->signature = signature.release().ptr();
  self->dict = nullptr;
  self->weakrefs = nullptr;
  PyObject_GC_Track(self);
  // The reference from PyObject_GC_New is stolen, so the caller owns the only one.
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(self));
}

// ---------------------------------------------------------------------------

// `obj.name`, or an empty object when the attribute is missing (as hasattr
// sees it); any other error of the read propagates.
py::object attribute_if_any(py::handle obj, const char* name) {
  PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
  if (value == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
      throw py::error_already_set();
    }
    PyErr_Clear();
    return py::object();
  }
  return py::reinterpret_steal<py::object>(value);
}

// Python's `a == b` (`!=`) as a truth test, without the identity shortcut.
bool compares(py::handle a, py::handle b, int op) {
  PyObject* result = PyObject_RichCompare(a.ptr(), b.ptr(), op);
  if (result == nullptr) {
    throw py::error_already_set();
  }
  return tvx::truthy(py::reinterpret_steal<py::object>(result));
}

bool equals(py::handle a, py::handle b) { return compares(a, b, Py_EQ); }

// The module's current function `name` bound to `obj`, through its descriptor.
py::object bound(const char* name, py::handle obj) {
  // The module's current attribute is looked up on each use and its __get__ is called with the
  // instance and its type; for a method_function this yields PyMethod_New(func, obj).
  return kSelf.attr(name).attr("__get__")(obj, py::type::of(obj));
}

bool extra_verbose() { return tvx::setting_flag(kSelf, "extra_verbose"); }

// The vx gradient work runs only in mode "p", with live dendrite learning off, and only when
// zero_grad has set STEP_CLEARED since the last step. It first runs the saved original zero_grad,
// then apply_vx_grads, then optionally clips. A repeat step while STEP_CALLED only logs. Both
// branches end by setting STEP_CALLED. Extra arguments are ignored.
void mvn_step(py::object self, py::args /*args*/, py::kwargs /*kwargs*/) {
  if (equals(tvx::member_vars(kSelf)["mode"], py::str("p")) && !tvx::setting_flag(kSelf, "learn_dendrites_live") &&
      equals(tvx::member_vars(kSelf)["step_status"], kSelf.attr("STEP_CLEARED"))) {
    if (extra_verbose()) {
      tvx::say("calling mvn_step");
    }
    self.attr("_original_zero")();
    tvx::host_tracker(kSelf).attr("apply_vx_grads")();
    // A candidate_grad_clipping of 0.0 turns clipping off; any other value becomes max_norm for
    // each neuron module's parameters, with each module clipped on its own.
    if (compares(tvx::setting(kSelf, "candidate_grad_clipping"), py::float_(0.0), Py_NE)) {
      for (py::handle module : tvx::host_tracker(kSelf).attr("neuron_module_vector")) {
        py::object clip = kSelf.attr("torch").attr("nn").attr("utils").attr("clip_grad_norm_");
        py::object parameters = module.attr("parameters")();
        clip(parameters, py::arg("max_norm") = tvx::setting(kSelf, "candidate_grad_clipping"));
      }
    }
  } else if (equals(tvx::member_vars(kSelf)["step_status"], kSelf.attr("STEP_CALLED"))) {
    if (extra_verbose()) {
      tvx::say("mvn_step called again without zero_grad, skipping vx grads");
    }
  }
  tvx::member_vars(kSelf)["step_status"] = kSelf.attr("STEP_CALLED");
}

// When a closure is given, mvn_step runs inside the wrapped closure after the user's closure
// returns its loss, and that loss is handed back to the original step. Without a closure, mvn_step
// runs first, then the original step, and the wrapper is then bound onto the instance again.
py::object closure_mvn_step(py::object self, py::object closure) {
  if (!closure.is_none()) {
    py::cpp_function wrapped_closure(
        [closure, self]() {
          py::object loss = closure();
          // The call goes through the module name, so a replacement assigned to the module's
          // mvn_step is the one that runs.
          kSelf.call("mvn_step", self);
          return loss;
        },
        py::name("wrapped_closure"));
    return self.attr("_original_step")(wrapped_closure);
  }
  kSelf.call("mvn_step", self);
  py::object result = self.attr("_original_step")();
  self.attr("step") = bound("closure_mvn_step", self);
  return result;
}

// apply_vx_zero runs and the status becomes STEP_CLEARED before the original zero_grad, which
// receives the caller's arguments (such as set_to_none). The cleared status is what lets the next
// mvn_step do its vx gradient work.
void mvn_zero_grad(py::object self, py::args args, py::kwargs kwargs) {
  if (extra_verbose()) {
    tvx::say("calling mvn_zero_grad");
  }
  tvx::host_tracker(kSelf).attr("apply_vx_zero")();
  tvx::member_vars(kSelf)["step_status"] = kSelf.attr("STEP_CLEARED");
  self.attr("_original_zero")(*args, **kwargs);
  // Binds a fresh method of the module's current mvn_zero_grad onto the instance after each call.
  self.attr("zero_grad") = bound("mvn_zero_grad", self);
}

// An earlier wrapping is detected when zero_grad.__func__ is the module's own mvn_zero_grad, since
// binding a method_function yields exactly that __func__; the bound method of an ordinary
// optimizer has its class function there instead. The originals are saved before they are
// replaced, and filter_params runs afterwards through the module name with debug_missing_types
// left at True.
void setup_optimizer_vx(py::object optimizer) {
  py::object zero_grad = attribute_if_any(optimizer, "zero_grad");
  bool wrapped = false;
  if (zero_grad) {
    py::object func = attribute_if_any(zero_grad, "__func__");
    // The result is empty when zero_grad has no __func__, and that counts as not wrapped.
    wrapped = func && func.is(kSelf.attr("mvn_zero_grad"));
  }
  if (wrapped) {
    tvx::say("Error: optimizer.zero_grad is already set to mvn_zero_grad");
    tvx::say("Check if you are calling setup_optimizer moultiple times or both");
    tvx::say("setup_optimizer and set_optimizer_instance, only one should be called");
    tvx::halt();
  } else {
    // Skipped for an optimizer already wrapped: its originals would become
    // the wrappers themselves, and each wrapper would call itself.
    optimizer.attr("_original_step") = optimizer.attr("step");
    optimizer.attr("step") = bound("closure_mvn_step", optimizer);
    optimizer.attr("_original_zero") = optimizer.attr("zero_grad");
    optimizer.attr("zero_grad") = bound("mvn_zero_grad", optimizer);
  }
  kSelf.call("filter_params", optimizer);
}

// ---------------------------------------------------------------------------

void warn_untagged(py::handle param, const char* mode) {
  // The number printed is the integer address of the parameter object, which in CPython is what
  // id() returns for it.
  tvx::say(std::string("Quellan WARNING: Parameter does not have parameter_type attribute in ") + mode + " mode");
  tvx::say("You can find the name of this param by going \"up\" in the stack trace to where your model exists "
           "locally and calling:");
  tvx::say("UMV.find_param_name_by_id(model," + std::to_string(reinterpret_cast<std::uintptr_t>(param.ptr())) +
           ")");
  tvx::say("Ensure that containing module is either quellan or tracked,");
  tvx::say("or if that module must not be because a submodule will be, ");
  tvx::say("then add the parameter by the name that got printed with "
           "GMV.mc.append_parameter_ids_to_track([param_name_by_id_from_above])");
  tvx::say("Detailed instructions in debugging.md");
  tvx::halt();
}

// Mode "n" keeps "neuron" parameters, untagged ones, and "dendrite" ones only while
// dendrite_update_mode is set; mode "p" keeps only "candidate"; any other mode yields an empty
// list. Example: [neuron, candidate, untagged] gives [neuron, untagged] under "n" and [candidate]
// under "p". Untagged parameters are reported in either mode whenever debug_missing_types is
// truthy.
py::list filter_single_param_group(py::object params, py::object mode, py::object debug_missing_types) {
  py::list filtered_params;
  const bool neuron_mode = equals(mode, py::str("n"));
  if (!neuron_mode && !equals(mode, py::str("p"))) {
    return filtered_params;
  }
  for (py::handle param : params) {
    py::object type = attribute_if_any(param, "parameter_type");
    if (!type) {
      if (tvx::truthy(debug_missing_types)) {
        warn_untagged(param, neuron_mode ? "n" : "p");
      }
      if (neuron_mode) {
        filtered_params.append(param);
      }
    } else if (neuron_mode) {
      if (equals(type, py::str("neuron")) ||
          (equals(type, py::str("dendrite")) && tvx::setting_flag(kSelf, "dendrite_update_mode"))) {
        filtered_params.append(param);
      }
    } else if (equals(type, py::str("candidate"))) {
      filtered_params.append(param);
    }
  }
  return filtered_params;
}

// This counts list entries, not distinct tensors or elements: a parameter listed in two groups is
// counted twice.
size_t parameter_entries(py::handle param_groups) {
  size_t total = 0;
  for (py::handle group : param_groups) {
    total += py::len(group["params"]);
  }
  return total;
}

// Each group whose filtered list is non-empty is shallow-copied with its new params, so options
// such as lr stay with their parameters; groups left empty are dropped. Optimizer state is then
// dropped for every parameter no longer kept. Example: groups of 3 and 2 params with one candidate
// in the second, mode "p", gives one group of 1: "1 params selected from 5 total. 1 param-groups
// remain."
void filter_params(py::object optimizer, py::object debug_missing_types) {
  py::object mode = tvx::member_vars(kSelf)["mode"];
  const size_t total_params_before = parameter_entries(optimizer.attr("param_groups"));
  py::list new_param_groups;
  std::unordered_set<PyObject*> kept_params_set;  // identity; the groups keep the objects alive
  for (py::handle group : optimizer.attr("param_groups")) {
    // Copying into a list lets a tuple or other iterable in "params" be read the same way.
    py::list original_params(group["params"]);
    py::object filtered_params = kSelf.call("filter_single_param_group", original_params, mode, debug_missing_types);
    if (py::len(filtered_params) > 0) {
      py::object new_group = group.attr("copy")();
      new_group["params"] = filtered_params;
      new_param_groups.append(new_group);
      for (py::handle param : filtered_params) {
        kept_params_set.insert(param.ptr());
      }
    }
  }
  optimizer.attr("param_groups") = new_param_groups;
  py::object state = optimizer.attr("state");
  // The keys are copied into a list first, because deleting from a dict while iterating its view
  // raises.
  for (py::handle param : py::list(state.attr("keys")())) {
    // Matching is by object identity against the kept set, so equal-valued tensors are never
    // confused with one another.
    if (kept_params_set.count(param.ptr()) == 0 && PyObject_DelItem(state.ptr(), param.ptr()) != 0) {
      throw py::error_already_set();
    }
  }
  py::object param_groups = optimizer.attr("param_groups");
  const size_t total_kept = parameter_entries(param_groups);
  if (tvx::setting_flag(kSelf, "verbose")) {
    tvx::say("Filtered optimizer parameters: mode=" + py::str(mode).cast<std::string>() + ", " +
             std::to_string(total_kept) + " params selected from " + std::to_string(total_params_before) +
             " total. " + std::to_string(py::len(param_groups)) + " param-groups remain.");
  }
}

}  // namespace tvx::optimizer

// The three wrappers become method_function objects whose signatures mirror their Python binding:
// (self, closure=None) for closure_mvn_step and (self, *args, **kwargs) for the other two. The
// remaining three are plain functions, with debug_missing_types defaulting to True.
void tvx_register_optimizer(py::module_& m) {
  using namespace tvx::optimizer;
  m.attr("closure_mvn_step") = method_function(
      "closure_mvn_step",
      py::cpp_function(&closure_mvn_step, py::name("closure_mvn_step"), py::arg("self"),
                       py::arg("closure") = py::none()),
      signature_of({"self", "closure"}, 1, false));
  m.attr("mvn_step") = method_function(
      "mvn_step", py::cpp_function(&mvn_step, py::name("mvn_step"), py::arg("self")),
      signature_of({"self"}, 0, true));
  m.attr("mvn_zero_grad") = method_function(
      "mvn_zero_grad", py::cpp_function(&mvn_zero_grad, py::name("mvn_zero_grad"), py::arg("self")),
      signature_of({"self"}, 0, true));
  m.def("setup_optimizer_vx", &setup_optimizer_vx, py::arg("optimizer"));
  m.def("filter_single_param_group", &filter_single_param_group, py::arg("params"), py::arg("mode"),
        py::arg("debug_missing_types") = true);
  m.def("filter_params", &filter_params, py::arg("optimizer"), py::arg("debug_missing_types") = true);
}
