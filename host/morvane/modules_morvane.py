"""Neuron modules, dendrite modules, per-candidate value trackers, and network wrapping.

Engine hooks (`tavrix.modules_tvx`), each looked up by name at the call:
- value-tracker schema: `update_dendrite_tensor_values`, `update_dendrite_single_values`,
  `update_value_tracker_arrays`, followed by the engine's `_variant_tensor_values` and
  `_variant_single_values`; the lists are cached here and rebuilt once a cache is None.
- `convert_network`: no hook; it only replaces layers and records them on the tracker.
- `setup_dendrite_training`: `set_neuron_parameters`, `set_dendrite_parameters`,
  `set_candidate_parameters`, `create_extra_tensors`, then `init_candidates` per candidate.
- forward: in mode "p" the dendrite module calls `forward_candidates` and the neuron module
  `apply_live_candidate_to_output`; mode "n" calls no hook. A gradient hook on the neuron
  output calls `filter_backward_vx`.
- switch n to p: `set_module_p_vx`, `set_vx_mode`, `load_tagger_values`, `reinitialize_for_vx`
  per value tracker. Switch p to n: the best snapshot becomes a dendrite (tagging hooks and
  `init_candidates` for the fresh candidates), then `set_module_n_vx` and `set_vx_mode`.

Weight layout, per neuron module with n dendrites: `dendrites_to_top[-1]` holds one row per
dendrite (its weight into each neuron); `dendrites_to_dendrites[k + 1]` holds the incoming
weights of dendrite k from dendrites 0..k-1, and entry 0 stands for the inputs, which take
none. Each dendrite's output is activated; the neuron output is not.
"""

import copy

import torch
from torch import nn

from morvane import globals_morvane as GMV


def _engine():
    from tavrix import modules_tvx

    return modules_tvx


# The host's own value-tracker fields, before the engine extends them.
DENDRITE_TENSOR_VALUES = []
DENDRITE_SINGLE_VALUES = ["initialized"]
VALUE_TRACKER_ARRAYS = ["dendrite_outs"]

# Full schema lists (with duplicates, as the hooks return them) and the fields
# actually created (each name once). None means: build again.
_cached_dendrite_tensor_values = None
_cached_dendrite_tensor_vx_state = None
_cached_dendrite_single_values = None
_cached_dendrite_single_vx_state = None


def get_DENDRITE_SINGLE_VALUES():
    return list(DENDRITE_SINGLE_VALUES)


def dendrite_tensor_values():
    global _cached_dendrite_tensor_values
    if _cached_dendrite_tensor_values is None:
        engine = _engine()
        extended = engine.update_dendrite_tensor_values(list(DENDRITE_TENSOR_VALUES))
        _cached_dendrite_tensor_values = extended + list(engine._variant_tensor_values)
    return _cached_dendrite_tensor_values


def dendrite_single_values():
    global _cached_dendrite_single_values
    if _cached_dendrite_single_values is None:
        engine = _engine()
        # With `doing_thing` on at its import the engine lists two extra fields after ours.
        base = getattr(engine, "DENDRITE_SINGLE_VALUES", DENDRITE_SINGLE_VALUES)
        extended = engine.update_dendrite_single_values(list(base))
        _cached_dendrite_single_values = extended + list(engine._variant_single_values)
    return _cached_dendrite_single_values


def dendrite_tensor_vx_state():
    global _cached_dendrite_tensor_vx_state
    if _cached_dendrite_tensor_vx_state is None:
        _cached_dendrite_tensor_vx_state = list(dict.fromkeys(dendrite_tensor_values()))
    return _cached_dendrite_tensor_vx_state


def dendrite_single_vx_state():
    global _cached_dendrite_single_vx_state
    if _cached_dendrite_single_vx_state is None:
        _cached_dendrite_single_vx_state = list(dict.fromkeys(dendrite_single_values()))
    return _cached_dendrite_single_vx_state


def value_tracker_arrays():
    return list(dict.fromkeys(_engine().update_value_tracker_arrays(list(VALUE_TRACKER_ARRAYS))))


def get_DENDRITE_REINIT_VALUES():
    """Fields reset when a new dendrite phase starts: every tracked value."""
    return dendrite_tensor_vx_state() + dendrite_single_vx_state()


def device_queues():
    """One FIFO per device index: 0 for the CPU, else the CUDA device's own index."""
    return [[] for _ in range(max(1, torch.cuda.device_count()))]


def output_dimensions(rank, node_index, out_channels):
    """Every axis but the neuron axis is reduced, so per-neuron statistics have shape [C]."""
    return [out_channels if axis == node_index else -1 for axis in range(rank)]


