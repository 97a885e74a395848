// Network compaction, second stage: compact blocks become runtime modules.
//
// `MVNModulePyThread` runs a block's dendrite layers and main layer on the
// same inputs (on the caller's thread, or one thread per layer) and combines
// their outputs in cascade order; `refresh_net` puts one in the place of every
// compact block of a network.

#include <ATen/SavedTensorHooks.h>
#include <ATen/ThreadLocalState.h>
#include <torch/csrc/jit/frontend/tracer.h>
#include <torch/extension.h>

#include "cascade.h"
#include "console.h"
#include "errors.h"
#include "host.h"
#include "late_binding.h"
#include "module_access.h"
#include "module_class.h"
#include "pyargs.h"
#include "walk.h"

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

constexpr tvx::ModuleRef kSelf{"tavrix.block_refresh"};

// Names read on every forward, interned once.
struct Names {
  py::handle layer_array = tvx::interned("layer_array");
  py::handle processor_array = tvx::interned("processor_array");
  py::handle skip_weights = tvx::interned("skip_weights");
  py::handle view_tuple = tvx::interned("view_tuple");
  py::handle pre = tvx::interned("pre");
  py::handle post = tvx::interned("post");
  py::handle forward = tvx::interned("forward");
  py::handle process_and_forward = tvx::interned("process_and_forward");
  py::handle process_and_pre = tvx::interned("process_and_pre");
  py::handle doing_threading = tvx::interned("doing_threading");
  py::handle thread = tvx::interned("Thread");
  py::handle start = tvx::interned("start");
  py::handle join = tvx::interned("join");
  py::handle activation_getter = tvx::interned("get_mvn_forward_function");
};

const Names& names() {
  static const Names instance;
  return instance;
}

// `obj[key]` and `obj[key] = value`, with the interpreter's errors.
py::object item(py::handle obj, py::handle key) {
  PyObject* value = PyObject_GetItem(obj.ptr(), key.ptr());
  if (value == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(value);
}

void set_item(py::handle obj, py::handle key, py::handle value) {
  if (PyObject_SetItem(obj.ptr(), key.ptr(), value.ptr()) != 0) {
    throw py::error_already_set();
  }
}

// `callable(*args, **kwargs)` for a tuple and a dictionary already built.
py::object call(py::handle callable, py::handle args, py::handle kwargs) {
  PyObject* result = PyObject_Call(callable.ptr(), args.ptr(), kwargs.ptr());
  if (result == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(result);
}

// `args[index]` of a method's positional arguments.
py::object positional(const py::args& args, Py_ssize_t index) {
  if (PyTuple_GET_SIZE(args.ptr()) <= index) {
    throw py::index_error("tuple index out of range");
  }
  return py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args.ptr(), index));
}

// `(*head, *args)`.
py::tuple prefixed(const py::args& args, std::initializer_list<py::handle> head) {
  const auto first = static_cast<Py_ssize_t>(head.size());
  const Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
  py::tuple result(first + n);
  Py_ssize_t i = 0;
  for (py::handle leading : head) {
    PyTuple_SET_ITEM(result.ptr(), i++, leading.inc_ref().ptr());
  }
  for (Py_ssize_t j = 0; j < n; ++j) {
    PyObject* arg = PyTuple_GET_ITEM(args.ptr(), j);
    Py_INCREF(arg);
    PyTuple_SET_ITEM(result.ptr(), first + j, arg);
  }
  return result;
}

// `args[start:]`.
py::tuple positional_from(const py::args& args, Py_ssize_t start) {
  PyObject* rest = PyTuple_GetSlice(args.ptr(), start, PyTuple_GET_SIZE(args.ptr()));
  if (rest == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::tuple>(rest);
}

}  // namespace

// ----------------------------------------------------------------------------
// The runtime block module.

