// Dendrite engine: the hooks the host calls on neuron modules, dendrite
// modules and their per-candidate value trackers.

#include <torch/extension.h>

#include "console.h"
#include "errors.h"
#include "host.h"
#include "late_binding.h"
#include "pyargs.h"
#include "recursion.h"
#include "walk.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;
using namespace pybind11::literals;

// ----------------------------------------------------------------------------
// Candidate forward pass and the per-batch statistics: graph cutting, the
// candidates' outputs with their cascade inputs, axis helpers, covariance and
// Pearson correlation.

// ---------------------------------------------------------------------------
// Shared by the whole engine: Python semantics for the host objects it reads.

namespace tvx {

constexpr ModuleRef kSelf{"tavrix.modules_tvx"};

// A shape argument of the wrong type fails as the tensor library's own calls
// would, with a TypeError.
std::vector<int64_t> int_list(py::handle obj) {
  try {
    return obj.cast<std::vector<int64_t>>();
  } catch (const py::cast_error&) {
    throw py::type_error(std::string("expected a sequence of integers, got ") + Py_TYPE(obj.ptr())->tp_name);
  }
}

// A tensor field of a host record.
at::Tensor field(py::handle record, const char* name) { return as_tensor(member(record, name)); }

// Whether the module attribute `function` is still the module's own function,
// so that its late-bound call may go straight to the C++ body.
bool own(const char* function) { return kSelf.is_own(function); }

// A detached tensor with the values, sizes and strides of a detached copy of
// `t`, for use inside one call that neither writes to it nor hands it out: the
// tensor itself where a copy would keep its layout, a copy where it would not
// (reductions then meet the layout a copy has).
at::Tensor private_values(const at::Tensor& t) {
  const at::Tensor detached = t.detach();
  return detached.is_non_overlapping_and_dense() ? detached : detached.clone();
}

// Whether `a op= b` gives the bits `a op b` would: same dtype, no shared
// storage, and `b` broadcasts to `a`'s shape without changing it.
bool in_place_keeps_bits(const at::Tensor& a, const at::Tensor& b) {
  return a.scalar_type() == b.scalar_type() && a.dim() >= b.dim() && a.dim() > 0 && !a.is_alias_of(b) &&
         at::infer_size(a.sizes(), b.sizes()) == a.sizes().vec();
}

// "Dendrite outs and neuron errors are currently stacked (outputs/errors)
// times", counted on the queues of device index 0.
void say_stacked(py::handle tracker) {
  const py::int_ cpu(0);
  say("Dendrite outs and neuron errors are currently stacked (" +
      std::to_string(py::len(tracker.attr("dendrite_outs")[cpu])) + "/" +
      std::to_string(py::len(tracker.attr("current_parent_d")[cpu])) + ") times");
}

}  // namespace tvx

