"""The compact block MVNLayer: its fields, the packed skip weights with their marks, and its forward."""

import copy

import numpy as np
import pytest
import torch
from torch import nn
from torch.utils._pytree import tree_flatten, tree_map

from morvane import globals_morvane as GMV
from morvane import modules_morvane as MMV
from tavrix import blockwise_tvx as BMV

ORIGIN_TEXT = "Compacted by tavrix from grown layers."
LAYER_TEXT = "Compacted by tavrix from grown layer"
MARK_OFFSET = 3
MARKER_TEXT = (
    "tavrix compact block: the weights between its layers are packed in one tensor, and these filler values "
    "carry its mark."
)


def reference_pack(skip_list, dtype=None):
    """The packing written out element by element, in `dtype` (by default the default floating type): packed
    row i holds entry i of the skip list, each row zero-padded to the longest row; where an entry has no
    row j, vector j is filler drawn from NumPy's normal distribution with the mean and population spread
    of every scalar of the list, and the first 59 filler values, rounded to hundredths, carry the marker
    text two codes per number, added with the value's sign."""
    values, largest = [], -1
    for entry in skip_list:
        for j in range(len(entry)):
            for k in range(len(entry[j])):
                values.append(entry[j][k].item())
                largest = max(largest, k)
    width = largest + 1 if largest >= 0 else 1
    array = np.array(values)
    mean, std = (array.mean(), array.std()) if values else (0.0, 0.0)
    int_list = [ord(character) for character in MARKER_TEXT]
    string_floats = [(int_list[2 * m] * 1000 + int_list[2 * m + 1]) / 1e8 for m in range(59)]
    count = len(skip_list)
    packed = torch.zeros((count, count, width), dtype=dtype)
    placed = 0
    for i in range(count):
        for j in range(count):
            if j < len(skip_list[i]):
                for k in range(len(skip_list[i][j])):
                    packed[i][j][k] = skip_list[i][j][k].item()
                continue
            for k in range(width):
                packed[i][j][k] = np.random.normal(mean, std)
                if placed < 59:
                    packed[i][j][k] = round(packed[i][j][k].item(), 2)
                    sign = -1 if packed[i][j][k] < 0 else 1
                    packed[i][j][k] += string_floats[placed] * sign
                    placed += 1
    return packed


def block(dendrites_to_top, dendrites_to_dendrites, layers=None, processors=None, view_tuple=(1, -1)):
    layers = layers if layers is not None else [nn.Linear(3, 4)]
    processors = processors if processors is not None else [None] * len(layers)
    return BMV.MVNLayer(
        nn.Sequential(*layers), processors, dendrites_to_top, dendrites_to_dendrites, torch.tensor(1),
        torch.tensor(0), list(view_tuple),
    )


def whole_storage(parameter, shape):
    """The packed tensor the parameter was cut from, packed row 0 included."""
    return torch.empty(0, dtype=parameter.dtype).set_(parameter.untyped_storage(), 0, shape)


def host_lists(dendrites, channels, dtype=torch.float32, seed=0):
    """The stand-in's layout for `dendrites` dendrites: a placeholder, then each dendrite's incoming rows."""
    generator = torch.Generator().manual_seed(seed)
    to_dendrites = [torch.zeros(0, channels, dtype=dtype)]
    to_dendrites += [torch.randn(k, channels, generator=generator, dtype=dtype) for k in range(dendrites)]
    to_top = [torch.randn(dendrites, channels, generator=generator, dtype=dtype)]
    return to_top, to_dendrites


