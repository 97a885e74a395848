// Parameter roles, set-up of dendrite modules and candidates, the hooks run
// around the n/p switches, the live candidate output and a debugging dump.
#include <torch/extension.h>

#include "console.h"
#include "errors.h"
#include "host.h"
#include "late_binding.h"

namespace py = pybind11;

namespace tvx::modes {

// Each kSelf.call and kSelf.attr looks its name up on this module when it runs, so Python code
// that assigns a replacement there changes what the C++ callers reach.
constexpr tvx::ModuleRef kSelf{"tavrix.modules_tvx"};

// ---------------------------------------------------------------- role tags

void set_parameters(py::object module, py::object parameter_type) {
  // named_parameters yields (name, parameter) pairs; the tag goes on the parameter object at index
  // 1, so every holder of that parameter sees the same parameter_type.
  for (py::handle item : module.attr("named_parameters")()) {
    py::setattr(item.cast<py::tuple>()[1], "parameter_type", parameter_type);
  }
}

// The role hooks go through the module attribute so that replacing
// `set_parameters` changes all of them.
void tag_role(py::object module, const char* role) { kSelf.call("set_parameters", module, py::str(role)); }

void set_neuron_parameters(py::object module) { tag_role(module, "neuron"); }
void set_dendrite_parameters(py::object module) { tag_role(module, "dendrite"); }
void set_candidate_parameters(py::object module) { tag_role(module, "candidate"); }
void set_ignored_parameters(py::object module) { tag_role(module, "ignored"); }

// Unlike the role hooks, this scans the names dir() reports on the module itself rather than
// named_parameters, so only parameters reachable as its own attributes are tagged; the neuron tag
// is set directly and set_parameters is not consulted.
void set_main_parameters(py::object module) {
  py::object parameter_class = kSelf.attr("nn").attr("Parameter");
  py::object names = py::module_::import("builtins").attr("dir")(module);
  for (py::handle name : names) {
    // rfind at position 0 is a prefix test: a name like __init__ is skipped unread, while _w is
    // read.
    if (name.cast<std::string>().rfind("__", 0) == 0) {
      continue;
    }
    // Properties of a wrapped layer may fail to read; they hold no parameter.
    py::object value = tvx::catch_ordinary([&] { return py::getattr(module, name); },
                                           [](py::object) { return py::object(); });
    // A failed read yields an empty object, which the first test turns away before isinstance
    // runs.
    if (value && py::isinstance(value, parameter_class)) {
      py::setattr(value, "parameter_type", py::str("neuron"));
    }
  }
}

// ---------------------------------------------------------------- mode hooks

void custom_set_module_n_vx(py::object /*neuron_module*/) {}
// Both custom hooks do nothing here; set_module_n_vx and set_module_p_vx reach them through the
// module attribute, so a replacement assigned there runs at the end of each switch.
void custom_set_module_p_vx(py::object /*neuron_module*/) {}

void set_module_n_vx(py::object neuron_module) { kSelf.call("custom_set_module_n_vx", neuron_module); }

void set_module_p_vx(py::object neuron_module) {
  // Only with live dendrite learning does the module get top weights; otherwise the p switch just
  // runs the custom hook.
  if (tvx::truthy(neuron_module.attr("module_config").attr("get_learn_dendrites_live")())) {
    py::object torch = kSelf.attr("torch");
    // Shape (1, out_channels), on the device and dtype the module_config reports;
    // apply_live_candidate_to_output reads row 0 of it.
    py::object zeros = torch.attr("zeros")(
        py::make_tuple(1, neuron_module.attr("out_channels")),
        py::arg("device") = neuron_module.attr("module_config").attr("get_device")(),
        py::arg("dtype") = neuron_module.attr("module_config").attr("get_d_type")());
    // A fresh parameter per phase: the live weights start at zero each time.
    py::object weights = kSelf.attr("nn").attr("Parameter")(zeros.attr("detach")().attr("clone")(),
                                                            py::arg("requires_grad") = true);
    neuron_module.attr("candidate_to_top") = weights;
    // Assigning a Parameter on a torch module already registers it as candidate_to_top; this adds
    // the name current_candidate_to_top for the same object, the name
    // apply_live_candidate_to_output checks for, and tags it candidate.
    neuron_module.attr("register_parameter")("current_candidate_to_top", neuron_module.attr("candidate_to_top"));
    neuron_module.attr("current_candidate_to_top").attr("parameter_type") = py::str("candidate");
  }
  kSelf.call("custom_set_module_p_vx", neuron_module);
}

void set_vx_mode(py::object dendrite_module, py::object mode) {
  // Any mode other than the exact string "n" returns without effect, so the lock below is applied
  // only on the n switch.
  if (!mode.equal(py::str("n"))) {
    return;
  }
  if (tvx::setting_flag(kSelf, "verbose")) {
    tvx::say("so calling all the things to add to layers");
  }
  // Sets entry 0 of locked to 1 for each candidate index 0 to global_candidates - 1; a count of
  // zero or less locks nothing.
  const long long candidates = tvx::setting_int(kSelf, "global_candidates");
  for (long long i = 0; i < candidates; ++i) {
    dendrite_module.attr("dendrite_values")[py::int_(i)].attr("locked")[py::int_(0)] = py::int_(1);
  }
}

// Each call replaces these with fresh empty containers, dropping whatever an earlier pass left;
// the random flag starts from the global default and init_candidates reads it.
void create_extra_tensors(py::object dendrite_module) {
  dendrite_module.attr("current_recurrent_pass_tensors") = py::list();
  dendrite_module.attr("current_recurrent_pass_candidate_tensors") = py::list();
  dendrite_module.attr("normal_learning_taggers") = py::dict();
  dendrite_module.attr("random_mvn_to_candidates") = tvx::setting(kSelf, "default_random_mvn_to_candidates");
}

void init_candidates(py::object dendrite_module, py::object j) {
  py::object weights = dendrite_module.attr("dendrites_to_candidates")[j];
  weights.attr("data").attr("mvn_wrapped") = true;
  // `.data` hands out a new tensor object on every access, so a marker left
  // only there is lost at once; the weight object keeps it.
  weights.attr("mvn_wrapped") = true;
  // Redraws the weights from a normal with mean 0 and variance 2 / out_channels, e.g. out_channels
  // 8 gives variance 0.25 and std 0.5; NoGradGuard keeps the in-place fill out of autograd.
  if (tvx::truthy(dendrite_module.attr("random_mvn_to_candidates"))) {
    py::object variance = py::float_(2.0) / dendrite_module.attr("out_channels");
    const double std = kSelf.attr("math").attr("sqrt")(variance).cast<double>();
    at::Tensor w = weights.cast<at::Tensor>();
    at::NoGradGuard no_grad;
    w.normal_(0.0, std);
  }
}

void load_tagger_values(py::object neuron_module) {
  neuron_module.attr("dendrite_module").attr("load_tagger_values")();
}

// The frozen copy candidate training reads; bound in place so every holder
// of the tensor sees it.
void freeze_copy(py::object x, const char* source, const char* target) {
  at::Tensor from = x.attr(source).cast<at::Tensor>();
  at::Tensor to = x.attr(target).cast<at::Tensor>();
  to.copy_(from.detach().clone());
  to.requires_grad_(false);
}

// `x` is whatever record carries the tracked values.
void reinitialize_for_vx(py::object x) {
  // Each listed name is zeroed unless it also appears in NON_LIVE_SKIP_VALUES, in which case it is
  // zeroed only when learn_dendrites_live is set; PySequence_Contains returns -1 when the test
  // itself fails, and that error is raised.
  for (py::handle name : kSelf.attr("MMV").attr("get_DENDRITE_REINIT_VALUES")()) {
    const int skipped = PySequence_Contains(kSelf.attr("NON_LIVE_SKIP_VALUES").ptr(), name.ptr());
    if (skipped < 0) {
      throw py::error_already_set();
    }
    bool reset = skipped == 0;
    if (!reset) {
      reset = tvx::setting_flag(kSelf, "learn_dendrites_live");
    }
    if (reset) {
      // A product, not a fill: a new tensor, and other holders of the old
      // one keep their values.
      py::setattr(x, name, py::getattr(x, name) * py::int_(0));
    }
  }
  // The max-mean copy is frozen only under doing_thing; the average d vector is frozen on every
  // call, so x must carry both normal_pass_average_d and parents_average_d_vector.
  if (tvx::setting_flag(kSelf, "doing_thing")) {
    freeze_copy(x, "normal_pass_max_mean_act", "parent_max_mean_act");
  }
  freeze_copy(x, "normal_pass_average_d", "parents_average_d_vector");
}

// ---------------------------------------------------------------- live output

// The attribute, or None when the object has none; other failures propagate.
py::object attribute_or_none(py::handle obj, const char* name) {
  PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
  if (value == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
      throw py::error_already_set();
    }
    PyErr_Clear();
    return py::none();
  }
  return py::reinterpret_steal<py::object>(value);
}