namespace tvx::statistics {

using Pair = std::pair<py::object, py::object>;

Pair unpack_pair(py::handle obj) {
  std::vector<py::object> items = unpack(obj, 2);
  return {items[0], items[1]};
}

// ---------------------------------------------------------------------------
// Small Python-semantics helpers

// `t.to(device)`: a torch.device moves in ATen (the same tensor when it is
// already there), None leaves the tensor alone, anything else goes to Python.
at::Tensor to_device(const at::Tensor& tensor, py::handle device) {
  if (device.is_none()) {
    return tensor;
  }
  if (THPDevice_Check(device.ptr())) {
    const c10::Device target = reinterpret_cast<THPDevice*>(device.ptr())->device;
    // Already there: `to` would give the tensor itself.
    return tensor.device() == target ? tensor : tensor.to(tensor.options().device(target));
  }
  return py::cast(tensor).attr("to")(device).cast<at::Tensor>();
}

py::object moved(py::handle obj, py::handle device) {
  if (!THPVariable_Check(obj.ptr())) {
    return obj.attr("to")(device);
  }
  return py::cast(to_device(THPVariable_Unpack(obj.ptr()), device));
}

at::Tensor detached_copy(py::handle obj) { return as_tensor(obj).detach().clone(); }

// Whether any element is NaN or infinite. A finite sum proves every element
// finite, in one pass and without temporaries; a sum that is not finite (which
// finite elements can also give, by overflow) takes the element-wise test.
bool non_finite(const at::Tensor& t) {
  const at::ScalarType type = t.scalar_type();
  const bool summable =
      type == at::kFloat || type == at::kDouble || type == at::kHalf || type == at::kBFloat16;
  if (summable && std::isfinite(t.sum().item<double>())) {
    return false;
  }
  return !at::isfinite(t).all().item<bool>();
}

// ---------------------------------------------------------------------------
// Graph cutting

py::object grad_killer(py::object inp) {
  const py::handle type(reinterpret_cast<PyObject*>(&PyType_Type));
  const py::handle staticmethod(reinterpret_cast<PyObject*>(&PyStaticMethod_Type));
  py::dict body;
  body["__module__"] = kSelf.name;
  body["__qualname__"] = "grad_killer.<locals>.Killer";
  body["forward"] = staticmethod(py::cpp_function(
      [](py::object /*ctx*/, py::object inp) { return inp; }, py::arg("ctx"), py::arg("inp")));
  body["backward"] = staticmethod(py::cpp_function(
      [](py::object /*ctx*/, py::object grad_out) { return grad_out * py::int_(0); }, py::arg("ctx"),
      py::arg("grad_out")));
  py::object function = kSelf.attr("torch").attr("autograd").attr("Function");
  py::object killer = type("Killer", py::make_tuple(function), body);
  return killer.attr("apply")(inp);
}

Pair walk(py::handle in_vals, py::handle killing);

// Walks the elements of an exact list or tuple, each result going to `store`.
template <typename Store>
py::object walk_elements(py::handle sequence, py::handle killing, Store&& store) {
  py::object device = py::none();
  const Py_ssize_t size = PySequence_Size(sequence.ptr());
  for (Py_ssize_t index = 0; index < size; ++index) {
    PyObject* element = PySequence_GetItem(sequence.ptr(), index);
    if (element == nullptr) {
      throw py::error_already_set();
    }
    Pair result = walk(py::reinterpret_steal<py::object>(element), killing);
    store(index, result.first);
    if (!result.second.is_none()) {
      device = result.second;
    }
  }
  return device;
}

Pair walk(py::handle in_vals, py::handle killing) {
  // Each level recurses through C++ frames: a self-containing structure, or
  // one nested deeper than the stack holds, ends in a RecursionError.
  const RecursionGuard depth(" while walking nested inputs");
  PyObject* obj = in_vals.ptr();
  if (PyList_CheckExact(obj)) {
    py::list list = py::reinterpret_borrow<py::list>(in_vals);
    py::object device = walk_elements(list, killing, [&](Py_ssize_t index, py::handle value) {
      if (PyList_SetItem(list.ptr(), index, value.inc_ref().ptr()) != 0) {
        throw py::error_already_set();
      }
    });
    return {list, device};
  }
  if (PyTuple_CheckExact(obj)) {
    if (PyTuple_GET_SIZE(obj) == 0) {
      return {py::reinterpret_borrow<py::object>(in_vals), py::none()};
    }
    py::tuple rebuilt(PyTuple_GET_SIZE(obj));
    py::object device = walk_elements(in_vals, killing, [&](Py_ssize_t index, py::handle value) {
      PyTuple_SET_ITEM(rebuilt.ptr(), index, value.inc_ref().ptr());
    });
    return {rebuilt, device};
  }
  if (PyDict_CheckExact(obj)) {
    py::dict dict = py::reinterpret_borrow<py::dict>(in_vals);
    py::object device = py::none();
    for (py::handle key : py::list(dict.attr("keys")())) {
      Pair result = walk(dict[key], killing);
      dict[key] = result.first;
      if (!result.second.is_none()) {
        device = result.second;
      }
    }
    return {dict, device};
  }
  if (THPVariable_Check(obj)) {
    const at::Tensor& tensor = THPVariable_Unpack(obj);
    c10::OptionalDeviceGuard guard;
    if (tensor.is_cuda()) {
      guard.reset_device(tensor.device());
    }
    py::object value = py::reinterpret_borrow<py::object>(in_vals);
    if (tvx::truthy(killing)) {
      // The killer's result is detached at once, so its own function changes
      // nothing a detached copy would not.
      value = py::cast(own("grad_killer") ? tensor.detach().clone()
                                          : detached_copy(kSelf.call("grad_killer", in_vals)));
    }
    return {value, py::cast(tensor.device())};
  }
  return {py::reinterpret_borrow<py::object>(in_vals), py::none()};
}

py::tuple killer_recursive(py::object in_vals, py::object killing) {
  Pair result = walk(in_vals, killing);
  return py::make_tuple(result.first, result.second);
}

// `killer_recursive(in_vals, killing)` as the module resolves it now.
Pair cut(py::handle in_vals, py::handle killing) {
  if (own("killer_recursive")) {
    return walk(in_vals, killing);
  }
  return unpack_pair(kSelf.call("killer_recursive", in_vals, killing));
}

py::tuple preprocess_vx(py::args args, py::kwargs kwargs) {
  py::object args2 =
      kSelf.call("killer_recursive", args, tvx::setting(kSelf, "dendrite_graph_mode"))[py::int_(0)];
  py::object kwargs2 =
      kSelf.call("killer_recursive", kwargs, tvx::setting(kSelf, "dendrite_graph_mode"))[py::int_(0)];
  return py::make_tuple(args2, kwargs2);
}

// ---------------------------------------------------------------------------
// Candidate forward pass

py::object add_dendrite_inputs(py::object dendrite_module, py::object i, py::object candidate_outs,
                               py::object outs, py::object view_tuple, py::object device) {
  const long long num_dendrites = dendrite_module.attr("num_dendrites").cast<long long>();
  if (num_dendrites <= 0) {
    return candidate_outs;
  }
  const at::Tensor weights = as_tensor(dendrite_module.attr("dendrites_to_candidates")[i]);
  py::list unreshaped;
  unreshaped.append(1);
  const bool own_shape = equals(view_tuple, unreshaped);
  std::vector<int64_t> shape;
  if (!own_shape) {
    shape = int_list(view_tuple);
  }
  at::Tensor sum = as_tensor(candidate_outs);
  for (long long k = 0; k < num_dendrites; ++k) {
    at::Tensor w = weights.index({static_cast<int64_t>(k), at::indexing::Slice()});
    if (!own_shape) {
      w = w.view(shape);
    }
    sum = to_device(sum, device);
    sum = sum + to_device(w, device) * as_tensor(outs[py::int_(k)]);
  }
  return py::cast(sum);
}

// A user processor that fails leaves nothing sensible to train on: its
// traceback and a hint go out, and the process ends as a failure.
[[noreturn]] void processor_failed(py::handle exc, py::handle dendrite_module, const char* opening,
                                   const char* const (&hints)[3]) {
  tvx::print_exception(exc);
  tvx::say(py::str(opening) + py::str(dendrite_module.attr("name")) + py::str(" caused this error"));
  for (const char* hint : hints) {
    tvx::say(hint);
  }
  tvx::end_process(1);
}

constexpr const char* kPreHints[3] = {
    "You must check how this is defined and ensure that it is properly",
    "accepting inputs to the MVNModule and returning what will then be",
    "the input to the dendrite module",
};
constexpr const char* kPostHints[3] = {
    "You must check how this is defined and ensure that it is properly",
    "accepting outputs from the dendrite module and returning the",
    "single tensor to be combined with the neurons output tensor",
};

// Whether every parameter and buffer of `module` is on `device` already.
bool resides_on(py::handle module, const c10::Device& device) {
  for (const char* kind : {"parameters", "buffers"}) {
    for (py::handle tensor : module.attr(interned(kind))()) {
      if (as_tensor(tensor).device() != device) {
        return false;
      }
    }
  }
  return true;
}

// `candidate.to(device)`, skipped when nothing of the module would move:
// Module.to rewrites every parameter and gradient even then, racing any other
// thread that runs or trains the module, and under the overwrite-on-conversion
// flag it replaces the parameter objects that the optimizer holds.
py::object placed(py::object candidate, py::handle device) {
  const bool stays = tvx::walk::is_module(candidate) &&
                     (device.is_none() ||
                      (THPDevice_Check(device.ptr()) && resides_on(candidate, device.cast<c10::Device>())));
  return stays ? candidate : candidate.attr("to")(device);
}

bool has_processors(py::handle dendrite_module) {
  return compares(dendrite_module.attr("candidate_processors"), py::list(), Py_NE);
}

py::object processor(py::handle dendrite_module, py::handle i) {
  return dendrite_module.attr("candidate_processors")[i];
}

void leak_warning(py::handle dendrite_module) {
  tvx::say(percent("%s is in backwards graph multiple times.", dendrite_module.attr("name")));
  tvx::say("This will cause a memory leak unless it is a recurrent layer.");
  say_stacked(dendrite_module.attr("dendrite_values")[py::int_(0)]);
  tvx::say(
      "If this is coming up before a memory leak that happens anywhere other than the first batch of an epoch "
      "you NEED to debug this.");
  tvx::say("Check the Memory Leak section of the debugging MD file.");
  tvx::say(
      "If this is just being printed but there is not a memory leak you can set "
      "GMV.mc.set_debugging_memory_leak(False)");
  tvx::say(
      "If you don't have any recurrent layers you can also clear this by in a more memory efficient way by "
      "setting GMV.mc.set_no_backward_workaround(True)");
  tvx::say(
      "If you set GMV.mc.set_no_backward_workaround(True) and it causes a IndexError: list index out of range "
      "error, that means you do have a recurrent layer");
  tvx::say(
      "If this comes up just once or twice and not every single batch you are likely using\n"
      "a library or method that sometime does forwards and backwards without optimizer.step()\n"
      "In this cases we now handle this properly and you can just set GMV.mc.set_debugging_memory_leak(False)");
}

// Training-time bookkeeping of one candidate's activated output: the leak
// check on its queue and, when dendrites learn, the push of the output itself.
void queue_output(py::handle dendrite_module, py::handle i, py::handle output, py::handle device) {
  const py::object device_index =
      equals(device.attr("type"), py::str("cpu")) ? py::object(py::int_(0)) : device.attr("index");
  py::object values = dendrite_module.attr("dendrite_values")[i];
  if (tvx::setting_flag(kSelf, "debugging_memory_leak") &&
      py::len(values.attr("dendrite_outs")[device_index]) > 0) {
    if (tvx::setting_flag(kSelf, "no_backward_workaround")) {
      if (tvx::setting_flag(kSelf, "verbose")) {
        tvx::say(percent("%s clearing values in workaround", values.attr("layer_name")));
      }
      py::object queue = values.attr("dendrite_outs")[device_index];
      if (PyObject_DelItem(queue.ptr(), py::int_(-1).ptr()) != 0) {
        throw py::error_already_set();
      }
    } else {
      leak_warning(dendrite_module);
    }
  }
  if (!tvx::setting_flag(kSelf, "dendrite_learn_mode")) {
    return;
  }
  if (tvx::setting_flag(kSelf, "extra_verbose")) {
    tvx::say(percent("%s appending dendrite_outs", values.attr("layer_name")));
  }
  values.attr("dendrite_outs")[device_index].attr("append")(output);
  if ((tvx::setting_flag(kSelf, "extra_verbose") || tvx::setting_flag(kSelf, "verbose")) &&
      at::isnan(as_tensor(output)).any().item<bool>()) {
    tvx::say("got candidate out nan");
    tvx::halt();
  }
}

// An output made without recording has no backward pass to bring its error:
// queued, it would be paired with a later batch's error, and every pair after.
bool can_receive_error(py::handle output) {
  return at::GradMode::is_enabled() && as_tensor(output).requires_grad();
}

bool in_mode_p(py::handle dendrite_module) {
  return equals(tvx::member_vars(kSelf)[interned("mode")], interned("p")) &&
         equals(dendrite_module.attr(interned("mode")), interned("p"));
}

py::tuple forward_candidates(py::object dendrite_module, py::object view_tuple, py::object dendrite_outs,
                             py::args args, py::kwargs kwargs) {
  py::dict candidate_outs;
  py::dict candidate_nonlinear_outs;
  py::dict candidate_non_zeroed;
  const long long candidates = tvx::setting_int(kSelf, "global_candidates");
  for (long long index = 0; index < candidates; ++index) {
    if (!in_mode_p(dendrite_module)) {
      continue;
    }
    const py::int_ i(index);
    py::object args2;
    py::object device;
    std::tie(args2, device) = cut(args, tvx::setting(kSelf, "candidate_graph_mode"));
    py::object kwargs2;
    py::object device2;
    std::tie(kwargs2, device2) = cut(kwargs, tvx::setting(kSelf, "candidate_graph_mode"));
    if (own("killer_recursive")) {
      dendrite_outs = walk(dendrite_outs, tvx::setting(kSelf, "candidate_graph_mode")).first;
    } else {
      dendrite_outs =
          kSelf.call("killer_recursive", dendrite_outs, tvx::setting(kSelf, "candidate_graph_mode"))[py::int_(0)];
    }
    if (device.is_none()) {
      device = device2;
    }
    if (has_processors(dendrite_module)) {
      std::tie(args2, kwargs2) = tvx::catch_ordinary(
          [&] { return unpack_pair(call_unpacked(processor(dendrite_module, i).attr("pre_d"), args2, kwargs2)); },
          [&](py::handle exc) -> Pair {
            processor_failed(exc, dendrite_module, "Your candidate pre_d processor for ", kPreHints);
          });
    }
    py::object candidate = placed(member(dendrite_module, "candidate_module")[i], device);
    py::object candidate_out_values = call_unpacked(candidate, args2, kwargs2);
    if (has_processors(dendrite_module)) {
      tvx::catch_ordinary(
          [&] { candidate_outs[i] = processor(dendrite_module, i).attr("post_d")(candidate_out_values); },
          [&](py::handle exc) { processor_failed(exc, dendrite_module, "Your post_d processor for ", kPostHints); });
    } else {
      candidate_outs[i] = candidate_out_values;
    }
    candidate_outs[i] =
        own("add_dendrite_inputs")
            ? add_dendrite_inputs(dendrite_module, i, candidate_outs[i], dendrite_outs, view_tuple, device)
            : kSelf.call("add_dendrite_inputs", dendrite_module, i, candidate_outs[i], dendrite_outs, view_tuple,
                         device);
    py::object activation = tvx::setting(kSelf, "mvn_forward_function");
    candidate_nonlinear_outs[i] = moved(activation(candidate_outs[i]), device);
    if (tvx::truthy(dendrite_module.attr("training")) && can_receive_error(candidate_nonlinear_outs[i])) {
      queue_output(dendrite_module, i, candidate_nonlinear_outs[i], device);
    }
    candidate_non_zeroed[i] = moved(py::cast(detached_copy(candidate_nonlinear_outs[i])), device);
  }
  if (tvx::setting_flag(kSelf, "debugging_backwards_nan")) {
    // The third dictionary holds copies of the second, which answer alike.
    bool failed = false;
    for (const py::dict& outputs : {candidate_outs, candidate_nonlinear_outs}) {
      for (auto item : outputs) {
        failed = non_finite(as_tensor(item.second)) || failed;
      }
    }
    if (failed) {
      tvx::say(percent("Got a NaN or inf in candidate outputs in layer %s", dendrite_module.attr("name")));
      tvx::say("Try using GMV.mc.set_candidate_grad_clipping(1.0) to prevent large candidate gradients");
      tvx::halt();
    }
  }
  return py::make_tuple(candidate_outs, candidate_nonlinear_outs, candidate_non_zeroed);
}

// ---------------------------------------------------------------------------
// Axis helpers

py::tuple tuples_and_mult(const at::Tensor& tensor, py::handle values) {
  py::list math_tuple;
  py::list view_tuple;
  int64_t full_mult = 1;
  for (int64_t axis = 0; axis < tensor.dim(); ++axis) {
    const py::int_ i(axis);
    const int64_t size = tensor.size(axis);
    if (equals(i, values.attr("this_node_index"))) {
      view_tuple.append(-1);
    } else if (equals(values.attr("this_output_dimensions")[i], py::int_(1))) {
      view_tuple.append(size);
    } else {
      full_mult *= size;
      math_tuple.append(i);
      view_tuple.append(1);
    }
  }
  return py::make_tuple(math_tuple, view_tuple, full_mult);
}

py::tuple get_tuples_and_mult(py::object val, py::object values) { return tuples_and_mult(as_tensor(val), values); }

// ---------------------------------------------------------------------------
// Covariance and Pearson statistics

void covariance_warning(py::handle values) {
  py::object layer_name = values.is_none() ? py::object(py::none()) : values.attr("layer_name");
  tvx::say("Covariance contains NaN values.");
  tvx::say(percent("For layer: %s", layer_name));
  tvx::say(percent("Try not adding dendrites here with GMV.mc.append_module_ids_to_track(['%s'])", layer_name));
  tvx::halt();
}

// A neuron error and its figures over the reduced axes, shared by every
// candidate's statistics: the trackers of a dendrite module queue views of the
// one gradient, so within one drain the error is copied, and each figure
// taken, once. What was kept serves while the queued entry holds the same
// values as when it was copied (the same storage, place, shape, strides and
// dtype, no write since: the entries share the gradient's version counter),
// and the figures while the axes and the number of threads are the same.
class ErrorFigures {
 public:
  // Takes the error queued as `entry`.
  void meet(const at::Tensor& entry) {
    if (holds(entry)) {
      return;
    }
    *this = ErrorFigures();
    entry_ = entry;
    version_ = entry._version();
    // A copy as a detached clone lays it out, so every reduction meets the
    // layout it would meet on such a copy.
    error_ = entry.detach().clone();
  }

