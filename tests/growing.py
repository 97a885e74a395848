"""Networks grown through the host stand-in, as a user's training loop grows them.

Each cycle trains the neurons (mode "n"), switches to mode "p", trains the
candidates, lets the tracker hooks record scores and snapshot the improved
candidates, and switches back, which turns each layer's best snapshot into a
dendrite. A last neuron phase trains the dendrites' weights into the neurons.
"""

import torch
from torch import nn

from morvane import globals_morvane as GMV
from morvane import modules_morvane as MMV
from morvane import utils_morvane as UMV
from tavrix import tracker_tvx as TVX


def configure(candidates=2):
    GMV.mc.set_silent(True)
    GMV.mc.set_global_candidates(candidates)
    GMV.mc.set_initial_correlation_batches(1)


def train(model, optimizer, batches, loss_fn=nn.functional.mse_loss):
    for x, y in batches:
        optimizer.zero_grad()
        loss_fn(model(x), y).backward()
        optimizer.step()


def new_optimizer(model, lr):
    return GMV.mvn_tracker.setup_optimizer(model, torch.optim.SGD, lr=lr)


def end_dendrite_phase():
    """Scores and snapshots of the phase, then the switch that adds the dendrites."""
    tracker = GMV.mvn_tracker
    TVX.update_vx_scores(tracker)
    TVX.check_best_mvn_score_improvement()
    tracker.member_vars["num_epochs_run"] += 1
    tracker.switch_mode()


def grow(model, dendrites, batches, lr=0.05, train=train):
    """Wraps `model` and adds `dendrites` dendrites to every wrapped layer; returns the wrapped model."""
    model = MMV.initialize_mvn(model)
    tracker = GMV.mvn_tracker
    for _ in range(dendrites):
        train(model, new_optimizer(model, lr), batches)
        tracker.switch_mode()
        tracker.start_epoch()
        train(model, new_optimizer(model, lr), batches)
        end_dendrite_phase()
    train(model, new_optimizer(model, lr), batches)
    counts = [m.dendrite_module.num_dendrites for m in tracker.neuron_module_vector]
    assert counts == [dendrites] * len(counts), counts
    return model


def batches(inputs, outputs, count, size, seed=0):
    generator = torch.Generator().manual_seed(seed)
    return [(torch.randn(size, inputs, generator=generator), torch.randn(size, outputs, generator=generator))
            for _ in range(count)]


def redrawn(net):
    """A deep copy of `net` whose every parameter is drawn anew."""
    copied = UMV.deep_copy_mvn(net)
    with torch.no_grad():
        for parameter in copied.parameters():
            parameter.copy_(torch.randn_like(parameter))
    return copied
