"""Networks grown by the stand-in host, compacted into blocks and refreshed into runtime modules.

The refreshed network computes the grown network's output, whether its layers run in sequence or
in threads, and behaves as an ordinary module: deep copies, pickles, whole saves, state dicts and
moves to float64 keep its output. The compact forms of a network compute in the network's own type,
whatever the default type; PyTorch's transforms and tracer see through them as through the grown
network, and so does activation checkpointing with the layers in threads.
"""

import copy
import io
import pickle

import pytest
import torch
from torch import func
from torch.utils.checkpoint import checkpoint

from morvane import utils_morvane as UMV
from tavrix import block_refresh as BR
from tavrix import blockwise_tvx as BMV


@pytest.fixture(params=["linear", "conv"])
def refreshed(request, grown):
    """(refreshed network, the blocks it was made from, input, the grown network's output)."""
    net, x, expected = grown[request.param]
    compacted = BMV.blockwise_network(copy.deepcopy(net))
    blocks = [compacted[0], compacted[2]]
    assert all(type(block) is BMV.MVNLayer for block in blocks)
    return BR.refresh_net(compacted), blocks, x, expected


def outputs(net, x):
    with torch.no_grad():
        return net(x)


@pytest.mark.parametrize("in_threads", [False, True], ids=["sequential", "threaded"])
def test_refreshed_network_computes_the_grown_output(monkeypatch, refreshed, in_threads):
    net, blocks, x, expected = refreshed
    assert [type(net[k]) for k in (0, 2)] == [BR.MVNModulePyThread] * 2
    assert [net[k].layer_array for k in (0, 2)] == [block.layer_array for block in blocks]
    monkeypatch.setattr(BR, "doing_threading", in_threads)
    torch.testing.assert_close(outputs(net, x), expected)


def test_runtime_module_computes_its_blocks_own_forward(refreshed):
    net, blocks, x, _ = refreshed
    torch.testing.assert_close(outputs(net[0], x), outputs(blocks[0], x))


def test_runtime_module_state_dict_keys(refreshed):
    net, blocks, _, _ = refreshed
    layers = [f"layer_array.{key}" for key in blocks[0].layer_array.state_dict()]
    assert list(net[0].state_dict()) == ["node_index", "module_id", "num_cycles", "view_tuple", "skip_weights", *layers]
    assert torch.equal(net[0].skip_weights, blocks[0].skip_weights[1:].detach())
    assert torch.equal(net[0].module_id, blocks[0].module_id)


def test_refreshed_network_deep_copies_pickles_and_saves_whole(refreshed):
    net, _, x, expected = refreshed
    torch.testing.assert_close(outputs(copy.deepcopy(net), x), expected)
    torch.testing.assert_close(outputs(pickle.loads(pickle.dumps(net)), x), expected)
    buffer = io.BytesIO()
    torch.save(net, buffer)
    buffer.seek(0)
    loaded = torch.load(buffer, weights_only=False)
    assert type(loaded[0]) is BR.MVNModulePyThread
    torch.testing.assert_close(outputs(loaded, x), expected)


def test_state_dict_alone_carries_the_function(refreshed):
    net, _, x, expected = refreshed
    other = copy.deepcopy(net)
    with torch.no_grad():
        for tensor in [*other.parameters(), other[0].skip_weights, other[2].skip_weights]:
            tensor.zero_()
    buffer = io.BytesIO()
    torch.save(net.state_dict(), buffer)
    buffer.seek(0)
    other.load_state_dict(torch.load(buffer))
    torch.testing.assert_close(outputs(other, x), expected)


def test_state_dict_without_skip_weights_loads_and_keeps_the_networks_own(refreshed):
    net, _, x, expected = refreshed
    state = {key: value for key, value in net.state_dict().items() if not key.endswith("skip_weights")}
    other = copy.deepcopy(net)
    with torch.no_grad():
        for p in other.parameters():
            p.zero_()
    other.load_state_dict(state)
    torch.testing.assert_close(outputs(other, x), expected)


def test_refreshed_network_moves_to_double(refreshed):
    net, _, x, expected = refreshed
    net = net.to(torch.float64)
    assert net[0].skip_weights.dtype == torch.float64
    torch.testing.assert_close(outputs(net, x.double()), expected.double(), rtol=1e-4, atol=1e-4)


def compact_forms(net):
    """name -> the forms of `net` that compute its output: itself, its blocks, its runtime modules run in
    sequence and in threads (the last two as (network, threaded))."""
    blocks = BMV.blockwise_network(UMV.deep_copy_mvn(net))
    runtime = BR.refresh_net(UMV.deep_copy_mvn(blocks))
    return {"grown": (net, False), "blocks": (blocks, False), "sequential": (runtime, False),
            "threaded": (runtime, True)}