  // The figures below are taken over `dims`.
  void over(const std::vector<int64_t>& dims) {
    if (dims == dims_ && threads_ == at::get_num_threads()) {
      return;
    }
    dims_ = dims;
    threads_ = at::get_num_threads();
    mean_ = std_ = centred_ = scaled_sum_ = at::Tensor();
  }

  // The private copy of the error's values.
  const at::Tensor& error() const { return error_; }

  // The batch mean over the reduced axes, reduced axes removed.
  const at::Tensor& mean() {
    if (!mean_.defined()) {
      mean_ = at::mean(error_, dims_);
    }
    return mean_;
  }

  // The population standard deviation over the reduced axes, at least 1e-8.
  const at::Tensor& std() {
    if (!std_.defined()) {
      std_ = at::clamp_min(at::std(error_, dims_, at::Scalar(0)), 1e-8);
    }
    return std_;
  }

  // The error minus its batch mean, the reduced axes kept.
  const at::Tensor& centred() {
    if (!centred_.defined()) {
      centred_ = error_ - at::mean(error_, dims_, /*keepdim=*/true);
    }
    return centred_;
  }

  // The error summed over the reduced axes, times `weight`, over `divisor`.
  const at::Tensor& scaled_sum(double weight, const at::Scalar& divisor) {
    const bool same_divisor =
        scaled_sum_.defined() && divisor_.type() == divisor.type() &&
        (divisor.isIntegral(false) ? divisor_.toLong() == divisor.toLong() : divisor_.toDouble() == divisor.toDouble());
    if (!same_divisor || weight_ != weight) {
      scaled_sum_ = error_.sum(dims_) * weight / divisor;
      weight_ = weight;
      divisor_ = divisor;
    }
    return scaled_sum_;
  }

 private:
  bool holds(const at::Tensor& entry) const {
    if (!entry_.defined() || entry_._version() != version_ || entry._version() != version_) {
      return false;
    }
    return entry.is_same(entry_) ||
           (entry.has_storage() && entry_.has_storage() && entry.storage().is_alias_of(entry_.storage()) &&
            entry.storage_offset() == entry_.storage_offset() && entry.sizes() == entry_.sizes() &&
            entry.strides() == entry_.strides() && entry.scalar_type() == entry_.scalar_type() &&
            entry.device() == entry_.device());
  }

  at::Tensor entry_;
  uint32_t version_ = 0;
  at::Tensor error_;
  std::vector<int64_t> dims_;
  int threads_ = 0;
  at::Tensor mean_;
  at::Tensor std_;
  at::Tensor centred_;
  at::Tensor scaled_sum_;
  double weight_ = 0.0;
  at::Scalar divisor_;
};

// A centred error already computed for this pair (the loss's), with what it
// was centred on; the covariance uses it again when it would centre the same
// error on the same, unchanged centre.
struct CentredError {
  at::Tensor centred;
  at::Tensor error;
  at::Tensor centre;
  uint32_t error_version = 0;
  uint32_t centre_version = 0;

  void record(at::Tensor centred_error, const at::Tensor& of, const at::Tensor& on) {
    centred = centred_error.requires_grad() ? centred_error.detach() : std::move(centred_error);
    error = of;
    centre = on;
    error_version = of._version();
    centre_version = on._version();
  }

  bool serves(const at::Tensor& other_error, const at::Tensor& other_centre) const {
    return centred.defined() && other_error.is_same(error) && other_centre.is_same(centre) &&
           error._version() == error_version && centre._version() == centre_version;
  }
};

// What get_current_covariance gives besides the covariance: the output's
// batch mean over the reduced axes (reduced axes kept), when the tracker was
// given, for the running averages that follow.
struct CovarianceExtras {
  at::Tensor output_mean;
};

// get_current_covariance once `correlations_by_mean` was read (as `by_mean`),
// the axes taken from their lists and the error met by `figures` over `dims`.
at::Tensor covariance_of(bool by_mean, const at::Tensor& dendrite_outs, const std::vector<int64_t>& dims,
                         const std::vector<int64_t>& view, py::handle values, ErrorFigures& figures,
                         const CentredError* loss_centred = nullptr, CovarianceExtras* extras = nullptr) {
  // The results carry no history, also where a field records gradients.
  at::NoGradGuard no_grad;
  // The output is neither written to nor handed out: it needs no copy.
  const at::Tensor outs = private_values(dendrite_outs);
  const at::Tensor& error = figures.error();

  at::Tensor centred_parent;
  at::Tensor work;
  {
    at::Tensor average_parent_d;
    at::Tensor average_dendrite_outs;
    if (tvx::setting_flag(kSelf, "running_average_vx")) {
      average_parent_d = field(values, "parents_average_d_vector");
      average_dendrite_outs = field(values, "prev_dendrite_candidate_average");
    } else {
      average_parent_d = figures.mean();
      average_dendrite_outs = at::mean(outs, dims);
    }
    work = outs - average_dendrite_outs.view(view);
    centred_parent = loss_centred != nullptr && loss_centred->serves(error, average_parent_d)
                         ? loss_centred->centred
                         : error - average_parent_d.view(view);
  }
  // The product goes into the centred output, which nothing else needs.
  if (in_place_keeps_bits(work, centred_parent)) {
    work.mul_(centred_parent);
  } else {
    work = work * centred_parent;
  }
  centred_parent = at::Tensor();
  at::Tensor covariance = by_mean ? at::mean(work, dims) : at::sum(work, dims);

  const at::Tensor& std_parent = figures.std();
  const at::Tensor std_candidate = at::clamp_min(at::std(outs, dims, at::Scalar(0)), 1e-8);

  if (!values.is_none()) {
    const at::Tensor& pearson_centred_parent = figures.centred();
    at::Tensor batch_mean_dendrites = at::mean(outs, dims, /*keepdim=*/true);
    if (work.sizes() == outs.sizes() && work.scalar_type() == at::result_type(outs, batch_mean_dendrites)) {
      at::sub_out(work, outs, batch_mean_dendrites);
    } else {
      work = outs - batch_mean_dendrites;
    }
    if (in_place_keeps_bits(work, pearson_centred_parent)) {
      work.mul_(pearson_centred_parent);
    } else {
      work = work * pearson_centred_parent;
    }
    const at::Tensor pearson_num = at::mean(work, dims);
    work = at::Tensor();
    values.attr("current_batch_pearson") = pearson_num / (std_parent * std_candidate);
    if (extras != nullptr) {
      extras->output_mean = std::move(batch_mean_dendrites);
    }
  }
  work = at::Tensor();

  if (tvx::setting_flag(kSelf, "normalized_covariance")) {
    covariance = covariance / std_parent;
  }
  if (non_finite(covariance)) {
    covariance_warning(values);
  }
  return covariance;
}

at::Tensor get_current_covariance(py::object dendrite_outs, py::object new_neuron_error, py::object math_tuple,
                                  py::object view_tuple, py::object values) {
  const bool by_mean = tvx::setting_flag(kSelf, "correlations_by_mean");
  const std::vector<int64_t> dims = int_list(math_tuple);
  const std::vector<int64_t> view = int_list(view_tuple);
  ErrorFigures figures;
  figures.meet(as_tensor(new_neuron_error));
  figures.over(dims);
  return covariance_of(by_mean, as_tensor(dendrite_outs), dims, view, values, figures);
}

}  // namespace tvx::statistics

