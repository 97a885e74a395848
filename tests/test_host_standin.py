import copy
import importlib
import json
import os
import subprocess
import sys

import pytest
import torch
from safetensors import safe_open
from torch import nn

from morvane import globals_morvane as GMV
from morvane import modules_morvane as MMV
from morvane import utils_morvane as UMV
from tavrix import globals_tvx
from tavrix import modules_tvx as MVX

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

ENGINE_TENSOR_VALUES = MVX.update_dendrite_tensor_values([])
ENGINE_SINGLE_VALUES = MVX.update_dendrite_single_values([])
ENGINE_ARRAYS = MVX.update_value_tracker_arrays([])

HOST_DEFAULTS = {
    "verbose": False,
    "extra_verbose": False,
    "silent": False,
    "global_candidates": 1,
    "mvn_forward_function": torch.sigmoid,
    "module_names_to_not_save": [],
    "module_ids_to_track": [],
    "using_safe_tensors": True,
    "weight_tying_experimental": False,
}


class Net(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 4, 3)
        self.fc1 = nn.Linear(4 * 4 * 4, 8)
        self.act = nn.ReLU()
        self.head = nn.Sequential(nn.Linear(8, 5), nn.Tanh())

    def forward(self, x):
        x = self.act(self.conv(x)).flatten(1)
        return self.head(self.act(self.fc1(x)))


@pytest.fixture
def net():
    torch.manual_seed(0)
    return Net()


@pytest.mark.parametrize("name", list(globals_tvx._TYPES))
def test_config_serves_each_addon_setting_with_default_and_setter(name):
    default = getattr(globals_tvx, name)
    value = getattr(GMV.mc, f"get_{name}")()
    assert type(value) is type(default) and value == default
    changed = not default if isinstance(default, bool) else default + 1
    getattr(GMV.mc, f"set_{name}")(changed)
    assert getattr(GMV.mc, f"get_{name}")() == changed


@pytest.mark.parametrize("name, default", list(HOST_DEFAULTS.items()))
def test_config_serves_host_settings(name, default):
    assert getattr(GMV.mc, f"get_{name}")() == default
    getattr(GMV.mc, f"set_{name}")("changed")
    assert getattr(GMV.mc, f"get_{name}")() == "changed"


def test_config_constants_and_track_lists():
    assert nn.Linear in GMV.mc.get_modules_to_track() and nn.Conv2d in GMV.mc.get_modules_to_track()
    assert GMV.mvn_tracker.member_vars["switch_mode"] == GMV.mc.DOING_HISTORY
    GMV.mc.append_module_ids_to_track(["fc1"])
    GMV.mc.append_module_ids_to_track(["conv"])
    assert GMV.mc.get_module_ids_to_track() == ["fc1", "conv"]


def test_reset_gives_fresh_configuration_and_tracker():
    old_config, old_tracker = GMV.mc, GMV.mvn_tracker
    GMV.mc.set_verbose(True)
    GMV.mc.get_module_names_to_not_save().append(".skip")
    GMV.mvn_tracker.member_vars["mode"] = "p"
    GMV.reset()
    assert GMV.mc is not old_config and GMV.mvn_tracker is not old_tracker
    assert GMV.mc.get_verbose() is False
    assert GMV.mc.get_module_names_to_not_save() == []
    assert GMV.mvn_tracker.member_vars["mode"] == "n"


def test_tracker_record():
    tracker = GMV.mvn_tracker
    assert set(tracker.member_vars) >= {
        "mode", "step_status", "num_epochs_run", "epoch_last_improved", "switch_mode", "switch_epochs",
        "best_scores", "current_scores", "best_mean_scores", "best_mean_score_improved_this_epoch",
        "p_accuracies", "watch_weights",
    }
    assert tracker.member_vars["mode"] == "n"
    assert tracker.member_vars["watch_weights"] == []
    assert len(tracker.member_var_types["n_accuracies"]) > 0
    assert set(tracker.member_var_types) == set(tracker.member_vars)
    assert tracker.neuron_module_vector == [] and isinstance(tracker.save_name, str)


