"""Graph cutting, the candidate forward pass, axis helpers and the batch
covariance and Pearson statistics of the dendrite engine."""

import collections
import math
import sys
import types

import pytest
import torch

from morvane import globals_morvane as GMV

import tavrix.modules_tvx as MVX


@pytest.fixture
def halts(monkeypatch):
    calls = []
    monkeypatch.setattr(sys, "breakpointhook", lambda *a, **k: calls.append(1))
    return calls


# ---------------------------------------------------------------------------
# Graph cutting


@pytest.mark.parametrize("killing", [True, False])
@pytest.mark.parametrize("empty", [[], (), {}], ids=["list", "tuple", "dict"])
def test_empty_containers_come_back_as_themselves(empty, killing):
    value, device = MVX.killer_recursive(empty, killing)
    assert value is empty
    assert device is None


def test_containers_without_tensors():
    items = [1, "a", None]
    mapping = {"a": 1, "b": [2]}
    pair = (1, "x")
    assert MVX.killer_recursive(items, True) == (items, None)
    assert MVX.killer_recursive(items, True)[0] is items
    assert MVX.killer_recursive(mapping, True)[0] is mapping
    value, device = MVX.killer_recursive(pair, True)
    assert value == pair and value is not pair and device is None


def leaves(x):
    if type(x) in (list, tuple):
        for item in x:
            yield from leaves(item)
    elif type(x) is dict:
        for item in x.values():
            yield from leaves(item)
    elif isinstance(x, torch.Tensor):
        yield x


def nested(a, b, c):
    return [a, (b, {"k": c}), "leaf", 3]


def test_walk_without_killing_keeps_every_tensor():
    a, b, c = (torch.randn(3, requires_grad=True) for _ in range(3))
    structure = nested(a, b, c)
    value, device = MVX.killer_recursive(structure, False)
    assert value is structure
    assert device == torch.device("cpu")
    assert all(x is y for x, y in zip(leaves(value), (a, b, c)))


def test_walk_with_killing_cuts_every_tensor():
    a, b, c = (torch.randn(3, requires_grad=True) for _ in range(3))
    structure = nested(a, b, c)
    value, device = MVX.killer_recursive(structure, True)
    cut = list(leaves(value))
    assert len(cut) == 3
    for new, old in zip(cut, (a, b, c)):
        assert new is not old
        assert not new.requires_grad and new.grad_fn is None
        assert new.untyped_storage().data_ptr() != old.untyped_storage().data_ptr()
        torch.testing.assert_close(new, old.detach())
    sum(t.sum() for t in cut).requires_grad_().backward()
    assert a.grad is None and b.grad is None and c.grad is None


def test_parameter_becomes_plain_tensor():
    p = torch.nn.Parameter(torch.ones(2))
    (value,), _ = MVX.killer_recursive([p], 1)
    assert type(value) is torch.Tensor and not value.requires_grad


def test_lists_and_dicts_in_place_tuples_rebuilt():
    t = torch.zeros(1, requires_grad=True)
    inner = [t]
    pair = (inner, 5)
    outer = [pair]
    mapping = {"x": t, "y": outer}
    value, _ = MVX.killer_recursive(mapping, True)
    assert value is mapping and list(mapping) == ["x", "y"]
    assert mapping["y"] is outer
    assert outer[0] is not pair and type(outer[0]) is tuple
    assert outer[0][0] is inner and inner[0] is not t
    assert pair[0] is inner and pair[1] == 5


def test_device_is_last_tensor_met():
    cpu = torch.zeros(1)
    meta = torch.zeros(1, device="meta")
    assert MVX.killer_recursive([cpu, (meta,)], True)[1] == torch.device("meta")
    assert MVX.killer_recursive({"a": meta, "b": [cpu, None, "s"]}, False)[1] == torch.device("cpu")


def test_subclasses_of_containers_are_leaves():
    t = torch.zeros(1, requires_grad=True)
    Pair = collections.namedtuple("Pair", "a b")
    wrapped = [Pair(t, 1)]
    value, device = MVX.killer_recursive(wrapped, True)
    assert device is None and value[0] is wrapped[0] and value[0].a is t
    for top in (collections.OrderedDict(a=t), type("L", (list,), {})([t])):
        value, device = MVX.killer_recursive(top, True)
        assert value is top and device is None


