// Training tracker hooks: optimizer wrapping, epoch scores, improvement
// decisions and switch tests, called by the host by name.
#include <torch/extension.h>

#include "late_binding.h"

namespace py = pybind11;

void tvx_register_optimizer(py::module_& m);
void tvx_register_scores(py::module_& m);

PYBIND11_MODULE(tracker_tvx, m) {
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
  m.attr("STEP_CLEARED") = 0;
  m.attr("STEP_CALLED") = 1;

  tvx_register_optimizer(m);
  tvx_register_scores(m);
}
