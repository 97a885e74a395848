"""Neuron-module conversion and the compaction walk: paths, messages, skip rules, and compacted networks as modules."""

import copy
import io
import pickle

import pytest
import torch
from torch import nn

from morvane import globals_morvane as GMV
from morvane import modules_morvane as MMV
from tavrix import blockwise_tvx as BMV


def neuron(in_features=3, out_features=4, dendrites=0):
    """A stand-in neuron module with `dendrites` dendrites in the stand-in's weight layout."""
    made = MMV.MVNNeuronModule(nn.Linear(in_features, out_features), "layer")
    dendrite_module = made.dendrite_module
    for k in range(dendrites):
        dendrite_module.layers.append(nn.Linear(in_features, out_features))
        if not len(dendrite_module.dendrites_to_dendrites):
            dendrite_module.dendrites_to_dendrites.append(torch.zeros(0, out_features))
        dendrite_module.dendrites_to_dendrites.append(torch.randn(k, out_features))
        made.dendrites_to_top.append(torch.randn(k + 1, out_features))
        dendrite_module.num_dendrites += 1
    return made


class Holder(nn.Module):
    """A module whose members the walk reaches by name."""

    def __init__(self, **members):
        super().__init__()
        for name, value in members.items():
            setattr(self, name, value)

    def forward(self, x):
        return self.inner(x)


class Processor:
    def pre_d(self, *args, **kwargs):
        return args, kwargs

    def post_d(self, out):
        return out

    def post_n1(self, out):
        return out

    def post_n2(self, out):
        return out


@pytest.fixture
def extra_verbose():
    GMV.mc.set_extra_verbose(True)


def lines(capsys):
    return capsys.readouterr().out.splitlines()


def test_module_names_in_the_order_of_import():
    names = [name for name in vars(BMV) if not name.startswith("__")]
    assert names == [
        "GMV", "MV", "UMV", "nn", "torch", "np", "MVNLayer", "unWrap_params", "convert_to_mvn_layer_block",
        "get_pretrained_mvn_attr", "get_pretrained_mvn_var", "optimize_module", "blockwise_network",
    ]
    assert BMV.MV is MMV and BMV.GMV.__name__ == "morvane.globals_morvane"


# ---------------------------------------------------------------------------
# Conversion of one neuron module


def test_conversion_places_the_host_layers_and_processors():
    host = neuron(dendrites=3)
    dendrite_module = host.dendrite_module
    first, third, main = Processor(), Processor(), Processor()
    dendrite_module.processors = [first, None, third]
    host.processor = main
    made = BMV.convert_to_mvn_layer_block(host)
    assert type(made) is BMV.MVNLayer
    assert [name for name, _ in made.layer_array.named_children()] == ["0", "1", "2", "3"]
    assert list(made.layer_array) == [*dendrite_module.layers, host.main_module]
    assert made.processor_array == [first, None, third, main]
    for processor in (first, third):
        assert processor.pre == processor.pre_d and processor.post == processor.post_d
    assert main.pre == main.post_n1 and main.post == main.post_n2
    assert made.node_index is host.this_node_index


def test_conversion_without_dendrites_or_processors():
    host = neuron()
    made = BMV.convert_to_mvn_layer_block(host)
    assert list(made.layer_array) == [host.main_module]
    assert made.processor_array == [None]
    assert made.skip_weights.shape == (0, 0, 1)


def test_empty_processor_list_rebinds_nothing():
    host = neuron(dendrites=2)
    made = BMV.convert_to_mvn_layer_block(host)
    assert made.processor_array == [None, None, None]


@pytest.mark.parametrize(
    "dimensions, node_index, expected",
    [([-1, 4, -1, -1], 1, [1, -1, 1, 1]), ([-1, 4], 1, [1, -1]), ([-1, -1], 7, [1, 1]), ([], 0, [])],
)
def test_view_tuple_marks_the_first_value_tracker_neuron_axis(dimensions, node_index, expected):
    host = neuron()
    values = host.dendrite_module.dendrite_values[0]
    values.this_output_dimensions, values.this_node_index = dimensions, node_index
    made = BMV.convert_to_mvn_layer_block(host)
    assert made.view_tuple.tolist() == expected