namespace tvx::runtime {

// The workers: each runs one layer and writes its slot of `dendrite_outs`.

// Dendrite layer c on `inputs` and `kwargs`, through its processor's `pre`
// and `post` when it has one.
void run_dendrite(py::handle self, py::handle c, py::handle dendrite_outs, py::handle inputs, py::handle kwargs2) {
  py::object processor = item(member(self, names().processor_array), c);
  py::object layer = layer_at(member(self, names().layer_array), c);
  py::object out;
  if (processor.is_none()) {
    out = call(layer, inputs, kwargs2);
  } else {
    std::vector<py::object> pair = unpack(call(processor.attr(names().pre), inputs, kwargs2), 2);
    out = call_unpacked(layer, pair[0], pair[1]);
  }
  processor = item(member(self, names().processor_array), c);
  if (!processor.is_none()) {
    out = processor.attr(names().post)(out);
  }
  set_item(dendrite_outs, c, out);
}

// The main layer's own `forward` (its module hooks stay out of it) on
// `inputs` and `kwargs`, then its processor's `pre`.
void run_main(py::handle self, py::handle dendrite_outs, py::handle inputs, py::handle kwargs) {
  py::object main_layer = layer_at(member(self, names().layer_array), -1);
  py::object out = call(main_layer.attr(names().forward), inputs, kwargs);
  py::object processor = item(member(self, names().processor_array), py::int_(-1));
  if (!processor.is_none()) {
    out = processor.attr(names().pre)(out);
  }
  set_item(dendrite_outs, py::int_(layer_count(member(self, names().layer_array)) - 1), out);
}

// (c, dendrite_outs, *inputs), **kwargs.
void process_and_forward(py::object self, py::args args2, py::kwargs kwargs2) {
  as_python_errors([&] {
    run_dendrite(self, positional(args2, 0), positional(args2, 1), positional_from(args2, 2), kwargs2);
  });
}

// (dendrite_outs, *inputs), **kwargs.
void process_and_pre(py::object self, py::args args, py::kwargs kwargs) {
  as_python_errors([&] { run_main(self, positional(args, 0), positional_from(args, 1), kwargs); });
}

// The workers as the class defines them, to tell whether `self.<worker>`
// still finds them.
PyObject* own_process_and_forward = nullptr;
PyObject* own_process_and_pre = nullptr;

// One threaded forward, as its worker threads share it.
struct ThreadedRun {
  // What a layer's worker did: nothing yet, finished, or raised `error`.
  struct Outcome {
    bool finished = false;
    py::object error;
  };

  explicit ThreadedRun(size_t threads) : outcomes(threads) {}

