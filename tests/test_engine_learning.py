import gc
from types import SimpleNamespace

import pytest
import torch
from torch import nn
from torch.testing import assert_close

from morvane import globals_morvane as GMV
from morvane import modules_morvane as MMV
from tavrix import modules_tvx as MVX

CANDIDATE_WEIGHT = 1.0 - 0.99  # 0.010000000000000009


def exact(actual, expected, equal_nan=False):
    assert_close(actual, expected, rtol=0, atol=0, equal_nan=equal_nan)


def make_tracker(out_channels=3, dtype=torch.float64, name="layer"):
    """A host value tracker for an output of shape [batch, out_channels]."""
    config = MMV.MVNModuleConfig(False, torch.device("cpu"), dtype)
    return MMV.DendriteValueTracker(name, out_channels, 1, 2, config)


@pytest.fixture
def tracker():
    return make_tracker()


def dendrite_module(*trackers):
    return SimpleNamespace(dendrite_values=list(trackers))


def queue_pair(values, output, error, device=0):
    values.dendrite_outs[device].append(output)
    values.current_parent_d[device].append(error)
    values.device = device


def run_update(values, error, output, covariance, pearson, full_mult=None):
    values.current_batch_pearson = pearson
    MVX.update_running_averages(error, output, torch.zeros_like(error), values, [0],
                                full_mult or error.shape[0], covariance)


def printed(capsys):
    return capsys.readouterr().out.splitlines()


# Running averages


def test_initial_phase_takes_cumulative_means_then_moving_averages_take_over(tracker):
    GMV.mc.set_initial_correlation_batches(3)
    for name in ("best_score", "previous_best_score", "best_pearson_correlation"):
        getattr(tracker, name).copy_(torch.tensor([0.7, float("nan"), -2.0]))
    figures = [1.0, 2.0, 6.0]  # cumulative means 1, 1.5, 3: exact in binary
    for k, f in enumerate(figures):
        output = torch.full((4, 3), f, dtype=torch.float64)
        run_update(tracker, torch.zeros(4, 3, dtype=torch.float64), output,
                   torch.full((3,), 2 * f, dtype=torch.float64), torch.full((3,), -f / 8, dtype=torch.float64))
        assert tracker.initialized.item() == k + 1
    mean = sum(figures) / 3
    exact(tracker.prev_dendrite_candidate_average, torch.full((3,), mean, dtype=torch.float64))
    exact(tracker.prev_dendrite_candidate_correlation, torch.full((3,), 2 * mean, dtype=torch.float64))
    exact(tracker.prev_dendrite_candidate_pearson, torch.full((3,), -mean / 8, dtype=torch.float64))
    for name in ("best_score", "previous_best_score", "best_pearson_correlation"):
        exact(getattr(tracker, name), torch.tensor([0.0, float("nan"), -0.0], dtype=torch.float64), equal_nan=True)
    assert tracker.running_scalar.item() == 1.0

    # Moving-average phase: the new figure weighs 1 - 0.99 evaluated in double precision.
    before = {name: getattr(tracker, name).clone() for name in
              ("prev_dendrite_candidate_average", "prev_dendrite_candidate_correlation",
               "prev_dendrite_candidate_pearson")}
    tracker.best_score.fill_(0.25)
    new = torch.tensor([100.0, 37.0, -3.0], dtype=torch.float64)
    run_update(tracker, torch.zeros(2, 3, dtype=torch.float64), new.expand(2, 3), new * 2, new * 4)
    for name, figure in (("prev_dendrite_candidate_average", new), ("prev_dendrite_candidate_correlation", new * 2),
                         ("prev_dendrite_candidate_pearson", new * 4)):
        expected = before[name] * 0.99 + figure * CANDIDATE_WEIGHT
        exact(getattr(tracker, name), expected)
        assert not torch.equal(expected, before[name] * 0.99 + figure * 0.01)
    assert tracker.initialized.item() == 3
    assert tracker.best_score.tolist() == [0.25] * 3


def test_error_average_uses_the_literal_weight_on_every_call(tracker):
    GMV.mc.set_initial_correlation_batches(0)
    old = torch.tensor([3.0, -1.0, 0.5], dtype=torch.float64)
    tracker.normal_pass_average_d.copy_(old)
    error = torch.tensor([[7e5, 1e5, 3e5], [3e5, 5e5, -9e5]], dtype=torch.float64)
    expected = old * 0.99 + error.sum(0) * 0.01 / 5
    assert not torch.equal(expected, old * 0.99 + error.sum(0) * CANDIDATE_WEIGHT / 5)
    for _ in range(2):  # in both phases
        run_update(tracker, error, error, torch.zeros(3, dtype=torch.float64), torch.zeros(3, dtype=torch.float64),
                   full_mult=5)
        exact(tracker.normal_pass_average_d, expected)
        expected = expected * 0.99 + error.sum(0) * 0.01 / 5
        GMV.mc.set_initial_correlation_batches(5)


