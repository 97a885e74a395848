"""The runtime block module: built from a compact block, it computes what the block computes.

Dendrite layers run through their processors, each dendrite's output receives the weighted
outputs of the dendrites before it and the host's activation, and the main layer's output
receives the weighted outputs of all dendrites; layers run on the caller's thread or, with
`doing_threading`, one thread per layer.
"""

import contextlib
import copy
import threading
import traceback

import pytest
import torch
from torch import nn
from torch.overrides import TorchFunctionMode
from torch.utils._python_dispatch import TorchDispatchMode
from torch.utils._pytree import tree_map

from grown_networks import ConvNet
from morvane import globals_morvane as GMV
from morvane import modules_morvane as MMV
from stand_in_blocks import MVNLayer, conv_block, linear_block, reference, replace_neuron_modules
from tavrix import block_refresh as BR

BUFFERS = ["node_index", "module_id", "num_cycles", "view_tuple"]


@pytest.fixture(autouse=True)
def seeded():
    torch.manual_seed(0)


@pytest.fixture
def threaded(monkeypatch):
    monkeypatch.setattr(BR, "doing_threading", True)


@pytest.fixture
def thread_errors(monkeypatch):
    """Exceptions that reach the runtime's handling of uncaught thread errors."""
    seen = []
    monkeypatch.setattr(threading, "excepthook", lambda args: seen.append((args.exc_type, str(args.exc_value))))
    return seen


def x_linear():
    return torch.randn(5, 3)


def x_conv():
    return torch.randn(2, 2, 4, 4)


class Traced(nn.Linear):
    """A linear layer that notes each of its runs: its index, its keywords and its thread."""

    def __init__(self, index, log, inputs=3, neurons=4):
        super().__init__(inputs, neurons)
        self.index, self.log = index, log

    def forward(self, x, scale=1.0):
        self.log.append((self.index, scale, threading.get_ident()))
        return super().forward(x) * scale


def traced_block(layers, log, **kwargs):
    return MVNLayer([Traced(k, log) for k in range(layers)], neurons=4, **kwargs)


class Exploding(nn.Linear):
    def forward(self, x):
        raise ValueError("boom")


# ------------------------------------------------------------------ module and class


def test_module_names_in_the_order_import_binds_them():
    names = [name for name in vars(BR) if not name.startswith("__")]
    assert names == [
        "GMV", "load_file", "deepcopy", "nn", "torch", "pdb", "Thread", "doing_threading", "loaded_full_print",
        "MVNModulePyThread", "get_pretrained_mvn_attr", "get_pretrained_mvn_var", "ModuleType", "make_module",
        "refresh_mvn", "refresh_net",
    ]  # fmt: skip
    assert BR.GMV is GMV
    assert BR.nn is nn and BR.torch is torch and BR.Thread is threading.Thread
    assert BR.doing_threading is False and BR.loaded_full_print is False
    assert BR.ModuleType is BR.MVNModulePyThread


def test_runtime_class_is_a_module_subclass_that_pickling_finds_again():
    cls = BR.MVNModulePyThread
    assert (cls.__module__, cls.__qualname__, cls.__name__) == ("tavrix.block_refresh", "MVNModulePyThread",
                                                                "MVNModulePyThread")
    assert cls.__bases__ == (nn.Module,)
    assert [name for name in vars(cls) if not name.startswith("_") or name == "__init__"] == [
        "__init__", "process_and_forward", "process_and_pre", "forward"
    ]
    assert cls.__init__.__name__ == "__init__" and cls.forward.__name__ == "forward"


# ------------------------------------------------------------------ construction


def test_children_parameters_buffers_and_state_dict_keys():
    block = linear_block(layers=3)
    runtime = BR.MVNModulePyThread(block)
    assert [name for name, _ in runtime.named_children()] == ["layer_array"]
    assert [id(p) for p in runtime.parameters()] == [id(p) for p in block.layer_array.parameters()]
    assert [name for name, _ in runtime.named_buffers(recurse=False)] == [*BUFFERS, "skip_weights"]
    assert list(runtime.state_dict()) == [*BUFFERS, "skip_weights"] + [
        f"layer_array.{k}.{p}" for k in range(3) for p in ("weight", "bias")
    ]
    assert set(vars(runtime)) - set(vars(nn.Module())) == {"processor_array"}


def test_shares_layers_processors_and_small_buffers_and_copies_the_marks():
    block = linear_block(layers=2)
    runtime = BR.MVNModulePyThread(block)
    assert runtime.layer_array is block.layer_array
    assert runtime.processor_array is block.processor_array
    assert runtime.num_cycles is block.num_cycles and runtime.view_tuple is block.view_tuple
    assert runtime.node_index is not block.node_index and torch.equal(runtime.node_index, block.node_index)
    assert runtime.module_id is not block.module_id and torch.equal(runtime.module_id, block.module_id)
    block.node_index.fill_(7)
    block.module_id.zero_()
    assert runtime.node_index.item() == 1 and runtime.module_id.tolist() == [84, 86, 88]


