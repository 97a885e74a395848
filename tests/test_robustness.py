"""No call from Python, however wrong its arguments or the host state it reads, ends the interpreter.

Every public function of both compiled modules is driven with wrong arguments and with broken
host objects; each call must return or raise a Python exception. A process end (SystemExit) is
allowed only where the design ends the process.
"""

import contextlib
import copy
import sys
import types
from types import SimpleNamespace

import pytest
import torch
from torch import nn

from morvane import globals_morvane as GMV
from morvane import modules_morvane as MMV
from tavrix import modules_tvx as MVX
from tavrix import tracker_tvx as TVX


def public(module):
    return sorted(
        name
        for name in dir(module)
        if not name.startswith("_")
        and callable(getattr(module, name))
        and not isinstance(getattr(module, name), (types.ModuleType, type))
        and getattr(getattr(module, name), "__module__", module.__name__) == module.__name__
    )


FUNCTIONS = [(MVX, name) for name in public(MVX)] + [(TVX, name) for name in public(TVX)]
IDS = [name for _, name in FUNCTIONS]

# Functions whose failure path ends the process, directly or through the candidate loss step.
PROCESS_ENDING = {
    "update_running_averages",
    "calculate_and_backwards_dendrite_loss",
    "apply_vx_grads",
    "mvn_step",
    "closure_mvn_step",
    "forward_candidates",
}


class World:
    """One Linear layer wrapped by the host, in mode "p", after one forward and backward pass."""

    def __init__(self, candidates=1):
        GMV.reset()
        GMV.mc.set_global_candidates(candidates)
        torch.manual_seed(0)
        self.model = MMV.initialize_mvn(nn.Sequential(nn.Linear(3, 2)))
        self.tracker = GMV.mvn_tracker
        self.neuron = self.tracker.neuron_module_vector[0]
        self.dm = self.neuron.dendrite_module
        self.values = self.dm.dendrite_values[0]
        self.tracker.switch_mode()
        self.opt = self.tracker.setup_optimizer(self.model, torch.optim.SGD, lr=0.1)
        self.x = torch.randn(4, 3)
        self.model(self.x).sum().backward()
        for values in self.dm.dendrite_values:
            values.current_batch_pearson = torch.zeros(2)

    def arguments(self, name):
        return ARGUMENTS[name](self)


def batch():
    return torch.randn(4, 2)


def per_neuron():
    return torch.randn(2)