@pytest.mark.parametrize("setting, count", [(0, 0), (4, 4), (4, 9)])
def test_no_initial_update_once_the_count_reaches_the_setting(tracker, setting, count):
    GMV.mc.set_initial_correlation_batches(setting)
    tracker.initialized.fill_(count)
    tracker.best_score.fill_(0.5)
    run_update(tracker, torch.ones(2, 3, dtype=torch.float64), torch.ones(2, 3, dtype=torch.float64),
               torch.ones(3, dtype=torch.float64), torch.ones(3, dtype=torch.float64))
    assert tracker.initialized.item() == count
    assert tracker.running_scalar.item() == 0.0
    assert tracker.best_score.tolist() == [0.5] * 3


def test_moving_average_gives_scores_new_storage_and_the_average_keeps_its_own(tracker):
    GMV.mc.set_initial_correlation_batches(0)
    fields = ("prev_dendrite_candidate_average", "prev_dendrite_candidate_correlation",
              "prev_dendrite_candidate_pearson")
    objects = [getattr(tracker, name) for name in fields]
    views = [getattr(tracker, name)[:] for name in fields]
    run_update(tracker, torch.ones(2, 3, dtype=torch.float64), torch.ones(2, 3, dtype=torch.float64),
               torch.ones(3, dtype=torch.float64), torch.ones(3, dtype=torch.float64))
    assert all(getattr(tracker, name) is obj for name, obj in zip(fields, objects))
    assert views[0].tolist() == [CANDIDATE_WEIGHT] * 3
    assert views[1].tolist() == [0.0] * 3 and views[2].tolist() == [0.0] * 3
    assert tracker.prev_dendrite_candidate_correlation.tolist() == [CANDIDATE_WEIGHT] * 3
    assert not any(getattr(tracker, name).requires_grad for name in fields)


@pytest.mark.parametrize("live", [False, True])
def test_live_learning_copies_the_error_average(tracker, live):
    GMV.mc.set_learn_dendrites_live(live)
    tracker.parents_average_d_vector.fill_(9.0)
    error = torch.tensor([[1.0, 2.0, 3.0]], dtype=torch.float64)
    with torch.enable_grad():
        run_update(tracker, error.requires_grad_(), error.detach(), torch.zeros(3, dtype=torch.float64),
                   torch.zeros(3, dtype=torch.float64))
    expected = tracker.normal_pass_average_d if live else torch.full((3,), 9.0, dtype=torch.float64)
    exact(tracker.parents_average_d_vector, expected)
    assert tracker.parents_average_d_vector.data_ptr() != tracker.normal_pass_average_d.data_ptr()
    assert not tracker.parents_average_d_vector.requires_grad
    assert not tracker.normal_pass_average_d.requires_grad


@pytest.mark.parametrize("verbose", [False, True])
def test_dpp_verbose_lines(tracker, capsys, verbose):
    GMV.mc.set_dpp_verbose(verbose)
    run_update(tracker, torch.ones(8, 3, dtype=torch.float64), torch.ones(8, 3, dtype=torch.float64),
               torch.ones(3, dtype=torch.float64), torch.ones(3, dtype=torch.float64))
    expected = ["no error with", "torch.Size([8, 3])", "1", "[0]", "8"] if verbose else []
    assert printed(capsys) == expected


def test_error_average_failure_prints_halts_and_ends_with_failure(tracker, capsys, halts):
    error = torch.ones(8, 4, dtype=torch.float64)  # four neurons for a tracker of three
    with pytest.raises(SystemExit) as ended:
        run_update(tracker, error, error, torch.ones(4, dtype=torch.float64), torch.ones(4, dtype=torch.float64))
    assert ended.value.code == 1
    assert len(halts) == 1
    assert printed(capsys) == ["shape '[3]' is invalid for input of size 4", "Error with type shape in layer",
                               "torch.Size([8, 4])", "1", "[0]", "8"]
    assert tracker.initialized.item() == 0
    assert tracker.prev_dendrite_candidate_average.tolist() == [0.0] * 3
    assert tracker.normal_pass_average_d.tolist() == [0.0] * 3


