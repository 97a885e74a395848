"""Optimizer set-up, the step and zero-grad wrappers, and the parameter-group filter."""
import copy
import inspect
import pickle
import sys

import matplotlib
import pytest
import torch
from morvane import globals_morvane as GMV
from morvane import modules_morvane as MMV

from tavrix import tracker_tvx as TVX


def param(tag=None, size=3):
    p = torch.nn.Parameter(torch.zeros(size))
    if tag is not None:
        p.parameter_type = tag
    return p


def set_mode(mode):
    GMV.mvn_tracker.member_vars["mode"] = mode


def status():
    return GMV.mvn_tracker.member_vars["step_status"]


def ids(params):
    return [id(p) for p in params]


@pytest.fixture
def marked_halts(monkeypatch):
    """Replaces the debugger stop; each halt prints a marker and is counted."""
    count = []

    def hook(*args, **kwargs):
        print("<halt>")
        count.append(1)

    monkeypatch.setattr(sys, "breakpointhook", hook)
    return count


@pytest.fixture
def events(monkeypatch):
    """Records the host tracker's step and zero-grad calls in one timeline."""
    timeline = []
    monkeypatch.setattr(GMV.mvn_tracker, "apply_vx_grads", lambda: timeline.append("apply_vx_grads"))
    monkeypatch.setattr(GMV.mvn_tracker, "apply_vx_zero", lambda: timeline.append("apply_vx_zero"))
    return timeline


class RecordingSGD(torch.optim.SGD):
    """SGD whose own step and zero_grad also write to a timeline."""

    def __init__(self, params, timeline, lr=0.1):
        super().__init__(params, lr=lr)
        self.timeline = timeline

    def zero_grad(self, set_to_none=True):
        self.timeline.append(("zero_grad", set_to_none))
        super().zero_grad(set_to_none)

    def step(self, closure=None):
        self.timeline.append("step")
        return super().step(closure)


def untagged_lines(p, mode):
    return [
        f"Quellan WARNING: Parameter does not have parameter_type attribute in {mode} mode",
        'You can find the name of this param by going "up" in the stack trace to where your model exists '
        "locally and calling:",
        f"UMV.find_param_name_by_id(model,{id(p)})",
        "Ensure that containing module is either quellan or tracked,",
        "or if that module must not be because a submodule will be, ",
        "then add the parameter by the name that got printed with "
        "GMV.mc.append_parameter_ids_to_track([param_name_by_id_from_above])",
        "Detailed instructions in debugging.md",
        "<halt>",
    ]


def test_import_binds_the_step_constants_and_selects_agg():
    assert (TVX.STEP_CLEARED, TVX.STEP_CALLED) == (0, 1)
    assert type(TVX.STEP_CLEARED) is int and type(TVX.STEP_CALLED) is int
    assert matplotlib.get_backend().lower() == "agg"


# ---------------------------------------------------------------------------
# Parameter-group filter


@pytest.mark.parametrize(
    "mode, dendrite_update_mode, kept",
    [
        ("n", True, ["neuron", "dendrite"]),
        ("n", False, ["neuron"]),
        ("p", True, ["candidate"]),
        ("p", False, ["candidate"]),
        (None, True, []),
    ],
)
def test_filter_keeps_the_parameters_of_the_mode(mode, dendrite_update_mode, kept):
    tags = ["candidate", "dendrite", "ignored", "neuron", "something else", "dendrite"]
    params = [param(tag) for tag in tags]
    opt = torch.optim.SGD([{"params": params, "lr": 0.5, "momentum": 0.9}], lr=0.1)
    old_group = opt.param_groups[0]
    set_mode(mode)
    GMV.mc.set_dendrite_update_mode(dendrite_update_mode)

    assert TVX.filter_params(opt) is None

    expected = [p for p in params if p.parameter_type in kept]
    if expected:
        [group] = opt.param_groups
        assert ids(group["params"]) == ids(expected)
        assert group is not old_group
        assert {k: v for k, v in group.items() if k != "params"} == {
            k: v for k, v in old_group.items() if k != "params"
        }
    else:
        assert opt.param_groups == []
    assert ids(old_group["params"]) == ids(params)