class MVNModuleConfig:
    """Per-neuron-module configuration."""

    def __init__(self, learn_dendrites_live, device, d_type):
        self._learn_dendrites_live = learn_dendrites_live
        self._device = device
        self._d_type = d_type

    def get_learn_dendrites_live(self):
        return self._learn_dendrites_live

    def set_learn_dendrites_live(self, value):
        self._learn_dendrites_live = value

    def get_device(self):
        return self._device

    def set_device(self, device):
        self._device = device

    def get_d_type(self):
        return self._d_type

    def set_d_type(self, d_type):
        self._d_type = d_type


class DendriteValueTracker(nn.Module):
    """Per-candidate record: schema fields as buffers, per-device queues, layout of the output."""

    def __init__(self, layer_name, out_channels, node_index, rank, config):
        super().__init__()
        self.layer_name = layer_name
        self.out_channels = out_channels
        self.set_layout(node_index, rank)
        self.register_buffer("dendrite_storage_shape", torch.tensor([out_channels]))
        like = {"device": config.get_device(), "dtype": config.get_d_type()}
        for name in dendrite_tensor_vx_state():
            self.register_buffer(name, torch.zeros(out_channels, **like))
        for name in dendrite_single_vx_state():
            self.register_buffer(name, torch.zeros(1, **like))
        self._array_names = value_tracker_arrays()
        for name in self._array_names:
            setattr(self, name, device_queues())

    def set_layout(self, node_index, rank):
        self.this_node_index = node_index
        self.this_output_dimensions = output_dimensions(rank, node_index, self.out_channels)

    def start_epoch(self):
        """Clear the per-epoch marks and keep the best score the epoch starts from."""
        with torch.no_grad():
            self.best_score_improved_this_epoch.zero_()
            self.nodes_best_improved_this_epoch.zero_()
            self.nodes_improved_any.zero_()
            self.epoch_start_best_score.copy_(self.best_score)

    def clear_queues(self):
        for name in self._array_names:
            for queue in getattr(self, name):
                queue.clear()

    def queued_entries(self):
        """Outputs and errors still queued, over every device."""
        return sum(len(queue) for name in self._array_names for queue in getattr(self, name))

    def __deepcopy__(self, memo):
        # Queued outputs hold autograd graphs, which cannot be deep-copied.
        clone = type(self).__new__(type(self))
        memo[id(self)] = clone
        arrays = self.__dict__["_array_names"]
        for key, value in self.__dict__.items():
            clone.__dict__[key] = device_queues() if key in arrays else copy.deepcopy(value, memo)
        return clone


def _fresh_copy(layer):
    fresh = copy.deepcopy(layer)
    if hasattr(fresh, "reset_parameters"):
        fresh.reset_parameters()
    return fresh


class MVNDendriteModule(nn.Module):
    """Existing dendrites of one neuron module and the candidates for the next one."""

    def __init__(self, main_module, name, out_channels, node_index, rank, config):
        super().__init__()
        self.mode = "n"
        self.name = name
        self.out_channels = out_channels
        self.module_config = config
        self.num_dendrites = 0
        self.register_buffer("num_cycles", torch.tensor(0))
        self.layers = nn.ModuleList()
        self.processors = []
        self.dendrites_to_dendrites = nn.ParameterList()
        count = GMV.mc.get_global_candidates()
        self.candidate_module = nn.ModuleList(_fresh_copy(main_module) for _ in range(count))
        self.candidate_processors = []
        # The hooks receive a plain list; the ModuleList carries the trackers through
        # device moves and state dictionaries.
        self.value_trackers = nn.ModuleList(
            DendriteValueTracker(name, out_channels, node_index, rank, config) for _ in range(count)
        )
        self.dendrite_values = list(self.value_trackers)
        self.new_candidates()

    def new_candidates(self):
        """Fresh candidate weights, incoming weights from every dendrite, no snapshots."""
        for candidate in self.candidate_module:
            if hasattr(candidate, "reset_parameters"):
                candidate.reset_parameters()
        like = {"device": self.module_config.get_device(), "dtype": self.module_config.get_d_type()}
        shape = (self.num_dendrites, self.out_channels)
        count = len(self.candidate_module)
        self.dendrites_to_candidates = nn.ParameterList(torch.zeros(shape, **like) for _ in range(count))
        self.best_dendrites_to_candidates_saved = [torch.zeros(shape, **like) for _ in range(count)]
        self.best_candidate_module = [None] * count

    def setup_candidates(self):
        engine = _engine()
        engine.set_candidate_parameters(self.candidate_module)
        engine.set_candidate_parameters(self.dendrites_to_candidates)
        for j in range(len(self.candidate_module)):
            engine.init_candidates(self, j)

    def load_tagger_values(self):
        """Tagger values belong to recurrent hosts; this host keeps none."""

    def best_candidate_index(self):
        """The snapshotted candidate with the highest mean best score, or None."""
        taken = [m for m, snapshot in enumerate(self.best_candidate_module) if snapshot is not None]
        if not taken:
            return None
        return max(taken, key=lambda m: self.dendrite_values[m].best_score.mean().item())

    def forward(self, view_tuple, *args, **kwargs):
        """Activated outputs of the existing dendrites, and in mode "p" the candidates' outputs."""
        activation = GMV.mc.get_mvn_forward_function()
        outs = []
        for k, layer in enumerate(self.layers):
            processor = self.processors[k] if self.processors else None
            layer_args, layer_kwargs = args, kwargs
            if processor is not None:
                layer_args, layer_kwargs = processor.pre_d(*args, **kwargs)
            out = layer(*layer_args, **layer_kwargs)
            if processor is not None:
                out = processor.post_d(out)
            incoming = self.dendrites_to_dendrites[k + 1]
            for j in range(k):
                out = out + incoming[j].view(view_tuple) * outs[j]
            outs.append(activation(out))
        candidate_outs = {}
        if self.mode == "p":
            # The engine cuts the list it is given in place; ours stays attached.
            _, candidate_outs, _ = _engine().forward_candidates(self, view_tuple, list(outs), *args, **kwargs)
        return outs, candidate_outs


