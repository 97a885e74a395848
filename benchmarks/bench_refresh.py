"""Forward cost of a refreshed network against a hand-written PyTorch forward.

The models of the hot-path benchmark (MLP of width 64, MLP of width 1024, one 64-channel 3x3
convolution on 32x32 inputs) are wrapped by the host stand-in and each wrapped layer is given
dendrites (with random weights between them, so that every dendrite counts); the grown network is
compacted (`blockwise_network`) and refreshed (`refresh_net`). Its forward, with the layers run in
sequence, is timed against the same model written by hand in PyTorch, with the same layers and
weights: each dendrite's output plus the weighted outputs of the dendrites before it, through the
host's activation, and the main layer's output plus the weighted outputs of all dendrites, with
every weight vector shaped once, before the runs. Both run without gradient recording and take turns
call by call; medians and the ratio refreshed/hand are printed. Nothing is asserted.

    python benchmarks/bench_refresh.py            # under a minute
    python benchmarks/bench_refresh.py --quick    # a few seconds
"""

import argparse
import copy
import os
import statistics
import sys
import time

import torch

# Run from a checkout: the package and the host stand-in beside it.
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [ROOT, os.path.join(ROOT, "host")]

from bench_hot_path import CONFIGS  # noqa: E402
from morvane import globals_morvane as GMV  # noqa: E402
from morvane import modules_morvane as MMV  # noqa: E402
from tavrix import block_refresh as BR  # noqa: E402
from tavrix import blockwise_tvx as BMV  # noqa: E402


def grown(factory, dendrites):
    """The model wrapped by the stand-in (the head stays plain), `dendrites` dendrites per layer."""
    GMV.reset()
    GMV.mc.append_module_ids_to_track(["head"])
    model = MMV.initialize_mvn(factory())
    for neuron_module in GMV.mvn_tracker.neuron_module_vector:
        dendrite_module = neuron_module.dendrite_module
        for _ in range(dendrites):
            dendrite_module.best_candidate_module[0] = copy.deepcopy(dendrite_module.candidate_module[0])
            neuron_module.add_dendrite_from_best_candidate()
        with torch.no_grad():
            for weights in [*dendrite_module.dendrites_to_dendrites, neuron_module.dendrites_to_top[-1]]:
                weights.normal_(0.0, 0.1)
    return model


def hand_block(neuron_module):
    """One grown layer written out in PyTorch, its weight vectors shaped ahead of the runs."""
    dendrite_module = neuron_module.dendrite_module
    shape = [1] * neuron_module._rank
    shape[int(neuron_module.this_node_index)] = -1
    dendrites = list(dendrite_module.layers)
    incoming = [[w.detach().view(shape) for w in entry] for entry in list(dendrite_module.dendrites_to_dendrites)[1:]]
    to_top = [w.detach().view(shape) for w in neuron_module.dendrites_to_top[-1]]
    main = neuron_module.main_module
    activation = GMV.mc.get_mvn_forward_function()

    def forward(x):
        outs = []
        for k, layer in enumerate(dendrites):
            out = layer(x)
            for j in range(k):
                out = out + incoming[k][j] * outs[j]
            outs.append(activation(out))
        out = main(x)
        for weight, dendrite_out in zip(to_top, outs):
            out = out + weight * dendrite_out
        return out

    return forward


class HandWritten(torch.nn.Module):
    """The benchmark model as a user would write it in PyTorch, each grown layer spelled out."""

    def __init__(self, model):
        super().__init__()
        self.blocks = [hand_block(layer) for layer in model.layers]
        self.head = model.head
        self.convolutional = isinstance(model.layers[0].main_module, torch.nn.Conv2d)

    def forward(self, x):
        for block in self.blocks:
            x = torch.relu(block(x))
        return self.head(x.mean((2, 3)) if self.convolutional else x)


def timed(variants, x, runs):
    times = [[] for _ in variants]
    with torch.no_grad():
        for _ in range(runs):
            for forward, spent in zip(variants, times):
                start = time.perf_counter()
                forward(x)
                spent.append(time.perf_counter() - start)
    return [statistics.median(spent) * 1e6 for spent in times]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="few runs per case")
    parser.add_argument("--threads", type=int, default=1, help="intra-op threads (default 1)")
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    started = time.perf_counter()

    header = f"{'model':<15}{'dendrites':>10}{'hand us':>12}{'refreshed us':>14}{'refreshed/hand':>16}"
    print(f"torch {torch.__version__}, {torch.get_num_threads()} thread(s); median per forward, layers in sequence")
    print(header)
    print("-" * len(header))
    for name, (factory, shape, batches, warmup, quick) in CONFIGS.items():
        runs = quick * 5 if args.quick else batches * 10
        for dendrites in (1, 3):
            torch.manual_seed(0)
            model = grown(factory, dendrites)
            hand = HandWritten(model)
            refreshed = BR.refresh_net(BMV.blockwise_network(copy.deepcopy(model)))
            x = torch.randn(shape)
            with torch.no_grad():
                torch.testing.assert_close(refreshed(x), hand(x))
            timed([hand, refreshed], x, warmup)
            hand_us, refreshed_us = timed([hand, refreshed], x, runs)
            print(
                f"{name:<15}{dendrites:>10}{hand_us:>12.1f}{refreshed_us:>14.1f}{refreshed_us / hand_us:>16.3f}",
                flush=True,
            )
    print(f"\ntotal {time.perf_counter() - started:.0f} s")


if __name__ == "__main__":
    main()