def test_unwrap_removes_every_marker_once():
    host = neuron(dendrites=1)
    marked = list(host.main_module.parameters())
    assert all(p.wrapped for p in marked)
    BMV.unWrap_params(host)
    assert not any(hasattr(p, "wrapped") for p in host.parameters())
    BMV.unWrap_params(host)  # nothing left to remove
    assert BMV.unWrap_params(nn.Linear(2, 2)) is None


def test_conversion_reaches_its_helpers_through_the_module(monkeypatch):
    calls = []
    monkeypatch.setattr(BMV, "unWrap_params", lambda model: calls.append(("unwrap", model)))
    monkeypatch.setattr(BMV, "MVNLayer", lambda *args: calls.append(("block", len(args))) or "block")
    host = neuron()
    assert BMV.convert_to_mvn_layer_block(host) == "block"
    assert calls == [("unwrap", host), ("block", 7)]


def test_a_failing_conversion_keeps_what_it_changed():
    host = neuron(dendrites=2)
    first = Processor()
    host.dendrite_module.processors = [first]
    with pytest.raises(IndexError):
        BMV.convert_to_mvn_layer_block(host)
    assert first.pre == first.pre_d
    assert not any(hasattr(p, "wrapped") for p in host.parameters())


# ---------------------------------------------------------------------------
# The walk


def test_network_without_neuron_modules_comes_back_unchanged():
    net = nn.Sequential(nn.Linear(2, 2), nn.ReLU(), Holder(inner=nn.Linear(2, 2)))
    before = [(name, id(module)) for name, module in net.named_modules()]
    assert BMV.blockwise_network(net) is net
    assert [(name, id(module)) for name, module in net.named_modules()] == before


class Stack(nn.ModuleList):
    pass


@pytest.mark.parametrize("container", [nn.Sequential, nn.ModuleList, Stack])
def test_container_children_are_replaced_under_their_names(container):
    children = [nn.Linear(3, 3), neuron(), nn.Tanh()]
    net = container(children) if issubclass(container, nn.ModuleList) else container(*children)
    BMV.blockwise_network(net)
    assert [type(child).__name__ for child in net] == ["Linear", "MVNLayer", "Tanh"]


def test_attribute_children_are_replaced_under_their_names():
    net = Holder(inner=nn.Linear(3, 4), layer1=neuron(), deeper=Holder(inner=neuron()))
    BMV.blockwise_network(net)
    assert type(net.layer1) is BMV.MVNLayer and type(net.deeper.inner) is BMV.MVNLayer
    assert dict(net.named_children())["layer1"] is net.layer1


def test_root_neuron_module_stays_and_what_it_holds_is_converted():
    root = neuron()
    root.extra = neuron()
    assert BMV.blockwise_network(root) is root
    assert type(root) is MMV.MVNNeuronModule and type(root.extra) is BMV.MVNLayer


def test_subclass_of_the_neuron_module_is_walked_not_converted():
    class Special(MMV.MVNNeuronModule):
        pass

    special = Special(nn.Linear(3, 4), "special")
    special.inner = neuron()
    net = nn.Sequential(special, Holder(inner=Special(nn.Linear(3, 4), "other")))
    BMV.blockwise_network(net)
    assert net[0] is special and type(special.inner) is BMV.MVNLayer
    assert type(net[1].inner) is Special


def test_neuron_modules_in_plain_python_containers_are_left():
    net = Holder(inner=nn.Linear(3, 4))
    net.in_list, net.in_tuple, net.in_dict = [neuron()], (neuron(),), {"a": neuron()}
    BMV.blockwise_network(net)
    assert type(net.in_list[0]) is MMV.MVNNeuronModule
    assert type(net.in_tuple[0]) is MMV.MVNNeuronModule
    assert type(net.in_dict["a"]) is MMV.MVNNeuronModule


def test_module_dict_entries_are_reached_as_attributes(extra_verbose, capsys):
    net = Holder(inner=nn.ModuleDict({"first": neuron()}))
    BMV.blockwise_network(net)
    assert type(net.inner["first"]) is BMV.MVNLayer
    assert "Sub is in conversion list so initiating optimization for: .inner.first" in lines(capsys)


