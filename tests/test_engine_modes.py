import copy
import types

import pytest
import torch
import torch.nn.functional as F
from torch import nn

from grown_networks import ConvNet
from morvane import globals_morvane as GMV
from morvane import modules_morvane as MMV
from tavrix import modules_tvx as MVX


# ------------------------------------------------------------------ role tags


class Holder(nn.Module):
    def __init__(self):
        super().__init__()
        self.weight = nn.Parameter(torch.ones(2))
        self.child = nn.Linear(2, 2)
        self.plist = nn.ParameterList([nn.Parameter(torch.ones(1))])
        self.register_buffer("buf", torch.zeros(1))

    @property
    def broken(self):
        raise ValueError("not readable")


def tags(module):
    return {name: getattr(p, "parameter_type", None) for name, p in module.named_parameters()}


@pytest.mark.parametrize(
    "hook, role",
    [
        ("set_neuron_parameters", "neuron"),
        ("set_dendrite_parameters", "dendrite"),
        ("set_candidate_parameters", "candidate"),
        ("set_ignored_parameters", "ignored"),
    ],
)
def test_role_hook_tags_every_parameter_through_set_parameters(monkeypatch, hook, role):
    module = Holder()
    assert getattr(MVX, hook)(module=module) is None
    assert set(tags(module).values()) == {role}

    seen = []
    monkeypatch.setattr(MVX, "set_parameters", lambda m, t: seen.append((m, t)))
    getattr(MVX, hook)(module)
    assert seen == [(module, role)]


def test_last_tag_wins_and_shared_parameter_follows_latest_call():
    shared = nn.Linear(2, 2)
    a, b = nn.Sequential(shared), nn.Sequential(shared, nn.Linear(2, 2))
    MVX.set_candidate_parameters(a)
    MVX.set_ignored_parameters(a)
    assert set(tags(a).values()) == {"ignored"}
    MVX.set_dendrite_parameters(b)
    assert shared.weight.parameter_type == "dendrite"
    MVX.set_parameters(module=a, parameter_type="anything")
    assert set(tags(b).values()) == {"anything", "dendrite"}


def test_hooks_on_module_without_parameters():
    module = nn.ReLU()
    for hook in ("set_neuron_parameters", "set_main_parameters"):
        assert getattr(MVX, hook)(module) is None
    assert list(module.parameters()) == []


def test_set_main_parameters_only_direct_parameters():
    module = Holder()
    MVX.set_candidate_parameters(module)
    assert MVX.set_main_parameters(module=module) is None
    assert module.weight.parameter_type == "neuron"
    assert module.child.weight.parameter_type == "candidate"
    assert module.plist[0].parameter_type == "candidate"
    assert not hasattr(module.buf, "parameter_type")


def test_set_main_parameters_skips_unreadable_attributes_and_overwrites_tags():
    module = Holder()
    module.weight.parameter_type = "candidate"
    MVX.set_main_parameters(module)
    assert module.weight.parameter_type == "neuron"


# ------------------------------------------------------------------ host set-up


@pytest.fixture
def net():
    torch.manual_seed(0)
    return MMV.initialize_mvn(ConvNet())


def neuron_modules(model):
    return [m for m in model.modules() if isinstance(m, MMV.MVNNeuronModule)]


def make_dendrite(neuron_module):
    """What the host does at the switch to "n" when candidate 0 was snapshotted."""
    dendrite_module = neuron_module.dendrite_module
    dendrite_module.best_candidate_module[0] = copy.deepcopy(dendrite_module.candidate_module[0])
    assert neuron_module.add_dendrite_from_best_candidate()


def test_every_parameter_carries_its_role_after_set_up(net):
    for neuron_module in neuron_modules(net):
        make_dendrite(neuron_module)
    for name, parameter in net.named_parameters():
        if ".candidate_module." in name or ".dendrites_to_candidates." in name:
            role = "candidate"
        elif ".dendrite_module.layers." in name or ".dendrites_to_dendrites." in name:
            role = "dendrite"
        else:
            role = "neuron"
        assert getattr(parameter, "parameter_type", None) == role, name
    roles = {p.parameter_type for p in net.parameters()}
    assert roles == {"neuron", "candidate", "dendrite"}


