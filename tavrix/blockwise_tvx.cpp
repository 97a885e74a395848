// Network compaction, first stage: host neuron modules become compact blocks.
//
// A block (`MVNLayer`) holds a neuron module's dendrite layers and main layer,
// their processors, and the weights between the layers packed into one dense
// tensor. The compaction walk puts a block in place of every module whose type
// is exactly the host's neuron module.

#include <ATen/Dispatch.h>
#include <ATen/OpMathType.h>
#include <torch/extension.h>
#include <torch/csrc/utils/tensor_numpy.h>

#include "cascade.h"
#include "console.h"
#include "errors.h"
#include "host.h"
#include "late_binding.h"
#include "module_class.h"
#include "pyargs.h"
#include "walk.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;

namespace tvx::block {

constexpr ModuleRef kSelf{"tavrix.blockwise_tvx"};

// ---------------------------------------------------------------------------
// Marks of origin. They are fixed: every block carries the same ones, and no
// computation reads them.

constexpr char kOriginText[] = "Compacted by tavrix from grown layers.";
// The layer mark is the origin text without its last five characters and then
// these letters: "... from grown layer".
constexpr char kLayerLetters[] = "yer";
constexpr int kMarkOffset = 3;

// Packed two codes per number into the first filler values of the skip weights.
constexpr char kMarkerText[] =
    "tavrix compact block: the weights between its layers are packed in one tensor, and these filler values "
    "carry its mark.";
constexpr size_t kMarkerCodes = sizeof(kMarkerText) - 1;
static_assert(kMarkerCodes == 118, "the marker is 118 codes, two per number");
constexpr int64_t kMarkerNumbers = kMarkerCodes / 2;

std::string layer_mark_text() {
  const std::string origin(kOriginText);
  return origin.substr(0, origin.size() - 5) + kLayerLetters;
}

// Marker number m reads 0.00AAABBB: code 2m at the third to fifth decimals and
// code 2m+1 at the sixth to eighth, below the hundredths a filler value keeps.
// The division rounds the exact decimal once, as parsing its text would.
double marker_number(int64_t m) {
  const auto first = static_cast<unsigned char>(kMarkerText[2 * m]);
  const auto second = static_cast<unsigned char>(kMarkerText[2 * m + 1]);
  return static_cast<double>(first * 1000 + second) / 1e8;
}

// `UMV.string_to_tensor(text) + n`.
py::object mark(const std::string& text) {
  py::object tensor = kSelf.attr("UMV").attr(interned("string_to_tensor"))(py::str(text));
  PyObject* sum = PyNumber_Add(tensor.ptr(), py::int_(kMarkOffset).ptr());
  if (sum == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(sum);
}

// ---------------------------------------------------------------------------
// Packing of the skip list.

// One entry of the skip list, read as rows of scalars: `rows` rows of `length`
// scalars each (an entry of no rows has length 0).
struct SkipEntry {
  at::Tensor tensor;
  int64_t rows = 0;
  int64_t length = 0;

  bool has_elements() const { return rows > 0 && length > 0; }
};

// Reading an entry fails where reading its rows' lengths and their elements'
// values one by one would, with the same errors.
SkipEntry read_entry(py::handle obj) {
  SkipEntry entry;
  entry.tensor = as_tensor(obj).detach();
  const at::Tensor& t = entry.tensor;
  if (t.dim() == 0) {
    throw py::type_error("len() of a 0-d tensor");
  }
  entry.rows = t.size(0);
  if (entry.rows == 0) {
    return entry;
  }
  if (t.dim() < 2) {
    throw py::type_error("len() of a 0-d tensor");
  }
  entry.length = t.size(1);
  if (entry.length == 0) {
    return entry;
  }
  int64_t scalars = 1;
  for (int64_t axis = 2; axis < t.dim(); ++axis) {
    scalars *= t.size(axis);
  }
  TORCH_CHECK(scalars == 1, "a Tensor with ", scalars, " elements cannot be converted to Scalar");
  if (t.is_complex()) {
    throw py::type_error("skip weights must be real numbers, got a complex tensor");
  }
  return entry;
}

// Python's `round(x, 2)`: the nearest hundredth, ties to even on the exact
// binary value, as a correctly rounded decimal read back.
double round_to_hundredths(double x) {
  // Beyond 1e16 every double is a whole number already.
  if (!std::isfinite(x) || std::fabs(x) >= 1e16) {
    return x;
  }
  char text[48];
  std::snprintf(text, sizeof(text), "%.2f", x);
  return std::strtod(text, nullptr);
}

// The first filler values, in index order, get the marker numbers: each value
// is rounded to hundredths, then the number is added with the value's sign (a
// zero counts as positive). The arithmetic is the tensor library's for an
// element of `fill`'s type plus a Python float: the float is first taken to the
// element's type, the sum formed in the type's own arithmetic.
void mark_filler(at::Tensor& fill) {
  const int64_t count = std::min<int64_t>(kMarkerNumbers, fill.numel());
  AT_DISPATCH_FLOATING_TYPES_AND2(at::kHalf, at::kBFloat16, fill.scalar_type(), "mark_filler", [&] {
    using opmath_t = at::opmath_type<scalar_t>;
    scalar_t* data = fill.data_ptr<scalar_t>();
    for (int64_t m = 0; m < count; ++m) {
      const auto rounded = static_cast<scalar_t>(round_to_hundredths(static_cast<double>(data[m])));
      const double sign = rounded < scalar_t(0) ? -1.0 : 1.0;
      const auto number = static_cast<scalar_t>(marker_number(m) * sign);
      data[m] = static_cast<scalar_t>(static_cast<opmath_t>(rounded) + static_cast<opmath_t>(number));
    }
  });
}

struct Packed {
  py::object tensor;  // (T, T, S), the default floating type on the default device
  int64_t entries = 0;
};

// The packed weights' type: the default floating type, unless that is wider
// than the host's weights (a network converted to float16 or bfloat16, or a
// float32 network under a float64 default). Packed wider, they would widen
// every block output, and the next layer of that network would refuse it; the
// host's own type is then taken. Entries before `host_from` are the block's
// own placeholder, whose type says nothing of the network's.
std::optional<at::ScalarType> narrower_host_type(const std::vector<SkipEntry>& entries, size_t host_from) {
  std::optional<at::ScalarType> common;
  for (size_t i = host_from; i < entries.size(); ++i) {
    const at::ScalarType type = entries[i].tensor.scalar_type();
    common = common ? at::promote_types(*common, type) : type;
  }
  if (common && at::isFloatingType(*common) &&
      at::promote_types(c10::get_default_dtype_as_scalartype(), *common) != *common) {
    return common;
  }
  return std::nullopt;
}

// Packs the skip list: packed[i][j] is row j of entry i, zero-padded to S, or,
// where entry i has no row j, filler drawn from NumPy's global generator with
// the mean and spread of every scalar of the list.
Packed pack(py::handle skip_list, size_t host_from) {
  at::NoGradGuard no_grad;
  const int64_t entries = static_cast<int64_t>(py::len(skip_list));
  std::vector<SkipEntry> entry;
  entry.reserve(entries);
  for (int64_t i = 0; i < entries; ++i) {
    entry.push_back(read_entry(skip_list[py::int_(i)]));
  }

  // The statistics are those of every element's Python value, a double; each
  // entry comes to the CPU as doubles on its own, since the entries may lie on
  // different devices (the CPU placeholder beside GPU weights).
  const auto as_values = at::TensorOptions().device(at::kCPU).dtype(at::kDouble);
  int64_t width = 1;
  std::vector<at::Tensor> scalars;
  for (const SkipEntry& e : entry) {
    if (e.has_elements()) {
      width = std::max(width, e.length);
      scalars.push_back(e.tensor.to(as_values).reshape(-1));
    }
  }
  // With no scalar at all there is nothing to take a spread from: filler is
  // then exactly zero before the marker goes in.
  py::object mean = py::float_(0.0);
  py::object spread = py::float_(0.0);
  if (!scalars.empty()) {
    const at::Tensor values = at::cat(scalars);
    py::object array = py::reinterpret_steal<py::object>(torch::utils::tensor_to_numpy(values));
    mean = array.attr("mean")();
    spread = array.attr("std")();
  }

  Packed result;
  result.entries = entries;
  py::object zeros = kSelf.attr("torch").attr(interned("zeros"));
  const py::tuple size = py::make_tuple(entries, entries, width);
  if (const std::optional<at::ScalarType> type = narrower_host_type(entry, host_from)) {
    result.tensor = zeros(size, py::arg("dtype") = *type);
  } else {
    result.tensor = zeros(size);
  }
  at::Tensor packed = as_tensor(result.tensor);

  int64_t fillers = 0;
  for (const SkipEntry& e : entry) {
    fillers += (entries - std::min(e.rows, entries)) * width;
  }
  at::Tensor fill;
  if (fillers > 0) {
    py::object draws = kSelf.attr("np").attr("random").attr("normal")(mean, spread, fillers);
    fill = torch::utils::tensor_from_numpy(draws.ptr())
               .reshape({fillers})
               .to(packed.options().device(at::kCPU), /*non_blocking=*/false, /*copy=*/true);
    mark_filler(fill);
  }

  int64_t drawn = 0;
  for (int64_t i = 0; i < entries; ++i) {
    const SkipEntry& e = entry[i];
    const int64_t rows = std::min(e.rows, entries);
    at::Tensor target = packed.select(0, i);
    if (rows > 0 && e.length > 0) {
      target.narrow(0, 0, rows).narrow(1, 0, e.length).copy_(e.tensor.narrow(0, 0, rows).reshape({rows, e.length}));
    }
    if (rows < entries) {
      const int64_t absent = entries - rows;
      target.narrow(0, rows, absent).copy_(fill.narrow(0, drawn, absent * width).view({absent, width}));
      drawn += absent * width;
    }
  }
  return result;
}

// ---------------------------------------------------------------------------
// The block class.

// The class as defined at import, for `super()`; a later rebinding of the
// module attribute does not change it, as a method's `__class__` would not.
PyObject* layer_class = nullptr;

py::object parameter(const at::Tensor& tensor) { return kSelf.attr("nn").attr(interned("Parameter"))(tensor); }

void init(py::object self, py::object layer_array, py::object processor_array, py::object dendrites_to_top,
          py::object dendrites_to_dendrites, py::object node_index, py::object num_cycles, py::object view_tuple) {
  as_python_errors([&] {
    py::module_::import("builtins").attr("super")(py::handle(layer_class), self).attr("__init__")();
    py::setattr(self, "layer_array", layer_array);
    self.attr("register_buffer")("module_id", mark(kOriginText));
    self.attr("register_buffer")("num_cycles", num_cycles);
    self.attr("register_buffer")("view_tuple", kSelf.attr("torch").attr(interned("tensor"))(view_tuple));
    const std::string layer_text = layer_mark_text();
    for (py::handle layer : layer_array) {
      layer.attr("register_buffer")("module_id", mark(layer_text));
    }
    py::setattr(self, "processor_array", processor_array);

    py::object parameter_list = kSelf.attr("nn").attr(interned("ParameterList"));
    if (truthy(dendrites_to_dendrites)) {
      py::setattr(self, "skip_weights", dendrites_to_dendrites);
    } else {
      py::list placeholder;
      placeholder.append(kSelf.attr("torch").attr(interned("zeros"))(1, 1, 1));
      py::setattr(self, "skip_weights", parameter_list(placeholder));
    }
    if (truthy(dendrites_to_top)) {
      py::object last = dendrites_to_top[py::int_(py::len(dendrites_to_top) - 1)];
      self.attr("skip_weights").attr("append")(last);
    } else {
      py::setattr(self, "skip_weights", parameter_list());
    }

    py::object skip_list = self.attr("skip_weights");
    const Packed packed = pack(skip_list, truthy(dendrites_to_dendrites) ? 0 : 1);
    py::setattr(self, "original", skip_list);
    py::setattr(self, "skip_weights", parameter(as_tensor(packed.tensor).detach()));
    if (packed.entries >= 2) {
      at::NoGradGuard no_grad;
      py::setattr(self, "skip_weights", parameter(as_tensor(self.attr("skip_weights")).slice(0, 1).contiguous()));
    }
    py::setattr(self, "node_index", node_index);
    py::setattr(self, "internal_nonlinearity", setting(kSelf, "mvn_forward_function"));
  });
}

// Runs every layer on the block's inputs, then combines the outputs in cascade
// order: node k receives the stored values of the nodes before it, weighted
// per neuron; dendrite nodes are activated, the main node is not. The main
// layer is treated as the runtime module treats it (its own `forward`, its
// processor's `pre` on the raw output and `post` on the combined one), so a
// block and its runtime module compute the same output.
py::object forward(py::object self, py::args args, py::kwargs kwargs) {
  return as_python_errors([&]() -> py::object {
    py::object layer_array = self.attr("layer_array");
    py::object processor_array = self.attr("processor_array");
    const size_t layers = py::len(layer_array);

    std::vector<py::object> output;
    output.reserve(layers);
    for (size_t c = 0; c < layers; ++c) {
      py::object layer = layer_array[py::int_(c)];
      py::object processor = processor_array[py::int_(c)];
      if (c + 1 < layers) {
        if (processor.is_none()) {
          output.push_back(call_unpacked(layer, args, kwargs));
        } else {
          std::vector<py::object> inputs = unpack(call_unpacked(processor.attr("pre"), args, kwargs), 2);
          output.push_back(call_unpacked(layer, inputs[0], inputs[1]));
        }
      } else {
        py::object out = call_unpacked(layer.attr("forward"), args, kwargs);
        output.push_back(processor.is_none() ? out : processor.attr("pre")(out));
      }
    }
    if (layers == 0) {
      throw py::index_error("list index out of range");
    }

    at::Tensor weights;
    py::object nonlinearity;
    if (layers > 1) {
      weights = as_tensor(self.attr("skip_weights"));
      nonlinearity = self.attr("internal_nonlinearity");
    }
    cascade::Shape shape([&] { return self.attr("view_tuple"); });
    std::vector<py::object> stored;
    stored.reserve(layers);
    for (size_t k = 0; k < layers; ++k) {
      py::object value = output[k];
      if (layers > 1) {
        if (k > 0) {
          value = py::cast(cascade::add_weighted(value, weights, static_cast<int64_t>(k),
                                                 static_cast<int64_t>(k), shape,
                                                 [&](int64_t j) { return stored[j]; }));
        }
        if (k + 1 < layers) {
          value = nonlinearity(value);
        }
      }
      py::object processor = processor_array[py::int_(k)];
      stored.push_back(processor.is_none() ? value : processor.attr("post")(value));
    }
    return stored.back();
  });
}

}  // namespace tvx::block

// ---------------------------------------------------------------------------
// Conversion of one neuron module and the compaction walk.

namespace tvx::compaction {

using block::kSelf;

// The objects from the root down to the module being walked.
thread_local walk::Ancestors ancestors;

void unWrap_params(py::object model) {
  as_python_errors([&] {
    const py::str marker("wrapped");
    for (py::handle param : model.attr("parameters")()) {
      if (contains(param.attr("__dir__")(), marker)) {
        py::delattr(param, marker);
      }
    }
  });
}

// `processor.pre = processor.<pre>; processor.post = processor.<post>`.
void rebind(py::handle processor, const char* pre, const char* post) {
  py::setattr(processor, "pre", processor.attr(pre));
  py::setattr(processor, "post", processor.attr(post));
}

py::object convert_to_mvn_layer_block(py::object pretrained_dendrite) {
  return as_python_errors([&] {
    kSelf.call("unWrap_params", pretrained_dendrite);
    auto dendrite_module = [&] { return pretrained_dendrite.attr("dendrite_module"); };
    py::list layer_array;
    py::list processor_array;
    const size_t layers = py::len(dendrite_module().attr("layers"));
    for (size_t layer_id = 0; layer_id < layers; ++layer_id) {
      const py::int_ index(layer_id);
      layer_array.append(dendrite_module().attr("layers")[index]);
      if (equals(dendrite_module().attr("processors"), py::list())) {
        processor_array.append(py::none());
        continue;
      }
      py::object processor = dendrite_module().attr("processors")[index];
      if (!processor.is_none()) {
        rebind(processor, "pre_d", "post_d");
      }
      processor_array.append(processor);
    }
    layer_array.append(pretrained_dendrite.attr("main_module"));
    py::object processor = pretrained_dendrite.attr("processor");
    if (!processor.is_none()) {
      rebind(processor, "post_n1", "post_n2");
    }
    processor_array.append(processor);

    auto first_values = [&] { return dendrite_module().attr("dendrite_values")[py::int_(0)]; };
    const size_t axes = py::len(first_values().attr("this_output_dimensions"));
    py::list view_tuple;
    for (size_t dim = 0; dim < axes; ++dim) {
      view_tuple.append(equals(py::int_(dim), first_values().attr("this_node_index")) ? -1 : 1);
    }

    py::object layer_sequence = kSelf.attr("nn").attr(interned("Sequential"))(*layer_array);
    return kSelf.attr("MVNLayer")(layer_sequence, processor_array, pretrained_dendrite.attr("dendrites_to_top"),
                                  dendrite_module().attr("dendrites_to_dendrites"),
                                  pretrained_dendrite.attr("this_node_index"), dendrite_module().attr("num_cycles"),
                                  view_tuple);
  });
}

py::object get_pretrained_mvn_attr(py::object pretrained_dendrite, py::object member) {
  return as_python_errors([&] { return walk::member_unless_none(pretrained_dendrite, member); });
}

py::object get_pretrained_mvn_var(py::object pretrained_dendrite, py::object submodule_id) {
  return as_python_errors([&]() -> py::object {
    if (pretrained_dendrite.is_none()) {
      return py::none();
    }
    return pretrained_dendrite[submodule_id];
  });
}

bool extra_verbose() { return setting_flag(kSelf, "extra_verbose"); }

bool is_neuron_module(py::handle obj) {
  return reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())) == kSelf.attr("MV").attr("MVNNeuronModule").ptr();
}

