"""Cleaning a network for inference and counting its parameter elements."""

import re

import pytest
import torch
from torch import nn

from grown_networks import module_types
from morvane import globals_morvane as GMV
from morvane import modules_morvane as MMV
from morvane import utils_morvane as UMV
from tavrix import block_refresh as BR
from tavrix import blockwise_tvx as BMV
from tavrix import utils_tvx as UTX


def test_clean_net_compacts_in_place_then_refreshes_a_copy(compaction, monkeypatch):
    net = nn.Sequential(nn.Linear(2, 2))
    copies = []
    deep_copy = UMV.deep_copy_mvn
    monkeypatch.setattr(UMV, "deep_copy_mvn", lambda source: copies.append((source, deep_copy(source))) or copies[-1][1])
    refreshed = UTX.clean_net(net)
    [(source, copied)] = copies
    assert source is net and refreshed is copied
    assert compaction == [("blockwise_network", net), ("refresh_net", copied)]


def test_clean_net_returns_what_the_walks_return(monkeypatch):
    compacted, refreshed = nn.Tanh(), nn.ReLU()
    copies = []
    monkeypatch.setattr(BMV, "blockwise_network", lambda net: compacted)
    monkeypatch.setattr(UMV, "deep_copy_mvn", lambda net: copies.append(net) or nn.Identity())
    monkeypatch.setattr(BR, "refresh_net", lambda net: refreshed)
    assert UTX.clean_net(net=nn.Linear(1, 1)) is refreshed
    assert copies == [compacted]


@pytest.mark.parametrize("failing", ["blockwise_network", "deep_copy_mvn", "refresh_net"])
def test_clean_net_errors_propagate(monkeypatch, failing):
    owner = {"blockwise_network": BMV, "deep_copy_mvn": UMV, "refresh_net": BR}[failing]

    def fail(net):
        raise LookupError(failing)

    monkeypatch.setattr(owner, failing, fail)
    with pytest.raises(LookupError, match=failing):
        UTX.clean_net(nn.Linear(1, 1))


class Shared(nn.Module):
    """Distinct parameters over the same storage, and names that hold "parent_module"."""

    def __init__(self):
        super().__init__()
        self.big = nn.Parameter(torch.zeros(4, 3))
        self.head = nn.Parameter(self.big.data.view(-1)[:5])  # starts where `big` starts: counted as one
        self.tail = nn.Parameter(self.big.data.view(-1)[6:])  # starts elsewhere: counted
        self.same = self.big  # one object under two names: listed once
        self.parent_module = nn.Linear(10, 10)
        self.grand_parent_module_x = nn.Linear(10, 10)
        self.other = nn.Linear(2, 3)


def test_count_counts_storage_once_and_skips_parent_module_names():
    # The network itself: a deep copy gives each parameter storage of its own.
    GMV.mc.set_count_training_params(True)
    # big and head share their first element; head is met last: 5, plus tail 6, plus other 9.
    assert UTX.vx_count_params(Shared()) == 5 + 6 + 9


@pytest.mark.parametrize(
    "net", [nn.Tanh(), nn.Sequential(), nn.ModuleDict({"parent_module": nn.Linear(3, 3)})], ids=["none", "empty", "all skipped"]
)
def test_count_without_parameters_is_zero(net):
    assert UTX.vx_count_params(net) == 0


def test_count_of_a_plain_network_is_its_element_count():
    net = nn.Sequential(nn.Linear(3, 4), nn.Tanh(), nn.Linear(4, 2))
    count = UTX.vx_count_params(net)
    assert type(count) is int and count == 3 * 4 + 4 + 4 * 2 + 2


def test_count_cleans_a_copy_and_leaves_the_network(compaction):
    net = nn.Sequential(nn.Linear(3, 4))
    UTX.vx_count_params(net)
    (_, compacted), (_, refreshed) = compaction
    assert compacted is not net and refreshed is not compacted and refreshed is not net


def test_count_of_the_training_form_copies_and_converts_nothing(compaction, monkeypatch):
    GMV.mc.set_count_training_params(True)
    monkeypatch.setattr(UMV, "deep_copy_mvn", lambda net: pytest.fail("copied"))
    assert UTX.vx_count_params(nn.Linear(3, 4)) == 16
    assert compaction == []


