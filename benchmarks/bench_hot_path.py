"""Per-batch cost of the add-on on the training hot path.

For each model (MLP of width 64, MLP of width 1024, one 64-channel 3x3
convolution on 32x32 inputs) and each candidate count (1 and 4), one training
batch is timed (median over many batches, after a warm-up) in four variants:

  plain   the same model in plain PyTorch, no add-on
  n       the model wrapped by the host stand-in, optimizer set up in mode "n"
  p       the wrapped model in mode "p"
  host    the stand-in's own share of "n": the wrapped model with the add-on's
          hooks left out (its backward hook a Python no-op, no optimizer
          wrappers); "n" minus "host" is the add-on's share
  floor   the best hand-written PyTorch loop for the same values as "p": it
          starts from the same weights, runs each candidate module on the cut
          input, sends the candidates' covariance losses through one backward
          pass and takes their statistics together on the stacked outputs (one
          candidate at a time where stacking would copy large outputs)

The variants take turns batch by batch, in a new order each round, so that
changes in machine load, and the cold caches a heavy variant leaves to the
next, fall on all of them alike. Printed per row: ratios n/plain (split into the host's
and the add-on's shares, each over plain) and p/floor; the peak of
the memory one batch of the floor and of "p" allocates; the largest difference
between the floor's candidate weights (and running correlations) and the
engine's after all batches, which rounding alone would make; and the resident
memory each variant added while it was set up and warmed up. Then a long
mode-"p" run with four candidates shows resident memory and the queues over a
few thousand batches. Nothing is asserted.

The add-on's debugging aids (`debugging_memory_leak`, `debugging_backwards_nan`)
are switched off: they scan every batch on purpose and the floor has no
counterpart. Timings use one intra-op thread unless --threads says otherwise.

    python benchmarks/bench_hot_path.py            # about a minute
    python benchmarks/bench_hot_path.py --quick    # a few seconds per model
"""

import argparse
import copy
import ctypes
import gc
import os
import random
import statistics
import sys
import time

# The profiler that measures peak memory writes its own start and stop lines
# (libkineto's highest log level) and a note on memory allocated before it
# started (PyTorch's C++ log) to stderr, amid the table. Both logs are read
# when torch loads; a level set by the caller is kept.
os.environ.setdefault("KINETO_LOG_LEVEL", "6")
os.environ.setdefault("TORCH_CPP_LOG_LEVEL", "ERROR")

import torch  # noqa: E402
from torch import nn  # noqa: E402

# Run from a checkout: the package and the host stand-in beside it.
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path[:0] = [ROOT, os.path.join(ROOT, "host")]

from morvane import globals_morvane as GMV  # noqa: E402
from morvane import modules_morvane as MMV  # noqa: E402
from tavrix import modules_tvx as MVX  # noqa: E402

PAGE = os.sysconf("SC_PAGE_SIZE")
# Up to this many elements of error times candidates, the floor stacks its candidates.
STACKED_ELEMENTS = 2**20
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
    "mlp-1024": (lambda: MLP(1024), (64, 32), 100, 10, 15),
    "conv-64x32x32": (lambda: ConvNet(64), (8, 64, 32, 32), 40, 4, 6),
}


# ---------------------------------------------------------------------------
# Hand-written floor for mode "p"


class CandidateStats:
    """Running statistics of K candidates of one layer, stacked on a leading axis, as the
    engine keeps them one tracker per candidate (defaults of every setting)."""

    def __init__(self, candidates, channels):
        z = lambda: torch.zeros(candidates, channels)  # noqa: E731
        self.normal_pass_average_d = z()
        self.parents_average_d_vector = z()
        self.average = z()
        self.correlation = z()
        self.pearson = z()
        self.best_score, self.previous_best_score, self.best_pearson = z(), z(), z()
        self.initialized = 0


def sub_state(state, prefix):
    return {k[len(prefix) :]: v for k, v in state.items() if k.startswith(prefix)}