// `converted_list += [path]`.
py::object recorded(py::object converted_list, py::handle path) {
  py::list item;
  item.append(path);
  PyObject* grown = PyNumber_InPlaceAdd(converted_list.ptr(), item.ptr());
  if (grown == nullptr) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(grown);
}

void self_pointer_line(py::handle path) {
  if (extra_verbose()) {
    say(percent("%s is a self pointer so skipping", path));
  }
}

void walk_container(py::object net, py::object depth, py::object name_so_far, py::object converted_list) {
  for (const auto& pair : walk::named_children(net)) {
    const py::object& submodule_id = pair.first;
    auto child = [&] { return net.attr("get_submodule")(submodule_id); };
    if (is_neuron_module(child())) {
      if (extra_verbose()) {
        say(percent("Seq sub is MVN so optimizing: %s", name_so_far) + py::str("[") + py::str(submodule_id) +
            py::str("]"));
      }
      py::setattr(net, submodule_id, kSelf.call("convert_to_mvn_layer_block", child()));
      continue;
    }
    const py::str path = walk::child_path(name_so_far, submodule_id);
    if (ancestors.passes_over(net, child())) {
      self_pointer_line(path);
      continue;
    }
    converted_list = recorded(converted_list, path);
    py::setattr(net, submodule_id,
                kSelf.call("optimize_module", child(), walk::deeper(depth), path, converted_list));
  }
}

