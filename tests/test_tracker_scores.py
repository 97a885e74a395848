"""Epoch-end hooks of tracker_tvx: score recording, improvement decisions, switch tests, reports."""

import importlib.util
import math
import os
import sys

import numpy as np
import pytest
import torch
from torch import nn

from morvane import globals_morvane as GMV
from morvane import modules_morvane as MMV
from tavrix import modules_tvx as MVX
from tavrix import tracker_tvx as TVX

NAN = float("nan")


def f32(x):
    """A Python float as it comes back from a float32 tensor."""
    return torch.tensor(x, dtype=torch.float32).item()


def wrap(*widths, candidates=2):
    """A chain of Linear layers wrapped by the host; returns its neuron modules."""
    GMV.mc.set_global_candidates(candidates)
    layers = [nn.Linear(i, o) for i, o in zip(widths, widths[1:])]
    MMV.convert_network(nn.Sequential(*layers))
    return GMV.mvn_tracker.neuron_module_vector


def set_field(layer, field, rows):
    """One row of per-neuron values per candidate."""
    for values, row in zip(layer.dendrite_module.dendrite_values, rows):
        getattr(values, field).copy_(torch.tensor(row, dtype=torch.float32))


@pytest.fixture
def mv():
    GMV.mvn_tracker.member_vars["mode"] = "p"
    return GMV.mvn_tracker.member_vars


# ---------------------------------------------------------------- score recording


@pytest.mark.parametrize(
    "rows, recorded",
    [
        ([[0.3, 0.0], [-0.3, 0.0]], 0.3),  # equal magnitudes: the later candidate's signed value
        ([[0.1, -0.5], [0.4, 0.5]], 0.5),  # equal magnitudes on two neurons: the later neuron
        ([[0.0, 0.0], [0.0, 0.0]], 0.0),  # all zero: recorded, no message
        ([[NAN, 0.2], [0.1, NAN]], 0.2),  # a NaN never wins; the others decide
        ([[NAN, -0.7], [NAN, NAN]], 0.7),
    ],
)
def test_add_scores_records_largest_magnitude_per_layer(mv, halts, capsys, rows, recorded):
    layer = wrap(3, 2)[0]
    set_field(layer, "prev_dendrite_candidate_pearson", rows)
    TVX.add_scores(GMV.mvn_tracker, "prev_dendrite_candidate_pearson", "current_scores")
    assert mv["current_scores"] == [[f32(recorded)]]
    assert halts == [] and capsys.readouterr().out == ""


def test_add_scores_without_any_value_reports_halts_and_goes_on(mv, halts, capsys):
    first, second = wrap(3, 2, 2)
    set_field(first, "best_pearson_correlation", [[NAN, NAN], [NAN, NAN]])
    set_field(second, "best_pearson_correlation", [[0.25, 0.0], [0.0, 0.0]])
    total = TVX.add_scores(GMV.mvn_tracker, "best_pearson_correlation", "best_scores")
    assert capsys.readouterr().out == "Didn't get any non zero scores or a score is nan or inf.\n"
    assert len(halts) == 1
    assert mv["best_scores"] == [[0.0], [0.25]]
    assert math.isnan(total)  # candidate 0 of the first layer is NaN throughout


def test_add_scores_total_divides_candidate_zero_mean_by_neurons(mv):
    first, second = wrap(3, 4, 2)
    set_field(first, "best_pearson_correlation", [[0.4, -0.4, 0.4, -0.4], [0.9, 0.9, 0.9, 0.9]])
    set_field(second, "best_pearson_correlation", [[0.2, -0.2], [0.9, 0.9]])
    total = TVX.add_scores(GMV.mvn_tracker, "best_pearson_correlation", "best_scores")
    reference = sum(
        layer.dendrite_module.dendrite_values[0].best_pearson_correlation.abs().mean().item() / layer.out_channels
        for layer in (first, second)
    )
    assert total == pytest.approx(0.2) and total == reference
    assert mv["best_scores"] == [[f32(0.9)], [f32(0.9)]]


def test_add_scores_without_layers_returns_int_zero():
    total = TVX.add_scores(GMV.mvn_tracker, "best_pearson_correlation", "best_scores")
    assert total == 0 and type(total) is int


