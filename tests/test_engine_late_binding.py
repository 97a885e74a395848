"""The engine's own late-bound calls go straight to C++ while each name still
resolves to the module's own function; a rebound name is called instead, every
setting is still read through the host at its moment, and both ways train to
the same bits."""

from collections import Counter

import pytest
import torch
from torch import nn
from torch.nn import functional as F

from morvane import globals_morvane as GMV
from morvane import modules_morvane as MMV
from tavrix import modules_tvx as MVX

# Every module function the engine calls by name on its hot path.
LATE_BOUND = [
    "grad_killer",
    "killer_recursive",
    "add_dendrite_inputs",
    "get_tuples_and_mult",
    "get_current_covariance",
    "check_dendrite_outs",
    "covariance_loss",
    "get_cc_loss",
    "calculate_and_backwards_dendrite_loss",
    "update_running_averages",
    "update_saved_values_averages",
    "update_saved_values_averages_initial",
]


class Net(nn.Module):
    def __init__(self, conv, dtype):
        super().__init__()
        self.body = nn.Conv2d(3, 4, 3, padding=1) if conv else nn.Linear(5, 4)
        self.head = nn.Linear(4, 3)
        self.to(dtype)

    def forward(self, x):
        h = torch.relu(self.body(x))
        return self.head(h.mean((2, 3)) if h.dim() == 4 else h)


def logged_settings():
    """Every setting read on the host configuration, in order."""
    reads = []
    for name in dir(GMV.mc):
        if name.startswith("get_"):
            getter = getattr(GMV.mc, name)
            setattr(GMV.mc, name, lambda _getter=getter, _name=name[4:]: reads.append(_name) or _getter())
    return reads


def train(monkeypatch, rebound=(), conv=False, dtype=torch.float32, candidates=3, batches=5, settings=(),
          prepare=None):
    """Trains a fresh wrapped net in mode "p" with the functions in `rebound` replaced by Python
    wrappers of themselves; returns every candidate weight and gradient, every tracker field, the
    settings read and the calls each wrapper took."""
    torch.manual_seed(0)
    GMV.reset()
    GMV.mc.set_global_candidates(candidates)
    GMV.mc.set_initial_correlation_batches(2)
    GMV.mc.append_module_ids_to_track(["head"])
    for name, value in settings:
        getattr(GMV.mc, f"set_{name}")(value)
    model = MMV.initialize_mvn(Net(conv, dtype))
    GMV.mvn_tracker.switch_mode()
    optimizer = GMV.mvn_tracker.setup_optimizer(model, torch.optim.SGD, lr=0.5)
    dendrite_module = model.body.dendrite_module
    if prepare is not None:
        prepare(dendrite_module)
    calls = Counter()
    with monkeypatch.context() as patch:
        for name in rebound:
            original = getattr(MVX, name)

            def wrapper(*args, _original=original, _name=name, **kwargs):
                calls[_name] += 1
                return _original(*args, **kwargs)

            patch.setattr(MVX, name, wrapper)
        reads = logged_settings()
        shape = (6, 3, 5, 5) if conv else (6, 5)
        for _ in range(batches):
            optimizer.zero_grad()
            x = torch.randn(shape, dtype=dtype)
            F.cross_entropy(model(x), torch.randint(0, 3, (6,))).backward()
            if GMV.mc.get_learn_dendrites_live():
                # The step leaves candidates alone while dendrites learn live; drain them here.
                GMV.mvn_tracker.apply_vx_grads()
            optimizer.step()
    state = {}
    for i, candidate in enumerate(dendrite_module.candidate_module):
        for name, parameter in candidate.named_parameters():
            state[f"{i}.{name}"] = parameter.detach().clone()
            state[f"{i}.{name}.grad"] = parameter.grad.clone() if parameter.grad is not None else None
    for i, values in enumerate(dendrite_module.dendrite_values):
        for name, buffer in values.named_buffers():
            state[f"{i}.{name}"] = buffer.clone()
        state[f"{i}.current_batch_pearson"] = values.current_batch_pearson.clone()
        assert values.queued_entries() == 0
    return state, reads, calls


def assert_same_bits(state, reference):
    assert state.keys() == reference.keys()
    for name, tensor in reference.items():
        assert (state[name] is None and tensor is None) or torch.equal(state[name], tensor), name


