"""Compact blocks for the refresh tests, and a plain-PyTorch reference of what a block computes.

The refresh walk counts any object whose class is named exactly "MVNLayer" as a compact block,
and the runtime module reads a block's fields by name; `MVNLayer` here lays those fields out as a
compact block does: `layer_array` (the dendrite layers, the main layer last), `module_id`,
`num_cycles` and `view_tuple` buffers, `processor_array`, `skip_weights` as a parameter of shape
(T-1, T, S) whose row k holds layer k's incoming weights, and the tensor `node_index`.
"""

import torch
from torch import nn

from morvane import modules_morvane as MMV


class MVNLayer(nn.Module):
    def __init__(self, layers, processors=None, weights=None, view_tuple=(1, -1), neurons=None):
        super().__init__()
        self.layer_array = nn.Sequential(*layers)
        self.register_buffer("module_id", torch.tensor([84, 86, 88]))
        self.register_buffer("num_cycles", torch.tensor(len(layers) - 1))
        self.register_buffer("view_tuple", torch.tensor(list(view_tuple)))
        self.processor_array = list(processors) if processors is not None else [None] * len(layers)
        if weights is None:
            weights = torch.randn(len(layers), len(layers) + 1, neurons)
        self.skip_weights = nn.Parameter(weights)
        self.node_index = torch.tensor(list(view_tuple).index(-1))

    def forward(self, *args, **kwargs):
        return reference(self, *args, **kwargs)


def linear_block(layers=3, inputs=3, neurons=4, **kwargs):
    return MVNLayer([nn.Linear(inputs, neurons) for _ in range(layers)], neurons=neurons, **kwargs)


def conv_block(layers=3, channels=2, neurons=3, **kwargs):
    convs = [nn.Conv2d(channels, neurons, 3, padding=1) for _ in range(layers)]
    return MVNLayer(convs, view_tuple=(1, -1, 1, 1), neurons=neurons, **kwargs)


def reference(block, *args, activation=None, **kwargs):
    """The block's output written out in PyTorch: the runtime module's formula, term by term."""
    activation = activation or torch.sigmoid
    layers, processors = list(block.layer_array), block.processor_array
    weights = getattr(block, "skip_weights", None)
    cascade = len(layers) > 1 and weights is not None and len(weights) > 1
    shape = block.view_tuple.tolist()
    outs = []
    for k, (layer, processor) in enumerate(zip(layers[:-1], processors)):
        layer_args, layer_kwargs = processor.pre(*args, **kwargs) if processor is not None else (args, kwargs)
        out = layer(*layer_args, **layer_kwargs)
        out = processor.post(out) if processor is not None else out
        if cascade:
            for j in range(k):
                out = out + weights[k][j, :].detach().view(shape) * outs[j]
            out = activation(out)
        outs.append(out)
    main = layers[-1].forward(*args, **kwargs)
    processor = processors[-1]
    main = processor.pre(main) if processor is not None else main
    if cascade:
        for j, out in enumerate(outs):
            main = main + weights[len(layers) - 1][j, :].detach().view(shape) * out
    return processor.post(main) if processor is not None else main


def block_from_neuron_module(neuron_module):
    """A block built from a host neuron module in the layout both forwards read.

    The host keeps dendrite k's incoming weights in `dendrites_to_dendrites[k + 1]` and the
    dendrites' weights into the neurons in the last entry of `dendrites_to_top`: block row k is
    dendrite k's entry, and the main layer's row comes last. Absent rows stay zero.
    """
    dendrite_module = neuron_module.dendrite_module
    layers = [*dendrite_module.layers, neuron_module.main_module]
    entries = [*list(dendrite_module.dendrites_to_dendrites)[1:], neuron_module.dendrites_to_top[-1]]
    weights = torch.zeros(len(entries), len(layers) + 1, neuron_module.out_channels)
    for k, entry in enumerate(entries):
        weights[k, : len(entry)] = entry.detach()
    view_tuple = [1] * neuron_module._rank
    view_tuple[int(neuron_module.this_node_index)] = -1
    return MVNLayer(layers, weights=weights, view_tuple=view_tuple)


def replace_neuron_modules(net):
    """Every host neuron module below `net` replaced by a block, as compaction does."""
    for name, child in list(net.named_children()):
        if type(child) is MMV.MVNNeuronModule:
            setattr(net, name, block_from_neuron_module(child))
        else:
            replace_neuron_modules(child)
    return net