class Elsewhere(torch.Tensor):
    """A tensor on a GPU, for a machine that has none: its data stays on the CPU, but it shows the GPU as its
    device and, as a GPU tensor does, refuses to meet a CPU tensor in one operation. Copies cross over."""

    CROSSING = {torch.ops.aten._to_copy.default, torch.ops.aten.copy_.default,
                torch.ops.aten._local_scalar_dense.default}

    @staticmethod
    def __new__(cls, data):
        made = torch.Tensor._make_wrapper_subclass(cls, data.shape, strides=data.stride(), dtype=data.dtype,
                                                   device="cuda")
        made.data_on_cpu = data
        return made

    def __repr__(self):
        return f"Elsewhere({self.data_on_cpu!r})"

    @classmethod
    def __torch_dispatch__(cls, func, types, args=(), kwargs=None):
        kwargs = kwargs or {}
        tensors = [t for t in tree_flatten((args, kwargs))[0] if isinstance(t, torch.Tensor)]
        if func not in cls.CROSSING and any(type(t) is not cls and t.dim() > 0 for t in tensors):
            raise RuntimeError("Expected all tensors to be on the same device, but found at least two devices, "
                               "cuda:0 and cpu!")
        unwrap = lambda t: t.data_on_cpu if isinstance(t, cls) else t
        result = func(*tree_map(unwrap, args), **tree_map(unwrap, kwargs))
        if func in cls.CROSSING:
            return result
        return tree_map(lambda t: cls(t) if isinstance(t, torch.Tensor) else t, result)


def elsewhere(tensors):
    return [Elsewhere(t) for t in tensors]


# (dendrites_to_top, dendrites_to_dendrites) -> the skip list the constructor packs.
PACKING_CASES = {
    "empty host lists": lambda: ([], []),
    "placeholder and one dendrite": lambda: ([torch.randn(1, 5)], []),
    "two dendrites": lambda: host_lists(2, 4),
    "five dendrites, wide": lambda: host_lists(5, 9),
    "float64 host weights": lambda: host_lists(3, 3, dtype=torch.float64),
    "float16 host weights": lambda: host_lists(3, 3, dtype=torch.float16),
    "float64 weights after the float32 placeholder": lambda: ([torch.randn(2, 5, dtype=torch.float64)], []),
    "float16 weights after the float32 placeholder": lambda: ([torch.randn(2, 5, dtype=torch.float16)], []),
    "bfloat16 host weights": lambda: host_lists(3, 3, dtype=torch.bfloat16),
    "weights on a GPU after the CPU placeholder": lambda: (elsewhere([torch.randn(2, 5)]), []),
    "float64 weights on a GPU": lambda: tuple(map(elsewhere, host_lists(3, 4, dtype=torch.float64))),
    "rows of unequal lengths": lambda: ([torch.randn(2, 3)], [torch.zeros(0, 3), torch.randn(1, 2)]),
    "rows beyond the packed ones": lambda: ([torch.randn(6, 2)], [torch.zeros(0, 2), torch.randn(4, 2)]),
    "all weights zero": lambda: ([torch.zeros(2, 3)], [torch.zeros(0, 3), torch.zeros(0, 3), torch.zeros(1, 3)]),
}


# The type of each case's host weights, the block's placeholder aside; float32 where not named, None
# where the block packs no host weight.
HOST_TYPES = {
    "empty host lists": None,
    "float64 host weights": torch.float64,
    "float16 host weights": torch.float16,
    "float64 weights after the float32 placeholder": torch.float64,
    "float16 weights after the float32 placeholder": torch.float16,
    "bfloat16 host weights": torch.bfloat16,
    "float64 weights on a GPU": torch.float64,
}

# (default type, host weights' type) -> the packed type: the default type, unless it is wider than the
# network's own, whose outputs it would then widen.
PACKED_TYPES = {
    (torch.float32, torch.float32): torch.float32,
    (torch.float32, torch.float64): torch.float32,
    (torch.float32, torch.float16): torch.float16,
    (torch.float32, torch.bfloat16): torch.bfloat16,
    (torch.float64, torch.float32): torch.float32,
    (torch.float64, torch.float64): torch.float64,
    (torch.float64, torch.float16): torch.float16,
    (torch.float64, torch.bfloat16): torch.bfloat16,
}


def skip_list_of(to_top, to_dendrites):
    if not to_top:
        return []
    return (list(to_dendrites) if to_dendrites else [torch.zeros(1, 1, 1)]) + [to_top[-1]]


