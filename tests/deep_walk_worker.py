"""One entry point on a chain of nested modules deeper than the C stack holds; `test_walks.py` runs it.

    python deep_walk_worker.py ENTRY DEPTH TRAINABLE STACK

The chain is DEPTH plain modules, each holding the next as `inner`, around a Linear layer. With
TRAINABLE "every" each module also holds a trainable parameter; with "bottom" only the Linear
layer has parameters, so `parameters()` of each module runs PyTorch's generators down the whole
chain below it. STACK 0 runs the entry point on the main thread, its stack held to 2 MiB; STACK
"lowered" does the same, but first runs the entry point once on a small network with the stack
limit as it was; any other STACK runs it on a thread started with a stack of that many bytes.
Python's recursion limit is raised far beyond DEPTH, so only the C stack can end a walk. Prints
how the call ended.
"""

import os
import resource
import sys
import tempfile
import threading

import torch
from torch import nn

from tavrix import block_refresh as BR
from tavrix import blockwise_tvx as BMV
from tavrix import utils_tvx as UTX

ENTRY_POINTS = {
    "blockwise_network": lambda net, folder: BMV.blockwise_network(net),
    "refresh_net": lambda net, folder: BR.refresh_net(net),
    "clean_net": lambda net, folder: UTX.clean_net(net),
    "vx_count_params": lambda net, folder: UTX.vx_count_params(net),
    "vx_save_net": lambda net, folder: UTX.vx_save_net(net, folder, "deep"),
    "debug_print_grad_modules": lambda net, folder: UTX.debug_print_grad_modules(net, 0, ""),
}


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
    with tempfile.TemporaryDirectory() as folder:
        call = lambda: ended.append(outcome(lambda: ENTRY_POINTS[entry](net, folder)))  # noqa: E731
        if stack not in ("0", "lowered"):
            threading.stack_size(int(stack))
            thread = threading.Thread(target=call)
            thread.start()
            thread.join()
        else:
            if stack == "lowered":
                ENTRY_POINTS[entry](chain(3, trainable), folder)
            resource.setrlimit(resource.RLIMIT_STACK, (2 << 20, resource.getrlimit(resource.RLIMIT_STACK)[1]))
            call()
    print(ended[0], file=sys.__stdout__)


if __name__ == "__main__":
    main()