def test_messages_name_the_paths(extra_verbose, capsys):
    net = nn.Sequential(neuron(), nn.Tanh(), Holder(inner=nn.Sequential(nn.Linear(3, 3), neuron())))
    encoder = nn.Sequential(nn.Tanh(), nn.Tanh(), Holder(proj=neuron()))
    holder = Holder(inner=nn.Linear(3, 3), layer1=neuron(), encoder=encoder)
    BMV.blockwise_network(net)
    assert lines(capsys) == [
        "Seq sub is MVN so optimizing: [0]",
        "Seq sub is MVN so optimizing: [2].inner[1]",
    ]
    BMV.blockwise_network(holder)
    printed = lines(capsys)
    assert "Sub is in conversion list so initiating optimization for: .layer1" in printed
    assert "Sub is in conversion list so initiating optimization for: .encoder[2].proj" in printed


def test_walk_prints_nothing_without_extra_verbose(capsys):
    net = Holder(inner=neuron(), keep=neuron())
    net.me = net
    GMV.mc.set_module_names_to_not_save([".keep"])
    BMV.blockwise_network(net)
    assert capsys.readouterr().out == ""


def test_not_save_paths_skip_attributes_but_not_container_children(extra_verbose, capsys):
    net = Holder(inner=nn.Sequential(neuron()), keep=neuron(), deep=Holder(inner=neuron()))
    GMV.mc.set_module_names_to_not_save([".keep", ".inner[0]", ".deep.inner"])
    BMV.blockwise_network(net)
    assert type(net.keep) is MMV.MVNNeuronModule and type(net.deep.inner) is MMV.MVNNeuronModule
    assert type(net.inner[0]) is BMV.MVNLayer
    printed = lines(capsys)
    assert "Skipping .keep during save" in printed and "Skipping .deep.inner during save" in printed


def test_paths_already_recorded_are_skipped(extra_verbose, capsys):
    net = Holder(inner=neuron(), other=nn.Sequential(nn.Tanh()), deeper=Holder(inner=nn.Tanh()))
    recorded = [".inner"]
    assert BMV.optimize_module(net, 0, "", recorded) is net
    assert type(net.inner) is MMV.MVNNeuronModule
    assert "Skipping .inner during save" in lines(capsys)
    # Every walked path is recorded just before its descent; converted and root paths are not.
    assert recorded == [".inner", ".deeper", ".deeper.inner", ".other", ".other[0]"]


def test_members_whose_read_fails_are_skipped_silently(extra_verbose, capsys):
    class Touchy(Holder):
        @property
        def broken(self):
            raise RuntimeError("no")

    net = Touchy(inner=neuron())
    BMV.blockwise_network(net)
    assert type(net.inner) is BMV.MVNLayer
    assert not any("broken" in line for line in lines(capsys))


def test_a_read_that_only_fails_after_the_probe_propagates():
    class Flaky(Holder):
        reads = 0

        @property
        def flaky(self):
            Flaky.reads += 1
            if Flaky.reads > 1:
                raise RuntimeError("second read")
            return None

    with pytest.raises(RuntimeError, match="second read"):
        BMV.blockwise_network(Flaky(inner=nn.Tanh()))


def test_self_pointers_are_not_walked_again(extra_verbose, capsys):
    net = Holder(inner=neuron())
    net.me = net
    stack = nn.Sequential(nn.Tanh())
    stack.append(stack)
    BMV.blockwise_network(net)
    BMV.blockwise_network(stack)
    assert type(net.inner) is BMV.MVNLayer
    assert lines(capsys) == [
        "Sub is in conversion list so initiating optimization for: .inner",
        ".me is a self pointer so skipping",
        "[1] is a self pointer so skipping",
    ]


