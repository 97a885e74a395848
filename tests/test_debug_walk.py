"""The gradient-requirement debug walk: one line per module reached, in walk order."""

import pytest
import torch
from torch import nn

from tavrix import utils_tvx as UTX


def lines(capsys):
    return capsys.readouterr().out.splitlines()


class Block(nn.Module):
    def __init__(self):
        super().__init__()
        self.proj = nn.Linear(2, 2)
        self.frozen = nn.Linear(2, 2).requires_grad_(False)
        self.act = nn.Tanh()
        self.nothing = None
        self.number = 3


class Net(nn.Module):
    def __init__(self):
        super().__init__()
        self.block = Block()
        self.head = nn.Sequential(nn.Linear(2, 2), nn.ReLU())


@pytest.mark.parametrize(
    "module, expected",
    [
        (nn.Tanh(), False),
        (nn.Linear(2, 2), True),
        (nn.Linear(2, 2).requires_grad_(False), False),
        (nn.Sequential(nn.Tanh(), nn.Linear(2, 2)), True),
        (nn.Sequential(nn.Linear(2, 2).requires_grad_(False)), False),
    ],
    ids=["no parameters", "trainable", "frozen", "trainable submodule", "frozen submodule"],
)
def test_check_requires_grad(module, expected):
    assert UTX.check_requires_grad(module) is expected
    assert UTX.check_requires_grad(module=module) is expected


def test_check_requires_grad_stops_at_the_first_trainable_parameter():
    seen = []

    class Counting(nn.Module):
        def parameters(self, recurse=True):
            for p in (nn.Parameter(torch.zeros(1), requires_grad=False), nn.Parameter(torch.zeros(1)), None):
                seen.append(p)
                yield p

    assert UTX.check_requires_grad(Counting()) is True
    assert len(seen) == 2


def test_sequential_root_prints_children_with_dotted_names_in_order(capsys):
    net = nn.Sequential(nn.Linear(2, 2), nn.Sequential(nn.Tanh(), nn.Linear(2, 2).requires_grad_(False)), nn.ReLU())
    assert UTX.debug_print_grad_modules(net, 0, "") is None
    assert lines(capsys) == [
        ": has req grads: 1",
        ".0: has req grads: 1",
        ".1: has req grads: 0",
        ".1.0: has req grads: 0",
        ".1.1: has req grads: 0",
        ".2: has req grads: 0",
    ]


def test_members_in_dir_order_and_frozen_submodules(capsys):
    # A module's __dir__() lists its members sorted by name.
    UTX.debug_print_grad_modules(net=Net(), depth=0, name_so_far="net")
    assert lines(capsys) == [
        "net: has req grads: 1",
        "net.block: has req grads: 1",
        "net.block.act: has req grads: 0",
        "net.block.frozen: has req grads: 0",
        "net.block.proj: has req grads: 1",
        "net.head: has req grads: 1",
        "net.head.0: has req grads: 1",
        "net.head.1: has req grads: 0",
    ]


def test_a_module_under_two_names_prints_once_per_path(capsys):
    net = nn.Module()
    net.shared = nn.Linear(2, 2)
    net.again = net.shared
    net.seq = nn.Sequential(net.shared)
    UTX.debug_print_grad_modules(net, 0, "")
    assert lines(capsys) == [
        ": has req grads: 1",
        ".again: has req grads: 1",
        ".seq: has req grads: 1",
        ".seq.0: has req grads: 1",
        ".shared: has req grads: 1",
    ]


def test_modules_inside_plain_lists_and_dicts_are_not_entered(capsys):
    net = nn.Module()
    object.__setattr__(net, "layers", [nn.Linear(2, 2)])
    object.__setattr__(net, "table", {"a": nn.Linear(2, 2)})
    UTX.debug_print_grad_modules(net, 0, "")
    assert lines(capsys) == [": has req grads: 0"]


def test_module_list_subclass_is_walked_as_a_container(capsys):
    class Layers(nn.ModuleList):
        extra = nn.Linear(2, 2)  # a class attribute: containers walk their children only

    UTX.debug_print_grad_modules(Layers([nn.Tanh(), nn.Linear(1, 1)]), 0, "L")
    assert lines(capsys) == ["L: has req grads: 1", "L.0: has req grads: 0", "L.1: has req grads: 1"]


class Failing(nn.Module):
    def __init__(self, error):
        super().__init__()
        self.error = error
        self.later = nn.Linear(1, 1)

    @property
    def broken(self):
        raise self.error


def test_a_member_whose_read_raises_is_skipped(capsys):
    UTX.debug_print_grad_modules(Failing(ValueError("no")), 0, "")
    assert lines(capsys) == [": has req grads: 1", ".later: has req grads: 1"]


class Entered(nn.Linear):
    """Records each walk entering it: a walk lists the members of every module it enters."""

    def __init__(self, entered):
        super().__init__(1, 1)
        self.entered = entered

    def __dir__(self):
        self.entered.append(self)
        return super().__dir__()