// Adds the first live candidate's output, scaled per channel by row 0 of current_candidate_to_top,
// to out; out comes back unchanged when live learning is off, the weights were never registered,
// or candidate_nonlinear_outs is empty or otherwise false.
py::object apply_live_candidate_to_output(py::object neuron_module, py::object out,
                                          py::object candidate_nonlinear_outs) {
  if (!tvx::truthy(neuron_module.attr("module_config").attr("get_learn_dendrites_live")())) {
    return out;
  }
  if (attribute_or_none(neuron_module, "current_candidate_to_top").is_none()) {
    return out;
  }
  if (!tvx::truthy(candidate_nonlinear_outs)) {
    return out;
  }
  at::Tensor to_top = neuron_module.attr("current_candidate_to_top")
                          .cast<at::Tensor>()
                          .index({0, at::indexing::Slice()});
  at::Tensor candidate = candidate_nonlinear_outs[py::int_(0)].cast<at::Tensor>();
  py::object node_index = neuron_module.attr("this_node_index");
  const int64_t axes = candidate.dim();
  // Inserts a size-1 axis at every position except this_node_index so the channel weights
  // broadcast along that axis: for a 4-D candidate with node index 1, shape (C) becomes (1, C, 1,
  // 1).
  for (int64_t a = 0; a < axes; ++a) {
    if (!py::int_(a).equal(node_index)) {
      to_top = to_top.unsqueeze(a);
    }
  }
  at::Tensor result = out.cast<at::Tensor>();
  // Detached: the live path trains the weights on top, never the candidate.
  return py::cast(result + candidate.detach().to(result.device()) * to_top.to(result.device()));
}