def test_convert_network_wraps_tracked_layers(net):
    wrapped = MMV.convert_network(net)
    assert wrapped is net
    neuron_modules = [net.conv, net.fc1, net.head[0]]
    assert all(type(module) is MMV.MVNNeuronModule for module in neuron_modules)
    assert isinstance(net.head[1], nn.Tanh)
    assert GMV.mvn_tracker.neuron_module_vector == neuron_modules
    assert GMV.mvn_tracker.member_vars["best_scores"] == [[], [], []]
    assert GMV.mvn_tracker.member_vars["current_scores"] == [[], [], []]
    assert [module.name for module in neuron_modules] == ["conv", "fc1", "head.0"]
    assert [module.out_channels for module in neuron_modules] == [4, 8, 5]
    assert all(parameter.wrapped for parameter in net.fc1.main_module.parameters())
    assert isinstance(net.tracker_string, str)


def test_module_ids_to_track_stay_plain_and_a_tracked_root_is_wrapped():
    GMV.mc.append_module_ids_to_track(["fc1"])
    net = MMV.convert_network(Net())
    assert type(net.fc1) is nn.Linear and type(net.conv) is MMV.MVNNeuronModule
    root = MMV.convert_network(nn.Linear(3, 2))
    assert type(root) is MMV.MVNNeuronModule and root in GMV.mvn_tracker.neuron_module_vector


def test_neuron_and_dendrite_module_attributes(net):
    MMV.convert_network(net)
    neuron = net.fc1
    assert neuron.processor is None and neuron.debug_mvn_weights is False
    assert int(neuron.this_node_index) == 1 and list(neuron.dendrites_to_top) == []
    config = neuron.module_config
    assert config.get_learn_dendrites_live() is False
    assert config.get_device() == torch.device("cpu") and config.get_d_type() == torch.float32
    dendrite_module = neuron.dendrite_module
    assert (dendrite_module.mode, dendrite_module.name, dendrite_module.out_channels) == ("n", "fc1", 8)
    assert dendrite_module.num_dendrites == 0 and int(dendrite_module.num_cycles) == 0
    assert list(dendrite_module.layers) == [] and dendrite_module.processors == []
    assert list(dendrite_module.dendrites_to_dendrites) == []
    assert len(dendrite_module.candidate_module) == 1
    assert type(dendrite_module.candidate_module[0]) is nn.Linear
    assert dendrite_module.candidate_processors == []
    assert dendrite_module.best_candidate_module == [None]
    assert [tuple(w.shape) for w in dendrite_module.dendrites_to_candidates] == [(0, 8)]
    assert [tuple(w.shape) for w in dendrite_module.best_dendrites_to_candidates_saved] == [(0, 8)]
    assert dendrite_module.load_tagger_values() is None


def test_value_trackers_follow_the_model_and_its_state(net):
    MMV.convert_network(net)
    dendrite_module = net.fc1.dendrite_module
    assert type(dendrite_module.dendrite_values) is list
    values = dendrite_module.dendrite_values[0]
    assert "fc1.dendrite_module.value_trackers.0.best_score" in net.state_dict()
    net.double()
    assert dendrite_module.dendrite_values[0] is values and values.best_score.dtype == torch.float64
    assert net.fc1.module_config.get_d_type() == torch.float64
    assert values.dendrite_storage_shape.tolist() == [8]


def test_candidates_per_global_setting():
    GMV.mc.set_global_candidates(3)
    neuron = MMV.convert_network(nn.Linear(4, 6))
    dendrite_module = neuron.dendrite_module
    assert len(dendrite_module.candidate_module) == len(dendrite_module.dendrite_values) == 3
    assert len(dendrite_module.dendrites_to_candidates) == len(dendrite_module.best_candidate_module) == 3
    weights = [candidate.weight for candidate in dendrite_module.candidate_module]
    assert not torch.equal(weights[0], weights[1])
    assert all(weight is not neuron.main_module.weight for weight in weights)