def test_count_reads_the_setting_once_and_uses_clean_net_by_name(monkeypatch):
    reads = []
    monkeypatch.setattr(GMV.mc, "get_count_training_params", lambda: reads.append(1) or 0)
    monkeypatch.setattr(UTX, "clean_net", lambda net: nn.Linear(5, 5))
    assert UTX.vx_count_params(nn.Linear(1, 1)) == 30
    assert reads == [1]


@pytest.mark.parametrize(
    "function, args, kwargs, error, message",
    [
        ("clean_net", (), {}, TypeError, "incompatible function arguments"),
        ("clean_net", (nn.Tanh(), 1), {}, TypeError, "incompatible function arguments"),
        ("clean_net", (), {"network": nn.Tanh()}, TypeError, "incompatible function arguments"),
        ("vx_count_params", (), {}, TypeError, "incompatible function arguments"),
        ("vx_count_params", (nn.Tanh(),), {"extra": 1}, TypeError, "incompatible function arguments"),
        ("vx_count_params", (None,), {}, AttributeError, "'NoneType' object has no attribute 'parameters'"),
        ("vx_count_params", (3,), {}, AttributeError, "'int' object has no attribute 'parameters'"),
    ],
)
def test_wrong_arguments_raise(function, args, kwargs, error, message):
    with pytest.raises(error) as raised:
        getattr(UTX, function)(*args, **kwargs)
    assert message in str(raised.value)


@pytest.mark.parametrize(
    "listed, error, message",
    [
        ([(5, None)], TypeError, "argument of type 'int' is not iterable"),
        ([None], TypeError, "'NoneType' object is not subscriptable"),
        ([("weight", None)], AttributeError, "'NoneType' object has no attribute 'data_ptr'"),
    ],
    ids=["name not text", "not a pair", "not a parameter"],
)
def test_count_of_odd_parameter_listings_raises(monkeypatch, listed, error, message):
    net = nn.Linear(1, 1)
    GMV.mc.set_count_training_params(True)
    monkeypatch.setattr(net, "named_parameters", lambda: iter(listed))
    with pytest.raises(error, match=re.escape(message)):
        UTX.vx_count_params(net)


def test_count_takes_pairs_of_any_sequence_type(monkeypatch):
    net = nn.Linear(2, 3)
    GMV.mc.set_count_training_params(True)
    monkeypatch.setattr(net, "named_parameters", lambda: [["weight", net.weight], ["bias", net.bias]])
    assert UTX.vx_count_params(net) == 9


# ------------------------------------------------------------ grown networks


def test_clean_net_leaves_blocks_in_the_network_and_returns_runtime_modules(grown_copy):
    net, x, expected = grown_copy
    cleaned = UTX.clean_net(net)
    assert "MVNLayer" in module_types(net) and "MVNNeuronModule" not in module_types(net)
    assert "MVNModulePyThread" in module_types(cleaned) and not module_types(cleaned) & {"MVNNeuronModule", "MVNLayer"}
    with torch.no_grad():
        torch.testing.assert_close(cleaned(x), expected)


def inference_elements(net):
    """Elements of what the inference form keeps: each wrapped layer and its dendrite layers."""
    total = 0
    for module in net.modules():
        if isinstance(module, MMV.MVNNeuronModule):
            kept = [module.main_module, *module.dendrite_module.layers]
            total += sum(p.numel() for layer in kept for p in layer.parameters())
    return total


def test_count_of_a_grown_network_is_that_of_its_inference_form(grown_copy):
    net, _, _ = grown_copy
    before = {k: v.clone() for k, v in net.state_dict().items()}
    assert UTX.vx_count_params(net) == inference_elements(net) > 0
    assert "MVNNeuronModule" in module_types(net) and "MVNLayer" not in module_types(net)
    torch.testing.assert_close(net.state_dict(), before, rtol=0, atol=0)


def test_count_of_the_training_form_holds_candidates_and_dendrite_weights(grown_copy, compaction):
    net, _, _ = grown_copy
    GMV.mc.set_count_training_params(True)
    assert UTX.vx_count_params(net) == sum(p.numel() for p in net.parameters()) > inference_elements(net)
    assert compaction == [] and "MVNLayer" not in module_types(net)
