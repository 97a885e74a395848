"""The refresh walk: every compact block it reaches becomes a runtime module, in place.

Containers are walked by their children (path "[name]"), other objects by their members
(path ".name"); the walk skips "device" and "dtype", the paths the host says not to save,
root members already walked, tracked types, and objects on its own way down from the root.
"""

import pytest
import torch
from torch import nn

from morvane import globals_morvane as GMV
from stand_in_blocks import MVNLayer, linear_block
from tavrix import block_refresh as BR

RUNTIME = BR.MVNModulePyThread


@pytest.fixture(autouse=True)
def seeded():
    torch.manual_seed(0)


@pytest.fixture
def verbose():
    GMV.mc.set_extra_verbose(True)


def walked(net, converted=None, name=""):
    """The walk's result and the paths it recorded."""
    converted = [] if converted is None else converted
    return BR.refresh_mvn(net, 0, name, converted), converted


def block_paths(prefix, layers=3):
    return [prefix, f"{prefix}.layer_array", *[f"{prefix}.layer_array[{k}]" for k in range(layers)]]


class Holder(nn.Module):
    """A module with blocks as attributes."""

    def __init__(self, **children):
        super().__init__()
        for name, child in children.items():
            setattr(self, name, child)


# ------------------------------------------------------------------ containers and members


def test_sequential_of_blocks_gets_runtime_modules_in_the_same_places():
    first, second = linear_block(), linear_block()
    net = nn.Sequential(first, second)
    result, paths = walked(net)
    assert result is net
    assert [type(child) for child in net] == [RUNTIME, RUNTIME]
    assert net[0].layer_array is first.layer_array and net[1].layer_array is second.layer_array
    assert paths == block_paths("[0]") + block_paths("[1]")


def test_module_list_children_and_attributes_are_walked():
    inner = linear_block()
    net = Holder(stack=nn.ModuleList([nn.ReLU(), inner]), head=linear_block())
    result, paths = walked(net)
    assert result is net
    assert type(net.stack[1]) is RUNTIME and type(net.head) is RUNTIME
    assert net.stack[1].layer_array is inner.layer_array
    assert paths == [*block_paths(".head"), ".stack", ".stack[0]", *block_paths(".stack[1]")]


def test_refresh_net_starts_a_walk_at_the_root(monkeypatch):
    calls = []
    walk = BR.refresh_mvn
    monkeypatch.setattr(BR, "refresh_mvn", lambda *args: calls.append(args) or walk(*args))
    net = nn.Sequential(linear_block())
    assert BR.refresh_net(pretrained_dendrite=net) is net
    depth, name, converted = calls[0][1:]
    assert calls[0][0] is net and (depth, name) == (0, "")
    assert converted == block_paths("[0]")
    assert [call[1:3] for call in calls] == [(0, ""), (1, "[0]"), (2, "[0].layer_array"), *[
        (3, f"[0].layer_array[{k}]") for k in range(3)]]  # fmt: skip
    assert all(call[3] is converted for call in calls)


def test_a_root_block_gives_a_new_runtime_module_and_stays_itself():
    block = linear_block()
    holder = Holder(block=block)
    result = BR.refresh_net(block)
    assert type(result) is RUNTIME and result.layer_array is block.layer_array
    assert type(block) is MVNLayer and holder.block is block


def test_a_block_under_two_names_gets_a_runtime_module_at_each():
    block = linear_block()
    net = Holder(a=block, b=block)
    BR.refresh_net(net)
    assert type(net.a) is RUNTIME and type(net.b) is RUNTIME and net.a is not net.b
    assert net.a.layer_array is net.b.layer_array is block.layer_array


def test_a_runtime_module_reached_twice_is_returned_as_it_is(verbose, capsys):
    shared = nn.Sequential(linear_block())
    net = Holder(a=shared, b=shared)
    BR.refresh_net(net)
    converted = net.a[0]
    assert net.b[0] is converted and type(converted) is RUNTIME
    lines = capsys.readouterr().out.splitlines()
    assert lines.count(
        "this is only being called because something in your model is pointed to twice by two different "
        "variables.  Highest thing on the list is one of the duplicates"
    ) == 1


def test_extra_verbose_lines_at_entry(verbose, capsys):
    block = linear_block(layers=1)
    net = nn.Sequential(block)
    texts = [str(net), str(block), str(block.layer_array), str(block.layer_array[0])]
    BR.refresh_net(net)
    assert capsys.readouterr().out == "".join(
        line + "\n"
        for line in [
            f"BR calling convert on {texts[0]} depth 0",
            "BR calling convert on : Sequential, depth 0",
            f"BR calling convert on {texts[1]} depth 1",
            "BR calling convert on [0]: MVNLayer, depth 1",
            f"BR calling convert on {texts[2]} depth 2",
            "BR calling convert on [0].layer_array: Sequential, depth 2",
            f"BR calling convert on {texts[3]} depth 3",
            "BR calling convert on [0].layer_array[0]: Linear, depth 3",
        ]
    )