def test_filter_removes_emptied_groups():
    neuron, candidate = param("neuron"), param("candidate")
    opt = torch.optim.SGD(
        [{"params": [param("neuron")], "lr": 0.5}, {"params": [neuron, candidate], "lr": 0.2, "weight_decay": 0.1}],
        lr=0.1,
    )
    second = opt.param_groups[1]
    set_mode("p")
    TVX.filter_params(opt, debug_missing_types=False)
    [group] = opt.param_groups
    assert ids(group["params"]) == [id(candidate)]
    assert (group["lr"], group["weight_decay"]) == (0.2, 0.1)
    assert ids(second["params"]) == [id(neuron), id(candidate)]


def test_filter_deletes_the_state_of_dropped_parameters():
    neuron, candidate, stray = param("neuron"), param("candidate"), param("candidate")
    opt = torch.optim.Adam([neuron, candidate], lr=0.1)
    neuron.grad, candidate.grad = torch.ones(3), torch.ones(3)
    opt.step()
    candidate_state = opt.state[candidate]
    opt.state[stray] = {"step": torch.tensor(1.0)}  # in no group at all
    set_mode("p")
    TVX.filter_params(opt)
    assert ids(opt.state.keys()) == [id(candidate)]
    assert opt.state[candidate] is candidate_state


@pytest.mark.parametrize("mode, kept", [("n", True), ("p", False)])
@pytest.mark.parametrize("debug_missing_types", [True, False])
def test_untagged_parameters(mode, kept, debug_missing_types, marked_halts, capsys):
    first, tagged, second = param(), param("neuron" if mode == "n" else "candidate"), param()
    result = TVX.filter_single_param_group([first, tagged, second], mode, debug_missing_types)
    assert type(result) is list
    assert ids(result) == ids([first, tagged, second] if kept else [tagged])
    lines = capsys.readouterr().out.splitlines()
    if debug_missing_types:
        assert lines == untagged_lines(first, mode) + untagged_lines(second, mode)
        assert len(marked_halts) == 2
    else:
        assert lines == [] and marked_halts == []


def test_untagged_parameter_in_an_unknown_mode_is_dropped_silently(marked_halts, capsys):
    assert TVX.filter_single_param_group([param(), param("neuron")], "x") == []
    assert capsys.readouterr().out == "" and marked_halts == []


@pytest.mark.parametrize(
    "mode, line",
    [
        ("p", "Filtered optimizer parameters: mode=p, 2 params selected from 4 total. 1 param-groups remain."),
        (None, "Filtered optimizer parameters: mode=None, 0 params selected from 4 total. 0 param-groups remain."),
    ],
)
def test_filter_summary_line_when_verbose(mode, line, capsys):
    shared = param("candidate")
    opt = torch.optim.SGD([{"params": [param("neuron")]}, {"params": [shared, param("dendrite")]}], lr=0.1)
    opt.param_groups[1]["params"].append(shared)  # listed twice: counted twice
    GMV.mc.set_verbose(True)
    set_mode(mode)
    TVX.filter_params(opt, False)
    assert capsys.readouterr().out.splitlines() == [line]


# ---------------------------------------------------------------------------
# Set-up and the wrappers as methods


def test_setup_binds_the_wrappers_to_the_optimizer_and_filters(marked_halts, capsys):
    neuron, candidate = param("neuron"), param("candidate")
    opt = torch.optim.SGD([neuron, candidate], lr=0.1)
    own_step, own_zero = opt.step, opt.zero_grad
    set_mode("n")

    assert TVX.setup_optimizer_vx(optimizer=opt) is None

    assert capsys.readouterr().out == "" and marked_halts == []
    assert type(opt) is torch.optim.SGD
    for name, wrapper in [("step", TVX.closure_mvn_step), ("zero_grad", TVX.mvn_zero_grad)]:
        method = vars(opt)[name]
        assert method.__func__ is wrapper and method.__self__ is opt
    assert opt._original_step == own_step and opt._original_zero == own_zero
    assert ids(opt.param_groups[0]["params"]) == [id(neuron)]


