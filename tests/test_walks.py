"""What the three module walks share: interrupts in member reads, container items, deep networks, small stacks.

The compaction walk, the refresh walk and the gradient debug walk enumerate a container with
`named_children()` and any other module through its `__dir__()`, probing each member with a read
that skips ordinary errors only; each level of descent counts against Python's recursion limit
and against the C stack left.
"""

import os
import sys
import threading

import pytest
import torch
from torch import nn

from tavrix import block_refresh as BR
from tavrix import blockwise_tvx as BMV
from tavrix import utils_tvx as UTX
import deep_walk_worker
from test_debug_walk import Failing

WALKS = {
    "compaction": lambda net: BMV.blockwise_network(net),
    "refresh": lambda net: BR.refresh_net(net),
    "debug": lambda net: UTX.debug_print_grad_modules(net, 0, ""),
}
EACH_WALK = pytest.mark.parametrize("walk", list(WALKS.values()), ids=list(WALKS))


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit])
@pytest.mark.parametrize(
    "walk, printed",
    [(WALKS["compaction"], ""), (WALKS["refresh"], ""), (WALKS["debug"], ": has req grads: 1\n")],
    ids=list(WALKS),
)
def test_an_interrupt_in_a_member_read_comes_out_as_itself(walk, printed, error, capsys):
    with pytest.raises(error):
        walk(Failing(error()))
    assert capsys.readouterr().out == printed  # the walk ends at the interrupt: `later` is not reached


# ---------------------------------------------------------------------------
# Items of named_children(), unpacked as `for name, child in ...` unpacks them


class Pair:
    """An iterable of two items that is no sequence."""

    def __init__(self, *items):
        self.items = items

    def __iter__(self):
        return iter(self.items)


class Visited(nn.Linear):
    """A child that counts the walks entering it: every walk lists the members of what it enters."""

    def __init__(self):
        super().__init__(1, 1)
        self.visits = 0

    def __dir__(self):
        self.visits += 1
        return super().__dir__()


def container(item, child):
    """An nn.Sequential holding `child`, whose named_children() yields item(name, child) instead of pairs."""

    class Odd(nn.Sequential):
        def named_children(self):
            for name, module in super().named_children():
                yield item(name, module)

    return Odd(child)


@pytest.mark.parametrize(
    "item", [lambda name, child: [name, child], lambda name, child: Pair(name, child)], ids=["list", "iterable"]
)
@EACH_WALK
def test_any_two_item_iterable_is_a_name_and_a_child(walk, item):
    child = Visited()
    walk(container(item, child))
    assert child.visits == 1


class RefusesIteration:
    def __iter__(self):
        raise TypeError("no iterating this one")


class RefusingPair(tuple):
    """A tuple of a name and a child whose own iteration refuses: unpacking goes through it, not its items."""

    def __iter__(self):
        raise TypeError("no iterating this pair")


class GivesUp(Exception):
    pass


class NameOnly(Pair):
    """Yields the name, then fails with an error of its own instead of giving the child."""

    def __iter__(self):
        yield self.items[0]
        raise GivesUp("no child after the name")


@pytest.mark.parametrize(
    "item, error, message",
    [
        (lambda name, child: 7, TypeError, "cannot unpack non-iterable int object"),
        (lambda name, child: RefusesIteration(), TypeError, "no iterating this one"),
        (lambda name, child: RefusingPair((name, child)), TypeError, "no iterating this pair"),
        (lambda name, child: NameOnly(name, child), GivesUp, "no child after the name"),
        (lambda name, child: (name,), ValueError, "not enough values to unpack (expected 2, got 1)"),
        (lambda name, child: (name, child, None), ValueError, "too many values to unpack (expected 2)"),
    ],
    ids=["int", "raising __iter__", "tuple subclass with raising __iter__", "__iter__ raising after the name",
         "1-tuple", "3-tuple"],
)
@EACH_WALK
def test_other_items_fail_as_unpacking_fails(walk, item, error, message):
    child = Visited()
    with pytest.raises(error) as raised:
        walk(container(item, child))
    assert type(raised.value) is error and str(raised.value) == message
    assert child.visits == 0


# ---------------------------------------------------------------------------
# Depth: a walk ends in RecursionError, never in a crash, whatever Python's recursion limit