def test_interrupt_in_the_error_average_passes_through(tracker, monkeypatch, halts):
    def interrupted():
        raise KeyboardInterrupt

    GMV.mc.set_dpp_verbose(True)
    monkeypatch.setattr(GMV.mc, "get_dpp_verbose", interrupted)
    with pytest.raises(KeyboardInterrupt):
        run_update(tracker, torch.ones(2, 3, dtype=torch.float64), torch.ones(2, 3, dtype=torch.float64),
                   torch.ones(3, dtype=torch.float64), torch.ones(3, dtype=torch.float64))
    assert halts == []


# Candidate loss and its backward pass


@pytest.mark.parametrize("cov, expected", [(0.3, -4.0), (-0.3, 4.0), (0.0, 0.0)])
def test_covariance_loss_sign_and_value(cov, expected):
    loss = MVX.covariance_loss(torch.tensor(cov), torch.tensor(3.0), torch.tensor(1.0), torch.tensor(2.0))
    assert loss.item() == expected


def test_covariance_loss_broadcasts_a_per_neuron_sign_over_the_batch():
    cov = torch.tensor([0.5, -2.0, 0.0]).view(1, -1)
    error, centre, output = torch.randn(4, 3), torch.randn(3).view(1, -1), torch.randn(4, 3, requires_grad=True)
    loss = MVX.covariance_loss(cov, error, centre, output)
    assert_close(loss, -output * torch.sign(cov) * (error - centre))
    assert loss.shape == (4, 3) and loss.requires_grad


def candidate_output(seed=0, batch=6, channels=3):
    torch.manual_seed(seed)
    layer = nn.Linear(2, channels).double()
    x = torch.randn(batch, 2, dtype=torch.float64)
    return layer, torch.sigmoid(layer(x))


def test_running_mode_loss_and_record(tracker):
    layer, output = candidate_output()
    error = torch.randn(6, 3, dtype=torch.float64)
    tracker.prev_dendrite_candidate_correlation.copy_(torch.tensor([0.3, -0.2, 0.0]))
    tracker.parents_average_d_vector.copy_(torch.tensor([0.1, 0.2, 0.3]))
    queue_pair(tracker, output, error)

    loss, update_data = MVX.get_cc_loss(tracker)

    element = -output * torch.tensor([1.0, -1.0, 0.0], dtype=torch.float64) * (
        error - torch.tensor([0.1, 0.2, 0.3], dtype=torch.float64))
    assert loss.dim() == 0 and loss.requires_grad
    assert_close(loss, element.sum())
    assert len(update_data) == 7
    new_error, output_copy, element_loss, values, math_tuple, full_mult, view_tuple = update_data
    assert_close(element_loss, element.detach())
    assert_close(loss, element_loss.sum())
    assert values is tracker and math_tuple == [0] and full_mult == 6 and view_tuple == [1, -1]
    for copy, original in ((new_error, error), (output_copy, output)):
        assert_close(copy, original.detach())
        assert not copy.requires_grad and copy.data_ptr() != original.data_ptr()
    # The record is independent of the queue, and the queue is left as it was.
    error.add_(1.0)
    assert_close(new_error, error - 1.0)
    assert tracker.current_parent_d[0] == [error] and tracker.dendrite_outs[0][0] is output
    loss_again, _ = MVX.get_cc_loss(tracker)
    assert_close(loss_again, loss + (-output * torch.tensor([1.0, -1.0, 0.0], dtype=torch.float64)).sum())


def test_batch_mode_loss_uses_only_the_sign_of_the_batch_covariance(tracker):
    GMV.mc.set_running_average_vx(False)
    layer, output = candidate_output(seed=3)
    error = torch.randn(6, 3, dtype=torch.float64) + output.detach() * torch.tensor([4.0, -4.0, 0.0])
    queue_pair(tracker, output, error)
    tracker.prev_dendrite_candidate_correlation.fill_(-5.0)  # not consulted in this mode

    loss, update_data = MVX.get_cc_loss(tracker)

    out = output.detach()
    covariance = ((out - out.mean(0)) * (error - error.mean(0))).mean(0)
    expected = -output * torch.sign(covariance) * (error - error.mean(0))
    assert_close(update_data[2], expected.detach())
    assert_close(loss, expected.sum())
    assert tracker.current_batch_pearson.shape == (3,)


def reference_gradient(layer, output_fn, pairs, tracker_centre, signs):
    layer.zero_grad()
    total = 0
    for output, error in pairs:
        total = total + (-output_fn(output) * signs * (error - tracker_centre)).sum()
    total.backward()
    return [p.grad.clone() for p in layer.parameters()]


