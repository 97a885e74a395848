"""Value-tracker schema hooks, the engine's module lists and the registration
of a dendrite variant's extra tracked values."""

import os
import subprocess
import sys
import textwrap

import pytest

from morvane import modules_morvane as MMV

import tavrix.modules_tvx as MVX

TENSOR_VALUES = [
    "prev_dendrite_candidate_correlation",
    "covariance_for_parallel",
    "best_score",
    "previous_best_score",
    "prev_dendrite_candidate_average",
    "main_grad_average_for_scaling",
    "candidate_grad_average_for_scaling",
    "indexes_of_best",
    "nodes_best_improved_this_epoch",
    "nodes_improved_any",
    "parents_average_d_vector",
    "normal_pass_average_d",
    "epoch_start_best_score",
    "prev_dendrite_candidate_pearson",
    "best_pearson_correlation",
]
SINGLE_VALUES = ["breaking", "locked", "best_score_improved_this_epoch", "running_scalar"]
ARRAYS = ["current_parent_d"]

HOOKS = [
    (MVX.update_dendrite_tensor_values, "DENDRITE_TENSOR_VALUES", TENSOR_VALUES),
    (MVX.update_dendrite_single_values, "DENDRITE_SINGLE_VALUES", SINGLE_VALUES),
    (MVX.update_value_tracker_arrays, "VALUE_TRACKER_ARRAYS", ARRAYS),
]
CACHES = [
    "_cached_dendrite_tensor_values",
    "_cached_dendrite_tensor_vx_state",
    "_cached_dendrite_single_values",
    "_cached_dendrite_single_vx_state",
]


@pytest.mark.parametrize("hook, keyword, names", HOOKS, ids=["tensor", "single", "arrays"])
def test_schema_hooks_return_new_lists_and_keep_duplicates(hook, keyword, names):
    empty = []
    assert hook(empty) == names and empty == []
    given = ["host_a", "host_b"]
    result = hook(**{keyword: given})
    assert result == ["host_a", "host_b"] + names
    assert result is not given and given == ["host_a", "host_b"]
    assert hook(result) == ["host_a", "host_b"] + names + names


@pytest.fixture
def fresh_lists(monkeypatch):
    """The engine's module lists and the host caches, restored after the test."""
    monkeypatch.setattr(MVX, "_variant_tensor_values", [])
    monkeypatch.setattr(MVX, "_variant_single_values", [])
    monkeypatch.setattr(MVX, "NON_LIVE_SKIP_VALUES", ["normal_pass_average_d"])
    sentinels = {name: object() for name in CACHES}
    for name, sentinel in sentinels.items():
        monkeypatch.setattr(MMV, name, sentinel, raising=False)
    return sentinels


def caches_cleared():
    return [name for name in CACHES if getattr(MMV, name) is None]


@pytest.mark.parametrize("arguments", [{}, {"tensor_values": [], "single_values": [], "reinit_skip_values": []}])
def test_registration_without_names_changes_nothing(fresh_lists, arguments):
    skip = MVX.NON_LIVE_SKIP_VALUES
    assert MVX.register_dendrite_variant_values(**arguments) is None
    assert MVX._variant_tensor_values == [] and MVX._variant_single_values == []
    assert MVX.NON_LIVE_SKIP_VALUES is skip
    assert caches_cleared() == []


def test_registering_tensor_names_twice(fresh_lists):
    variant = MVX._variant_tensor_values
    MVX.register_dendrite_variant_values(["extra_a", "extra_b"])
    MMV._cached_dendrite_tensor_values = "rebuilt"
    MVX.register_dendrite_variant_values(tensor_values=("extra_a", "extra_b"))
    assert MVX._variant_tensor_values is variant
    assert variant == ["extra_a", "extra_b", "extra_a", "extra_b"]
    assert caches_cleared() == CACHES[:2]
    assert MVX._variant_single_values == []


def test_registering_single_names(fresh_lists):
    MVX.register_dendrite_variant_values(None, ["one"])
    assert MVX._variant_single_values == ["one"] and MVX._variant_tensor_values == []
    assert caches_cleared() == CACHES[2:]


def test_registering_only_skip_names(fresh_lists):
    before = MVX.NON_LIVE_SKIP_VALUES
    MVX.register_dendrite_variant_values(reinit_skip_values=["skip_me", "skip_me"])
    assert MVX.NON_LIVE_SKIP_VALUES == ["normal_pass_average_d", "skip_me", "skip_me"]
    assert MVX.NON_LIVE_SKIP_VALUES is not before and before == ["normal_pass_average_d"]
    assert MVX._variant_tensor_values == [] and MVX._variant_single_values == []
    assert caches_cleared() == []


def test_skip_names_must_be_a_list(fresh_lists):
    with pytest.raises(TypeError):
        MVX.register_dendrite_variant_values(reinit_skip_values=("a",))


def test_module_names_at_import():
    assert MVX.dendrite_loss_fn is None
    assert (MVX._gd_epoch_loss_sum, MVX._gd_epoch_loss_count, MVX._gd_best_epoch_loss) == (0.0, 0, 0.0)
    assert type(MVX._gd_epoch_loss_sum) is float and type(MVX._gd_epoch_loss_count) is int


IMPORT_PROBE = textwrap.dedent(
    """
    import json
    from morvane import globals_morvane as GMV, modules_morvane as MMV
    GMV.mc.set_doing_thing({doing_thing})
    import tavrix.modules_tvx as MVX
    GMV.mc.set_doing_thing({later})
    print(json.dumps([MVX.NON_LIVE_SKIP_VALUES, getattr(MVX, "DENDRITE_SINGLE_VALUES", None),
                      MMV.get_DENDRITE_SINGLE_VALUES()]))
    """
)


@pytest.mark.parametrize("doing_thing", [0, 1])
def test_doing_thing_is_read_once_at_import(doing_thing):
    import json

    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.join(root, "host"), root]))
    probe = IMPORT_PROBE.format(doing_thing=doing_thing, later=1 - doing_thing)
    done = subprocess.run([sys.executable, "-c", probe], env=env, capture_output=True, text=True, cwd=root)
    assert done.returncode == 0, done.stderr
    skip, singles, host_singles = json.loads(done.stdout.splitlines()[-1])
    if doing_thing:
        assert skip == ["normal_pass_average_d", "normal_pass_max_mean_act"]
        assert singles == host_singles + ["normal_pass_max_mean_act", "parent_max_mean_act"]
    else:
        assert skip == ["normal_pass_average_d"]
        assert singles is None