@pytest.mark.parametrize("graphing", [False, True])
def test_update_vx_scores_in_mode_p_appends_best_then_current_each_epoch(mv, graphing):
    first, second = wrap(3, 2, 2)
    GMV.mc.set_graphing_current_scores(graphing)
    set_field(first, "best_pearson_correlation", [[0.5, 0.1], [0.2, 0.3]])
    set_field(second, "best_pearson_correlation", [[0.05, 0.1], [0.2, -0.6]])
    set_field(first, "prev_dendrite_candidate_pearson", [[0.3, 0.1], [0.2, -0.3]])
    set_field(second, "prev_dendrite_candidate_pearson", [[0.01, 0.0], [0.0, 0.02]])
    TVX.update_vx_scores(GMV.mvn_tracker)
    TVX.update_vx_scores(GMV.mvn_tracker)
    assert mv["best_scores"] == [[f32(0.5)] * 2, [f32(0.6)] * 2]
    assert mv["current_scores"] == ([[f32(0.3)] * 2, [f32(0.02)] * 2] if graphing else [[], []])
    assert mv["best_mean_scores"] == [] and mv["best_mean_score_improved_this_epoch"] == 0


def test_update_vx_scores_in_mode_n_records_no_scores(mv):
    wrap(3, 2)
    GMV.mc.set_graphing_current_scores(True)
    GMV.mc.set_doing_mean_best(1)
    mv["mode"] = "n"
    TVX.update_vx_scores(GMV.mvn_tracker)
    assert mv["best_scores"] == [[]] and mv["current_scores"] == [[]]
    assert mv["best_mean_scores"] == [] and mv["best_mean_score_improved_this_epoch"] == 0


@pytest.mark.parametrize("mode", ["n", "p"])
@pytest.mark.parametrize("length", [0, 3, 129, 130, 260])
def test_p_accuracies_replaced_cyclically_in_every_mode(mv, mode, length):
    wrap(3, 2)
    mv["mode"] = mode
    GMV.mvn_tracker.member_var_types["n_accuracies"] = [0.0] * length
    old = mv["p_accuracies"]
    TVX.update_vx_scores(GMV.mvn_tracker)
    new = mv["p_accuracies"]
    assert new is not old and type(new) is list and len(new) == length
    assert all(type(x) is int for x in new)
    assert all(new[k] == new[k % 129] for k in range(length))
    if length >= 129:
        assert len(set(new[:129])) > 1  # a table, not a constant fill


def test_update_vx_scores_reads_the_length_from_its_argument(mv):
    class Other:
        member_var_types = {"n_accuracies": [0.0] * 5}

    TVX.update_vx_scores(Other())
    assert len(mv["p_accuracies"]) == 5


# mean-best: one layer of one neuron, so the mean-best score is candidate 0's magnitude.
MEAN_BEST_CASES = {
    "first epoch after a switch": dict(
        epochs=5, switches=[4], before=[0.9], score=0.1, appended=f32(0.1), flag=1,
        line="got current best mean MVN 0.100000 compared to old 0.0"),
    "first epoch before any switch": dict(
        epochs=0, switches=[], before=[], score=0.3, appended=f32(0.3), flag=1,
        line="got current best mean MVN 0.300000 compared to old 0.0"),
    "better by both margins": dict(
        epochs=3, switches=[], before=[0.5], score=0.556, appended=f32(0.556), flag=1,
        line="Better current best mean MVN 0.556000 compared to old 0.500000"),
    "not better by the relative margin": dict(
        epochs=3, switches=[], before=[0.5], score=0.5555, appended=0.5, flag=0,
        line="Not Better current best mean MVN 0.555500 compared to old 0.500000"),
    "not better by the raw margin": dict(
        epochs=7, switches=[2], before=[0.0], score=0.00005, appended=0.0, flag=0,
        line="Not Better current best mean MVN 0.000050 compared to old 0.000000"),
    "no earlier score of the cycle": dict(
        epochs=7, switches=[2], before=[], score=0.2, appended=f32(0.2), flag=1,
        line="got current best mean MVN 0.200000 compared to old 0.0"),
    "NaN later in a cycle": dict(
        epochs=7, switches=[2], before=[0.4], score=NAN, appended=0.4, flag=0,
        first="Didn't get any non zero scores or a score is nan or inf.",
        line="Not Better current best mean MVN nan compared to old 0.400000"),
}