def test_skip_weights_are_the_blocks_later_rows_in_its_storage_without_autograd():
    block = linear_block(layers=3)
    runtime = BR.MVNModulePyThread(block)
    weights = runtime.skip_weights
    assert torch.equal(weights, block.skip_weights[1:].detach())
    assert weights.data_ptr() == block.skip_weights[1].data_ptr()
    assert weights.is_leaf and not weights.requires_grad and weights.grad_fn is None
    assert block.skip_weights.requires_grad
    assert "skip_weights" not in dict(runtime.named_parameters())
    copy.deepcopy(runtime)  # a slice recorded by autograd is no leaf, and deep copies refuse it


@pytest.mark.parametrize("rows", [0, 1, None], ids=["no rows", "one row", "no attribute"])
def test_fewer_than_two_rows_give_no_skip_weights_and_no_cascade(rows):
    log = []
    block = traced_block(3, log)
    if rows is None:
        del block.skip_weights
    else:
        block.skip_weights = nn.Parameter(torch.randn(rows, 4, 4))
    runtime = BR.MVNModulePyThread(block)
    assert not hasattr(runtime, "skip_weights") and "skip_weights" not in runtime.state_dict()
    x = x_linear()
    out = runtime(x)
    assert [index for index, _, _ in log] == [0, 1, 2]  # every layer runs
    torch.testing.assert_close(out, block.layer_array[2].forward(x), rtol=0, atol=0)


def test_two_rows_serve_a_two_layer_block():
    block = linear_block(layers=2)
    runtime = BR.MVNModulePyThread(block)
    assert runtime.skip_weights.shape == (1, 3, 4)
    x = x_linear()
    dendrite, main = block.layer_array
    expected = main(x) + block.skip_weights[1][0].detach().view(1, -1) * torch.sigmoid(dendrite(x))
    torch.testing.assert_close(runtime(x), expected)


def test_construction_changes_nothing_on_the_block():
    block = linear_block(layers=3)
    before = {name: value.clone() for name, value in block.state_dict().items()}
    BR.MVNModulePyThread(block)
    assert all(torch.equal(before[name], value) for name, value in block.state_dict().items())
    assert [name for name, _ in block.named_parameters(recurse=False)] == ["skip_weights"]


# ------------------------------------------------------------------ forward


@pytest.mark.parametrize(
    "make, x",
    [
        (lambda: linear_block(layers=1), x_linear),
        (lambda: linear_block(layers=2), x_linear),
        (lambda: linear_block(layers=4), x_linear),
        (lambda: conv_block(layers=1), x_conv),
        (lambda: conv_block(layers=3), x_conv),
    ],
    ids=["linear-1", "linear-2", "linear-4", "conv-1", "conv-3"],
)
def test_forward_computes_the_blocks_output(make, x):
    block = make()
    runtime = BR.MVNModulePyThread(block)
    inputs = x()
    torch.testing.assert_close(runtime(inputs), reference(block, inputs))


def test_gradients_reach_the_layers():
    block = linear_block(layers=3)
    runtime = BR.MVNModulePyThread(block)
    runtime(x_linear()).sum().backward()
    assert all(p.grad is not None for p in block.layer_array.parameters())


class Kept(nn.Linear):
    """A linear layer that gives its output in another form (`change`) and keeps what it gave, with a copy."""

    def __init__(self, change=lambda t: t):
        super().__init__(3, 4)
        self.change, self.given = change, []

    def forward(self, x):
        out = self.change(super().forward(x))
        self.given.append((out, out.detach().clone()))
        return out


# Layers of a three-layer block: the main layer's sum meets dendrite 1's weighted output as its second term.
WEIGHTED_SUMS = {
    "terms alike": lambda: [Kept(), Kept(), Kept()],
    "a later term of a wider type": lambda: [Kept(), Kept(lambda t: t.double()), Kept()],
    "a later term of a larger shape": lambda: [Kept(), Kept(lambda t: t.expand(2, *t.shape)), Kept()],
}


@pytest.mark.parametrize("case", WEIGHTED_SUMS)
def test_weighted_sums_and_their_gradients_are_those_of_the_formula(case):
    block = MVNLayer(WEIGHTED_SUMS[case](), neurons=4)
    runtime = BR.MVNModulePyThread(block)
    x = x_linear().requires_grad_()
    out, expected = runtime(x), reference(block, x)
    assert (out.dtype, out.shape) == (expected.dtype, expected.shape)
    torch.testing.assert_close(out, expected, rtol=0, atol=0)
    inputs = [x, *block.layer_array.parameters()]
    for got, wanted in zip(torch.autograd.grad(out.sum(), inputs), torch.autograd.grad(expected.sum(), inputs)):
        torch.testing.assert_close(got, wanted, rtol=0, atol=0)
    # Each layer's output is left as the layer gave it.
    for layer in block.layer_array:
        for given, copy_of_it in layer.given:
            assert torch.equal(given, copy_of_it)


