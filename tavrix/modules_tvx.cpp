// Dendrite engine: the hooks the host calls on neuron modules, dendrite
// modules and their per-candidate value trackers.
#include <torch/extension.h>

#include "late_binding.h"

#include <initializer_list>

namespace py = pybind11;

namespace {

constexpr tvx::ModuleRef kSelf{"tavrix.modules_tvx"};

// Value-tracker fields the engine adds to the host's schema, in order.
constexpr std::initializer_list<const char*> kTensorValues = {
    "prev_dendrite_candidate_correlation",
    "covariance_for_parallel",
    "best_score",
    "previous_best_score",
    "prev_dendrite_candidate_average",
    "main_grad_average_for_scaling",
    "candidate_grad_average_for_scaling",
    "indexes_of_best",
    "nodes_best_improved_this_epoch",
    "nodes_improved_any",
    "parents_average_d_vector",
    "normal_pass_average_d",
    "epoch_start_best_score",
    "prev_dendrite_candidate_pearson",
    "best_pearson_correlation",
};
constexpr std::initializer_list<const char*> kSingleValues = {
    "breaking", "locked", "best_score_improved_this_epoch", "running_scalar"};
constexpr std::initializer_list<const char*> kArrays = {"current_parent_d"};

// A new list: the host's names, then ours. Nothing is de-duplicated.
py::list extended(const py::list& names, std::initializer_list<const char*> ours) {
  py::list result = names + py::list();
  for (const char* name : ours) {
    result.append(name);
  }
  return result;
}

py::list update_dendrite_tensor_values(const py::list& names) { return extended(names, kTensorValues); }
py::list update_dendrite_single_values(const py::list& names) { return extended(names, kSingleValues); }
py::list update_value_tracker_arrays(const py::list& names) { return extended(names, kArrays); }

void register_dendrite_variant_values(py::object tensor_values, py::object single_values,
                                      py::object reinit_skip_values) {
  py::object mmv = py::module_::import("morvane.modules_morvane");
  if (tvx::truthy(tensor_values)) {
    kSelf.attr("_variant_tensor_values").attr("extend")(tensor_values);
    mmv.attr("_cached_dendrite_tensor_values") = py::none();
    mmv.attr("_cached_dendrite_tensor_vx_state") = py::none();
  }
  if (tvx::truthy(single_values)) {
    kSelf.attr("_variant_single_values").attr("extend")(single_values);
    mmv.attr("_cached_dendrite_single_values") = py::none();
    mmv.attr("_cached_dendrite_single_vx_state") = py::none();
  }
  if (tvx::truthy(reinit_skip_values)) {
    kSelf.set("NON_LIVE_SKIP_VALUES", kSelf.attr("NON_LIVE_SKIP_VALUES") + reinit_skip_values);
  }
}

}  // namespace

void tvx_register_statistics(py::module_& m);
void tvx_register_learning(py::module_& m);
void tvx_register_modes(py::module_& m);

PYBIND11_MODULE(modules_tvx, m) {
  m.attr("torch") = py::module_::import("torch");
  m.attr("nn") = py::module_::import("torch.nn");
  m.attr("init") = py::module_::import("torch.nn.init");
  m.attr("F") = py::module_::import("torch.nn.functional");
  m.attr("np") = py::module_::import("numpy");
  m.attr("math") = py::module_::import("math");
  m.attr("sys") = py::module_::import("sys");
  m.attr("pdb") = py::module_::import("pdb");
  m.attr("os") = py::module_::import("os");
  m.attr("time") = py::module_::import("time");
  m.attr("datetime") = py::module_::import("datetime").attr("datetime");
  m.attr("itertools") = py::module_::import("itertools");
  m.attr("copy") = py::module_::import("copy");
  m.attr("random") = py::module_::import("random");
  m.attr("traceback") = py::module_::import("traceback");
  m.attr("GMV") = py::module_::import("morvane.globals_morvane");
  m.attr("MMV") = py::module_::import("morvane.modules_morvane");

  m.def("update_dendrite_tensor_values", &update_dendrite_tensor_values, py::arg("DENDRITE_TENSOR_VALUES"));
  m.def("update_dendrite_single_values", &update_dendrite_single_values, py::arg("DENDRITE_SINGLE_VALUES"));
  m.def("update_value_tracker_arrays", &update_value_tracker_arrays, py::arg("VALUE_TRACKER_ARRAYS"));
  m.def("register_dendrite_variant_values", &register_dendrite_variant_values,
        py::arg("tensor_values") = py::none(), py::arg("single_values") = py::none(),
        py::arg("reinit_skip_values") = py::none());

  m.attr("_variant_tensor_values") = py::list();
  m.attr("_variant_single_values") = py::list();
  py::list skip;
  skip.append("normal_pass_average_d");
  m.attr("NON_LIVE_SKIP_VALUES") = skip;
  if (tvx::truthy(m.attr("GMV").attr("mc").attr("get_doing_thing")())) {
    py::list singles = py::list() + m.attr("MMV").attr("get_DENDRITE_SINGLE_VALUES")();
    singles.append("normal_pass_max_mean_act");
    singles.append("parent_max_mean_act");
    m.attr("DENDRITE_SINGLE_VALUES") = singles;
    py::list longer = py::list() + m.attr("NON_LIVE_SKIP_VALUES");
    longer.append("normal_pass_max_mean_act");
    m.attr("NON_LIVE_SKIP_VALUES") = longer;
  }
  m.attr("dendrite_loss_fn") = py::none();

  // Accumulators of the plain-gradient improvement test; whoever trains
  // dendrites by plain gradient descent adds each batch's loss to them.
  m.attr("_gd_epoch_loss_sum") = py::float_(0.0);
  m.attr("_gd_epoch_loss_count") = py::int_(0);
  m.attr("_gd_best_epoch_loss") = py::float_(0.0);

  tvx_register_statistics(m);
  tvx_register_learning(m);
  tvx_register_modes(m);
}
