// Checkpoint utilities: cleaning, counting, saving and loading networks.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(utils_tvx, m) {
  m.attr("torch") = py::module_::import("torch");
  m.attr("nn") = py::module_::import("torch.nn");
  m.attr("init") = py::module_::import("torch.nn.init");
  m.attr("F") = py::module_::import("torch.nn.functional");
  m.attr("math") = py::module_::import("math");
  m.attr("sys") = py::module_::import("sys");
  m.attr("np") = py::module_::import("numpy");
  m.attr("pdb") = py::module_::import("pdb");
  m.attr("os") = py::module_::import("os");
  m.attr("time") = py::module_::import("time");
  m.attr("warnings") = py::module_::import("warnings");
  m.attr("GMV") = py::module_::import("morvane.globals_morvane");
  m.attr("UMV") = py::module_::import("morvane.utils_morvane");
  m.attr("BR") = py::module_::import("tavrix.block_refresh");
  m.attr("BMV") = py::module_::import("tavrix.blockwise_tvx");
  m.attr("copy") = py::module_::import("copy");
  py::object st = py::module_::import("safetensors.torch");
  m.attr("load_file") = st.attr("load_file");
  m.attr("save_file") = st.attr("save_file");
  m.attr("safe_open") = py::module_::import("safetensors").attr("safe_open");
}