def test_candidate_set_up_marks_incoming_weights(net):
    modules = neuron_modules(net)
    assert len(modules) == 2  # the convolution and the linear layer
    for neuron_module in modules:
        make_dendrite(neuron_module)
        weights = neuron_module.dendrite_module.dendrites_to_candidates[0]
        assert weights.shape[0] == 1
        # The marker stays on the weight object the candidate forward pass uses.
        assert weights.mvn_wrapped is True


# ------------------------------------------------------------------ candidate set-up


def test_create_extra_tensors_gives_fresh_containers_and_reads_flag_each_call():
    dendrite_module = types.SimpleNamespace()
    assert MVX.create_extra_tensors(dendrite_module=dendrite_module) is None
    first = vars(dendrite_module).copy()
    assert first == {
        "current_recurrent_pass_tensors": [],
        "current_recurrent_pass_candidate_tensors": [],
        "normal_learning_taggers": {},
        "random_mvn_to_candidates": False,
    }
    dendrite_module.normal_learning_taggers["x"] = 1
    GMV.mc.set_default_random_mvn_to_candidates("yes")
    MVX.create_extra_tensors(dendrite_module)
    assert dendrite_module.random_mvn_to_candidates == "yes"
    assert dendrite_module.normal_learning_taggers == {}
    for name in ("current_recurrent_pass_tensors", "current_recurrent_pass_candidate_tensors"):
        assert getattr(dendrite_module, name) is not first[name]


def candidate_holder(rows, out_channels, flag):
    weights = nn.ParameterList([nn.Parameter(torch.ones(rows, out_channels)) for _ in range(2)])
    return types.SimpleNamespace(dendrites_to_candidates=weights, out_channels=out_channels,
                                 random_mvn_to_candidates=flag)


def test_init_candidates_without_random_fill_only_marks():
    holder = candidate_holder(3, 8, False)
    assert MVX.init_candidates(dendrite_module=holder, j=1) is None
    assert holder.dendrites_to_candidates[1].mvn_wrapped is True
    assert not hasattr(holder.dendrites_to_candidates[0], "mvn_wrapped")
    torch.testing.assert_close(holder.dendrites_to_candidates[1].detach(), torch.ones(3, 8))


def test_init_candidates_random_fill_draws_with_he_scale():
    holder = candidate_holder(500, 8, 1)
    torch.manual_seed(3)
    MVX.init_candidates(holder, 0)
    torch.manual_seed(3)
    expected = torch.empty(500, 8).normal_(0.0, 0.5)
    weights = holder.dendrites_to_candidates[0]
    torch.testing.assert_close(weights.detach(), expected)
    assert weights.grad_fn is None and weights.requires_grad
    torch.testing.assert_close(holder.dendrites_to_candidates[1].detach(), torch.ones(500, 8))


def test_init_candidates_with_no_neurons_fails_after_marking():
    holder = candidate_holder(2, 0, True)
    with pytest.raises(ZeroDivisionError):
        MVX.init_candidates(holder, 0)
    assert holder.dendrites_to_candidates[0].mvn_wrapped is True


# ------------------------------------------------------------------ mode hooks


def dendrite_values(count):
    return [types.SimpleNamespace(locked=torch.zeros(1)) for _ in range(count)]


@pytest.mark.parametrize("mode", ["p", "x", None])
def test_set_vx_mode_other_than_n_does_nothing(capsys, mode):
    GMV.mc.set_verbose(True)
    holder = types.SimpleNamespace(dendrite_values=dendrite_values(1))
    assert MVX.set_vx_mode(dendrite_module=holder, mode=mode) is None
    assert holder.dendrite_values[0].locked.item() == 0
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("verbose, candidates", [(True, 2), (False, 2), (True, 0)])
def test_set_vx_mode_n_locks_the_first_global_candidates(capsys, verbose, candidates):
    GMV.mc.set_verbose(verbose)
    GMV.mc.set_global_candidates(candidates)
    holder = types.SimpleNamespace(dendrite_values=dendrite_values(3))
    MVX.set_vx_mode(holder, "n")
    assert [v.locked.item() for v in holder.dendrite_values] == [1] * candidates + [0] * (3 - candidates)
    lines = "so calling all the things to add to layers\n" if verbose else ""
    assert capsys.readouterr().out == lines


