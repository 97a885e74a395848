#include <torch/extension.h>

namespace py = pybind11;

void tvx_register_learning(py::module_& m) {}
