#include <torch/extension.h>

namespace py = pybind11;

void tvx_register_statistics(py::module_& m) {}