def test_set_vx_mode_with_too_few_trackers_keeps_earlier_marks():
    GMV.mc.set_global_candidates(3)
    holder = types.SimpleNamespace(dendrite_values=dendrite_values(2))
    with pytest.raises(IndexError):
        MVX.set_vx_mode(holder, "n")
    assert [v.locked.item() for v in holder.dendrite_values] == [1, 1]


def test_switch_to_n_puts_the_lock_mark_on_every_candidate(net):
    GMV.mc.set_global_candidates(2)
    model = MMV.initialize_mvn(ConvNet())
    modules = neuron_modules(model)
    assert len(modules) == 2
    for neuron_module in modules:
        neuron_module.set_mode_p()
        assert [v.locked.item() for v in neuron_module.dendrite_module.dendrite_values] == [0, 0]
        neuron_module.set_mode_n()
        assert [v.locked.item() for v in neuron_module.dendrite_module.dendrite_values] == [1, 1]


@pytest.fixture
def custom_hooks(monkeypatch):
    calls = []
    for mode in "np":
        name = f"custom_set_module_{mode}_vx"
        monkeypatch.setattr(
            MVX, name,
            lambda module, mode=mode: calls.append((mode, module, getattr(module, "current_candidate_to_top", None))),
        )
    return calls


def test_default_custom_hooks_do_nothing(net):
    module = neuron_modules(net)[0]
    assert MVX.custom_set_module_n_vx(neuron_module=module) is None
    assert MVX.custom_set_module_p_vx(neuron_module=module) is None


def test_set_module_n_vx_only_calls_the_custom_hook(net, custom_hooks):
    module = neuron_modules(net)[0]
    before = dict(module.named_parameters())
    assert MVX.set_module_n_vx(neuron_module=module) is None
    assert custom_hooks == [("n", module, None)]
    assert dict(module.named_parameters()) == before


def test_set_module_p_vx_without_live_learning_creates_nothing(net, custom_hooks):
    module = neuron_modules(net)[0]
    GMV.mc.set_learn_dendrites_live(True)  # the module's own configuration decides
    assert MVX.set_module_p_vx(module) is None
    assert custom_hooks == [("p", module, None)]
    assert not hasattr(module, "candidate_to_top")


def test_set_module_p_vx_with_live_learning_makes_the_live_parameter(net, custom_hooks):
    module = neuron_modules(net)[0]
    module.module_config.set_learn_dendrites_live(1)
    module.double()
    MVX.set_module_p_vx(neuron_module=module)
    live = module.current_candidate_to_top
    assert module.candidate_to_top is live
    assert isinstance(live, nn.Parameter) and live.requires_grad and live.parameter_type == "candidate"
    assert live.dtype == torch.float64 and live.device.type == "cpu"
    torch.testing.assert_close(live.detach(), torch.zeros(1, module.out_channels, dtype=torch.float64))
    names = [name for name, p in module.named_parameters(remove_duplicate=False) if p is live]
    assert names == ["candidate_to_top", "current_candidate_to_top"]
    assert custom_hooks == [("p", module, live)]

    with torch.no_grad():
        live.fill_(2.0)
    MVX.set_module_p_vx(module)
    assert module.current_candidate_to_top is not live and module.candidate_to_top is module.current_candidate_to_top
    assert module.current_candidate_to_top.abs().sum().item() == 0

    module.module_config.set_learn_dendrites_live(False)
    kept = module.current_candidate_to_top
    MVX.set_module_p_vx(module)
    assert module.current_candidate_to_top is kept


def test_load_tagger_values_forwards_to_the_dendrite_module():
    calls = []
    module = types.SimpleNamespace(dendrite_module=types.SimpleNamespace(load_tagger_values=lambda: calls.append(1)))
    assert MVX.load_tagger_values(neuron_module=module) is None
    assert calls == [1]


def test_mode_hooks_look_up_custom_hooks_at_call_time(net, monkeypatch):
    module = neuron_modules(net)[0]
    monkeypatch.setattr(MVX, "custom_set_module_n_vx", None)
    with pytest.raises(TypeError):
        MVX.set_module_n_vx(module)
    monkeypatch.delattr(MVX, "custom_set_module_p_vx")
    with pytest.raises(AttributeError):
        MVX.set_module_p_vx(module)


# ------------------------------------------------------------------ reset at a new phase


