// Network compaction, second stage: compact blocks become runtime modules.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(block_refresh, m) {
  m.attr("GMV") = py::module_::import("morvane.globals_morvane");
  m.attr("load_file") = py::module_::import("safetensors.torch").attr("load_file");
  m.attr("deepcopy") = py::module_::import("copy").attr("deepcopy");
  m.attr("nn") = py::module_::import("torch.nn");
  m.attr("torch") = py::module_::import("torch");
  m.attr("pdb") = py::module_::import("pdb");
  m.attr("Thread") = py::module_::import("threading").attr("Thread");
}