@pytest.mark.parametrize("verbose", [False, True])
@pytest.mark.parametrize("case", MEAN_BEST_CASES.values(), ids=MEAN_BEST_CASES.keys())
def test_mean_best_score_and_flag(mv, capsys, case, verbose):
    (layer,) = wrap(2, 1, candidates=1)
    GMV.mc.set_doing_mean_best(1)
    GMV.mc.set_verbose(verbose)
    set_field(layer, "best_pearson_correlation", [[case["score"]]])
    mv.update(num_epochs_run=case["epochs"], switch_epochs=case["switches"], best_mean_scores=list(case["before"]),
              best_mean_score_improved_this_epoch=7)
    TVX.add_best_scores(GMV.mvn_tracker)
    appended = mv["best_mean_scores"][-1]
    assert mv["best_mean_scores"][:-1] == case["before"]
    assert appended == case["appended"] or (math.isnan(appended) and math.isnan(case["appended"]))
    assert mv["best_mean_score_improved_this_epoch"] == case["flag"]
    lines = [case["first"]] if "first" in case else []
    assert capsys.readouterr().out.splitlines() == lines + ([case["line"]] if verbose else [])


def test_mean_best_is_a_mean_over_layers(mv):
    first, second = wrap(3, 4, 2, candidates=1)
    GMV.mc.set_doing_mean_best(1)
    set_field(first, "best_pearson_correlation", [[0.4, -0.4, 0.4, -0.4]])
    set_field(second, "best_pearson_correlation", [[0.2, -0.2]])
    TVX.add_best_scores(GMV.mvn_tracker)
    assert mv["best_mean_scores"] == [pytest.approx(0.1)]


def test_mean_best_off_or_without_layers_writes_nothing(mv):
    TVX.add_best_scores(GMV.mvn_tracker)
    GMV.mc.set_doing_mean_best(1)
    TVX.add_best_scores(GMV.mvn_tracker)
    assert mv["best_mean_scores"] == [] and mv["best_mean_score_improved_this_epoch"] == 0


# -------------------------------------------------------------- debugging reports


def test_add_current_weights_keeps_a_growing_history_of_candidate_zero(mv):
    first, second = wrap(3, 2, 2)
    first.debug_mvn_weights = True
    candidate = first.dendrite_module.candidate_module[0]
    snapshots = []
    for step in range(3):
        with torch.no_grad():
            candidate.weight.add_(1.0)
        snapshots.append(torch.cat([candidate.weight, candidate.bias[:, None]], dim=1).detach().numpy().copy())
        TVX.add_current_weights(GMV.mvn_tracker)
        history = mv["watch_weights"]
        assert isinstance(history, np.ndarray) and history.shape == (2, 4, step + 1)
    np.testing.assert_array_equal(history, np.stack(snapshots, axis=2))


def test_add_current_weights_two_flagged_modules_in_order(mv):
    first, second = wrap(3, 3, 3)
    first.debug_mvn_weights = second.debug_mvn_weights = True
    TVX.add_current_weights(GMV.mvn_tracker)
    history = mv["watch_weights"]
    assert history.shape == (3, 4, 2)
    for k, layer in enumerate((first, second)):
        np.testing.assert_array_equal(history[:, :3, k], layer.dendrite_module.candidate_module[0].weight.detach())


@pytest.mark.parametrize("mode, flagged", [("n", True), ("p", False)])
def test_add_current_weights_leaves_history_alone(mv, mode, flagged):
    (layer,) = wrap(3, 2)
    layer.debug_mvn_weights = flagged
    mv["mode"] = mode
    history = mv["watch_weights"]
    TVX.add_current_weights(GMV.mvn_tracker)
    assert mv["watch_weights"] is history and history == []


