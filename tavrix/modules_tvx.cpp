// Dendrite engine: the hooks the host calls on neuron modules, dendrite
// modules and their per-candidate value trackers.
#include <torch/extension.h>

#include "late_binding.h"

namespace py = pybind11;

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

  tvx_register_statistics(m);
  tvx_register_learning(m);
  tvx_register_modes(m);
}