  // The caller's grad and inference modes, autocast state, dispatch keys,
  // modes and saved-tensor hooks. A new thread starts with PyTorch's
  // defaults; each worker runs under this instead, and computes what it
  // would compute on the caller's thread.
  const at::ThreadLocalState caller_state;
  // One per thread, sized before any thread exists and never resized.
  std::vector<Outcome> outcomes;
};

// The target of thread `index`: `worker(*args, **kwargs)` under the caller's
// thread-local state, its outcome recorded. A worker's error is raised on from
// here, so the runtime's handling of uncaught thread errors still reports it.
// Named as the worker is, as are the threads that run it.
py::object thread_target(const std::shared_ptr<ThreadedRun>& run, size_t index, py::object worker,
                         py::handle name) {
  return py::cpp_function(
      [run, index, worker](py::args args, py::kwargs kwargs) {
        try {
          at::ThreadLocalStateGuard callers_state(run->caller_state);
          call(worker, args, kwargs);
        } catch (py::error_already_set& e) {
          run->outcomes[index].error = exception_object(e);
          throw;
        }
        run->outcomes[index].finished = true;
      },
      py::name(PyUnicode_AsUTF8(name.ptr())));
}

// After the joins. An interrupt or exit request of any worker is raised as
// itself, the first in layer order; otherwise the first layer whose worker did
// not finish fails the call, with the worker's error as the cause. A layer that
// finished has given its output, None included.
void raise_failures(py::handle self, const ThreadedRun& run, Py_ssize_t layers) {
  for (const ThreadedRun::Outcome& outcome : run.outcomes) {
    if (outcome.error && PyErr_GivenExceptionMatches(outcome.error.ptr(), PyExc_Exception) == 0) {
      raise_again(outcome.error);
    }
  }
  for (Py_ssize_t k = 0; k < layers; ++k) {
    const ThreadedRun::Outcome& outcome = run.outcomes[k];
    if (!outcome.finished) {
      py::object layer = layer_at(member(self, names().layer_array), k);
      const std::string name = py::str(py::type::handle_of(layer).attr("__name__"));
      raise_runtime_error_from(
          "layer " + std::to_string(k) + " (" + name + ") of the block gave no output: its thread failed",
          outcome.error);
    }
  }
}

// Whether the layers may run on threads of their own. The tracer records only
// what runs on its own thread: while tracing, the layers run here, or the trace
// would hold their outputs as constants. Saved-tensor hooks (non-reentrant
// activation checkpointing, `save_on_cpu`) match what the recomputation saves
// with what the forward saved by the order of saving, which threads would make
// differ from run to run; layers of one shape would then swap their tensors.
bool threads_allowed() {
  return !torch::jit::tracer::isTracing() && at::SavedTensorDefaultHooks::get_tls_state().stack.empty();
}

py::object forward(py::object self, py::args args, py::kwargs kwargs) {
  return as_python_errors([&]() -> py::object {
    const py::object module = kSelf.object();
    const bool threaded = truthy(module.attr(names().doing_threading)) && threads_allowed();
    const Py_ssize_t L = layer_count(member(self, names().layer_array));
    py::list dendrite_outs(L);
    for (Py_ssize_t k = 0; k < L; ++k) {
      PyList_SET_ITEM(dendrite_outs.ptr(), k, py::none().release().ptr());
    }

    std::vector<py::object> threads;
    // With no layer at all there is still the main layer's thread.
    const std::shared_ptr<ThreadedRun> threaded_run =
        threaded ? std::make_shared<ThreadedRun>(std::max<Py_ssize_t>(L, 1)) : nullptr;
    auto run = [&](py::handle worker, py::handle worker_args) {
      py::object target = self.attr(worker);
      if (threaded) {
        target = thread_target(threaded_run, threads.size(), target, worker);
        threads.push_back(module.attr(names().thread)(py::arg("target") = target, py::arg("args") = worker_args,
                                                      py::arg("kwargs") = kwargs));
      } else {
        call(target, worker_args, kwargs);
      }
    };
    // A worker still the class's own is run here without building its
    // bound method and argument tuple; one rebound on the class or the
    // instance is called as it stands.
    for (Py_ssize_t c = 0; c < L - 1; ++c) {
      const py::int_ index(c);
      if (!threaded && finds_class_entry(self, names().process_and_forward, own_process_and_forward)) {
        run_dendrite(self, index, dendrite_outs, args, kwargs);
      } else {
        run(names().process_and_forward, prefixed(args, {index, dendrite_outs}));
      }
    }
    if (!threaded && finds_class_entry(self, names().process_and_pre, own_process_and_pre)) {
      run_main(self, dendrite_outs, args, kwargs);
    } else {
      run(names().process_and_pre, prefixed(args, {dendrite_outs}));
    }
    if (threaded) {
      // Started and joined over the slots: with no layer at all, the main
      // layer's thread has no slot and never starts.
      for (Py_ssize_t k = 0; k < L; ++k) {
        threads[k].attr(names().start)();
      }
      for (Py_ssize_t k = 0; k < L; ++k) {
        threads[k].attr(names().join)();
      }
      raise_failures(self, *threaded_run, L);
    }
    if (L == 0) {  // reached by threaded runs, whose main worker never ran
      throw py::index_error("the block has no layers: its layer_array is empty");
    }

    cascade::Shape shape([&] { return member(self, names().view_tuple); });
    py::object current_out;
    for (Py_ssize_t k = 0; k < L; ++k) {
      current_out = dendrite_outs[k];
      py::object skip_weights = L > 1 ? attribute_if_any(self, names().skip_weights) : py::object();
      if (skip_weights) {
        if (k > 0) {
          current_out = py::cast(cascade::add_weighted(current_out, as_tensor(skip_weights), k - 1, k,
                                                       shape, [&](int64_t j) { return dendrite_outs[j]; }));
        }
        if (k < L - 1) {
          current_out = setting(module, names().activation_getter)(current_out);
        }
      }
      dendrite_outs[k] = current_out;
    }
    py::object processor = item(member(self, names().processor_array), py::int_(-1));
    if (processor.is_none()) {
      return current_out;
    }
    return processor.attr(names().post)(current_out);
  });
}

void init(py::handle cls, py::object self, py::object original_module) {
  as_python_errors([&] {
    py::module_::import("builtins").attr("super")(cls, self).attr("__init__")();
    py::setattr(self, "layer_array", original_module.attr("layer_array"));
    py::setattr(self, "processor_array", original_module.attr("processor_array"));
    // Sliced outside autograd: the block's weights are a parameter, and a
    // slice that joins its graph is no leaf, which deep copies refuse. The
    // slice keeps the block's values and storage.
    py::object skip_weights = attribute_if_any(original_module, "skip_weights");
    if (skip_weights && py::len(skip_weights) > 1) {
      if (THPVariable_Check(skip_weights.ptr())) {
        skip_weights = py::cast(as_tensor(skip_weights).detach());
      }
      const py::object from_second =
          py::reinterpret_steal<py::object>(PySlice_New(py::int_(1).ptr(), nullptr, nullptr));
      skip_weights = item(skip_weights, from_second);
    } else {
      skip_weights = py::object();
    }
    py::object register_buffer = self.attr("register_buffer");
    register_buffer("node_index", original_module.attr("node_index").attr("clone")().attr("detach")());
    register_buffer("module_id", original_module.attr("module_id").attr("clone")().attr("detach")());
    register_buffer("num_cycles", original_module.attr("num_cycles"));
    register_buffer("view_tuple", original_module.attr("view_tuple"));
    // A checkpoint holds a state dict only: without them a loaded network
    // would compute without its dendrites' weights.
    if (skip_weights) {
      register_buffer("skip_weights", skip_weights);
    }
  });
}

// A state dict saved before the skip weights were kept in it still loads
// strictly; the module then keeps the weights it has.
void load_from_state_dict(py::handle cls, py::object self, py::object state_dict, py::object prefix,
                          py::object local_metadata, py::object strict, py::object missing_keys,
                          py::object unexpected_keys, py::object error_msgs) {
  as_python_errors([&] {
    py::object key = prefix + py::str("skip_weights");
    py::object buffers = self.attr("_buffers");
    if (buffers.contains("skip_weights") && !buffers["skip_weights"].is_none() && !state_dict.contains(key)) {
      state_dict[key] = buffers["skip_weights"];
    }
    py::module_::import("builtins")
        .attr("super")(cls, self)
        .attr("_load_from_state_dict")(state_dict, prefix, local_metadata, strict, missing_keys, unexpected_keys,
                                       error_msgs);
  });
}

py::object define(py::module_& m) {
  py::object cls = define_class(m, "MVNModulePyThread", m.attr("nn").attr("Module"));
  define_method(
      cls, "__init__", [cls](py::object self, py::object original_module) { init(cls, self, original_module); },
      py::arg("original_module"));
  define_method(cls, "process_and_forward", &process_and_forward);
  define_method(cls, "process_and_pre", &process_and_pre);
  own_process_and_forward = py::object(cls.attr("__dict__")["process_and_forward"]).release().ptr();
  own_process_and_pre = py::object(cls.attr("__dict__")["process_and_pre"]).release().ptr();
  define_method(cls, "forward", &forward);
  define_method(
      cls, "_load_from_state_dict",
      [cls](py::object self, py::object state_dict, py::object prefix, py::object local_metadata, py::object strict,
            py::object missing_keys, py::object unexpected_keys, py::object error_msgs) {
        load_from_state_dict(cls, self, state_dict, prefix, local_metadata, strict, missing_keys, unexpected_keys,
                             error_msgs);
      },
      py::arg("state_dict"), py::arg("prefix"), py::arg("local_metadata"), py::arg("strict"),
      py::arg("missing_keys"), py::arg("unexpected_keys"), py::arg("error_msgs"));
  return cls;
}

}  // namespace tvx::runtime