class Floor:
    """The engine's model and candidates, copied, trained in plain tensor code: each candidate
    module runs on its own, the K candidates' losses go through one backward pass, and their
    statistics are taken together on the stacked outputs."""

    def __init__(self, factory, wrapped, initial):
        self.model = factory()
        for i, layer in enumerate(self.model.layers):
            layer.load_state_dict(sub_state(initial, f"layers.{i}.main_module."))
        self.model.head.load_state_dict(sub_state(initial, "head."))
        self.candidates = []
        for i, neuron in enumerate(wrapped.layers):
            copies = nn.ModuleList(copy.deepcopy(c) for c in neuron.dendrite_module.candidate_module)
            for k, c in enumerate(copies):
                c.load_state_dict(sub_state(initial, f"layers.{i}.dendrite_module.candidate_module.{k}."))
            self.candidates.append(copies)
        self.stats = [
            CandidateStats(len(copies), neuron.out_channels) for copies, neuron in zip(self.candidates, wrapped.layers)
        ]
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
        losses, pending = [], []
        for h, outs, s in zip(outputs, candidate_outs, self.stats):
            error = h.grad
            # Small layers take the K candidates' statistics together, on the stacked outputs;
            # large ones one candidate at a time, sparing the stacked copy and K-fold temporaries.
            if error.numel() * len(outs) <= STACKED_ELEMENTS:
                groups = [(slice(None), torch.stack(outs))]
            else:
                groups = [(slice(k, k + 1), out.unsqueeze(0)) for k, out in enumerate(outs)]
            for rows, out in groups:
                # Per-neuron vectors [K, C] laid over [K, batch, C, ...].
                shape = (out.shape[0], 1, -1) + (1,) * (error.dim() - 2)
                centred_error = error - s.parents_average_d_vector[rows].view(shape)
                losses.append((-out * torch.sign(s.correlation[rows]).view(shape) * centred_error).sum())
                pending.append((error, out.detach(), centred_error, s, rows, shape))
        torch.autograd.backward(losses)
        with torch.no_grad():
            for error, o, centred_error, s, rows, shape in pending:
                axes = [0] if error.dim() == 2 else [0, 2, 3]
                stacked_axes = [a + 1 for a in axes]
                std_e = error.std(axes, correction=0).clamp_min(1e-8)
                std_o = o.std(stacked_axes, correction=0).clamp_min(1e-8)
                covariance = ((o - s.average[rows].view(shape)) * centred_error).mean(stacked_axes) / std_e
                pearson = ((o - o.mean(stacked_axes, keepdim=True)) * (error - error.mean(axes, keepdim=True))).mean(
                    stacked_axes
                ) / (std_e * std_o)
                per_neuron = error.numel() // error.shape[1]
                s.normal_pass_average_d[rows].mul_(0.99).add_(error.sum(axes) * 0.01 / per_neuron)
                if s.initialized < self.initial_batches:
                    n = s.initialized
                    s.average[rows].mul_(n).add_(o.mean(stacked_axes)).div_(n + 1.0)
                    s.correlation[rows].mul_(n).add_(covariance).div_(n + 1.0)
                    s.pearson[rows].mul_(n).add_(pearson).div_(n + 1.0)
                    for best in (s.best_score, s.previous_best_score, s.best_pearson):
                        best[rows].mul_(0)
                else:
                    s.average[rows].mul_(0.99).add_(o.mean(stacked_axes) * (1 - 0.99))
                    s.correlation[rows] = s.correlation[rows] * 0.99 + covariance * (1 - 0.99)
                    s.pearson[rows] = s.pearson[rows] * 0.99 + pearson * (1 - 0.99)
            for s in self.stats:
                s.initialized = min(s.initialized + 1, self.initial_batches)
        self.optimizer.step()

    def largest_differences(self, wrapped):
        """Largest absolute difference from the engine's candidate weights, and from its
        running correlations."""
        weights = correlations = 0.0
        for copies, s, neuron in zip(self.candidates, self.stats, wrapped.layers):
            dendrite_module = neuron.dendrite_module
            for k, (ours, theirs) in enumerate(zip(copies, dendrite_module.candidate_module)):
                for a, b in zip(ours.parameters(), theirs.parameters()):
                    weights = max(weights, (a - b).abs().max().item())
                tracked = dendrite_module.dendrite_values[k].prev_dendrite_candidate_correlation
                correlations = max(correlations, (s.correlation[k] - tracked).abs().max().item())
        return weights, correlations


