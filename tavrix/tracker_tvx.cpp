// Training tracker hooks: optimizer wrapping, epoch scores, improvement
// decisions and switch tests, called by the host by name.

#include <torch/extension.h>
#include <structmember.h>

#include "console.h"
#include "host.h"
#include "late_binding.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace py = pybind11;

// ----------------------------------------------------------------------------
// Optimizer wrapping: set-up, the step and zero-grad wrappers and the
// parameter-group filter for the current mode.

namespace tvx::optimizer {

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
  PyObject* name;
  PyObject* signature;
  PyObject* dict;
  PyObject* weakrefs;
};

// Reports every strong reference the object holds to the cycle collector, including its type,
// since an instance of a heap type keeps a reference to that type. The weak-reference list is not
// owned and is not visited.
int method_function_traverse(PyObject* op, visitproc visit, void* arg) {
  auto* self = reinterpret_cast<MethodFunction*>(op);
  Py_VISIT(Py_TYPE(op));
  Py_VISIT(self->impl);
  Py_VISIT(self->name);
  Py_VISIT(self->signature);
  Py_VISIT(self->dict);
  return 0;
}

// Py_CLEAR sets each field to null before releasing it, so a second clear, or the clear inside
// dealloc after the collector already cleared, does nothing more. A null impl is what
// method_function_call reports as "function has been cleared".
int method_function_clear(PyObject* op) {
  auto* self = reinterpret_cast<MethodFunction*>(op);
  Py_CLEAR(self->impl);
  Py_CLEAR(self->name);
  Py_CLEAR(self->signature);
  Py_CLEAR(self->dict);
  return 0;
}

// Untracks first so the collector never walks a half-freed object, and clears weak references
// while the fields are still intact. The type is read into a local beforehand and released only
// after tp_free, because each instance holds one reference to its heap type.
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

// Forwards the arguments untouched. When the object is reached as a bound method, Python puts the
// instance first, which lands in the implementation's `self` parameter.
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
  // The bound method's `__func__` is this object itself. setup_optimizer_vx relies on that in its
  // identity test, and so does code that re-binds through `step.__func__.__get__`.
  return PyMethod_New(op, obj);
}

PyObject* method_function_repr(PyObject* op) {
  auto* self = reinterpret_cast<MethodFunction*>(op);
  return PyUnicode_FromFormat("<function %S at %p>", self->name, op);
}

// Shared getter for `__name__` and `__qualname__`, so both read the same string. It returns a new
// reference, as a getset getter must.
PyObject* method_function_name(PyObject* op, void* /*closure*/) {
  PyObject* name = reinterpret_cast<MethodFunction*>(op)->name;
  Py_INCREF(name);
  return name;
}

// Pickled by reference to the module-level name, as functions are.
PyObject* method_function_reduce(PyObject* op, PyObject* /*unused*/) { return method_function_name(op, nullptr); }