@pytest.fixture
def tracker(net):
    values = neuron_modules(net)[-1].dendrite_module.dendrite_values[0]
    for name, buffer in values.named_buffers():
        if name != "dendrite_storage_shape":
            buffer.fill_(3.0)
    values.normal_pass_average_d.copy_(torch.arange(4.0))
    return values


def reinit_names():
    return MMV.get_DENDRITE_REINIT_VALUES()


def test_reset_spares_skip_values_without_live_learning(tracker):
    old = {name: getattr(tracker, name) for name in reinit_names()}
    assert MVX.reinitialize_for_vx(dendrite_module=tracker) is None
    for name in reinit_names():
        value = getattr(tracker, name)
        if name == "normal_pass_average_d":
            assert value is old[name]
        elif name != "parents_average_d_vector":
            assert value is not old[name] and value.abs().sum().item() == 0, name
            # Other holders of the old tensor keep its values.
            assert old[name].abs().sum().item() > 0
    torch.testing.assert_close(tracker.parents_average_d_vector, torch.arange(4.0))
    assert not tracker.parents_average_d_vector.requires_grad
    assert tracker.parents_average_d_vector.data_ptr() != tracker.normal_pass_average_d.data_ptr()


def test_reset_with_live_learning_zeroes_skip_values_too(tracker):
    GMV.mc.set_learn_dendrites_live(True)
    MVX.reinitialize_for_vx(tracker)
    torch.testing.assert_close(tracker.normal_pass_average_d, torch.zeros(4))
    torch.testing.assert_close(tracker.parents_average_d_vector, torch.zeros(4))


def test_reset_reads_skip_list_at_each_call(tracker, monkeypatch):
    monkeypatch.setattr(MVX, "NON_LIVE_SKIP_VALUES", ["best_score"])
    MVX.reinitialize_for_vx(tracker)
    torch.testing.assert_close(tracker.best_score, torch.full((4,), 3.0))
    torch.testing.assert_close(tracker.parents_average_d_vector, torch.zeros(4))


def test_reset_is_a_product_so_non_finite_values_become_nan(tracker):
    tracker.best_score.copy_(torch.tensor([1.0, float("inf"), float("nan"), -2.0]))
    MVX.reinitialize_for_vx(tracker)
    assert tracker.best_score.isnan().tolist() == [False, True, True, False]


def test_reset_with_doing_thing_freezes_the_max_mean_activation(tracker):
    tracker.register_buffer("normal_pass_max_mean_act", torch.tensor([5.0, 6.0, 7.0, 8.0]))
    tracker.register_buffer("parent_max_mean_act", torch.zeros(4))
    GMV.mc.set_doing_thing(1)
    MVX.reinitialize_for_vx(tracker)
    torch.testing.assert_close(tracker.parent_max_mean_act, torch.tensor([5.0, 6.0, 7.0, 8.0]))
    assert not tracker.parent_max_mean_act.requires_grad
    assert tracker.parent_max_mean_act.data_ptr() != tracker.normal_pass_max_mean_act.data_ptr()


def test_reset_without_doing_thing_needs_no_max_mean_fields(tracker):
    assert not hasattr(tracker, "parent_max_mean_act")
    MVX.reinitialize_for_vx(tracker)


def test_reset_with_mismatched_copy_keeps_earlier_resets(tracker):
    tracker.parents_average_d_vector = torch.zeros(3)
    with pytest.raises(RuntimeError):
        MVX.reinitialize_for_vx(tracker)
    assert tracker.best_score.abs().sum().item() == 0


# ------------------------------------------------------------------ live output


def live_module(node_index, channels=3, live=True, to_top="make"):
    module = types.SimpleNamespace(
        module_config=MMV.MVNModuleConfig(live, torch.device("cpu"), torch.float32),
        this_node_index=node_index,
    )
    if to_top == "make":
        torch.manual_seed(1)
        module.current_candidate_to_top = nn.Parameter(torch.randn(1, channels))
    elif to_top is not None or live == "none":
        module.current_candidate_to_top = to_top
    return module