def _out_channels(layer):
    return layer.out_channels if hasattr(layer, "out_channels") else layer.out_features


def _is_conv(layer):
    return isinstance(layer, nn.modules.conv._ConvNd)


class MVNNeuronModule(nn.Module):
    """A wrapped layer whose output also receives its dendrites' weighted outputs."""

    def __init__(self, main_module, name, processor=None):
        super().__init__()
        self.main_module = main_module
        self.name = name
        self.processor = processor
        self.debug_mvn_weights = False
        self.out_channels = _out_channels(main_module)
        reference = next(main_module.parameters(), None)
        self.module_config = MVNModuleConfig(
            GMV.mc.get_learn_dendrites_live(),
            reference.device if reference is not None else torch.device("cpu"),
            reference.dtype if reference is not None else torch.get_default_dtype(),
        )
        # Neurons sit on axis 1 of a convolution's output, on the last axis otherwise;
        # the rank is a guess until the first forward shows the real output.
        self._neuron_axis = 1 if _is_conv(main_module) else -1
        self._rank = len(main_module.kernel_size) + 2 if _is_conv(main_module) else 2
        node_index = self._neuron_axis % self._rank
        self.register_buffer("this_node_index", torch.tensor(node_index))
        self._view_tuple = [-1 if axis == node_index else 1 for axis in range(self._rank)]
        self.dendrites_to_top = nn.ParameterList()
        self.dendrite_module = MVNDendriteModule(
            main_module, name, self.out_channels, node_index, self._rank, self.module_config
        )
        for parameter in main_module.parameters():
            parameter.wrapped = True

    def _apply(self, fn, *args, **kwargs):
        # Tensors made later (live weights, new dendrites) follow .to(), .cuda(), .double().
        result = super()._apply(fn, *args, **kwargs)
        reference = next(self.main_module.parameters(), None)
        if reference is not None:
            self.module_config.set_device(reference.device)
            self.module_config.set_d_type(reference.dtype)
        return result

    def _match_layout(self, out):
        if out.dim() == self._rank:
            return
        self._rank = out.dim()
        node_index = self._neuron_axis % self._rank
        self.this_node_index = torch.tensor(node_index, device=self.this_node_index.device)
        self._view_tuple = [-1 if axis == node_index else 1 for axis in range(self._rank)]
        for values in self.dendrite_module.dendrite_values:
            values.set_layout(node_index, self._rank)

    def forward(self, *args, **kwargs):
        out = self.main_module(*args, **kwargs)
        if self.processor is not None:
            out = self.processor.post_n1(out)
        self._match_layout(out)
        view_tuple = self._view_tuple
        dendrite_outs, candidate_outs = self.dendrite_module(view_tuple, *args, **kwargs)
        if dendrite_outs:
            to_top = self.dendrites_to_top[-1]
            for j, dendrite_out in enumerate(dendrite_outs):
                out = out + to_top[j].view(view_tuple) * dendrite_out
        if self.dendrite_module.mode == "p":
            out = _engine().apply_live_candidate_to_output(self, out, candidate_outs)
        if out.requires_grad:
            values = self.dendrite_module.dendrite_values
            out.register_hook(lambda grad: _engine().filter_backward_vx(grad, values))
        if self.processor is not None:
            out = self.processor.post_n2(out)
        return out

    def setup_dendrite_training(self):
        engine = _engine()
        engine.set_neuron_parameters(self.dendrites_to_top)
        engine.set_dendrite_parameters(self.dendrite_module.layers)
        engine.set_dendrite_parameters(self.dendrite_module.dendrites_to_dendrites)
        engine.create_extra_tensors(self.dendrite_module)
        self.dendrite_module.setup_candidates()

    def set_mode_p(self):
        engine = _engine()
        dendrite_module = self.dendrite_module
        dendrite_module.mode = "p"
        engine.set_module_p_vx(self)
        engine.set_vx_mode(dendrite_module, "p")
        engine.load_tagger_values(self)
        for values in dendrite_module.dendrite_values:
            engine.reinitialize_for_vx(values)

    def set_mode_n(self):
        engine = _engine()
        self.dendrite_module.mode = "n"
        # Outputs the last steps of mode "p" left behind would keep their graphs alive.
        for values in self.dendrite_module.dendrite_values:
            values.clear_queues()
        engine.set_module_n_vx(self)
        engine.set_vx_mode(self.dendrite_module, "n")

    def add_dendrite_from_best_candidate(self):
        """Turn the best snapshot into a dendrite; False when no candidate was snapshotted."""
        dendrite_module = self.dendrite_module
        m = dendrite_module.best_candidate_index()
        if m is None:
            return False
        engine = _engine()
        like = {"device": self.module_config.get_device(), "dtype": self.module_config.get_d_type()}
        layer = copy.deepcopy(dendrite_module.best_candidate_module[m])
        dendrite_module.layers.append(layer)
        if dendrite_module.candidate_processors:
            dendrite_module.processors = dendrite_module.processors or [None] * dendrite_module.num_dendrites
            dendrite_module.processors.append(copy.deepcopy(dendrite_module.candidate_processors[m]))
        if not len(dendrite_module.dendrites_to_dendrites):
            dendrite_module.dendrites_to_dendrites.append(torch.zeros(0, self.out_channels, **like))
        dendrite_module.dendrites_to_dendrites.append(
            dendrite_module.best_dendrites_to_candidates_saved[m].detach().clone()
        )
        # A new dendrite enters with weight 0, so the network's function is unchanged.
        previous = self.dendrites_to_top[-1].detach() if len(self.dendrites_to_top) else None
        new_row = torch.zeros(1, self.out_channels, **like)
        self.dendrites_to_top.append(new_row if previous is None else torch.cat([previous, new_row]))
        dendrite_module.num_dendrites += 1
        dendrite_module.num_cycles += 1
        dendrite_module.new_candidates()
        engine.set_dendrite_parameters(layer)
        engine.set_dendrite_parameters(dendrite_module.dendrites_to_dendrites)
        engine.set_neuron_parameters(self.dendrites_to_top)
        dendrite_module.setup_candidates()
        return True