def test_report_optimizer_model_membership(capsys):
    model = nn.Sequential(nn.Linear(2, 3), nn.Linear(3, 1))
    model.shared = model[0]  # listed once by named_parameters
    optimizer = torch.optim.SGD([model[0].weight, model[1].bias], lr=0.1)
    optimizer.param_groups.append({"lr": 0.1})  # a group without params adds nothing
    TVX.report_optimizer_model_membership(optimizer, model)
    assert capsys.readouterr().out.splitlines() == [
        "0.weight: IN", "0.bias: NOT IN", "1.weight: NOT IN", "1.bias: IN"]


def test_find_param_name_by_id():
    model = nn.Sequential(nn.Linear(2, 3), nn.Sequential(nn.Linear(3, 1)))
    assert TVX.find_param_name_by_id(model, id(model[1][0].weight)) == ".1.0.weight"
    assert TVX.find_param_name_by_id(model=model, param_id=id(model[0].bias)) == ".0.bias"
    assert TVX.find_param_name_by_id(model, id(torch.zeros(1))) is None


# ----------------------------------------------------------- improvement decision


@pytest.fixture
def engine(monkeypatch):
    """Stands in for the engine's best-score update: marks the candidates listed in `improve`."""

    class Engine:
        calls = []
        improve = {}  # (layer, candidate) -> per-neuron improvement counts

        def check_new_best_score(self, values):
            self.calls.append(values)
            for (layer, m), counts in self.improve.items():
                if GMV.mvn_tracker.neuron_module_vector[layer].dendrite_module.dendrite_values[m] is values:
                    values.best_score_improved_this_epoch[0] = 1
                    values.nodes_improved_any += torch.tensor(counts, dtype=torch.float32)
                    values.nodes_best_improved_this_epoch += torch.tensor(counts, dtype=torch.float32)

    fake = Engine()
    monkeypatch.setattr(MVX, "check_new_best_score", fake.check_new_best_score)
    return fake


@pytest.fixture
def grown(mv):
    """Two layers with two candidates each, past their initial batches."""
    layers = wrap(3, 2, 2)
    for layer in layers:
        for values in layer.dendrite_module.dendrite_values:
            values.initialized.fill_(GMV.mc.get_initial_correlation_batches())
    mv["num_epochs_run"] = 6
    return layers


def test_cascor_in_mode_n_does_nothing(grown, mv, engine, capsys):
    mv["mode"] = "n"
    assert TVX.best_cascor_score_improved_this_epoch(GMV.mvn_tracker) is False
    assert engine.calls == [] and capsys.readouterr().out == ""


def test_cascor_snapshots_improved_candidates_only(grown, mv, engine, capsys):
    engine.improve = {(0, 1): [1, 0], (1, 0): [1, 1]}
    result = TVX.best_cascor_score_improved_this_epoch(tracker=GMV.mvn_tracker, first_call=False)
    assert result is True and mv["epoch_last_improved"] == 6
    assert engine.calls == [v for layer in grown for v in layer.dendrite_module.dendrite_values]
    first, second = (layer.dendrite_module for layer in grown)
    assert first.best_candidate_module[0] is None and second.best_candidate_module[1] is None
    for dendrite_module, m in ((first, 1), (second, 0)):
        snapshot = dendrite_module.best_candidate_module[m]
        assert snapshot is not dendrite_module.candidate_module[m]
        torch.testing.assert_close(snapshot.weight, dendrite_module.candidate_module[m].weight)
        assert snapshot.weight.requires_grad  # a deep copy of the module, not a frozen one
    assert "Nodes that improved their correlation score this epoch: 3\n" in capsys.readouterr().out


def test_cascor_without_improvement_answers_false(grown, mv, engine):
    assert TVX.best_cascor_score_improved_this_epoch(GMV.mvn_tracker) is False
    assert mv["epoch_last_improved"] == 0
    assert all(m is None for layer in grown for m in layer.dendrite_module.best_candidate_module)


def test_cascor_flag_without_improved_neurons_counts_but_keeps_old_snapshot(grown, engine, capsys):
    engine.improve = {(0, 0): [0, 0]}
    grown[0].dendrite_module.dendrite_values[0].nodes_best_improved_this_epoch.fill_(1)
    assert TVX.best_cascor_score_improved_this_epoch(GMV.mvn_tracker) is True
    assert grown[0].dendrite_module.best_candidate_module[0] is None
    assert "Nodes that improved their correlation score this epoch: 2\n" in capsys.readouterr().out