PyMethodDef method_function_methods[] = {
    {"__reduce__", method_function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef method_function_getset[] = {
    {"__name__", method_function_name, nullptr, nullptr, nullptr},
    {"__qualname__", method_function_name, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// PyType_FromSpec reads the two special member names `__dictoffset__` and `__weaklistoffset__` to
// set the type's dictionary and weak-list offsets. That lets instances take attributes and weak
// references like Python functions.
PyMemberDef method_function_members[] = {
    {"__signature__", T_OBJECT, offsetof(MethodFunction, signature), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(MethodFunction, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(MethodFunction, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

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

// The GC flag requires allocation through PyObject_GC_New and the traverse and clear slots above.
// DISALLOW_INSTANTIATION means instances come only from method_function, never from calling the
// type.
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
  // Example: names {"self", "closure"} with defaults 1 gives (self, closure=None). With names
  // {"self"}, defaults 0 and variadic set, it gives (self, *args, **kwargs).
  py::object parameter = py::module_::import("inspect").attr("Parameter");
  py::list parameters;
  size_t index = 0;
  for (const char* name : names) {
    py::object kind = parameter.attr("POSITIONAL_OR_KEYWORD");
    // The post-increment compares the index before it advances. With two names and one default,
    // index 0 fails `0 >= 1` and index 1 passes `1 >= 1`, so only the last name gets the None
    // default.
    if (index++ >= names.size() - defaults) {
      parameters.append(parameter(name, kind, py::arg("default") = py::none()));
    } else {
      parameters.append(parameter(name, kind));
    }
  }
  if (variadic) {
    parameters.append(parameter("args", parameter.attr("VAR_POSITIONAL")));
    parameters.append(parameter("kwargs", parameter.attr("VAR_KEYWORD")));
  }
  return py::module_::import("inspect").attr("Signature")(parameters);
}

// Wraps a compiled implementation in a fresh binding function object that owns the implementation,
// the name and the signature. The heap type is built on the first call and kept in a
// function-local static for the life of the process.
py::object method_function(const char* name, py::cpp_function impl, py::object signature) {
  static PyObject* type = PyType_FromSpec(&method_function_spec);
  if (type == nullptr) {
    throw py::error_already_set();
  }
  py::str text(name);
  auto* self = PyObject_GC_New(MethodFunction, reinterpret_cast<PyTypeObject*>(type));
  if (self == nullptr) {
    throw py::error_already_set();
  }
  // The references move into the object only after allocation has succeeded. On a failed
  // allocation the arguments still own them and free them normally.
  self->impl = impl.release().ptr();
  self->name = text.release().ptr();
  self->signature = signature.release().ptr();
  self->dict = nullptr;
  self->weakrefs = nullptr;
  // Tracking starts only once every field is set, so the collector never traverses uninitialised
  // pointers.
  PyObject_GC_Track(self);
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(self));
}

// ---------------------------------------------------------------------------

// The module's current function `name` bound to `obj`, through its descriptor
// (the `__get__` slot, as attribute access on an instance would use it).
py::object bound(const char* name, py::handle obj) {
  // The function is looked up on the module at each call, so one replaced from Python is the one
  // bound. An object without a descriptor slot is bound through its Python `__get__` instead.
  py::object function = kSelf.attr(name);
  descrgetfunc get = Py_TYPE(function.ptr())->tp_descr_get;
  if (get == nullptr) {
    return function.attr(tvx::interned("__get__"))(obj, py::type::of(obj));
  }
  PyObject* method = get(function.ptr(), obj.ptr(), reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())));
  if (method == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(method);
}

// The status lives in the module's member_vars dictionary rather than in the optimizer. It holds
// the module constant STEP_CLEARED or STEP_CALLED, and mvn_step and mvn_zero_grad are its only
// writers here.
py::object step_status() { return tvx::member_vars(kSelf)[tvx::interned("step_status")]; }

void set_step_status(const char* constant) {
  tvx::member_vars(kSelf)[tvx::interned("step_status")] = kSelf.attr(constant);
}

bool extra_verbose() { return tvx::setting_flag(kSelf, "extra_verbose"); }

// The vx work runs only when all three hold: mode is "p", learn_dendrites_live is off, and the
// last wrapper call was a zero_grad. The original zero_grad runs first, then the host's
// apply_vx_grads, then optional clipping, so the optimizer's own step that follows sees those
// gradients. Whichever branch runs, the status ends as STEP_CALLED, so a second step without a
// zero_grad in between skips the vx work.
void mvn_step(py::object self, py::args /*args*/, py::kwargs /*kwargs*/) {
  if (equals(tvx::member_vars(kSelf)[tvx::interned("mode")], tvx::interned("p")) &&
      !tvx::setting_flag(kSelf, "learn_dendrites_live") && equals(step_status(), kSelf.attr("STEP_CLEARED"))) {
    if (extra_verbose()) {
      tvx::say("calling mvn_step");
    }
    self.attr(tvx::interned("_original_zero"))();
    tvx::host_tracker(kSelf).attr(tvx::interned("apply_vx_grads"))();
    // A setting of exactly 0.0 turns clipping off. Otherwise clip_grad_norm_ runs once per neuron
    // module, so each module's parameters are held to the max norm on their own, not as one global
    // norm.
    if (compares(tvx::setting(kSelf, "candidate_grad_clipping"), py::float_(0.0), Py_NE)) {
      for (py::handle module : tvx::host_tracker(kSelf).attr(tvx::interned("neuron_module_vector"))) {
        py::object clip = kSelf.attr("torch").attr("nn").attr("utils").attr("clip_grad_norm_");
        py::object parameters = module.attr("parameters")();
        clip(parameters, py::arg("max_norm") = tvx::setting(kSelf, "candidate_grad_clipping"));
      }
    }
  } else if (equals(step_status(), kSelf.attr("STEP_CALLED"))) {
    if (extra_verbose()) {
      tvx::say("mvn_step called again without zero_grad, skipping vx grads");
    }
  }
  set_step_status("STEP_CALLED");
}

// `mvn_step(self)` as the module resolves it now: the module's own function
// straight, a rebound one through Python.
void call_mvn_step(py::object self) {
  // Calls the compiled function directly only while the module attribute is still the object that
  // registration recorded through remember_own. Otherwise the Python-level replacement is called.
  if (kSelf.is_own("mvn_step")) {
    mvn_step(self, py::args(), py::kwargs());
  } else {
    kSelf.call("mvn_step", self);
  }
}

// With a closure, the optimizer's own step gets a wrapper that runs mvn_step after the closure has
// computed the loss, and so after its backward pass, but before the gradients are used. An
// optimizer that calls its closure more than once runs mvn_step each time, and the step status
// decides whether the vx work repeats. Only the closure-free path re-binds `step`, and it does so
// after the original step, so a closure_mvn_step replaced on the module takes over from the next
// call.
py::object closure_mvn_step(py::object self, py::object closure) {
  if (!closure.is_none()) {
    py::cpp_function wrapped_closure(
        [closure, self]() {
          py::object loss = closure();
          call_mvn_step(self);
          return loss;
        },
        py::name("wrapped_closure"));
    return self.attr(tvx::interned("_original_step"))(wrapped_closure);
  }
  call_mvn_step(self);
  py::object result = self.attr(tvx::interned("_original_step"))();
  self.attr(tvx::interned("step")) = bound("closure_mvn_step", self);
  return result;
}

// The host's apply_vx_zero runs and the status is set to cleared before the optimizer's own
// zero_grad, with the caller's arguments passed through unchanged. The method is then re-bound
// from the module's current mvn_zero_grad, as step is.
void mvn_zero_grad(py::object self, py::args args, py::kwargs kwargs) {
  if (extra_verbose()) {
    tvx::say("calling mvn_zero_grad");
  }
  tvx::host_tracker(kSelf).attr(tvx::interned("apply_vx_zero"))();
  set_step_status("STEP_CLEARED");
  // `kwargs` is this call's own dictionary: the optimizer's zero_grad gets a copy.
  py::object original_zero = self.attr(tvx::interned("_original_zero"));
  // Called through the C API so that the positional tuple and keyword dictionary reach the
  // original unchanged. A Python error from it is rethrown as a C++ exception.
  if (PyObject* result = PyObject_Call(original_zero.ptr(), args.ptr(), kwargs.ptr())) {
    Py_DECREF(result);
  } else {
    throw py::error_already_set();
  }
  self.attr(tvx::interned("zero_grad")) = bound("mvn_zero_grad", self);
}

void setup_optimizer_vx(py::object optimizer) {
  // Detects a second setup by identity. A wrapped optimizer's `zero_grad` is a bound method whose
  // `__func__` is the module's mvn_zero_grad object.
  py::object zero_grad = attribute_if_any(optimizer, "zero_grad");
  bool wrapped = false;
  if (zero_grad) {
    py::object func = attribute_if_any(zero_grad, "__func__");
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
  // The filter runs through the module whatever the wrap test found, so a Python replacement
  // applies, along with the registered default debug_missing_types=True.
  kSelf.call("filter_params", optimizer);
}

// ---------------------------------------------------------------------------

void warn_untagged(py::handle param, const char* mode) {
  // The printed number is the parameter's object address as an integer, the same value
  // find_param_name_by_id compares against to recover the name.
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

// Mode "n" keeps untagged and "neuron" parameters, and keeps "dendrite" ones only under
// dendrite_update_mode. Mode "p" keeps only "candidate" parameters. Any other mode returns an
// empty list without looking at the parameters. Example: tags [neuron, dendrite, candidate, none]
// with dendrite_update_mode off give [neuron, none] in "n" and [candidate] in "p". The untagged
// warning, which halts, fires only in these two modes.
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

// Counts entries, not distinct tensors, so a parameter listed in two groups counts twice.
size_t parameter_entries(py::handle param_groups) {
  size_t total = 0;
  for (py::handle group : param_groups) {
    total += py::len(group["params"]);
  }
  return total;
}

// Groups left empty by the filter are dropped. Each remaining group is a shallow copy of the
// original with only "params" replaced, so its other keys, such as learning rate, carry over.
// Optimizer state for any parameter no longer held is then deleted.
void filter_params(py::object optimizer, py::object debug_missing_types) {
  py::object mode = tvx::member_vars(kSelf)["mode"];
  const size_t total_params_before = parameter_entries(optimizer.attr("param_groups"));
  py::list new_param_groups;
  // Membership is by identity because tensor `==` compares element by element and gives no
  // hashable truth value.
  std::unordered_set<PyObject*> kept_params_set;  // identity; the groups keep the objects alive
  for (py::handle group : optimizer.attr("param_groups")) {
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
  // Keys are copied into a list first because entries are deleted from the same mapping while
  // walking them.
  for (py::handle param : py::list(state.attr("keys")())) {
    if (kept_params_set.count(param.ptr()) == 0 && PyObject_DelItem(state.ptr(), param.ptr()) != 0) {
      throw py::error_already_set();
    }
  }
  // Re-read after assignment, so the counts describe the groups the optimizer now holds.
  py::object param_groups = optimizer.attr("param_groups");
  const size_t total_kept = parameter_entries(param_groups);
  if (tvx::setting_flag(kSelf, "verbose")) {
    tvx::say("Filtered optimizer parameters: mode=" + py::str(mode).cast<std::string>() + ", " +
             std::to_string(total_kept) + " params selected from " + std::to_string(total_params_before) +
             " total. " + std::to_string(py::len(param_groups)) + " param-groups remain.");
  }
}

}  // namespace tvx::optimizer

// Each wrapper pairs a compiled implementation with an inspect signature that matches its pybind
// arguments: closure_mvn_step(self, closure=None), and mvn_step and mvn_zero_grad as (self, *args,
// **kwargs).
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
  // Records the object just assigned so call_mvn_step can tell later whether `mvn_step` on the
  // module has been replaced.
  kSelf.remember_own(m, "mvn_step");
  m.attr("mvn_zero_grad") = method_function(
      "mvn_zero_grad", py::cpp_function(&mvn_zero_grad, py::name("mvn_zero_grad"), py::arg("self")),
      signature_of({"self"}, 0, true));
  m.def("setup_optimizer_vx", &setup_optimizer_vx, py::arg("optimizer"));
  m.def("filter_single_param_group", &filter_single_param_group, py::arg("params"), py::arg("mode"),
        py::arg("debug_missing_types") = true);
  m.def("filter_params", &filter_params, py::arg("optimizer"), py::arg("debug_missing_types") = true);
}

// ----------------------------------------------------------------------------
// Epoch-end work of the tracker hooks: score recording, the improvement
// decision and its strategies, the switch tests and the debugging reports.
// None of this runs per batch; host objects are reached through Python so
// that their own semantics (and errors) hold.

namespace tvx::scores {

constexpr tvx::ModuleRef kSelf{"tavrix.tracker_tvx"};

// Filler for the host's per-epoch accuracy slots while candidates train.
constexpr std::array<int, 129> kPAccuracies = {
    3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3, 2, 3, 8, 4, 6, 2, 6, 4, 3, 3, 8, 3, 2, 7, 9, 5, 0,
    2, 8, 8, 4, 1, 9, 7, 1, 6, 9, 3, 9, 9, 3, 7, 5, 1, 0, 5, 8, 2, 0, 9, 7, 4, 9, 4, 4, 5, 9, 2, 3, 0,
    7, 8, 1, 6, 4, 0, 6, 2, 8, 6, 2, 0, 8, 9, 9, 8, 6, 2, 8, 0, 3, 4, 8, 2, 5, 3, 4, 2, 1, 1, 7, 0, 6,
    7, 9, 8, 2, 1, 4, 8, 0, 8, 6, 5, 1, 3, 2, 8, 2, 3, 0, 6, 6, 4, 7, 0, 9, 3, 8, 4, 4, 6, 0};

bool verbose() { return tvx::setting_flag(kSelf, "verbose"); }

// Compares through Python equality, so the mode value need not be a str object.
bool is_mode(py::handle member_vars, const char* mode) { return py::object(member_vars["mode"]).equal(py::str(mode)); }

// ---------------------------------------------------------------- switch tests

bool check_cap_switch(py::object tracker, py::object this_count) {
  py::object mv = tracker.attr("member_vars");
  if (!py::object(mv["switch_mode"]).equal(tvx::host_config(kSelf).attr("DOING_HISTORY"))) {
    return false;
  }
  if (!is_mode(mv, "p")) {
    return false;
  }
  if (!tvx::setting_flag(kSelf, "cap_at_n")) {
    return false;
  }
  py::object switches = mv["switch_epochs"];
  // No switch recorded yet: there is no cap to have reached.
  if (py::len(switches) == 0) {
    return false;
  }
  if (!tvx::truthy(compare(this_count, switches[py::int_(0)], Py_GE))) {
    return false;
  }
  if (!tvx::setting_flag(kSelf, "silent")) {
    tvx::say("cap_at_n is True");
  }
  return true;
}

// Outside mode "p" it returns the falsy result of the mode comparison itself rather than a bool.
// Example: num_epochs_run 25, epoch_last_improved 20 and p_epochs_to_switch 5 give 5 >= 5, which
// is true.
py::object history_switch(py::object tracker) {
  py::object mv = tracker.attr("member_vars");
  py::object in_p = compare(mv["mode"], py::str("p"), Py_EQ);
  if (!tvx::truthy(in_p)) {
    return in_p;
  }
  py::object waited = mv["num_epochs_run"] - mv["epoch_last_improved"];
  return compare(waited, tvx::setting(kSelf, "p_epochs_to_switch"), Py_GE);
}

// ---------------------------------------------------------- debugging reports

py::object find_param_name_by_id(py::object model, py::object param_id) {
  // Matches the integer form of each parameter's address, the value warn_untagged prints. The name
  // comes back with a leading "." and None is returned when nothing matches.
  for (py::handle named : model.attr("named_parameters")(py::arg("recurse") = true)) {
    py::object parameter = named[py::int_(1)];
    py::int_ identity(reinterpret_cast<std::uintptr_t>(parameter.ptr()));
    if (identity.equal(param_id)) {
      return py::str(".") + named[py::int_(0)];
    }
  }
  return py::none();
}

void report_optimizer_model_membership(py::object optimizer, py::object model) {
  std::unordered_set<PyObject*> held;
  for (py::handle group : optimizer.attr("param_groups")) {
    // `get` with an empty default tolerates a group that has no "params" key. Membership is kept
    // by identity for the same reason as in filter_params.
    for (py::handle p : group.attr("get")("params", py::list())) {
      held.insert(p.ptr());
    }
  }
  for (py::handle named : model.attr("named_parameters")(py::arg("recurse") = true)) {
    py::object parameter = named[py::int_(1)];
    const bool in_optimizer = held.count(parameter.ptr()) > 0;
    tvx::say(py::str("{}: {}").format(named[py::int_(0)], in_optimizer ? "IN" : "NOT IN"));
  }
}

// For each layer with debug_mvn_weights set, in mode "p", the first candidate's weight (out × in)
// and its bias, raised to (out × 1), are joined into out × (in+1) and then given a third axis.
// Example: a 4×3 weight with a bias of 4 gives a 4×4×1 slice, and three epochs stack to 4×4×3.
// While watch_weights is still an empty list, the first slice replaces it outright.
void add_current_weights(py::object tracker) {
  for (py::handle layer : tracker.attr("neuron_module_vector")) {
    if (!tvx::truthy(layer.attr("debug_mvn_weights")) || !is_mode(tracker.attr("member_vars"), "p")) {
      continue;
    }
    py::object np = kSelf.attr("np");
    py::object candidate = layer.attr("dendrite_module").attr("candidate_module")[py::int_(0)];
    auto as_array = [](py::object t) { return t.attr("detach")().attr("cpu")().attr("numpy")(); };
    py::object weight = as_array(candidate.attr("weight"));
    py::object bias = np.attr("expand_dims")(as_array(candidate.attr("bias")), 1);
    py::object weights = np.attr("concatenate")(py::make_tuple(weight, bias), py::arg("axis") = 1);
    weights = np.attr("expand_dims")(weights, 2);
    py::object mv = tracker.attr("member_vars");
    py::object history = mv["watch_weights"];
    if (py::isinstance<py::list>(history) && py::len(history) == 0) {
      mv["watch_weights"] = weights;
    } else {
      mv["watch_weights"] = np.attr("concatenate")(py::make_tuple(history, weights), py::arg("axis") = 2);
    }
  }
}

// ------------------------------------------------------ improvement decision

py::object best_gd_score_improved_this_epoch(py::object tracker, py::object /*first_call*/) {
  // Lower mean loss is better. A best of exactly 0.0 means none is recorded yet, so the first
  // epoch with losses always counts as improved. Example: sum 6.0 over count 4 gives a mean of
  // 1.5; against a best of 2.0 that is an improvement, the best becomes 1.5 and
  // epoch_last_improved is set to num_epochs_run.
  py::object mv = tracker.attr("member_vars");
  if (is_mode(mv, "n")) {
    return py::bool_(false);
  }
  py::object mvx = kSelf.attr("MVX");
  py::object count = mvx.attr("_gd_epoch_loss_count");
  // With no losses counted it returns False and leaves the accumulators as they are.
  if (count.equal(py::int_(0))) {
    return py::bool_(false);
  }
  py::object mean_loss = py::object(mvx.attr("_gd_epoch_loss_sum")) / count;
  // The accumulators reset before the comparison, whatever its outcome, so each epoch's mean
  // covers only that epoch.
  mvx.attr("_gd_epoch_loss_sum") = py::float_(0.0);
  mvx.attr("_gd_epoch_loss_count") = py::int_(0);
  py::object best = mvx.attr("_gd_best_epoch_loss");
  py::object improved = compare(best, py::float_(0.0), Py_EQ);
  if (!tvx::truthy(improved)) {
    improved = compare(mean_loss, best, Py_LT);
  }
  const bool silent = tvx::setting_flag(kSelf, "silent");
  if (tvx::truthy(improved)) {
    if (!silent) {
      tvx::say(py::str("GD dendrite loss improved: {:.6f} -> {:.6f}").format(best, mean_loss));
    }
    mvx.attr("_gd_best_epoch_loss") = mean_loss;
    mv["epoch_last_improved"] = mv["num_epochs_run"];
  } else if (!silent) {
    tvx::say(py::str("GD dendrite loss did not improve: {:.6f} (best {:.6f})").format(mean_loss, best));
  }
  return improved;
}

py::object best_mvn_score_improved_this_epoch(py::object tracker, py::object first_call) {
  // Dispatches through the module attribute `best_mvn_score_improved_this_epoch_fn`. Registration
  // points it at the cascor strategy, and a Python assignment changes the strategy for every
  // caller.
  return kSelf.attr("best_mvn_score_improved_this_epoch_fn")(py::arg("tracker") = tracker,
                                                              py::arg("first_call") = first_call);
}

void warn_initial_batches(py::handle tracker, py::handle layer, py::handle first_values) {
  tvx::say(py::str("You set GMV.mc.set_initial_correlation_batches() to be greater than an entire epoch ") +
           py::str(py::int_(first_values.attr("initialized"))) + py::str(" < ") +
           py::str(py::int_(tvx::setting(kSelf, "initial_correlation_batches"))) +
           py::str(".This can result in weights not being updated.  You should set that "
                   "GMV.mc.set_initial_correlation_batches(x) to be lower than the batches in one epoch. "
                   "Start over or Load from 'latest' for ") +
           py::str(tracker.attr("save_name")) + py::str(". It was caught on layer") + py::str(layer.attr("name")));
  tvx::say("If your epoch is larger than this number it means the layer is not being included in autograd "
           "backwards.");
  tvx::say("To double check what layers are included in the backwards call set GMV.mc.set_extra_verbose(True) and "
           "look for which layers call backward and forward.");
  tvx::say("This layer either must be included in the backward calls or included in in "
           "GMV.mc.get_module_names_to_skip() or GMV.mc.get_module_names_to_track()");
  tvx::say("If you are here for debugging with a tiny dataset feel free to ignore (this may happen more than once)");
  tvx::halt();
}

// Keeps candidate m as it stands now, if any of its neurons ever improved.
void snapshot_candidate(py::handle dendrite_module, py::handle values, py::int_ m) {
  // Only the first out_channels entries of nodes_improved_any are examined, clamped to zero and to
  // the tensor's length. Example: 8 neurons against 6 entries checks 6 entries, then the index
  // check raises.
  const long long neurons = values.attr("out_channels").cast<long long>();
  const at::Tensor improved_any = py::cast<at::Tensor>(values.attr("nodes_improved_any")).flatten();
  const int64_t present = std::min<int64_t>(std::max<long long>(neurons, 0), improved_any.numel());
  if (present > 0 && (improved_any.narrow(0, 0, present) > 0).any().item<bool>()) {
    // The deep copy runs with gradient recording off.
    torch::NoGradGuard no_grad;
    dendrite_module.attr("best_candidate_module")[m] =
        kSelf.attr("copy").attr("deepcopy")(dendrite_module.attr("candidate_module")[m]);
    if (py::object(dendrite_module.attr("num_dendrites")) > py::int_(0)) {
      // `copy_` writes into the saved tensor in place, so whatever refers to that tensor sees the
      // new values.
      dendrite_module.attr("best_dendrites_to_candidates_saved")[m].attr("copy_")(
          dendrite_module.attr("dendrites_to_candidates")[m].attr("data"));
    }
  }
  TORCH_CHECK_INDEX(neurons <= improved_any.numel(), "index ", improved_any.numel(),
                    " is out of bounds for dimension 0 with size ", improved_any.numel());
}

// For each candidate, raw change is best_score minus epoch_start_best_score, start is
// |epoch_start_best_score|, and percent is |change| / start × 100. Only neurons whose start meets
// mvn_improvement_threshold_raw are averaged. The three printed values are means of the
// per-candidate means, so each candidate weighs the same whatever its neuron count. Example:
// starts [0.2, 0.001], bests [0.25, 0.5], threshold 0.01: only the first neuron counts, giving raw
// 0.05, percent 25 and start 0.2.
void print_score_statistics(py::handle tracker) {
  std::vector<double> all_raw, all_pct, all_start;
  for (py::handle layer : tracker.attr("neuron_module_vector")) {
    py::object dendrite_values = layer.attr("dendrite_module").attr("dendrite_values");
    const long long candidates = tvx::setting_int(kSelf, "global_candidates");
    for (long long m = 0; m < candidates; ++m) {
      py::object dv = dendrite_values[py::int_(m)];
      const at::Tensor start_best = py::cast<at::Tensor>(dv.attr("epoch_start_best_score")).detach();
      const at::Tensor raw_delta = py::cast<at::Tensor>(dv.attr("best_score")).detach() - start_best;
      const at::Tensor start_scores = start_best.abs();
      // Neurons without an established start score say nothing about change.
      const at::Tensor valid = start_scores >= tvx::setting_float(kSelf, "mvn_improvement_threshold_raw");
      if (!valid.any().item<bool>()) {
        continue;
      }
      // The 1e-08 floor matters only if the threshold is at or below zero; otherwise every valid
      // start is already at least the threshold.
      const at::Tensor pct_delta = raw_delta.abs() / start_scores.clamp_min(1e-08) * 100.0;
      all_raw.push_back(raw_delta.masked_select(valid).mean().item<double>());
      all_pct.push_back(pct_delta.masked_select(valid).mean().item<double>());
      all_start.push_back(start_scores.masked_select(valid).mean().item<double>());
    }
  }
  if (all_raw.empty()) {
    tvx::say("No candidates with established scores (all below threshold) to compute statistics.");
    return;
  }
  auto mean = [](const std::vector<double>& xs) {
    double sum = 0.0;
    for (double x : xs) {
      sum += x;
    }
    return py::float_(sum / static_cast<double>(xs.size()));
  };
  tvx::say(percent("With average raw start score:     %.6f", mean(all_start)));
  tvx::say(percent("With average raw score change:     %.6f", mean(all_raw)));
  tvx::say(percent("and average percent score change: %.2f%%", mean(all_pct)));
}

// Every candidate of every layer passes through MVX.check_new_best_score, improved or not. For
// each improved candidate this snapshots the candidate and adds its count of improved neurons.
// epoch_last_improved moves per candidate only when neither doing_mean_best nor
// learn_dendrites_live is set. Without doing_mean_best the result says whether any candidate
// improved. With it, the result is the flag that the latest add_best_scores call wrote.
bool best_cascor_score_improved_this_epoch(py::object tracker, py::object /*first_call*/) {
  py::object mv = tracker.attr("member_vars");
  if (is_mode(mv, "n")) {
    return false;
  }
  bool got_a_best = false;
  // Limits the initial-batches warning, which halts, to the first layer that trips it in this
  // call.
  bool ignore = false;
  long long total_nodes_improved = 0;
  py::object check_new_best_score = kSelf.attr("MVX").attr("check_new_best_score");
  for (py::handle layer : tracker.attr("neuron_module_vector")) {
    py::object dendrite_module = layer.attr("dendrite_module");
    py::object dendrite_values = dendrite_module.attr("dendrite_values");
    if (tvx::setting_flag(kSelf, "dendrite_learn_mode")) {
      py::object first = dendrite_values[py::int_(0)];
      if (py::object(first.attr("initialized")) < tvx::setting(kSelf, "initial_correlation_batches") && !ignore) {
        warn_initial_batches(tracker, layer, first);
        ignore = true;
      }
    }
    const long long candidates = tvx::setting_int(kSelf, "global_candidates");
    for (long long m = 0; m < candidates; ++m) {
      py::int_ index(m);
      py::object v = dendrite_values[index];
      check_new_best_score(v);
      if (!tvx::truthy(v.attr("best_score_improved_this_epoch")[py::int_(0)])) {
        continue;
      }
      if (!tvx::setting_flag(kSelf, "doing_mean_best") && !tvx::setting_flag(kSelf, "learn_dendrites_live")) {
        mv["epoch_last_improved"] = mv["num_epochs_run"];
        if (verbose()) {
          py::object best = v.attr("best_score").attr("max")().attr("item")();
          tvx::say(py::str("Individual epoch improved is ") +
                   py::str(py::int_(tvx::member_vars(kSelf)["epoch_last_improved"])) + py::str(" for layer ") +
                   py::str(layer.attr("name")) + py::str(" with current score: ") +
                   py::str("{:.16f}").format(best));
        }
      }
      snapshot_candidate(dendrite_module, v, index);
      got_a_best = true;
      total_nodes_improved +=
          (py::cast<at::Tensor>(v.attr("nodes_best_improved_this_epoch")) > 0).sum().item<int64_t>();
    }
  }
  // The summary and the statistics print only when not silent. The improvement bookkeeping above
  // runs either way.
  if (!tvx::setting_flag(kSelf, "silent")) {
    tvx::say(percent("Nodes that improved their correlation score this epoch: %d", py::int_(total_nodes_improved)));
    print_score_statistics(tracker);
  }
  if (!tvx::setting_flag(kSelf, "doing_mean_best")) {
    return got_a_best;
  }
  if (!tvx::truthy(mv["best_mean_score_improved_this_epoch"])) {
    return false;
  }
  if (!tvx::setting_flag(kSelf, "learn_dendrites_live")) {
    mv["epoch_last_improved"] = mv["num_epochs_run"];
    if (verbose()) {
      tvx::say(percent("average epoch improved is %d", tvx::member_vars(kSelf)["epoch_last_improved"]));
    }
  }
  return true;
}

// ------------------------------------------------------------ score recording

// A candidate's scores, flattened, as doubles on the CPU: one transfer per
// candidate instead of one per neuron. Widening keeps every comparison exact.
at::Tensor cpu_scores(py::handle values, py::handle val_index) {
  return py::cast<at::Tensor>(py::getattr(values, val_index))
      .detach()
      .reshape({-1})
      .to(at::kCPU, at::kDouble)
      .contiguous();
}

// |value| of a running maximum; "none yet" is the integer 0 of the walk.
double magnitude(const std::optional<double>& value) { return value ? std::abs(*value) : 0.0; }

// Each layer records its largest absolute score over all neurons and candidates, appended to
// member_vars[member_list][layer_id]. Example: plane 0 scores [0.3, -0.5] and plane 1 [0.4, 0.5]
// give plane maxima -0.5 and 0.5, the later tie wins, and 0.5 is recorded. The return value sums,
// over layers, the mean |score| of candidate 0 divided by out_channels.
py::object add_scores(py::object tracker, py::object val_index, py::object member_list) {
  py::object total_mean_best = py::int_(0);
  long long layer_id = 0;
  for (py::handle layer : tracker.attr("neuron_module_vector")) {
    py::object dendrite_values = layer.attr("dendrite_module").attr("dendrite_values");
    const at::Tensor first = py::cast<at::Tensor>(py::getattr(dendrite_values[py::int_(0)], val_index));
    py::object layer_mean_best = py::float_(first.abs().mean().item<double>());

    // Signed maxima by magnitude; ties go to the later candidate and the
    // later neuron, and a NaN never wins.
    std::vector<at::Tensor> scores;
    std::optional<double> layer_max;
    const long long planes = layer.attr("out_channels").cast<long long>();
    for (long long plane = 0; plane < planes; ++plane) {
      std::optional<double> plane_max;
      const long long candidates = tvx::setting_int(kSelf, "global_candidates");
      for (long long candidate = 0; candidate < candidates; ++candidate) {
        // Candidate tensors are fetched while handling plane 0, one transfer each, and reused for
        // every later plane.
        if (static_cast<size_t>(candidate) == scores.size()) {
          scores.push_back(cpu_scores(dendrite_values[py::int_(candidate)], val_index));
        }
        const at::Tensor& s = scores[candidate];
        // Raises IndexError when a candidate has fewer scores than the layer's out_channels.
        TORCH_CHECK_INDEX(plane < s.numel(), "index ", plane, " is out of bounds for dimension 0 with size ",
                          s.numel());
        const double x = s.const_data_ptr<double>()[plane];
        if (std::abs(x) >= magnitude(plane_max)) {
          plane_max = x;
        }
      }
      // A plane with no usable maximum has magnitude 0. It can replace an empty layer maximum but
      // never a set one.
      if (magnitude(plane_max) >= magnitude(layer_max)) {
        layer_max = plane_max;
      }
    }
    double recorded = 0.0;
    // The layer maximum stays empty when every score is NaN or the layer has no planes, and then
    // the run halts.
    if (layer_max) {
      recorded = std::abs(*layer_max);
    } else {
      tvx::say("Didn't get any non zero scores or a score is nan or inf.");
      tvx::halt();
    }
    tracker.attr("member_vars")[member_list][py::int_(layer_id)].attr("append")(py::float_(recorded));
    layer_mean_best = layer_mean_best / layer.attr("out_channels");
    total_mean_best = total_mean_best + layer_mean_best;
    ++layer_id;
  }
  return total_mean_best;
}

// Routed through the module, so a replacement add_scores applies. It reads the
// `prev_dendrite_candidate_pearson` attribute and appends to `current_scores`.
void add_current_scores(py::object tracker) {
  kSelf.call("add_scores", tracker, "prev_dendrite_candidate_pearson", "current_scores");
}

// Averages the per-layer means over the layers, then compares the average with the last entry of
// best_mean_scores. Each call appends one entry: the new mean when it is better or starts the
// cycle, otherwise the previous value. The last entry is therefore the cycle's best so far.
void add_best_scores(py::object tracker) {
  py::object total_mean_best = kSelf.call("add_scores", tracker, "best_pearson_correlation", "best_scores");
  if (!tvx::setting_flag(kSelf, "doing_mean_best")) {
    return;
  }
  const py::ssize_t layers = py::len(tracker.attr("neuron_module_vector"));
  // No layers, no mean to keep.
  if (layers == 0) {
    return;
  }
  total_mean_best = total_mean_best / py::int_(layers);
  py::object mv = tracker.attr("member_vars");
  py::object switches = mv["switch_epochs"];
  py::object epochs_run = tvx::member_vars(kSelf)["num_epochs_run"];
  // Counts from the epoch after the latest switch. Example: switch_epochs [10] with num_epochs_run
  // 11 gives 0, which starts a new cycle.
  py::object epochs_since_cycle_switch =
      py::len(switches) == 0 ? epochs_run : epochs_run - switches[py::int_(-1)] - py::int_(1);
  py::object best_mean_scores = mv["best_mean_scores"];
  // Without an earlier score of this cycle the epoch starts the cycle's best.
  if (epochs_since_cycle_switch.equal(py::int_(0)) || py::len(best_mean_scores) == 0) {
    if (verbose()) {
      tvx::say(percent("got current best mean MVN %f compared to old 0.0", total_mean_best));
    }
    best_mean_scores.attr("append")(total_mean_best);
    mv["best_mean_score_improved_this_epoch"] = py::int_(1);
    return;
  }
  py::object last = best_mean_scores[py::int_(-1)];
  const double score = total_mean_best.cast<double>();
  const double previous = last.cast<double>();
  // Better needs both margins. Example: previous 0.5, score 0.6, relative threshold 0.1 and raw
  // 0.01 give 0.54 - 0.5 = 0.04 > 1e-07 and 0.1 > 0.01, so it is better.
  const bool better = score * (1.0 - tvx::setting_float(kSelf, "mvn_improvement_threshold")) - previous > 1e-07 &&
                      score - previous > tvx::setting_float(kSelf, "mvn_improvement_threshold_raw");
  if (verbose()) {
    tvx::say(py::str(better ? "Better current best mean MVN {:f} compared to old {:f}"
                            : "Not Better current best mean MVN {:f} compared to old {:f}")
                 .format(total_mean_best, last));
  }
  best_mean_scores.attr("append")(better ? total_mean_best : last);
  // Stored as the integer 1 or 0. best_cascor_score_improved_this_epoch reads this flag under
  // doing_mean_best.
  mv["best_mean_score_improved_this_epoch"] = py::int_(better ? 1 : 0);
}

void check_best_mvn_score_improvement() {
  // Goes through the module's current strategy, applied to the host tracker, with first_call
  // False.
  py::object improved = kSelf.call("best_mvn_score_improved_this_epoch", tvx::host_tracker(kSelf),
                                   py::arg("first_call") = false);
  if (!tvx::truthy(improved)) {
    if (verbose()) {
      tvx::say("best MVN score not improved");
    }
    return;
  }
  if (verbose()) {
    tvx::say("best MVN score improved");
  }
  py::object mv = tvx::member_vars(kSelf);
  mv["epoch_last_improved"] = mv["num_epochs_run"];
  if (verbose()) {
    tvx::say(percent("3 epoch improved is %d", mv["epoch_last_improved"]));
  }
}

// In mode "p", best scores, and current scores when graphing_current_scores is set, are recorded
// on the host tracker. Each call then replaces p_accuracies with a list as long as the tracker's
// n_accuracies type list. Example: a length of 130 fills entries 0 to 128 from the table and entry
// 129 from its first value again.
void update_vx_scores(py::object tracker) {
  if (is_mode(tvx::member_vars(kSelf), "p")) {
    kSelf.call("add_best_scores", tvx::host_tracker(kSelf));
    if (tvx::setting_flag(kSelf, "graphing_current_scores")) {
      kSelf.call("add_current_scores", tvx::host_tracker(kSelf));
    }
  }
  py::list p_accuracies;
  // The list is stored before it is filled. Both names refer to the same object, so the appends
  // land in the stored list.
  tvx::member_vars(kSelf)["p_accuracies"] = p_accuracies;
  const py::ssize_t wanted = py::len(tracker.attr("member_var_types")["n_accuracies"]);
  for (py::ssize_t k = 0; k < wanted; ++k) {
    p_accuracies.append(kPAccuracies[k % kPAccuracies.size()]);
  }
}

}  // namespace tvx::scores

void tvx_register_scores(py::module_& m) {
  using namespace tvx::scores;
  m.def("check_cap_switch", &check_cap_switch, py::arg("tracker"), py::arg("this_count"));
  m.def("history_switch", &history_switch, py::arg("tracker"));
  m.def("find_param_name_by_id", &find_param_name_by_id, py::arg("model"), py::arg("param_id"));
  m.def("report_optimizer_model_membership", &report_optimizer_model_membership, py::arg("optimizer"),
        py::arg("model"));
  m.def("best_gd_score_improved_this_epoch", &best_gd_score_improved_this_epoch, py::arg("tracker"),
        py::arg("first_call") = true);
  m.def("best_mvn_score_improved_this_epoch", &best_mvn_score_improved_this_epoch, py::arg("tracker"),
        py::arg("first_call") = true);
  m.def("best_cascor_score_improved_this_epoch", &best_cascor_score_improved_this_epoch, py::arg("tracker"),
        py::arg("first_call") = true);
  // Makes the cascor strategy the default behind best_mvn_score_improved_this_epoch and
  // check_best_mvn_score_improvement. Assigning this attribute from Python swaps the strategy.
  m.attr("best_mvn_score_improved_this_epoch_fn") = m.attr("best_cascor_score_improved_this_epoch");
  m.def("add_scores", &add_scores, py::arg("tracker"), py::arg("val_index"), py::arg("member_list"));
  m.def("add_best_scores", &add_best_scores, py::arg("tracker"));
  m.def("add_current_scores", &add_current_scores, py::arg("tracker"));
  m.def("add_current_weights", &add_current_weights, py::arg("tracker"));
  m.def("check_best_mvn_score_improvement", &check_best_mvn_score_improvement);
  m.def("update_vx_scores", &update_vx_scores, py::arg("tracker"));
}

// ----------------------------------------------------------------------------
PYBIND11_MODULE(tracker_tvx, m) {
  // These libraries are stored as module attributes because the functions above reach them by name
  // through the module reference at call time, for example np, copy, torch and MVX.
  m.attr("torch") = py::module_::import("torch");
  m.attr("nn") = py::module_::import("torch.nn");
  m.attr("init") = py::module_::import("torch.nn.init");
  m.attr("F") = py::module_::import("torch.nn.functional");
  m.attr("math") = py::module_::import("math");
  m.attr("sys") = py::module_::import("sys");
  m.attr("np") = py::module_::import("numpy");
  m.attr("pdb") = py::module_::import("pdb");
  m.attr("io") = py::module_::import("io");
  m.attr("shutil") = py::module_::import("shutil");
  m.attr("time") = py::module_::import("time");
  m.attr("datetime") = py::module_::import("datetime").attr("datetime");
  m.attr("plt") = py::module_::import("matplotlib.pyplot");
  m.attr("mpl") = py::module_::import("matplotlib");
  // Plots, if any, render off-screen for the whole process.
  m.attr("mpl").attr("use")("Agg");
  m.attr("pd") = py::module_::import("pandas");
  m.attr("copy") = py::module_::import("copy");
  m.attr("os") = py::module_::import("os");
  m.attr("locate") = py::module_::import("pydoc").attr("locate");
  m.attr("GMV") = py::module_::import("morvane.globals_morvane");
  m.attr("MVX") = py::module_::import("tavrix.modules_tvx");
  // The two values step_status can take. mvn_step compares against these attributes, so both must
  // exist before any optimizer step.
  m.attr("STEP_CLEARED") = 0;
  m.attr("STEP_CALLED") = 1;

  tvx_register_optimizer(m);
  tvx_register_scores(m);
}