@pytest.mark.parametrize(
    "shape, node_index, view",
    [
        ((2, 3, 4, 5), 1, (1, 3, 1, 1)),
        ((2, 4, 5, 3), 3, (1, 1, 1, 3)),
        ((2, 3), 1, (1, 3)),
        ((2, 4, 3), 2, (1, 1, 3)),
        ((2, 4, 3), torch.tensor(2), (1, 1, 3)),
    ],
)
def test_live_output_adds_weighted_detached_candidate_zero(shape, node_index, view):
    module = live_module(node_index)
    candidate = nn.Linear(1, 1)
    first = (torch.randn(shape) * candidate.weight).sigmoid()
    out = torch.randn(shape, requires_grad=True)
    result = MVX.apply_live_candidate_to_output(
        neuron_module=module, out=out, candidate_nonlinear_outs={1: torch.full(shape, 9.0), 0: first}
    )
    expected = out.detach() + first.detach() * module.current_candidate_to_top.detach().view(view)
    torch.testing.assert_close(result, expected)

    result.sum().backward()
    node = int(node_index)
    reduced = [a for a in range(len(shape)) if a != node]
    torch.testing.assert_close(module.current_candidate_to_top.grad, first.detach().sum(reduced).unsqueeze(0))
    torch.testing.assert_close(out.grad, torch.ones(shape))
    assert candidate.weight.grad is None


def test_live_output_with_fresh_parameter_is_a_new_equal_tensor(net):
    module = neuron_modules(net)[0]
    module.module_config.set_learn_dendrites_live(True)
    MVX.set_module_p_vx(module)
    out = torch.randn(2, 3, 2, 2)
    result = MVX.apply_live_candidate_to_output(module, out, {0: torch.rand(2, 3, 2, 2)})
    assert result is not out
    torch.testing.assert_close(result, out)


@pytest.mark.parametrize(
    "live, to_top, outs",
    [
        (False, "make", {0: torch.ones(2, 3)}),
        (True, None, {0: torch.ones(2, 3)}),
        ("none", None, {0: torch.ones(2, 3)}),
        (True, "make", {}),
    ],
    ids=["live-off", "no-attribute", "attribute-none", "no-candidates"],
)
def test_live_output_gates_return_out_itself(live, to_top, outs):
    module = live_module(1, live=live, to_top=to_top)
    out = torch.randn(2, 3)
    assert MVX.apply_live_candidate_to_output(module, out, outs) is out


def test_live_output_needs_candidate_zero():
    with pytest.raises(KeyError):
        MVX.apply_live_candidate_to_output(live_module(1), torch.zeros(2, 3), {1: torch.zeros(2, 3)})


def test_live_output_lets_other_attribute_errors_through():
    class Exploding:
        module_config = MMV.MVNModuleConfig(True, "cpu", torch.float32)

        @property
        def current_candidate_to_top(self):
            raise ValueError("broken")

    with pytest.raises(ValueError, match="broken"):
        MVX.apply_live_candidate_to_output(Exploding(), torch.zeros(2, 3), {0: torch.zeros(2, 3)})


# ------------------------------------------------------------------ diagnostics dump


class Probe:
    """A tensor stand-in that records its NaN test."""

    def __init__(self, name, tensor, log):
        self.name, self.tensor, self.log = name, tensor, log

    def __str__(self):
        return f"<{self.name}>"

    def isnan(self):
        self.log.append(self.name)
        return self.tensor.isnan()


DUMP_LINES = [
    "Correlation Values:",
    "Last Dendrite Outs: <outs>",
    "New Neuron Error: <error>",
    "Current Correlations: <covariance>",
    "Loss: <loss>",
    "Initialized: tensor([7.])",
]


@pytest.mark.parametrize(
    "nan_in, tested",
    [
        (None, ["outs", "covariance", "loss", "error"]),
        ("outs", ["outs"]),
        ("loss", ["outs", "covariance", "loss"]),
        ("error", ["outs", "covariance", "loss", "error"]),
    ],
)
def test_correlation_dump_prints_scans_and_halts_on_nan(capsys, halts, nan_in, tested):
    log = []
    probes = {
        name: Probe(name, torch.tensor([float("nan") if name == nan_in else float("inf"), 1.0]), log)
        for name in ("outs", "covariance", "loss", "error")
    }
    result = MVX.print_correlation_values(
        values=types.SimpleNamespace(initialized=torch.tensor([7.0])),
        dendrite_outs=probes["outs"],
        covariance=probes["covariance"],
        loss=probes["loss"],
        new_neuron_error=probes["error"],
    )
    assert result is None
    assert log == tested
    expected = DUMP_LINES + (["got a nan in correlation function"] if nan_in else [])
    assert capsys.readouterr().out.splitlines() == expected
    assert len(halts) == (1 if nan_in else 0)


