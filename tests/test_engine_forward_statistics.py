"""Graph cutting, the candidate forward pass, axis helpers and the batch
covariance and Pearson statistics of the dendrite engine."""

import collections
import math
import types

import pytest
import torch

from morvane import globals_morvane as GMV
from morvane import modules_morvane as MMV

import tavrix.modules_tvx as MVX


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
# Candidate forward pass

CHANNELS = 3
LEAK_LINES = 11  # nine messages, the last one spanning three lines


class Scaled(torch.nn.Module):
    """A candidate whose output is its input times a trainable factor, counting its calls."""

    def __init__(self, factor=1.0):
        super().__init__()
        self.factor = torch.nn.Parameter(torch.tensor(factor))
        self.calls = 0
        self.last = None

    def forward(self, x, **kwargs):
        self.calls += 1
        self.last = x * self.factor + kwargs.get("shift", 0.0)
        return self.last


def dendrite_module(candidates=1, dendrites=0, factors=None):
    """A stand-in dendrite module in mode "p" on both sides, candidates of known form."""
    GMV.mc.set_global_candidates(candidates)
    neuron = MMV.MVNNeuronModule(torch.nn.Linear(4, CHANNELS), "layer")
    dm = neuron.dendrite_module
    for i in range(candidates):
        dm.candidate_module[i] = Scaled(1.0 if factors is None else factors[i])
    dm.num_dendrites = dendrites
    dm.dendrites_to_candidates = torch.nn.ParameterList(
        torch.randn(dendrites, CHANNELS) for _ in range(candidates)
    )
    dm.mode = "p"
    GMV.mvn_tracker.member_vars["mode"] = "p"
    return dm


def queue(dm, i=0):
    return dm.dendrite_values[i].dendrite_outs[0]


def test_forward_through_the_host_dendrite_module():
    dm = dendrite_module(candidates=2)
    x = torch.randn(5, CHANNELS)
    outs, activated = dm([1, -1], x)
    assert outs == [] and sorted(activated) == [0, 1]
    for i in range(2):
        assert queue(dm, i) == [activated[i]] and queue(dm, i)[0] is activated[i]
        torch.testing.assert_close(activated[i], torch.sigmoid(x))


@pytest.mark.parametrize("host_mode, module_mode", [("n", "p"), ("p", "n")])
def test_forward_is_inert_outside_mode_p(host_mode, module_mode, capsys):
    dm = dendrite_module(candidates=2)
    GMV.mvn_tracker.member_vars["mode"] = host_mode
    dm.mode = module_mode
    result = MVX.forward_candidates(dm, [1, -1], [], torch.full((2, CHANNELS), math.nan))
    assert result == ({}, {}, {})
    assert [c.calls for c in dm.candidate_module] == [0, 0]
    assert queue(dm) == [] and capsys.readouterr().out == ""


def test_three_results_and_cascade_inputs():
    dm = dendrite_module(candidates=2, dendrites=2, factors=[2.0, -1.0])
    GMV.mc.set_mvn_forward_function(torch.tanh)
    x = torch.randn(5, CHANNELS, requires_grad=True)
    o0, o1 = torch.randn(5, CHANNELS, requires_grad=True), torch.randn(5, CHANNELS, requires_grad=True)
    dendrite_outs = [o0, o1]
    outs, activated, copies = MVX.forward_candidates(
        dendrite_module=dm, view_tuple=[1, -1], dendrite_outs=dendrite_outs, x=x
    )
    for i, factor in enumerate([2.0, -1.0]):
        w = dm.dendrites_to_candidates[i]
        expected = (x * factor + w[0] * o0) + w[1] * o1
        torch.testing.assert_close(outs[i], expected)
        torch.testing.assert_close(activated[i], torch.tanh(expected))
        assert copies[i] is not activated[i] and not copies[i].requires_grad
        torch.testing.assert_close(copies[i], activated[i].detach())
        assert copies[i].data_ptr() != activated[i].data_ptr()
    # The host's list now holds cut copies; gradients reach only the candidate side.
    assert dendrite_outs[0] is not o0 and not dendrite_outs[0].requires_grad
    activated[0].sum().backward()
    assert x.grad is None and o0.grad is None and o1.grad is None
    assert dm.candidate_module[0].factor.grad is not None
    assert dm.dendrites_to_candidates[0].grad.abs().sum() > 0
    assert dm.dendrites_to_candidates[1].grad is None