// ----------------------------------------------------------------------------
// The refresh walk.

namespace tvx::refresh {

thread_local walk::Ancestors ancestors;

const char* const kDuplicate =
    "this is only being called because something in your model is pointed to twice by two different variables.  "
    "Highest thing on the list is one of the duplicates";

// `type(obj).__name__ == "MVNLayer"`.
bool is_block(py::handle obj) {
  py::object name = py::reinterpret_steal<py::object>(PyType_GetName(Py_TYPE(obj.ptr())));
  if (!name) {
    throw py::error_already_set();
  }
  return PyUnicode_Check(name.ptr()) && PyUnicode_CompareWithASCIIString(name.ptr(), "MVNLayer") == 0;
}

py::object make_module(py::object module) {
  return as_python_errors([&] { return kSelf.attr("ModuleType")(module); });
}

py::object get_pretrained_mvn_var(py::object pretrained_dendrite, py::object submodule_id) {
  return as_python_errors([&]() -> py::object {
    if (pretrained_dendrite.is_none()) {
      return py::none();
    }
    return pretrained_dendrite.attr("get_submodule")(submodule_id);
  });
}

py::object get_pretrained_mvn_attr(py::object pretrained_dendrite, py::object member) {
  return as_python_errors([&] { return walk::member_unless_none(pretrained_dendrite, member); });
}

py::object walk(py::handle net, py::handle depth, py::handle path, py::handle converted_list) {
  return kSelf.call("refresh_mvn", net, depth, path, converted_list);
}

// The children of an nn.Sequential or nn.ModuleList: walked and assigned
// back under their names, blocks among them replaced.
void walk_children(py::handle net, py::handle depth, py::handle name_so_far, py::handle converted_list) {
  for (const auto& child : walk::named_children(net)) {
    const py::object& submodule_id = child.first;
    py::object get_submodule = net.attr(interned("get_submodule"));
    if (!ancestors.passes_over(net, get_submodule(submodule_id))) {
      py::str path = walk::child_path(name_so_far, submodule_id);
      converted_list.attr("append")(path);
      py::setattr(net, submodule_id, walk(get_submodule(submodule_id), walk::deeper(depth), path, converted_list));
    }
    if (is_block(get_submodule(submodule_id))) {
      py::setattr(net, submodule_id,
                  kSelf.call("make_module", kSelf.call("get_pretrained_mvn_var", net, submodule_id)));
    }
  }
}

// A plain list: its modules and lists are walked by index, each result put
// back in its place; blocks among its items are replaced. Items are told
// from the list and its ancestors by identity: a list compares equal item by
// item, and tensors among the items have no single truth value.
void walk_items(py::handle net, py::handle depth, py::handle name_so_far, py::handle converted_list) {
  const Py_ssize_t n = py::len(net);
  for (Py_ssize_t i = 0; i < n; ++i) {
    const py::int_ index(i);
    py::object child = item(net, index);
    if ((walk::is_module(child) || PyList_Check(child.ptr())) && !ancestors.contains(child)) {
      py::str path = walk::child_path(name_so_far, index);
      converted_list.attr("append")(path);
      set_item(net, index, walk(item(net, index), walk::deeper(depth), path, converted_list));
    }
    if (is_block(item(net, index))) {
      set_item(net, index, kSelf.call("make_module", item(net, index)));
    }
  }
}

void walk_members(py::handle net, const py::list& all_members, py::handle depth, py::handle name_so_far,
                  py::handle converted_list) {
  const bool at_root = equals(name_so_far, py::str(""));
  for (py::handle member : all_members) {
    if (!walk::probe(net, member)) {
      continue;
    }
    py::str sub_name = walk::member_path(name_so_far, member);
    if (equals(member, py::str("device")) || equals(member, py::str("dtype"))) {
      continue;
    }
    if (contains(setting(kSelf, "module_names_to_not_save"), sub_name)) {
      continue;
    }
    if (at_root && contains(converted_list, sub_name)) {
      if (setting_flag(kSelf, "extra_verbose")) {
        say(percent("Skipping %s during save", sub_name));
      }
      continue;
    }
    if (walk::is_module(walk::member_value(net, member)) || equals(member, py::str("layer_array"))) {
      converted_list.attr("append")(sub_name);
      if (!ancestors.passes_over(net, py::getattr(net, member))) {
        py::setattr(net, member, walk(py::getattr(net, member), walk::deeper(depth), sub_name, converted_list));
      }
    }
    if (is_block(walk::member_value(net, member))) {
      py::setattr(net, member, kSelf.call("make_module", kSelf.call("get_pretrained_mvn_attr", net, member)));
    }
  }
}

py::object refresh_mvn(py::object net, py::object depth, py::object name_so_far, py::object converted_list) {
  return as_python_errors([&]() -> py::object {
    auto on_chain = ancestors.enter(net);
    if (setting_flag(kSelf, "extra_verbose")) {
      say(percent("BR calling convert on %s depth %d", py::make_tuple(net, depth)));
      say(percent("BR calling convert on %s: %s, depth %d",
                  py::make_tuple(name_so_far, py::type::handle_of(net).attr("__name__"), depth)));
    }
    if (Py_TYPE(net.ptr()) == reinterpret_cast<PyTypeObject*>(kSelf.attr("ModuleType").ptr())) {
      if (setting_flag(kSelf, "extra_verbose")) {
        say(kDuplicate);
      }
      return net;
    }
    py::list all_members = walk::member_names(net);
    if (walk::is_container(net, true)) {
      if (PyList_Check(net.ptr())) {
        walk_items(net, depth, name_so_far, converted_list);
      } else {
        walk_children(net, depth, name_so_far, converted_list);
      }
    } else if (contains(setting(kSelf, "modules_to_track"), py::type::handle_of(net))) {
      return net;
    } else {
      walk_members(net, all_members, depth, name_so_far, converted_list);
    }
    if (is_block(net)) {
      net = kSelf.call("make_module", net);
    }
    return net;
  });
}

py::object refresh_net(py::object pretrained_dendrite) {
  return as_python_errors([&] { return kSelf.call("refresh_mvn", pretrained_dendrite, 0, "", py::list()); });
}

}  // namespace tvx::refresh