class Logged(torch.Tensor):
    """A tensor subclass that notes every op it meets below autograd."""

    ops = []

    @staticmethod
    def __new__(cls, data):
        made = torch.Tensor._make_wrapper_subclass(cls, data.shape, strides=data.stride(), dtype=data.dtype,
                                                   requires_grad=data.requires_grad)
        made.data_here = data
        return made

    @classmethod
    def __torch_dispatch__(cls, func, types, args=(), kwargs=None):
        cls.ops.append(func)
        unwrap = lambda t: t.data_here if isinstance(t, cls) else t  # noqa: E731
        result = func(*tree_map(unwrap, args), **tree_map(unwrap, kwargs or {}))
        return tree_map(lambda t: cls(t) if isinstance(t, torch.Tensor) else t, result)


class LoggingMode(TorchDispatchMode):
    """Notes every op dispatched under it."""

    def __init__(self, ops):
        super().__init__()
        self.ops = ops

    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        self.ops.append(func)
        return func(*args, **(kwargs or {}))


# How the ops of a forward are seen: (a context to run it in, what becomes of the input, the ops seen).
OBSERVERS = {
    "dispatch mode": lambda ops: (LoggingMode(ops), lambda x: x),
    "dispatch subclass": lambda ops: (contextlib.nullcontext(), Logged),
}


@pytest.mark.parametrize("in_threads", [False, True], ids=["sequential", "threaded"])
@pytest.mark.parametrize("observer", OBSERVERS)
def test_whoever_sees_the_ops_sees_the_sums_out_of_place_adds(monkeypatch, thread_errors, observer, in_threads):
    monkeypatch.setattr(BR, "doing_threading", in_threads)
    monkeypatch.setattr(Logged, "ops", [])
    block = linear_block(layers=4)
    x = x_linear()
    with torch.no_grad():
        expected = reference(block, x)
        context, wrap = OBSERVERS[observer](Logged.ops)
        with context:
            out = BR.MVNModulePyThread(block)(wrap(x))
    torch.testing.assert_close(getattr(out, "data_here", out), expected, rtol=0, atol=0)
    adds = [op for op in Logged.ops if op.overloadpacket in (torch.ops.aten.add, torch.ops.aten.add_)]
    assert adds == [torch.ops.aten.add.Tensor] * 6  # one per weighted term: 1 + 2 + 3
    assert thread_errors == []


def test_activation_is_fetched_for_each_dendrite_at_each_call_and_never_applied_to_the_main_layer(monkeypatch):
    block = linear_block(layers=3)
    runtime = BR.MVNModulePyThread(block)
    seen = []

    def activation(t):
        seen.append(t.shape)
        return torch.tanh(t)

    fetched = []
    monkeypatch.setattr(GMV.mc, "get_mvn_forward_function", lambda: fetched.append(1) or activation)
    x = x_linear()
    out = runtime(x)
    assert len(fetched) == 2 and len(seen) == 2
    torch.testing.assert_close(out, reference(block, x, activation=torch.tanh))
    runtime(x)
    assert len(fetched) == 4


def test_no_activation_without_skip_weights(monkeypatch):
    block = linear_block(layers=3)
    del block.skip_weights
    runtime = BR.MVNModulePyThread(block)
    monkeypatch.setattr(GMV.mc, "get_mvn_forward_function", lambda: pytest.fail("fetched"))
    runtime(x_linear())


class DendriteProcessor:
    def __init__(self, name, log, scale):
        self.name, self.log, self.scale = name, log, scale

    def pre(self, *args, **kwargs):
        self.log.append((self.name, "pre", len(args), dict(kwargs)))
        return [a * 2 for a in args], {**kwargs, "scale": self.scale}

    def post(self, out):
        self.log.append((self.name, "post"))
        return out + 1


class MainProcessor:
    def __init__(self, log):
        self.log = log

    def pre(self, out):
        self.log.append(("main", "pre"))
        return out * 3

    def post(self, out):
        self.log.append(("main", "post"))
        return out - 1


def test_processors_pre_and_post_per_layer():
    log, runs = [], []
    processors = [DendriteProcessor("d0", log, 0.5), None, DendriteProcessor("d2", log, 3.0), MainProcessor(log)]
    block = traced_block(4, runs, processors=processors)
    runtime = BR.MVNModulePyThread(block)
    x = x_linear()
    out = runtime(x, scale=2.0)
    assert log == [
        ("d0", "pre", 1, {"scale": 2.0}), ("d0", "post"),
        ("d2", "pre", 1, {"scale": 2.0}), ("d2", "post"),
        ("main", "pre"), ("main", "post"),
    ]  # fmt: skip
    # Keywords reach every layer: the main layer and a dendrite without a processor unchanged,
    # the others after their processor's pre.
    assert [(index, scale) for index, scale, _ in runs] == [(0, 0.5), (1, 2.0), (2, 3.0), (3, 2.0)]
    torch.testing.assert_close(out, reference(block, x, scale=2.0))