@pytest.mark.parametrize("layer_name, channels, node_index, rank", [("conv", 4, 1, 4), ("fc1", 8, 1, 2)])
def test_value_tracker_fields(net, layer_name, channels, node_index, rank):
    MMV.convert_network(net)
    values = getattr(net, layer_name).dendrite_module.dendrite_values[0]
    assert len(ENGINE_TENSOR_VALUES) == 15 and len(ENGINE_SINGLE_VALUES) == 4 and ENGINE_ARRAYS == ["current_parent_d"]
    for name in ENGINE_TENSOR_VALUES:
        tensor = getattr(values, name)
        assert tensor.shape == (channels,) and tensor.dtype == torch.float32 and not tensor.requires_grad
        assert torch.count_nonzero(tensor) == 0
    for name in ENGINE_SINGLE_VALUES + ["initialized"]:
        assert getattr(values, name).shape == (1,)
    assert values.initialized.item() == 0
    for name in ENGINE_ARRAYS + ["dendrite_outs"]:
        queues = getattr(values, name)
        assert queues == [[] for _ in range(max(1, torch.cuda.device_count()))]
    assert values.dendrite_storage_shape.tolist() == [channels]
    assert values.layer_name == layer_name and values.out_channels == channels
    assert values.this_node_index == node_index and len(values.this_output_dimensions) == rank
    assert not hasattr(values, "device")
    assert MMV.get_DENDRITE_REINIT_VALUES() == ENGINE_TENSOR_VALUES + ["initialized"] + ENGINE_SINGLE_VALUES
    assert MMV.get_DENDRITE_SINGLE_VALUES() == ["initialized"]


def test_forward_in_mode_n_matches_the_plain_model(net):
    reference = copy.deepcopy(net)
    MMV.convert_network(net)
    x = torch.randn(2, 3, 6, 6)
    torch.testing.assert_close(net(x), reference(x))
    values = net.conv.dendrite_module.dendrite_values[0]
    assert values.this_output_dimensions == [-1, 4, -1, -1] and values.this_node_index == 1
    assert values.current_parent_d == [[]] and values.dendrite_outs == [[]]
    with torch.no_grad():
        torch.testing.assert_close(net(x), reference(x))


def test_first_forward_learns_the_neuron_axis_of_a_sequence_output():
    neuron = MMV.convert_network(nn.Linear(3, 6))
    neuron(torch.randn(2, 7, 3))
    values = neuron.dendrite_module.dendrite_values[0]
    assert int(neuron.this_node_index) == 2 and values.this_node_index == 2
    assert values.this_output_dimensions == [-1, -1, 6]
    assert values.dendrite_storage_shape.tolist() == [6]


def test_forward_adds_weighted_activated_dendrite_outputs():
    torch.manual_seed(1)
    neuron = MMV.convert_network(nn.Linear(3, 4))
    dendrite_module = neuron.dendrite_module
    first, second = nn.Linear(3, 4), nn.Linear(3, 4)
    dendrite_module.layers.extend([first, second])
    between = torch.randn(1, 4)
    dendrite_module.dendrites_to_dendrites.extend([torch.zeros(0, 4), torch.zeros(0, 4), between])
    to_top = torch.randn(2, 4)
    neuron.dendrites_to_top.append(to_top)
    dendrite_module.num_dendrites = 2
    x = torch.randn(5, 3)
    a0 = torch.sigmoid(first(x))
    a1 = torch.sigmoid(second(x) + between[0] * a0)
    expected = neuron.main_module(x) + to_top[0] * a0 + to_top[1] * a1
    torch.testing.assert_close(neuron(x), expected)


def test_processors_wrap_the_neuron_and_dendrite_outputs():
    class Halve:
        def pre_d(self, *args, **kwargs):
            return tuple(a / 2 for a in args), kwargs

        def post_d(self, out):
            return out + 1

        def post_n1(self, out):
            return out * 3

        def post_n2(self, out):
            return out - 1

    neuron = MMV.convert_network(nn.Linear(3, 4))
    neuron.processor = Halve()
    dendrite_module = neuron.dendrite_module
    layer = nn.Linear(3, 4)
    dendrite_module.layers.append(layer)
    dendrite_module.processors = [Halve()]
    dendrite_module.dendrites_to_dendrites.extend([torch.zeros(0, 4), torch.zeros(0, 4)])
    neuron.dendrites_to_top.append(torch.ones(1, 4))
    dendrite_module.num_dendrites = 1
    x = torch.randn(2, 3)
    expected = neuron.main_module(x) * 3 + torch.sigmoid(layer(x / 2) + 1) - 1
    torch.testing.assert_close(neuron(x), expected)


