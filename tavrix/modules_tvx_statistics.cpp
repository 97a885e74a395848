// Candidate forward pass and the per-batch statistics: graph cutting, the
// candidates' outputs with their cascade inputs, axis helpers, covariance and
// Pearson correlation.
#include <torch/extension.h>

#include "console.h"
#include "errors.h"
#include "host.h"
#include "late_binding.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace tvx::statistics {

// Named calls such as killer_recursive, grad_killer and add_dendrite_inputs go through this
// module, so Python-side replacements of those functions change the forward pass.
constexpr tvx::ModuleRef kSelf{"tavrix.modules_tvx"};

using Pair = std::pair<py::object, py::object>;

// ---------------------------------------------------------------------------
// Small Python-semantics helpers

// `a, b = obj`, with the interpreter's own errors.
Pair unpack_pair(py::handle obj) {
  // Reads at most three items, enough to tell two from too many without draining a long or endless
  // iterator; messages follow the interpreter's unpacking errors, e.g. a one-item list gives
  // "expected 2, got 1".
  PyObject* it = PyObject_GetIter(obj.ptr());
  if (it == nullptr) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      throw py::type_error("cannot unpack non-iterable " + std::string(Py_TYPE(obj.ptr())->tp_name) +
                           " object");
    }
    throw py::error_already_set();
  }
  py::object iterator = py::reinterpret_steal<py::object>(it);
  py::object items[3];
  int got = 0;
  while (got < 3) {
    PyObject* item = PyIter_Next(iterator.ptr());
    if (item == nullptr) {
      if (PyErr_Occurred()) {
        throw py::error_already_set();
      }
      break;
    }
    items[got++] = py::reinterpret_steal<py::object>(item);
  }
  if (got < 2) {
    throw py::value_error("not enough values to unpack (expected 2, got " + std::to_string(got) + ")");
  }
  if (got > 2) {
    throw py::value_error("too many values to unpack (expected 2)");
  }
  return {items[0], items[1]};
}