def _tracked(module, path):
    return type(module) in GMV.mc.get_modules_to_track() and path not in GMV.mc.get_module_ids_to_track()


def _convert_children(module, prefix):
    for child_name, child in list(module.named_children()):
        path = f"{prefix}.{child_name}" if prefix else child_name
        if isinstance(child, MVNNeuronModule):
            continue
        if _tracked(child, path):
            neuron_module = MVNNeuronModule(child, path)
            setattr(module, child_name, neuron_module)
            GMV.mvn_tracker.add_neuron_module(neuron_module)
        else:
            _convert_children(child, path)


def convert_network(model):
    """Replace every layer of a tracked type by an MVNNeuronModule; returns the model."""
    if _tracked(model, ""):
        model = MVNNeuronModule(model, type(model).__name__)
        GMV.mvn_tracker.add_neuron_module(model)
    else:
        _convert_children(model, "")
    model.tracker_string = repr(GMV.mvn_tracker.member_vars)
    return model


def setup_dendrite_training(model):
    """Tag every parameter with its role and set up each neuron module's candidates."""
    _engine().set_neuron_parameters(model)
    for module in model.modules():
        if isinstance(module, MVNNeuronModule):
            module.setup_dendrite_training()


def initialize_mvn(model):
    """Wrap a model and set it up for dendrite training; returns the (possibly new) root."""
    model = convert_network(model)
    setup_dendrite_training(model)
    return model