HERE = os.path.dirname(os.path.abspath(__file__))
STACK_LEFT = "RecursionError: maximum recursion depth exceeded in a module walk: the thread's C stack is nearly used up"
WALK_ENTRY_POINTS = list(deep_walk_worker.WALKS)
SMALL_STACK = 256 << 10


# The worker raises Python's recursion limit far beyond the chain, so only the C stack can end a
# walk. A 512 KiB stack (the main thread's, or the main thread's lowered to that after a first walk
# measured it bigger) holds under 200 levels of the compaction and refresh walks, and a 256 KiB
# thread under 100: 800 levels cross that bound several times over, so those walks must stop at the
# stack check. The debug walk descends without C recursion and finishes. In its "deep generators"
# row each level's parameters() recurses down the chain below in PyTorch's generators, in a stack
# that holds those generators from the root.
def deep_rows(entries, stack, id_suffix, depth=800, trainable="every"):
    return [
        pytest.param(entry, depth, trainable, stack, "finished" if entry == "debug_print_grad_modules" else STACK_LEFT,
                     id=f"{entry}-{id_suffix}")
        for entry in entries
    ]


@pytest.mark.parametrize(
    "entry, depth, trainable, stack, expected",
    [
        *deep_rows(WALK_ENTRY_POINTS, 0, "main"),
        *deep_rows(WALK_ENTRY_POINTS, "lowered", "main-limit-lowered-after-a-walk"),
        *deep_rows(WALK_ENTRY_POINTS, SMALL_STACK, "small-thread"),
        *deep_rows(["debug_print_grad_modules"], 384 << 10, "deep-generators", depth=400, trainable="bottom"),
    ],
)
def test_a_network_deeper_than_the_stack_holds_ends_in_recursion_error_or_finishes(
    child_python, entry, depth, trainable, stack, expected
):
    ended = child_python(os.path.join(HERE, "deep_walk_worker.py"), entry, depth, trainable, stack)
    assert ended.returncode == 0, ended.stderr[-2000:]
    assert ended.stdout.strip() == expected


def on_thread(function, stack):
    """function() on a thread started with a stack of `stack` bytes: its result, or its error raised here."""
    outcome = {}

    def run():
        try:
            outcome["result"] = function()
        except BaseException as error:  # noqa: BLE001 - handed to the caller
            outcome["error"] = error

    thread = threading.Thread(target=run)
    previous = threading.stack_size(stack)
    try:
        thread.start()
    finally:
        threading.stack_size(previous)
    thread.join()
    if "error" in outcome:
        raise outcome["error"]
    return outcome["result"]


@pytest.fixture
def recursion_limit():
    """Sets Python's recursion limit for the test; the limit it found is put back afterwards."""
    previous = sys.getrecursionlimit()
    yield sys.setrecursionlimit
    sys.setrecursionlimit(previous)


# Python's recursion limit reached: by a Python frame, by a call, or by a walk's own level,
# whichever takes the count past the limit first.
LIMIT_REACHED = {
    f"RecursionError: maximum recursion depth exceeded{where}"
    for where in ("", " while calling a Python object", " in a module walk")
}
CHAIN = 500


# On an 8 MiB thread the C stack holds the whole chain, so only the recursion limit can end a walk.
# Every level counts against it, the debug walk's too, though it descends in a loop.
@pytest.mark.parametrize(
    "limit, endings",
    [(CHAIN // 2, LIMIT_REACHED), (CHAIN * 8, {"finished"})],
    ids=["limit-below-the-depth", "limit-far-above"],
)
@EACH_WALK
def test_python_recursion_limit_ends_a_walk_deeper_than_it(walk, limit, endings, recursion_limit):
    net = deep_walk_worker.chain(CHAIN, "every")
    recursion_limit(limit)
    assert on_thread(lambda: deep_walk_worker.outcome(lambda: walk(net)), 8 << 20) in endings


def test_a_thread_with_a_small_stack_walks_ordinary_networks(grown_copy, capsys):
    net, x, expected = grown_copy
    UTX.debug_print_grad_modules(net, 0, "")
    lines = capsys.readouterr().out
    on_thread(lambda: UTX.debug_print_grad_modules(net, 0, ""), SMALL_STACK)
    assert capsys.readouterr().out == lines
    cleaned = on_thread(lambda: UTX.clean_net(net), SMALL_STACK)
    with torch.no_grad():
        torch.testing.assert_close(cleaned(x), expected)