// `callable(*star_args, **star_kwargs)`: the positional arguments from any
// iterable, the keywords copied from any mapping into a dictionary of the call.
py::object call_unpacked(py::handle callable, py::handle star_args, py::handle star_kwargs) {
  // The keywords are copied into a fresh dict, so the callee can't change the caller's mapping; a
  // non-mapping without keys fails with the interpreter's own wording before any copy.
  py::object positional = py::reinterpret_steal<py::object>(PySequence_Tuple(star_args.ptr()));
  if (!positional) {
    throw py::error_already_set();
  }
  if (!PyDict_Check(star_kwargs.ptr()) && !py::hasattr(star_kwargs, "keys")) {
    throw py::type_error(std::string("argument after ** must be a mapping, not ") +
                         Py_TYPE(star_kwargs.ptr())->tp_name);
  }
  py::dict keywords;
  if (PyDict_Update(keywords.ptr(), star_kwargs.ptr()) != 0) {
    throw py::error_already_set();
  }
  PyObject* result = PyObject_Call(callable.ptr(), positional.ptr(), keywords.ptr());
  if (result == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(result);
}

// `t.to(device)`: a torch.device moves in ATen (the same tensor when it is
// already there), None leaves the tensor alone, anything else goes to Python.
at::Tensor to_device(const at::Tensor& tensor, py::handle device) {
  if (device.is_none()) {
    return tensor;
  }
  if (THPDevice_Check(device.ptr())) {
    return tensor.to(tensor.options().device(device.cast<c10::Device>()));
  }
  return py::cast(tensor).attr("to")(device).cast<at::Tensor>();
}

py::object moved(py::handle obj, py::handle device) {
  // Non-tensors need a to method of their own; tensors take the ATen path in to_device.
  if (!THPVariable_Check(obj.ptr())) {
    return obj.attr("to")(device);
  }
  return py::cast(to_device(THPVariable_Unpack(obj.ptr()), device));
}

// `a == b` (or `a != b`) in a test, as Python evaluates it: the comparison's
// result tested for truth, without the identity shortcut.
bool compares(py::handle a, py::handle b, int op) {
  // For tensors the comparison is elementwise, so testing a result with more than one element
  // raises rather than answering.
  PyObject* result = PyObject_RichCompare(a.ptr(), b.ptr(), op);
  if (result == nullptr) {
    throw py::error_already_set();
  }
  return tvx::truthy(py::reinterpret_steal<py::object>(result));
}

bool equals(py::handle a, py::handle b) { return compares(a, b, Py_EQ); }

// Tensor and shape arguments of the wrong type fail as the tensor library's own
// calls would, with a TypeError.
at::Tensor as_tensor(py::handle obj) {
  if (!THPVariable_Check(obj.ptr())) {
    throw py::type_error(std::string("expected a Tensor, got ") + Py_TYPE(obj.ptr())->tp_name);
  }
  return THPVariable_Unpack(obj.ptr());
}

// Any cast failure becomes a TypeError naming the given type; a list like [1, -1, 1] passes, [1.5]
// does not.
std::vector<int64_t> int_list(py::handle obj) {
  try {
    return obj.cast<std::vector<int64_t>>();
  } catch (const py::cast_error&) {
    throw py::type_error(std::string("expected a sequence of integers, got ") + Py_TYPE(obj.ptr())->tp_name);
  }
}

at::Tensor detached_copy(py::handle obj) { return as_tensor(obj).detach().clone(); }

// True when any element is NaN or infinite; an empty tensor counts as finite, since all() over no
// elements is true.
bool non_finite(const at::Tensor& t) { return !at::isfinite(t).all().item<bool>(); }

py::object placed(const char* pattern, py::handle value) { return py::str(pattern).format(value); }

// ---------------------------------------------------------------------------
// Graph cutting

py::object grad_killer(py::object inp) {
  // Builds a fresh autograd Function subclass on every call: forward passes inp through and
  // backward returns grad_out * 0, so anything upstream of inp gets zero gradient along this path;
  // the staticmethod wrappers give autograd the static forward and backward it calls.
  const py::handle type(reinterpret_cast<PyObject*>(&PyType_Type));
  const py::handle staticmethod(reinterpret_cast<PyObject*>(&PyStaticMethod_Type));
  py::dict body;
  // Module and qualified name make the class report itself as a local class of grad_killer.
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

// The walk recurses through C++ frames; the interpreter's recursion limit
// turns a self-containing structure into a RecursionError.
struct RecursionGuard {
  RecursionGuard() {
    if (Py_EnterRecursiveCall(" while walking nested inputs") != 0) {
      throw py::error_already_set();
    }
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

// Returns the structure with its tensors processed and the device of the last tensor found, or
// None when it holds no tensor.
Pair walk(py::handle in_vals, py::handle killing);

// Walks the elements of an exact list or tuple, each result going to `store`.
template <typename Store>
py::object walk_elements(py::handle sequence, py::handle killing, Store&& store) {
  py::object device = py::none();
  // The size is read once before the loop; each walked element goes to store with its index, and a
  // later tensor's device overwrites an earlier one.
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
  const RecursionGuard depth;
  PyObject* obj = in_vals.ptr();
  // Only exact list, tuple and dict types are entered; subclasses and other containers fall
  // through untouched with device None.
  if (PyList_CheckExact(obj)) {
    py::list list = py::reinterpret_borrow<py::list>(in_vals);
    py::object device = walk_elements(list, killing, [&](Py_ssize_t index, py::handle value) {
      // PyList_SetItem steals a reference, hence inc_ref; the list is updated in place and the
      // same object returned, so callers holding it see the new items.
      if (PyList_SetItem(list.ptr(), index, value.inc_ref().ptr()) != 0) {
        throw py::error_already_set();
      }
    });
    return {list, device};
  }
  // Tuples can't be changed, so a new one is filled, PyTuple_SET_ITEM also stealing the added
  // reference; an empty tuple is handed back as is.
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
    // Keys are copied to a list before any value is reassigned, and the dict is updated in place.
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
    // For a CUDA tensor the guard makes its device current while grad_killer runs; CPU tensors
    // leave the current device alone.
    c10::OptionalDeviceGuard guard;
    if (tensor.is_cuda()) {
      guard.reset_device(tensor.device());
    }
    py::object value = py::reinterpret_borrow<py::object>(in_vals);
    // When killing is true the tensor is replaced by a detached copy of grad_killer's output, a
    // new tensor with no graph; otherwise the original object is kept, and the device is reported
    // either way. E.g. ([cpu_t, 3], {"a": cuda0_t}) reports cuda:0, the dict being walked last.
    if (tvx::truthy(killing)) {
      value = py::cast(detached_copy(kSelf.call("grad_killer", in_vals)));
    }
    return {value, py::cast(tensor.device())};
  }
  return {py::reinterpret_borrow<py::object>(in_vals), py::none()};
}

py::tuple killer_recursive(py::object in_vals, py::object killing) {
  Pair result = walk(in_vals, killing);
  return py::make_tuple(result.first, result.second);
}

// Cuts the graph of all positional and keyword arguments according to dendrite_graph_mode and
// drops the devices walk reports.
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
  // Adds each dendrite output k to candidate i's output, weighted by row k of
  // dendrites_to_candidates[i]: with two dendrites, sum = out + w0 * outs[0] + w1 * outs[1]; a
  // count of zero or less returns candidate_outs untouched.
  const long long num_dendrites = dendrite_module.attr("num_dendrites").cast<long long>();
  if (num_dendrites <= 0) {
    return candidate_outs;
  }
  const at::Tensor weights = as_tensor(dendrite_module.attr("dendrites_to_candidates")[i]);
  py::list unreshaped;
  unreshaped.append(1);
  // A view_tuple equal to [1] leaves each weight row as is; any other is an int list the row is
  // viewed as, e.g. [1, -1, 1, 1] turns a row of C weights into (1, C, 1, 1) for 4-D outputs.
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
    // The running sum and each weight row are moved to device before each addition; outs entries
    // are used where they are.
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

bool has_processors(py::handle dendrite_module) {
  // Any candidate_processors other than an empty list counts as present, and candidate i then uses
  // entry i.
  return compares(dendrite_module.attr("candidate_processors"), py::list(), Py_NE);
}

py::object processor(py::handle dendrite_module, py::handle i) {
  return dendrite_module.attr("candidate_processors")[i];
}

void leak_warning(py::handle dendrite_module) {
  tvx::say(placed("{} is in backwards graph multiple times.", dendrite_module.attr("name")));
  tvx::say("This will cause a memory leak unless it is a recurrent layer.");
  py::object first = dendrite_module.attr("dendrite_values")[py::int_(0)];
  // Reports the queue lengths of candidate 0 at device index 0 only, whatever device raised the
  // warning.
  const size_t outputs = py::len(first.attr("dendrite_outs")[py::int_(0)]);
  const size_t errors = py::len(first.attr("current_parent_d")[py::int_(0)]);
  tvx::say("Dendrite outs and neuron errors are currently stacked (" + std::to_string(outputs) + "/" +
           std::to_string(errors) + ") times");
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
  // Queues are indexed by device index: CPU always uses 0, other devices their own index.
  const py::object device_index =
      equals(device.attr("type"), py::str("cpu")) ? py::object(py::int_(0)) : device.attr("index");
  py::object values = dendrite_module.attr("dendrite_values")[i];
  // A non-empty queue before this push means outputs from an earlier forward are still queued;
  // with the workaround the last queued entry is deleted, otherwise the warning is printed, and
  // the push below happens in both cases.
  if (tvx::setting_flag(kSelf, "debugging_memory_leak") &&
      py::len(values.attr("dendrite_outs")[device_index]) > 0) {
    if (tvx::setting_flag(kSelf, "no_backward_workaround")) {
      if (tvx::setting_flag(kSelf, "verbose")) {
        tvx::say(placed("{} clearing values in workaround", values.attr("layer_name")));
      }
      py::object queue = values.attr("dendrite_outs")[device_index];
      if (PyObject_DelItem(queue.ptr(), py::int_(-1).ptr()) != 0) {
        throw py::error_already_set();
      }
    } else {
      leak_warning(dendrite_module);
    }
  }
  // Outputs are queued only under dendrite_learn_mode; the NaN check runs after the push and only
  // when a verbose flag is set.
  if (!tvx::setting_flag(kSelf, "dendrite_learn_mode")) {
    return;
  }
  if (tvx::setting_flag(kSelf, "extra_verbose")) {
    tvx::say(placed("{} appending dendrite_outs", values.attr("layer_name")));
  }
  values.attr("dendrite_outs")[device_index].attr("append")(output);
  if ((tvx::setting_flag(kSelf, "extra_verbose") || tvx::setting_flag(kSelf, "verbose")) &&
      at::isnan(as_tensor(output)).any().item<bool>()) {
    tvx::say("got candidate out nan");
    tvx::halt();
  }
}

bool in_mode_p(py::handle dendrite_module) {
  // Both the module-wide mode and this module's own mode must be "p"; otherwise every candidate is
  // skipped and three empty dicts come back.
  return equals(tvx::member_vars(kSelf)["mode"], py::str("p")) &&
         equals(dendrite_module.attr("mode"), py::str("p"));
}

py::tuple forward_candidates(py::object dendrite_module, py::object view_tuple, py::object dendrite_outs,
                             py::args args, py::kwargs kwargs) {
  py::dict candidate_outs;
  py::dict candidate_nonlinear_outs;
  py::dict candidate_non_zeroed;
  const long long candidates = tvx::setting_int(kSelf, "global_candidates");
  // Per candidate: cut the graph of args, kwargs and dendrite_outs per candidate_graph_mode, take
  // the device from args or else kwargs, run pre_d, the candidate module, post_d and
  // add_dendrite_inputs, then the activation; results are keyed by the int index i.
  for (long long index = 0; index < candidates; ++index) {
    if (!in_mode_p(dendrite_module)) {
      continue;
    }
    const py::int_ i(index);
    py::object args2;
    py::object device;
    std::tie(args2, device) =
        unpack_pair(kSelf.call("killer_recursive", args, tvx::setting(kSelf, "candidate_graph_mode")));
    py::object kwargs2;
    py::object device2;
    std::tie(kwargs2, device2) =
        unpack_pair(kSelf.call("killer_recursive", kwargs, tvx::setting(kSelf, "candidate_graph_mode")));
    // dendrite_outs is replaced by its walked form and walked again for each later candidate.
    dendrite_outs =
        kSelf.call("killer_recursive", dendrite_outs, tvx::setting(kSelf, "candidate_graph_mode"))[py::int_(0)];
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
    py::object candidate = dendrite_module.attr("candidate_module")[i].attr("to")(device);
    py::object candidate_out_values = call_unpacked(candidate, args2, kwargs2);
    if (has_processors(dendrite_module)) {
      tvx::catch_ordinary(
          [&] { candidate_outs[i] = processor(dendrite_module, i).attr("post_d")(candidate_out_values); },
          [&](py::handle exc) { processor_failed(exc, dendrite_module, "Your post_d processor for ", kPostHints); });
    } else {
      candidate_outs[i] = candidate_out_values;
    }
    candidate_outs[i] =
        kSelf.call("add_dendrite_inputs", dendrite_module, i, candidate_outs[i], dendrite_outs, view_tuple, device);
    py::object activation = tvx::setting(kSelf, "mvn_forward_function");
    // The activated output is moved to the device; in training it goes to queue_output, and
    // candidate_non_zeroed keeps a detached clone that carries no graph.
    candidate_nonlinear_outs[i] = moved(activation(candidate_outs[i]), device);
    if (tvx::truthy(dendrite_module.attr("training"))) {
      queue_output(dendrite_module, i, candidate_nonlinear_outs[i], device);
    }
    candidate_non_zeroed[i] = moved(py::cast(detached_copy(candidate_nonlinear_outs[i])), device);
  }
  if (tvx::setting_flag(kSelf, "debugging_backwards_nan")) {
    bool failed = false;
    for (const py::dict& outputs : {candidate_outs, candidate_nonlinear_outs, candidate_non_zeroed}) {
      for (auto item : outputs) {
        // non_finite is evaluated before the ||, so every tensor in all three dicts is checked,
        // not just up to the first failure.
        failed = non_finite(as_tensor(item.second)) || failed;
      }
    }
    if (failed) {
      tvx::say(placed("Got a NaN or inf in candidate outputs in layer {}", dendrite_module.attr("name")));
      tvx::say("Try using GMV.mc.set_candidate_grad_clipping(1.0) to prevent large candidate gradients");
      tvx::halt();
    }
  }
  return py::make_tuple(candidate_outs, candidate_nonlinear_outs, candidate_non_zeroed);
}

// ---------------------------------------------------------------------------
// Axis helpers

py::tuple get_tuples_and_mult(py::object val, py::object values) {
  // Classifies each axis: the node axis gets -1 in view_tuple, an axis whose
  // this_output_dimensions entry equals 1 keeps its size, and every other axis is reduced, listed
  // in math_tuple, given 1 in the view and multiplied into full_mult. E.g. a (8, 16, 10) tensor
  // with node index 1 and no entry equal to 1 gives math [0, 2], view [1, -1, 1], full_mult 80.
  const at::Tensor tensor = as_tensor(val);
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

// ---------------------------------------------------------------------------
// Covariance and Pearson statistics

void covariance_warning(py::handle values) {
  // values may be None, in which case the messages name None as the layer.
  py::object layer_name = values.is_none() ? py::object(py::none()) : values.attr("layer_name");
  tvx::say("Covariance contains NaN values.");
  tvx::say(placed("For layer: {}", layer_name));
  tvx::say(placed("Try not adding dendrites here with GMV.mc.append_module_ids_to_track(['{}'])", layer_name));
  tvx::halt();
}

at::Tensor get_current_covariance(py::object dendrite_outs, py::object new_neuron_error, py::object math_tuple,
                                  py::object view_tuple, py::object values) {
  // Both inputs are detached copies, so nothing here reaches the autograd graph or changes the
  // callers' tensors.
  const bool by_mean = tvx::setting_flag(kSelf, "correlations_by_mean");
  const std::vector<int64_t> dims = int_list(math_tuple);
  const std::vector<int64_t> view = int_list(view_tuple);
  const at::Tensor dendrite_outs_clean = detached_copy(dendrite_outs);
  const at::Tensor parent_d_clean = detached_copy(new_neuron_error);

  at::Tensor average_parent_d;
  at::Tensor average_dendrite_outs;
  // Means come either from the stored running values or from this batch, reduced over math_tuple's
  // axes and viewed through view_tuple so they broadcast back over the batch.
  if (tvx::setting_flag(kSelf, "running_average_vx")) {
    average_parent_d = as_tensor(values.attr("parents_average_d_vector"));
    average_dendrite_outs = as_tensor(values.attr("prev_dendrite_candidate_average"));
  } else {
    average_parent_d = at::mean(parent_d_clean, dims);
    average_dendrite_outs = at::mean(dendrite_outs_clean, dims);
  }
  const at::Tensor centered_dendrites = dendrite_outs_clean - average_dendrite_outs.view(view);
  const at::Tensor centered_parent = parent_d_clean - average_parent_d.view(view);
  const at::Tensor product = centered_dendrites * centered_parent;
  // Sum or mean of the centered products over the reduced axes. E.g. one reduced axis with outs
  // [1, 3] and errors [2, 6] centers to [-1, 1] and [-2, 2]: sum 4, mean 2.
  at::Tensor covariance = by_mean ? at::mean(product, dims) : at::sum(product, dims);

  const at::Scalar population(0);
  // Population standard deviations (correction 0), floored at 1e-8 so the divisions below stay
  // finite for constant inputs; in the example they are 2 for the errors and 1 for the outs.
  const at::Tensor std_parent = at::clamp_min(at::std(parent_d_clean, dims, population), 1e-8);
  const at::Tensor std_candidate = at::clamp_min(at::std(dendrite_outs_clean, dims, population), 1e-8);

  if (!values.is_none()) {
    // The stored Pearson value always uses this batch's own means, even under running_average_vx;
    // in the example it is 2 / (2 * 1) = 1.
    const at::Tensor batch_mean_parent = at::mean(parent_d_clean, dims, /*keepdim=*/true);
    const at::Tensor batch_mean_dendrites = at::mean(dendrite_outs_clean, dims, /*keepdim=*/true);
    const at::Tensor pearson_num =
        at::mean((dendrite_outs_clean - batch_mean_dendrites) * (parent_d_clean - batch_mean_parent), dims);
    values.attr("current_batch_pearson") = (pearson_num / (std_parent * std_candidate)).detach().clone();
  }

  if (tvx::setting_flag(kSelf, "normalized_covariance")) {
    // Normalizing divides only by the error's std, not the candidate's, giving 4 / 2 = 2 in the
    // example for the sum form.
    covariance = covariance / std_parent;
  }
  covariance = covariance.detach().clone();
  // Any NaN or infinite entry triggers the warning and halt.
  if (non_finite(covariance)) {
    covariance_warning(values);
  }
  return covariance;
}

}  // namespace tvx::statistics

// forward_candidates accepts further positional and keyword arguments after its three named ones
// and hands them to every candidate; values defaults to None, which skips the Pearson record.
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