CASES = {
    "linear": {},
    "conv": {"conv": True},
    "double": {"dtype": torch.float64},
    "batch centres": {"settings": (("running_average_vx", False),)},
    "sums, unnormalized": {"settings": (("correlations_by_mean", False), ("normalized_covariance", False))},
    "live": {"settings": (("learn_dendrites_live", True),)},
    "conv, batch centres": {"conv": True, "settings": (("running_average_vx", False),)},
}


@pytest.mark.parametrize("case", CASES)
def test_rebound_functions_are_called_and_train_to_the_same_bits(monkeypatch, case):
    reference, reference_reads, _ = train(monkeypatch, **CASES[case])
    state, reads, calls = train(monkeypatch, rebound=LATE_BOUND, **CASES[case])
    assert_same_bits(state, reference)
    assert reads == reference_reads
    assert all(calls[name] > 0 for name in LATE_BOUND)


@pytest.mark.parametrize("name", LATE_BOUND)
def test_each_rebound_function_alone_is_called_and_changes_no_bit(monkeypatch, name):
    reference, reference_reads, _ = train(monkeypatch, conv=True, batches=4)
    state, reads, calls = train(monkeypatch, rebound=[name], conv=True, batches=4)
    assert calls[name] > 0
    assert_same_bits(state, reference)
    assert reads == reference_reads


def test_a_rebound_function_changes_later_calls(monkeypatch):
    """A replacement that computes something else is what the step then uses."""
    seen = []

    def doubled(values, dendrite_outs, covariance, loss, last_parent_d, math_tuple):
        seen.append(type(dendrite_outs))
        original(values, dendrite_outs, covariance * 2, loss, last_parent_d, math_tuple)

    original = MVX.update_saved_values_averages_initial
    reference, _, _ = train(monkeypatch, batches=1, candidates=1)
    monkeypatch.setattr(MVX, "update_saved_values_averages_initial", doubled)
    state, _, _ = train(monkeypatch, batches=1, candidates=1)
    assert seen == [torch.Tensor]
    torch.testing.assert_close(state["0.prev_dendrite_candidate_correlation"],
                               2 * reference["0.prev_dendrite_candidate_correlation"])


def test_settings_are_read_in_the_order_of_each_step(monkeypatch):
    _, reads, _ = train(monkeypatch, candidates=2, batches=3)
    step = ["running_average_vx", "correlations_by_mean", "running_average_vx", "normalized_covariance",
            "dpp_verbose", "learn_dendrites_live", "initial_correlation_batches"]
    per_batch = [reads[i:i + len(step)] for i in range(len(reads)) if reads[i:i + len(step)] == step]
    assert len(per_batch) == 2 * 3


def test_errors_written_between_candidates_are_taken_again(monkeypatch):
    """A write into the queued error between two candidates' steps reaches the later ones,
    as it does when every step copies the error itself."""

    def writing(values, *args):
        update(values, *args)
        for other in GMV.mvn_tracker.neuron_module_vector[0].dendrite_module.dendrite_values:
            for error in other.current_parent_d[0]:
                error.mul_(1.5)

    update = MVX.update_saved_values_averages_initial
    monkeypatch.setattr(MVX, "update_saved_values_averages_initial", writing)
    fast, _, _ = train(monkeypatch, batches=2)
    slow, _, _ = train(monkeypatch, rebound=["get_cc_loss"], batches=2)
    assert_same_bits(fast, slow)


def test_a_centre_changed_during_the_backward_pass_is_taken_again(monkeypatch):
    """A hook that moves the error centre during the candidate's backward pass: the covariance
    uses the moved centre, not the one the loss was centred on."""

    def moving(values):
        def hook(grad):
            values.parents_average_d_vector.add_(0.25)

        return hook

    def prepare(dendrite_module):
        for candidate, values in zip(dendrite_module.candidate_module, dendrite_module.dendrite_values):
            candidate.weight.register_hook(moving(values))

    fast, _, _ = train(monkeypatch, batches=3, prepare=prepare)
    slow, _, _ = train(monkeypatch, rebound=["get_cc_loss"], batches=3, prepare=prepare)
    plain, _, _ = train(monkeypatch, batches=3)
    assert_same_bits(fast, slow)
    moved = "0.prev_dendrite_candidate_correlation"
    assert not torch.equal(fast[moved], plain[moved])