void tvx_register_statistics(py::module_& m) {
  using namespace tvx::statistics;
  m.def("grad_killer", &grad_killer, py::arg("inp"));
  m.def("killer_recursive", &killer_recursive, py::arg("in_vals"), py::arg("killing"));
  m.def("preprocess_vx", &preprocess_vx);
  m.def("forward_candidates", &forward_candidates, py::arg("dendrite_module"), py::arg("view_tuple"),
        py::arg("dendrite_outs"));
  m.def("add_dendrite_inputs", &add_dendrite_inputs, py::arg("dendrite_module"), py::arg("i"),
        py::arg("candidate_outs"), py::arg("outs"), py::arg("view_tuple"), py::arg("device"));
  m.def("get_tuples_and_mult", &get_tuples_and_mult, py::arg("val"), py::arg("values"));
  m.def("get_current_covariance", &get_current_covariance, py::arg("dendrite_outs"), py::arg("new_neuron_error"),
        py::arg("math_tuple"), py::arg("view_tuple"), py::arg("values") = py::none());
}

// ----------------------------------------------------------------------------
// Candidate learning: running statistics, the covariance loss and its backward
// pass, the per-device queues that pair outputs with errors, and best scores.

namespace tvx::learning {

// Moving-average weights. The error average takes the literal 0.01 for the new
// value; the candidate averages take 1 - 0.99 as evaluated in double precision.
constexpr double kKeep = 0.99;
constexpr double kErrorNew = 0.01;
constexpr double kCandidateNew = 1.0 - kKeep;

// ---------------------------------------------------------------------------
// Small helpers

// The tracker's storage shape, `dendrite_storage_shape.tolist()`.
std::vector<int64_t> storage_shape(py::handle values) {
  at::Tensor shape = field(values, "dendrite_storage_shape");
  if (!shape.device().is_cpu() || shape.scalar_type() != at::kLong || !shape.is_contiguous()) {
    shape = shape.to(at::kCPU, at::kLong).contiguous();
  }
  const int64_t* first = shape.data_ptr<int64_t>();
  return std::vector<int64_t>(first, first + shape.numel());
}

// 0 for the CPU, else the device's own index (None for a device without one,
// which no queue accepts).
py::object device_index_of(const at::Tensor& t) {
  const c10::Device device = t.device();
  if (device.is_cpu()) {
    return py::int_(0);
  }
  return device.has_index() ? py::object(py::int_(device.index())) : py::object(py::none());
}

// The tracker's `device`; None when it was never set.
py::object queue_device(py::handle values) {
  py::object device = tvx::attribute_if_any(values, "device");
  return device ? device : py::none();
}

py::object queue(py::handle values, const char* name, py::handle device) { return values.attr(name)[device]; }

void drop_first(py::handle list) {
  if (PySequence_DelItem(list.ptr(), 0) != 0) {
    throw py::error_already_set();
  }
}

void empty_list(py::handle list) {
  if (PySequence_DelSlice(list.ptr(), 0, PY_SSIZE_T_MAX) != 0) {
    throw py::error_already_set();
  }
}

// ---------------------------------------------------------------------------
// Running averages

// `full_mult` as a divisor: an integer stays an integer.
at::Scalar divisor_of(py::handle full_mult) {
  return py::isinstance<py::int_>(full_mult) ? at::Scalar(full_mult.cast<int64_t>())
                                             : at::Scalar(full_mult.cast<double>());
}

// The batch figures of the candidate updates: mean output, covariance and
// Pearson correlation, detached, in the storage shape. They only ever enter
// arithmetic, never a field, so they need no storage of their own. The mean
// output may come from the covariance step (`output_mean`, the same mean with
// the reduced axes kept).
struct BatchFigures {
  at::Tensor average;
  at::Tensor covariance;
  at::Tensor pearson;
};

BatchFigures batch_figures(py::handle values, const at::Tensor& dendrite_outs, const at::Tensor& covariance,
                           py::handle math_tuple, const at::Tensor& output_mean) {
  const std::vector<int64_t> shape = storage_shape(values);
  const at::Tensor average =
      output_mean.defined() ? output_mean.view(shape) : dendrite_outs.detach().mean(int_list(math_tuple)).view(shape);
  return {average, covariance.detach().view(shape), field(values, "current_batch_pearson").detach().view(shape)};
}

// In place where that gives the same bits; the same arithmetic on new
// tensors, then copied in, where it does not.
void initial_update(py::handle saved_values, const at::Tensor& dendrite_outs, const at::Tensor& covariance,
                    py::handle math_tuple, const at::Tensor& output_mean) {
  at::NoGradGuard no_grad;
  const BatchFigures batch = batch_figures(saved_values, dendrite_outs, covariance, math_tuple, output_mean);
  at::Tensor initialized = field(saved_values, "initialized");
  const at::Tensor n = initialized.detach();
  const at::Tensor n_plus_one = n + 1.0;
  auto cumulative = [&](const char* name, const at::Tensor& figure) {
    at::Tensor stored = field(saved_values, name);
    if (stored.is_floating_point() && in_place_keeps_bits(stored, n) && in_place_keeps_bits(stored, figure) &&
        in_place_keeps_bits(stored, n_plus_one)) {
      stored.mul_(n).add_(figure).div_(n_plus_one);
    } else {
      stored.copy_((stored * n + figure) / n_plus_one);
    }
  };
  cumulative("prev_dendrite_candidate_average", batch.average);
  cumulative("prev_dendrite_candidate_correlation", batch.covariance);
  cumulative("prev_dendrite_candidate_pearson", batch.pearson);
  for (const char* name : {"best_score", "previous_best_score", "best_pearson_correlation"}) {
    at::Tensor best = field(saved_values, name);
    if (best.is_floating_point()) {
      best.mul_(0);
    } else {
      best.copy_(best.detach() * 0);
    }
  }
  field(saved_values, "running_scalar").fill_(1.0);
  initialized.copy_(initialized.detach() + 1.0);
}

// set_data swaps the storage under a field's tensor object. A tensor served by
// a Python subclass (`__torch_dispatch__`) has no storage of its own to give or
// take: as the field, it would keep its stale values; as the batch figure, it
// makes the new storage one, and the field's next reader crashes.
void require_plain(const at::Tensor& tensor, const char* name) {
  if (tensor.key_set().has(c10::DispatchKey::Python)) {
    throw py::type_error(std::string("expected a plain tensor for ") + name + ", got " +
                         Py_TYPE(py::cast(tensor).ptr())->tp_name);
  }
}

void moving_update(py::handle saved_values, const at::Tensor& dendrite_outs, const at::Tensor& covariance,
                   py::handle math_tuple, const at::Tensor& output_mean) {
  at::NoGradGuard no_grad;
  const BatchFigures batch = batch_figures(saved_values, dendrite_outs, covariance, math_tuple, output_mean);
  auto decayed = [&](const at::Tensor& stored, const at::Tensor& figure) {
    at::Tensor result = stored.detach() * kKeep;
    const at::Tensor weighted = figure * kCandidateNew;
    if (in_place_keeps_bits(result, weighted)) {
      return result.add_(weighted);
    }
    return result + weighted;
  };
  at::Tensor average = field(saved_values, "prev_dendrite_candidate_average");
  const at::Tensor weighted_average = batch.average * kCandidateNew;
  if (average.is_floating_point() && in_place_keeps_bits(average, weighted_average)) {
    average.mul_(kKeep).add_(weighted_average);
  } else {
    average.copy_(decayed(average, batch.average));
  }
  // The scores take fresh storage: views handed out earlier keep the old values.
  for (const auto& [name, figure] : {std::pair<const char*, const at::Tensor&>{"prev_dendrite_candidate_correlation",
                                                                               batch.covariance},
                                     {"prev_dendrite_candidate_pearson", batch.pearson}}) {
    at::Tensor stored = field(saved_values, name);
    require_plain(stored, name);
    require_plain(figure, name);
    stored.set_data(decayed(stored, figure));
  }
}

void update_saved_values_averages_initial(py::object saved_values, const at::Tensor& dendrite_outs,
                                          const at::Tensor& covariance, py::object /*loss*/,
                                          py::object /*last_parent_d*/, py::object math_tuple) {
  initial_update(saved_values, dendrite_outs, covariance, math_tuple, at::Tensor());
}

void update_saved_values_averages(py::object saved_values, const at::Tensor& dendrite_outs,
                                  const at::Tensor& covariance, py::object /*loss*/, py::object /*last_parent_d*/,
                                  py::object math_tuple) {
  moving_update(saved_values, dendrite_outs, covariance, math_tuple, at::Tensor());
}

// update_running_averages; in a drain `figures` holds the error (met over
// `math_tuple`) and its figures, and `output_mean` the output's batch mean
// from the covariance step. `loss` is only passed on to a rebound update.
void running_update(const at::Tensor& new_neuron_error, const at::Tensor& dendrite_outs,
                    const std::function<py::object()>& loss, py::handle values, py::handle math_tuple,
                    py::handle full_mult, py::handle covariance, statistics::ErrorFigures* figures,
                    const at::Tensor& output_mean) {
  tvx::catch_ordinary(
      [&] {
        {
          at::NoGradGuard no_grad;
          at::Tensor stored = field(values, "normal_pass_average_d");
          const std::vector<int64_t> dims = int_list(math_tuple);
          const at::Scalar divisor = divisor_of(full_mult);
          if (figures != nullptr) {
            figures->over(dims);
          }
          const at::Tensor batch =
              (figures != nullptr ? figures->scaled_sum(kErrorNew, divisor)
                                  : new_neuron_error.detach().sum(dims) * kErrorNew / divisor)
                  .view(storage_shape(values));
          if (stored.is_floating_point() && in_place_keeps_bits(stored, batch)) {
            stored.mul_(kKeep).add_(batch);
          } else {
            stored.copy_(stored * kKeep + batch);
          }
        }
        if (tvx::setting_flag(kSelf, "dpp_verbose")) {
          tvx::say("no error with");
          tvx::say(py::cast(new_neuron_error).attr("shape"));
          tvx::say(values.attr("this_node_index"));
          tvx::say(math_tuple);
          tvx::say(full_mult);
        }
      },
      [&](py::object exc) {
        tvx::say(exc);
        tvx::say(percent("Error with type shape in %s", values.attr("layer_name")));
        tvx::say(py::cast(new_neuron_error).attr("shape"));
        tvx::say(values.attr("this_node_index"));
        tvx::say(math_tuple);
        tvx::say(full_mult);
        tvx::halt();
        // A run that cannot keep its error statistics has failed.
        tvx::end_process(1);
      });

  if (tvx::setting_flag(kSelf, "learn_dendrites_live")) {
    {
      at::NoGradGuard no_grad;
      field(values, "parents_average_d_vector").copy_(field(values, "normal_pass_average_d").detach());
    }
    values.attr("parents_average_d_vector").attr("requires_grad") = false;
  }

  const double count = field(values, "initialized").item<double>();
  const bool initial = count < tvx::setting_float(kSelf, "initial_correlation_batches");
  const char* update = initial ? "update_saved_values_averages_initial" : "update_saved_values_averages";
  if (own(update) && THPVariable_Check(covariance.ptr())) {
    (initial ? initial_update : moving_update)(values, dendrite_outs, THPVariable_Unpack(covariance.ptr()), math_tuple,
                                               output_mean);
  } else if (figures != nullptr) {
    // The drain's tensors are shared with later candidates: a rebound update
    // gets copies, as it would from the loss record.
    kSelf.call(update, values, dendrite_outs.detach().clone(), covariance, loss(), new_neuron_error.detach().clone(),
               math_tuple);
  } else {
    kSelf.call(update, values, dendrite_outs, covariance, loss(), new_neuron_error, math_tuple);
  }
}

void update_running_averages(const at::Tensor& new_neuron_error, const at::Tensor& dendrite_outs, py::object loss,
                             py::object values, py::object math_tuple, py::object full_mult,
                             py::object covariance) {
  running_update(new_neuron_error, dendrite_outs, [&] { return loss; }, values, math_tuple, full_mult, covariance,
                 nullptr, at::Tensor());
}

// ---------------------------------------------------------------------------
// Candidate loss and its backward pass

// covariance_loss, keeping the centred error and the sign for the steps that follow.
at::Tensor loss_terms(const at::Tensor& current_cov, const at::Tensor& error, const at::Tensor& average_error,
                      const at::Tensor& output, at::Tensor& centred, at::Tensor& sign) {
  centred = error - average_error;
  sign = current_cov.sign();
  return -output * sign * centred;
}

at::Tensor covariance_loss(const at::Tensor& current_cov, const at::Tensor& error, const at::Tensor& average_error,
                           const at::Tensor& output) {
  at::Tensor centred;
  at::Tensor sign;
  return loss_terms(current_cov, error, average_error, output, centred, sign);
}

void check_dendrite_outs(py::object values, py::object device_index) {
  if (py::len(queue(values, "dendrite_outs", device_index)) == 0) {
    tvx::say(percent("Dendrite does not have output Value for layer %s", values.attr("layer_name")));
    tvx::say("This can be caused by your model being in eval mode when you call loss.backwards()");
    tvx::halt();
  }
}

py::tuple get_cc_loss(py::object dendrite_values) {
  // The loss is the candidate's only source of gradients, whatever recording
  // state the caller (an optimizer step under no_grad, say) is in.
  const at::AutoGradMode recording(true);
  py::object values = dendrite_values;
  py::object device_index = values.attr("device");
  at::Tensor parent_d;
  at::Tensor output;
  std::vector<py::object> helpers;
  {
    at::NoGradGuard no_grad;
    kSelf.call("check_dendrite_outs", values, device_index);
    parent_d = as_tensor(queue(values, "current_parent_d", device_index)[py::int_(0)]).detach().clone();
    // The queued output itself: the loss's only way into the candidate's graph.
    output = as_tensor(queue(values, "dendrite_outs", device_index)[py::int_(0)]);
    helpers = unpack(kSelf.call("get_tuples_and_mult", parent_d, values), 3);
  }
  py::object math_tuple = helpers[0];
  py::object view_tuple = helpers[1];
  py::object full_mult = helpers[2];
  const std::vector<int64_t> view = int_list(view_tuple);

  py::object element_loss;
  if (tvx::setting_flag(kSelf, "running_average_vx")) {
    element_loss = kSelf.call("covariance_loss", field(values, "prev_dendrite_candidate_correlation").view(view),
                              parent_d, field(values, "parents_average_d_vector").view(view), output);
  } else {
    at::Tensor average_parent_d;
    {
      at::NoGradGuard no_grad;
      average_parent_d = parent_d.mean(int_list(math_tuple));
    }
    const at::Tensor current_cov =
        as_tensor(kSelf.call("get_current_covariance", output, parent_d, math_tuple, view_tuple, "values"_a = values));
    element_loss =
        kSelf.call("covariance_loss", current_cov.view(view), parent_d, average_parent_d.view(view), output);
  }
  const at::Tensor loss = as_tensor(element_loss);

  py::tuple update_data;
  {
    at::NoGradGuard no_grad;
    update_data = py::make_tuple(parent_d.detach().clone(), output.detach().clone(), loss.detach().clone(), values,
                                 math_tuple, full_mult, view_tuple);
  }
  return py::make_tuple(loss.sum(), update_data);
}

// The loss step over the record of a rebound get_cc_loss.
void loss_step_from_record(py::object values) {
  const auto result = unpack(kSelf.call("get_cc_loss", values), 2);
  const at::Tensor loss = as_tensor(result[0]);
  {
    py::gil_scoped_release no_gil;
    torch::autograd::backward({loss});
  }

  const auto update_data = unpack(result[1], 7);
  py::object new_neuron_error = update_data[0];
  py::object output = update_data[1];
  py::object tracker = update_data[3];
  py::object math_tuple = update_data[4];
  py::object covariance;
  {
    at::NoGradGuard no_grad;
    covariance = kSelf.call("get_current_covariance", output, new_neuron_error, math_tuple, update_data[6],
                            "values"_a = tracker);
  }
  {
    at::NoGradGuard no_grad;
    kSelf.call("update_running_averages", new_neuron_error, output, update_data[2], tracker, math_tuple,
               update_data[5], covariance);
  }
}

// The loss step of one pair. With get_cc_loss the module's own, its work is
// done here without its record: the error is copied once per drain (`figures`),
// the output is used as queued, the loss's centred error serves the
// covariance, and the element-wise loss is dropped before the backward pass.
// Each other module function is still looked up at its call; a rebound one
// gets what it would have got, copies included.
void loss_step(py::object values, statistics::ErrorFigures& figures) {
  if (!own("get_cc_loss")) {
    loss_step_from_record(values);
    return;
  }
  at::Tensor output;
  at::Tensor parent_d;
  py::object math_tuple;
  py::object view_tuple;
  py::object full_mult;
  statistics::CentredError centred;
  at::Tensor sign;
  // The element-wise loss for a rebound update: kept when a rebound loss made
  // it, else made again (the same arithmetic on the same values, the same bits).
  at::Tensor loss_kept;
  at::Tensor loss;
  {
    // As in get_cc_loss: the loss is the candidate's only source of gradients,
    // whatever recording state the caller is in.
    const at::AutoGradMode recording(true);
    py::object device_index = values.attr("device");
    std::vector<py::object> helpers;
    {
      at::NoGradGuard no_grad;
      if (own("check_dendrite_outs")) {
        check_dendrite_outs(values, device_index);
      } else {
        kSelf.call("check_dendrite_outs", values, device_index);
      }
      figures.meet(as_tensor(queue(values, "current_parent_d", device_index)[py::int_(0)]));
      // The queued output itself: the loss's only way into the candidate's graph.
      output = as_tensor(queue(values, "dendrite_outs", device_index)[py::int_(0)]);
      helpers = unpack(own("get_tuples_and_mult")
                           ? statistics::tuples_and_mult(figures.error(), values)
                           : kSelf.call("get_tuples_and_mult", figures.error().clone(), values),
                       3);
    }
    parent_d = figures.error();
    math_tuple = helpers[0];
    view_tuple = helpers[1];
    full_mult = helpers[2];
    const std::vector<int64_t> view = int_list(view_tuple);

    at::Tensor element_loss;
    auto loss_of = [&](const at::Tensor& current_cov, const at::Tensor& centre) {
      if (own("covariance_loss")) {
        at::Tensor centred_error;
        element_loss = loss_terms(current_cov, parent_d, centre.view(view), output, centred_error, sign);
        centred.record(std::move(centred_error), parent_d, centre);
      } else {
        element_loss =
            as_tensor(kSelf.call("covariance_loss", current_cov, parent_d.clone(), centre.view(view), output));
      }
    };
    if (tvx::setting_flag(kSelf, "running_average_vx")) {
      loss_of(field(values, "prev_dendrite_candidate_correlation").view(view),
              field(values, "parents_average_d_vector"));
    } else {
      at::Tensor average_parent_d;
      {
        at::NoGradGuard no_grad;
        figures.over(int_list(math_tuple));
        average_parent_d = figures.mean();
      }
      at::Tensor current_cov;
      if (own("get_current_covariance")) {
        const bool by_mean = tvx::setting_flag(kSelf, "correlations_by_mean");
        const std::vector<int64_t> dims = int_list(math_tuple);
        figures.over(dims);
        current_cov = statistics::covariance_of(by_mean, output, dims, int_list(view_tuple), values, figures);
      } else {
        current_cov = as_tensor(kSelf.call("get_current_covariance", output, parent_d.clone(), math_tuple, view_tuple,
                                           "values"_a = values));
      }
      loss_of(current_cov.view(view), average_parent_d);
    }
    if (!sign.defined()) {
      loss_kept = element_loss.detach();
    }
    loss = element_loss.sum();
  }
  auto loss_record = [&]() -> py::object {
    at::NoGradGuard no_grad;
    return py::cast(loss_kept.defined() ? loss_kept.clone() : -output.detach() * sign * centred.centred);
  };
  {
    py::gil_scoped_release no_gil;
    torch::autograd::backward({loss});
  }

  py::object covariance;
  statistics::CovarianceExtras extras;
  {
    at::NoGradGuard no_grad;
    if (own("get_current_covariance")) {
      const bool by_mean = tvx::setting_flag(kSelf, "correlations_by_mean");
      const std::vector<int64_t> dims = int_list(math_tuple);
      figures.over(dims);
      covariance = py::cast(statistics::covariance_of(by_mean, output, dims, int_list(view_tuple), values, figures,
                                                      &centred, &extras));
    } else {
      covariance = kSelf.call("get_current_covariance", output.detach().clone(), parent_d.clone(), math_tuple,
                              view_tuple, "values"_a = values);
    }
  }
  {
    at::NoGradGuard no_grad;
    if (own("update_running_averages")) {
      running_update(parent_d, output.detach(), loss_record, values, math_tuple, full_mult, covariance, &figures,
                     extras.output_mean);
    } else {
      kSelf.call("update_running_averages", parent_d.clone(), output.detach().clone(), loss_record(), values,
                 math_tuple, full_mult, covariance);
    }
  }
}

void calculate_and_backwards_dendrite_loss(py::object values) {
  statistics::ErrorFigures figures;
  loss_step(values, figures);
}

// ---------------------------------------------------------------------------
// Per-device queues

void filter_backward_vx(const at::Tensor& val, py::object values) {
  {
    at::NoGradGuard no_grad;
    if (equals(tvx::member_vars(kSelf)[interned("mode")], interned("p"))) {
      const long long candidates = tvx::setting_int(kSelf, "global_candidates");
      for (long long i = 0; i < candidates; ++i) {
        py::object tracker = values[py::int_(i)];
        py::object device_index = device_index_of(val);
        if (tvx::setting_flag(kSelf, "debugging_memory_leak") &&
            py::len(queue(tracker, "current_parent_d", device_index)) != 0) {
          tvx::say(percent(
              "%s called backward but didn't clear the previous error.\n"
              "This can cause a memory leak.\n"
              "If it is, make sure you are calling optimizer.step() and zero_grad() each iteration.\n"
              "You may need to reduce the total batches in gradient accumulation if this is intentional.\n",
              tracker.attr("layer_name")));
          say_stacked(tracker);
        }
        if (tvx::setting_flag(kSelf, "dendrite_learn_mode")) {
          if (tvx::setting_flag(kSelf, "extra_verbose")) {
            tvx::say(percent("%s appending parent d and setting device", tracker.attr("layer_name")));
          }
          queue(tracker, "current_parent_d", device_index).attr("append")(val.detach());
          tracker.attr("device") = device_index;
        }
      }
    }
  }
  if (tvx::setting_flag(kSelf, "extra_verbose")) {
    tvx::say(percent("%s completing backward", values[py::int_(0)].attr("layer_name")));
  }
}

// Every candidate's tracker is served, each at its own device: the forward
// pass and the backward hook queue for all of them, and an unserved queue would
// hold a forward graph per batch for good.
template <typename PerTracker>
void for_each_candidate(py::handle dendrite_module, PerTracker&& per_tracker) {
  const long long candidates = tvx::setting_int(kSelf, "global_candidates");
  py::object trackers = dendrite_module.attr("dendrite_values");
  for (long long i = 0; i < candidates; ++i) {
    per_tracker(py::object(trackers[py::int_(i)]));
  }
}

template <typename LossStep>
void drain(py::object values, LossStep&& loss_step) {
  auto layer_name = [&] { return values.attr("layer_name"); };
  if (tvx::setting_flag(kSelf, "extra_verbose")) {
    tvx::say(percent("calling apply vx grads for %s", layer_name()));
    const py::object device = queue_device(values);
    if (!device.is_none()) {
      tvx::say("with " + std::to_string(py::len(queue(values, "current_parent_d", device))) + "/" +
               std::to_string(py::len(queue(values, "dendrite_outs", device))) + " tensors");
    }
  }
  if (queue_device(values).is_none()) {
    tvx::say(percent("skipping vx batch for %s", layer_name()));
    return;
  }
  auto queued = [&](const char* name) { return queue(values, name, values.attr("device")); };
  while (py::len(queued("current_parent_d")) != 0 && py::len(queued("dendrite_outs")) != 0) {
    loss_step(values);
    if (tvx::setting_flag(kSelf, "extra_verbose")) {
      tvx::say(percent("%s applied grads and clearing first tensor", layer_name()));
      tvx::say(percent("with %d tensors", py::int_(py::len(queued("current_parent_d")))));
    }
    drop_first(queued("current_parent_d"));
    drop_first(queued("dendrite_outs"));
  }
}

void apply_vx_grads(py::object self) {
  // Chosen once per call: a hook assigned meanwhile serves the next step.
  py::object step = kSelf.attr("dendrite_loss_fn");
  const bool own_step = step.is_none() && own("calculate_and_backwards_dendrite_loss");
  if (step.is_none()) {
    step = kSelf.attr("calculate_and_backwards_dendrite_loss");
  }
  // The candidates' pairs share their errors: one copy and one set of error
  // figures per batch serve them all.
  statistics::ErrorFigures figures;
  auto take_step = [&](py::object values) {
    if (own_step) {
      loss_step(values, figures);
    } else {
      step(values);
    }
  };
  for_each_candidate(self, [&](py::object values) { drain(values, take_step); });
}

void prune(py::object values) {
  const py::object device = queue_device(values);
  if (device.is_none()) {
    return;
  }
  if (tvx::setting_flag(kSelf, "extra_verbose")) {
    tvx::say("clearing out values in zero_grad");
  }
  py::object errors = queue(values, "current_parent_d", device);
  py::object outputs = queue(values, "dendrite_outs", device);
  const size_t error_count = py::len(errors);
  const size_t output_count = py::len(outputs);
  std::string cleared;
  if (error_count > 0 && error_count == output_count) {
    cleared.append(error_count, '1');
    empty_list(errors);
    cleared.append(output_count, '2');
    empty_list(outputs);
  } else if (error_count > 0 && error_count < output_count) {
    cleared.append(error_count, '1');
    empty_list(errors);
    // The newest output may still meet its error on the coming backward pass.
    py::object newest = outputs[py::int_(-1)];
    empty_list(outputs);
    outputs.attr("append")(newest);
    cleared.append(output_count - 1, '2');
    if (tvx::setting_flag(kSelf, "verbose")) {
      tvx::say(percent("%s retaining::dendrite_outs", values.attr("layer_name")));
    }
  }
  if (tvx::setting_flag(kSelf, "verbose")) {
    tvx::say(py::str(values.attr("layer_name")).cast<std::string>() + " cleared:: " + cleared);
    tvx::say("dendrite_outs and current_parent_d lenghts are now: " +
             std::to_string(py::len(queue(values, "dendrite_outs", device))) + "/" +
             std::to_string(py::len(queue(values, "current_parent_d", device))));
  }
}

void apply_vx_zero(py::object self) { for_each_candidate(self, prune); }

// ---------------------------------------------------------------------------
// Best scores

py::tuple new_best(py::object saved_values) {
  const at::Tensor current = field(saved_values, "prev_dendrite_candidate_correlation").detach().abs();
  const at::Tensor both = at::cat({field(saved_values, "best_score").unsqueeze(0), current.unsqueeze(0)}, 0);
  // On a tie the stored best (index 0) wins.
  auto [values, indices] = both.max(0);
  return py::make_tuple(values, indices);
}

at::Tensor passes_both_margins(const at::Tensor& new_score, const at::Tensor& old_score) {
  const at::Tensor percentage_check =
      new_score * (1.0 - tvx::setting_float(kSelf, "mvn_improvement_threshold")) > old_score;
  const at::Tensor raw_check = (new_score - tvx::setting_float(kSelf, "mvn_improvement_threshold_raw")) > old_score;
  return percentage_check & raw_check;
}

py::object dendrite_score_beats_current_best(const at::Tensor& new_score, const at::Tensor& old_score) {
  try {
    // Left on the device: the caller's truth test is the only wait.
    return tvx::as_python_errors([&] { return py::cast(passes_both_margins(new_score, old_score).any()); });
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_RuntimeError)) {
      throw;
    }
    const std::string text = tvx::lowered_text(e.value());
    if (text.find("timeout") == std::string::npos && text.find("launch") == std::string::npos) {
      throw;
    }
  }
  tvx::say(
      "Warning: GPU timeout detected in dendrite_score_beats_current_best, falling back to CPU-synchronized "
      "check");
  return py::bool_(passes_both_margins(new_score, old_score).cpu().any().item<bool>());
}