def test_cycles_through_an_ancestor_end_like_self_pointers(extra_verbose, capsys):
    # A layer that keeps a reference to its parent, registered or as a plain attribute.
    net = Holder(inner=Holder(inner=neuron()))
    net.inner.parent = net
    stack = nn.Sequential(Holder(inner=neuron()))
    object.__setattr__(stack[0], "owner", stack)
    BMV.blockwise_network(net)
    BMV.blockwise_network(stack)
    assert type(net.inner.inner) is BMV.MVNLayer and net.inner.parent is net
    assert type(stack[0].inner) is BMV.MVNLayer and stack[0].owner is stack
    printed = lines(capsys)
    assert ".inner.parent is a self pointer so skipping" in printed
    assert "[0].owner is a self pointer so skipping" in printed


def test_a_container_child_pointing_back_at_an_ancestor_container_is_skipped(extra_verbose, capsys):
    outer = nn.Sequential(nn.Sequential(nn.Tanh()))
    outer[0].add_module("back", outer)
    BMV.blockwise_network(outer)
    assert outer[0].back is outer
    assert lines(capsys) == ["[0][back] is a self pointer so skipping"]


def test_deeply_nested_network_raises_instead_of_overflowing():
    root = current = nn.Module()
    for _ in range(3000):
        current.child = nn.Module()
        current = current.child
    with pytest.raises(RecursionError):
        BMV.blockwise_network(root)


def test_one_neuron_module_under_two_names_gets_a_block_at_each():
    shared = neuron(dendrites=1)
    length = len(shared.dendrite_module.dendrites_to_dendrites)
    net = Holder(inner=shared, again=shared)
    BMV.blockwise_network(net)
    assert type(net.inner) is BMV.MVNLayer and type(net.again) is BMV.MVNLayer
    assert net.inner is not net.again
    assert net.inner.layer_array[-1] is net.again.layer_array[-1] is shared.main_module
    assert len(shared.dendrite_module.dendrites_to_dendrites) == length + 2


def test_walk_reaches_its_functions_through_the_module(monkeypatch):
    replacement = nn.Identity()
    monkeypatch.setattr(BMV, "convert_to_mvn_layer_block", lambda module: replacement)
    depths = []
    walk = BMV.optimize_module

    def recording(net, depth, name_so_far, converted_list):
        depths.append((name_so_far, depth))
        return walk(net, depth, name_so_far, converted_list)

    monkeypatch.setattr(BMV, "optimize_module", recording)
    net = nn.Sequential(Holder(inner=neuron()))
    BMV.blockwise_network(net)
    assert net[0].inner is replacement
    assert depths == [("", 0), ("[0]", 1)]


# ---------------------------------------------------------------------------
# A compacted network is an ordinary module


@pytest.fixture(params=["linear", "conv"])
def compacted(request, grown):
    net, x, expected = grown[request.param]
    net = BMV.blockwise_network(copy.deepcopy(net))
    assert type(net[0]) is BMV.MVNLayer and type(net[2]) is BMV.MVNLayer
    return net, x, expected


def outputs(net, x):
    with torch.no_grad():
        return net(x)


def test_compacted_network_computes_the_grown_output(compacted):
    net, x, expected = compacted
    torch.testing.assert_close(outputs(net, x), expected)


def test_compacted_network_deep_copies_and_pickles(compacted):
    net, x, expected = compacted
    torch.testing.assert_close(outputs(copy.deepcopy(net), x), expected)
    torch.testing.assert_close(outputs(pickle.loads(pickle.dumps(net)), x), expected)


def test_compacted_network_saves_whole_and_by_state_dict(compacted):
    net, x, expected = compacted
    buffer = io.BytesIO()
    torch.save(net, buffer)
    buffer.seek(0)
    loaded = torch.load(buffer, weights_only=False)
    assert type(loaded[0]) is BMV.MVNLayer
    torch.testing.assert_close(outputs(loaded, x), expected)
    other = copy.deepcopy(net)
    with torch.no_grad():
        for p in other.parameters():
            p.zero_()
    other.load_state_dict(net.state_dict())
    torch.testing.assert_close(outputs(other, x), expected)


def test_compacted_network_moves_to_double(compacted):
    net, x, expected = compacted
    net = net.to(torch.float64)
    assert net[0].skip_weights.dtype == torch.float64
    torch.testing.assert_close(outputs(net, x.double()), expected.double(), rtol=1e-4, atol=1e-4)