def test_without_the_cut_inputs_stay_attached():
    dm = dendrite_module(dendrites=1)
    GMV.mc.set_candidate_graph_mode(False)
    x = torch.randn(5, CHANNELS, requires_grad=True)
    o0 = torch.randn(5, CHANNELS, requires_grad=True)
    dendrite_outs = [o0]
    _, activated, _ = MVX.forward_candidates(dm, [1, -1], dendrite_outs, x)
    assert dendrite_outs[0] is o0 and dm.candidate_module[0].last is not None
    activated[0].sum().backward()
    assert x.grad is not None and o0.grad is not None


def test_no_existing_dendrite_gives_the_candidate_output_itself():
    dm = dendrite_module()
    outs, _, _ = MVX.forward_candidates(dm, [1, -1], [], torch.randn(2, CHANNELS))
    assert outs[0] is dm.candidate_module[0].last


@pytest.mark.parametrize("view_tuple, reshaped", [([1], False), ((1,), True), ([1, -1], True)])
def test_weight_rows_reshaped_unless_view_tuple_is_list_of_one(view_tuple, reshaped):
    dm = dendrite_module(dendrites=1)
    x, o0 = torch.randn(2, CHANNELS), torch.randn(2, CHANNELS)
    if view_tuple == (1,):
        with pytest.raises(RuntimeError):
            MVX.add_dendrite_inputs(dm, 0, x, [o0], view_tuple, torch.device("cpu"))
        return
    result = MVX.add_dendrite_inputs(
        dendrite_module=dm, i=0, candidate_outs=x, outs=[o0], view_tuple=view_tuple, device=None
    )
    torch.testing.assert_close(result, x + dm.dendrites_to_candidates[0][0] * o0)


def test_add_dendrite_inputs_without_dendrites_returns_its_argument():
    dm = dendrite_module()
    sentinel = object()
    assert MVX.add_dendrite_inputs(dm, 0, sentinel, [], [1, -1], None) is sentinel


@pytest.mark.parametrize("training, learn, queued", [(True, True, True), (True, False, False), (False, True, False)])
def test_queueing_needs_training_and_learn_mode(training, learn, queued):
    dm = dendrite_module()
    dm.train(training)
    GMV.mc.set_dendrite_learn_mode(learn)
    _, activated, copies = MVX.forward_candidates(dm, [1, -1], [], torch.randn(2, CHANNELS))
    assert len(copies) == 1
    assert queue(dm) == ([activated[0]] if queued else [])


@pytest.mark.parametrize("recording, trainable, queued", [(True, True, True), (False, True, False), (True, False, False)])
def test_only_an_output_that_can_receive_an_error_is_queued(recording, trainable, queued):
    dm = dendrite_module()
    dm.candidate_module[0].factor.requires_grad_(trainable)
    with torch.set_grad_enabled(recording):
        _, activated, copies = MVX.forward_candidates(dm, [1, -1], [], torch.randn(2, CHANNELS))
    assert len(copies) == 1
    assert queue(dm) == ([activated[0]] if queued else [])


def test_forward_without_recording_leaves_the_queue_to_the_training_forwards(capsys):
    dm = dendrite_module()
    GMV.mc.set_no_backward_workaround(True)
    GMV.mc.set_verbose(True)
    pending = torch.zeros(1)
    queue(dm).append(pending)
    with torch.no_grad():
        MVX.forward_candidates(dm, [1, -1], [], torch.randn(2, CHANNELS))
    assert len(queue(dm)) == 1 and queue(dm)[0] is pending
    assert capsys.readouterr().out == ""


class KeywordInput(torch.nn.Module):
    # Trainable, as every candidate is: only an output with a graph is queued.
    def __init__(self):
        super().__init__()
        self.scale = torch.nn.Parameter(torch.tensor(2.0))

    def forward(self, label, x=None):
        return torch.ones(2, CHANNELS) * self.scale if x is None else x * self.scale


