"""Compaction called with wrong arguments or broken host objects raises Python exceptions; nothing crashes."""

import pytest
import torch
from torch import nn

from morvane import globals_morvane as GMV
from morvane import modules_morvane as MMV
from tavrix import blockwise_tvx as BMV


def layers(count=1):
    return nn.Sequential(*[nn.Linear(3, 4) for _ in range(count)])


def block(**changes):
    arguments = {
        "layer_array": layers(),
        "processor_array": [None],
        "dendrites_to_top": [torch.ones(1, 4)],
        "dendrites_to_dendrites": [],
        "node_index": torch.tensor(1),
        "num_cycles": torch.tensor(0),
        "view_tuple": [1, -1],
    }
    arguments.update(changes)
    return BMV.MVNLayer(**arguments)


def two_layer_block(**changes):
    made = block(layer_array=layers(2), processor_array=[None, None], dendrites_to_dendrites=[torch.zeros(0, 4)] * 2)
    for name, value in changes.items():
        setattr(made, name, value)
    return made


def without_parameter(made, skip_weights):
    del made.skip_weights
    made.skip_weights = skip_weights
    return made


def neuron(**changes):
    made = MMV.MVNNeuronModule(nn.Linear(3, 4), "layer")
    made.dendrite_module.layers.append(nn.Linear(3, 4))
    for name, value in changes.items():
        setattr(made.dendrite_module, name, value)
    return made


class Layer(nn.Module):
    def __init__(self, out):
        super().__init__()
        self.out = out

    def forward(self, x):
        return self.out


class OddDir(nn.Module):
    def __dir__(self):
        return 5


class Parameters:
    def parameters(self):
        return 5


def walk_with_not_save(paths):
    GMV.mc.set_module_names_to_not_save(paths)
    return BMV.blockwise_network(nn.Linear(2, 2))


x = torch.randn(2, 3)

