/*
 * Registers nothing: tvx_register_scores leaves the module it is given unchanged.
 */
#include <torch/extension.h>

namespace py = pybind11;

void tvx_register_scores(py::module_& m) {}