# Arguments with which each function works on a world.
ARGUMENTS = {
    "add_dendrite_inputs": lambda w: (w.dm, 0, batch(), [], [1, -1], torch.device("cpu")),
    "apply_live_candidate_to_output": lambda w: (w.neuron, batch(), {0: batch()}),
    "apply_vx_grads": lambda w: (w.dm,),
    "apply_vx_zero": lambda w: (w.dm,),
    "calculate_and_backwards_dendrite_loss": lambda w: (w.values,),
    "check_dendrite_outs": lambda w: (w.values, 0),
    "check_new_best_score": lambda w: (w.values,),
    "covariance_loss": lambda w: (per_neuron(), batch(), per_neuron(), batch()),
    "create_extra_tensors": lambda w: (w.dm,),
    "custom_set_module_n_vx": lambda w: (w.neuron,),
    "custom_set_module_p_vx": lambda w: (w.neuron,),
    "dendrite_score_beats_current_best": lambda w: (per_neuron(), per_neuron()),
    "filter_backward_vx": lambda w: (batch(), w.dm.dendrite_values),
    "forward_candidates": lambda w: (w.dm, [1, -1], [], w.x),
    "get_cc_loss": lambda w: (w.values,),
    "get_current_covariance": lambda w: (batch(), batch(), [0], [1, -1], w.values),
    "get_tuples_and_mult": lambda w: (batch(), w.values),
    "grad_killer": lambda w: (batch().requires_grad_(),),
    "init_candidates": lambda w: (w.dm, 0),
    "killer_recursive": lambda w: ([batch(), (batch(),), {"a": batch()}], True),
    "load_tagger_values": lambda w: (w.neuron,),
    "new_best": lambda w: (w.values,),
    "preprocess_vx": lambda w: (batch(),),
    "print_correlation_values": lambda w: (w.values, batch(), batch(), batch(), batch()),
    "register_dendrite_variant_values": lambda w: (["x"], ["y"], ["z"]),
    "reinitialize_for_vx": lambda w: (w.values,),
    "set_candidate_parameters": lambda w: (w.model,),
    "set_dendrite_parameters": lambda w: (w.model,),
    "set_ignored_parameters": lambda w: (w.model,),
    "set_main_parameters": lambda w: (w.model,),
    "set_module_n_vx": lambda w: (w.neuron,),
    "set_module_p_vx": lambda w: (w.neuron,),
    "set_neuron_parameters": lambda w: (w.model,),
    "set_parameters": lambda w: (w.model, "neuron"),
    "set_vx_mode": lambda w: (w.dm, "n"),
    "update_dendrite_single_values": lambda w: (["a"],),
    "update_dendrite_tensor_values": lambda w: (["a"],),
    "update_value_tracker_arrays": lambda w: (["a"],),
    "update_running_averages": lambda w: (batch(), batch(), batch(), w.values, [0], 4, per_neuron()),
    "update_saved_values_averages": lambda w: (w.values, batch(), per_neuron(), batch(), batch(), [0]),
    "update_saved_values_averages_initial": lambda w: (w.values, batch(), per_neuron(), batch(), batch(), [0]),
    "add_best_scores": lambda w: (w.tracker,),
    "add_current_scores": lambda w: (w.tracker,),
    "add_current_weights": lambda w: (w.tracker,),
    "add_scores": lambda w: (w.tracker, "best_score", "best_scores"),
    "best_cascor_score_improved_this_epoch": lambda w: (w.tracker,),
    "best_gd_score_improved_this_epoch": lambda w: (w.tracker,),
    "best_mvn_score_improved_this_epoch": lambda w: (w.tracker,),
    "best_mvn_score_improved_this_epoch_fn": lambda w: (w.tracker,),
    "check_best_mvn_score_improvement": lambda w: (),
    "check_cap_switch": lambda w: (w.tracker, 3),
    "closure_mvn_step": lambda w: (w.opt,),
    "filter_params": lambda w: (w.opt,),
    "filter_single_param_group": lambda w: (list(w.model.parameters()), "p"),
    "find_param_name_by_id": lambda w: (w.model, id(next(w.model.parameters()))),
    "history_switch": lambda w: (w.tracker,),
    "mvn_step": lambda w: (w.opt,),
    "mvn_zero_grad": lambda w: (w.opt,),
    "report_optimizer_model_membership": lambda w: (w.opt, w.model),
    "setup_optimizer_vx": lambda w: (torch.optim.SGD(w.model.parameters(), lr=0.1),),
    "update_vx_scores": lambda w: (w.tracker,),
}


def self_containing():
    box = []
    box.append(box)
    return box


# Wrong values of every kind; made fresh for each use since calls may change them.
WRONG = {
    "None": lambda: None,
    "int": lambda: 7,
    "negative": lambda: -1,
    "huge int": lambda: 2**70,
    "nan": lambda: float("nan"),
    "str": lambda: "x",
    "object": object,
    "empty list": list,
    "[None]": lambda: [None],
    "empty dict": dict,
    "namespace": SimpleNamespace,
    "self-containing": self_containing,
    "0-d": lambda: torch.tensor(1.0),
    "empty": lambda: torch.empty(0),
    "int64": lambda: torch.ones(4, 2, dtype=torch.int64),
    "5-d": lambda: torch.ones(1, 2, 1, 2, 1),
    "complex": lambda: torch.ones(4, 2, dtype=torch.complex64),
    "meta": lambda: torch.empty(4, 2, device="meta"),
    "sparse": lambda: torch.eye(2).to_sparse(),
    "expanded": lambda: torch.ones(1).expand(2),
}
# For the state tables: a non-tensor, no dimensions, no elements, too many dimensions.
FIELD_WRONG = ["None", "str", "0-d", "empty", "5-d"]


@pytest.fixture(scope="module", autouse=True)
def one_thread():
    # Thousands of calls on tiny tensors: a thread pool only adds wake-ups.
    threads = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(threads)


@pytest.fixture(autouse=True)
def restored_modules(capsys):
    """Module attributes (including lists extended in place) come back after each test; output is swallowed."""
    saved = [(module, {k: copy.copy(v) if isinstance(v, list) else v for k, v in vars(module).items()})
             for module in (MVX, TVX, MMV)]
    yield
    for module, attributes in saved:
        for name in set(vars(module)) - set(attributes):
            delattr(module, name)
        for name, value in attributes.items():
            setattr(module, name, value)


def survives(module, name, *args):
    """Calls module.name(*args); any Python exception is a pass, a process end only where designed."""
    try:
        getattr(module, name)(*args)
    except SystemExit:
        assert name in PROCESS_ENDING, f"{name} ended the process"
    except Exception:
        pass


@pytest.mark.parametrize("module, name", FUNCTIONS, ids=IDS)
def test_no_arguments(module, name):
    survives(module, name)