def test_a_tracker_with_its_own_attribute_lookup_is_read_through_it():
    reads = []

    class Logging(MMV.DendriteValueTracker):
        def __getattr__(self, name):
            reads.append(name)
            return super().__getattr__(name)

    def loss_step(tracker_type):
        torch.manual_seed(0)
        config = MMV.MVNModuleConfig(False, torch.device("cpu"), torch.float32)
        values = tracker_type("layer", 3, 1, 2, config)
        layer = nn.Linear(4, 3)
        values.dendrite_outs[0].append(torch.sigmoid(layer(torch.randn(8, 4))))
        values.current_parent_d[0].append(torch.randn(8, 3))
        values.device = 0
        MVX.calculate_and_backwards_dendrite_loss(values)
        return values, layer

    logged, logged_layer = loss_step(Logging)
    plain, plain_layer = loss_step(MMV.DendriteValueTracker)
    assert {"normal_pass_average_d", "prev_dendrite_candidate_correlation", "parents_average_d_vector",
            "initialized", "dendrite_storage_shape"} <= set(reads)
    assert torch.equal(logged_layer.weight.grad, plain_layer.weight.grad)
    for name, buffer in plain.named_buffers():
        assert torch.equal(getattr(logged, name), buffer), name


def test_scan_of_candidate_outputs_tells_an_overflowing_sum_from_a_non_finite_element(capsys, halts):
    """Outputs whose elements are finite but whose sum is not pass the scan; one infinite
    element fails it."""
    GMV.mc.append_module_ids_to_track(["head"])
    model = MMV.initialize_mvn(nn.Sequential(nn.Linear(1, 4)))
    GMV.mvn_tracker.switch_mode()
    candidate = model[0].dendrite_module.candidate_module[0]
    with torch.no_grad():
        candidate.weight.fill_(3e38)
        candidate.bias.zero_()
    model(torch.ones(64, 1))
    assert halts == [] and "NaN or inf" not in capsys.readouterr().out
    with torch.no_grad():
        candidate.bias[1] = float("inf")
    model(torch.ones(64, 1))
    assert len(halts) == 1
    assert "Got a NaN or inf in candidate outputs in layer 0" in capsys.readouterr().out


def test_covariance_check_tells_an_overflowing_sum_from_a_non_finite_element(capsys, halts):
    GMV.mc.set_running_average_vx(False)
    GMV.mc.set_normalized_covariance(False)
    # Per neuron the covariance is big * big = 6e307; four of them sum past the largest double.
    big = 6e307 ** 0.5
    outs = torch.tensor([[big] * 4, [-big] * 4], dtype=torch.float64)
    covariance = MVX.get_current_covariance(outs, outs.clone(), [0], [1, -1])
    assert torch.isfinite(covariance).all() and not torch.isfinite(covariance.sum())
    assert halts == [] and capsys.readouterr().out == ""
    MVX.get_current_covariance(outs, outs * 1e10, [0], [1, -1])
    assert len(halts) == 1 and capsys.readouterr().out.startswith("Covariance contains NaN values.")


def test_statistics_carry_no_history_from_fields_that_record_gradients():
    config = MMV.MVNModuleConfig(False, torch.device("cpu"), torch.float32)
    values = MMV.DendriteValueTracker("layer", 3, 1, 2, config)
    values.prev_dendrite_candidate_average.requires_grad_(True)
    values.parents_average_d_vector.requires_grad_(True)
    outs = torch.randn(8, 3, requires_grad=True)
    covariance = MVX.get_current_covariance(outs, torch.randn(8, 3), [0], [1, -1], values=values)
    assert not covariance.requires_grad and covariance.grad_fn is None
    assert not values.current_batch_pearson.requires_grad


@pytest.mark.parametrize("with_closure", [False, True])
def test_a_rebound_mvn_step_is_called_by_the_step_wrapper(monkeypatch, with_closure):
    from tavrix import tracker_tvx as TVX

    model = MMV.initialize_mvn(nn.Sequential(nn.Linear(2, 2)))
    optimizer = GMV.mvn_tracker.setup_optimizer(model, torch.optim.SGD, lr=0.1)
    seen = []
    original = TVX.mvn_step
    monkeypatch.setattr(TVX, "mvn_step", lambda self, *a, **k: seen.append(self) or original(self, *a, **k))

    def closure():
        loss = model(torch.ones(1, 2)).sum()
        loss.backward()
        return loss

    optimizer.zero_grad()
    if with_closure:
        optimizer.step(closure)
    else:
        closure()
        optimizer.step()
    assert seen == [optimizer]
    assert GMV.mvn_tracker.member_vars["step_status"] == TVX.STEP_CALLED