def test_correlation_dump_prints_real_tensors_as_python_does(capsys):
    outs = torch.tensor([[0.5, 1.0]])
    MVX.print_correlation_values(types.SimpleNamespace(initialized=0), outs, outs, outs, outs)
    assert capsys.readouterr().out.splitlines()[1] == f"Last Dendrite Outs: {outs}"


def test_correlation_dump_without_initialized_fails_after_the_prints(capsys):
    with pytest.raises(AttributeError):
        MVX.print_correlation_values(object(), *[torch.zeros(1)] * 4)
    assert capsys.readouterr().out.splitlines()[-1] == "Loss: tensor([0.])"


# ------------------------------------------------------------------ full cycle through the host


class Small(nn.Module):
    def __init__(self):
        super().__init__()
        self.fc1 = nn.Linear(5, 6)
        self.act = nn.Tanh()
        self.fc2 = nn.Linear(6, 2)

    def forward(self, x):
        return self.fc2(self.act(self.fc1(x)))


def train(model, optimizer, batches):
    for x, y in batches:
        optimizer.zero_grad()
        assert GMV.mvn_tracker.queued_entries() == 0
        F.mse_loss(model(x), y).backward()
        optimizer.step()
    optimizer.zero_grad()
    assert GMV.mvn_tracker.queued_entries() == 0


def snapshot(parameters):
    return [p.detach().clone() for p in parameters]


def changed(before, parameters):
    return [not torch.equal(b, p.detach()) for b, p in zip(before, parameters)]


def test_full_cycle_through_the_host():
    torch.manual_seed(0)
    model = MMV.initialize_mvn(Small())
    batches = [(torch.randn(16, 5), torch.randn(16, 2)) for _ in range(4)]
    host = GMV.mvn_tracker
    modules = neuron_modules(model)
    train(model, host.setup_optimizer(model, torch.optim.SGD, lr=0.05), batches[:2])

    host.switch_mode()
    optimizer = host.setup_optimizer(model, torch.optim.SGD, lr=0.05)
    assert {p.parameter_type for group in optimizer.param_groups for p in group["params"]} == {"candidate"}
    candidates = [p for m in modules for p in m.dendrite_module.candidate_module.parameters()]
    mains = [p for m in modules for p in m.main_module.parameters()]
    before_candidates, before_mains = snapshot(candidates), snapshot(mains)
    host.start_epoch()
    train(model, optimizer, batches)
    assert all(changed(before_candidates, candidates)) and not any(changed(before_mains, mains))
    assert host.end_epoch() is False
    assert all(m.dendrite_module.best_candidate_module[0] is not None for m in modules)

    host.switch_mode()
    assert host.member_vars["mode"] == "n"
    for module in modules:
        dendrite_module = module.dendrite_module
        assert dendrite_module.num_dendrites == 1
        assert {p.parameter_type for p in dendrite_module.layers.parameters()} == {"dendrite"}
        assert dendrite_module.dendrites_to_candidates[0].mvn_wrapped is True
        assert all(v.locked.item() == 1 for v in dendrite_module.dendrite_values)
    train(model, host.setup_optimizer(model, torch.optim.SGD, lr=0.05), batches[:2])

    host.switch_mode()
    optimizer = host.setup_optimizer(model, torch.optim.SGD, lr=0.05)
    incoming = [m.dendrite_module.dendrites_to_candidates[0] for m in modules]
    before_incoming = snapshot(incoming)
    train(model, optimizer, batches[:2])
    assert all(changed(before_incoming, incoming))


def test_live_cycle_trains_the_live_weights_through_the_host():
    GMV.mc.set_learn_dendrites_live(True)
    torch.manual_seed(0)
    model = MMV.initialize_mvn(Small())
    batches = [(torch.randn(16, 5), torch.randn(16, 2)) for _ in range(3)]
    host = GMV.mvn_tracker
    host.switch_mode()
    optimizer = host.setup_optimizer(model, torch.optim.SGD, lr=0.05)
    live = [m.current_candidate_to_top for m in neuron_modules(model)]
    kept = {id(p) for group in optimizer.param_groups for p in group["params"]}
    assert all(id(p) in kept for p in live)
    train(model, optimizer, batches)
    assert all(p.detach().abs().sum().item() > 0 for p in live)
