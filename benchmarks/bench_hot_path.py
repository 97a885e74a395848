"""Per-batch cost of the add-on on the training hot path.

For each model (MLP of width 64, MLP of width 1024, one 64-channel 3x3
convolution on 32x32 inputs) and each candidate count (1 and 4), one training
batch is timed (median over many batches, after a warm-up) in four variants:

  plain   the same model in plain PyTorch, no add-on
  n       the model wrapped by the host stand-in, optimizer set up in mode "n"
  floor   plain PyTorch that trains the same candidates with the same
          covariance loss and running statistics, without hooks, queues or host
  p       the wrapped model in mode "p"

The variants take turns batch by batch, so that changes in machine load fall
on all four alike. Ratios n/plain and p/floor are printed with the resident
memory each variant added while it was set up and warmed up; then a long
mode-"p" run shows resident memory and the queues over a few thousand batches.
Nothing is asserted.

The add-on's debugging aids (`debugging_memory_leak`, `debugging_backwards_nan`)
are switched off: they scan every batch on purpose and the floor has no
counterpart. Timings use one intra-op thread unless --threads says otherwise.

    python benchmarks/bench_hot_path.py            # about two minutes
    python benchmarks/bench_hot_path.py --quick    # a few seconds per model
"""

import argparse
import copy
import ctypes
import gc
import os
import statistics
import sys
import time

import torch
from torch import nn

# Run from a checkout: the package and the host stand-in beside it.
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [ROOT, os.path.join(ROOT, "host")]

from morvane import globals_morvane as GMV  # noqa: E402
from morvane import modules_morvane as MMV  # noqa: E402

PAGE = os.sysconf("SC_PAGE_SIZE")
LR = 0.01


def rss_mib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE / 2**20


def release_memory():
    gc.collect()
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except OSError:
        pass


# ---------------------------------------------------------------------------
# Models: the wrapped layers are `layers`; `head` stays a plain layer.


class MLP(nn.Module):
    def __init__(self, width, inputs=32, classes=10):
        super().__init__()
        self.layers = nn.ModuleList([nn.Linear(inputs, width), nn.Linear(width, width)])
        self.head = nn.Linear(width, classes)

    def forward(self, x):
        for layer in self.layers:
            x = torch.relu(layer(x))
        return self.head(x)


class ConvNet(nn.Module):
    def __init__(self, channels=64, classes=10):
        super().__init__()
        self.layers = nn.ModuleList([nn.Conv2d(channels, channels, 3, padding=1)])
        self.head = nn.Linear(channels, classes)

    def forward(self, x):
        for layer in self.layers:
            x = torch.relu(layer(x))
        return self.head(x.mean((2, 3)))


CONFIGS = {
    # name: (model factory, input shape, batches, warm-up batches, quick batches)
    "mlp-64": (lambda: MLP(64), (64, 32), 400, 50, 60),
    "mlp-1024": (lambda: MLP(1024), (64, 32), 60, 10, 15),
    "conv-64x32x32": (lambda: ConvNet(64), (8, 64, 32, 32), 20, 4, 6),
}


# ---------------------------------------------------------------------------
# Hand-written floor for mode "p"


class CandidateStats:
    """Running statistics of one candidate, as the engine keeps them (defaults of every setting)."""

    def __init__(self, channels):
        z = lambda: torch.zeros(channels)  # noqa: E731
        self.normal_pass_average_d = z()
        self.parents_average_d_vector = z()
        self.average = z()
        self.correlation = z()
        self.pearson = z()
        self.best_score, self.previous_best_score, self.best_pearson = z(), z(), z()
        self.initialized = 0