def test_device_from_keyword_inputs_and_missing_device():
    dm = dendrite_module()
    dm.candidate_module[0] = KeywordInput()
    x = torch.randn(2, CHANNELS)
    _, activated, _ = MVX.forward_candidates(dm, [1, -1], [], "no tensor", x=x)
    torch.testing.assert_close(activated[0], torch.sigmoid(2 * x))
    assert queue(dm) == [activated[0]]
    with pytest.raises(AttributeError):
        MVX.forward_candidates(dm, [1, -1], [], "no tensor")


class Placed(Scaled):
    """A candidate with a buffer that records its moves."""

    def __init__(self):
        super().__init__()
        self.register_buffer("offset", torch.zeros(()))
        self.moves = []

    def to(self, *args, **kwargs):
        self.moves.append(args)
        return super().to(*args, **kwargs)

    def forward(self, x, **kwargs):
        return super().forward(x, **kwargs) + self.offset


@pytest.mark.parametrize("elsewhere", [None, "factor", "offset"])
def test_candidate_is_moved_only_when_something_of_it_is_elsewhere(elsewhere):
    # The meta device stands in for a second device: inputs there, the candidate there but
    # for one parameter or buffer.
    dm = dendrite_module()
    dm.eval()
    GMV.mc.set_debugging_backwards_nan(False)
    candidate = Placed().to("meta")
    candidate.moves.clear()
    if elsewhere == "factor":
        candidate.factor = torch.nn.Parameter(torch.tensor(1.0))
    elif elsewhere == "offset":
        candidate.offset = torch.zeros(())
    dm.candidate_module[0] = candidate
    kept = list(candidate.parameters()) + list(candidate.buffers())
    outs, _, _ = MVX.forward_candidates(dm, [1, -1], [], torch.randn(2, CHANNELS, device="meta"))
    assert outs[0].device.type == "meta"
    assert candidate.moves == ([(torch.device("meta"),)] if elsewhere else [])
    assert all(t.device.type == "meta" for t in [*candidate.parameters(), *candidate.buffers()])
    if not elsewhere:
        assert all(a is b for a, b in zip([*candidate.parameters(), *candidate.buffers()], kept, strict=True))


def test_workaround_drops_only_the_newest_stale_output(capsys):
    dm = dendrite_module()
    GMV.mc.set_no_backward_workaround(True)
    GMV.mc.set_verbose(True)
    older, newer = torch.zeros(1), torch.ones(1)
    queue(dm).extend([older, newer])
    _, activated, _ = MVX.forward_candidates(dm, [1, -1], [], torch.randn(2, CHANNELS))
    assert len(queue(dm)) == 2 and queue(dm)[0] is older and queue(dm)[1] is activated[0]
    assert capsys.readouterr().out.splitlines() == ["layer clearing values in workaround"]


def test_leak_warning_per_candidate_with_first_tracker_counts(capsys):
    dm = dendrite_module(candidates=3)
    GMV.mc.set_dendrite_learn_mode(False)
    for i in range(3):
        queue(dm, i).append(torch.zeros(1))
    dm.dendrite_values[0].current_parent_d[0].extend([torch.zeros(1)] * 2)
    MVX.forward_candidates(dm, [1, -1], [], torch.randn(2, CHANNELS))
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 3 * LEAK_LINES and lines[:LEAK_LINES] == lines[LEAK_LINES : 2 * LEAK_LINES]
    assert lines[0] == "layer is in backwards graph multiple times."
    assert lines[2] == "Dendrite outs and neuron errors are currently stacked (1/2) times"
    assert lines[8:11] == [
        "If this comes up just once or twice and not every single batch you are likely using",
        "a library or method that sometime does forwards and backwards without optimizer.step()",
        "In this cases we now handle this properly and you can just set GMV.mc.set_debugging_memory_leak(False)",
    ]
    assert [len(queue(dm, i)) for i in range(3)] == [1, 1, 1]