@pytest.mark.parametrize("num_dendrites", [0, 1])
def test_cascor_saves_incoming_weights_in_place_when_dendrites_exist(grown, engine, num_dendrites):
    dendrite_module = grown[0].dendrite_module
    dendrite_module.num_dendrites = num_dendrites
    for m in range(2):
        dendrite_module.dendrites_to_candidates[m] = nn.Parameter(torch.full((1, 2), m + 1.0))
        dendrite_module.best_dendrites_to_candidates_saved[m] = torch.zeros(1, 2)
    saved = dendrite_module.best_dendrites_to_candidates_saved[1]
    engine.improve = {(0, 1): [0, 1]}
    TVX.best_cascor_score_improved_this_epoch(GMV.mvn_tracker)
    assert dendrite_module.best_dendrites_to_candidates_saved[1] is saved
    torch.testing.assert_close(saved, torch.full((1, 2), 2.0 * num_dendrites))
    assert not saved.requires_grad
    torch.testing.assert_close(dendrite_module.best_dendrites_to_candidates_saved[0], torch.zeros(1, 2))


def test_cascor_verbose_lines(grown, mv, engine, capsys):
    GMV.mc.set_verbose(True)
    grown[1].dendrite_module.dendrite_values[0].best_score.copy_(torch.tensor([0.25, 0.5]))
    engine.improve = {(1, 0): [1, 0]}
    TVX.best_cascor_score_improved_this_epoch(GMV.mvn_tracker)
    assert "Individual epoch improved is 6 for layer 1 with current score: 0.5000000000000000\n" in (
        capsys.readouterr().out)


def test_cascor_live_mode_leaves_the_epoch_record_to_the_wrapper(grown, mv, engine):
    GMV.mc.set_learn_dendrites_live(True)
    engine.improve = {(0, 0): [1, 1]}
    assert TVX.best_cascor_score_improved_this_epoch(GMV.mvn_tracker) is True
    assert mv["epoch_last_improved"] == 0
    TVX.check_best_mvn_score_improvement()
    assert mv["epoch_last_improved"] == 6


@pytest.mark.parametrize(
    "flag, improve, live, answer, recorded",
    [
        (1, {}, False, True, 6),  # the flag answers even when no candidate improved
        (0, {(0, 0): [1, 0]}, False, False, 0),  # and says no even when one did
        (1, {}, True, True, 0),  # live: the strategy does not record the epoch
    ],
)
def test_cascor_in_mean_best_mode_answers_with_the_flag(grown, mv, engine, capsys, flag, improve, live, answer,
                                                        recorded):
    GMV.mc.set_doing_mean_best(1)
    GMV.mc.set_learn_dendrites_live(live)
    GMV.mc.set_verbose(True)
    mv["best_mean_score_improved_this_epoch"] = flag
    engine.improve = improve
    assert TVX.best_cascor_score_improved_this_epoch(GMV.mvn_tracker) is answer
    assert mv["epoch_last_improved"] == recorded
    out = capsys.readouterr().out
    assert "Individual epoch improved" not in out
    assert ("average epoch improved is 6\n" in out) == (answer and not live)
    if improve:
        assert grown[0].dendrite_module.best_candidate_module[0] is not None


def test_cascor_initial_batches_warning(grown, mv, engine, halts, capsys):
    GMV.mvn_tracker.save_name = "spirals"
    GMV.mc.set_initial_correlation_batches(50)
    for layer in grown:
        layer.dendrite_module.dendrite_values[0].initialized.fill_(12)
    grown[1].dendrite_module.dendrite_values[1].initialized.fill_(0)  # only candidate 0 counts
    TVX.best_cascor_score_improved_this_epoch(GMV.mvn_tracker)
    lines = capsys.readouterr().out.splitlines()
    assert lines[:5] == [
        "You set GMV.mc.set_initial_correlation_batches() to be greater than an entire epoch 12 < 50.This can "
        "result in weights not being updated.  You should set that GMV.mc.set_initial_correlation_batches(x) to "
        "be lower than the batches in one epoch. Start over or Load from 'latest' for spirals. It was caught on "
        "layer0",
        "If your epoch is larger than this number it means the layer is not being included in autograd backwards.",
        "To double check what layers are included in the backwards call set GMV.mc.set_extra_verbose(True) and "
        "look for which layers call backward and forward.",
        "This layer either must be included in the backward calls or included in in "
        "GMV.mc.get_module_names_to_skip() or GMV.mc.get_module_names_to_track()",
        "If you are here for debugging with a tiny dataset feel free to ignore (this may happen more than once)",
    ]
    assert len(halts) == 1 and len(engine.calls) == 4  # one warning per call; the candidates still run
    TVX.best_cascor_score_improved_this_epoch(GMV.mvn_tracker)
    assert len(halts) == 2