BAD_CALLS = {
    # The block's constructor
    "no arguments": (lambda: BMV.MVNLayer(), TypeError, "__init__"),
    "unknown keyword": (lambda: block(extra=1), TypeError, "__init__"),
    "self not a block": (lambda: BMV.MVNLayer.__init__(5, *[None] * 7), TypeError, "super"),
    "layers not iterable": (lambda: block(layer_array=5), TypeError, "not iterable"),
    "layer not a module": (lambda: block(layer_array=[5]), AttributeError, "register_buffer"),
    "num_cycles not a tensor": (lambda: block(num_cycles="x"), TypeError, "num_cycles"),
    "view_tuple of text": (lambda: block(view_tuple="abc"), TypeError, "invalid data type 'str'"),
    "ambiguous top list": (lambda: block(dendrites_to_top=torch.ones(2, 2)), RuntimeError, "ambiguous"),
    "top entry not a tensor": (lambda: block(dendrites_to_top=[[1.0]]), TypeError, "expected a Tensor"),
    "skip entry 0-d": (lambda: block(dendrites_to_dendrites=[torch.tensor(1.0)]), TypeError, "0-d"),
    "skip entry 1-d": (lambda: block(dendrites_to_dendrites=[torch.ones(3)]), TypeError, "0-d"),
    "skip entry of vectors": (
        lambda: block(dendrites_to_dendrites=[torch.ones(2, 2, 3)]), RuntimeError, "3 elements cannot be converted",
    ),
    "skip entry complex": (
        lambda: block(dendrites_to_dendrites=[torch.ones(1, 2, dtype=torch.complex64)]), TypeError, "complex",
    ),
    "skip list without append": (lambda: block(dendrites_to_dendrites=(torch.ones(1, 4),)), AttributeError, "append"),
    # The block's forward
    "forward on a non-block": (lambda: BMV.MVNLayer.forward(5, x), AttributeError, "layer_array"),
    "forward before construction": (
        lambda: BMV.MVNLayer.forward(BMV.MVNLayer.__new__(BMV.MVNLayer), x), AttributeError, "layer_array",
    ),
    "short processor list": (lambda: two_layer_block(processor_array=[None])(x), IndexError, "out of range"),
    "processors not indexable": (lambda: two_layer_block(processor_array=5)(x), TypeError, "subscriptable"),
    "layer output not a tensor": (
        lambda: two_layer_block(layer_array=nn.Sequential(Layer("a"), Layer("b")), internal_nonlinearity=str)(x),
        TypeError,
        "expected a Tensor",
    ),
    "float view_tuple": (
        lambda: two_layer_block(view_tuple=torch.tensor([1.0, -1.0]))(x), TypeError, "must be tuple of ints",
    ),
    "view_tuple of wrong size": (
        lambda: two_layer_block(view_tuple=torch.tensor([1, 1, 9]))(x), RuntimeError, "invalid for input of size 4",
    ),
    "skip weights not a tensor": (
        lambda: without_parameter(two_layer_block(), [1.0])(x), TypeError, "expected a Tensor",
    ),
    "skip weights of two axes": (
        lambda: without_parameter(two_layer_block(), torch.ones(2, 4))(x),
        IndexError,
        "too many indices for tensor of dimension 1",
    ),
    "activation not callable": (lambda: two_layer_block(internal_nonlinearity=5)(x), TypeError, "not callable"),
    # Conversion
    "convert None": (lambda: BMV.convert_to_mvn_layer_block(None), AttributeError, "parameters"),
    "convert a plain layer": (lambda: BMV.convert_to_mvn_layer_block(nn.Linear(2, 2)), AttributeError, "dendrite"),
    "no value trackers": (
        lambda: BMV.convert_to_mvn_layer_block(neuron(dendrite_values=[])), IndexError, "list index out of range",
    ),
    "processor without pre_d": (
        lambda: BMV.convert_to_mvn_layer_block(neuron(processors=[5])), AttributeError, "pre_d",
    ),
    "layers without length": (lambda: BMV.convert_to_mvn_layer_block(neuron(layers=nn.Module())), TypeError, "len"),
    "unwrap a number": (lambda: BMV.unWrap_params(5), AttributeError, "parameters"),
    "parameters not iterable": (lambda: BMV.unWrap_params(Parameters()), TypeError, "not iterable"),
    "unwrap missing argument": (lambda: BMV.unWrap_params(), TypeError, "unWrap_params"),
    # Lookups
    "attr name not text": (lambda: BMV.get_pretrained_mvn_attr(nn.Linear(2, 2), 5), TypeError, "string"),
    "attr missing": (lambda: BMV.get_pretrained_mvn_attr(nn.Linear(2, 2), "nothing"), AttributeError, "nothing"),
    "var of a number": (lambda: BMV.get_pretrained_mvn_var(5, 0), TypeError, "subscriptable"),
    "var missing": (lambda: BMV.get_pretrained_mvn_var(nn.Sequential(), 3), IndexError, "index 3 is out of range"),
    # The walk
    "walk without arguments": (lambda: BMV.blockwise_network(), TypeError, "blockwise_network"),
    "walk path not text": (lambda: BMV.optimize_module(layers(), 0, 5, []), TypeError, "unsupported operand"),
    "walk depth not a number": (
        lambda: BMV.optimize_module(layers(), "a", "", []), TypeError, "can only concatenate str",
    ),
    "walk record not a list": (lambda: BMV.optimize_module(nn.Module(), 0, "", None), TypeError, "not iterable"),
    "walk record a tuple": (lambda: BMV.optimize_module(layers(), 0, "", ()), TypeError, "concatenate"),
    "walk odd __dir__": (lambda: BMV.blockwise_network(OddDir()), TypeError, "not iterable"),
    "walk not-save of a number": (lambda: walk_with_not_save(5), TypeError, "not iterable"),
}


@pytest.mark.parametrize("case", BAD_CALLS)
def test_bad_call_raises_a_python_exception(case):
    call, error, message = BAD_CALLS[case]
    with pytest.raises(error, match=message):
        call()


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda: BMV.blockwise_network(None), None),
        (lambda: BMV.blockwise_network(5), 5),
        (lambda: BMV.get_pretrained_mvn_attr(None, 5), None),
        (lambda: BMV.get_pretrained_mvn_var(None, object()), None),
    ],
)
def test_odd_but_harmless_calls_return(call, expected):
    assert call() is expected