void walk_members(py::object net, py::list all_members, py::object depth, py::object name_so_far,
                  py::object converted_list) {
  for (py::handle member : all_members) {
    if (!walk::probe(net, member)) {
      continue;
    }
    const py::str sub_name = walk::member_path(name_so_far, member);
    if (contains(setting(kSelf, "module_names_to_not_save"), sub_name) || contains(converted_list, sub_name)) {
      if (extra_verbose()) {
        say(percent("Skipping %s during save", sub_name));
      }
      continue;
    }
    py::object value = walk::member_value(net, member);
    if (is_neuron_module(value)) {
      if (extra_verbose()) {
        say(percent("Sub is in conversion list so initiating optimization for: %s", name_so_far) + py::str(".") +
            py::str(member));
      }
      py::setattr(net, member, kSelf.call("convert_to_mvn_layer_block", py::getattr(net, member)));
    } else if (walk::is_module(value)) {
      if (ancestors.passes_over(net, py::getattr(net, member))) {
        self_pointer_line(sub_name);
        continue;
      }
      converted_list = recorded(converted_list, sub_name);
      py::setattr(net, member, kSelf.call("optimize_module", py::getattr(net, member), walk::deeper(depth), sub_name,
                                          converted_list));
    }
  }
}

py::object optimize_module(py::object net, py::object depth, py::object name_so_far, py::object converted_list) {
  return as_python_errors([&] {
    auto level = ancestors.enter(net);
    py::list all_members = walk::member_names(net);
    if (walk::is_container(net, /*lists=*/false)) {
      walk_container(net, depth, name_so_far, converted_list);
    } else {
      walk_members(net, all_members, depth, name_so_far, converted_list);
    }
    return net;
  });
}