void check_new_best_score(py::object saved_values) {
  const auto best = unpack(kSelf.call("new_best", saved_values), 2);
  const at::Tensor new_best_score = as_tensor(best[0]);
  const at::Tensor best_indices = as_tensor(best[1]);
  at::Tensor best_score = field(saved_values, "best_score");
  at::Tensor previous_best_score = field(saved_values, "previous_best_score");

  if ((new_best_score > best_score).any().item<bool>()) {
    field(saved_values, "nodes_improved_any").add_(best_indices);
  }
  best_score.copy_(new_best_score);

  const py::object beat_best = kSelf.call("dendrite_score_beats_current_best", best_score, previous_best_score);
  if (!tvx::truthy(beat_best) && field(saved_values, "initialized").item<double>() != 0) {
    return;
  }

  at::Tensor mark = field(saved_values, "best_score_improved_this_epoch").select(0, 0);
  if (mark.item<double>() == 0 && tvx::setting_flag(kSelf, "verbose")) {
    const at::Tensor change = (best_score - previous_best_score).abs().flatten();
    const int64_t neuron = change.argmax().item<int64_t>();
    auto at_neuron = [&](const at::Tensor& t) {
      return percent("%.16f", py::float_(t.flatten()[neuron].item<double>()));
    };
    tvx::say(py::str("Score from {} to {} for {} with initialized {}")
                 .format(at_neuron(previous_best_score), at_neuron(best_score), saved_values.attr("layer_name"),
                         py::int_(py::float_(field(saved_values, "initialized").item<double>()))));
  }
  mark.copy_(at::scalar_tensor(1, at::kLong));
  at::Tensor indexes_of_best = field(saved_values, "indexes_of_best");
  indexes_of_best.copy_(best_indices);
  field(saved_values, "nodes_best_improved_this_epoch").add_(indexes_of_best);
  previous_best_score.copy_(at::max(best_score, previous_best_score).detach());
  at::Tensor best_pearson = field(saved_values, "best_pearson_correlation");
  best_pearson.copy_(at::max(best_pearson, field(saved_values, "prev_dendrite_candidate_pearson").abs()).detach());
}

}  // namespace tvx::learning