@pytest.mark.parametrize("module, name", FUNCTIONS, ids=IDS)
def test_each_argument_wrong(module, name):
    world = World()
    good = world.arguments(name)
    for kind, make in WRONG.items():
        survives(module, name, *[make() for _ in range(max(len(good), 1))])
        for position in range(len(good)):
            args = list(world.arguments(name))
            args[position] = make()
            survives(module, name, *args)


# Functions that read value trackers, dendrite modules or the host tracker.
STATEFUL = [
    "add_best_scores", "add_current_scores", "add_current_weights", "apply_live_candidate_to_output", "apply_vx_grads",
    "apply_vx_zero", "best_cascor_score_improved_this_epoch", "calculate_and_backwards_dendrite_loss",
    "check_best_mvn_score_improvement", "check_cap_switch", "check_new_best_score", "filter_backward_vx",
    "forward_candidates", "get_cc_loss", "get_current_covariance", "get_tuples_and_mult", "history_switch",
    "init_candidates", "mvn_step", "mvn_zero_grad", "new_best", "reinitialize_for_vx", "set_module_p_vx",
    "set_vx_mode", "update_running_averages", "update_saved_values_averages", "update_saved_values_averages_initial",
    "update_vx_scores",
]


def sweep(world):
    for name in STATEFUL:
        module = MVX if hasattr(MVX, name) else TVX
        survives(module, name, *world.arguments(name))


def replace(obj, field, value):
    """obj.field = value, past nn.Module's type checks on buffers."""
    if isinstance(obj, nn.Module) and field in obj._buffers:
        obj._buffers[field] = value
    else:
        obj.__dict__[field] = value


def tracker_fields():
    world = World()
    return [*world.values._buffers, *world.values._array_names, "device", "layer_name", "out_channels",
            "this_node_index", "this_output_dimensions", "current_batch_pearson"]


@pytest.mark.parametrize("field", tracker_fields())
def test_value_tracker_field_wrong(field):
    for kind in FIELD_WRONG:
        world = World()
        for values in world.dm.dendrite_values:
            replace(values, field, WRONG[kind]())
        sweep(world)


@pytest.mark.parametrize(
    "field, kinds",
    [
        ("dendrite_values", ["empty list", "[None]", "None", "namespace"]),
        ("candidate_module", ["empty list", "[None]", "None"]),
        ("dendrites_to_candidates", ["empty list", "[None]", "0-d", "empty", "5-d"]),
        ("num_dendrites", ["int", "negative", "huge int", "str", "0-d"]),
        ("candidate_processors", ["[None]", "str", "int"]),
        ("out_channels", ["negative", "huge int", "str", "0-d"]),
        ("mode", ["None", "0-d"]),
    ],
)
def test_dendrite_module_field_wrong(field, kinds):
    for kind in kinds:
        world = World()
        replace(world.dm, field, WRONG[kind]())
        sweep(world)


@pytest.mark.parametrize("kept", [0, 1, 2])
def test_dendrite_values_shorter_than_global_candidates(kept):
    world = World(candidates=2)
    world.dm.dendrite_values = world.dm.dendrite_values[:kept]
    GMV.mc.set_global_candidates(3)
    sweep(world)


@pytest.mark.parametrize("candidates", [0, -1, -(2**63), 2**31, 2**63 - 1, 2**63, 2**64, 1.5, "x", None])
def test_global_candidates_out_of_range(candidates):
    world = World()
    GMV.mc.set_global_candidates(candidates)
    sweep(world)


@pytest.mark.parametrize("device", [1, -1, -3, 2**70, "x", None, 1.5, torch.tensor(0), torch.device("cpu")])
def test_queue_device_index_wrong(device):
    world = World()
    for values in world.dm.dendrite_values:
        values.device = device
    sweep(world)


@pytest.mark.parametrize(
    "queues",
    [[], [None], [[None]], [["x"]], [[torch.ones(3)]], [[torch.tensor(1.0)]], [[torch.empty(0, 2)]], "xy", {0: []}],
    ids=repr,
)
@pytest.mark.parametrize("queue", ["dendrite_outs", "current_parent_d"])
def test_queue_contents_wrong(queue, queues):
    world = World()
    GMV.mc.set_debugging_memory_leak(True)
    GMV.mc.set_verbose(True)
    for values in world.dm.dendrite_values:
        setattr(values, queue, copy.deepcopy(queues))
        values.device = 0
    sweep(world)


