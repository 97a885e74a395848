"""Host utilities: deep copies, text marks, state-dictionary loading, weight-tied safetensors files."""

import copy
import json

import torch
from safetensors import safe_open
from safetensors.torch import load_file, save_file

# Metadata key of a weight-tied safetensors file: a JSON map from each tied
# name to the name whose tensor it shares.
WEIGHT_TYING_KEY = "weight_tying"


def deep_copy_mvn(net):
    """An independent deep copy; parameters keep their role tags and markers."""
    clone = copy.deepcopy(net)
    # A deep-copied Parameter loses its Python attributes.
    for original, copied in zip(net.parameters(), clone.parameters()):
        copied.__dict__.update(original.__dict__)
    return clone


def string_to_tensor(text):
    return torch.tensor([ord(character) for character in text], dtype=torch.int64)


def load_net_from_dict(net, state_dict):
    net.load_state_dict(state_dict)
    return net


def save_model_with_weight_tying(net, path):
    """Write the state dictionary with each shared tensor stored once."""
    tensors, tied, first_name = {}, {}, {}
    for name, tensor in net.state_dict().items():
        view = (tensor.untyped_storage().data_ptr(), tensor.storage_offset(), tuple(tensor.shape),
                tuple(tensor.stride()), tensor.dtype, tensor.device)
        if view in first_name:
            tied[name] = first_name[view]
        else:
            first_name[view] = name
            # Own storage: safetensors refuses tensors that overlap in memory.
            tensors[name] = tensor.detach().clone().contiguous()
    save_file(tensors, path, metadata={WEIGHT_TYING_KEY: json.dumps(tied)})


def load_model_with_weight_tying(net, path):
    state_dict = load_file(path)
    with safe_open(path, framework="pt") as handle:
        metadata = handle.metadata() or {}
    for name, source in json.loads(metadata[WEIGHT_TYING_KEY]).items():
        state_dict[name] = state_dict[source]
    return load_net_from_dict(net, state_dict)


def load_system(save_name, file_name):
    """A whole network saved with `torch.save` as <save_name>/<file_name>.pt."""
    return torch.load(f"{save_name}/{file_name}.pt", weights_only=False)