def test_nan_traps(capsys, halts):
    dm = dendrite_module()
    GMV.mc.set_mvn_forward_function(lambda t: t)
    GMV.mc.set_verbose(True)
    GMV.mc.set_debugging_backwards_nan(False)
    MVX.forward_candidates(dm, [1, -1], [], torch.tensor([[math.inf, 0.0, 0.0]]))
    assert halts == [] and capsys.readouterr().out == ""

    GMV.mc.set_debugging_backwards_nan(True)
    GMV.mc.set_debugging_memory_leak(False)
    result = MVX.forward_candidates(dm, [1, -1], [], torch.tensor([[math.inf, 0.0, 0.0]]))
    assert [len(d) for d in result] == [1, 1, 1] and len(halts) == 1
    assert capsys.readouterr().out.splitlines() == [
        "Got a NaN or inf in candidate outputs in layer layer",
        "Try using GMV.mc.set_candidate_grad_clipping(1.0) to prevent large candidate gradients",
    ]

    GMV.mc.set_debugging_backwards_nan(False)
    MVX.forward_candidates(dm, [1, -1], [], torch.tensor([[math.nan, 0.0, 0.0]]))
    assert capsys.readouterr().out.splitlines() == ["got candidate out nan"] and len(halts) == 2


class Processor:
    def __init__(self, pre=None, post=None):
        self.pre, self.post = pre, post

    def pre_d(self, *args, **kwargs):
        return self.pre(*args, **kwargs) if self.pre else (args, kwargs)

    def post_d(self, output):
        return self.post(output) if self.post else output


def test_processors_rewrite_inputs_and_outputs():
    dm = dendrite_module()
    dm.candidate_processors = [Processor(pre=lambda x: ([x * 0], {"shift": 1.0}), post=lambda out: out * 3)]
    outs, _, _ = MVX.forward_candidates(dm, [1, -1], [], torch.randn(2, CHANNELS))
    torch.testing.assert_close(outs[0], torch.full((2, CHANNELS), 3.0))


def test_failing_pre_d_ends_the_process(capsys):
    dm = dendrite_module()
    dm.candidate_processors = [Processor(pre=lambda *a, **k: (a, k, "extra"))]
    with pytest.raises(SystemExit) as ended:
        MVX.forward_candidates(dm, [1, -1], [], torch.randn(2, CHANNELS))
    assert ended.value.code == 1
    captured = capsys.readouterr()
    assert "ValueError: too many values to unpack (expected 2)" in captured.err
    assert captured.out.splitlines() == [
        "Your candidate pre_d processor for layer caused this error",
        "You must check how this is defined and ensure that it is properly",
        "accepting inputs to the MVNModule and returning what will then be",
        "the input to the dendrite module",
    ]
    assert dm.candidate_module[0].calls == 0


def test_failing_post_d_ends_the_process_after_earlier_candidates_queued(capsys):
    dm = dendrite_module(candidates=3)

    def fail(output):
        raise KeyError("post")

    dm.candidate_processors = [Processor(), Processor(post=fail), Processor()]
    with pytest.raises(SystemExit) as ended:
        MVX.forward_candidates(dm, [1, -1], [], torch.randn(2, CHANNELS))
    assert ended.value.code == 1
    captured = capsys.readouterr()
    assert "Traceback (most recent call last)" in captured.err and "in fail" in captured.err
    assert captured.out.splitlines() == [
        "Your post_d processor for layer caused this error",
        "You must check how this is defined and ensure that it is properly",
        "accepting outputs from the dendrite module and returning the",
        "single tensor to be combined with the neurons output tensor",
    ]
    assert [len(queue(dm, i)) for i in range(3)] == [1, 0, 0]


def test_interrupt_in_a_processor_passes_through():
    dm = dendrite_module()

    def interrupt(*args, **kwargs):
        raise KeyboardInterrupt

    dm.candidate_processors = [Processor(pre=interrupt)]
    with pytest.raises(KeyboardInterrupt):
        MVX.forward_candidates(dm, [1, -1], [], torch.randn(2, CHANNELS))