def test_without_extra_verbose_nothing_is_printed(capsys):
    BR.refresh_net(Holder(a=nn.Sequential(linear_block()), b=linear_block()))
    assert capsys.readouterr().out == ""


# ------------------------------------------------------------------ what the walk skips


@pytest.mark.parametrize("name", ["device", "dtype"])
def test_device_and_dtype_members_are_never_walked_or_replaced(name):
    net = Holder(**{name: linear_block(), "other": linear_block()})
    _, paths = walked(net)
    assert type(getattr(net, name)) is MVNLayer and type(net.other) is RUNTIME
    assert paths == block_paths(".other")


def test_not_save_paths_are_skipped_at_every_depth_silently(verbose, capsys):
    GMV.mc.set_module_names_to_not_save([".keep", ".inner.keep"])
    net = Holder(keep=linear_block(), inner=Holder(keep=linear_block(), other=linear_block()))
    _, paths = walked(net)
    assert type(net.keep) is MVNLayer and type(net.inner.keep) is MVNLayer
    assert type(net.inner.other) is RUNTIME
    assert ".keep" not in paths and ".inner.keep" not in paths
    assert "Skipping" not in capsys.readouterr().out


def test_container_children_are_never_skipped_by_path():
    GMV.mc.set_module_names_to_not_save(["[0]"])
    net = nn.Sequential(linear_block())
    walked(net, converted=["[0]"])
    assert type(net[0]) is RUNTIME


@pytest.mark.parametrize("extra_verbose", [True, False])
def test_root_members_already_walked_are_skipped(capsys, extra_verbose):
    GMV.mc.set_extra_verbose(extra_verbose)
    net = Holder(a=linear_block(), b=linear_block())
    _, paths = walked(net, converted=[".a"])
    assert type(net.a) is MVNLayer and type(net.b) is RUNTIME
    out = capsys.readouterr().out.splitlines()
    assert ("Skipping .a during save" in out) is extra_verbose
    assert paths == [".a", *block_paths(".b")]


def test_walked_paths_are_skipped_only_at_the_root():
    net = Holder(a=linear_block())
    walked(net, converted=[".x.a"], name=".x")
    assert type(net.a) is RUNTIME


def test_members_whose_read_raises_are_skipped_and_none_passes():
    class Fragile(Holder):
        @property
        def broken(self):
            raise ValueError("unreadable")

    net = Fragile(a=linear_block())
    object.__setattr__(net, "layer_array", None)
    object.__setattr__(net, "nothing", None)
    _, paths = walked(net)
    assert type(net.a) is RUNTIME
    assert ".broken" not in paths and ".nothing" not in paths
    assert ".layer_array" in paths and net.layer_array is None  # "layer_array" is walked whatever it holds


def test_tracked_types_are_returned_unwalked_but_a_tracked_block_is_still_replaced_by_its_parent():
    GMV.mc.set_modules_to_track([*GMV.mc.get_modules_to_track(), MVNLayer])
    block = linear_block()
    nested = linear_block()
    block.extra = nested
    assert BR.refresh_net(block) is block  # a tracked root is returned as it is
    assert type(block.extra) is MVNLayer

    net = nn.Sequential(block)
    _, paths = walked(net)
    assert type(net[0]) is RUNTIME and type(block.extra) is MVNLayer
    assert paths == ["[0]"]


def test_a_tracked_root_returns_unchanged_and_silent(capsys):
    layer = nn.Linear(2, 2)
    result, paths = walked(layer)
    assert result is layer and paths == [] and capsys.readouterr().out == ""


def test_subclasses_of_a_block_are_no_blocks_and_any_class_of_that_name_is_one():
    class Derived(MVNLayer):
        pass

    other = type("MVNLayer", (nn.Module,), {})
    impostor = other()
    for name in ("layer_array", "processor_array", "node_index", "module_id", "num_cycles", "view_tuple"):
        object.__setattr__(impostor, name, getattr(linear_block(), name))
    net = Holder(derived=Derived([nn.Linear(3, 4)], neurons=4), named=impostor)
    BR.refresh_net(net)
    assert type(net.derived) is Derived and type(net.named) is RUNTIME


# ------------------------------------------------------------------ references back up the network


