// Network compaction, first stage: host neuron modules become compact blocks.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(blockwise_tvx, m) {
  m.attr("GMV") = py::module_::import("morvane.globals_morvane");
  m.attr("MV") = py::module_::import("morvane.modules_morvane");
  m.attr("UMV") = py::module_::import("morvane.utils_morvane");
  m.attr("nn") = py::module_::import("torch.nn");
  m.attr("torch") = py::module_::import("torch");
  m.attr("np") = py::module_::import("numpy");
}