void tvx_register_learning(py::module_& m) {
  using namespace tvx::learning;
  m.def("update_running_averages", &update_running_averages, py::arg("new_neuron_error"), py::arg("dendrite_outs"),
        py::arg("loss"), py::arg("values"), py::arg("math_tuple"), py::arg("full_mult"), py::arg("covariance"));
  m.def("update_saved_values_averages_initial", &update_saved_values_averages_initial, py::arg("saved_values"),
        py::arg("dendrite_outs"), py::arg("covariance"), py::arg("loss"), py::arg("last_parent_d"),
        py::arg("math_tuple"));
  m.def("update_saved_values_averages", &update_saved_values_averages, py::arg("saved_values"),
        py::arg("dendrite_outs"), py::arg("covariance"), py::arg("loss"), py::arg("last_parent_d"),
        py::arg("math_tuple"));
  m.def("covariance_loss", &covariance_loss, py::arg("current_cov"), py::arg("error"), py::arg("average_error"),
        py::arg("output"));
  m.def("check_dendrite_outs", &check_dendrite_outs, py::arg("values"), py::arg("device_index"));
  m.def("get_cc_loss", &get_cc_loss, py::arg("dendrite_values"));
  m.def("calculate_and_backwards_dendrite_loss", &calculate_and_backwards_dendrite_loss, py::arg("values"));
  m.def("filter_backward_vx", &filter_backward_vx, py::arg("val"), py::arg("values"));
  m.def("apply_vx_grads", &apply_vx_grads, py::arg("self"));
  m.def("apply_vx_zero", &apply_vx_zero, py::arg("self"));
  m.def("new_best", &new_best, py::arg("saved_values"));
  m.def("dendrite_score_beats_current_best", &dendrite_score_beats_current_best, py::arg("new_score"),
        py::arg("old_score"));
  m.def("check_new_best_score", &check_new_best_score, py::arg("saved_values"));
}

