"""Networks grown by the stand-in host, compacted into blocks and refreshed into runtime modules.

The refreshed network computes the grown network's output, whether its layers run in sequence or
in threads, and behaves as an ordinary module: deep copies, pickles, whole saves, state dicts and
moves to float64 keep its output.
"""

import contextlib
import copy
import io
import pickle

import pytest
import torch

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


@pytest.mark.parametrize("threading", [False, True], ids=["sequential", "threaded"])
def test_refreshed_network_computes_the_grown_output(monkeypatch, refreshed, threading):
    net, blocks, x, expected = refreshed
    assert [type(net[k]) for k in (0, 2)] == [BR.MVNModulePyThread] * 2
    assert [net[k].layer_array for k in (0, 2)] == [block.layer_array for block in blocks]
    monkeypatch.setattr(BR, "doing_threading", threading)
    torch.testing.assert_close(outputs(net, x), expected)


# mode: (context, the sequential forward's output dtype, whether it requires grad). Under autocast
# the layers compute in bfloat16, and the float32 skip weights widen each block's sum again.
MODES = {
    "plain": (contextlib.nullcontext, torch.float32, True),
    "no_grad": (torch.no_grad, torch.float32, False),
    "inference_mode": (torch.inference_mode, torch.float32, False),
    "autocast": (lambda: torch.autocast("cpu", dtype=torch.bfloat16), torch.float32, True),
}


@pytest.mark.parametrize("mode", MODES)
def test_threaded_forward_runs_its_layers_in_the_callers_grad_and_autocast_mode(monkeypatch, refreshed, mode):
    net, _, x, _ = refreshed
    context, dtype, requires_grad = MODES[mode]
    results = {}
    for threading in (False, True):
        monkeypatch.setattr(BR, "doing_threading", threading)
        with context():
            inputs = x.clone()  # under inference_mode, an inference tensor
            results[threading] = net(inputs)
    sequential, threaded = results[False], results[True]
    assert (sequential.dtype, sequential.requires_grad) == (dtype, requires_grad)
    assert (threaded.dtype, threaded.requires_grad, threaded.is_inference()) == (
        dtype, requires_grad, sequential.is_inference()
    )
    assert torch.equal(threaded, sequential)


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