PYBIND11_MODULE(block_refresh, m) {
  m.attr("GMV") = py::module_::import("morvane.globals_morvane");
  m.attr("load_file") = py::module_::import("safetensors.torch").attr("load_file");
  m.attr("deepcopy") = py::module_::import("copy").attr("deepcopy");
  m.attr("nn") = py::module_::import("torch.nn");
  m.attr("torch") = py::module_::import("torch");
  m.attr("pdb") = py::module_::import("pdb");
  m.attr("Thread") = py::module_::import("threading").attr("Thread");
  m.attr("doing_threading") = py::bool_(false);
  m.attr("loaded_full_print") = py::bool_(false);
  py::object runtime_class = tvx::runtime::define(m);

  using namespace tvx::refresh;
  m.def("get_pretrained_mvn_attr", &get_pretrained_mvn_attr, py::arg("pretrained_dendrite"), py::arg("member"));
  m.def("get_pretrained_mvn_var", &get_pretrained_mvn_var, py::arg("pretrained_dendrite"),
        py::arg("submodule_id"));
  m.attr("ModuleType") = runtime_class;
  m.def("make_module", &make_module, py::arg("module"));
  m.def("refresh_mvn", &refresh_mvn, py::arg("net"), py::arg("depth"), py::arg("name_so_far"),
        py::arg("converted_list"));
  m.def("refresh_net", &refresh_net, py::arg("pretrained_dendrite"));
}
