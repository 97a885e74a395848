"""One module walk on a chain of nested modules deeper than the C stack holds; `test_walks.py` runs it.

    python deep_walk_worker.py ENTRY DEPTH TRAINABLE STACK

The chain is DEPTH plain modules, each holding the next as `inner`, around a Linear layer. With
TRAINABLE "every" each module also holds a trainable parameter; with "bottom" only the Linear
layer has parameters, so `parameters()` of each module runs PyTorch's generators down the whole
chain below it. STACK 0 runs the walk on the main thread, its stack held to 512 KiB; STACK
"lowered" does the same, but first runs the walk once on a small network with the stack limit as
it was; any other STACK runs it on a thread started with a stack of that many bytes. Python's
recursion limit is raised far beyond DEPTH, so only the C stack can end a walk. Prints how the
call ended.
"""

import os
import resource
import sys
import threading

import torch
from torch import nn

from tavrix import block_refresh as BR
from tavrix import blockwise_tvx as BMV
from tavrix import utils_tvx as UTX

WALKS = {
    "blockwise_network": lambda net: BMV.blockwise_network(net),
    "refresh_net": lambda net: BR.refresh_net(net),
    "debug_print_grad_modules": lambda net: UTX.debug_print_grad_modules(net, 0, ""),
}
MAIN_STACK = 512 << 10


def chain(depth, trainable):
    net = nn.Linear(2, 2)
    for _ in range(depth):
        outer = nn.Module()
        if trainable == "every":
            outer.weight = nn.Parameter(torch.zeros(1))
        outer.inner = net
        net = outer
    return net


def outcome(call):
    try:
        call()
    except RecursionError as error:
        return f"RecursionError: {error}"
    return "finished"


def main():
    entry, depth, trainable, stack = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    net = chain(depth, trainable)
    sys.setrecursionlimit(100_000)
    sys.stdout = open(os.devnull, "w")  # the debug walk's lines
    ended = []
    call = lambda: ended.append(outcome(lambda: WALKS[entry](net)))  # noqa: E731
    if stack not in ("0", "lowered"):
        threading.stack_size(int(stack))
        thread = threading.Thread(target=call)
        thread.start()
        thread.join()
    else:
        if stack == "lowered":
            WALKS[entry](chain(3, trainable))
        resource.setrlimit(resource.RLIMIT_STACK, (MAIN_STACK, resource.getrlimit(resource.RLIMIT_STACK)[1]))
        call()
    print(ended[0], file=sys.__stdout__)


if __name__ == "__main__":
    main()