def test_a_self_pointer_is_recorded_as_a_member_but_not_walked():
    net = Holder(a=linear_block())
    object.__setattr__(net, "me", net)
    _, paths = walked(net)
    assert paths == [*block_paths(".a"), ".me"]
    assert type(net.a) is RUNTIME and net.me is net


def test_a_container_holding_itself_is_not_walked_again():
    net = nn.Sequential(linear_block())
    net.add_module("again", net)
    _, paths = walked(net)
    assert type(net[0]) is RUNTIME and paths == block_paths("[0]")


def test_a_block_holding_itself_is_converted_by_the_parent_level_test():
    block = linear_block()
    object.__setattr__(block, "me", block)
    result = BR.refresh_net(block)
    assert type(result) is RUNTIME and type(block.me) is RUNTIME
    assert block.me.layer_array is block.layer_array


def test_a_cycle_through_an_ancestor_ends_and_leaves_results_unchanged():
    inner = Holder(block=linear_block())
    net = Holder(inner=inner, seq=nn.Sequential(Holder(b=linear_block())))
    object.__setattr__(inner, "up", net)  # two links back to the root
    object.__setattr__(net.seq[0], "top", net)  # three links, through a container
    net.seq.add_module("loop", inner)  # a container child that is walked elsewhere, not an ancestor
    result, paths = walked(net)
    assert result is net
    assert type(inner.block) is RUNTIME and type(net.seq[0].b) is RUNTIME
    assert ".inner.up" in paths and ".seq[0].top" in paths
    assert not any(path.startswith((".inner.up.", ".seq[0].top.")) for path in paths)


def test_a_cycle_through_a_container_child_ends():
    net = nn.Sequential(nn.Sequential(linear_block()))
    net[0].add_module("back", net)
    _, paths = walked(net)
    assert type(net[0][0]) is RUNTIME
    assert paths == ["[0]", *block_paths("[0][0]")]


# ------------------------------------------------------------------ plain lists


def test_a_plain_list_root_is_walked_by_index_in_place():
    first, second = linear_block(), linear_block()
    layer = nn.Linear(2, 2)
    items = [first, layer, 3, [second]]
    result, paths = walked(items)
    assert result is items
    assert type(items[0]) is RUNTIME and items[1] is layer and items[2] == 3
    assert type(items[3][0]) is RUNTIME and items[3][0].layer_array is second.layer_array
    assert paths == [*block_paths("[0]"), "[1]", "[3]", *block_paths("[3][0]")]


def test_a_plain_list_under_layer_array_is_walked_by_index():
    block = linear_block()
    holder = Holder()
    object.__setattr__(holder, "layer_array", [nn.Linear(2, 2), block])
    _, paths = walked(holder)
    assert type(holder.layer_array[1]) is RUNTIME
    assert paths == [".layer_array", ".layer_array[0]", *block_paths(".layer_array[1]")]


def test_a_plain_list_under_another_name_is_not_walked():
    block = linear_block()
    holder = Holder()
    object.__setattr__(holder, "items", [block])
    _, paths = walked(holder)
    assert holder.items[0] is block and type(block) is MVNLayer
    assert paths == []  # ".items" is neither walked nor recorded


def test_a_list_holding_itself_ends():
    items = [linear_block()]
    items.append(items)
    walked(items)
    assert type(items[0]) is RUNTIME and items[1] is items


def test_list_items_are_told_apart_by_identity_not_by_comparison():
    inner = [torch.zeros(2, 2), linear_block()]
    items = [torch.ones(2, 2), inner]  # comparing the two lists would compare their tensors element-wise
    walked(items)
    assert items[1] is inner and type(inner[1]) is RUNTIME


# ------------------------------------------------------------------ module-level names


def test_module_type_rebinding_changes_what_is_built_and_what_counts_as_converted(monkeypatch, verbose, capsys):
    class Other(RUNTIME):
        pass

    monkeypatch.setattr(BR, "ModuleType", Other)
    net = nn.Sequential(linear_block())
    BR.refresh_net(net)
    assert type(net[0]) is Other
    capsys.readouterr()

    converted = net[0]
    assert BR.refresh_net(converted) is converted
    assert capsys.readouterr().out.splitlines()[-1].startswith("this is only being called")

    plain = RUNTIME(linear_block())
    assert BR.refresh_net(plain) is plain
    assert not capsys.readouterr().out.splitlines()[-1].startswith("this is only being called")


def test_a_root_of_the_runtime_type_is_returned_with_the_duplicate_message(verbose, capsys):
    runtime = RUNTIME(linear_block())
    text = str(runtime)
    assert BR.refresh_net(runtime) is runtime
    assert capsys.readouterr().out == (
        f"BR calling convert on {text} depth 0\n"
        "BR calling convert on : MVNModulePyThread, depth 0\n"
        "this is only being called because something in your model is pointed to twice by two different "
        "variables.  Highest thing on the list is one of the duplicates\n"
    )


