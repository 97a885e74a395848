import math

import pytest

from tavrix import globals_tvx

# (name, default, type) in module order.
SETTINGS = [
    ("debugging_memory_leak", True, bool),
    ("debugging_backwards_nan", True, bool),
    ("count_training_params", False, bool),
    ("no_backward_workaround", False, bool),
    ("dpp_verbose", False, bool),
    ("variable_p", 142, int),
    ("correlations_by_mean", True, bool),
    ("normalized_covariance", True, bool),
    ("grad_sum_first", True, bool),
    ("default_random_mvn_to_candidates", False, bool),
    ("candidate_grad_clipping", 0.0, float),
    ("mvn_improvement_threshold", 0.1, float),
    ("mvn_improvement_threshold_raw", 0.0001, float),
    ("doing_mean_best", 0, int),
    ("p_epochs_to_switch", 2, int),
    ("cap_at_n", False, bool),
    ("graphing_current_scores", False, bool),
    ("doing_thing", 0, int),
    ("learn_dendrites_live", False, bool),
    ("no_extra_n_modes", False, bool),
    ("initial_correlation_batches", 100, int),
    ("running_average_vx", True, bool),
    ("candidate_graph_mode", True, bool),
    ("dendrite_graph_mode", True, bool),
    ("dendrite_learn_mode", True, bool),
    ("dendrite_update_mode", True, bool),
]

TYPES_ORDER = (
    [
        "debugging_memory_leak", "debugging_backwards_nan", "count_training_params",
        "no_backward_workaround", "correlations_by_mean", "normalized_covariance", "grad_sum_first",
        "default_random_mvn_to_candidates", "cap_at_n", "graphing_current_scores",
        "learn_dendrites_live", "no_extra_n_modes", "running_average_vx", "candidate_graph_mode",
        "dendrite_graph_mode", "dendrite_learn_mode", "dendrite_update_mode", "dpp_verbose",
    ]
    + ["variable_p", "doing_mean_best", "p_epochs_to_switch", "doing_thing", "initial_correlation_batches"]
    + ["candidate_grad_clipping", "mvn_improvement_threshold", "mvn_improvement_threshold_raw"]
)


@pytest.mark.parametrize("name, default, kind", SETTINGS)
def test_setting_default_and_exact_type(name, default, kind):
    value = getattr(globals_tvx, name)
    assert type(value) is kind
    assert value == default


def test_float_thresholds_are_the_nearest_doubles():
    assert globals_tvx.mvn_improvement_threshold == 0.1
    assert globals_tvx.mvn_improvement_threshold_raw == 1e-4
    assert not math.isclose(globals_tvx.mvn_improvement_threshold_raw, 1e-3)


def test_types_table_groups_and_order():
    types = globals_tvx._TYPES
    assert type(types) is dict
    assert list(types) == TYPES_ORDER
    expected = [bool] * 18 + [int] * 5 + [float] * 3
    assert all(types[name] is kind for name, kind in zip(TYPES_ORDER, expected))
    assert {name: kind for name, _, kind in SETTINGS} == types


def test_module_binds_settings_in_order_then_types_and_nothing_else():
    names = [name for name in vars(globals_tvx) if not (name.startswith("__") and name.endswith("__"))]
    assert names == [name for name, _, _ in SETTINGS] + ["_TYPES"]
