"""Grow a small network on the two-spirals problem.

Neurons train in mode "n" until the host switches; candidates then train in
mode "p" to follow the neurons' error, and the improvement decision snapshots
the candidates that got better. When the history switch test says the
candidates have stopped improving, the host turns the best snapshot of each
layer into a dendrite and neuron training resumes. Each cycle adds one
dendrite per layer.

A plain network of this size stays on a plateau on this data for hundreds of
epochs; the dendrites are what lowers its loss.

After training, the grown network is compacted for inference (each neuron
module with its dendrites becomes one block, each block a runtime module),
saved as a checkpoint, and loaded back into a network of the same shape whose
weights were all redrawn; both must give the grown network's outputs.

    python examples/two_spirals.py [--dendrites N] [--seed S]
"""

import argparse
import math
import os
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "host"))

import torch  # noqa: E402
from torch import nn  # noqa: E402

from morvane import globals_morvane as GMV  # noqa: E402
from morvane import modules_morvane as MMV  # noqa: E402
from morvane import utils_morvane as UMV  # noqa: E402
from tavrix import block_refresh as BR  # noqa: E402
from tavrix import blockwise_tvx as BMV  # noqa: E402
from tavrix import tracker_tvx as TVX  # noqa: E402
from tavrix import utils_tvx as UTX  # noqa: E402


def two_spirals(points_per_spiral, turns, noise, generator):
    """Two interleaved spirals, labelled 0 and 1, scaled to about [-1, 1]."""
    t = torch.linspace(0.0, 1.0, points_per_spiral)
    angle = t * turns * 2.0 * math.pi + math.pi / 2.0
    radius = 0.1 + 0.9 * t
    spiral = torch.stack([radius * torch.cos(angle), radius * torch.sin(angle)], dim=1)
    x = torch.cat([spiral, -spiral]) + noise * torch.randn(2 * points_per_spiral, 2, generator=generator)
    y = torch.cat([torch.zeros(points_per_spiral), torch.ones(points_per_spiral)]).long()
    return x, y


def configure(args):
    GMV.reset()
    GMV.mc.set_silent(True)  # the example prints its own summary lines
    GMV.mc.set_global_candidates(args.candidates)
    GMV.mc.set_n_epochs_to_switch(args.n_epochs)
    GMV.mc.set_p_epochs_to_switch(args.p_patience)
    GMV.mc.set_cap_at_n(True)  # a dendrite phase is at most as long as the first neuron phase
    GMV.mc.set_initial_correlation_batches(args.initial_batches)


class Decisions:
    """Runs the default improvement strategy and keeps each answer for the progress lines."""

    def __init__(self):
        self.answers = []
        self.strategy = TVX.best_cascor_score_improved_this_epoch

    def __call__(self, tracker, first_call):
        answer = self.strategy(tracker=tracker, first_call=first_call)
        self.answers.append(answer)
        return answer


def run_epoch(model, optimizer, criterion, x, y, batch_size, generator):
    """One pass over shuffled batches, as a user's loop writes it."""
    model.train()
    order = torch.randperm(len(x), generator=generator)
    for start in range(0, len(x), batch_size):
        batch = order[start : start + batch_size]
        optimizer.zero_grad()
        loss = criterion(model(x[batch]), y[batch])
        loss.backward()
        optimizer.step()


@torch.no_grad()
def evaluate(model, criterion, x, y):
    model.eval()
    logits = model(x)
    model.train()
    return criterion(logits, y).item(), (logits.argmax(1) == y).float().mean().item()


def dendrite_count():
    return sum(m.dendrite_module.num_dendrites for m in GMV.mvn_tracker.neuron_module_vector)


@torch.no_grad()
def largest_difference(model, x, reference):
    model.eval()
    return (model(x) - reference).abs().max().item()


