#include <torch/extension.h>

namespace py = pybind11;

void tvx_register_modes(py::module_& m) {}