def test_main_layer_hooks_do_not_run_and_dendrite_layers_hooks_do():
    block = linear_block(layers=3)
    runtime = BR.MVNModulePyThread(block)
    calls = []
    for k, layer in enumerate(block.layer_array):
        layer.register_forward_pre_hook(lambda module, args, k=k: calls.append(("pre", k)))
        layer.register_forward_hook(lambda module, args, out, k=k: calls.append(("post", k)))
    runtime.register_forward_hook(lambda module, args, out: calls.append(("runtime", None)))
    runtime(x_linear())
    assert calls == [("pre", 0), ("post", 0), ("pre", 1), ("post", 1), ("runtime", None)]


def test_weights_follow_the_type_of_the_running_sum():
    block = linear_block(layers=3).double()
    runtime = BR.MVNModulePyThread(linear_block(layers=3))
    runtime.layer_array = block.layer_array
    x = x_linear().double()
    assert runtime(x).dtype == torch.float64


@pytest.mark.parametrize(
    "view_tuple",
    [
        *(torch.tensor([1, 4], dtype=dtype) for dtype in
          (torch.uint8, torch.int8, torch.int16, torch.int32, torch.uint16, torch.uint32, torch.uint64)),
        torch.tensor([1, 0, 4, 0])[::2],
    ],
    ids=["uint8", "int8", "int16", "int32", "uint16", "uint32", "uint64", "strided"],
)
def test_a_view_tuple_of_any_integer_type_or_layout_shapes_the_weights(view_tuple):
    block = linear_block(layers=3)
    runtime = BR.MVNModulePyThread(block)
    x = x_linear()
    expected = reference(block, x)
    runtime.view_tuple = view_tuple
    torch.testing.assert_close(runtime(x), expected, rtol=0, atol=0)


def test_workers_write_their_slots_and_return_none():
    block = linear_block(layers=3)
    runtime = BR.MVNModulePyThread(block)
    x = x_linear()
    outs = [None, None, None]
    assert runtime.process_and_forward(1, outs, x) is None
    assert runtime.process_and_pre(outs, x) is None
    assert outs[0] is None
    torch.testing.assert_close(outs[1], block.layer_array[1](x))
    torch.testing.assert_close(outs[2], block.layer_array[2](x))


@pytest.mark.parametrize("in_threads", [False, True], ids=["sequential", "threaded"])
@pytest.mark.parametrize("where", ["instance", "subclass", "class", "__getattribute__"])
@pytest.mark.parametrize("worker", ["process_and_forward", "process_and_pre"])
def test_rebound_workers_are_called(monkeypatch, where, worker, in_threads):
    block = linear_block(layers=3)
    runtime = BR.MVNModulePyThread(block)
    own = BR.MVNModulePyThread.__dict__[worker]
    calls = []

    def spy(self, *args, **kwargs):
        calls.append(args[0] if worker == "process_and_forward" else "main")
        return own.__get__(self)(*args, **kwargs)

    def redirecting(self, name):
        return spy.__get__(self) if name == worker else nn.Module.__getattribute__(self, name)

    if where == "instance":
        setattr(runtime, worker, spy.__get__(runtime))
    elif where == "subclass":
        runtime.__class__ = type("Sub", (BR.MVNModulePyThread,), {worker: spy})
    elif where == "class":
        monkeypatch.setattr(BR.MVNModulePyThread, worker, spy)
    else:
        runtime.__class__ = type("Redirecting", (BR.MVNModulePyThread,), {"__getattribute__": redirecting})
    monkeypatch.setattr(BR, "doing_threading", in_threads)
    x = x_linear()
    for _ in range(2):
        torch.testing.assert_close(runtime(x), reference(block, x))
    assert sorted(calls, key=str) == ([0, 0, 1, 1] if worker == "process_and_forward" else ["main"] * 2)


@pytest.mark.parametrize("recording", [True, False])
@pytest.mark.parametrize("layout", ["contiguous", "strided", "offset"])
def test_weights_are_read_in_place_whatever_their_layout(layout, recording):
    block = conv_block(layers=3)
    weights = block.skip_weights.detach()
    if layout == "strided":
        weights = weights.transpose(1, 2).contiguous().transpose(1, 2)
    elif layout == "offset":
        weights = torch.cat([torch.zeros(1, *weights.shape[1:]), weights])[1:]
    block.skip_weights = nn.Parameter(weights, requires_grad=recording)
    runtime = BR.MVNModulePyThread(block)
    x = x_conv()
    with torch.set_grad_enabled(recording):
        assert torch.equal(runtime(x), reference(block, x))


def test_layer_array_need_not_be_a_sequential():
    block = linear_block(layers=3)
    fake = type("Fake", (), {})()
    for name in ("processor_array", "node_index", "module_id", "num_cycles", "view_tuple", "skip_weights"):
        setattr(fake, name, getattr(block, name))
    fake.layer_array = list(block.layer_array)
    runtime = BR.MVNModulePyThread(fake)
    x = x_linear()
    torch.testing.assert_close(runtime(x), reference(block, x))