@pytest.mark.parametrize("initialized, learn_mode", [(100, True), (3, False)])
def test_cascor_no_initial_batches_warning(grown, engine, halts, capsys, initialized, learn_mode):
    GMV.mc.set_dendrite_learn_mode(learn_mode)
    grown[0].dendrite_module.dendrite_values[0].initialized.fill_(initialized)
    TVX.best_cascor_score_improved_this_epoch(GMV.mvn_tracker)
    assert halts == [] and "You set" not in capsys.readouterr().out


def test_cascor_statistics_over_established_scores(grown, engine, capsys):
    starts = {(0, 0): [0.2, 0.00005], (0, 1): [0.0001, -0.4], (1, 0): [0.0, 0.0], (1, 1): [0.5, 0.25]}
    ends = {(0, 0): [0.3, 0.9], (0, 1): [0.0002, 0.2], (1, 0): [0.7, 0.7], (1, 1): [0.5, 0.3]}
    raw, pct, start = [], [], []
    for (k, m), s in starts.items():
        values = grown[k].dendrite_module.dendrite_values[m]
        values.epoch_start_best_score.copy_(torch.tensor(s))
        values.best_score.copy_(torch.tensor(ends[k, m]))
        delta = values.best_score - values.epoch_start_best_score
        scores = values.epoch_start_best_score.abs()
        valid = scores >= 0.0001
        if valid.any():
            raw.append(delta[valid].mean().item())
            pct.append((delta.abs() / scores.clamp(min=1e-8) * 100.0)[valid].mean().item())
            start.append(scores[valid].mean().item())
    assert len(raw) == 3  # the candidate without an established start score is left out
    TVX.best_cascor_score_improved_this_epoch(GMV.mvn_tracker)
    assert capsys.readouterr().out.splitlines() == [
        "Nodes that improved their correlation score this epoch: 0",
        "With average raw start score:     %.6f" % (sum(start) / 3),
        "With average raw score change:     %.6f" % (sum(raw) / 3),
        "and average percent score change: %.2f%%" % (sum(pct) / 3),
    ]


@pytest.mark.parametrize("layers", [False, True])
def test_cascor_with_nothing_to_examine(mv, engine, capsys, layers):
    if layers:
        wrap(3, 2)
        GMV.mc.set_global_candidates(0)
        GMV.mc.set_dendrite_learn_mode(False)
    assert TVX.best_cascor_score_improved_this_epoch(GMV.mvn_tracker) is False
    assert capsys.readouterr().out.splitlines() == [
        "Nodes that improved their correlation score this epoch: 0",
        "No candidates with established scores (all below threshold) to compute statistics.",
    ]


def test_cascor_silent_host_prints_nothing_but_decides(grown, mv, engine, capsys):
    GMV.mc.set_silent(True)
    engine.improve = {(1, 1): [0, 1]}
    assert TVX.best_cascor_score_improved_this_epoch(GMV.mvn_tracker) is True
    assert capsys.readouterr().out == ""
    assert grown[1].dendrite_module.best_candidate_module[1] is not None and mv["epoch_last_improved"] == 6


