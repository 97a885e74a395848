#include <torch/extension.h>

namespace py = pybind11;

void tvx_register_optimizer(py::module_& m) {}