def test_loss_step_trains_the_candidate_and_updates_statistics(tracker, monkeypatch):
    # Moving averages from the start: the stored correlation's sign holds over both pairs.
    GMV.mc.set_initial_correlation_batches(0)
    torch.manual_seed(1)
    layer = nn.Linear(2, 3).double()
    inputs = [torch.randn(5, 2, dtype=torch.float64) for _ in range(2)]
    errors = [torch.randn(5, 3, dtype=torch.float64) for _ in range(2)]
    signs = torch.tensor([1.0, -1.0, 1.0], dtype=torch.float64)
    tracker.prev_dendrite_candidate_correlation.copy_(signs)

    # Reference: the summed gradients of both pairs' losses.
    expected = reference_gradient(layer, lambda x: torch.sigmoid(layer(x)), zip(inputs, errors), 0.0, signs)
    layer.zero_grad()

    seen = []
    original = MVX.update_running_averages

    def recording(*args):
        seen.append((torch.is_grad_enabled(), args))
        return original(*args)

    monkeypatch.setattr(MVX, "update_running_averages", recording)
    outputs = []
    for x, error in zip(inputs, errors):
        outputs.append(torch.sigmoid(layer(x)))
        queue_pair(tracker, outputs[-1], error)
    assert MVX.apply_vx_grads(dendrite_module(tracker)) is None

    for parameter, grad in zip(layer.parameters(), expected):
        assert_close(parameter.grad, grad)
    assert tracker.dendrite_outs[0] == [] and tracker.current_parent_d[0] == []
    assert [grad_on for grad_on, _ in seen] == [False, False]
    new_error, output_copy, element_loss, values, math_tuple, full_mult, covariance = seen[0][1]
    assert element_loss.shape == (5, 3) and not element_loss.requires_grad
    assert values is tracker and math_tuple == [0] and full_mult == 5 and covariance.shape == (3,)
    assert_close(tracker.prev_dendrite_candidate_average,
                 outputs[0].detach().mean(0) * CANDIDATE_WEIGHT * 0.99 + outputs[1].detach().mean(0) * CANDIDATE_WEIGHT)
    assert (tracker.prev_dendrite_candidate_correlation.sign() == signs).all()
    with pytest.raises(RuntimeError):
        outputs[0].sum().backward()  # the graph was released by the loss step


def test_missing_output_reports_halts_then_fails_on_indexing(tracker, capsys, halts):
    tracker.current_parent_d[0].append(torch.ones(2, 3, dtype=torch.float64))
    tracker.device = 0
    with pytest.raises(IndexError):
        MVX.calculate_and_backwards_dendrite_loss(tracker)
    assert printed(capsys) == ["Dendrite does not have output Value for layer layer",
                               "This can be caused by your model being in eval mode when you call loss.backwards()"]
    assert len(halts) == 1
    assert len(tracker.current_parent_d[0]) == 1 and tracker.initialized.item() == 0


def test_check_dendrite_outs_is_silent_with_an_output(tracker, capsys, halts):
    tracker.dendrite_outs[0].append(torch.ones(1))
    assert MVX.check_dendrite_outs(tracker, 0) is None
    assert printed(capsys) == [] and halts == []


# Per-device queues


@pytest.mark.parametrize("extra_verbose", [False, True])
def test_backward_hook_outside_mode_p_pushes_nothing(tracker, capsys, extra_verbose):
    GMV.mc.set_extra_verbose(extra_verbose)
    grad = torch.ones(2, 3)
    assert MVX.filter_backward_vx(grad, [tracker]) is None
    assert tracker.current_parent_d[0] == [] and not hasattr(tracker, "device")
    assert printed(capsys) == (["layer completing backward"] if extra_verbose else [])


def test_backward_hook_pushes_a_detached_error_for_every_candidate(capsys):
    GMV.mvn_tracker.member_vars["mode"] = "p"
    GMV.mc.set_global_candidates(3)
    trackers = [make_tracker(name=f"c{i}") for i in range(3)]
    grad = torch.randn(2, 3, requires_grad=True) * 1.0
    MVX.filter_backward_vx(grad, trackers)
    for values in trackers:
        (error,) = values.current_parent_d[0]
        assert error is not grad and error.data_ptr() == grad.data_ptr() and not error.requires_grad
        assert values.device == 0
    assert len({id(values.current_parent_d[0][0]) for values in trackers}) == 3
    assert printed(capsys) == []