@pytest.mark.parametrize("killing, cuts", [(1, True), (0, False), (None, False), ([0], True), ([], False)])
def test_killing_is_tested_for_truth(killing, cuts):
    t = torch.zeros(1, requires_grad=True)
    (value,), _ = MVX.killer_recursive([t], killing)
    assert (value is not t) == cuts


def test_self_containing_list_raises_recursion_error():
    loop = []
    loop.append(loop)
    with pytest.raises(RecursionError):
        MVX.killer_recursive(loop, True)


def test_grad_killer_identity_forward_zero_backward():
    x = torch.tensor([1.0, -2.0, 3.0], requires_grad=True)
    y = MVX.grad_killer(x)
    torch.testing.assert_close(y, x.detach())
    (y * torch.tensor([1.0, math.inf, math.nan])).sum().backward()
    assert x.grad[0] == 0
    assert x.grad[1:].isnan().all()


def test_grad_killer_defines_a_new_class_per_call():
    x = torch.ones(1, requires_grad=True)
    first, second = MVX.grad_killer(x), MVX.grad_killer(x)
    one, two = type(first.grad_fn)._forward_cls, type(second.grad_fn)._forward_cls
    assert one is not two
    assert one.__name__ == two.__name__ == "Killer"
    assert issubclass(one, torch.autograd.Function)


@pytest.mark.parametrize("mode", [True, False])
def test_preprocess_vx(mode):
    GMV.mc.set_dendrite_graph_mode(mode)
    t = torch.ones(2, requires_grad=True)
    nested_list = [t]
    caller_kwargs = {"k": t, "n": nested_list}
    args2, kwargs2 = MVX.preprocess_vx(t, 3, **caller_kwargs)
    assert type(args2) is tuple and args2[1] == 3
    assert kwargs2 is not caller_kwargs and caller_kwargs["k"] is t
    assert kwargs2["n"] is nested_list
    assert (args2[0] is t) == (not mode)
    assert (nested_list[0] is t) == (not mode)


# ---------------------------------------------------------------------------
# Axis helpers


def tracker(node_index, dims):
    return types.SimpleNamespace(this_node_index=node_index, this_output_dimensions=dims)


@pytest.mark.parametrize(
    "shape, node_index, dims, expected",
    [
        ((8, 16, 5, 5), 1, [-1, -1, -1, -1], ([0, 2, 3], [1, -1, 1, 1], 200)),
        ((8, 10, 16), 2, [-1, 1, -1], ([0], [1, 10, -1], 8)),
        ((8, 12, 16), 2, [-1, 1, -1], ([0], [1, 12, -1], 8)),
        ((), 0, [], ([], [], 1)),
        ((4, 6), 1, [1, 1], ([], [4, -1], 1)),
        ((4, 6), 1, [-1, 1], ([0], [1, -1], 4)),
        ((3, 16), 1, [-1, -1], ([0], [1, -1], 3)),
        ((4, 6), 5, [-1, 1], ([0], [1, 6], 4)),
    ],
)
def test_get_tuples_and_mult(shape, node_index, dims, expected):
    result = MVX.get_tuples_and_mult(torch.zeros(shape), tracker(node_index, dims))
    assert result == expected
    assert type(result) is tuple and type(result[0]) is list and type(result[1]) is list


def test_get_tuples_and_mult_tensor_fields_and_keywords():
    values = tracker(torch.tensor(1), torch.tensor([-1, -1, 1]))
    assert MVX.get_tuples_and_mult(val=torch.zeros(2, 3, 4), values=values) == ([0], [1, -1, 4], 2)


def test_get_tuples_and_mult_short_dimensions_propagate():
    with pytest.raises(IndexError):
        MVX.get_tuples_and_mult(torch.zeros(2, 3, 4), tracker(0, [-1, -1]))


# ---------------------------------------------------------------------------
# Covariance and Pearson statistics

