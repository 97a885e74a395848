// The cascade of a compact block's layers.
//
// Both the compact block and its runtime module combine their layers' outputs
// the same way: the value of layer k receives, for every earlier layer j, the
// weight vector `row[j, :]` of layer k's row of skip weights, laid along the
// neuron axis by the block's `view_tuple`, times that layer's value.
#pragma once

#include "late_binding.h"
#include "pyargs.h"

#include <string>
#include <vector>

namespace tvx::cascade {

// `view_tuple.tolist()` as a shape: an integer tensor is read in place,
// anything else goes through its own `tolist`.
inline std::vector<int64_t> view_shape(py::handle view_tuple) {
  if (THPVariable_Check(view_tuple.ptr())) {
    const at::Tensor entries = THPVariable_Unpack(view_tuple.ptr());
    if (entries.dim() <= 1 && at::isIntegralType(entries.scalar_type(), /*includeBool=*/false)) {
      const at::Tensor values = entries.to(at::kCPU, at::kLong).contiguous();
      const int64_t* first = values.data_ptr<int64_t>();
      return {first, first + values.numel()};
    }
  }
  py::object shape = view_tuple.attr(interned("tolist"))();
  try {
    if (PyLong_Check(shape.ptr())) {
      return {shape.cast<int64_t>()};
    }
    return shape.cast<std::vector<int64_t>>();
  } catch (const py::cast_error&) {
    throw py::type_error("view(): argument 'size' must be a tuple of ints, got " + std::string(py::str(shape)));
  }
}

// `value + row[0, :].view(shape) * earlier(0) + ... + row[count-1, :].view(shape) * earlier(count-1)`,
// summed in that order, each weight moved to the device of the running sum;
// `earlier(j)` gives layer j's value as a Python object.
template <typename Earlier>
at::Tensor add_weighted(at::Tensor value, const at::Tensor& row, int64_t count, const std::vector<int64_t>& shape,
                        Earlier&& earlier) {
  if (row.dim() < 2) {
    throw py::index_error("too many indices for tensor of dimension " + std::to_string(row.dim()));
  }
  for (int64_t j = 0; j < count; ++j) {
    at::Tensor weight = row.select(0, j).view(shape);
    if (weight.device() != value.device()) {
      weight = weight.to(value.device());
    }
    value = value + weight * as_tensor(earlier(j));
  }
  return value;
}

}  // namespace tvx::cascade