def test_backward_hook_leak_warning_and_verbose_lines(capsys):
    GMV.mvn_tracker.member_vars["mode"] = "p"
    GMV.mc.set_extra_verbose(True)
    values = make_tracker()
    values.dendrite_outs[0].extend([torch.ones(1)] * 2)
    values.current_parent_d[0].append(torch.ones(1))
    MVX.filter_backward_vx(torch.ones(2, 3), [values])
    assert printed(capsys) == [
        "layer called backward but didn't clear the previous error.",
        "This can cause a memory leak.",
        "If it is, make sure you are calling optimizer.step() and zero_grad() each iteration.",
        "You may need to reduce the total batches in gradient accumulation if this is intentional.",
        "",
        "Dendrite outs and neuron errors are currently stacked (2/1) times",
        "layer appending parent d and setting device",
        "layer completing backward",
    ]
    assert len(values.current_parent_d[0]) == 2


def test_without_learn_mode_nothing_is_queued_and_the_step_skips(capsys):
    GMV.mvn_tracker.member_vars["mode"] = "p"
    GMV.mc.set_dendrite_learn_mode(False)
    values = make_tracker()
    MVX.filter_backward_vx(torch.ones(2, 3), [values])
    assert values.current_parent_d[0] == [] and not hasattr(values, "device")
    MVX.apply_vx_grads(dendrite_module(values))
    GMV.mc.set_extra_verbose(True)
    MVX.apply_vx_grads(dendrite_module(values))
    assert printed(capsys) == ["skipping vx batch for layer", "calling apply vx grads for layer",
                               "skipping vx batch for layer"]


def recording_loss_step(monkeypatch, fail_at=None):
    """Installs a loss step that records the pair it sees; returns the record."""
    seen = []

    def loss_step(values):
        if len(seen) == fail_at:
            raise ValueError("loss step failed")
        seen.append((values.dendrite_outs[values.device][0], values.current_parent_d[values.device][0]))

    monkeypatch.setattr(MVX, "dendrite_loss_fn", loss_step)
    return seen


def test_step_drains_pairs_oldest_first_and_leaves_extra_outputs(tracker, monkeypatch, capsys):
    seen = recording_loss_step(monkeypatch)
    outputs = [torch.full((1,), float(k)) for k in range(3)]
    errors = [torch.full((1,), -float(k)) for k in range(2)]
    tracker.dendrite_outs[0].extend(outputs)
    tracker.current_parent_d[0].extend(errors)
    tracker.device = 0
    GMV.mc.set_extra_verbose(True)
    MVX.apply_vx_grads(dendrite_module(tracker))
    assert [(o.item(), e.item()) for o, e in seen] == [(0.0, -0.0), (1.0, -1.0)]
    assert tracker.dendrite_outs[0] == [outputs[2]] and tracker.current_parent_d[0] == []
    assert printed(capsys) == [
        "calling apply vx grads for layer", "with 2/3 tensors",
        "layer applied grads and clearing first tensor", "with 2 tensors",
        "layer applied grads and clearing first tensor", "with 1 tensors",
    ]


def test_a_failing_loss_step_leaves_the_unconsumed_pairs(tracker, monkeypatch):
    seen = recording_loss_step(monkeypatch, fail_at=1)
    for k in range(3):
        queue_pair(tracker, torch.full((1,), float(k)), torch.full((1,), float(k)))
    with pytest.raises(ValueError, match="loss step failed"):
        MVX.apply_vx_grads(dendrite_module(tracker))
    assert len(seen) == 1
    assert [o.item() for o in tracker.dendrite_outs[0]] == [1.0, 2.0]
    assert [e.item() for e in tracker.current_parent_d[0]] == [1.0, 2.0]


def test_a_falsy_loss_hook_is_still_used(tracker, monkeypatch):
    class Falsy:
        calls = 0

        def __bool__(self):
            return False

        def __call__(self, values):
            Falsy.calls += 1

    monkeypatch.setattr(MVX, "dendrite_loss_fn", Falsy())
    queue_pair(tracker, torch.ones(1), torch.ones(1))
    MVX.apply_vx_grads(dendrite_module(tracker))
    assert Falsy.calls == 1 and tracker.dendrite_outs[0] == []