@pytest.mark.parametrize("answer, lines", [
    (True, ["best MVN score improved", "3 epoch improved is 9"]),
    ("yes", ["best MVN score improved", "3 epoch improved is 9"]),
    (0, ["best MVN score not improved"]),
])
def test_decision_runs_the_strategy_in_the_slot(mv, monkeypatch, capsys, answer, lines):
    calls = []

    def strategy(**kwargs):
        calls.append(kwargs)
        return answer

    monkeypatch.setattr(TVX, "best_mvn_score_improved_this_epoch_fn", strategy)
    GMV.mc.set_verbose(True)
    mv["num_epochs_run"] = 9
    assert TVX.best_mvn_score_improved_this_epoch(GMV.mvn_tracker) is answer
    assert TVX.check_best_mvn_score_improvement() is None
    assert calls == [dict(tracker=GMV.mvn_tracker, first_call=True), dict(tracker=GMV.mvn_tracker, first_call=False)]
    assert mv["epoch_last_improved"] == (9 if answer else 0)
    assert capsys.readouterr().out.splitlines() == lines


def test_decision_defaults_to_the_cascor_strategy(grown, mv, engine):
    assert TVX.best_mvn_score_improved_this_epoch_fn is TVX.best_cascor_score_improved_this_epoch
    engine.improve = {(0, 0): [1, 0]}
    TVX.check_best_mvn_score_improvement()
    assert mv["epoch_last_improved"] == 6 and len(engine.calls) == 4


def test_decision_with_an_unusable_strategy_raises(mv, monkeypatch):
    monkeypatch.setattr(TVX, "best_mvn_score_improved_this_epoch_fn", lambda tracker: True)
    with pytest.raises(TypeError, match="first_call"):
        TVX.check_best_mvn_score_improvement()


def test_cascor_with_the_engine_snapshots_a_learning_candidate(grown, mv, capsys):
    values = grown[0].dendrite_module.dendrite_values[1]
    values.prev_dendrite_candidate_correlation.copy_(torch.tensor([0.0, -0.6]))
    values.prev_dendrite_candidate_pearson.copy_(torch.tensor([0.1, -0.3]))
    assert TVX.best_cascor_score_improved_this_epoch(GMV.mvn_tracker) is True
    torch.testing.assert_close(values.best_score, torch.tensor([0.0, 0.6]))
    assert grown[0].dendrite_module.best_candidate_module[1] is not None
    assert grown[0].dendrite_module.best_candidate_module[0] is None
    assert mv["epoch_last_improved"] == 6


# --------------------------------------------------------- plain-gradient test


@pytest.fixture
def gd(monkeypatch, mv):
    mv["num_epochs_run"] = 4
    for name, value in (("_gd_epoch_loss_sum", 0.0), ("_gd_epoch_loss_count", 0), ("_gd_best_epoch_loss", 0.0)):
        monkeypatch.setattr(MVX, name, value)

    def epoch(total, count, best):
        MVX._gd_epoch_loss_sum, MVX._gd_epoch_loss_count, MVX._gd_best_epoch_loss = total, count, best

    return epoch


@pytest.mark.parametrize(
    "total, count, best, answer, new_best, line",
    [
        (3.0, 2, 0.0, True, 1.5, "GD dendrite loss improved: 0.000000 -> 1.500000"),
        (3.0, 4, 1.0, True, 0.75, "GD dendrite loss improved: 1.000000 -> 0.750000"),
        (3.0, 3, 1.0, False, 1.0, "GD dendrite loss did not improve: 1.000000 (best 1.000000)"),
        (9.0, 3, 1.0, False, 1.0, "GD dendrite loss did not improve: 3.000000 (best 1.000000)"),
    ],
)
@pytest.mark.parametrize("silent", [False, True])
def test_gd_improvement(gd, mv, capsys, total, count, best, answer, new_best, line, silent):
    GMV.mc.set_silent(silent)
    gd(total, count, best)
    assert TVX.best_gd_score_improved_this_epoch(GMV.mvn_tracker) is answer
    assert (MVX._gd_epoch_loss_sum, MVX._gd_epoch_loss_count, MVX._gd_best_epoch_loss) == (0.0, 0, new_best)
    assert type(MVX._gd_epoch_loss_sum) is float and type(MVX._gd_epoch_loss_count) is int
    assert mv["epoch_last_improved"] == (4 if answer else 0)
    assert capsys.readouterr().out == ("" if silent else line + "\n")