@pytest.mark.parametrize("case", PACKING_CASES)
@pytest.mark.parametrize("default", [torch.float32, torch.float64], ids=str)
def test_packed_skip_weights_match_the_algorithm_bit_for_bit(default_dtype, case, default):
    to_top, to_dendrites = PACKING_CASES[case]()
    skip_list = skip_list_of(to_top, to_dendrites)
    default_dtype(default)
    # The reference reads every element's item() on the CPU.
    on_cpu = [entry.cpu() for entry in skip_list]
    host_type = HOST_TYPES.get(case, torch.float32)
    packed_type = default if host_type is None else PACKED_TYPES[default, host_type]
    np.random.seed(11)
    expected = reference_pack(on_cpu, packed_type)
    np.random.seed(11)
    made = block(to_top, list(to_dendrites))
    after = np.random.normal()
    np.random.seed(11)
    reference_pack(on_cpu, packed_type)
    assert after == np.random.normal()  # the same number of draws
    weights = made.skip_weights
    assert isinstance(weights, nn.Parameter) and weights.requires_grad and weights.is_leaf
    assert weights.dtype == packed_type and weights.device == torch.device("cpu")
    if len(skip_list) >= 2:
        torch.testing.assert_close(weights.detach(), expected[1:], rtol=0, atol=0)
        torch.testing.assert_close(whole_storage(weights, expected.shape), expected, rtol=0, atol=0)
    else:
        assert weights.shape == (0, 0, 1)


def marker_numbers(packed_values):
    """What the marker added to each of the first filler values, with the value's sign taken off."""
    numbers = []
    for value in packed_values:
        rounded = round(value, 2)
        numbers.append((value - rounded) * (-1 if rounded < 0 else 1))
    return numbers


