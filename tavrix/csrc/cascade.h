// The cascade of a compact block's layers.
//
// Both the compact block and its runtime module combine their layers' outputs
// the same way: the value of layer k receives, for every earlier layer j, the
// weight vector `row[j, :]` of layer k's row of skip weights, laid along the
// neuron axis by the block's `view_tuple`, times that layer's value.
#pragma once

#include "late_binding.h"
#include "pyargs.h"

#include <ATen/Dispatch_v2.h>
#include <ATen/TensorUtils.h>
#include <c10/core/impl/TorchDispatchModeTLS.h>
#include <torch/csrc/jit/frontend/tracer.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tvx::cascade {

namespace detail {

// Sparse, nested and wrapped tensors (Python subclasses, functorch,
// functionalization) are not read or changed behind their dispatch.
inline bool plain(const at::Tensor& t) {
  static const c10::DispatchKeySet wrapped({c10::DispatchKey::Python, c10::DispatchKey::PythonTLSSnapshot,
                                            c10::DispatchKey::FuncTorchBatched,
                                            c10::DispatchKey::FuncTorchGradWrapper, c10::DispatchKey::Functionalize});
  return t.layout() == at::kStrided && !t.is_nested() && (t.key_set() & wrapped).empty();
}

}  // namespace detail

// `view_tuple.tolist()` as a shape. A plain integer tensor in memory is read
// where it lies, without an op: under a transform such as `torch.func.grad`
// even a no-op conversion returns a wrapper that has no storage to read.
// Anything else goes through its own `tolist`.
inline std::vector<int64_t> view_shape(py::handle view_tuple) {
  if (THPVariable_Check(view_tuple.ptr())) {
    const at::Tensor entries = THPVariable_Unpack(view_tuple.ptr());
    if (entries.dim() <= 1 && entries.is_cpu() && detail::plain(entries) && entries.has_storage() &&
        at::isIntegralType(entries.scalar_type(), /*includeBool=*/false)) {
      std::vector<int64_t> shape(entries.numel());
      const int64_t stride = entries.dim() == 0 ? 0 : entries.stride(0);
      AT_DISPATCH_V2(entries.scalar_type(), "view_shape", AT_WRAP([&] {
        const scalar_t* first = entries.const_data_ptr<scalar_t>();
        for (size_t i = 0; i < shape.size(); ++i) {
          shape[i] = static_cast<int64_t>(first[static_cast<int64_t>(i) * stride]);
        }
      }), AT_EXPAND(AT_INTEGRAL_TYPES_V2));
      return shape;
    }
  }
  py::object shape = view_tuple.attr(interned("tolist"))();
  try {
    if (PyLong_Check(shape.ptr())) {
      return {shape.cast<int64_t>()};
    }
    return shape.cast<std::vector<int64_t>>();
  } catch (const py::cast_error&) {
    throw py::type_error("view(): argument 'size' must be tuple of ints, got " + std::string(py::str(shape)));
  }
}

// The weights' shape of one forward, read from the block's `view_tuple` at
// the first weighted term, after that term's row was taken (as Python
// evaluates `row[j, :].view(view_tuple.tolist())`), and kept for the call.
// `read()` gives the `view_tuple` object.
template <typename Read>
class Shape {
 public:
  explicit Shape(Read read) : read_(std::move(read)) {}

  const std::vector<int64_t>& operator()() {
    if (!known_) {
      shape_ = view_shape(read_());
      known_ = true;
    }
    return shape_;
  }

 private:
  Read read_;
  std::vector<int64_t> shape_;
  bool known_ = false;
};

namespace detail {

// `weights[r][j, :].view(shape())` as one view of `weights`, where that chain of
// views is certain to succeed and no gradient is recorded through it; an empty
// tensor otherwise, for the chain itself to run and raise its own errors.
// Three views cost three dispatches each call; the values, sizes and strides
// are the same. A trace takes the chain whatever the grad mode: its check
// reruns the function with gradients off and wants the same graph.
template <typename Read>
at::Tensor direct_view(const at::Tensor& weights, int64_t r, int64_t j, Shape<Read>& read_shape) {
  if (weights.dim() != 3 || r < 0 || r >= weights.size(0) || j < 0 || j >= weights.size(1) ||
      (at::GradMode::is_enabled() && weights.requires_grad()) || torch::jit::tracer::isTracing()) {
    return {};
  }
  const std::vector<int64_t>& shape = read_shape();
  const int64_t length = weights.size(2);
  int64_t known = 1;
  int64_t inferred = 0;
  for (int64_t size : shape) {
    if (size == -1) {
      ++inferred;
    } else if (size < 0) {
      return {};
    } else {
      known *= size;
    }
  }
  const bool fits = inferred == 0 ? known == length : inferred == 1 && known > 0 && length % known == 0;
  if (!fits) {
    return {};
  }
  std::vector<int64_t> sizes(shape);
  for (int64_t& size : sizes) {
    if (size == -1) {
      size = length / known;
    }
  }
  const std::optional<std::vector<int64_t>> strides =
      at::detail::computeStride({length}, {weights.stride(2)}, sizes);
  if (!strides) {
    return {};
  }
  const int64_t offset = weights.storage_offset() + r * weights.stride(0) + j * weights.stride(1);
  return weights.as_strided(sizes, *strides, offset);
}

// Whether `sum.add_(term)` leaves in `sum` what `sum + term` would give: plain
// tensors on one device, whose sum keeps `sum`'s type and shape. Others take
// the out-of-place add, the op they would meet in Python; so does every sum
// while a Python dispatch mode is active, since the mode sees each op and has
// already received `sum` as an op's output.
inline bool adds_in_place(const at::Tensor& sum, const at::Tensor& term) {
  return !c10::impl::dispatch_mode_enabled() && plain(sum) && plain(term) && sum.device() == term.device() &&
         at::result_type(sum, term) == sum.scalar_type() && at::infer_size(sum.sizes(), term.sizes()) == sum.sizes();
}

}  // namespace detail

// `first + weights[r][0, :].view(shape()) * earlier(0) + ...
//  + weights[r][count-1, :].view(shape()) * earlier(count-1)`, summed in that order, each weight moved to the device of
// the running sum; `first` is the value the sum starts from and `earlier(j)`
// layer j's value, both Python objects, read where Python would read them.
template <typename Read, typename Earlier>
at::Tensor add_weighted(py::handle first, const at::Tensor& weights, int64_t r, int64_t count, Shape<Read>& shape,
                        Earlier&& earlier) {
  at::Tensor value;
  at::Tensor row;
  for (int64_t j = 0; j < count; ++j) {
    at::Tensor weight;
    if (!row.defined()) {
      weight = detail::direct_view(weights, r, j, shape);
    }
    if (!weight.defined()) {
      if (!row.defined()) {
        row = weights.select(0, r);
        if (row.dim() < 2) {
          throw py::index_error("too many indices for tensor of dimension " + std::to_string(row.dim()));
        }
      }
      weight = row.select(0, j).view(shape());
    }
    if (!value.defined()) {
      value = as_tensor(first);
    }
    if (weight.device() != value.device()) {
      weight = weight.to(value.device());
    }
    at::Tensor term = weight * as_tensor(earlier(j));
    // `first` is a layer's output and stays as it is; the sum after the first
    // term is this call's own, and the later terms go into it: the same
    // values, one full-size temporary fewer per term.
    if (j > 0 && detail::adds_in_place(value, term)) {
      value.add_(term);
    } else {
      value = value + term;
    }
  }
  return value.defined() ? value : as_tensor(first);
}

}  // namespace tvx::cascade