def test_filter_runs_after_the_wrappers_are_in_place(monkeypatch):
    opt = torch.optim.SGD([param()], lr=0.1)
    seen = []
    monkeypatch.setattr(sys, "breakpointhook", lambda: seen.append(opt.step.__func__ is TVX.closure_mvn_step))
    set_mode("n")
    TVX.setup_optimizer_vx(opt)
    assert seen == [True]
    assert len(opt.param_groups[0]["params"]) == 1


@pytest.mark.parametrize(
    "name, signature",
    [("closure_mvn_step", "(self, closure=None)"), ("mvn_step", "(self, *args, **kwargs)"),
     ("mvn_zero_grad", "(self, *args, **kwargs)")],
)
def test_wrappers_are_functions_that_bind(name, signature):
    wrapper = getattr(TVX, name)
    opt = torch.optim.SGD([param("neuron")], lr=0.1)
    method = wrapper.__get__(opt, type(opt))
    assert method.__func__ is wrapper and method.__self__ is opt
    assert wrapper.__get__(None, type(opt)) is wrapper
    assert (wrapper.__name__, wrapper.__qualname__, wrapper.__module__) == (name, name, "tavrix.tracker_tvx")
    assert repr(wrapper).startswith(f"<function {name} at 0x")
    assert str(inspect.signature(wrapper)) == signature
    assert pickle.loads(pickle.dumps(wrapper)) is wrapper
    assert copy.deepcopy(wrapper) is wrapper


def test_repeated_setup_warns_halts_and_filters_again(marked_halts, capsys, events):
    neuron, candidate = param("neuron"), param("candidate")
    opt = RecordingSGD([neuron, candidate], events)
    set_mode("n")
    TVX.setup_optimizer_vx(opt)
    original_step, original_zero = opt._original_step, opt._original_zero
    set_mode("p")

    TVX.setup_optimizer_vx(opt)

    assert capsys.readouterr().out.splitlines() == [
        "Error: optimizer.zero_grad is already set to mvn_zero_grad",
        "Check if you are calling setup_optimizer moultiple times or both",
        "setup_optimizer and set_optimizer_instance, only one should be called",
        "<halt>",
    ]
    assert opt._original_step is original_step and opt._original_zero is original_zero
    assert opt.param_groups == []  # the candidate went at the first set-up, the neuron now
    opt.zero_grad()
    opt.step()
    assert events == ["apply_vx_zero", ("zero_grad", True), ("zero_grad", True), "apply_vx_grads", "step"]


# ---------------------------------------------------------------------------
# Step protocol


@pytest.mark.parametrize(
    "mode, live, candidate_path",
    [("p", False, True), ("p", True, False), ("n", False, False)],
)
def test_step_status_across_zero_grad_step_and_step_again(mode, live, candidate_path, events, capsys, monkeypatch):
    p = param("candidate" if mode == "p" else "neuron")
    opt = RecordingSGD([p], events)
    set_mode(mode)
    GMV.mc.set_learn_dendrites_live(live)
    GMV.mc.set_extra_verbose(True)
    TVX.setup_optimizer_vx(opt)

    def candidate_gradients():
        events.append("apply_vx_grads")
        p.grad = torch.full((3,), 2.0)

    monkeypatch.setattr(GMV.mvn_tracker, "apply_vx_grads", candidate_gradients)

    assert opt.zero_grad(set_to_none=False) is None
    assert status() == TVX.STEP_CLEARED
    assert events == ["apply_vx_zero", ("zero_grad", False)]

    events.clear()
    p.grad = torch.ones(3)  # what the user's backward pass left
    assert opt.step() is None
    assert status() == TVX.STEP_CALLED
    if candidate_path:
        assert events == [("zero_grad", True), "apply_vx_grads", "step"]
        torch.testing.assert_close(p.detach(), torch.full((3,), -0.2))
    else:
        assert events == ["step"]
        torch.testing.assert_close(p.detach(), torch.full((3,), -0.1))

    events.clear()
    opt.step()
    assert events == ["step"] and status() == TVX.STEP_CALLED

    assert capsys.readouterr().out.splitlines() == (
        ["calling mvn_zero_grad"]
        + (["calling mvn_step"] if candidate_path else [])
        + ["mvn_step called again without zero_grad, skipping vx grads"]
    )