def test_value_tracker_deep_copies_with_empty_queues(net):
    MMV.convert_network(net)
    values = net.fc1.dendrite_module.dendrite_values[0]
    queued = net(torch.randn(2, 3, 6, 6)) * 2
    values.dendrite_outs[0].append(queued)
    values.current_parent_d[0].append(queued.detach())
    values.best_score.fill_(0.5)
    clone = copy.deepcopy(values)
    assert clone.dendrite_outs == [[]] and clone.current_parent_d == [[]]
    assert values.dendrite_outs[0] == [queued] and len(values.current_parent_d[0]) == 1
    assert clone.best_score is not values.best_score
    torch.testing.assert_close(clone.best_score, values.best_score)
    clone.best_score.zero_()
    assert values.best_score[0] == 0.5
    assert clone.layer_name == "fc1" and clone.this_output_dimensions == values.this_output_dimensions
    clone.current_parent_d[0].append(queued.detach())
    assert len(values.current_parent_d[0]) == 1


def test_deep_copy_mvn_keeps_parameter_tags_and_empties_queues(net):
    MMV.convert_network(net)
    for parameter in net.parameters():
        parameter.parameter_type = "neuron"
    net.fc1.dendrite_module.dendrite_values[0].dendrite_outs[0].append(net(torch.randn(1, 3, 6, 6)))
    clone = UMV.deep_copy_mvn(net)
    pairs = list(zip(net.parameters(), clone.parameters()))
    assert pairs and all(copied is not original for original, copied in pairs)
    assert all(copied.parameter_type == "neuron" for _, copied in pairs)
    assert all(copied.wrapped for copied in clone.fc1.main_module.parameters())
    assert clone.fc1.dendrite_module.dendrite_values[0].dendrite_outs == [[]]
    x = torch.randn(2, 3, 6, 6)
    torch.testing.assert_close(clone(x), net(x))


@pytest.fixture
def variant_registry(monkeypatch):
    """Isolated engine variant lists; the host caches start empty and are restored afterwards."""
    monkeypatch.setattr(MVX, "_variant_tensor_values", [])
    monkeypatch.setattr(MVX, "_variant_single_values", [])
    for cache in ("tensor_values", "tensor_vx_state", "single_values", "single_vx_state"):
        monkeypatch.setattr(MMV, f"_cached_dendrite_{cache}", None)


def test_registered_variant_names_become_tracker_fields(variant_registry):
    MMV.convert_network(nn.Linear(3, 4))
    MVX.register_dendrite_variant_values(tensor_values=["variant_trace", "best_score"], single_values=["variant_flag"])
    assert MMV._cached_dendrite_tensor_values is None and MMV._cached_dendrite_single_vx_state is None
    values = MMV.convert_network(nn.Linear(3, 6)).dendrite_module.dendrite_values[0]
    assert values.variant_trace.shape == (6,) and values.variant_flag.shape == (1,)
    tensor_values = MMV.dendrite_tensor_values()
    assert tensor_values == ENGINE_TENSOR_VALUES + ["variant_trace", "best_score"]
    assert MMV.dendrite_tensor_vx_state() == ENGINE_TENSOR_VALUES + ["variant_trace"]
    reinit = MMV.get_DENDRITE_REINIT_VALUES()
    assert reinit[-1] == "variant_flag" and "variant_trace" in reinit and reinit.count("best_score") == 1


def test_breakpoint_is_recorded_as_a_halt(halts):
    breakpoint()
    breakpoint()
    assert len(halts) == 2


def test_string_to_tensor():
    tensor = UMV.string_to_tensor("Ab~")
    assert tensor.tolist() == [65, 98, 126] and tensor.dtype == torch.int64


class Tied(nn.Module):
    def __init__(self):
        super().__init__()
        self.encode = nn.Linear(4, 4, bias=False)
        self.decode = nn.Linear(4, 4, bias=False)
        self.decode.weight = self.encode.weight
        self.register_buffer("steps", torch.arange(3))