def test_every_candidate_is_trained_and_drained(capsys):
    GMV.mc.set_global_candidates(3)
    torch.manual_seed(2)
    layers = [nn.Linear(2, 3).double() for _ in range(3)]
    trackers = [make_tracker(name=f"c{i}") for i in range(4)]
    x = torch.randn(5, 2, dtype=torch.float64)
    error = torch.randn(5, 3, dtype=torch.float64)
    signs = torch.tensor([1.0, 1.0, -1.0], dtype=torch.float64)
    expected = [reference_gradient(layer, lambda v, layer=layer: torch.sigmoid(layer(v)), [(x, error)], 0.0, signs)
                for layer in layers]
    for layer, values in zip(layers, trackers):
        layer.zero_grad()
        values.prev_dendrite_candidate_correlation.copy_(signs)
    for i in (0, 2):
        queue_pair(trackers[i], torch.sigmoid(layers[i](x)), error)
    trackers[1].dendrite_outs[0].append(torch.sigmoid(layers[1](x)))  # no error yet: no device
    queue_pair(trackers[3], torch.ones(5, 3, dtype=torch.float64), error)  # beyond the candidate count

    MVX.apply_vx_grads(dendrite_module(*trackers))

    assert printed(capsys) == ["skipping vx batch for c1"]
    for i in (0, 2):
        for parameter, grad in zip(layers[i].parameters(), expected[i]):
            assert_close(parameter.grad, grad)
        assert trackers[i].dendrite_outs[0] == [] and trackers[i].current_parent_d[0] == []
    assert all(parameter.grad is None for parameter in layers[1].parameters())
    assert len(trackers[1].dendrite_outs[0]) == 1 and len(trackers[3].dendrite_outs[0]) == 1


@pytest.mark.parametrize("errors, outputs, errors_left, outputs_left, trace", [
    (0, 0, 0, 0, ""),
    (0, 2, 0, 2, ""),
    (2, 2, 0, 0, "1122"),
    (1, 3, 0, 1, "122"),
    (3, 1, 3, 1, ""),
])
def test_zero_grad_prunes_by_queue_lengths(tracker, capsys, errors, outputs, errors_left, outputs_left, trace):
    GMV.mc.set_verbose(True)
    GMV.mc.set_extra_verbose(True)
    output_queue = tracker.dendrite_outs[0]
    output_queue.extend(torch.full((1,), float(k)) for k in range(outputs))
    tracker.current_parent_d[0].extend(torch.ones(1) for _ in range(errors))
    kept = output_queue[-outputs_left:] if outputs_left else []
    tracker.device = 0
    assert MVX.apply_vx_zero(dendrite_module(tracker)) is None
    assert tracker.dendrite_outs[0] is output_queue
    assert len(output_queue) == outputs_left and all(a is b for a, b in zip(output_queue, kept))
    assert len(tracker.current_parent_d[0]) == errors_left
    retaining = ["layer retaining::dendrite_outs"] if 0 < errors < outputs else []
    assert printed(capsys) == ["clearing out values in zero_grad", *retaining, "layer cleared:: " + trace,
                               f"dendrite_outs and current_parent_d lenghts are now: {outputs_left}/{errors_left}"]


def test_zero_grad_prunes_every_candidate_and_skips_trackers_without_device(capsys):
    GMV.mc.set_global_candidates(3)
    trackers = [make_tracker(name=f"c{i}") for i in range(3)]
    for i in (0, 2):
        queue_pair(trackers[i], torch.ones(1), torch.ones(1))
    trackers[1].dendrite_outs[0].append(torch.ones(1))
    MVX.apply_vx_zero(dendrite_module(*trackers))
    assert [len(values.dendrite_outs[0]) for values in trackers] == [0, 1, 0]
    assert [len(values.current_parent_d[0]) for values in trackers] == [0, 0, 0]
    assert printed(capsys) == []


# Best scores


def scored_tracker(best, previous, correlation, pearson=(0.0, 0.0, 0.0), initialized=5):
    values = make_tracker()
    for name, numbers in (("best_score", best), ("previous_best_score", previous),
                          ("prev_dendrite_candidate_correlation", correlation),
                          ("prev_dendrite_candidate_pearson", pearson)):
        getattr(values, name).copy_(torch.tensor(numbers, dtype=torch.float64))
    values.initialized.fill_(initialized)
    return values


def test_new_best_takes_magnitudes_and_prefers_the_stored_best_on_ties():
    values = scored_tracker([0.2, 0.5, 0.3], [0.0] * 3, [-0.4, 0.5, 0.1])
    result = MVX.new_best(values)
    assert type(result) is tuple
    assert result[0].tolist() == [0.4, 0.5, 0.3]
    assert result[1].tolist() == [1, 0, 0] and result[1].dtype == torch.int64
    assert values.best_score.tolist() == [0.2, 0.5, 0.3]