def test_step_with_an_unknown_status_only_marks_it_called(events, capsys):
    opt = RecordingSGD([param("candidate")], events)
    set_mode("p")
    GMV.mc.set_extra_verbose(True)
    TVX.setup_optimizer_vx(opt)
    GMV.mvn_tracker.member_vars["step_status"] = None
    opt.step()
    assert events == ["step"] and status() == TVX.STEP_CALLED
    assert capsys.readouterr().out == ""


def test_failed_candidate_path_keeps_the_status_and_the_binding(events, monkeypatch):
    opt = RecordingSGD([param("candidate")], events)
    set_mode("p")
    TVX.setup_optimizer_vx(opt)
    opt.zero_grad()
    installed = vars(opt)["step"]

    def failing():
        events.append("apply_vx_grads")
        raise RuntimeError("no candidate gradients")

    monkeypatch.setattr(GMV.mvn_tracker, "apply_vx_grads", failing)
    with pytest.raises(RuntimeError, match="^no candidate gradients$"):
        opt.step()
    assert status() == TVX.STEP_CLEARED and vars(opt)["step"] is installed
    with pytest.raises(RuntimeError, match="^no candidate gradients$"):
        opt.step()
    assert events.count("apply_vx_grads") == 2 and "step" not in events


def test_failed_own_zero_grad_leaves_the_status_cleared_and_no_rebinding(events, monkeypatch):
    opt = RecordingSGD([param("neuron")], events)
    set_mode("n")
    TVX.setup_optimizer_vx(opt)
    opt.step()
    installed = vars(opt)["zero_grad"]
    with pytest.raises(TypeError):
        opt.zero_grad(unknown_keyword=True)
    assert events == ["step", "apply_vx_zero"]
    assert status() == TVX.STEP_CLEARED and vars(opt)["zero_grad"] is installed


def test_each_call_binds_a_fresh_method_of_the_current_module_function(events, monkeypatch):
    opt = RecordingSGD([param("neuron")], events)
    set_mode("n")
    TVX.setup_optimizer_vx(opt)
    before = vars(opt)["step"], vars(opt)["zero_grad"]
    opt.zero_grad()
    opt.step()
    after = vars(opt)["step"], vars(opt)["zero_grad"]
    for old, new in zip(before, after):
        assert new is not old and new.__func__ is old.__func__ and new.__self__ is opt

    def replacement(self, closure=None):
        events.append("replacement")

    monkeypatch.setattr(TVX, "closure_mvn_step", replacement)
    events.clear()
    opt.step()  # still the installed wrapper; it binds the replacement for next time
    opt.step()
    assert events == ["step", "replacement"]


def test_foreign_step_runs_once_then_the_wrapper_is_back(events):
    opt = RecordingSGD([param("neuron")], events)
    set_mode("n")
    TVX.setup_optimizer_vx(opt)
    installed = opt.step

    def foreign():
        events.append("foreign")
        return installed()

    opt.step = foreign
    opt.step()
    opt.step()
    assert events == ["foreign", "step", "step"]
    assert opt.step.__func__ is TVX.closure_mvn_step


