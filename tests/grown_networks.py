"""Networks grown by the stand-in host: trained until every neuron module has its dendrites."""

import functools

import torch
from torch import nn

from morvane import globals_morvane as GMV
from morvane import modules_morvane as MMV
from morvane import utils_morvane as UMV


def grow(model, inputs, targets, dendrites, seed=0):
    """Wrap `model` and train it (MSE, SGD) through mode switches until every layer has `dendrites` dendrites.

    Each new dendrite enters with zero weights; the closing noise on every weight between
    layers makes each dendrite count in the output.
    """
    threads = torch.get_num_threads()
    # Tiny tensors: more intra-op threads only add synchronisation.
    torch.set_num_threads(1)
    try:
        return _grow(model, inputs, targets, dendrites, seed)
    finally:
        torch.set_num_threads(threads)


def _grow(model, inputs, targets, dendrites, seed):
    torch.manual_seed(seed)
    GMV.mc.set_silent(True)
    GMV.mc.set_n_epochs_to_switch(2)
    GMV.mc.set_p_epochs_to_switch(1)
    GMV.mc.set_initial_correlation_batches(1)
    model = MMV.initialize_mvn(model)
    tracker = GMV.mvn_tracker
    optimizer = tracker.setup_optimizer(model, torch.optim.SGD, lr=0.05)
    criterion = nn.MSELoss()
    for _ in range(40 * dendrites):
        if min(m.dendrite_module.num_dendrites for m in tracker.neuron_module_vector) >= dendrites:
            break
        tracker.start_epoch()
        for x, y in zip(inputs.split(8), targets.split(8)):
            optimizer.zero_grad()
            criterion(model(x), y).backward()
            optimizer.step()
        switched = tracker.end_epoch()
        if not isinstance(switched, bool):
            optimizer = switched
    else:
        raise AssertionError("the stand-in did not grow the network")
    with torch.no_grad():
        for neuron_module in tracker.neuron_module_vector:
            for weights in [*neuron_module.dendrites_to_top, *neuron_module.dendrite_module.dendrites_to_dendrites]:
                weights.add_(torch.randn_like(weights))
    return model


def linear_model(dendrites=3):
    x = torch.randn(32, 5)
    y = torch.randn(32, 2)
    return grow(nn.Sequential(nn.Linear(5, 6), nn.Tanh(), nn.Linear(6, 2)), x, y, dendrites), x


def conv_model(dendrites=2):
    x = torch.randn(16, 2, 6, 6)
    y = torch.randn(16, 3, 4, 4)
    return grow(nn.Sequential(nn.Conv2d(2, 4, 3), nn.ReLU(), nn.Conv2d(4, 3, 1)), x, y, dendrites), x


class ConvNet(nn.Module):
    """A convolution feeding a linear layer, for the host to wrap and grow: takes (N, 2, 4, 4)."""

    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(2, 3, 3)
        self.act = nn.ReLU()
        self.fc = nn.Linear(3 * 2 * 2, 4)

    def forward(self, x):
        return self.fc(self.act(self.conv(x)).flatten(1))


@functools.cache
def grown_networks():
    """name -> (network, input, its output): the linear and the convolutional model, grown once.

    Growing resets the host; call it from a fixture's set-up, and compact deep copies only.
    """
    networks = {}
    for name, make in (("linear", linear_model), ("conv", conv_model)):
        GMV.reset()
        net, x = make()
        with torch.no_grad():
            networks[name] = (net, x, net(x))
    return networks


def redrawn(net):
    """A deep copy of `net` (by the host) whose every parameter is drawn anew."""
    copied = UMV.deep_copy_mvn(net)
    with torch.no_grad():
        for parameter in copied.parameters():
            parameter.copy_(torch.randn_like(parameter))
    return copied


def module_types(net):
    """The names of the types of every module in `net`."""
    return {type(module).__name__ for module in net.modules()}