def test_accepted_improvement_updates_marks_counts_and_bests(capsys):
    GMV.mc.set_verbose(True)
    values = scored_tracker([0.5, 0.2, 0.1], [0.5, 0.2, 0.1], [0.56, -0.45, 0.1], pearson=[0.3, -0.9, 0.2],
                            initialized=7)
    values.best_pearson_correlation.copy_(torch.tensor([0.5, 0.5, 0.5]))
    assert MVX.check_new_best_score(values) is None
    assert values.best_score_improved_this_epoch.tolist() == [1.0]
    assert values.indexes_of_best.tolist() == [1.0, 1.0, 0.0]
    assert values.nodes_best_improved_this_epoch.tolist() == [1.0, 1.0, 0.0]
    assert values.nodes_improved_any.tolist() == [1.0, 1.0, 0.0]
    assert_close(values.previous_best_score, torch.tensor([0.56, 0.45, 0.1], dtype=torch.float64))
    assert_close(values.best_pearson_correlation, torch.tensor([0.5, 0.9, 0.5], dtype=torch.float64))
    # The largest change (neuron 1), not the first neuron that rose.
    assert printed(capsys) == [f"Score from {0.2:.16f} to {0.45:.16f} for layer with initialized 7"]

    # A second acceptance in the same epoch: no message, counts go on.
    values.prev_dendrite_candidate_correlation.copy_(torch.tensor([0.7, 0.0, 0.0]))
    MVX.check_new_best_score(values)
    assert printed(capsys) == []
    assert values.nodes_best_improved_this_epoch.tolist() == [2.0, 1.0, 0.0]
    assert values.indexes_of_best.tolist() == [1.0, 0.0, 0.0]


@pytest.mark.parametrize("previous, correlation", [
    ([0.5, 0.5, 0.5], [0.55, 0.0, 0.0]),  # misses the relative margin
    ([0.0, 0.5, 0.0], [0.00005, 0.52, 0.0]),  # one neuron per margin, none passing both
])
def test_rises_that_miss_a_margin_are_not_accepted(capsys, previous, correlation):
    GMV.mc.set_verbose(True)
    values = scored_tracker(previous, previous, correlation, pearson=[0.9, 0.9, 0.9])
    MVX.check_new_best_score(values)
    rose = [float(abs(c) > p) for c, p in zip(correlation, previous)]
    assert_close(values.best_score, torch.tensor([max(abs(c), p) for c, p in zip(correlation, previous)],
                                                 dtype=torch.float64))
    assert values.nodes_improved_any.tolist() == rose
    assert values.previous_best_score.tolist() == previous
    for name in ("indexes_of_best", "nodes_best_improved_this_epoch", "best_pearson_correlation",
                 "best_score_improved_this_epoch"):
        assert not getattr(values, name).any()
    assert printed(capsys) == []


def test_negative_covariance_counts_by_magnitude():
    values = scored_tracker([0.3, 0.0, 0.0], [0.3, 0.0, 0.0], [-0.4, 0.0, 0.0])
    MVX.check_new_best_score(values)
    assert values.best_score_improved_this_epoch.item() == 1
    assert values.previous_best_score.tolist()[0] == pytest.approx(0.4)


def test_a_candidate_without_batches_is_accepted_without_a_rise(capsys):
    GMV.mc.set_verbose(True)
    values = scored_tracker([0.5, 0.5, 0.5], [0.25, 0.5, 0.5], [0.1, 0.1, 0.1], pearson=[-0.7, 0.0, 0.0],
                            initialized=0)
    MVX.check_new_best_score(values)
    assert values.best_score_improved_this_epoch.item() == 1
    assert values.indexes_of_best.tolist() == [0.0] * 3
    assert values.nodes_best_improved_this_epoch.tolist() == [0.0] * 3
    assert values.nodes_improved_any.tolist() == [0.0] * 3
    assert values.previous_best_score.tolist() == [0.5] * 3
    assert_close(values.best_pearson_correlation, torch.tensor([0.7, 0.0, 0.0], dtype=torch.float64))
    assert printed(capsys) == [f"Score from {0.25:.16f} to {0.5:.16f} for layer with initialized 0"]


def test_margins_are_read_at_every_test():
    values = scored_tracker([0.5] * 3, [0.5] * 3, [0.55, 0.0, 0.0])
    GMV.mc.set_mvn_improvement_threshold(0.05)
    MVX.check_new_best_score(values)
    assert values.best_score_improved_this_epoch.item() == 1


def test_margin_test_answers_with_a_device_scalar():
    result = MVX.dendrite_score_beats_current_best(torch.tensor([0.56, 0.0]), torch.tensor([0.5, 0.0]))
    assert isinstance(result, torch.Tensor) and result.dim() == 0 and result.dtype == torch.bool and bool(result)
    assert not MVX.dendrite_score_beats_current_best(torch.tensor([0.55]), torch.tensor([0.5]))