def test_closure_result_comes_back_and_mvn_step_follows_the_closure(events, monkeypatch):
    p = param("candidate")
    opt = RecordingSGD([p], events)
    set_mode("p")
    TVX.setup_optimizer_vx(opt)
    installed = vars(opt)["step"]
    loss = torch.tensor(3.0)

    def closure():
        events.append("closure")
        opt.zero_grad()
        return loss

    events.clear()
    assert opt.step(closure) is loss
    assert events == ["step", "closure", "apply_vx_zero", ("zero_grad", True), ("zero_grad", True),
                      "apply_vx_grads"]
    assert vars(opt)["step"] is installed and status() == TVX.STEP_CALLED


@pytest.mark.parametrize("zero_in_closure", [True, False])
def test_closure_run_repeatedly_by_the_optimizer(zero_in_closure, events, monkeypatch):
    p = torch.nn.Parameter(torch.tensor([3.0, -2.0]))
    p.parameter_type = "candidate"
    opt = torch.optim.LBFGS([p], lr=0.5, max_iter=4)
    set_mode("p")
    TVX.setup_optimizer_vx(opt)

    def candidate_gradients():
        events.append("apply_vx_grads")
        p.grad = 2.0 * (p.detach() - 1.0)

    monkeypatch.setattr(GMV.mvn_tracker, "apply_vx_grads", candidate_gradients)
    mvn_step = TVX.mvn_step

    def counted(self, *args, **kwargs):
        events.append("mvn_step")
        return mvn_step(self, *args, **kwargs)

    monkeypatch.setattr(TVX, "mvn_step", counted)

    def closure():
        events.append("closure")
        if zero_in_closure:
            opt.zero_grad()
        loss = ((p - 1.0) ** 2).sum()
        loss.backward()
        return loss

    opt.zero_grad()
    events.clear()
    opt.step(closure)
    runs = events.count("closure")
    assert runs > 1
    without_tracker = [e for e in events if e in ("closure", "mvn_step")]
    assert without_tracker == ["closure", "mvn_step"] * runs
    assert events.count("apply_vx_grads") == (runs if zero_in_closure else 1)


@pytest.mark.filterwarnings("ignore:Seems like `optimizer.step\\(\\)` has been overridden")
def test_scheduler_built_after_setup_follows_its_schedule():
    # The closure-less step binds itself again, which replaces the scheduler's
    # counting wrapper: torch then warns once; the schedule itself is unaffected.
    torch.manual_seed(0)
    model = torch.nn.Linear(4, 2)
    reference = copy.deepcopy(model)
    for p in model.parameters():
        p.parameter_type = "neuron"
    set_mode("n")
    opt = torch.optim.SGD(model.parameters(), lr=0.4)
    TVX.setup_optimizer_vx(opt)
    scheduler = torch.optim.lr_scheduler.StepLR(opt, step_size=1, gamma=0.5)
    ref_opt = torch.optim.SGD(reference.parameters(), lr=0.4)
    ref_scheduler = torch.optim.lr_scheduler.StepLR(ref_opt, step_size=1, gamma=0.5)
    x, y = torch.randn(8, 4), torch.randn(8, 2)
    for _ in range(3):
        for net, o, s in [(model, opt, scheduler), (reference, ref_opt, ref_scheduler)]:
            o.zero_grad()
            torch.nn.functional.mse_loss(net(x), y).backward()
            o.step()
            s.step()
        assert scheduler.get_last_lr() == ref_scheduler.get_last_lr()
    for p, q in zip(model.parameters(), reference.parameters()):
        torch.testing.assert_close(p, q)
    assert status() == TVX.STEP_CALLED