# ---------------------------------------------------------------------------
# Variants: each makes a function that runs one batch, the host state it runs
# under, and the object it trains. The stand-in keeps its configuration and
# tracker as module globals; each wrapped variant gets its own pair, put in
# place before each of its batches, so that the variants can take turns batch
# by batch.


class Variant:
    def __init__(self, step, state=None, trained=None):
        self.step, self.state, self.trained = step, state, trained

    def run(self):
        if self.state is not None:
            GMV.mc, GMV.mvn_tracker = self.state
        self.step()


def plain_step(factory, x, y):
    model = factory()
    opt = torch.optim.SGD(model.parameters(), lr=LR)

    def step():
        opt.zero_grad()
        nn.functional.cross_entropy(model(x), y).backward()
        opt.step()

    return Variant(step)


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

    variant = Variant(step, (GMV.mc, GMV.mvn_tracker), model)
    # The weights before the first batch, for the floor to start from.
    variant.initial = copy.deepcopy(model.state_dict())
    return variant


def nothing(*args, **kwargs):
    return None


def stand_in_step(factory, candidates, x, y):
    """The stand-in's own share of mode "n": the wrapped model with the engine's backward hook
    replaced by a Python function that does nothing, under an optimizer without the add-on's
    wrappers over the parameters mode "n" trains."""
    GMV.reset()
    GMV.mc.set_global_candidates(candidates)
    GMV.mc.append_module_ids_to_track(["head"])
    model = MMV.initialize_mvn(factory())
    trained = [p for p in model.parameters() if getattr(p, "parameter_type", "neuron") in ("neuron", "dendrite")]
    opt = torch.optim.SGD(trained, lr=LR)

    def step():
        hook = MVX.filter_backward_vx
        MVX.filter_backward_vx = nothing
        try:
            opt.zero_grad()
            nn.functional.cross_entropy(model(x), y).backward()
            opt.step()
        finally:
            MVX.filter_backward_vx = hook

    return Variant(step, (GMV.mc, GMV.mvn_tracker))


def floor_step(factory, wrapped, x, y):
    """The floor starts from the weights the wrapped variant started from, so that after as
    many batches its candidates must hold the same weights, up to rounding."""
    floor = Floor(factory, wrapped.trained, wrapped.initial)

    def step():
        logits, outputs, candidate_outs = floor.forward(x)
        nn.functional.cross_entropy(logits, y).backward()
        floor.train_candidates(outputs, candidate_outs)

    return Variant(step, wrapped.state, floor)


def peak_mib(variant):
    """Peak of the memory that one batch allocates beyond what it starts with."""
    with torch.profiler.profile(activities=[torch.profiler.ProfilerActivity.CPU], profile_memory=True) as prof:
        variant.run()
    events = sorted(
        (e.start_ns(), e.nbytes()) for e in prof.profiler.kineto_results.events() if e.name() == "[memory]"
    )
    live = peak = 0
    for _, nbytes in events:
        live += nbytes
        peak = max(peak, live)
    return peak / 2**20


def measure(makers, batches, warmup):
    """The variants, each warmed up, then timed taking turns batch by batch, in a new order
    each round, so that a change in machine load falls on all of them alike: median ms per
    batch of each, and the resident MiB each one added while it was set up and warmed up."""
    variants, added = [], []
    for make in makers:
        release_memory()
        before = rss_mib()
        variant = make(variants)
        for _ in range(warmup):
            variant.run()
        added.append(rss_mib() - before)
        variants.append(variant)
    times = [[] for _ in variants]
    # A fresh order each round: a variant that runs after a heavy one finds the caches cold.
    order, shuffle = list(range(len(variants))), random.Random(0).shuffle
    for _ in range(batches):
        shuffle(order)
        for k in order:
            start = time.perf_counter()
            variants[k].run()
            times[k].append(time.perf_counter() - start)
    return variants, [statistics.median(spent) * 1e3 for spent in times], added