# Two neurons over a batch of four: neuron 0 varies in both, neuron 1 has a
# constant output.
OUTS = torch.tensor([[1.0, 7.0], [2.0, 7.0], [3.0, 7.0], [4.0, 7.0]])
ERRS = torch.tensor([[1.0, 1.0], [3.0, -1.0], [3.0, 1.0], [5.0, -1.0]])
PEARSON_0 = 1.5 / math.sqrt(1.25 * 2.0)


def stats_tracker(**fields):
    return types.SimpleNamespace(layer_name="layer", **fields)


def configure(by_mean, running, normalized):
    GMV.mc.set_correlations_by_mean(by_mean)
    GMV.mc.set_running_average_vx(running)
    GMV.mc.set_normalized_covariance(normalized)


# Hand-computed covariance of neuron 0: centred by the batch means,
# (-1.5, -0.5, 0.5, 1.5) x (-2, 0, 0, 2) sums to 6; centred by the running
# means (2, 1), (-1, 0, 1, 2) x (0, 2, 2, 4) sums to 10. Error std is sqrt(2).
@pytest.mark.parametrize(
    "by_mean, running, normalized, expected",
    [
        (True, False, False, 1.5),
        (False, False, False, 6.0),
        (True, False, True, 1.5 / math.sqrt(2.0)),
        (False, False, True, 6.0 / math.sqrt(2.0)),
        (True, True, False, 2.5),
        (False, True, False, 10.0),
        (True, True, True, 2.5 / math.sqrt(2.0)),
    ],
)
def test_covariance_hand_computed(by_mean, running, normalized, expected):
    configure(by_mean, running, normalized)
    values = stats_tracker(
        parents_average_d_vector=torch.tensor([1.0, 0.0]),
        prev_dendrite_candidate_average=torch.tensor([2.0, 7.0]),
    )
    cov = MVX.get_current_covariance(OUTS, ERRS, [0], [1, -1], values=values)
    torch.testing.assert_close(cov, torch.tensor([expected, 0.0]))
    torch.testing.assert_close(values.current_batch_pearson, torch.tensor([PEARSON_0, 0.0]))


def reference(outs, errs, dims, view, by_mean, normalized, centres=None):
    reduce = torch.mean if by_mean else torch.sum
    if centres is None:
        centres = (errs.mean(dims), outs.mean(dims))
    cov = reduce((outs - centres[1].view(view)) * (errs - centres[0].view(view)), dims)
    std_e = errs.std(dims, correction=0).clamp(min=1e-8)
    std_o = outs.std(dims, correction=0).clamp(min=1e-8)
    num = ((outs - outs.mean(dims, keepdim=True)) * (errs - errs.mean(dims, keepdim=True))).mean(dims)
    return (cov / std_e if normalized else cov), num / (std_e * std_o)


@pytest.mark.parametrize("by_mean", [True, False])
@pytest.mark.parametrize("normalized", [True, False])
def test_covariance_matches_reference_with_kept_axis(by_mean, normalized):
    configure(by_mean, False, normalized)
    torch.manual_seed(0)
    outs, errs = torch.randn(8, 10, 16), torch.randn(8, 10, 16)
    values = stats_tracker()
    cov = MVX.get_current_covariance(outs, errs, [0], [1, 10, -1], values=values)
    expected_cov, expected_pearson = reference(outs, errs, [0], [1, 10, -1], by_mean, normalized)
    assert cov.shape == values.current_batch_pearson.shape == (10, 16)
    torch.testing.assert_close(cov, expected_cov)
    torch.testing.assert_close(values.current_batch_pearson, expected_pearson)


def test_running_mode_uses_running_centres_for_covariance_only():
    configure(True, True, True)
    torch.manual_seed(1)
    outs, errs = torch.randn(6, 3, 4, 4), torch.randn(6, 3, 4, 4)
    centres = (torch.randn(3), torch.randn(3))
    values = stats_tracker(parents_average_d_vector=centres[0], prev_dendrite_candidate_average=centres[1])
    cov = MVX.get_current_covariance(outs, errs, [0, 2, 3], [1, -1, 1, 1], values=values)
    expected_cov, expected_pearson = reference(outs, errs, [0, 2, 3], [1, -1, 1, 1], True, True, centres)
    torch.testing.assert_close(cov, expected_cov)
    torch.testing.assert_close(values.current_batch_pearson, expected_pearson)