// ----------------------------------------------------------------------------
// Parameter roles, set-up of dendrite modules and candidates, the hooks run
// around the n/p switches, the live candidate output and a debugging dump.

namespace tvx::modes {

// ---------------------------------------------------------------- role tags

void set_parameters(py::object module, py::object parameter_type) {
  for (py::handle item : module.attr("named_parameters")()) {
    py::setattr(item.cast<py::tuple>()[1], "parameter_type", parameter_type);
  }
}

// The role hooks go through the module attribute so that replacing
// `set_parameters` changes all of them.
void tag_role(py::object module, const char* role) { kSelf.call("set_parameters", module, py::str(role)); }

void set_neuron_parameters(py::object module) { tag_role(module, "neuron"); }
void set_dendrite_parameters(py::object module) { tag_role(module, "dendrite"); }
void set_candidate_parameters(py::object module) { tag_role(module, "candidate"); }
void set_ignored_parameters(py::object module) { tag_role(module, "ignored"); }

void set_main_parameters(py::object module) {
  py::object parameter_class = kSelf.attr("nn").attr("Parameter");
  py::object names = py::module_::import("builtins").attr("dir")(module);
  for (py::handle name : names) {
    if (name.cast<std::string>().rfind("__", 0) == 0) {
      continue;
    }
    // Properties of a wrapped layer may fail to read; they hold no parameter.
    py::object value = tvx::catch_ordinary([&] { return py::getattr(module, name); },
                                           [](py::object) { return py::object(); });
    if (value && py::isinstance(value, parameter_class)) {
      py::setattr(value, "parameter_type", py::str("neuron"));
    }
  }
}

// ---------------------------------------------------------------- mode hooks

void custom_set_module_n_vx(py::object /*neuron_module*/) {}
void custom_set_module_p_vx(py::object /*neuron_module*/) {}

void set_module_n_vx(py::object neuron_module) { kSelf.call("custom_set_module_n_vx", neuron_module); }

void set_module_p_vx(py::object neuron_module) {
  if (tvx::truthy(neuron_module.attr("module_config").attr("get_learn_dendrites_live")())) {
    py::object torch = kSelf.attr("torch");
    py::object zeros = torch.attr("zeros")(
        py::make_tuple(1, neuron_module.attr("out_channels")),
        py::arg("device") = neuron_module.attr("module_config").attr("get_device")(),
        py::arg("dtype") = neuron_module.attr("module_config").attr("get_d_type")());
    // A fresh parameter per phase: the live weights start at zero each time.
    py::object weights = kSelf.attr("nn").attr("Parameter")(zeros.attr("detach")().attr("clone")(),
                                                            py::arg("requires_grad") = true);
    neuron_module.attr("candidate_to_top") = weights;
    neuron_module.attr("register_parameter")("current_candidate_to_top", neuron_module.attr("candidate_to_top"));
    neuron_module.attr("current_candidate_to_top").attr("parameter_type") = py::str("candidate");
  }
  kSelf.call("custom_set_module_p_vx", neuron_module);
}

void set_vx_mode(py::object dendrite_module, py::object mode) {
  if (!equals(mode, py::str("n"))) {
    return;
  }
  if (tvx::setting_flag(kSelf, "verbose")) {
    tvx::say("so calling all the things to add to layers");
  }
  const long long candidates = tvx::setting_int(kSelf, "global_candidates");
  for (long long i = 0; i < candidates; ++i) {
    dendrite_module.attr("dendrite_values")[py::int_(i)].attr("locked")[py::int_(0)] = py::int_(1);
  }
}

void create_extra_tensors(py::object dendrite_module) {
  dendrite_module.attr("current_recurrent_pass_tensors") = py::list();
  dendrite_module.attr("current_recurrent_pass_candidate_tensors") = py::list();
  dendrite_module.attr("normal_learning_taggers") = py::dict();
  dendrite_module.attr("random_mvn_to_candidates") = tvx::setting(kSelf, "default_random_mvn_to_candidates");
}

void init_candidates(py::object dendrite_module, py::object j) {
  py::object weights = dendrite_module.attr("dendrites_to_candidates")[j];
  weights.attr("data").attr("mvn_wrapped") = true;
  // `.data` hands out a new tensor object on every access, so a marker left
  // only there is lost at once; the weight object keeps it.
  weights.attr("mvn_wrapped") = true;
  if (tvx::truthy(dendrite_module.attr("random_mvn_to_candidates"))) {
    py::object variance = py::float_(2.0) / dendrite_module.attr("out_channels");
    const double std = kSelf.attr("math").attr("sqrt")(variance).cast<double>();
    at::Tensor w = as_tensor(weights);
    at::NoGradGuard no_grad;
    w.normal_(0.0, std);
  }
}

void load_tagger_values(py::object neuron_module) {
  neuron_module.attr("dendrite_module").attr("load_tagger_values")();
}

// The frozen copy candidate training reads; bound in place so every holder
// of the tensor sees it.
void freeze_copy(py::object x, const char* source, const char* target) {
  at::Tensor to = field(x, target);
  to.copy_(field(x, source).detach().clone());
  to.requires_grad_(false);
}

// `x` is whatever record carries the tracked values.
void reinitialize_for_vx(py::object x) {
  for (py::handle name : kSelf.attr("MMV").attr("get_DENDRITE_REINIT_VALUES")()) {
    const int skipped = PySequence_Contains(kSelf.attr("NON_LIVE_SKIP_VALUES").ptr(), name.ptr());
    if (skipped < 0) {
      throw py::error_already_set();
    }
    bool reset = skipped == 0;
    if (!reset) {
      reset = tvx::setting_flag(kSelf, "learn_dendrites_live");
    }
    if (reset) {
      // A product, not a fill: a new tensor, and other holders of the old
      // one keep their values.
      py::setattr(x, name, py::getattr(x, name) * py::int_(0));
    }
  }
  if (tvx::setting_flag(kSelf, "doing_thing")) {
    freeze_copy(x, "normal_pass_max_mean_act", "parent_max_mean_act");
  }
  freeze_copy(x, "normal_pass_average_d", "parents_average_d_vector");
}

// ---------------------------------------------------------------- live output

py::object apply_live_candidate_to_output(py::object neuron_module, py::object out,
                                          py::object candidate_nonlinear_outs) {
  if (!tvx::truthy(neuron_module.attr("module_config").attr("get_learn_dendrites_live")())) {
    return out;
  }
  py::object to_top_parameter = tvx::attribute_if_any(neuron_module, "current_candidate_to_top");
  if (!to_top_parameter || to_top_parameter.is_none()) {
    return out;
  }
  if (!tvx::truthy(candidate_nonlinear_outs)) {
    return out;
  }
  at::Tensor to_top = as_tensor(to_top_parameter).index({0, at::indexing::Slice()});
  at::Tensor candidate = as_tensor(candidate_nonlinear_outs[py::int_(0)]);
  py::object node_index = neuron_module.attr("this_node_index");
  const int64_t axes = candidate.dim();
  for (int64_t a = 0; a < axes; ++a) {
    if (!equals(py::int_(a), node_index)) {
      to_top = to_top.unsqueeze(a);
    }
  }
  at::Tensor result = as_tensor(out);
  // Detached: the live path trains the weights on top, never the candidate.
  return py::cast(result + candidate.detach().to(result.device()) * to_top.to(result.device()));
}

// ---------------------------------------------------------------- diagnostics

void print_correlation_values(py::object values, py::object dendrite_outs, py::object covariance, py::object loss,
                              py::object new_neuron_error) {
  tvx::say("Correlation Values:");
  tvx::say("Last Dendrite Outs:", dendrite_outs);
  tvx::say("New Neuron Error:", new_neuron_error);
  tvx::say("Current Correlations:", covariance);
  tvx::say("Loss:", loss);
  tvx::say("Initialized:", values.attr("initialized"));
  for (const py::object& tensor : {dendrite_outs, covariance, loss, new_neuron_error}) {
    if (tvx::truthy(tensor.attr("isnan")().attr("any")())) {
      tvx::say("got a nan in correlation function");
      tvx::halt();
      return;
    }
  }
}

}  // namespace tvx::modes