def flatness(factory, candidates, shape, batches):
    torch.manual_seed(0)
    x, y = torch.randn(shape), torch.randint(0, 10, (shape[0],))
    release_memory()
    variant = wrapped_step(factory, candidates, "p", x, y)
    marks, most_queued = {}, 0
    checkpoints = {batches // 10, batches // 2, batches}
    for i in range(1, batches + 1):
        variant.run()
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
        f"{'model':<15}{'cand':>5}{'plain ms':>10}{'n ms':>9}{'n/plain':>9}{'host':>7}{'tavrix':>7}"
        f"{'floor ms':>10}{'p ms':>9}{'p/floor':>9}{'peak MiB floor/p':>18}{'max |dw|':>10}{'max |dc|':>10}"
        "   MiB added plain/n/p/floor/host"
    )
    # One-time allocations of the libraries land here, not in the first row.
    small, x, y = CONFIGS["mlp-64"][0], torch.randn(64, 32), torch.randint(0, 10, (64,))
    measure([lambda _: plain_step(small, x, y), lambda _: wrapped_step(small, 1, "p", x, y)], 5, 5)

    print(f"torch {torch.__version__}, {torch.get_num_threads()} thread(s); median per batch")
    print(header)
    print("-" * len(header))
    for name, (factory, shape, batches, warmup, quick) in CONFIGS.items():
        if args.quick:
            batches, warmup = quick, max(2, warmup // 5)
        for candidates in (1, 4):
            torch.manual_seed(0)
            x, y = torch.randn(shape), torch.randint(0, 10, (shape[0],))
            variants, (plain, n, p, floor, host), added = measure(
                [
                    lambda _: plain_step(factory, x, y),
                    lambda _: wrapped_step(factory, candidates, "n", x, y),
                    lambda _: wrapped_step(factory, candidates, "p", x, y),
                    lambda made: floor_step(factory, made[2], x, y),
                    lambda _: stand_in_step(factory, candidates, x, y),
                ],
                batches,
                warmup,
            )
            wrapped, hand_written = variants[2], variants[3]
            dw, dc = hand_written.trained.largest_differences(wrapped.trained)
            peak_floor, peak_p = peak_mib(hand_written), peak_mib(wrapped)
            print(
                f"{name:<15}{candidates:>5}{plain:>10.3f}{n:>9.3f}{n / plain:>9.3f}"
                f"{(host - plain) / plain:>7.3f}{(n - host) / plain:>7.3f}"
                f"{floor:>10.3f}{p:>9.3f}{p / floor:>9.3f}{f'{peak_floor:.1f}/{peak_p:.1f}':>18}"
                f"{dw:>10.1e}{dc:>10.1e}   " + "/".join(f"{m:.1f}" for m in added),
                flush=True,
            )

    print()
    print('mode "p", mlp-64: resident MiB at 10% / 50% / 100% of the run, growth since 10%, most entries queued')
    factory, shape = CONFIGS["mlp-64"][0], CONFIGS["mlp-64"][1]
    candidates, batches = 4, 600 if args.quick else 3000
    marks, most_queued = flatness(factory, candidates, shape, batches)
    rss = " / ".join(f"{marks[k]:.1f}" for k in sorted(marks))
    growth = (marks[batches] - marks[batches // 10]) * 1024
    print(f"{'mlp-64':<15}{candidates:>5}{batches:>7} batches   {rss:<26}{growth:>7.0f} KiB{most_queued:>4}",
          flush=True)
    print(f"\ntotal {time.perf_counter() - started:.0f} s")


if __name__ == "__main__":
    main()