class Floor:
    """The model plus candidates per wrapped layer, trained in plain tensor code."""

    def __init__(self, model, candidates):
        self.model = model
        self.candidates = []
        self.stats = []
        for layer in model.layers:
            copies = nn.ModuleList(copy.deepcopy(layer) for _ in range(candidates))
            for c in copies:
                c.reset_parameters()
            channels = layer.out_channels if isinstance(layer, nn.Conv2d) else layer.out_features
            self.candidates.append(copies)
            self.stats.append([CandidateStats(channels) for _ in range(candidates)])
        self.optimizer = torch.optim.SGD([p for c in self.candidates for p in c.parameters()], lr=LR)
        self.initial_batches = GMV.mc.get_initial_correlation_batches()

    def forward(self, x):
        outputs, candidate_outs = [], []
        for layer, copies in zip(self.model.layers, self.candidates):
            h = layer(x)
            h.retain_grad()
            outputs.append(h)
            cut = x.detach()
            candidate_outs.append([torch.sigmoid(c(cut)) for c in copies])
            x = torch.relu(h)
        return self.model.head(x if x.dim() == 2 else x.mean((2, 3))), outputs, candidate_outs

    def train_candidates(self, outputs, candidate_outs):
        self.optimizer.zero_grad()
        for h, outs, stats in zip(outputs, candidate_outs, self.stats):
            error = h.grad
            axes = [0] if error.dim() == 2 else [0, 2, 3]
            shape = [1, -1] if error.dim() == 2 else [1, -1, 1, 1]
            for out, s in zip(outs, stats):
                centred_error = error - s.parents_average_d_vector.view(shape)
                loss = (-out * torch.sign(s.correlation).view(shape) * centred_error).sum()
                loss.backward()
                with torch.no_grad():
                    o = out.detach()
                    std_e = error.std(axes, correction=0).clamp_min(1e-8)
                    std_o = o.std(axes, correction=0).clamp_min(1e-8)
                    covariance = ((o - s.average.view(shape)) * centred_error).mean(axes) / std_e
                    pearson = ((o - o.mean(axes, keepdim=True)) * (error - error.mean(axes, keepdim=True))).mean(
                        axes
                    ) / (std_e * std_o)
                    s.normal_pass_average_d.mul_(0.99).add_(error.sum(axes) * 0.01 / (error.numel() // error.shape[1]))
                    if s.initialized < self.initial_batches:
                        n = s.initialized
                        s.average.mul_(n).add_(o.mean(axes)).div_(n + 1.0)
                        s.correlation.mul_(n).add_(covariance).div_(n + 1.0)
                        s.pearson.mul_(n).add_(pearson).div_(n + 1.0)
                        for best in (s.best_score, s.previous_best_score, s.best_pearson):
                            best.mul_(0)
                        s.initialized += 1
                    else:
                        s.average.mul_(0.99).add_(o.mean(axes) * (1 - 0.99))
                        s.correlation = s.correlation * 0.99 + covariance * (1 - 0.99)
                        s.pearson = s.pearson * 0.99 + pearson * (1 - 0.99)
        self.optimizer.step()


# ---------------------------------------------------------------------------
# Variants: each returns a function that runs one batch and the host state it
# runs under. The stand-in keeps its configuration and tracker as module
# globals; each wrapped variant gets its own pair, put in place before each of
# its batches, so that the variants can take turns batch by batch.


def install(state):
    if state is not None:
        GMV.mc, GMV.mvn_tracker = state


def plain_step(factory, x, y):
    model = factory()
    opt = torch.optim.SGD(model.parameters(), lr=LR)

    def step():
        opt.zero_grad()
        nn.functional.cross_entropy(model(x), y).backward()
        opt.step()

    return step, None


def wrapped_step(factory, candidates, mode, x, y):
    GMV.reset()
    GMV.mc.set_global_candidates(candidates)
    GMV.mc.set_debugging_memory_leak(False)
    GMV.mc.set_debugging_backwards_nan(False)
    GMV.mc.append_module_ids_to_track(["head"])
    model = MMV.initialize_mvn(factory())
    if mode == "p":
        GMV.mvn_tracker.switch_mode()
    opt = GMV.mvn_tracker.setup_optimizer(model, torch.optim.SGD, lr=LR)

    def step():
        opt.zero_grad()
        nn.functional.cross_entropy(model(x), y).backward()
        opt.step()

    return step, (GMV.mc, GMV.mvn_tracker)


def floor_step(factory, candidates, x, y):
    GMV.reset()
    floor = Floor(factory(), candidates)

    def step():
        logits, outputs, candidate_outs = floor.forward(x)
        nn.functional.cross_entropy(logits, y).backward()
        floor.train_candidates(outputs, candidate_outs)

    return step, None


def measure(makers, batches, warmup):
    """Median ms per batch of each variant, the variants taking turns so that a
    change in machine load falls on all of them; and the resident MiB each one
    added while it was set up and warmed up."""
    variants, added = [], []
    for make in makers:
        release_memory()
        before = rss_mib()
        step, state = make()
        for _ in range(warmup):
            install(state)
            step()
        added.append(rss_mib() - before)
        variants.append((step, state))
    times = [[] for _ in variants]
    for _ in range(batches):
        for (step, state), spent in zip(variants, times):
            install(state)
            start = time.perf_counter()
            step()
            spent.append(time.perf_counter() - start)
    return [statistics.median(spent) * 1e3 for spent in times], added


def flatness(factory, candidates, shape, batches):
    torch.manual_seed(0)
    x, y = torch.randn(shape), torch.randint(0, 10, (shape[0],))
    release_memory()
    step, _ = wrapped_step(factory, candidates, "p", x, y)
    marks, most_queued = {}, 0
    checkpoints = {batches // 10, batches // 2, batches}
    for i in range(1, batches + 1):
        step()
        most_queued = max(most_queued, GMV.mvn_tracker.queued_entries())
        if i in checkpoints:
            release_memory()
            marks[i] = rss_mib()
    return marks, most_queued


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="few batches per variant, short memory run")
    parser.add_argument("--threads", type=int, default=1, help="intra-op threads (default 1)")
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    started = time.perf_counter()

    header = (
        f"{'model':<15}{'cand':>5}{'plain ms':>10}{'n ms':>9}{'n/plain':>9}"
        f"{'floor ms':>10}{'p ms':>9}{'p/floor':>9}   MiB added plain/n/floor/p"
    )
    # One-time allocations of the libraries land here, not in the first row.
    small, x, y = CONFIGS["mlp-64"][0], torch.randn(64, 32), torch.randint(0, 10, (64,))
    measure([lambda: plain_step(small, x, y), lambda: wrapped_step(small, 1, "p", x, y)], 5, 5)

    print(f"torch {torch.__version__}, {torch.get_num_threads()} thread(s); median per batch")
    print(header)
    print("-" * len(header))
    for name, (factory, shape, batches, warmup, quick) in CONFIGS.items():
        if args.quick:
            batches, warmup = quick, max(2, warmup // 5)
        for candidates in (1, 4):
            torch.manual_seed(0)
            x, y = torch.randn(shape), torch.randint(0, 10, (shape[0],))
            (plain, n, floor, p), added = measure(
                [
                    lambda: plain_step(factory, x, y),
                    lambda: wrapped_step(factory, candidates, "n", x, y),
                    lambda: floor_step(factory, candidates, x, y),
                    lambda: wrapped_step(factory, candidates, "p", x, y),
                ],
                batches,
                warmup,
            )
            print(
                f"{name:<15}{candidates:>5}{plain:>10.3f}{n:>9.3f}{n / plain:>9.3f}"
                f"{floor:>10.3f}{p:>9.3f}{p / floor:>9.3f}   " + "/".join(f"{m:.1f}" for m in added),
                flush=True,
            )

    print()
    print('mode "p", mlp-64: resident MiB at 10% / 50% / 100% of the run, most entries queued after a batch')
    factory, shape = CONFIGS["mlp-64"][0], CONFIGS["mlp-64"][1]
    for candidates, batches in ((1, 3000), (4, 1000)):
        batches = batches // 5 if args.quick else batches
        marks, most_queued = flatness(factory, candidates, shape, batches)
        rss = " / ".join(f"{marks[k]:.1f}" for k in sorted(marks))
        print(f"{'mlp-64':<15}{candidates:>5}{batches:>7} batches   {rss:<26}{most_queued:>4}", flush=True)
    print(f"\ntotal {time.perf_counter() - started:.0f} s")


if __name__ == "__main__":
    main()