def test_pre_d_result_that_is_not_a_mapping_fails_the_candidate_call():
    dm = dendrite_module()
    dm.candidate_processors = [Processor(pre=lambda *a, **k: (a, 5))]
    with pytest.raises(TypeError):
        MVX.forward_candidates(dm, [1, -1], [], torch.randn(2, CHANNELS))


def test_too_few_processors_end_the_process():
    dm = dendrite_module(candidates=2)
    dm.candidate_processors = [Processor()]
    with pytest.raises(SystemExit):
        MVX.forward_candidates(dm, [1, -1], [], torch.randn(2, CHANNELS))
    assert len(queue(dm, 0)) == 1


ONES = torch.ones(2, CHANNELS)


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda dm: MVX.forward_candidates(None, [1, -1], [], torch.ones(1)), AttributeError),
        (lambda dm: MVX.forward_candidates(dm, [1, -1], 5, torch.ones(1, CHANNELS)), TypeError),
        (lambda dm: MVX.add_dendrite_inputs(dm, 0, torch.ones(2, CHANNELS), None, [1, -1], None), TypeError),
        (lambda dm: MVX.add_dendrite_inputs(dm, 0, "text", [torch.ones(2, CHANNELS)], [1, -1], None), TypeError),
        (lambda dm: MVX.add_dendrite_inputs(dm, 0, ONES, [ONES], ["a"], None), TypeError),
        (lambda dm: MVX.add_dendrite_inputs(dm, 5, ONES, [ONES], [1], None), IndexError),
        (lambda dm: MVX.get_tuples_and_mult([1, 2], types.SimpleNamespace()), TypeError),
        (lambda dm: MVX.get_tuples_and_mult(torch.ones(2), None), AttributeError),
        (lambda dm: MVX.get_current_covariance(torch.ones(2, 2), torch.ones(2, 2), 0, [1, -1]), TypeError),
        (lambda dm: MVX.get_current_covariance(None, torch.ones(2, 2), [0], [1, -1]), TypeError),
        (lambda dm: MVX.grad_killer(torch.ones(1), torch.ones(1)), TypeError),
    ],
)
def test_wrong_arguments_raise(call, error):
    dm = dendrite_module(dendrites=1)
    with pytest.raises(error):
        call(dm)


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
    assert len(halts) == 1
    assert values.current_batch_pearson.shape == (2,)


def test_covariance_settings_read_once_each_in_order(monkeypatch):
    read = []
    for name, value in [("correlations_by_mean", True), ("running_average_vx", False), ("normalized_covariance", True)]:
        monkeypatch.setattr(GMV.mc, f"get_{name}", lambda name=name, value=value: read.append(name) or value)
    MVX.get_current_covariance(torch.randn(4, 2), torch.randn(4, 2), [0], [1, -1], values=stats_tracker())
    assert read == ["correlations_by_mean", "running_average_vx", "normalized_covariance"]


def test_helpers_are_looked_up_on_the_module_at_each_call(monkeypatch):
    seen = []
    monkeypatch.setattr(MVX, "grad_killer", lambda inp: seen.append(inp) or inp * 10)
    t = torch.ones(2)
    (value,), _ = MVX.killer_recursive([t], True)
    assert seen == [t] and torch.equal(value, torch.full((2,), 10.0))

    dm = dendrite_module()
    calls = []
    monkeypatch.setattr(MVX, "add_dendrite_inputs", lambda *args: calls.append(args) or args[2])
    MVX.forward_candidates(dm, [1, -1], [], torch.ones(2, CHANNELS))
    assert len(calls) == 1 and calls[0][0] is dm and calls[0][1] == 0 and calls[0][4] == [1, -1]


def test_non_finite_covariance_without_tracker(capsys, halts):
    configure(True, False, False)
    cov = MVX.get_current_covariance(torch.tensor([[math.inf], [0.0]]), torch.ones(2, 1), [0], [1, -1])
    assert cov.isnan().all() and len(halts) == 1
    assert capsys.readouterr().out.splitlines()[:2] == ["Covariance contains NaN values.", "For layer: None"]