def test_constant_inputs_give_zero_not_nan(halts):
    configure(True, False, True)
    values = stats_tracker()
    constant = torch.full((8, 16), 3.0)
    for outs, errs in ((constant, torch.randn(8, 16)), (torch.randn(8, 16), constant)):
        cov = MVX.get_current_covariance(outs, errs, [0], [1, -1], values=values)
        assert torch.equal(cov, torch.zeros(16))
        assert torch.equal(values.current_batch_pearson, torch.zeros(16))
    assert halts == []


def test_scaling_and_perfect_correlation():
    configure(True, False, True)
    torch.manual_seed(2)
    errs = torch.randn(32, 5)
    outs = torch.randn(32, 5)
    values = stats_tracker()
    base = MVX.get_current_covariance(outs, errs, [0], [1, -1], values=values)
    pearson = values.current_batch_pearson
    torch.testing.assert_close(MVX.get_current_covariance(outs, 2 * errs, [0], [1, -1], values=values), base)
    torch.testing.assert_close(values.current_batch_pearson, pearson)
    torch.testing.assert_close(MVX.get_current_covariance(2 * outs, errs, [0], [1, -1], values=values), 2 * base)
    MVX.get_current_covariance(3 * errs + 1, errs, [0], [1, -1], values=values)
    torch.testing.assert_close(values.current_batch_pearson, torch.ones(5))
    MVX.get_current_covariance(-0.5 * errs, errs, [0], [1, -1], values=values)
    torch.testing.assert_close(values.current_batch_pearson, -torch.ones(5))


def test_results_are_detached_copies_and_rebound():
    configure(True, False, True)
    outs = torch.randn(8, 4, requires_grad=True)
    errs = torch.randn(8, 4)
    values = stats_tracker()
    first = MVX.get_current_covariance(outs * 1, errs, [0], [1, -1], values=values)
    old_pearson = values.current_batch_pearson
    second = MVX.get_current_covariance(outs * 2, errs, [0], [1, -1], values=values)
    assert not first.requires_grad and first.grad_fn is None
    assert values.current_batch_pearson is not old_pearson
    assert not values.current_batch_pearson.requires_grad
    assert outs.grad is None and first.data_ptr() != second.data_ptr()


def test_without_tracker_nothing_is_written():
    configure(True, False, True)
    outs, errs = torch.randn(8, 4), torch.randn(8, 4)
    values = stats_tracker()
    with_tracker = MVX.get_current_covariance(outs, errs, [0], [1, -1], values=values)
    torch.testing.assert_close(MVX.get_current_covariance(outs, errs, [0], [1, -1]), with_tracker)
    torch.testing.assert_close(MVX.get_current_covariance(outs, errs, [0], [1, -1], None), with_tracker)


@pytest.mark.parametrize("bad", [math.nan, math.inf])
def test_non_finite_covariance_warns_and_halts(bad, capsys, halts):
    configure(True, True, False)
    values = stats_tracker(
        parents_average_d_vector=torch.tensor([0.0, bad]), prev_dendrite_candidate_average=torch.zeros(2)
    )
    cov = MVX.get_current_covariance(torch.ones(4, 2), torch.ones(4, 2), [0], [1, -1], values=values)
    assert not torch.isfinite(cov[1])
    assert capsys.readouterr().out.splitlines() == [
        "Covariance contains NaN values.",
        "For layer: layer",
        "Try not adding dendrites here with GMV.mc.append_module_ids_to_track(['layer'])",
    ]
    assert halts == [1]
    assert values.current_batch_pearson.shape == (2,)


@pytest.mark.parametrize("bad_input", ["not a tensor", None])
def test_covariance_wrong_types_raise(bad_input):
    with pytest.raises((TypeError, RuntimeError)):
        MVX.get_current_covariance(bad_input, torch.ones(2, 2), [0], [1, -1])