# ------------------------------------------------------------------ threads


class RecordingThread(threading.Thread):
    log = []

    def __init__(self, *, target, args, kwargs):
        self.log.append(("new", target.__name__, args[0] if target.__name__ == "process_and_forward" else "main"))
        self.kwargs_seen = kwargs
        super().__init__(target=target, args=args, kwargs=kwargs)

    def start(self):
        self.log.append(("start", self.name))
        super().start()

    def join(self, timeout=None):
        self.log.append(("join", self.name))
        super().join(timeout)


@pytest.fixture
def recording_threads(monkeypatch):
    RecordingThread.log = []
    made = []
    monkeypatch.setattr(BR, "Thread", lambda **kwargs: made.append(RecordingThread(**kwargs)) or made[-1])
    return made


@pytest.mark.parametrize(
    "make, x", [(lambda: conv_block(layers=4), x_conv), (lambda: linear_block(layers=1), x_linear)], ids=["conv", "one"]
)
def test_threaded_forward_equals_direct_forward(monkeypatch, make, x):
    block = make()
    block.processor_array[-1] = MainProcessor([])
    runtime = BR.MVNModulePyThread(block)
    inputs = x()
    direct = runtime(inputs)
    monkeypatch.setattr(BR, "doing_threading", True)
    assert torch.equal(runtime(inputs), direct)


def test_threaded_forward_runs_each_layer_in_a_thread_of_its_own(threaded, recording_threads):
    runs = []
    runtime = BR.MVNModulePyThread(traced_block(3, runs))
    x = x_linear()
    runtime(x, scale=2.0)
    names = [thread.name for thread in recording_threads]
    assert RecordingThread.log == [
        ("new", "process_and_forward", 0), ("new", "process_and_forward", 1), ("new", "process_and_pre", "main"),
        *[("start", name) for name in names], *[("join", name) for name in names],
    ]  # fmt: skip
    kwargs = {id(thread.kwargs_seen) for thread in recording_threads}
    assert len(kwargs) == 1 and recording_threads[0].kwargs_seen == {"scale": 2.0}
    assert sorted(index for index, _, _ in runs) == [0, 1, 2]
    assert all(ident != threading.get_ident() for _, _, ident in runs)


def test_one_layer_block_starts_exactly_one_thread(threaded, recording_threads):
    runtime = BR.MVNModulePyThread(linear_block(layers=1))
    runtime(x_linear())
    assert [entry[0] for entry in RecordingThread.log] == ["new", "start", "join"]


def test_the_flag_is_read_once_per_call(monkeypatch, recording_threads):
    block = linear_block(layers=3)
    block.layer_array[0].register_forward_hook(lambda *args: setattr(BR, "doing_threading", True))
    monkeypatch.setattr(BR, "doing_threading", False)
    runtime = BR.MVNModulePyThread(block)
    runtime(x_linear())
    assert recording_threads == []
    runtime(x_linear())
    assert len(recording_threads) == 3


class Raising(nn.Linear):
    """A linear layer whose every run raises the exception object it was given."""

    def __init__(self, error):
        super().__init__(3, 4)
        self.error = error

    def forward(self, x):
        raise self.error


def failing_runtime(errors):
    """A three-layer runtime module whose layer k raises `errors[k]`, where given."""
    layers = [Raising(errors[k]) if k in errors else nn.Linear(3, 4) for k in range(3)]
    return BR.MVNModulePyThread(MVNLayer(layers, neurons=4))


def assert_raised_for_layer(raised, k, error):
    """An ordinary worker error fails the forward naming its layer and caused by it; others come out as themselves.

    Either way the worker's error keeps the frames it was raised through in its worker's thread.
    """
    if isinstance(error, Exception):
        assert raised.type is RuntimeError
        assert str(raised.value) == f"layer {k} (Raising) of the block gave no output: its thread failed"
        assert raised.value.__cause__ is error
    else:
        assert raised.value is error
    assert "raise self.error" in [frame.line for frame in traceback.extract_tb(error.__traceback__)]