# (the network's type, the default floating type)
OWN_TYPES = {
    "bfloat16": (torch.bfloat16, torch.float32),
    "float16": (torch.float16, torch.float32),
    "float32 under a float64 default": (torch.float32, torch.float64),
}


@pytest.mark.parametrize("types", OWN_TYPES)
def test_a_network_compacts_to_forms_that_compute_in_its_own_type(monkeypatch, grown_copy, default_dtype, types):
    dtype, default = OWN_TYPES[types]
    net, x, _ = grown_copy
    net, x = net.to(dtype), x.to(dtype)
    default_dtype(default)
    results = {}
    for name, (form, threaded) in compact_forms(net).items():
        monkeypatch.setattr(BR, "doing_threading", threaded)
        results[name] = outputs(form, x)
    expected = results.pop("grown")
    assert expected.dtype == dtype
    for got in results.values():
        assert got.dtype == dtype
        torch.testing.assert_close(got, expected)


# transform: what it gives for a network and an input
TRANSFORMS = {
    "grad": lambda net, x: func.grad(lambda x: net(x).sum())(x),
    "jvp": lambda net, x: func.jvp(net, (x,), (torch.ones_like(x),)),
    "vmap": lambda net, x: func.vmap(net)(x.unsqueeze(1)),
    "vmap of grad": lambda net, x: func.vmap(func.grad(lambda x: net(x).sum()))(x.unsqueeze(1)),
}


# torch.func warns of torch.jit.script, which it uses inside.
@pytest.mark.filterwarnings("ignore::DeprecationWarning")
@pytest.mark.parametrize("transform", TRANSFORMS)
def test_transforms_through_the_compact_forms_give_what_they_give_for_the_grown_network(
    monkeypatch, grown_copy, transform
):
    net, x, _ = grown_copy
    results = {}
    for name, (form, threaded) in compact_forms(net).items():
        monkeypatch.setattr(BR, "doing_threading", threaded)
        results[name] = TRANSFORMS[transform](form, x)
    expected = results.pop("grown")
    for got in results.values():
        torch.testing.assert_close(got, expected)


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_a_trace_taken_with_threading_on_follows_its_input(monkeypatch, refreshed):
    net, _, x, _ = refreshed
    monkeypatch.setattr(BR, "doing_threading", True)
    with torch.no_grad():
        traced = torch.jit.trace(net, x)
    other = torch.randn_like(x)
    torch.testing.assert_close(outputs(traced, other), outputs(net, other))


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
@pytest.mark.parametrize("form", ["blocks", "one block", "sequential", "threaded"])
def test_a_trace_taken_with_gradients_on_passes_its_check_and_follows_its_input(monkeypatch, grown_copy, form):
    net, x, _ = grown_copy
    forms = compact_forms(net)
    module, threaded = (forms["blocks"][0][0], False) if form == "one block" else forms[form]
    monkeypatch.setattr(BR, "doing_threading", threaded)
    traced = torch.jit.trace(module, x)  # checks that a second trace gives the same graph
    other = torch.randn_like(x)
    torch.testing.assert_close(outputs(traced, other), outputs(module, other))


def non_reentrant(net, x):
    return checkpoint(net, x, use_reentrant=False)


def reentrant(net, x):
    return checkpoint(net, x, use_reentrant=True)


def on_cpu(net, x):
    with torch.autograd.graph.save_on_cpu():
        return net(x)


# Activation checkpointing and saved-tensor hooks: the network's output computed under each.
SAVING = {"non-reentrant checkpoint": non_reentrant, "reentrant checkpoint": reentrant, "save_on_cpu": on_cpu}


def gradients(compute, net, x):
    """The gradients of the sum of `compute(net, x)` for `x` and for every parameter of `net`."""
    x = x.clone().requires_grad_(True)
    net.zero_grad(set_to_none=True)
    compute(net, x).sum().backward()  # reentrant checkpointing refuses autograd.grad
    return [x.grad, *(parameter.grad for parameter in net.parameters())]


@pytest.mark.parametrize("saving", SAVING)
def test_threaded_gradients_under_checkpointing_and_saved_tensor_hooks_are_the_sequential_ones(
    monkeypatch, refreshed, saving
):
    net, _, x, _ = refreshed
    expected = gradients(lambda net, x: net(x), net, x)
    monkeypatch.setattr(BR, "doing_threading", True)
    # The layers' tensors were saved in another order on each run, so check several runs.
    for _ in range(5):
        torch.testing.assert_close(gradients(SAVING[saving], net, x), expected)
