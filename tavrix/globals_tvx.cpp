// The add-on's settings: 26 module values and the table of their types.
// Pure data; the host's configuration object serves them at run time.
#include <pybind11/pybind11.h>

namespace py = pybind11;

// Each setting is a module attribute holding a Python bool, int or float, and the `_TYPES` dict
// built below maps each of the 26 names to the exact type of its value. A setting added or retyped
// here needs its name moved to the matching list below, or the table and the values disagree.
PYBIND11_MODULE(globals_tvx, m) {
  m.attr("debugging_memory_leak") = py::bool_(true);
  m.attr("debugging_backwards_nan") = py::bool_(true);
  m.attr("count_training_params") = py::bool_(false);
  m.attr("no_backward_workaround") = py::bool_(false);
  m.attr("dpp_verbose") = py::bool_(false);
  m.attr("variable_p") = py::int_(142);
  m.attr("correlations_by_mean") = py::bool_(true);
  m.attr("normalized_covariance") = py::bool_(true);
  m.attr("grad_sum_first") = py::bool_(true);
  m.attr("default_random_mvn_to_candidates") = py::bool_(false);
  // Written as 0.0, not 0, so the value really is a float, as the table below records.
  m.attr("candidate_grad_clipping") = py::float_(0.0);
  m.attr("mvn_improvement_threshold") = py::float_(0.1);
  m.attr("mvn_improvement_threshold_raw") = py::float_(0.0001);
  m.attr("doing_mean_best") = py::int_(0);
  m.attr("p_epochs_to_switch") = py::int_(2);
  m.attr("cap_at_n") = py::bool_(false);
  m.attr("graphing_current_scores") = py::bool_(false);
  m.attr("doing_thing") = py::int_(0);
  m.attr("learn_dendrites_live") = py::bool_(false);
  m.attr("no_extra_n_modes") = py::bool_(false);
  m.attr("initial_correlation_batches") = py::int_(100);
  m.attr("running_average_vx") = py::bool_(true);
  m.attr("candidate_graph_mode") = py::bool_(true);
  m.attr("dendrite_graph_mode") = py::bool_(true);
  m.attr("dendrite_learn_mode") = py::bool_(true);
  m.attr("dendrite_update_mode") = py::bool_(true);

  // Bool gets its own entry apart from int: PyBool_Type and PyLong_Type are distinct type objects,
  // even though bool subclasses int in Python.
  py::handle bool_type = reinterpret_cast<PyObject*>(&PyBool_Type);
  py::handle int_type = reinterpret_cast<PyObject*>(&PyLong_Type);
  py::handle float_type = reinterpret_cast<PyObject*>(&PyFloat_Type);

  // Grouped by type; within the bool group module order, but dpp_verbose last.
  py::dict types;
  // A name placed in two lists would keep the type of the later loop, since each assignment
  // overwrites the dict entry.
  for (const char* name :
       {"debugging_memory_leak", "debugging_backwards_nan", "count_training_params",
        "no_backward_workaround", "correlations_by_mean", "normalized_covariance", "grad_sum_first",
        "default_random_mvn_to_candidates", "cap_at_n", "graphing_current_scores",
        "learn_dendrites_live", "no_extra_n_modes", "running_average_vx", "candidate_graph_mode",
        "dendrite_graph_mode", "dendrite_learn_mode", "dendrite_update_mode", "dpp_verbose"}) {
    types[name] = bool_type;
  }
  for (const char* name :
       {"variable_p", "doing_mean_best", "p_epochs_to_switch", "doing_thing", "initial_correlation_batches"}) {
    types[name] = int_type;
  }
  for (const char* name :
       {"candidate_grad_clipping", "mvn_improvement_threshold", "mvn_improvement_threshold_raw"}) {
    types[name] = float_type;
  }
  // Set after every value exists; the dict holds the static built-in type objects, which live as
  // long as the interpreter.
  m.attr("_TYPES") = types;
}