@pytest.mark.parametrize("key", list(GMV.MVNTracker().member_vars))
def test_host_tracker_record_wrong(key):
    for kind in ["None", "str", "empty list", "5-d"]:
        world = World()
        world.tracker.member_vars[key] = WRONG[kind]()
        sweep(world)
    world = World()
    del world.tracker.member_vars[key]
    sweep(world)


@pytest.mark.parametrize(
    "field, value",
    [
        ("param_groups", None), ("param_groups", [None]), ("param_groups", [{}]), ("param_groups", [{"params": 5}]),
        ("param_groups", [{"params": [None]}]), ("state", None), ("state", []), ("_original_step", None),
        ("_original_zero", 3),
    ],
    ids=repr,
)
def test_optimizer_state_wrong(field, value):
    world = World()
    setattr(world.opt, field, value)
    for name in ["closure_mvn_step", "mvn_step", "mvn_zero_grad", "filter_params", "report_optimizer_model_membership"]:
        survives(TVX, name, *world.arguments(name))


def refusing(error):
    """An object on which every operation raises `error`."""

    def refuse(*args, **kwargs):
        raise error("refused")

    operations = [
        "__getattr__", "__eq__", "__ne__", "__lt__", "__ge__", "__bool__", "__len__", "__iter__", "__getitem__",
        "__index__", "__float__", "__hash__", "__call__", "__add__", "__radd__", "__mul__", "__rmul__", "__sub__",
        "__rsub__", "__truediv__", "__rtruediv__", "__mod__", "__str__", "__repr__", "__format__",
    ]
    return type("Refusing", (), dict.fromkeys(operations, refuse))()


@pytest.mark.parametrize("module, name", FUNCTIONS, ids=IDS)
def test_argument_refusing_every_operation(module, name):
    world = World()
    for error in (ValueError, KeyboardInterrupt):
        for position in range(len(world.arguments(name))):
            args = list(world.arguments(name))
            args[position] = refusing(error)
            with contextlib.suppress(KeyboardInterrupt):
                survives(module, name, *args)


# A replaceable hook that calls back into the function that called it.
@pytest.mark.parametrize(
    "module, hook, entry",
    [
        (MVX, "dendrite_loss_fn", lambda w: MVX.apply_vx_grads(w.dm)),
        (MVX, "get_cc_loss", lambda w: MVX.calculate_and_backwards_dendrite_loss(w.values)),
        (MVX, "killer_recursive", lambda w: MVX.preprocess_vx(1)),
        (TVX, "best_mvn_score_improved_this_epoch_fn", lambda w: TVX.best_mvn_score_improved_this_epoch(w.tracker)),
        (TVX, "filter_single_param_group", lambda w: TVX.filter_params(w.opt)),
    ],
    ids=lambda value: value if isinstance(value, str) else "",
)
def test_hook_calling_back_in_ends_in_recursion_error(module, hook, entry):
    world = World()
    setattr(module, hook, lambda *args, **kwargs: entry(world))
    with pytest.raises(RecursionError):
        entry(world)


NESTED_INPUT = """
import sys
from tavrix import modules_tvx as MVX
sys.setrecursionlimit(10**6)
nested = []
for _ in range(100_000):
    nested = [nested]
try:
    MVX.killer_recursive(nested, False)
except RecursionError as error:
    print(error)
"""


def test_an_input_nested_deeper_than_the_stack_holds_raises_recursion_error(child_python):
    # Python's recursion limit is far beyond the nesting: only the C stack can end the walk.
    ended = child_python("-c", NESTED_INPUT)
    assert ended.returncode == 0, ended.stderr[-2000:]
    assert ended.stdout == (
        "maximum recursion depth exceeded while walking nested inputs: the thread's C stack is nearly used up\n"
    )


class NoStdin:
    def __getattr__(self, name):
        raise AssertionError(f"stdin read: {name}")


def test_halts_go_through_the_hook_and_nothing_reads_stdin(monkeypatch, halts):
    monkeypatch.setattr(sys, "stdin", NoStdin())
    world = World()
    for flag in ["verbose", "extra_verbose", "debugging_memory_leak", "debugging_backwards_nan", "dpp_verbose"]:
        getattr(GMV.mc, f"set_{flag}")(True)
    world.dm.candidate_processors = []
    for values in world.dm.dendrite_values:
        replace(values, "normal_pass_average_d", "x")
        values.dendrite_outs[0].append(torch.full((4, 2), float("nan")))
    for module, name in FUNCTIONS:
        try:
            getattr(module, name)(*world.arguments(name))
        except SystemExit:
            assert name in PROCESS_ENDING
        except Exception as error:
            assert "stdin" not in str(error)
    assert halts