def test_make_module_and_the_getters_are_reached_through_the_module(monkeypatch):
    made, fetched = [], []
    monkeypatch.setattr(BR, "make_module", lambda module: made.append(module) or RUNTIME(module))
    getter = BR.get_pretrained_mvn_var
    monkeypatch.setattr(BR, "get_pretrained_mvn_var", lambda *args: fetched.append(args[1]) or getter(*args))
    GMV.mc.set_modules_to_track([MVNLayer])
    first = linear_block()
    net = nn.Sequential(first)
    BR.refresh_net(net)
    assert made == [first] and fetched == ["0"] and type(net[0]) is RUNTIME


def test_make_module_calls_module_type(monkeypatch):
    monkeypatch.setattr(BR, "ModuleType", lambda module: ("built", module))
    assert BR.make_module(module="block") == ("built", "block")


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: BR.get_pretrained_mvn_var(None, "0"), None),
        (lambda: BR.get_pretrained_mvn_attr(None, "anything"), None),
        (lambda: BR.get_pretrained_mvn_attr(pretrained_dendrite=Holder(a=nn.ReLU()), member="training"), True),
    ],
)
def test_getters(call, expected):
    assert call() == expected


def test_getters_fetch_children_and_members():
    relu = nn.ReLU()
    net = nn.Sequential(Holder(a=relu))
    assert BR.get_pretrained_mvn_var(pretrained_dendrite=net, submodule_id="0.a") is relu
    assert BR.get_pretrained_mvn_attr(net[0], "a") is relu


# ------------------------------------------------------------------ wrong arguments


def sequential_block():
    return nn.Sequential(linear_block())


class NoDir:
    def __dir__(self):
        raise OSError("no listing")


WRONG = [
    ("missing child", lambda: BR.get_pretrained_mvn_var(nn.Sequential(), "3"), AttributeError),
    ("child of a non-module", lambda: BR.get_pretrained_mvn_var(object(), "0"), AttributeError),
    ("missing member", lambda: BR.get_pretrained_mvn_attr(object(), "nope"), AttributeError),
    ("member name not a text", lambda: BR.get_pretrained_mvn_attr(object(), 3), TypeError),
    ("make_module of None", lambda: BR.make_module(None), AttributeError),
    ("ModuleType not callable", lambda: (setattr(BR, "ModuleType", 3), BR.refresh_net(sequential_block())),
     TypeError),
    ("name_so_far None", lambda: BR.refresh_mvn(sequential_block(), 0, None, []), TypeError),
    ("depth a text", lambda: BR.refresh_mvn(sequential_block(), "0", "", []), TypeError),
    ("converted list None", lambda: BR.refresh_mvn(sequential_block(), 0, "", None), AttributeError),
    ("converted list a tuple", lambda: BR.refresh_mvn(Holder(a=linear_block()), 0, "", ()), AttributeError),
    ("not-save setting not a container", lambda: (GMV.mc.set_module_names_to_not_save(3),
                                                  BR.refresh_net(Holder(a=nn.ReLU()))), TypeError),
    ("tracked types not a container", lambda: (GMV.mc.set_modules_to_track(None), BR.refresh_net(nn.ReLU())),
     TypeError),
    ("member listing fails", lambda: BR.refresh_net(NoDir()), OSError),
    ("too few arguments", lambda: BR.refresh_mvn(sequential_block(), 0, ""), TypeError),
    ("no arguments", lambda: BR.refresh_net(), TypeError),
    ("a block that is no block", lambda: BR.refresh_net(nn.Sequential(type("MVNLayer", (nn.Module,), {})())),
     AttributeError),
    ("depth not a number with extra_verbose", lambda: (GMV.mc.set_extra_verbose(True),
                                                       BR.refresh_mvn(nn.ReLU(), "x", "", [])), TypeError),
]


@pytest.mark.parametrize("call, expected", [case[1:] for case in WRONG], ids=[case[0] for case in WRONG])
def test_wrong_arguments_raise(monkeypatch, call, expected):
    monkeypatch.setattr(BR, "ModuleType", BR.ModuleType)
    with pytest.raises(expected):
        call()


def test_a_deep_network_raises_recursion_error_instead_of_overflowing():
    net = nn.Sequential()
    inner = net
    for _ in range(5000):
        deeper = nn.Sequential()
        inner.append(deeper)
        inner = deeper
    with pytest.raises(RecursionError):
        BR.refresh_net(net)