def compact_and_keep(model, x):
    """Compact, refresh, clean, save and load the grown network; each form must compute its outputs."""
    tolerance = 1e-5
    model.eval()
    with torch.no_grad():
        reference = model(x)
    blocks = BMV.blockwise_network(UMV.deep_copy_mvn(model))
    runtime = BR.refresh_net(UMV.deep_copy_mvn(blocks))
    differences = {"compact blocks": largest_difference(blocks, x, reference),
                   "runtime modules": largest_difference(runtime, x, reference)}
    BR.doing_threading = True
    differences["runtime modules, one thread per layer"] = largest_difference(runtime, x, reference)
    BR.doing_threading = False

    # The same shape with other weights: every parameter and buffer redrawn.
    other = UTX.clean_net(UMV.deep_copy_mvn(model))
    with torch.no_grad():
        for tensor in [*other.parameters(), *other.buffers()]:
            if tensor.is_floating_point():
                tensor.normal_()
    redrawn = largest_difference(other, x, reference)
    with tempfile.TemporaryDirectory() as folder:
        UTX.vx_save_net(model, folder, "two_spirals")
        size = os.path.getsize(os.path.join(folder, "two_spirals_mvn.pt"))
        UTX.load_net(other, folder, "two_spirals_mvn")
    differences["loaded checkpoint"] = largest_difference(other, x, reference)
    print(f"inference forms (largest output difference from the grown network; redrawn weights before loading: "
          f"{redrawn:.3f}; checkpoint {size} bytes):")
    for form, difference in differences.items():
        print(f"  {form:40s} {difference:.2e}")
    if max(differences.values()) > tolerance or redrawn <= tolerance:
        raise SystemExit("an inference form does not compute the grown network's outputs")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dendrites", type=int, default=3, help="dendrites to add per layer")
    parser.add_argument("--hidden", type=int, default=8)
    parser.add_argument("--candidates", type=int, default=4)
    parser.add_argument("--turns", type=float, default=1.5, help="turns of each spiral")
    parser.add_argument("--points", type=int, default=200, help="points per spiral")
    parser.add_argument("--batch-size", type=int, default=25)
    parser.add_argument("--n-epochs", type=int, default=60, help="epochs of each neuron-training phase")
    parser.add_argument("--p-patience", type=int, default=4, help="epochs without improvement ending a dendrite phase")
    parser.add_argument("--initial-batches", type=int, default=10)
    parser.add_argument("--lr", type=float, default=0.02)
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()

    # The tensors are tiny: more intra-op threads only add synchronisation.
    torch.set_num_threads(1)
    torch.manual_seed(args.seed)
    generator = torch.Generator().manual_seed(args.seed)
    configure(args)
    x, y = two_spirals(args.points, args.turns, 0.02, generator)
    model = MMV.initialize_mvn(nn.Sequential(nn.Linear(2, args.hidden), nn.Tanh(), nn.Linear(args.hidden, 2)))
    criterion = nn.CrossEntropyLoss()
    decisions = Decisions()
    TVX.best_mvn_score_improved_this_epoch_fn = decisions

    tracker = GMV.mvn_tracker
    layers = len(tracker.neuron_module_vector)
    print(f"two spirals: {len(x)} points, {layers} wrapped layers, {args.candidates} candidates per layer, "
          f"{UTX.vx_count_params(model)} parameters")
    optimizer = tracker.setup_optimizer(model, torch.optim.Adam, lr=args.lr)
    started = time.time()
    history = []  # (dendrites, loss, accuracy) at the end of each neuron phase
    cycle_epochs = 0
    while True:
        mode = tracker.member_vars["mode"]
        epoch = tracker.member_vars["num_epochs_run"]
        tracker.start_epoch()
        run_epoch(model, optimizer, criterion, x, y, args.batch_size, generator)
        cycle_epochs += 1
        if mode == "n":
            loss, accuracy = evaluate(model, criterion, x, y)
            if cycle_epochs % 20 == 0:
                print(f"  epoch {epoch:4d}  n  loss {loss:.4f}  accuracy {accuracy:.3f}")
        # After a switch the host hands back a new optimizer set up for the new mode.
        switched = tracker.end_epoch()
        if mode == "p":
            best = "  ".join(f"{scores[-1]:.4f}" for scores in tracker.member_vars["best_scores"])
            verdict = "improved" if decisions.answers[-1] else "no improvement"
            print(f"  epoch {epoch:4d}  p  best correlation per layer {best}  {verdict}")
        if switched is False:
            continue
        optimizer = switched
        if mode == "n":
            history.append((dendrite_count(), loss, accuracy))
            print(f"cycle {len(history)}: {dendrite_count()} dendrites, {cycle_epochs} epochs, "
                  f"training loss {loss:.4f}, accuracy {accuracy:.3f}  ({time.time() - started:.0f} s)")
            if len(history) > args.dendrites:
                break
            print(f"  training candidates for dendrite {len(history)} of each layer")
        cycle_epochs = 0

    first_dendrites, first_loss, first_accuracy = history[0]
    dendrites, loss, accuracy = history[-1]
    print(f"before the first dendrite: training loss {first_loss:.4f}, accuracy {first_accuracy:.3f}")
    print(f"with {dendrites} dendrites: training loss {loss:.4f}, accuracy {accuracy:.3f} "
          f"({100.0 * (first_loss - loss) / first_loss:.1f}% lower loss), {UTX.vx_count_params(model)} parameters")
    compact_and_keep(model, x)


if __name__ == "__main__":
    main()