def handing_out_new_modules(kind, fetched, compared, entered):
    """A root whose one child, a container child or a member, is a new module at each read."""

    def fresh():
        fetched.append(Entered(entered))
        return fetched[-1]

    class Root(nn.Sequential if kind == "container child" else nn.Module):
        def __ne__(self, other):
            compared.append(other)
            return super().__ne__(other)

        def get_submodule(self, target):
            return fresh()

        child = property(lambda self: fresh())

    return Root(Entered(entered)) if kind == "container child" else Root()


# A container child is read by get_submodule() for the self test and again for the walk; a member
# by the probe, the module test, the self test and the walk. The walk enters the last one read.
@pytest.mark.parametrize("kind, reads, path", [("container child", 2, ".0"), ("member", 4, ".child")])
def test_each_use_of_a_child_reads_it_anew(kind, reads, path, capsys):
    fetched, compared, entered = [], [], []
    UTX.debug_print_grad_modules(handing_out_new_modules(kind, fetched, compared, entered), 0, "")
    assert len(fetched) == reads
    assert compared == [fetched[-2]]
    assert entered == [fetched[-1]]
    assert lines(capsys)[1:] == [f"{path}: has req grads: 1"]


def test_self_reference_and_a_cycle_through_an_ancestor_stop(capsys):
    root = nn.Module()
    root.child = nn.Module()
    root.child.leaf = nn.Linear(1, 1)
    root.child.back = root  # registered: the module graph holds a cycle
    root.me = root
    container = nn.Sequential(nn.Tanh())
    container.append(container)
    root.container = container
    UTX.debug_print_grad_modules(root, 0, "")
    assert lines(capsys) == [
        ": has req grads: 1",
        ".child: has req grads: 1",
        ".child.leaf: has req grads: 1",
        ".container: has req grads: 0",
        ".container.0: has req grads: 0",
    ]


def test_a_container_child_pointing_back_at_an_ancestor_container_stops(capsys):
    outer = nn.Sequential(nn.Sequential(nn.Tanh()))
    outer[0].add_module("back", outer)
    UTX.debug_print_grad_modules(outer, 0, "")
    assert lines(capsys) == [": has req grads: 0", ".0: has req grads: 0", ".0.0: has req grads: 0"]


def test_the_ancestor_chain_is_released_after_a_walk(capsys):
    net = nn.Sequential(nn.Linear(1, 1))
    UTX.debug_print_grad_modules(net, 0, "")
    UTX.debug_print_grad_modules(net[0], 0, "x")
    with pytest.raises(TypeError):
        UTX.debug_print_grad_modules(net, "zero", "")
    UTX.debug_print_grad_modules(net, 0, "y")
    assert lines(capsys)[-2:] == ["y: has req grads: 1", "y.0: has req grads: 1"]


def test_helpers_are_looked_up_at_each_call(monkeypatch, capsys):
    calls = []
    walk = UTX.debug_print_grad_modules
    monkeypatch.setattr(UTX, "check_requires_grad", lambda module: 7)

    def recording(net, depth, name_so_far):
        calls.append((type(net).__name__, depth, name_so_far))
        return walk(net, depth, name_so_far)

    monkeypatch.setattr(UTX, "debug_print_grad_modules", recording)
    walk(nn.Sequential(nn.Sequential(nn.Tanh())), 10, "r")
    assert lines(capsys) == ["r: has req grads: 7", "r.0: has req grads: 7", "r.0.0: has req grads: 7"]
    assert calls == [("Sequential", 11, "r.0"), ("Tanh", 12, "r.0.0")]


@pytest.mark.parametrize(
    "net, depth, name, error, message",
    [
        (nn.Sequential(nn.Tanh()), "zero", "", TypeError, 'can only concatenate str (not "int") to str'),
        (nn.Sequential(nn.Tanh()), 0, 5, TypeError, "unsupported operand type(s) for +: 'int' and 'str'"),
        (None, 0, "", AttributeError, "'NoneType' object has no attribute 'parameters'"),
    ],
    ids=["depth", "path", "not a module"],
)
def test_errors_propagate_after_the_lines_already_printed(net, depth, name, error, message, capsys):
    with pytest.raises(error) as raised:
        UTX.debug_print_grad_modules(net, depth, name)
    assert str(raised.value) == message
    assert lines(capsys) == ([] if net is None else [f"{name}: has req grads: 0"])


def test_a_network_nested_too_deep_raises_recursion_error():
    net = nn.Tanh()
    for _ in range(5000):
        net = nn.Sequential(net)
    with pytest.raises(RecursionError):
        UTX.debug_print_grad_modules(net, 0, "")


@pytest.mark.parametrize(
    "function, args, kwargs",
    [
        ("check_requires_grad", (), {}),
        ("check_requires_grad", (nn.Tanh(), 1), {}),
        ("check_requires_grad", (), {"net": nn.Tanh()}),
        ("debug_print_grad_modules", (nn.Tanh(), 0), {}),
        ("debug_print_grad_modules", (nn.Tanh(), 0, "", 1), {}),
        ("debug_print_grad_modules", (nn.Tanh(), 0), {"name": ""}),
    ],
)
def test_wrong_argument_lists_raise_type_error(function, args, kwargs):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        getattr(UTX, function)(*args, **kwargs)