@pytest.mark.parametrize("error_type", [ValueError, KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize("failing", [0, 1, 2], ids=["first dendrite", "second dendrite", "main"])
def test_a_failed_thread_fails_the_forward_naming_its_layer_or_passes_its_interrupt_on(threaded, thread_errors,
                                                                                       failing, error_type):
    error = error_type("boom")
    with pytest.raises(BaseException) as raised:
        failing_runtime({failing: error})(x_linear())
    assert_raised_for_layer(raised, failing, error)
    assert thread_errors == [(error_type, "boom")]  # the thread's own report


@pytest.mark.parametrize(
    "error_types, raised_for",
    [
        ({0: ValueError, 2: ValueError}, 0),
        ({0: ValueError, 2: KeyboardInterrupt}, 2),
        ({1: SystemExit, 2: KeyboardInterrupt}, 1),
        ({0: ValueError, 1: SystemExit, 2: ValueError}, 1),
    ],
    ids=["two errors", "an error and an interrupt", "an exit and an interrupt", "an exit among errors"],
)
def test_of_several_failed_threads_the_first_interrupt_wins_then_the_first_error(threaded, thread_errors,
                                                                                 error_types, raised_for):
    errors = {k: error_type(f"from {k}") for k, error_type in error_types.items()}
    with pytest.raises(BaseException) as raised:
        failing_runtime(errors)(x_linear())
    assert_raised_for_layer(raised, raised_for, errors[raised_for])
    assert sorted(thread_errors, key=str) == sorted(((type(e), f"from {k}") for k, e in errors.items()), key=str)


def outcome(call):
    try:
        return "returned", call()
    except Exception as error:
        return type(error), str(error)


@pytest.mark.parametrize("layers, giving_none", [(1, 0), (3, 0), (3, 2)], ids=["one layer", "dendrite", "main"])
def test_a_layer_giving_none_gives_what_the_direct_forward_gives(monkeypatch, thread_errors, layers, giving_none):
    modules = [nn.Linear(3, 4) for _ in range(layers)]
    modules[giving_none] = returning(None)
    runtime = BR.MVNModulePyThread(MVNLayer(modules, neurons=4))
    x = x_linear()
    direct = outcome(lambda: runtime(x))
    monkeypatch.setattr(BR, "doing_threading", True)
    assert outcome(lambda: runtime(x)) == direct
    assert thread_errors == []


class Observing(nn.Linear):
    """A linear layer that notes, per run, the thread-local tensor state it computed in."""

    def __init__(self, index, log):
        super().__init__(3, 4)
        self.index, self.log = index, log

    def forward(self, x):
        out = super().forward(x)
        self.log.append((self.index, torch.is_grad_enabled(), torch.is_inference_mode_enabled(),
                         torch.is_autocast_enabled("cpu"), out.dtype, out.requires_grad))
        return out


class NamingMode(TorchFunctionMode):
    """Notes the name of each tensor function called under it."""

    def __init__(self, events):
        super().__init__()
        self.events = events

    def __torch_function__(self, func, types, args=(), kwargs=None):
        self.events.append(func.__name__)
        return func(*args, **(kwargs or {}))


# name: the caller's state, given a list for the events it notes
CALLER_STATES = {
    "plain": lambda events: contextlib.nullcontext(),
    "no_grad": lambda events: torch.no_grad(),
    "inference_mode": lambda events: torch.inference_mode(),
    "autocast": lambda events: torch.autocast("cpu", dtype=torch.bfloat16),
    "saved-tensor hooks": lambda events: torch.autograd.graph.saved_tensors_hooks(
        lambda t: events.append("pack") or t, lambda t: t),
    "torch function mode": NamingMode,
}


@pytest.mark.parametrize("state", CALLER_STATES)
def test_threaded_layers_compute_in_the_callers_thread_local_state(monkeypatch, thread_errors, state):
    log = []
    runtime = BR.MVNModulePyThread(MVNLayer([Observing(k, log) for k in range(3)], neurons=4))
    x = x_linear()
    seen, outs = {}, {}
    for in_threads in (False, True):
        monkeypatch.setattr(BR, "doing_threading", in_threads)
        log.clear()
        events = []
        with CALLER_STATES[state](events):
            out = runtime(x.clone())  # under inference_mode, an inference tensor
        seen[in_threads] = (sorted(log), sorted(events), out.dtype, out.requires_grad, out.is_inference())
        outs[in_threads] = out
    assert seen[True] == seen[False]
    assert torch.equal(outs[True], outs[False])
    assert thread_errors == []


def test_a_direct_run_lets_the_layers_error_through_and_runs_no_later_layer():
    runs = []
    block = MVNLayer([Traced(0, runs), Exploding(3, 4), Traced(2, runs)], neurons=4)
    runtime = BR.MVNModulePyThread(block)
    with pytest.raises(ValueError, match="^boom$"):
        runtime(x_linear())
    assert [index for index, _, _ in runs] == [0]


# ------------------------------------------------------------------ state dict, copies, saving


def test_state_dict_carries_the_skip_weights_into_another_module():
    source, target = BR.MVNModulePyThread(linear_block()), BR.MVNModulePyThread(linear_block())
    x = x_linear()
    target.load_state_dict(source.state_dict())
    assert torch.equal(target.skip_weights, source.skip_weights)
    assert torch.equal(target(x), source(x))


def test_state_dict_without_skip_weights_still_loads_strictly_and_keeps_the_modules_own():
    source, target = BR.MVNModulePyThread(linear_block()), BR.MVNModulePyThread(linear_block())
    kept = target.skip_weights.clone()
    state = source.state_dict()
    del state["skip_weights"]
    result = target.load_state_dict(state)
    assert result.missing_keys == [] and result.unexpected_keys == []
    assert torch.equal(target.skip_weights, kept)
    assert torch.equal(target.layer_array[0].weight, source.layer_array[0].weight)
    assert "skip_weights" not in state  # the caller's dictionary is left alone

    nested = nn.Sequential(BR.MVNModulePyThread(linear_block()))
    nested_kept = nested[0].skip_weights.clone()
    nested_state = nn.Sequential(source).state_dict()
    del nested_state["0.skip_weights"]
    nested.load_state_dict(nested_state)
    assert torch.equal(nested[0].skip_weights, nested_kept)


def test_a_module_whose_skip_weights_are_none_loads_a_dictionary_without_them_strictly():
    runtime = BR.MVNModulePyThread(linear_block())
    runtime.skip_weights = None
    state = BR.MVNModulePyThread(linear_block()).state_dict()
    del state["skip_weights"]
    result = runtime.load_state_dict(state)
    assert result.missing_keys == [] and result.unexpected_keys == []
    assert runtime.skip_weights is None


def test_a_module_without_skip_weights_refuses_them_in_a_strict_load():
    block = linear_block()
    del block.skip_weights
    with pytest.raises(RuntimeError, match='Unexpected key\\(s\\) in state_dict: "skip_weights"'):
        BR.MVNModulePyThread(block).load_state_dict(BR.MVNModulePyThread(linear_block()).state_dict())


def runtime_modules(net):
    """Each block of a network replaced by its runtime module, directly."""
    for name, child in list(net.named_children()):
        if type(child) is MVNLayer:
            setattr(net, name, BR.MVNModulePyThread(child))
    return net


ASSEMBLIES = pytest.mark.parametrize("assemble", [runtime_modules, BR.refresh_net], ids=["direct", "refresh_net"])


@ASSEMBLIES
@pytest.mark.parametrize(
    "make, x",
    [
        (lambda: linear_block(inputs=4), lambda: torch.randn(5, 4)),
        (lambda: conv_block(channels=3), lambda: torch.randn(2, 3, 4, 4)),
    ],
    ids=["linear", "conv"],
)
def test_network_of_runtime_modules_survives_deepcopy_saving_and_float64(tmp_path, assemble, make, x):
    def refreshed():
        return assemble(nn.Sequential(make(), nn.ReLU(), make()))

    net = refreshed()
    inputs = x()
    expected = net(inputs)

    clone = copy.deepcopy(net)
    assert torch.equal(clone(inputs), expected)
    assert clone[0].skip_weights.data_ptr() != net[0].skip_weights.data_ptr()

    torch.save(net, tmp_path / "net.pt")
    loaded = torch.load(tmp_path / "net.pt", weights_only=False)
    assert type(loaded[0]) is BR.MVNModulePyThread
    assert torch.equal(loaded(inputs), expected)

    # A checkpoint of the state dict alone gives another network the same function.
    torch.save(net.state_dict(), tmp_path / "state.pt")
    fresh = refreshed()
    fresh.load_state_dict(torch.load(tmp_path / "state.pt"))
    assert torch.equal(fresh(inputs), expected)

    wide = net.to(torch.float64)
    assert wide[0].skip_weights.dtype == torch.float64
    torch.testing.assert_close(wide(inputs.double()), expected.double(), rtol=1e-5, atol=1e-6)


# ------------------------------------------------------------------ a network grown by the host


def grown_host_network(dendrites):
    net = MMV.initialize_mvn(ConvNet())
    for neuron_module in GMV.mvn_tracker.neuron_module_vector:
        dendrite_module = neuron_module.dendrite_module
        for _ in range(dendrites):
            dendrite_module.best_candidate_module[0] = copy.deepcopy(dendrite_module.candidate_module[0])
            assert neuron_module.add_dendrite_from_best_candidate()
        with torch.no_grad():
            for weights in [*dendrite_module.dendrites_to_dendrites, neuron_module.dendrites_to_top[-1]]:
                weights.normal_()
    return net


@ASSEMBLIES
@pytest.mark.parametrize("dendrites", [1, 3])
def test_runtime_modules_from_a_grown_network_give_the_hosts_output(monkeypatch, assemble, dendrites):
    net = grown_host_network(dendrites)
    x = torch.randn(6, 2, 4, 4)
    expected = net(x)
    net = assemble(replace_neuron_modules(net))
    assert type(net.conv) is BR.MVNModulePyThread and type(net.fc) is BR.MVNModulePyThread
    torch.testing.assert_close(net(x), expected)
    monkeypatch.setattr(BR, "doing_threading", True)
    torch.testing.assert_close(net(x), expected)


# ------------------------------------------------------------------ wrong arguments


DELETE = object()


def replaced(module, **changes):
    """`module` with fields replaced or removed, past the type rules of Module.__setattr__."""
    for name, value in changes.items():
        for registry in (module._parameters, module._buffers, module._modules):
            registry.pop(name, None)
        module.__dict__.pop(name, None)
        if value is not DELETE:
            module.__dict__[name] = value
    return module


def runtime_with(**changes):
    return BR.MVNModulePyThread(replaced(linear_block(layers=3), **changes))


def runtime_then(**changes):
    return replaced(BR.MVNModulePyThread(linear_block(layers=3)), **changes)


class BadPre:
    def __init__(self, result):
        self.result = result

    def pre(self, *args, **kwargs):
        return self.result

    def post(self, out):
        return out


def with_processor(processor):
    block = linear_block(layers=3)
    block.processor_array[0] = processor
    return BR.MVNModulePyThread(block)


def returning(value):
    class Odd(nn.Module):
        def forward(self, x):
            return value

    return Odd()


X = torch.randn(5, 3)

WRONG = [
    ("no block", lambda: BR.MVNModulePyThread(None), AttributeError),
    ("block without node_index", lambda: runtime_with(node_index=DELETE), AttributeError),
    ("node_index without clone", lambda: runtime_with(node_index=3), AttributeError),
    ("num_cycles not a tensor", lambda: runtime_with(num_cycles=[1]), TypeError),
    ("view_tuple not a tensor", lambda: runtime_with(view_tuple=(1, -1)), TypeError),
    ("0-d skip weights", lambda: runtime_with(skip_weights=torch.tensor(1.0)), TypeError),
    ("skip weights in a list", lambda: runtime_with(skip_weights=[torch.ones(3, 4)] * 3), TypeError),
    ("too few rows", lambda: runtime_then(skip_weights=torch.ones(1, 4, 4))(X), IndexError),
    ("rows of one axis", lambda: runtime_then(skip_weights=torch.ones(3, 4))(X), IndexError),
    ("skip weights not a tensor", lambda: runtime_then(skip_weights="weights")(X), TypeError),
    ("float view_tuple", lambda: runtime_then(view_tuple=torch.tensor([1.0, -1.0]))(X), TypeError),
    ("view_tuple None", lambda: runtime_then(view_tuple=None)(X), AttributeError),
    ("view_tuple of a wrong shape", lambda: runtime_then(view_tuple=torch.tensor([2, 3]))(X), RuntimeError),
    ("layer output not a tensor", lambda: runtime_then(layer_array=nn.Sequential(
        returning((1,)), nn.Linear(3, 4), nn.Linear(3, 4)))(X), TypeError),
    ("pre gives three items", lambda: with_processor(BadPre((1, 2, 3)))(X), ValueError),
    ("pre gives keywords that are no mapping", lambda: with_processor(BadPre(((X,), 5)))(X), TypeError),
    ("pre gives no pair", lambda: with_processor(BadPre(7))(X), TypeError),
    ("processor without pre", lambda: with_processor(object())(X), AttributeError),
    ("empty layer_array", lambda: runtime_then(layer_array=nn.Sequential())(X), IndexError),
    ("processor_array None", lambda: runtime_then(processor_array=None)(X), TypeError),
    ("processor_array too short", lambda: runtime_then(processor_array=[None])(X), IndexError),
    ("worker without arguments", lambda: BR.MVNModulePyThread(linear_block()).process_and_forward(), IndexError),
    ("worker without slots", lambda: BR.MVNModulePyThread(linear_block()).process_and_forward(0), IndexError),
    ("worker index a text", lambda: BR.MVNModulePyThread(linear_block()).process_and_forward("a", [], X), TypeError),
    ("worker index out of range", lambda: BR.MVNModulePyThread(linear_block()).process_and_forward(9, [], X),
     IndexError),
    ("main worker without arguments", lambda: BR.MVNModulePyThread(linear_block()).process_and_pre(), IndexError),
    ("main worker slots None", lambda: BR.MVNModulePyThread(linear_block()).process_and_pre(None, X), TypeError),
    ("main worker slots a tuple", lambda: BR.MVNModulePyThread(linear_block()).process_and_pre((), X), TypeError),
    ("forward on a non-module", lambda: BR.MVNModulePyThread.forward(object(), X), AttributeError),
    ("__init__ on a non-module", lambda: BR.MVNModulePyThread.__init__(object(), linear_block()), TypeError),
    ("__init__ without a block", lambda: BR.MVNModulePyThread(), TypeError),
    ("state dict load with no dictionary", lambda: BR.MVNModulePyThread(linear_block()).load_state_dict(None),
     TypeError),
]


@pytest.mark.parametrize("call, expected", [case[1:] for case in WRONG], ids=[case[0] for case in WRONG])
def test_wrong_arguments_raise(call, expected):
    with pytest.raises(expected):
        call()


@pytest.mark.parametrize("call, expected", [case[1:] for case in WRONG], ids=[case[0] for case in WRONG])
def test_wrong_arguments_raise_in_threaded_runs_too(threaded, thread_errors, call, expected):
    with pytest.raises(Exception) as raised:
        call()
    if thread_errors:
        # A worker thread hit the error: the forward reports the failed thread instead.
        assert raised.type is RuntimeError and str(raised.value).endswith("its thread failed")
        assert {error for error, _ in thread_errors} == {expected}
        assert type(raised.value.__cause__) is expected
    else:
        assert raised.type is expected