py::object blockwise_network(py::object net) {
  return as_python_errors([&] { return kSelf.call("optimize_module", net, 0, py::str(""), py::list()); });
}

}  // namespace tvx::compaction

PYBIND11_MODULE(blockwise_tvx, m) {
  m.attr("GMV") = py::module_::import("morvane.globals_morvane");
  m.attr("MV") = py::module_::import("morvane.modules_morvane");
  m.attr("UMV") = py::module_::import("morvane.utils_morvane");
  m.attr("nn") = py::module_::import("torch.nn");
  m.attr("torch") = py::module_::import("torch");
  m.attr("np") = py::module_::import("numpy");

  py::object block_class = tvx::define_class(m, "MVNLayer", m.attr("nn").attr("Module"));
  tvx::block::layer_class = py::object(block_class).release().ptr();
  tvx::define_method(block_class, "__init__", &tvx::block::init, py::arg("layer_array"), py::arg("processor_array"),
                     py::arg("dendrites_to_top"), py::arg("dendrites_to_dendrites"), py::arg("node_index"),
                     py::arg("num_cycles"), py::arg("view_tuple"));
  tvx::define_method(block_class, "forward", &tvx::block::forward);

  using namespace tvx::compaction;
  m.def("unWrap_params", &unWrap_params, py::arg("model"));
  m.def("convert_to_mvn_layer_block", &convert_to_mvn_layer_block, py::arg("pretrained_dendrite"));
  m.def("get_pretrained_mvn_attr", &get_pretrained_mvn_attr, py::arg("pretrained_dendrite"), py::arg("member"));
  m.def("get_pretrained_mvn_var", &get_pretrained_mvn_var, py::arg("pretrained_dendrite"), py::arg("submodule_id"));
  m.def("optimize_module", &optimize_module, py::arg("net"), py::arg("depth"), py::arg("name_so_far"),
        py::arg("converted_list"));
  m.def("blockwise_network", &blockwise_network, py::arg("net"));
}