// ---------------------------------------------------------------- diagnostics

void print_correlation_values(py::object values, py::object dendrite_outs, py::object covariance, py::object loss,
                              py::object new_neuron_error) {
  tvx::say("Correlation Values:");
  tvx::say("Last Dendrite Outs:", dendrite_outs);
  tvx::say("New Neuron Error:", new_neuron_error);
  tvx::say("Current Correlations:", covariance);
  tvx::say("Loss:", loss);
  tvx::say("Initialized:", values.attr("initialized"));
  // Halts at the first of the four tensors that holds a NaN and checks no further; every argument
  // must offer isnan.
  for (const py::object& tensor : {dendrite_outs, covariance, loss, new_neuron_error}) {
    if (tvx::truthy(tensor.attr("isnan")().attr("any")())) {
      tvx::say("got a nan in correlation function");
      tvx::halt();
      return;
    }
  }
}

}  // namespace tvx::modes

// Registers each function under the name kSelf looks up, so these entries are the ones the
// late-bound calls in this file reach; reinitialize_for_vx takes its argument by the keyword
// dendrite_module.
void tvx_register_modes(py::module_& m) {
  using namespace tvx::modes;
  m.def("set_parameters", &set_parameters, py::arg("module"), py::arg("parameter_type"));
  m.def("set_neuron_parameters", &set_neuron_parameters, py::arg("module"));
  m.def("set_dendrite_parameters", &set_dendrite_parameters, py::arg("module"));
  m.def("set_candidate_parameters", &set_candidate_parameters, py::arg("module"));
  m.def("set_ignored_parameters", &set_ignored_parameters, py::arg("module"));
  m.def("set_main_parameters", &set_main_parameters, py::arg("module"));

  m.def("custom_set_module_n_vx", &custom_set_module_n_vx, py::arg("neuron_module"));
  m.def("custom_set_module_p_vx", &custom_set_module_p_vx, py::arg("neuron_module"));
  m.def("set_module_n_vx", &set_module_n_vx, py::arg("neuron_module"));
  m.def("set_module_p_vx", &set_module_p_vx, py::arg("neuron_module"));
  m.def("set_vx_mode", &set_vx_mode, py::arg("dendrite_module"), py::arg("mode"));
  m.def("create_extra_tensors", &create_extra_tensors, py::arg("dendrite_module"));
  m.def("init_candidates", &init_candidates, py::arg("dendrite_module"), py::arg("j"));
  m.def("load_tagger_values", &load_tagger_values, py::arg("neuron_module"));
  m.def("reinitialize_for_vx", &reinitialize_for_vx, py::arg("dendrite_module"));

  m.def("apply_live_candidate_to_output", &apply_live_candidate_to_output, py::arg("neuron_module"), py::arg("out"),
        py::arg("candidate_nonlinear_outs"));

  m.def("print_correlation_values", &print_correlation_values, py::arg("values"), py::arg("dendrite_outs"),
        py::arg("covariance"), py::arg("loss"), py::arg("new_neuron_error"));
}