void tvx_register_modes(py::module_& m) {
  using namespace tvx::modes;
  m.def("set_parameters", &set_parameters, py::arg("module"), py::arg("parameter_type"));
  m.def("set_neuron_parameters", &set_neuron_parameters, py::arg("module"));
  m.def("set_dendrite_parameters", &set_dendrite_parameters, py::arg("module"));
  m.def("set_candidate_parameters", &set_candidate_parameters, py::arg("module"));
  m.def("set_ignored_parameters", &set_ignored_parameters, py::arg("module"));
  m.def("set_main_parameters", &set_main_parameters, py::arg("module"));

  m.def("custom_set_module_n_vx", &custom_set_module_n_vx, py::arg("neuron_module"));
  m.def("custom_set_module_p_vx", &custom_set_module_p_vx, py::arg("neuron_module"));
  m.def("set_module_n_vx", &set_module_n_vx, py::arg("neuron_module"));
  m.def("set_module_p_vx", &set_module_p_vx, py::arg("neuron_module"));
  m.def("set_vx_mode", &set_vx_mode, py::arg("dendrite_module"), py::arg("mode"));
  m.def("create_extra_tensors", &create_extra_tensors, py::arg("dendrite_module"));
  m.def("init_candidates", &init_candidates, py::arg("dendrite_module"), py::arg("j"));
  m.def("load_tagger_values", &load_tagger_values, py::arg("neuron_module"));
  m.def("reinitialize_for_vx", &reinitialize_for_vx, py::arg("dendrite_module"));

  m.def("apply_live_candidate_to_output", &apply_live_candidate_to_output, py::arg("neuron_module"), py::arg("out"),
        py::arg("candidate_nonlinear_outs"));

  m.def("print_correlation_values", &print_correlation_values, py::arg("values"), py::arg("dendrite_outs"),
        py::arg("covariance"), py::arg("loss"), py::arg("new_neuron_error"));
}

// ----------------------------------------------------------------------------
namespace {

using tvx::kSelf;

// Value-tracker fields the engine adds to the host's schema, in order.
constexpr std::initializer_list<const char*> kTensorValues = {
    "prev_dendrite_candidate_correlation",
    "covariance_for_parallel",
    "best_score",
    "previous_best_score",
    "prev_dendrite_candidate_average",
    "main_grad_average_for_scaling",
    "candidate_grad_average_for_scaling",
    "indexes_of_best",
    "nodes_best_improved_this_epoch",
    "nodes_improved_any",
    "parents_average_d_vector",
    "normal_pass_average_d",
    "epoch_start_best_score",
    "prev_dendrite_candidate_pearson",
    "best_pearson_correlation",
};
constexpr std::initializer_list<const char*> kSingleValues = {
    "breaking", "locked", "best_score_improved_this_epoch", "running_scalar"};
constexpr std::initializer_list<const char*> kArrays = {"current_parent_d"};

// A new list: the host's names, then ours. Nothing is de-duplicated.
py::list extended(const py::list& names, std::initializer_list<const char*> ours) {
  py::list result = names + py::list();
  for (const char* name : ours) {
    result.append(name);
  }
  return result;
}

py::list update_dendrite_tensor_values(const py::list& names) { return extended(names, kTensorValues); }
py::list update_dendrite_single_values(const py::list& names) { return extended(names, kSingleValues); }
py::list update_value_tracker_arrays(const py::list& names) { return extended(names, kArrays); }

void register_dendrite_variant_values(py::object tensor_values, py::object single_values,
                                      py::object reinit_skip_values) {
  py::object mmv = py::module_::import("morvane.modules_morvane");
  if (tvx::truthy(tensor_values)) {
    kSelf.attr("_variant_tensor_values").attr("extend")(tensor_values);
    mmv.attr("_cached_dendrite_tensor_values") = py::none();
    mmv.attr("_cached_dendrite_tensor_vx_state") = py::none();
  }
  if (tvx::truthy(single_values)) {
    kSelf.attr("_variant_single_values").attr("extend")(single_values);
    mmv.attr("_cached_dendrite_single_values") = py::none();
    mmv.attr("_cached_dendrite_single_vx_state") = py::none();
  }
  if (tvx::truthy(reinit_skip_values)) {
    kSelf.set("NON_LIVE_SKIP_VALUES", kSelf.attr("NON_LIVE_SKIP_VALUES") + reinit_skip_values);
  }
}

}  // namespace


PYBIND11_MODULE(modules_tvx, m) {
  m.attr("torch") = py::module_::import("torch");
  m.attr("nn") = py::module_::import("torch.nn");
  m.attr("init") = py::module_::import("torch.nn.init");
  m.attr("F") = py::module_::import("torch.nn.functional");
  m.attr("np") = py::module_::import("numpy");
  m.attr("math") = py::module_::import("math");
  m.attr("sys") = py::module_::import("sys");
  m.attr("pdb") = py::module_::import("pdb");
  m.attr("os") = py::module_::import("os");
  m.attr("time") = py::module_::import("time");
  m.attr("datetime") = py::module_::import("datetime").attr("datetime");
  m.attr("itertools") = py::module_::import("itertools");
  m.attr("copy") = py::module_::import("copy");
  m.attr("random") = py::module_::import("random");
  m.attr("traceback") = py::module_::import("traceback");
  m.attr("GMV") = py::module_::import("morvane.globals_morvane");
  m.attr("MMV") = py::module_::import("morvane.modules_morvane");

  m.def("update_dendrite_tensor_values", &update_dendrite_tensor_values, py::arg("DENDRITE_TENSOR_VALUES"));
  m.def("update_dendrite_single_values", &update_dendrite_single_values, py::arg("DENDRITE_SINGLE_VALUES"));
  m.def("update_value_tracker_arrays", &update_value_tracker_arrays, py::arg("VALUE_TRACKER_ARRAYS"));
  m.def("register_dendrite_variant_values", &register_dendrite_variant_values,
        py::arg("tensor_values") = py::none(), py::arg("single_values") = py::none(),
        py::arg("reinit_skip_values") = py::none());

  m.attr("_variant_tensor_values") = py::list();
  m.attr("_variant_single_values") = py::list();
  py::list skip;
  skip.append("normal_pass_average_d");
  m.attr("NON_LIVE_SKIP_VALUES") = skip;
  if (tvx::truthy(m.attr("GMV").attr("mc").attr("get_doing_thing")())) {
    py::list singles = py::list() + m.attr("MMV").attr("get_DENDRITE_SINGLE_VALUES")();
    singles.append("normal_pass_max_mean_act");
    singles.append("parent_max_mean_act");
    m.attr("DENDRITE_SINGLE_VALUES") = singles;
    py::list longer = py::list() + m.attr("NON_LIVE_SKIP_VALUES");
    longer.append("normal_pass_max_mean_act");
    m.attr("NON_LIVE_SKIP_VALUES") = longer;
  }
  m.attr("dendrite_loss_fn") = py::none();

  // Accumulators of the plain-gradient improvement test; whoever trains
  // dendrites by plain gradient descent adds each batch's loss to them.
  m.attr("_gd_epoch_loss_sum") = py::float_(0.0);
  m.attr("_gd_epoch_loss_count") = py::int_(0);
  m.attr("_gd_best_epoch_loss") = py::float_(0.0);

  tvx_register_statistics(m);
  tvx_register_learning(m);
  tvx_register_modes(m);
  // Late-bound calls between these go straight to C++ while the names still
  // resolve to them.
  for (const char* function :
       {"grad_killer", "killer_recursive", "add_dendrite_inputs", "get_tuples_and_mult", "get_current_covariance",
        "check_dendrite_outs", "covariance_loss", "get_cc_loss", "calculate_and_backwards_dendrite_loss",
        "update_running_averages", "update_saved_values_averages", "update_saved_values_averages_initial"}) {
    kSelf.remember_own(m, function);
  }
}