def test_weight_tying_round_trip(tmp_path):
    torch.manual_seed(2)
    source, target = Tied(), Tied()
    path = str(tmp_path / "tied.pt")
    UMV.save_model_with_weight_tying(source, path)
    with safe_open(path, framework="pt") as handle:
        metadata = handle.metadata()
        keys = set(handle.keys())
    assert json.loads(metadata["weight_tying"]) == {"decode.weight": "encode.weight"}
    assert keys == {"encode.weight", "steps"}
    assert UMV.load_model_with_weight_tying(target, path) is target
    torch.testing.assert_close(target.decode.weight, source.encode.weight)
    assert target.decode.weight is target.encode.weight


def test_load_net_from_dict_and_load_system(tmp_path):
    source, target = nn.Linear(2, 3), nn.Linear(2, 3)
    assert UMV.load_net_from_dict(target, source.state_dict()) is target
    torch.testing.assert_close(target.weight, source.weight)
    with pytest.raises(RuntimeError):
        UMV.load_net_from_dict(nn.Linear(2, 4), source.state_dict())
    torch.save(source, tmp_path / "system.pt")
    loaded = UMV.load_system(str(tmp_path), "system")
    torch.testing.assert_close(loaded.weight, source.weight)


@pytest.mark.parametrize(
    "module", ["globals_tvx", "modules_tvx", "tracker_tvx", "blockwise_tvx", "block_refresh", "utils_tvx"]
)
def test_deliverables_are_compiled_extensions(module):
    loaded = importlib.import_module(f"tavrix.{module}")
    assert loaded.__file__.endswith(".so") and os.path.dirname(loaded.__file__).endswith("tavrix")


# A fresh interpreter per case: a compiled module imports its dependencies once.
# Exit status 3 means ImportError; the tkinter cases are controls that import cleanly.
MISSING_DEPENDENCIES = {
    ("pandas", "tracker_tvx"): 3,
    ("matplotlib", "tracker_tvx"): 3,
    ("numpy", "modules_tvx"): 3,
    ("morvane.modules_morvane", "modules_tvx"): 3,
    ("safetensors", "block_refresh"): 3,
    ("morvane.utils_morvane", "blockwise_tvx"): 3,
    ("safetensors", "utils_tvx"): 3,
    ("tkinter", "tracker_tvx"): 0,
    ("tkinter", "utils_tvx"): 0,
}


def _fresh_interpreter_env():
    return dict(os.environ, PYTHONPATH=os.pathsep.join([ROOT, os.path.join(ROOT, "host")]))


def test_doing_thing_at_engine_import_adds_two_single_fields():
    script = (
        "from torch import nn\n"
        "from morvane import globals_morvane as GMV\n"
        "GMV.mc.set_doing_thing(1)\n"
        "from morvane import modules_morvane as MMV\n"
        "values = MMV.convert_network(nn.Linear(2, 3)).dendrite_module.dendrite_values[0]\n"
        "assert values.normal_pass_max_mean_act.shape == values.parent_max_mean_act.shape == (1,)\n"
        "assert MMV.get_DENDRITE_SINGLE_VALUES() == ['initialized']\n"
    )
    result = subprocess.run([sys.executable, "-c", script], cwd=ROOT, env=_fresh_interpreter_env(),
                            capture_output=True, text=True)
    assert result.returncode == 0, result.stderr


def test_missing_dependency_fails_the_import():
    env = _fresh_interpreter_env()
    runs = {}
    for missing, module in MISSING_DEPENDENCIES:
        script = (
            "import sys, torch\n"
            f"sys.modules[{missing!r}] = None\n"
            "try:\n"
            f"    import tavrix.{module}\n"
            "except ImportError:\n"
            "    sys.exit(3)\n"
        )
        runs[missing, module] = subprocess.Popen(
            [sys.executable, "-c", script], cwd=ROOT, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE
        )
    results = {case: (run.wait(), run.communicate()[1]) for case, run in runs.items()}
    assert {case: code for case, (code, _) in results.items()} == MISSING_DEPENDENCIES, results
