"""The engine in a training loop driven as users drive one: evaluation forwards under no_grad,
steps under no_grad, a second thread running forwards, module conversion flags.

Each case runs the wrapped Sequential(Linear(6, 16), Tanh, Linear(16, 3)) of the host stand-in in
mode "p", with an SGD optimizer set up by the host, and compares against the same loop without the
disturbance.
"""

import pytest
import torch
import torch.nn.functional as F
from torch import nn

from morvane import globals_morvane as GMV
from morvane import modules_morvane as MMV


def stand_in(seed=0):
    """A fresh host with the wrapped network in mode "p" and its SGD optimizer."""
    GMV.reset()
    torch.manual_seed(seed)
    model = MMV.initialize_mvn(nn.Sequential(nn.Linear(6, 16), nn.Tanh(), nn.Linear(16, 3)))
    GMV.mvn_tracker.switch_mode()
    optimizer = GMV.mvn_tracker.setup_optimizer(model, torch.optim.SGD, lr=0.1)
    return model, optimizer


def batches(sizes, seed=1):
    generator = torch.Generator().manual_seed(seed)
    return [(torch.randn(n, 6, generator=generator), torch.randn(n, 3, generator=generator)) for n in sizes]


def train_step(model, optimizer, x, y):
    optimizer.zero_grad()
    F.mse_loss(model(x), y).backward()
    optimizer.step()


def candidate_parameters():
    return [
        p
        for neuron_module in GMV.mvn_tracker.neuron_module_vector
        for p in neuron_module.dendrite_module.candidate_module.parameters()
    ]


def snapshot():
    return [p.detach().clone() for p in candidate_parameters()]


def assert_identical(actual, expected):
    assert len(actual) == len(expected)
    assert all(torch.equal(a, e) for a, e in zip(actual, expected))


def assert_trained(after, before):
    assert all(not torch.equal(a, b) for a, b in zip(after, before))


SIZES = [8, 5, 11, 3]


# ---------------------------------------------------------------------------
# A forward under no_grad in training mode


def run_with_probe(probe):
    model, optimizer = stand_in()
    initial = snapshot()
    for x, y in batches(SIZES):
        train_step(model, optimizer, x, y)
        if probe is not None:
            with torch.no_grad():
                model(probe)
            assert model.training
            assert GMV.mvn_tracker.queued_entries() == 0
    return initial, snapshot()


def test_no_grad_forward_between_steps_queues_nothing_and_leaves_training_unchanged():
    initial, probed = run_with_probe(torch.randn(7, 6))
    _, plain = run_with_probe(None)
    assert_trained(plain, initial)
    assert_identical(probed, plain)