def test_marker_sits_in_the_first_fillers_and_reads_back(default_dtype):
    # Packed in float64, every digit of the packed numbers survives: both codes of each pair read back.
    default_dtype(torch.float64)
    to_top, to_dendrites = host_lists(8, 9, dtype=torch.float64)
    made = block(to_top, to_dendrites)
    # The stand-in's placeholder entry has no rows: packed row 0 is all filler.
    packed = whole_storage(made.skip_weights, (10, 10, 9)).detach()
    first_fillers = packed[0].reshape(-1)[:59].tolist()
    codes = []
    for number in marker_numbers(first_fillers):
        pair = round(number * 1e8)
        codes += [pair // 1000, pair % 1000]
    assert "".join(map(chr, codes)) == MARKER_TEXT


def test_fillers_after_the_59th_are_plain_draws():
    to_top, to_dendrites = host_lists(3, 5)
    skip_list = skip_list_of(to_top, to_dendrites)
    np.random.seed(3)
    made = block(to_top, to_dendrites)
    values = torch.cat([t.reshape(-1) for t in skip_list]).double().numpy()
    np.random.seed(3)
    draws = torch.tensor(np.random.normal(values.mean(), values.std(), size=200)).float()
    packed = whole_storage(made.skip_weights, (5, 5, 5)).detach()
    fillers = torch.cat([packed[i, len(skip_list[i]) :].reshape(-1) for i in range(5)])
    assert len(fillers) > 59
    torch.testing.assert_close(fillers[59:], draws[59 : len(fillers)], rtol=0, atol=0)
    assert not torch.equal(fillers[:59], draws[:59])


def test_absent_rows_get_filler_and_short_rows_zeros():
    to_top = [torch.full((2, 3), 5.0)]
    to_dendrites = [torch.zeros(0, 3), torch.full((1, 2), 7.0)]
    made = block(to_top, to_dendrites)
    rows = made.skip_weights.detach()  # packed rows 1 and 2
    assert rows.shape == (2, 3, 3)
    assert rows[0, 0].tolist() == [7.0, 7.0, 0.0]  # a short row is padded with zeros
    assert rows[1, :2].tolist() == [[5.0] * 3] * 2
    assert (rows[0, 1:] != 0).all() and (rows[1, 2] != 0).all()  # absent rows: filler


def test_equal_weights_give_fillers_equal_to_the_mean_plus_marker():
    to_top = [torch.zeros(1, 2)]
    made = block(to_top, [])
    # Vector 1 of both packed rows is filler; every scalar is zero, so mean and std are 0.
    packed = whole_storage(made.skip_weights, (2, 2, 2)).detach()
    codes = [ord(c) for c in MARKER_TEXT]
    expected = [float(np.float32((codes[2 * m] * 1000 + codes[2 * m + 1]) / 1e8)) for m in range(4)]
    assert packed[:, 1].reshape(-1).tolist() == expected
    assert packed[:, 0].reshape(-1).tolist() == [0.0] * 4  # the placeholder's zero, then zero padding


def test_a_skip_list_without_scalars_fills_with_the_marker_alone():
    made = block([torch.zeros(0, 2)], [torch.zeros(0, 2)])
    codes = [ord(c) for c in MARKER_TEXT]
    packed = whole_storage(made.skip_weights, (2, 2, 1)).detach().reshape(-1)
    expected = [float(np.float32((codes[2 * m] * 1000 + codes[2 * m + 1]) / 1e8)) for m in range(4)]
    assert packed.tolist() == expected


def test_host_weights_of_mixed_types_pack_to_the_default_type():
    to_top, to_dendrites = host_lists(2, 3, dtype=torch.float64)
    made = block([t.half() for t in to_top], [t.bfloat16() for t in to_dendrites])
    assert made.skip_weights.dtype == torch.float32 and made.skip_weights.device.type == "cpu"


def grown_neuron_module(dendrites=2):
    GMV.mc.set_silent(True)
    neuron = MMV.convert_network(nn.Linear(3, 4))
    dendrite_module = neuron.dendrite_module
    for k in range(dendrites):
        dendrite_module.layers.append(nn.Linear(3, 4))
        if not len(dendrite_module.dendrites_to_dendrites):
            dendrite_module.dendrites_to_dendrites.append(torch.zeros(0, 4))
        dendrite_module.dendrites_to_dendrites.append(torch.randn(k, 4))
        neuron.dendrites_to_top.append(torch.randn(k + 1, 4))
        dendrite_module.num_dendrites += 1
        dendrite_module.num_cycles += 1
    return neuron


def test_fields_children_parameters_buffers_and_state_dict_keys():
    neuron = grown_neuron_module(dendrites=2)
    dendrite_module = neuron.dendrite_module
    made = BMV.convert_to_mvn_layer_block(neuron)
    assert [name for name, _ in made.named_children()] == ["layer_array", "original"]
    assert [name for name, _ in made.named_parameters(recurse=False)] == ["skip_weights"]
    assert [name for name, _ in made.named_buffers(recurse=False)] == ["module_id", "num_cycles", "view_tuple"]
    layer_keys = [f"layer_array.{i}.{name}" for i in range(3) for name in ("weight", "bias", "module_id")]
    assert list(made.state_dict()) == [
        "skip_weights", "module_id", "num_cycles", "view_tuple", *layer_keys, *[f"original.{i}" for i in range(4)],
    ]
    plain = {name for name in vars(made) if not name.startswith("_")}
    assert plain == {"training", "processor_array", "node_index", "internal_nonlinearity"}
    assert made.original is dendrite_module.dendrites_to_dendrites
    assert list(made.layer_array) == [*dendrite_module.layers, neuron.main_module]
    assert made.num_cycles is dendrite_module.num_cycles
    assert made.node_index is neuron.this_node_index
    assert made.internal_nonlinearity is torch.sigmoid
    assert made.view_tuple.tolist() == [1, -1] and made.view_tuple.dtype == torch.int64
    assert made.skip_weights.shape == (3, 4, 4)


def test_class_is_an_importable_module_subclass():
    assert issubclass(BMV.MVNLayer, nn.Module)
    assert (BMV.MVNLayer.__module__, BMV.MVNLayer.__qualname__) == ("tavrix.blockwise_tvx", "MVNLayer")
    own = [name for name in vars(BMV.MVNLayer) if name in ("__init__", "forward")]
    assert own == ["__init__", "forward"]


def text_of(mark):
    return "".join(chr(code - MARK_OFFSET) for code in mark.tolist())


def test_marks_of_origin_on_the_block_and_its_layers():
    neuron = grown_neuron_module(dendrites=1)
    old_mark = torch.tensor([1])
    neuron.main_module.register_buffer("module_id", old_mark)
    made = BMV.convert_to_mvn_layer_block(neuron)
    assert text_of(made.module_id) == ORIGIN_TEXT
    assert LAYER_TEXT == ORIGIN_TEXT[:-5] + "yer"
    for layer in made.layer_array:
        assert text_of(layer.module_id) == LAYER_TEXT
        assert "module_id" in dict(layer.named_buffers())
    assert neuron.main_module.module_id is not old_mark


def test_a_layer_attribute_named_module_id_stops_construction():
    layer = nn.Linear(3, 4)
    layer.module_id = "mine"
    with pytest.raises(KeyError, match="attribute 'module_id' already exists"):
        block([torch.randn(1, 4)], [], layers=[layer])


def test_host_list_gains_the_last_top_entry_at_each_block():
    neuron = grown_neuron_module(dendrites=2)
    to_dendrites = neuron.dendrite_module.dendrites_to_dendrites
    last_top = neuron.dendrites_to_top[-1]
    assert len(to_dendrites) == 3
    first = BMV.convert_to_mvn_layer_block(neuron)
    assert len(to_dendrites) == 4 and to_dendrites[3] is last_top
    assert first.skip_weights.shape == (3, 4, 4)
    second = BMV.convert_to_mvn_layer_block(neuron)
    assert len(to_dendrites) == 5 and to_dendrites[4] is last_top
    assert second.skip_weights.shape == (4, 5, 4)


@pytest.mark.parametrize("to_dendrites", [[], [torch.randn(0, 4), torch.randn(1, 4)]])
def test_empty_top_list_packs_nothing_and_leaves_the_host_list(to_dendrites):
    host_list = nn.ParameterList(to_dendrites)
    made = block([], host_list)
    assert made.skip_weights.shape == (0, 0, 1)
    assert isinstance(made.original, nn.ParameterList) and len(made.original) == 0
    assert made.original is not host_list and len(host_list) == len(to_dendrites)


def test_empty_dendrite_list_gives_the_placeholder():
    entry = torch.randn(1, 5)
    host_list = nn.ParameterList()
    made = block([entry], host_list)
    assert len(host_list) == 0
    assert [tuple(p.shape) for p in made.original] == [(1, 1, 1), (1, 5)]
    assert made.skip_weights.shape == (1, 2, 5)
    assert torch.equal(made.skip_weights[0, 0].detach(), entry[0])


def test_plain_list_skip_list_is_a_plain_attribute():
    made = block([torch.randn(1, 4)], [torch.zeros(0, 4), torch.zeros(0, 4)])
    assert type(made.original) is list and len(made.original) == 3
    assert [name for name, _ in made.named_children()] == ["layer_array"]


def test_activation_is_the_one_of_construction():
    made = block([torch.ones(1, 4)], [torch.zeros(0, 4)] * 2, layers=[nn.Linear(3, 4), nn.Linear(3, 4)])
    x = torch.randn(2, 3)
    before = made(x)
    GMV.mc.set_mvn_forward_function(torch.tanh)
    assert made.internal_nonlinearity is torch.sigmoid
    torch.testing.assert_close(made(x), before)


@pytest.mark.parametrize("model", ["linear", "conv"])
def test_block_forward_gives_the_grown_network_output(grown, model):
    net, x, expected = grown[model]
    net = copy.deepcopy(net)
    neuron_modules = [m for m in net if isinstance(m, MMV.MVNNeuronModule)]
    assert all(m.dendrite_module.num_dendrites >= 2 for m in neuron_modules)
    blocks = [BMV.convert_to_mvn_layer_block(m) for m in neuron_modules]
    for index, made in zip([0, 2], blocks):
        net[index] = made
    with torch.no_grad():
        torch.testing.assert_close(net(x), expected)


@pytest.mark.parametrize("model", ["linear", "conv"])
def test_block_forward_is_the_same_recording_or_not(grown, model):
    net, x, _ = grown[model]
    net = copy.deepcopy(net)
    for index, neuron_module in enumerate(net):
        if isinstance(neuron_module, MMV.MVNNeuronModule):
            net[index] = BMV.convert_to_mvn_layer_block(neuron_module)
    with torch.no_grad():
        quiet = net(x)
    recorded = net(x)
    assert recorded.requires_grad
    assert torch.equal(recorded, quiet)


class Processor:
    def __init__(self, pre=None, post=None):
        self.pre_d, self.post_d = pre, post

    def post_n1(self, out):
        return out * 3

    def post_n2(self, out):
        return out - 1


def test_single_layer_block_runs_the_main_layer_through_its_processor():
    main = nn.Linear(3, 4)
    main.register_forward_hook(lambda module, args, out: out * 100)  # only the module call runs hooks
    processor = Processor()
    made = block([], [], layers=[main], processors=[processor])
    processor.pre, processor.post = processor.post_n1, processor.post_n2
    x = torch.randn(2, 3)
    torch.testing.assert_close(made(x), main.forward(x) * 3 - 1)


def test_dendrite_values_are_activated_weighted_and_post_processed_in_order():
    layers = [nn.Linear(3, 4), nn.Linear(3, 4), nn.Linear(3, 4)]
    layers[0].register_forward_hook(lambda module, args, out: out * 2)  # a dendrite layer's hooks run
    dendrite = Processor(pre=lambda x: ((x + 1,), {}), post=lambda value: value * 5)
    dendrite.pre, dendrite.post = dendrite.pre_d, dendrite.post_d
    main = Processor()
    main.pre, main.post = main.post_n1, main.post_n2
    to_top = [torch.randn(2, 4)]
    to_dendrites = [torch.zeros(0, 4), torch.zeros(0, 4), torch.randn(1, 4)]
    made = block(to_top, to_dendrites, layers=layers, processors=[dendrite, None, main])
    x = torch.randn(2, 3)
    stored0 = torch.sigmoid(layers[0](x + 1)) * 5
    stored1 = torch.sigmoid(layers[1](x) + to_dendrites[2][0] * stored0)
    expected = layers[2](x) * 3 + to_top[0][0] * stored0 + to_top[0][1] * stored1 - 1
    torch.testing.assert_close(made(x), expected)


class Scaled(nn.Module):
    def forward(self, x, scale=1.0):
        return x * scale


def test_keyword_arguments_reach_every_layer():
    made = block([torch.ones(1, 3)], [torch.zeros(0, 3)] * 2, layers=[Scaled(), Scaled()])
    x = torch.randn(2, 3)
    torch.testing.assert_close(made(x, scale=2.0), 2 * x + torch.sigmoid(2 * x))


def test_missing_rows_fail_with_the_index_error():
    made = block([], [], layers=[nn.Linear(3, 4), nn.Linear(3, 4)])
    with pytest.raises(IndexError, match="out of range"):
        made(torch.randn(2, 3))


def test_block_without_layers_has_no_output():
    made = block([], [], layers=[])
    with pytest.raises(IndexError, match="list index out of range"):
        made(torch.randn(2, 3))


@pytest.mark.parametrize(
    "pre, error",
    [
        (lambda *a, **k: (a, k, None), "too many values to unpack"),
        (lambda *a, **k: (a,), "not enough values to unpack"),
        (lambda *a, **k: (a, 5), "argument after \\*\\* must be a mapping"),
    ],
)
def test_dendrite_pre_that_is_not_a_pair_fails_that_run(pre, error):
    processor = Processor(pre=pre)
    processor.pre = processor.pre_d
    layers = [nn.Linear(3, 4), nn.Linear(3, 4)]
    made = block([torch.ones(1, 4)], [torch.zeros(0, 4)] * 2, layers=layers, processors=[processor, None])
    with pytest.raises((TypeError, ValueError), match=error):
        made(torch.randn(2, 3))