@pytest.mark.parametrize("mode, count", [("n", 3), ("p", 0)])
def test_gd_without_a_test_consumes_nothing(gd, mv, capsys, mode, count):
    mv["mode"] = mode
    gd(2.0, count, 1.0)
    assert TVX.best_gd_score_improved_this_epoch(tracker=GMV.mvn_tracker, first_call=False) is False
    assert (MVX._gd_epoch_loss_sum, MVX._gd_epoch_loss_count, MVX._gd_best_epoch_loss) == (2.0, count, 1.0)
    assert capsys.readouterr().out == "" and mv["epoch_last_improved"] == 0


def test_gd_strategy_in_the_slot(gd, mv, monkeypatch):
    monkeypatch.setattr(TVX, "best_mvn_score_improved_this_epoch_fn", TVX.best_gd_score_improved_this_epoch)
    gd(1.0, 2, 0.0)
    TVX.check_best_mvn_score_improvement()
    assert MVX._gd_best_epoch_loss == 0.5 and mv["epoch_last_improved"] == 4


# ------------------------------------------------------------------ switch tests


@pytest.mark.parametrize(
    "mode, epochs, last, setting, answer",
    [
        ("p", 10, 8, 2, True),
        ("p", 11, 8, 2, True),
        ("p", 9, 8, 2, False),
        ("p", 8, 8, 2, False),
        ("p", 3, 8, 2, False),
        ("p", 8, 8, 0, True),
        ("n", 50, 8, 2, False),
    ],
)
def test_history_switch(mv, capsys, mode, epochs, last, setting, answer):
    GMV.mc.set_p_epochs_to_switch(setting)
    mv.update(mode=mode, num_epochs_run=epochs, epoch_last_improved=last)
    assert TVX.history_switch(tracker=GMV.mvn_tracker) is answer
    assert capsys.readouterr().out == ""


def test_history_switch_in_mode_n_reads_no_counters(mv):
    mv["mode"] = "n"
    del mv["num_epochs_run"], mv["epoch_last_improved"]
    assert TVX.history_switch(GMV.mvn_tracker) is False


@pytest.mark.parametrize(
    "history, mode, cap, switches, count, answer",
    [
        (True, "p", True, [5, 9], 5, True),
        (True, "p", True, [5, 9], 6, True),
        (True, "p", True, [5, 9], 4, False),
        (True, "p", True, [], 4, False),
        (True, "p", False, None, 40, False),  # switch_epochs is not read
        (True, "n", True, [5], 40, False),
        (False, "p", True, [5], 40, False),
    ],
)
@pytest.mark.parametrize("silent", [False, True])
def test_check_cap_switch(mv, capsys, history, mode, cap, switches, count, answer, silent):
    GMV.mc.set_cap_at_n(cap)
    GMV.mc.set_silent(silent)
    switch_mode = GMV.mc.DOING_HISTORY if history else object()
    mv.update(switch_mode=switch_mode, mode=mode, switch_epochs=switches)
    assert TVX.check_cap_switch(GMV.mvn_tracker, this_count=count) is answer
    assert capsys.readouterr().out == ("cap_at_n is True\n" if answer and not silent else "")


# ------------------------------------------------------------- the example


def test_two_spirals_example_runs_a_growth_cycle(monkeypatch, capsys):
    path = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples", "two_spirals.py")
    spec = importlib.util.spec_from_file_location("two_spirals", path)
    example = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(example)
    # The example replaces the strategy and the thread count for its process.
    monkeypatch.setattr(TVX, "best_mvn_score_improved_this_epoch_fn", TVX.best_mvn_score_improved_this_epoch_fn)
    threads = torch.get_num_threads()
    monkeypatch.setattr(sys, "argv", ["two_spirals.py", "--points", "50", "--batch-size", "20", "--n-epochs", "4",
                                      "--p-patience", "1", "--initial-batches", "2", "--candidates", "2",
                                      "--dendrites", "1"])
    try:
        example.main()
    finally:
        torch.set_num_threads(threads)
    out = capsys.readouterr().out
    assert "cycle 1: 0 dendrites" in out and "cycle 2: 2 dendrites" in out
    assert "  p  best correlation per layer" in out
    assert "with 2 dendrites: training loss" in out