def failing_once(monkeypatch, error):
    real = GMV.mc.get_mvn_improvement_threshold
    calls = []

    def getter():
        calls.append(None)
        if len(calls) == 1:
            raise error
        return real()

    monkeypatch.setattr(GMV.mc, "get_mvn_improvement_threshold", getter)
    return calls


class DeviceError(RuntimeError):
    pass


@pytest.mark.parametrize("error", [RuntimeError("CUDA error: unspecified LAUNCH failure"),
                                   DeviceError("the watchdog Timeout expired")])
@pytest.mark.parametrize("new, answer", [(0.56, True), (0.55, False)])
def test_margin_test_falls_back_to_the_cpu_after_a_device_failure(monkeypatch, capsys, error, new, answer):
    calls = failing_once(monkeypatch, error)
    result = MVX.dendrite_score_beats_current_best(torch.tensor([new]), torch.tensor([0.5]))
    assert result is answer
    assert len(calls) == 2
    assert printed(capsys) == ["Warning: GPU timeout detected in dendrite_score_beats_current_best, "
                               "falling back to CPU-synchronized check"]


@pytest.mark.parametrize("error", [RuntimeError("device-side assert"), ValueError("timeout")])
def test_other_margin_test_errors_propagate(monkeypatch, capsys, error):
    failing_once(monkeypatch, error)
    with pytest.raises(type(error)) as raised:
        MVX.dendrite_score_beats_current_best(torch.tensor([0.6]), torch.tensor([0.5]))
    assert raised.value is error
    assert printed(capsys) == []


# Training through the host


class Problem(nn.Module):
    def __init__(self):
        super().__init__()
        self.layer = nn.Linear(4, 3)

    def forward(self, x):
        return self.layer(x)


TEACHER = torch.tensor([[1.5, -2.0, 0.5, 1.0], [-1.0, 0.5, 2.0, -0.5], [0.3, 1.2, -1.5, 2.5]])


def target(x):
    return torch.sigmoid(x @ TEACHER.T) - 0.5


def error_correlation(neuron, candidate_index):
    """Per-neuron Pearson correlation of a candidate's output with the neurons' error, on fresh data."""
    x = torch.randn(2048, 4, generator=torch.Generator().manual_seed(123))
    out = neuron.main_module(x).detach().requires_grad_()
    ((out - target(x)) ** 2).sum().backward()
    with torch.no_grad():
        candidate = torch.sigmoid(neuron.dendrite_module.candidate_module[candidate_index](x))
        centred_c, centred_e = candidate - candidate.mean(0), out.grad - out.grad.mean(0)
        return (centred_c * centred_e).mean(0) / (centred_c.std(0, correction=0) * centred_e.std(0, correction=0))


def live_tensor_count():
    gc.collect()
    return sum(1 for obj in gc.get_objects() if type(obj) in (torch.Tensor, nn.Parameter))


def test_candidates_learn_to_follow_the_error_and_queues_stay_empty(capsys):
    torch.manual_seed(0)
    GMV.mc.set_global_candidates(2)
    GMV.mc.set_initial_correlation_batches(10)
    model = MMV.initialize_mvn(Problem())
    neuron = model.layer
    with torch.no_grad():  # the neurons output nothing: their error is minus twice the teacher's output
        for parameter in neuron.main_module.parameters():
            parameter.zero_()
    GMV.mvn_tracker.switch_mode()
    dendrite_module = neuron.dendrite_module
    assert GMV.mvn_tracker.member_vars["mode"] == "p" and dendrite_module.mode == "p"
    trackers = list(dendrite_module.dendrite_values)
    optimizer = torch.optim.Adam(dendrite_module.candidate_module.parameters(), lr=0.02)
    before = [error_correlation(neuron, i).abs() for i in range(2)]

    counts = {}
    for batch in range(1000):
        GMV.mvn_tracker.apply_vx_zero()
        optimizer.zero_grad()
        x = torch.randn(32, 4)
        ((model(x) - target(x)) ** 2).sum().backward()
        GMV.mvn_tracker.apply_vx_grads()
        optimizer.step()
        for values in trackers:
            assert values.dendrite_outs[0] == [] and values.current_parent_d[0] == []
        if batch in (99, 999):
            counts[batch] = live_tensor_count()

    for i in range(2):
        after = error_correlation(neuron, i).abs()
        assert (after > 0.95).all() and after.mean() > before[i].mean() + 0.1, (before[i], after)
        assert trackers[i].initialized.item() == 10
        assert (trackers[i].prev_dendrite_candidate_pearson.abs() > 0.9).all()
    assert counts[999] <= counts[99]
    assert printed(capsys) == []  # no leak warning on any batch