@pytest.mark.parametrize("clipping, clipped", [(0.0, False), (0, False), (1.0, True)])
def test_clipping_of_each_neuron_module(clipping, clipped, events, monkeypatch):
    modules = [torch.nn.Linear(3, 2) for _ in range(3)]
    for module in modules:
        for p in module.parameters():
            p.parameter_type = "candidate"
    GMV.mvn_tracker.neuron_module_vector = modules
    set_mode("p")
    GMV.mc.set_candidate_grad_clipping(clipping)
    opt = torch.optim.SGD([p for m in modules for p in m.parameters()], lr=1.0)
    TVX.setup_optimizer_vx(opt)

    def candidate_gradients():
        for m in modules:
            for p in m.parameters():
                p.grad = torch.full_like(p, 10.0)

    monkeypatch.setattr(GMV.mvn_tracker, "apply_vx_grads", candidate_gradients)
    reads, clips = [], []
    getter = GMV.mc.get_candidate_grad_clipping
    monkeypatch.setattr(GMV.mc, "get_candidate_grad_clipping", lambda: reads.append(1) or getter())
    clip = torch.nn.utils.clip_grad_norm_

    def recording_clip(parameters, **kwargs):
        parameters = list(parameters)
        clips.append((ids(parameters), kwargs))
        return clip(parameters, **kwargs)

    monkeypatch.setattr(torch.nn.utils, "clip_grad_norm_", recording_clip)

    opt.zero_grad()
    opt.step()

    if clipped:
        assert clips == [(ids(m.parameters()), {"max_norm": 1.0}) for m in modules]
        assert len(reads) == 4
    else:
        assert clips == [] and len(reads) == 1
    for m in modules:
        norm = torch.linalg.vector_norm(torch.cat([p.grad.flatten() for p in m.parameters()]))
        torch.testing.assert_close(norm, torch.tensor(1.0 if clipped else 10.0 * 8**0.5))


# ---------------------------------------------------------------------------
# Through the host stand-in


def snapshot(module):
    return [p.detach().clone() for p in module.parameters()]


def changed(module, before):
    return [not torch.equal(p, q) for p, q in zip(module.parameters(), before)]


def test_user_loop_trains_neurons_in_n_then_candidates_in_p(capsys):
    torch.manual_seed(0)
    GMV.mc.set_n_epochs_to_switch(1)
    GMV.mc.append_module_ids_to_track(["2"])
    model = MMV.initialize_mvn(torch.nn.Sequential(torch.nn.Linear(6, 16), torch.nn.Tanh(), torch.nn.Linear(16, 3)))
    [neuron_module] = GMV.mvn_tracker.neuron_module_vector
    candidate = neuron_module.dendrite_module.candidate_module[0]
    values = neuron_module.dendrite_module.dendrite_values[0]
    x = torch.randn(64, 6)
    y = torch.stack([x[:, 0] * x[:, 1], torch.sin(3 * x[:, 2]), x[:, 3].abs()], 1)
    opt = GMV.mvn_tracker.setup_optimizer(model, torch.optim.Adam, lr=0.02)

    def batch():
        opt.zero_grad()
        loss = torch.nn.functional.mse_loss(model(x), y)
        loss.backward()
        opt.step()
        assert GMV.mvn_tracker.queued_entries() == 0
        return loss.item()

    neurons = [neuron_module.main_module, model[2]]
    before = [snapshot(m) for m in neurons + [candidate]]
    losses = [batch() for _ in range(40)]
    assert losses[-1] < 0.9 * losses[0]
    assert [any(changed(m, b)) for m, b in zip(neurons + [candidate], before)] == [True, True, False]

    GMV.mvn_tracker.start_epoch()
    new_optimizer = GMV.mvn_tracker.end_epoch()
    assert GMV.mvn_tracker.member_vars["mode"] == "p"
    assert new_optimizer is not opt and new_optimizer.step.__func__ is TVX.closure_mvn_step
    opt = new_optimizer
    kept = [p for group in opt.param_groups for p in group["params"]]
    assert kept and all(p.parameter_type == "candidate" for p in kept)

    before = [snapshot(m) for m in neurons + [candidate]]
    pearson = []
    for _ in range(60):
        batch()
        pearson.append(values.current_batch_pearson.abs().mean().item())
    assert sum(pearson[-5:]) > 3 * sum(pearson[:5])
    assert [any(changed(m, b)) for m, b in zip(neurons + [candidate], before)] == [False, False, True]
    assert "memory leak" not in capsys.readouterr().out
